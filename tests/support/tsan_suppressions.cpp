// Races that ThreadSanitizer finds inside other libraries, linked into every
// test program (used only in the ThreadSanitizer build). One line each, with
// the reason it is not ours to fix.
extern "C" const char* __tsan_default_suppressions() {
    return "";
}
