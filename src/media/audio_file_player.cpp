#include "media/audio_file_player.h"

#include "foundation/logger.h"
#include "media/media_common.h"
#include "media/media_file_reader.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace md {

namespace {

constexpr uint64_t no_end = std::numeric_limits<uint64_t>::max();
// What the worker decodes at a time, and the room it waits for.
constexpr uint64_t chunk_frames = 4096;
// Segments published and not yet passed by the audio thread, at most.
constexpr uint64_t segment_slots = 8;
// The gate: bit 0 lets the audio thread in; each reader inside adds 2.
constexpr uint32_t gate_open = 1;
constexpr uint32_t gate_reader = 2;

}  // namespace

// The ring holds a run of segments, each a stretch of the file decoded from
// one place: the first from where the file was opened or sought, then one
// from the start of the file each time the decoder passed its end, and one
// for each seek the audio thread asked for. Ring positions count frames
// since the last restart and only grow; a frame lies at position % capacity.
struct segment_t {
    std::atomic<uint64_t> start{0};             // ring position of its first frame
    std::atomic<uint64_t> end{no_end};          // ring position after its last frame, once known
    std::atomic<int64_t> start_ticks{0};        // file position of its first frame, in time base ticks
    std::atomic<uint32_t> serial{0};            // the seek request it answers (or follows)
    std::atomic<bool> from_start{false};        // decoded from the start after the end was passed
};

struct audio_file_player_t::state_t {
    file_reader_t reader;
    std::string path;

    // The file's facts: set by the controlling thread while the gate is
    // shut and no worker runs; the audio thread reads the plain ones only
    // inside the gate.
    std::atomic<bool> opened{false};
    std::atomic<bool> loaded{false};
    std::atomic<int32_t> channels{0};
    std::atomic<double> duration{0.0};
    time_base_t time_base{0, 1};
    int32_t rate = 0;
    uint64_t capacity = 0;           // frames per channel
    std::vector<float> ring;         // channel c at [c * capacity, (c + 1) * capacity)
    std::vector<float*> write_ptrs;  // the worker's, one per channel

    std::atomic<uint32_t> gate{0};

    // Written by the producer (the worker, or the controlling thread while
    // it primes).
    std::atomic<uint64_t> write_pos{0};
    std::atomic<uint64_t> published{0};  // segments published so far
    segment_t segments[segment_slots];

    // Written by the consumer (the audio thread, or the controlling thread
    // while the gate is shut).
    std::atomic<uint64_t> read_pos{0};
    // The segment being read, or, while a seek is pending, the first one the
    // consumer may still look at; the producer reuses no slot from here on.
    std::atomic<uint64_t> current{0};
    std::atomic<uint32_t> requested{0};  // the latest seek request
    std::atomic<uint32_t> adopted{0};    // the request the segment being read answers
    std::atomic<double> request_sec{0.0};
    std::atomic<double> position_sec{0.0};
    std::atomic<bool> at_end{false};
    std::atomic<uint64_t> underruns{0};

    // The worker.
    std::atomic<uint32_t> wake{0};
    std::atomic<bool> stop{false};
    std::thread worker;
    std::mutex idle_mutex;
    std::condition_variable idle_changed;
    bool worker_running = false;  // under idle_mutex
    uint32_t idle_wake = 0;       // under idle_mutex: the wake count the worker last found nothing to do at

    // The producer's own.
    uint32_t handled = 0;         // the latest request it answered
    uint64_t response_start = 0;  // where its answer starts
    uint64_t newest = 0;          // index of the newest segment
    uint64_t newest_frames = 0;
    bool newest_ended = false;
    bool underrun_logged = false;

    segment_t& segment(uint64_t index) { return segments[index % segment_slots]; }

    void publish(bool from_start, uint32_t serial)
    {
        const uint64_t index = published.load(std::memory_order_relaxed);
        segment_t& s = segment(index);
        s.start.store(write_pos.load(std::memory_order_relaxed), std::memory_order_relaxed);
        s.end.store(no_end, std::memory_order_relaxed);
        s.start_ticks.store(reader.audio_position(), std::memory_order_relaxed);
        s.serial.store(serial, std::memory_order_relaxed);
        s.from_start.store(from_start, std::memory_order_relaxed);
        published.store(index + 1, std::memory_order_release);
        newest = index;
        newest_frames = 0;
        newest_ended = false;
    }

