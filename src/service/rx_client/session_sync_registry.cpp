/*
 * Keeps, under one mutex, a clock anchor for each DAW and an announced audio format for each
 * (session, output) pair, shared by every receiver client in the process. Clients bracket their
 * lifetime with acquire and release, and the last release clears both maps. clock_time looks up
 * the format's sample rate and passes the reading to anchor_time. The DAW's first reading becomes
 * its anchor; each later reading becomes the anchor's wall time plus the sample distance from the
 * anchor, converted to microseconds. anchor_position and remove_member read and prune the same
 * anchors map.
 */
#include "service/rx_client/session_sync_registry.h"

session_sync_registry_t& session_sync_registry()
{
    // A function-local static, so it is built once on the first call, with thread-safe
    // initialisation by the language rules.
    static session_sync_registry_t registry;
    return registry;
}

void session_sync_registry_t::acquire()
{
    std::lock_guard lock(mutex_);
    ++users_;
}

void session_sync_registry_t::release()
{
    std::lock_guard lock(mutex_);
    // The count is set back to 0, so a release without a matching acquire cannot leave it
    // negative; both maps are cleared whenever it falls to 0 or below.
    if (--users_ <= 0) {
        anchors_.clear();
        formats_.clear();
        users_ = 0;
    }
}

void session_sync_registry_t::set_output_format(const output_format_key_t& key, const audio_format_t& format)
{
    std::lock_guard lock(mutex_);
    formats_[key] = format;
}

void session_sync_registry_t::erase_output_format(const output_format_key_t& key)
{
    std::lock_guard lock(mutex_);
    formats_.erase(key);
}

uint64_t session_sync_registry_t::clock_time(const output_format_key_t& key, const clock_sample_t& sample)
{
    // Rate stays 0 when the key has no announced format, which makes anchor_time return the
    // reading's time untouched.
    int64_t rate = 0;
    {
        std::lock_guard lock(mutex_);
        const auto it = formats_.find(key);
        if (it != formats_.end())
            rate = sample_rate_as_int(it->second.sample_rate);
    }
    // The mutex is unlocked before this call because anchor_time locks it again, and std::mutex is
    // not recursive.
    return anchor_time(sample, rate, 0);
}

uint64_t session_sync_registry_t::anchor_time(const clock_sample_t& s, int64_t rate, uint64_t member)
{
    // Checked before locking: without a rate no anchor is made or updated, and the latency is not
    // subtracted either.
    if (rate <= 0)
        return s.time_us;
    std::lock_guard lock(mutex_);
    uint64_t result = 0;
    const auto it = anchors_.find(s.daw);
    // First reading of this DAW: it becomes the anchor and maps to its own wall time.
    if (it == anchors_.end()) {
        daw_clock_anchor_t a;
        a.anchor_sample = s.sample_position;
        a.anchor_time_us = s.time_us;
        a.hold = s.hold;
        if (member != 0)
            a.members.insert(member);
        anchors_.emplace(s.daw, std::move(a));
        result = s.time_us;
    } else {
        daw_clock_anchor_t& a = it->second;
        if (member != 0)
            a.members.insert(member);
        if (s.hold) {
            // A held reading moves the anchor to itself when the timeline was running, or whenever
            // a member is given; repeated holds with no member keep the first held anchor.
            if (!a.hold || member != 0) {
                a.anchor_sample = s.sample_position;
                a.anchor_time_us = s.time_us;
                a.last_advance = 0;
            }
            a.hold = true;
            result = a.anchor_time_us;
        } else {
            a.hold = false;
            // The unsigned difference is cast to signed, so a position behind the anchor gives a
            // negative delta rather than a huge one.
            const int64_t delta = int64_t(s.sample_position - a.anchor_sample);
            const uint64_t r = uint64_t(rate);
            if (delta > 0) {
                a.last_advance = uint64_t(delta);
                // Multiplying before dividing keeps whole microseconds; e.g. rate 48000 and delta
                // 24000 give anchor_time_us + 500000.
                result = a.anchor_time_us + uint64_t(delta) * 1000000u / r;
            } else {
                // The DAW repeated or went back (a loop): carry on from the
                // last forward reading plus one block.
                result = a.anchor_time_us + (uint64_t(int64_t(s.block_size)) + a.last_advance) * 1000000u / r;
                // Re-anchoring at the repeated position keeps the timeline moving forward. Example
                // at 48000 Hz: last_advance 48000 and block 512 give anchor_time_us +
                // 48512*1000000/48000 = anchor_time_us + 1010666.
                a.anchor_time_us = result;
                a.anchor_sample = s.sample_position;
                a.last_advance = 0;
            }
        }
    }
    // Every rate > 0 path subtracts the latency here, including a first reading and held readings.
    return result - s.latency_us;
}

uint64_t session_sync_registry_t::anchor_position(const std::string& daw, const clock_sample_t& s)
{
    std::lock_guard lock(mutex_);
    const auto it = anchors_.find(daw);
    if (it == anchors_.end()) {
        daw_clock_anchor_t a;
        a.anchor_sample = s.sample_position;
        a.anchor_time_us = s.time_us;
        a.hold = s.hold;
        anchors_.emplace(daw, std::move(a));
        // An anchor made here has no members, so any later remove_member for this DAW drops it.
        return s.sample_position;
    }
    // anchor_sample plus last_advance; last_advance is 0 right after a first, held or backward
    // reading, so this is then the anchor itself.
    return it->second.anchor_sample + it->second.last_advance;
}

void session_sync_registry_t::remove_member(const std::string& daw, uint64_t member)
{
    std::lock_guard lock(mutex_);
    const auto it = anchors_.find(daw);
    if (it == anchors_.end())
        return;
    it->second.members.erase(member);
    // Once the last member has gone, the anchor goes too, and the DAW's next reading anchors
    // afresh.
    if (it->second.members.empty())
        anchors_.erase(it);
}

int32_t session_sync_registry_t::users() const
{
    std::lock_guard lock(mutex_);
    return users_;
}

bool session_sync_registry_t::empty() const
{
    std::lock_guard lock(mutex_);
    return anchors_.empty() && formats_.empty();
}
