// Frames handed from one producer thread (the audio thread) to the WebSocket
// endpoint's I/O thread without allocating, locking or waiting.
//
// The queue is a ring of bytes made once with a fixed capacity. Each frame
// is one record: a 16-byte head (payload size, kind, the owner's tag) and
// the payload, rounded up to 16 bytes; a record that would cross the end of
// the ring starts again at its beginning, the tail end left as padding.
// Records come out in the order they went in.
//
//     ws_frame_queue_t q(1 << 20);
//     ws_frame_batch_t batch;                       // producer: room for a whole block?
//     for (auto& f : frames) batch.add(f.size);
//     if (q.fits(batch))
//         for (auto& f : frames) q.push(tag, ws_frame_kind_e::binary, f.data, f.size);
//     ...
//     q.pop([](const ws_frame_view_t& f) { ... });  // consumer: one frame at a time
//
// Threads: `push` and `fits` on one producer thread at a time (the caller
// orders a change of producer, e.g. a device restarting on another
// thread); `pop` on one consumer thread; `used_bytes` and `capacity` on
// any thread. Nothing here allocates after the constructor.
//
// Failures: `push` returns false and queues nothing when the frame does not
// fit; `pop` returns false when the queue is empty.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

// `coded_in_place`: a binary frame the producer coded straight into a
// buffer of the consumer's; the record carries only what names it.
enum class ws_frame_kind_e : uint32_t { text = 1, binary = 2, coded_in_place = 3 };

// One frame as the consumer sees it; `data` is valid only inside `pop`'s
// callback.
struct ws_frame_view_t {
    uint64_t tag = 0;
    ws_frame_kind_e kind = ws_frame_kind_e::binary;
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// The room a group of frames takes, counted before any of them is pushed,
// so that a group goes in whole or not at all.
struct ws_frame_batch_t {
    size_t bytes = 0;    // records, heads and padding to 16 bytes included
    size_t largest = 0;  // the largest record: the most a wrap can waste
    void add(size_t payload) noexcept;
};

class ws_frame_queue_t {
public:
    // `capacity` bytes of ring (rounded up to 16), allocated and touched
    // here, so the producer never meets a fresh page.
    explicit ws_frame_queue_t(size_t capacity);
    ws_frame_queue_t(const ws_frame_queue_t&) = delete;
    ws_frame_queue_t& operator=(const ws_frame_queue_t&) = delete;

    // The bytes a record of `payload` bytes takes in the ring.
    static size_t record_bytes(size_t payload) noexcept;

    // Producer: the whole batch can be pushed now, whatever the ring's
    // wrap-around does with it.
    bool fits(const ws_frame_batch_t& batch) const noexcept;
    // Producer: copies one frame in; false (nothing queued) when it does
    // not fit.
    bool push(uint64_t tag, ws_frame_kind_e kind, const void* data, size_t size) noexcept;

    // Consumer: hands the oldest frame to `f`, then frees its room. False
    // when there is none.
    template <class F>
    bool pop(F&& f);

    // Ring bytes in use (records and padding). Any thread; a moment old.
    size_t used_bytes() const noexcept;
    size_t capacity() const noexcept { return capacity_; }

private:
    struct head_t {
        uint32_t size;  // payload bytes
        uint32_t kind;  // ws_frame_kind_e, or pad_kind
        uint64_t tag;
    };
    static constexpr uint32_t pad_kind = 0;
    static constexpr size_t align = 16;
    static_assert(sizeof(head_t) == align);

    size_t free_bytes() const noexcept;
    // Consumer: the next record's head, stepping over padding; null when
    // the queue is empty.
    const head_t* front() noexcept;
    void release_front(const head_t* h) noexcept;

    size_t capacity_;
    std::unique_ptr<uint8_t[]> ring_;
    // Both count bytes since the start and only grow; their difference is
    // the room in use. `tail_` is the producer's, `head_` the consumer's.
    alignas(64) std::atomic<uint64_t> tail_{0};
    alignas(64) std::atomic<uint64_t> head_{0};
};

template <class F>
bool ws_frame_queue_t::pop(F&& f)
{
    const head_t* h = front();
    if (h == nullptr) return false;
    ws_frame_view_t v;
    v.tag = h->tag;
    v.kind = static_cast<ws_frame_kind_e>(h->kind);
    v.data = reinterpret_cast<const uint8_t*>(h + 1);
    v.size = h->size;
    f(static_cast<const ws_frame_view_t&>(v));
    release_front(h);
    return true;
}
