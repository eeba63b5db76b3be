// Holds received video back until the audio it arrived with is heard.
//
// Video packets and video control messages arrive on a receiver client's
// connection ahead of the audio they belong to, which waits in the decoder
// for the playout latency. Each item is parked in a pooled record; only the
// record's handle travels through the decoder as a tag (type 3 message,
// type 4 packet). When playback reaches the tag, the record joins the due
// queue with the tag's frame offset inside the block just read, and the
// client drains the queue front first.
//
// The pool is bounded. Records are reused through a free list; a record
// whose tag never comes back (its decoder was dropped, or the decoder's tag
// list overflowed) is reclaimed when the client says the pending tags are
// gone (`drop_pending`) or once it is older than `max_age_us`. A tag value
// carries the record's id and its generation, so a tag that comes back for a
// reclaimed (perhaps reused) record is ignored. The due queue holds at most
// 16384 records; a further one pushes out the oldest.
//
// Threads: the feeding side (`push_*`, `set_decoder`, `drop_pending`,
// `set_max_age_us`) runs on the network thread; the owner serialises
// `set_decoder` against `process_tags` (its tag lock). The consuming side
// (`process_tags`, `has_due_*`, `pop_*`) runs on the audio thread: it
// allocates nothing and holds the pool mutex only to look a record up or
// free it. Failures: none reported; a push with no decoder is dropped.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class decoder_t;
struct decoder_tag_t;

class video_tag_processor_t {
public:
    // Due queue capacity.
    static constexpr size_t max_due = 16384;
    // Age after which an unreturned record is reclaimed, unless the owner
    // sets another: far beyond any playout latency the service announces.
    static constexpr uint64_t default_max_age_us = 30'000'000;

    // `clock_us` gives monotonic microseconds; the default reads the
    // performance counter. Tests pass their own.
    explicit video_tag_processor_t(std::shared_ptr<decoder_t> decoder,
                                   std::function<uint64_t()> clock_us = nullptr);
    ~video_tag_processor_t();
    video_tag_processor_t(const video_tag_processor_t&) = delete;
    video_tag_processor_t& operator=(const video_tag_processor_t&) = delete;

    // Network thread: parks a copy of the whole message / of the packet's
    // bytes and tags it on the decoder.
    void push_video_message(const nlohmann::json& message);
    void push_video_packet(const uint8_t* data, size_t size);

    // Owner, tag lock exclusive (any thread): where later tags go. Records
    // already in flight keep their place.
    void set_decoder(std::shared_ptr<decoder_t> decoder);
    // Network thread: every record still waiting for its tag is reclaimed
    // (the decoder holding those tags is gone without handing them on).
    void drop_pending();
    void set_max_age_us(uint64_t age_us);

    // Audio thread: files the released tags of types 3 and 4 into the due
    // queue. Packets the decoder passed over are discarded; messages passed
    // over are still delivered, with offset 0.
    void process_tags(const std::vector<decoder_tag_t>& tags) noexcept;
    bool has_due() const noexcept { return due_count_ != 0; }
    bool has_due_message() const noexcept;
    bool has_due_packet() const noexcept;
    // Audio thread: moves the front item out and frees its record. False
    // when the front is not of that kind.
    bool pop_video_message(nlohmann::json& message, uint32_t& offset) noexcept;
    bool pop_video_packet(std::vector<uint8_t>& bytes, uint32_t& offset) noexcept;

    // Any thread: records made so far (the pool never shrinks), and records
    // waiting for their tag. For tests and the benchmark.
    size_t pool_size() const;
    size_t pending_count() const;

private:
    enum class state_e : uint8_t { free, pending, due };
    struct record_t {
        uint32_t id = 0;
        uint32_t generation = 0;
        state_e state = state_e::free;
        uint16_t kind = 0;      // 3 message, 4 packet
        uint32_t offset = 0;    // frame offset of the released tag
        uint64_t taken_us = 0;  // when it was filled
        std::vector<uint8_t> bytes;
        nlohmann::json message;
    };
    struct pending_entry_t {
        uint32_t id;
        uint32_t generation;
    };

    // Network thread, pool_mutex_ held: reclaims what aged out, then hands
    // out a free record marked pending.
    record_t* acquire_locked(uint64_t now, uint16_t kind);
    void reclaim_locked(record_t& r);
    void release_locked(record_t& r) noexcept;
    void push_due(record_t* r) noexcept;
    record_t* front() const noexcept { return due_count_ ? due_[due_head_] : nullptr; }
    void pop_front() noexcept;

    std::function<uint64_t()> clock_us_;

    mutable std::mutex pool_mutex_;
    std::shared_ptr<decoder_t> decoder_;
    std::vector<std::unique_ptr<record_t>> records_;
    std::vector<uint32_t> free_ids_;  // capacity kept at the pool's size
    std::deque<pending_entry_t> pending_;  // in the order taken; stale entries skipped
    size_t pending_count_ = 0;
    uint64_t max_age_us_ = default_max_age_us;

    // Audio thread only: a ring of max_due slots, made once.
    std::vector<record_t*> due_;
    size_t due_head_ = 0;
    size_t due_count_ = 0;
};
