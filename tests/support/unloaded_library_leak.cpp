// Loads the library named by its argument, has it leak a block and unloads
// it; the exit code is LeakSanitizer's. unloaded_libraries_check.sh reads the
// report.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "unloaded_library_leak: usage: unloaded_library_leak <library>\n");
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "unloaded_library_leak: %s\n", dlerror());
        return 2;
    }
    auto leak = reinterpret_cast<void (*)()>(dlsym(library, "leaky_module_leak"));
    if (leak == nullptr) {
        std::fprintf(stderr, "unloaded_library_leak: no leaky_module_leak in %s\n", argv[1]);
        return 2;
    }
    leak();
    if (dlclose(library) != 0) {
        std::fprintf(stderr, "unloaded_library_leak: %s\n", dlerror());
        return 2;
    }
    return 0;
}
