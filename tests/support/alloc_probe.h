// Counts heap allocations made on threads marked real-time, so that a test
// can show an audio path allocates nothing once it has warmed up. Every test
// program has it (support/alloc_probe.cpp is linked into each suite).
//
//     test::alloc_probe_t probe;                 // counts from zero while alive
//     run_blocks(warm_up);                       // first blocks may allocate
//     {
//         test::realtime_scope_t rt;             // on the thread that runs the blocks
//         run_blocks(100);
//     }
//     EXPECT_EQ(probe.count(), 0u) << probe.report();
//
// When the blocks run on a thread the test does not own (a driver's
// callback), mark it from inside the callback after its warm-up blocks with
// test::alloc_probe_t::mark_realtime_thread(true).
//
// Under AddressSanitizer or ThreadSanitizer every malloc, calloc, realloc and
// operator new is seen through the sanitizer's allocation hook; otherwise the
// program's operator new is replaced (malloc itself is then not seen).
#pragma once

#include <cstddef>
#include <string>

namespace test {

class alloc_probe_t {
public:
    alloc_probe_t();   // any thread; one probe at a time
    ~alloc_probe_t();
    alloc_probe_t(const alloc_probe_t&) = delete;
    alloc_probe_t& operator=(const alloc_probe_t&) = delete;

    // Marks (or unmarks) the calling thread as real-time.
    static void mark_realtime_thread(bool on) noexcept;

    // Allocations on marked threads since the probe was made.
    size_t count() const noexcept;
    // "N allocations on real-time threads, the first of M bytes".
    std::string report() const;
};

// Marks the calling thread real-time for the life of the object.
class realtime_scope_t {
public:
    realtime_scope_t() noexcept { alloc_probe_t::mark_realtime_thread(true); }
    ~realtime_scope_t() { alloc_probe_t::mark_realtime_thread(false); }
    realtime_scope_t(const realtime_scope_t&) = delete;
    realtime_scope_t& operator=(const realtime_scope_t&) = delete;
};

}  // namespace test
