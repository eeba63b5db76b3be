// The audio side of one received session: the decoder, packet arrival and
// the pull of decoded audio for the output device.
//
// The session's decoder is made when a format is announced and remade when
// the playout latency or the output rate changes; tags still pending in the
// old decoder move to the new one. Every audio packet goes into it. Once per
// output block the audio thread pulls: for one latency after the first
// packet of a run of arrivals the pull gives silence (the pre-roll), then it
// reads from the decoder; a shortfall is filled with silence and warned
// about at most once a minute. A run after a silence that brings more than
// a latency at once (what a stalled route held) needs no pre-roll: the pull
// plays it at once from one latency behind its newest frame and drops the older part,
// so a stall never adds to the latency; for a while after an underrun, what
// piles up beyond the latency within a run (a capped route's backlog, a
// join's queue) is dropped the same way, and so is what came before the first
// read of a run whose pre-roll no pull saw (an output that began to pull the
// session late) or of a run that began after the output had read nothing for
// more than a latency (the whole program held). Audio an earlier run left
// unplayed shortens a new run's pre-roll (a stop of the route over a buffer
// that held more, the output reading on), so a run's
// first frame plays one latency after it came. After each pull the tags that
// playback reached go to the stream clock tracker and the video tag processor, and
// their results to the owner (`stream_position`, `stream_clock_reset`,
// `video_message_due`, `video_packet_due`).
//
// Threads: `pull` runs on the audio thread: it reads the decoder through a
// plain atomic pointer (never waiting for another thread: a shared-pointer
// load is a spin lock that a stopped thread of normal priority could hold),
// takes only the tag lock shared, and allocates nothing (its tag list is
// made large enough for every tag a decoder holds). A replaced decoder is not
// deleted on the audio thread: its successor keeps it until the audio
// thread has taken its tags over. While no audio thread pulls, at most
// `max_unread_decoders` replaced decoders wait like that; the next
// replacement drops the tags of the older ones (logged once) and they go,
// like a dropped decoder, on the network thread once no pull can still use
// them. The feeding operations (`install_format`, `packet`, the put and
// push operations, `drop_decoder`) run on the network thread;
// `set_latency`, `set_sample_rate`, `reset_decoder` and the readers on any
// thread. Decoder replacement takes the tag lock exclusive. Failures:
// `install_format` returns false when no decoder can be made for the format
// (the previous one stays).
#pragma once

#include "codecs/audio_format.h"
#include "codecs/decoder.h"
#include "service/rx_client/stream_clock_tracker.h"
#include "service/rx_client/video_tag_processor.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

class decoder_t;
class ws_client_events_recv_t;

namespace shared {

// The time of one output block's start: wall-clock and performance-counter
// microseconds. (Not the device layer's block clock record.)
struct block_time_t {
    uint64_t wall_us = 0;
    uint64_t perf_us = 0;
};

}  // namespace shared

// Clocks the path reads; tests give their own. Unset members read the
// performance counter and the wall clock.
struct recv_clocks_t {
    std::function<uint64_t()> perf_us;
    std::function<int64_t()> wall_us;
};

// What a path has seen over its life (see recv_audio_path_t::counts).
struct recv_audio_counts_t {
    uint64_t packets = 0;                 // audio packets received (empty ones too)
    uint64_t runs = 0;                    // runs of arrivals begun, each with a pre-roll
    uint64_t longest_arrival_gap_us = 0;  // the longest wait between two packets of a run or across runs
    uint64_t underrun_frames = 0;         // output frames past the pre-roll the decoder could not fill
    decoder_counts_t decoded;             // summed over every decoder the path made
    uint64_t dropped_with_decoder = 0;    // decoded frames never read when their decoder was replaced or dropped
    // Of decoded.skipped: what a stalled route's backlog and the excess
    // after an underrun (or a late first read) dropped; the rest the
    // decoder skipped itself, more than a ring having piled up.
    uint64_t backlog_frames = 0;
    uint64_t shed_frames = 0;
};

