// Leaks that LeakSanitizer finds in other libraries' process-long caches,
// linked into every test program: fontconfig's and cairo's font caches, and
// the metadata database that libjack opens through Berkeley DB and keeps when
// a test server goes away under it; JavaScriptCore's process-long
// allocations in the web view tests; and Mesa's software GL driver, which
// GDK loads through GLX on a test display and which keeps a block of its
// screen set-up when the display closes (unloaded_libraries.cpp keeps the
// driver loaded to the end, so that its frames carry this name), and Mesa's
// GLX library, which keeps two small blocks of a private test display that
// closes after GL views drew into native child windows there.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libcairo.so\n"
           "leak:libdb-5.3.so\n"
           "leak:libjavascriptcoregtk-4.1.so\n"
           "leak:swrast_dri.so\n"
           "leak:libGLX_mesa.so\n";
}
