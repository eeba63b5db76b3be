// Races that ThreadSanitizer finds inside other libraries, linked into every
// test program (used only in the ThreadSanitizer build). One line each, with
// the reason it is not ours to fix.
extern "C" const char* __tsan_default_suppressions() {
    // websocketpp reads a connection's send-buffer size without the write lock
    // its documentation promises (the lock is commented out); the writers hold
    // it. We only read it as a hint for the send path's flow limit: an aligned
    // word that is stale at worst.
    return "race:websocketpp::connection<*>::get_buffered_amount\n";
}