class recv_audio_path_t {
public:
    // The text of the connection warning, also used for the server's own.
    static constexpr const char* network_warning_text = "You are experiencing internet connection issues";
    static constexpr int64_t underrun_warning_period_s = 60;
    // After an underrun (a pull before the first packet of a join counts),
    // audio that piles up beyond the latency (what was held up on the way
    // arriving at once) is dropped for this long, more than a block and
    // shed_margin_seconds beyond it, so the latency returns to its setting
    // instead of staying raised by the outage. The first read of a run of
    // arrivals whose pre-roll no pull saw drops the same (a join whose
    // output began to pull only after more than a latency of the stream
    // had come), and so does the first read of a run that began after the
    // output had read nothing for more than a latency.
    static constexpr uint64_t shed_after_underrun_us = 5000000;
    static constexpr double shed_margin_seconds = 0.05;
    // Replaced decoders kept for their tags while no audio thread pulls.
    static constexpr int max_unread_decoders = 4;

    recv_audio_path_t(uint32_t session, ws_client_events_recv_t* events, double output_rate,
                      recv_clocks_t clocks = {});
    ~recv_audio_path_t();
    recv_audio_path_t(const recv_audio_path_t&) = delete;
    recv_audio_path_t& operator=(const recv_audio_path_t&) = delete;

    // Network thread: makes a decoder for `format` at the output rate and
    // the current latency and installs it. False (nothing changed) when no
    // decoder can be made.
    bool install_format(const audio_format_t& format);
    // Stores a latency without remaking the decoder (an announced format
    // brings its own).
    void store_latency(double seconds) { latency_.store(seconds, std::memory_order_relaxed); }
    // New playout latency: remakes the decoder and restarts the pre-roll.
    // False when it equals the current one (nothing done).
    bool set_latency(double seconds);
    // New output rate: remakes the decoder and restarts the pre-roll.
    void set_sample_rate(double rate);
    // The output restarted at the same rate: empties the decoder's buffer
    // and restarts the pre-roll.
    void reset_decoder();
    // Network thread: the connection ended; the decoder goes, with its
    // pending tags (the video records waiting for them are reclaimed).
    void drop_decoder();
    // The next packet starts a new run of arrivals (a new pre-roll).
    void restart_preroll();

    // Network thread: one received audio packet (an empty one only counts).
    void packet(const uint8_t* data, size_t size);
    // Network thread: tags behind the audio received so far; nothing
    // without a decoder.
    void put_time(double stream_seconds);
    void put_transport(bool playing);
    // Network thread: video parked until playback reaches it; false when
    // there is no video processor yet (no decoder so far): dropped.
    bool push_video_packet(const uint8_t* data, size_t size);
    bool push_video_message(const nlohmann::json& message);

    // Audio thread: fills `frames` samples of each of `channels` buffers;
    // returns the frames read from the decoder: 0 with silent buffers in the
    // pre-roll, 0 without a decoder, the buffers then untouched unless
    // `silence_without_decoder` (a caller that leaves the filling to the pull).
    unsigned pull(float** channels, int count, unsigned frames, const shared::block_time_t& time,
                  bool silence_without_decoder = false) noexcept;

    // Any thread: the next underrun warns again, however recent the last
    // warning. The owner calls it when it starts showing warnings again
    // after holding them back (a join's first underruns were never shown).
    void rearm_underrun_warning() noexcept { rearm_warning_.store(true, std::memory_order_relaxed); }

    void set_muted(bool muted) { muted_.store(muted, std::memory_order_relaxed); }
    bool muted() const { return muted_.load(std::memory_order_relaxed); }
    double latency() const { return latency_.load(std::memory_order_relaxed); }
    double sample_rate() const { return sample_rate_.load(std::memory_order_relaxed); }
    bool has_stream_clock() const;
    // Audio packets received so far (empty ones too); any thread. The
    // receiver compares it between its ticks to tell a stalled stream.
    uint64_t packets_received() const noexcept { return packets_.load(std::memory_order_relaxed); }
    // Any thread: the counts so far, for telling where audio went (each
    // read on its own; a decoder replaced meanwhile may be counted late).
    recv_audio_counts_t counts() const;
    std::shared_ptr<decoder_t> decoder() const { return decoder_.load(); }
    std::shared_ptr<video_tag_processor_t> video_tags() const;
    // Replaced or dropped decoders not yet released (tests).
    size_t retired_decoders() const;

private:
    std::shared_ptr<decoder_t> make_decoder(const audio_format_t& format, double rate) const;
    // Installs `d` under the tag lock; returns the old decoder for the
    // caller to release after its locks.
    std::shared_ptr<decoder_t> swap_in(std::shared_ptr<decoder_t> d);
    std::shared_ptr<decoder_t> recreate(double rate);
    // config_mutex_ held: keeps `old` until no pull can still use it, and
    // moves what no pull can use any more into `out` (released by the
    // caller after its locks).
    void retire(std::shared_ptr<decoder_t> old, std::vector<std::shared_ptr<decoder_t>>& out);
    unsigned pull_from(decoder_t& d, float** channels, int count, unsigned frames,
                       const shared::block_time_t& time) noexcept;

