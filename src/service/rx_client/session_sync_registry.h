// One timeline per sending DAW, shared by every receiver client.
//
// Sessions from the same DAW carry the same DAW identity in their clock
// messages. The registry maps those readings (sample position and wall-clock
// stamp) onto one microsecond timeline per DAW, placed against a single
// anchor, so that all of the DAW's sessions line up instead of following the
// jitter of their own message arrivals. It also keeps the audio format
// announced for each (session, output) pair, whose sample rate turns DAW
// samples into time.
//
// The timeline moves forward across DAW loops: a reading at or before the
// anchor's position continues from the last forward reading plus one block.
// A held reading re-anchors the timeline (unless it is already held) and
// every further held reading returns that anchor.
//
// Threads: any; one mutex serialises every operation and nothing calls out
// while holding it. No operation fails; an unknown key gives rate 0, which
// returns the reading's own time.
#pragma once

#include "codecs/audio_format.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

// Which output of which session a format belongs to.
struct output_format_key_t {
    std::string session_id;
    std::string output_id;
    friend auto operator<=>(const output_format_key_t&, const output_format_key_t&) = default;
};

// One clock reading, as the receiver client builds it from a clock message.
struct clock_sample_t {
    std::string daw;
    uint64_t sample_position = 0;
    uint64_t time_us = 0;      // wall clock of the reading
    uint64_t latency_us = 0;   // network latency of the session's last clock reset
    double reset_sample_rate = 0.0;
    int32_t block_size = 0;
    bool hold = false;
};

struct daw_clock_anchor_t {
    uint64_t anchor_sample = 0;
    uint64_t anchor_time_us = 0;
    uint64_t last_advance = 0;  // samples past the anchor at the last forward reading
    bool hold = false;
    std::set<uint64_t> members;
};

class session_sync_registry_t {
public:
    // Each receiver client: once at construction and once at destruction.
    // The last release empties the registry.
    void acquire();
    void release();

    void set_output_format(const output_format_key_t& key, const audio_format_t& format);
    void erase_output_format(const output_format_key_t& key);

    // Timeline microseconds of a reading of the session output `key`, less
    // its latency. For an unknown key: the reading's own time, unchanged.
    uint64_t clock_time(const output_format_key_t& key, const clock_sample_t& sample);
    // The same for a known integer rate; `member` (0: none) joins the anchor.
    uint64_t anchor_time(const clock_sample_t& sample, int64_t rate, uint64_t member);
    // The DAW's sample position at its last forward reading; a first reading
    // makes the anchor and gives its own position.
    uint64_t anchor_position(const std::string& daw, const clock_sample_t& sample);
    // Drops `member` from the DAW's anchor and the anchor with its last member.
    void remove_member(const std::string& daw, uint64_t member);

    // For tests: the number of users and whether anything is stored.
    int32_t users() const;
    bool empty() const;

private:
    mutable std::mutex mutex_;
    int32_t users_ = 0;
    std::map<std::string, daw_clock_anchor_t> anchors_;
    std::map<output_format_key_t, audio_format_t> formats_;
};

// The process-wide registry, made on first use.
session_sync_registry_t& session_sync_registry();
