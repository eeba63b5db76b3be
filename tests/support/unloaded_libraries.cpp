// Libraries a test program unloads before LeakSanitizer's check at exit. A
// leak allocated inside such a library shows only "<unknown module>" frames:
// no suppression can match them and no reader can place them. Linked into
// every test program of the AddressSanitizer build, this file
// - keeps Mesa's GL drivers ("*_dri.so", loaded through GLX by GTK and the GL
//   views, unloaded when the display or its last GL user goes) loaded for
//   the life of the process, so that their frames are named and
//   lsan_suppressions.cpp can match them by name;
// - records every other library unloaded during the run with its address
//   range, and prints that record when the sanitizer ends the program with a
//   report (a leak, an error), so that an unnamed frame can be placed:
//   "unloaded_libraries: <path> [0x<start>, 0x<end>)" a line each.
// It stands in for dlclose (the sanitizer's own dlclose does the closing);
// any thread may call it, and a record that does not fit is counted only.
#if defined(__SANITIZE_ADDRESS__)

#include <dlfcn.h>
#include <link.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

namespace {

struct unloaded_library_t {
    std::array<char, 240> path{};
    uintptr_t start = 0;
    uintptr_t end = 0;
};

constexpr size_t max_records = 64;
std::mutex g_lock;
std::array<unloaded_library_t, max_records> g_records;
size_t g_count = 0;
size_t g_dropped = 0;

struct address_range_t {
    const link_map* map;
    uintptr_t start = UINTPTR_MAX;
    uintptr_t end = 0;
};

// The loaded segments' range of the object `map` names; start > end when the
// object is no longer loaded.
int find_range(dl_phdr_info* info, size_t, void* data) {
    auto* range = static_cast<address_range_t*>(data);
    if (info->dlpi_addr != range->map->l_addr || info->dlpi_name == nullptr ||
        std::strcmp(info->dlpi_name, range->map->l_name) != 0)
        return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        range->start = std::min<uintptr_t>(range->start, info->dlpi_addr + ph.p_vaddr);
        range->end = std::max<uintptr_t>(range->end, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
    }
    return 1;
}

address_range_t range_of(const link_map* map) {
    address_range_t range{map};
    dl_iterate_phdr(find_range, &range);
    return range;
}

bool is_gl_driver(std::string_view path) {
    constexpr std::string_view suffix = "_dri.so";
    return path.size() > suffix.size() && path.substr(path.size() - suffix.size()) == suffix;
}

void write_text(const char* text, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(STDERR_FILENO, text, size);
        if (n <= 0) return;
        text += n;
        size -= static_cast<size_t>(n);
    }
}

// Called by the sanitizer before it ends the program with a report.
void print_unloaded_libraries() {
    if (g_count == 0 && g_dropped == 0) return;
    char line[320];
    int n = std::snprintf(line, sizeof line,
                          "unloaded_libraries: libraries unloaded before this report "
                          "(their frames show as <unknown module>):\n");
    write_text(line, static_cast<size_t>(n));
    for (size_t i = 0; i < g_count; ++i) {
        const unloaded_library_t& r = g_records[i];
        n = std::snprintf(line, sizeof line, "unloaded_libraries: %s [0x%zx, 0x%zx)\n", r.path.data(),
                          static_cast<size_t>(r.start), static_cast<size_t>(r.end));
        write_text(line, static_cast<size_t>(n));
    }
    if (g_dropped > 0) {
        n = std::snprintf(line, sizeof line, "unloaded_libraries: and %zu more not recorded\n", g_dropped);
        write_text(line, static_cast<size_t>(n));
    }
}

[[maybe_unused]] const bool g_registered = [] {
    __sanitizer_set_death_callback(print_unloaded_libraries);
    return true;
}();

using dlclose_f = int (*)(void*);

dlclose_f next_dlclose() {
    static const auto next = reinterpret_cast<dlclose_f>(dlsym(RTLD_NEXT, "dlclose"));
    return next;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int dlclose(void* handle) noexcept {
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr ||
        map->l_name[0] == '\0')
        return next_dlclose()(handle);
    if (is_gl_driver(map->l_name)) {
        // Opened once more and never closed: the driver stays, named, to the end.
        dlopen(map->l_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
        return next_dlclose()(handle);
    }
    const uintptr_t base = map->l_addr;
    unloaded_library_t record;
    std::strncpy(record.path.data(), map->l_name, record.path.size() - 1);
    const address_range_t before = range_of(map);
    record.start = before.start;
    record.end = before.end;
    const int result = next_dlclose()(handle);
    // `map` may be freed now: the object is looked for by a copy of its base
    // and name.
    link_map copy{};
    copy.l_addr = base;
    copy.l_name = record.path.data();
    const address_range_t after = range_of(&copy);
    if (result == 0 && after.start > after.end && record.start < record.end) {
        const std::lock_guard lock(g_lock);
        if (g_count < max_records)
            g_records[g_count++] = record;
        else
            ++g_dropped;
    }
    return result;
}

#endif