    const uint32_t session_;
    ws_client_events_recv_t* const events_;
    recv_clocks_t clocks_;

    std::atomic<std::shared_ptr<decoder_t>> decoder_;
    // The same decoder for the audio thread, stored with `decoder_` under
    // the tag lock. libstdc++'s atomic shared pointer guards its count with
    // a spin lock that every load takes: an ordinary thread stopped inside
    // a load (the network thread, the GUI) would keep the real-time pull
    // spinning for as long as it stays stopped. A pull needs no reference:
    // what it can still be using is kept by `retire`, or by the successor
    // that takes its tags over.
    std::atomic<decoder_t*> pulled_decoder_{nullptr};
    std::atomic<uint64_t> arrival_start_us_{0};
    // The decoder's write position when the run began; `no_backlog` for
    // the first run after a (re)start.
    static constexpr uint64_t no_backlog = ~uint64_t(0);
    std::atomic<uint64_t> run_first_frame_{no_backlog};
    std::atomic<uint64_t> last_arrival_us_{0};
    std::atomic<uint64_t> packets_{0};
    std::atomic<uint64_t> runs_{0};                // network thread's
    std::atomic<uint64_t> longest_gap_us_{0};      // network thread's
    std::atomic<uint64_t> underrun_frames_{0};     // audio thread's
    std::atomic<uint64_t> backlog_frames_{0};      // audio thread's
    std::atomic<uint64_t> shed_frames_{0};         // audio thread's
    std::atomic<bool> muted_{false};
    std::atomic<bool> rearm_warning_{false};
    std::atomic<double> latency_{0.5};
    std::atomic<double> sample_rate_;

    // Guards the format and serialises decoder replacements (never taken by
    // the audio thread).
    mutable std::mutex config_mutex_;
    audio_format_t format_;
    bool has_format_ = false;
    // Under config_mutex_: replacements since the audio thread last read a
    // decoder (a chain of that many decoders waits for it), the pull count
    // at the last replacement, and decoders held until no pull can use them.
    int unread_replacements_ = 0;
    uint64_t pulls_at_replacement_ = 0;
    struct retired_decoder_t {
        uint64_t pulls_at_retire;
        std::shared_ptr<decoder_t> decoder;
    };
    std::vector<retired_decoder_t> retired_;
    // Under config_mutex_: the counts of the decoders replaced or dropped.
    decoder_counts_t gone_counts_;
    uint64_t dropped_with_decoder_ = 0;
    void count_gone(const decoder_t& d);

    // The audio thread's marks around a pull (sequentially consistent, with
    // its read of `decoder_`): a pull that began after a decoder was
    // replaced cannot use it, nor can any pull when none runs.
    std::atomic<uint64_t> pulls_{0};
    std::atomic<bool> in_pull_{false};

    mutable std::shared_mutex tag_lock_;
    stream_clock_tracker_t clock_tracker_;
    // Made with the first decoder, never replaced or dropped before the path.
    std::shared_ptr<video_tag_processor_t> video_tags_;

    // Audio thread: when `d` holds more than the latency plus `frames` and
    // plus shed_margin_seconds, drops the oldest down to the latency.
    void shed_excess(decoder_t& d, unsigned frames) noexcept;
    // Makes `d` the decoder of both readers (`decoder_` and the pull's
    // `pulled_decoder_`); returns the one it replaces. With the tag lock
    // held exclusive.
    std::shared_ptr<decoder_t> publish(std::shared_ptr<decoder_t> d);

    // Audio thread only. The run of arrivals whose pre-roll ended before a
    // latency had passed (its start time): a backlog ended it, or what an
    // earlier run left filled it.
    uint64_t early_run_ = 0;
    // When the last pull read from a decoder (past a pre-roll).
    uint64_t last_read_us_ = 0;
    // The runs of arrivals (their start times) the last read belonged to
    // and whose pre-roll a pull saw last.
    uint64_t read_run_ = 0, preroll_run_ = 0;
    std::vector<decoder_tag_t> tags_;
    int64_t last_underrun_warning_ = 0;
    uint64_t shed_until_us_ = 0;   // excess is shed until then (after an underrun)
    nlohmann::json due_message_;
    std::vector<uint8_t> due_packet_;
};