    bool slot_free() const
    {
        return published.load(std::memory_order_relaxed) - current.load(std::memory_order_acquire) < segment_slots;
    }

    // One step of the read-ahead; false when there is nothing to do until
    // the consumer moves on.
    bool produce()
    {
        const uint32_t r = requested.load(std::memory_order_acquire);
        if (r != handled) {
            if (!slot_free()) return false;
            reader.seek_audio_sec(request_sec.load(std::memory_order_relaxed));
            handled = r;
            response_start = write_pos.load(std::memory_order_relaxed);
            publish(false, r);
            return true;
        }
        if (newest_ended) {
            // Nothing came from the start either: the file gives nothing more.
            if (newest_frames == 0 && segment(newest).from_start.load(std::memory_order_relaxed)) return false;
            if (!slot_free()) return false;
            reader.seek_audio_sec(0.0);
            publish(true, handled);
            return true;
        }
        // Everything before the answer to a seek the consumer has not taken
        // up yet is free, since it never reads there again.
        const uint64_t base = adopted.load(std::memory_order_acquire) == handled
                                  ? read_pos.load(std::memory_order_acquire)
                                  : response_start;
        const uint64_t wp = write_pos.load(std::memory_order_relaxed);
        const uint64_t room = capacity - (wp - base);
        if (room < std::min(chunk_frames, capacity)) return false;
        const uint64_t want = std::min(room, chunk_frames);
        const uint64_t at = wp % capacity;
        const uint64_t first = std::min(want, capacity - at);
        const int32_t n = channels.load(std::memory_order_relaxed);
        for (int32_t c = 0; c < n; ++c) write_ptrs[size_t(c)] = ring.data() + uint64_t(c) * capacity + at;
        uint64_t got = uint64_t(std::max(0, reader.read_audio(write_ptrs.data(), int32_t(first), n)));
        if (got == first && want > first) {
            for (int32_t c = 0; c < n; ++c) write_ptrs[size_t(c)] = ring.data() + uint64_t(c) * capacity;
            got += uint64_t(std::max(0, reader.read_audio(write_ptrs.data(), int32_t(want - first), n)));
        }
        write_pos.store(wp + got, std::memory_order_release);
        newest_frames += got;
        if (got < want) {
            // Stored before any frame of a later segment is published, so a
            // consumer that sees those frames sees this end.
            segment(newest).end.store(wp + got, std::memory_order_release);
            newest_ended = true;
        }
        return true;
    }

    void run()
    {
        for (;;) {
            if (stop.load(std::memory_order_acquire)) return;
            const uint32_t w = wake.load(std::memory_order_acquire);
            if (!underrun_logged && underruns.load(std::memory_order_relaxed) > 0) {
                underrun_logged = true;
                lgr_log(lgr_area_audio, lgr_lod_msg,
                        "md::audio_file_player_t::run, the audio thread read ahead of the decoder of %s; it plays "
                        "silence until the decoder catches up",
                        path.c_str());
            }
            if (produce()) continue;
            {
                std::lock_guard lock(idle_mutex);
                idle_wake = w;
            }
            idle_changed.notify_all();
            wake.wait(w, std::memory_order_acquire);
        }
    }

    // The audio thread's way in: false while the gate is shut. A shut gate
    // is looked at without counting, so an audio thread calling often never
    // keeps the controlling thread waiting for the count to drop.
    bool enter() noexcept
    {
        if ((gate.load(std::memory_order_acquire) & gate_open) == 0) return false;
        if ((gate.fetch_add(gate_reader, std::memory_order_acq_rel) & gate_open) != 0) return true;
        leave();
        return false;
    }
    void leave() noexcept { gate.fetch_sub(gate_reader, std::memory_order_release); }

    void poke() noexcept
    {
        wake.fetch_add(1, std::memory_order_release);
        wake.notify_one();
    }

    double ticks_to_position(int64_t start_ticks, uint64_t frames) const
    {
        if (time_base.num <= 0 || rate <= 0) return ticks_to_sec(start_ticks, time_base);
        const double seconds = double(frames) / double(rate);
        return ticks_to_sec(start_ticks + int64_t(std::trunc(seconds * double(time_base.den) / double(time_base.num))),
                            time_base);
    }

    // The consumer's side, inside the gate.

