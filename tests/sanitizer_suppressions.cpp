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

// These libraries come from the distribution without ThreadSanitizer
// instrumentation: their own locks and atomics are invisible to it, so what
// happens inside them is reported as races. Each is named for what it does
// on threads of its own; a report is suppressed only when a frame of it is in
// the report, so the program's code stays checked.
extern "C" const char* __tsan_default_suppressions() {
    return
        // libtorrent's network and disk threads.
        "called_from_lib:libtorrent-rasterbar.so\n"
        "race:libtorrent-rasterbar.so\n"
        // GLib's worker threads (GDBus, GTask, the type system's caches).
        "race:libglib-2.0.so\n"
        "race:libgio-2.0.so\n"
        "race:libgobject-2.0.so\n"
        // JavaScriptCore's own threads (WTF::Thread, bmalloc, ParkingLot locks),
        // started by WebKitGTK's web view.
        "race:libjavascriptcoregtk-4.1.so\n"
        // WebKitGTK's own threads: the IPC queues to its web and network
        // processes, the compositor.
        "race:libwebkit2gtk-4.1.so\n"
        // GObject's type system takes its class lock and its type lock in
        // either order on one thread while a class registers interfaces during
        // its initialisation; never across threads.
        "deadlock:libgobject-2.0.so\n"
        // fontconfig's configuration and cache, shared by the drawing threads
        // of GTK and WebKitGTK and guarded by fontconfig's own atomics.
        "race:libfontconfig.so\n"
        // GnuTLS sessions of GIO's TLS connections (the web shell's HTTPS):
        // glib-networking runs the handshake on a GLib pool thread after the
        // main thread made the session.
        "race:libgnutls.so\n";
}
