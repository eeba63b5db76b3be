/*
 * A single-producer, single-consumer byte ring. push writes a head and payload at tail_, pads the
 * ring's end when a record would cross it, and then publishes by advancing tail_. On the other
 * side, front skips padding and release_front advances head_. Both counters only grow, so their
 * difference is the bytes in use, and positions are taken modulo capacity_.
 */
#include "service/ws_endpoint/ws_frame_queue.h"

#include <cstring>
#include <limits>

namespace {

constexpr size_t round_up(size_t n, size_t to) noexcept { return (n + to - 1) / to * to; }

}  // namespace

void ws_frame_batch_t::add(size_t payload) noexcept
{
    const size_t r = ws_frame_queue_t::record_bytes(payload);
    bytes += r;
    if (r > largest) largest = r;
}

ws_frame_queue_t::ws_frame_queue_t(size_t capacity)
    : capacity_(round_up(capacity < 2 * align ? 2 * align : capacity, align)), ring_(new uint8_t[capacity_])
{
    std::memset(ring_.get(), 0, capacity_);
}

// A payload of 20 takes 16 + 32 = 48 bytes, and an empty payload takes 16.
size_t ws_frame_queue_t::record_bytes(size_t payload) noexcept { return sizeof(head_t) + round_up(payload, align); }

size_t ws_frame_queue_t::free_bytes() const noexcept
{
    // tail_ is read relaxed because only the producer calls this and owns it. The acquire on head_
    // pairs with the consumer's release, so room is reused only after it was read.
    return capacity_ - static_cast<size_t>(tail_.load(std::memory_order_relaxed) - head_.load(std::memory_order_acquire));
}

size_t ws_frame_queue_t::used_bytes() const noexcept
{
    // head_ is loaded before tail_. Because tail_ only grows, the difference cannot go negative.
    const uint64_t head = head_.load(std::memory_order_acquire);
    return static_cast<size_t>(tail_.load(std::memory_order_acquire) - head);
}

bool ws_frame_queue_t::fits(const ws_frame_batch_t& batch) const noexcept
{
    // A wrap wastes less than the record that wraps, and a batch that fits
    // in the ring wraps at most once.
    return batch.bytes + batch.largest <= free_bytes();
}

bool ws_frame_queue_t::push(uint64_t tag, ws_frame_kind_e kind, const void* data, size_t size) noexcept
{
    if (size > std::numeric_limits<uint32_t>::max()) return false;
    const size_t need = record_bytes(size);
    const uint64_t tail = tail_.load(std::memory_order_relaxed);
    // capacity_ and every advance are multiples of 16, so offsets are too. That keeps to_end at 16
    // or more, so a pad head always fits.
    const size_t offset = static_cast<size_t>(tail % capacity_);
    const size_t to_end = capacity_ - offset;
    // For example, with capacity 256 and offset 224, to_end is 32. A 48-byte record then needs 80
    // bytes free: the pad covers 224 to 255 and the record goes to 0.
    const size_t waste = need > to_end ? to_end : 0;
    if (need + waste > free_bytes()) return false;
    if (waste > 0) {
        // The end of the ring is too short: mark it padding and start over.
        const head_t pad{static_cast<uint32_t>(waste - sizeof(head_t)), pad_kind, 0};
        std::memcpy(ring_.get() + offset, &pad, sizeof pad);
    }
    uint8_t* at = ring_.get() + (waste > 0 ? 0 : offset);
    const head_t h{static_cast<uint32_t>(size), static_cast<uint32_t>(kind), tag};
    std::memcpy(at, &h, sizeof h);
    if (size > 0) std::memcpy(at + sizeof h, data, size);
    // Sequentially consistent: the endpoint's wake flag relies on the
    // consumer seeing this record once it has cleared the flag.
    tail_.store(tail + waste + need, std::memory_order_seq_cst);
    return true;
}

const ws_frame_queue_t::head_t* ws_frame_queue_t::front() noexcept
{
    for (;;) {
        const uint64_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_.load(std::memory_order_seq_cst)) return nullptr;
        const auto* h = reinterpret_cast<const head_t*>(ring_.get() + head % capacity_);
        if (h->kind != pad_kind) return h;
        // A pad head's size covers the rest of the ring, so this step lands on offset 0.
        head_.store(head + sizeof(head_t) + h->size, std::memory_order_release);
    }
}

void ws_frame_queue_t::release_front(const head_t* h) noexcept
{
    const uint64_t head = head_.load(std::memory_order_relaxed);
    // h must be the head front returned. Advancing by record_bytes frees the head and the
    // rounded-up payload together.
    head_.store(head + record_bytes(h->size), std::memory_order_release);
}
