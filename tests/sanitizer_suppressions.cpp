// Linked into every test program; read only by the sanitizer builds.

// GLib and GIO allocate their type system and content-type caches once and
// keep them for the life of the process; so do GTK, its font and drawing
// stack and WebKitGTK (themes, font configuration, glyph caches). Those are
// not leaks of this program.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libgio-2.0.so\n"
           "leak:libglib-2.0.so\n"
           "leak:libgobject-2.0.so\n"
           "leak:libgtk-3.so\n"
           "leak:libgdk-3.so\n"
           "leak:libfontconfig.so\n"
           "leak:libpango-1.0.so\n"
           "leak:libpangoft2-1.0.so\n"
           "leak:libcairo.so\n"
           "leak:libharfbuzz.so\n"
           "leak:libwebkit2gtk-4.1.so\n"
           "leak:libjavascriptcoregtk-4.1.so\n"
           "leak:libayatana-appindicator3.so\n"
           "leak:libdbusmenu-glib.so\n"
           "leak:libdbusmenu-gtk3.so\n"
           "leak:libatk-1.0.so\n"
           "leak:libatk-bridge-2.0.so\n";
}

// libtorrent and GLib come from the distribution without ThreadSanitizer
// instrumentation: their own locks and atomics are invisible to it, so what
// happens inside them is reported as races. The program's code is checked.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libtorrent-rasterbar.so\n"
           "race:libtorrent-rasterbar.so\n"
           "race:libglib-2.0.so\n"
           "race:libgio-2.0.so\n"
           "race:libgobject-2.0.so\n";
}
