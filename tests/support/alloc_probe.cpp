/*
 * Counts heap allocations made on threads flagged real-time while a probe is alive, and keeps the
 * size of the first one. Under AddressSanitizer or ThreadSanitizer a malloc hook is registered
 * with the sanitizer; otherwise global operator new and delete are replaced by wrappers over
 * malloc and free. Both paths go through note(), which checks the thread-local flag and the shared
 * armed flag.
 */
#include "support/alloc_probe.h"

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELTRANO_PROBE_HOOK 1
#else
#define VELTRANO_PROBE_HOOK 0
#endif

namespace {

std::atomic<bool> g_armed{false};
std::atomic<size_t> g_count{0};
std::atomic<size_t> g_first_size{0};
thread_local bool t_realtime = false;

void note(size_t size) noexcept {
    if (!t_realtime || !g_armed.load(std::memory_order_relaxed)) return;
    // fetch_add returns the previous count, so only the first counted allocation stores its size:
    // allocations of 48 then 16 bytes give a count of 2 and a first size of 48.
    if (g_count.fetch_add(1, std::memory_order_relaxed) == 0) g_first_size.store(size, std::memory_order_relaxed);
}

}  // namespace

#if VELTRANO_PROBE_HOOK
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));

namespace {
void on_malloc(const volatile void*, size_t size) { note(size); }
void on_free(const volatile void*) {}
// Initialising this namespace-scope constant installs the hooks during static initialisation,
// before main runs.
[[maybe_unused]] const int g_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
}  // namespace
#else
void* operator new(size_t size) {
    note(size);
    // malloc(0) may return null; asking for one byte keeps a zero-size new from throwing
    // bad_alloc.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    note(size);
    return std::malloc(size ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t& t) noexcept { return operator new(size, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#endif

namespace test {

alloc_probe_t::alloc_probe_t() {
    // Counters are zeroed before arming, so nothing counted before this point is reported.
    g_count.store(0);
    g_first_size.store(0);
    g_armed.store(true);
}

alloc_probe_t::~alloc_probe_t() { g_armed.store(false); }

void alloc_probe_t::mark_realtime_thread(bool on) noexcept { t_realtime = on; }

size_t alloc_probe_t::count() const noexcept { return g_count.load(); }

std::string alloc_probe_t::report() const {
    const size_t n = count();
    if (n == 0) return "no allocations on real-time threads";
    return std::to_string(n) + " allocations on real-time threads, the first of " +
           std::to_string(g_first_size.load()) + " bytes";
}

}  // namespace test