    // While a seek is pending: takes up its answer when it is there.
    bool take_up_answer()
    {
        const uint32_t r = requested.load(std::memory_order_relaxed);
        if (adopted.load(std::memory_order_relaxed) == r) return true;
        const uint64_t end = published.load(std::memory_order_acquire);
        for (uint64_t i = current.load(std::memory_order_relaxed); i < end; ++i) {
            segment_t& s = segment(i);
            if (s.serial.load(std::memory_order_relaxed) != r || s.from_start.load(std::memory_order_relaxed))
                continue;
            read_pos.store(s.start.load(std::memory_order_relaxed), std::memory_order_relaxed);
            current.store(i, std::memory_order_release);
            adopted.store(r, std::memory_order_release);
            return true;
        }
        return false;
    }

    int32_t read(float** out, int32_t frames, int32_t count)
    {
        if (at_end.load(std::memory_order_relaxed)) return 0;
        if (!take_up_answer()) {
            underruns.fetch_add(1, std::memory_order_relaxed);
            poke();
            return 0;
        }
        segment_t& s = segment(current.load(std::memory_order_relaxed));
        // write_pos first: a position past the segment's end implies the end is visible.
        const uint64_t wp = write_pos.load(std::memory_order_acquire);
        const uint64_t end = s.end.load(std::memory_order_acquire);
        const uint64_t rp = read_pos.load(std::memory_order_relaxed);
        const uint64_t limit = std::min(wp, end);
        const uint64_t n = std::min<uint64_t>(uint64_t(frames), limit > rp ? limit - rp : 0);
        const uint64_t at = rp % capacity;
        const uint64_t first = std::min(n, capacity - at);
        const int32_t k = std::min(count, channels.load(std::memory_order_relaxed));
        for (int32_t c = 0; c < k; ++c) {
            if (out == nullptr || out[c] == nullptr) continue;
            const float* src = ring.data() + uint64_t(c) * capacity;
            std::memcpy(out[c], src + at, first * sizeof(float));
            if (n > first) std::memcpy(out[c] + first, src, (n - first) * sizeof(float));
        }
        read_pos.store(rp + n, std::memory_order_release);
        if (end != no_end && rp + n >= end)
            at_end.store(true, std::memory_order_relaxed);
        else if (n < uint64_t(frames))
            underruns.fetch_add(1, std::memory_order_relaxed);
        const int64_t start_ticks = s.start_ticks.load(std::memory_order_relaxed);
        const uint64_t start = s.start.load(std::memory_order_relaxed);
        position_sec.store(at_end.load(std::memory_order_relaxed) ? 0.0 : ticks_to_position(start_ticks, rp + n - start),
                           std::memory_order_relaxed);
        poke();
        return int32_t(n);
    }

    void seek_request(double seconds)
    {
        at_end.store(false, std::memory_order_relaxed);
        const uint32_t r = requested.load(std::memory_order_relaxed);
        const uint64_t end = published.load(std::memory_order_acquire);
        if (seconds <= 0.0 && adopted.load(std::memory_order_relaxed) == r) {
            for (uint64_t i = current.load(std::memory_order_relaxed) + 1; i < end; ++i) {
                segment_t& s = segment(i);
                if (!s.from_start.load(std::memory_order_relaxed) || s.serial.load(std::memory_order_relaxed) != r)
                    continue;
                read_pos.store(s.start.load(std::memory_order_relaxed), std::memory_order_release);
                current.store(i, std::memory_order_release);
                position_sec.store(ticks_to_sec(s.start_ticks.load(std::memory_order_relaxed), time_base),
                                   std::memory_order_relaxed);
                poke();
                return;
            }
        }
        // Segments published before the request never answer it; their
        // slots are free from here on.
        current.store(end, std::memory_order_release);
        request_sec.store(seconds, std::memory_order_relaxed);
        requested.store(r + 1, std::memory_order_release);
        position_sec.store(std::max(seconds, 0.0), std::memory_order_relaxed);
        poke();
    }
};

audio_file_player_t::audio_file_player_t() : state_(std::make_unique<state_t>()) {}

audio_file_player_t::~audio_file_player_t() { shut(); }

