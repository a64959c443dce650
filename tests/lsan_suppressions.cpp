// Linked into every test program; read only by LeakSanitizer builds.
//
// GLib and GIO allocate their type system and content-type caches once and
// keep them for the life of the process; fontconfig and libmagic likewise.
// Those are not leaks of this program.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libgio-2.0.so\n"
           "leak:libglib-2.0.so\n"
           "leak:libgobject-2.0.so\n";
}
