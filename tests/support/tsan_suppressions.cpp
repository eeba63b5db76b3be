// Races that ThreadSanitizer finds inside other libraries, linked into every
// test program (used only in the ThreadSanitizer build). One line each, with
// the reason it is not ours to fix.
extern "C" const char* __tsan_default_suppressions() {
    // libstdc++ 12's atomic<shared_ptr> releases its lock bit with a relaxed
    // store after load() has read the pointer, so a later store() that takes
    // the bit is not ordered after that read as far as the tool can see.
    //
    // glibc's opendir opens its descriptor with an internal call the tool
    // does not see, so OpenSSL's closedir of the certificate folder looks
    // like a write to whatever socket last had that descriptor number
    // (libuv's, on its loop thread).
    //
    // FFmpeg's frame threads (the file reader decodes pictures on them) hand
    // frames and their buffers to the decoding thread through atomics in
    // FFmpeg's own code, which is not built for the tool: a buffer a worker
    // allocated and the decoding thread later frees looks unordered.
    return "race:std::_Sp_atomic\n"
           "race:OPENSSL_DIR_end\n"
           "race:libavutil.so\n"
           "race:libavcodec.so\n";
}