void audio_file_player_t::shut()
{
    state_t& s = *state_;
    s.gate.fetch_and(~gate_open, std::memory_order_acq_rel);
    while (s.gate.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    if (s.worker.joinable()) {
        s.stop.store(true, std::memory_order_release);
        s.poke();
        s.worker.join();
    }
    {
        std::lock_guard lock(s.idle_mutex);
        s.worker_running = false;
    }
    s.idle_changed.notify_all();
    if (s.underruns.load() > 0)
        lgr_log(lgr_area_audio, lgr_lod_msg, "md::audio_file_player_t, %llu underruns while playing %s",
                static_cast<unsigned long long>(s.underruns.load()), s.path.c_str());
    s.underruns.store(0);
    s.underrun_logged = false;
}

void audio_file_player_t::restart()
{
    state_t& s = *state_;
    s.write_pos.store(0);
    s.read_pos.store(0);
    s.published.store(0);
    s.current.store(0);
    s.requested.store(0);
    s.adopted.store(0);
    s.handled = 0;
    s.response_start = 0;
    s.at_end.store(false);
    s.publish(false, 0);
    s.position_sec.store(ticks_to_sec(s.segment(0).start_ticks.load(), s.time_base));
    while (s.produce()) {
    }
    s.stop.store(false);
    {
        std::lock_guard lock(s.idle_mutex);
        s.worker_running = true;
        s.idle_wake = s.wake.load() - 1;
    }
    s.worker = std::thread([&s] { s.run(); });
    s.gate.fetch_or(gate_open, std::memory_order_release);
}

void audio_file_player_t::unload()
{
    shut();
    state_t& s = *state_;
    s.reader.reset();
    s.path.clear();
    s.opened = false;
    s.loaded = false;
    s.channels = 0;
    s.duration = 0.0;
    s.time_base = {0, 1};
    s.rate = 0;
    s.capacity = 0;
    std::vector<float>().swap(s.ring);
    s.position_sec = 0.0;
    s.at_end = false;
}

void audio_file_player_t::open_file(const std::string& path, int32_t output_rate)
{
    unload();
    state_t& s = *state_;
    s.reader.open(path, output_rate);
    s.path = s.reader.path();
    s.opened = s.reader.is_open();
    s.duration = s.reader.duration_sec();
    if (!s.reader.has_audio()) return;
    const int32_t channels = s.reader.num_channels();
    const int32_t rate = output_rate > 0 ? output_rate : s.reader.sample_rate();
    if (channels <= 0 || rate <= 0) return;
    s.channels = channels;
    s.rate = rate;
    s.time_base = s.reader.audio_time_base();
    s.capacity = std::max<uint64_t>(uint64_t(std::ceil(read_ahead_sec * rate)), 2 * chunk_frames);
    s.ring.assign(size_t(channels) * s.capacity, 0.0f);
    s.write_ptrs.assign(size_t(channels), nullptr);
    s.loaded = true;
    restart();
}

void audio_file_player_t::seek_sec(double seconds)
{
    state_t& s = *state_;
    if (!s.loaded) return;
    shut();
    s.reader.seek_audio_sec(seconds);
    restart();
}

void audio_file_player_t::request_seek_sec(double seconds)
{
    state_t& s = *state_;
    if (!s.enter()) return;
    s.seek_request(seconds);
    s.leave();
}

int32_t audio_file_player_t::read_samples(float** channels, int32_t frames, int32_t channel_count)
{
    state_t& s = *state_;
    if (frames <= 0) return 0;
    if (!s.enter()) return 0;
    const int32_t n = s.read(channels, frames, channel_count);
    s.leave();
    return n;
}

bool audio_file_player_t::wait_until_idle(std::chrono::milliseconds timeout)
{
    state_t& s = *state_;
    std::unique_lock lock(s.idle_mutex);
    return s.idle_changed.wait_for(lock, timeout,
                                   [&] { return !s.worker_running || s.idle_wake == s.wake.load(std::memory_order_acquire); });
}

bool audio_file_player_t::is_unloaded() const { return !state_->opened.load(); }
bool audio_file_player_t::is_loaded() const { return state_->loaded.load(); }
std::string audio_file_player_t::file_path() const { return state_->path; }
int32_t audio_file_player_t::num_channels() const { return state_->channels.load(); }
double audio_file_player_t::duration_sec() const { return state_->duration.load(); }
double audio_file_player_t::position_sec() const { return state_->position_sec.load(std::memory_order_relaxed); }
bool audio_file_player_t::is_at_end() const { return state_->at_end.load(std::memory_order_relaxed); }
uint64_t audio_file_player_t::underruns() const { return state_->underruns.load(std::memory_order_relaxed); }

}  // namespace md
