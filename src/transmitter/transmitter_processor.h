// The sending side of a streaming session: the session base (login, the one
// WebSocket client, options, format) plus everything that touches audio.
//
// Made once by `main` before the channel mixer; the mixer registers itself
// (`set_mixer`) and starts the input device with `audio_callback()`. For
// every input block the processor lets the mixer fill the streamed channels,
// sends the clock messages that are due ("p2s_clock_rst_time" once per
// connection and clock start, "p2s_clock" and "p2s_sync" per live block) and
// hands the channels to `ws_client_t::send_audio`.
//
// Threads:
// - construction, destruction, `prepare`, the format task, the displays and
//   the stream queries: the GUI thread (the queries also on the client's I/O
//   thread);
// - `process_block`: the input device's audio thread; it allocates nothing
//   but the small clock messages and waits for no network;
// - `connection_status_changed`: the client's I/O thread or the GUI thread.
// Nothing here reports failures: a block that cannot be sent is dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devices/ad_types.h"
#include "devices/midi/timecode.h"
#include "mixer/mixer_links.h"
#include "transmitter/base_tr_processor.h"
#include "transmitter/tr_gui.h"

class channels_mixer_t;


// The wall-clock seconds of "now" (`unix_time_us` by default) and the
// monotonic nanoseconds of the sync time base (the steady clock by default).
// Tests replace them to pace the clock messages.
struct tr_clocks_t {
    std::function<double()> wall_seconds;
    std::function<int64_t()> monotonic_ns;
};

// The upload speed display for `bytes` counted in one second: above
// 1,048,576 bytes "1.00 MB/s" (two decimals, cut), else "1024 KB/s" (cut to
// a whole number).
std::string tr_speed_text(double bytes);

// The stream's speaker mask for `channels` transmit channels (0 above 16).
uint64_t tr_channel_mask_for(int32_t channels);

class transmitter_processor_t : public base_tr_processor_t,
                                public mixer_tr_processor_it,
                                public audio_callback_it {
public:
    explicit transmitter_processor_t(tr_session_setup_t setup = {}, tr_clocks_t clocks = {});
    // GUI thread: stops the timers, then the base's `shutdown`.
    ~transmitter_processor_t() override;

    // --- base overrides ---
    int32_t output_flags() override;  // 3
    // The mixer's transmit channel count, its channel labels and its input
    // rate; 0 (empty) while no mixer is registered.
    int32_t stream_channel_count() override;
    std::vector<channel_name_t> channel_names() override;
    double stream_sample_rate() override;
    uint64_t channel_mask() override;
    void show_warning(const std::string& text) override;
    void show_marketing_message(const std::string& html) override;
    void logout() override;
    // Announces the clock start again when the connection is not both open
    // and authorised, then the base's handling, then the mixer's stream
    // channel count and the page.
    void connection_status_changed() override;
    bool is_streaming() override;
    // The base's switch; switching on adds the session to the recent list;
    // the sync time base restarts at the next live block.
    void set_streaming(bool on) override;
    int32_t max_stream_channels() override;
    void set_stream_name(const std::string& name) override;
    // For the mixer's own talkback connection: the connection is open; the
    // session id of the running session.
    bool is_connected() override { return base_tr_processor_t::is_connected(); }
    std::string session_id() override { return get_session_id(); }

    // --- the GUI controller (GUI thread) ---
    // Stores `gui` as the page the processor notifies and adds it to the
    // event sinks (a present sink is not added twice).
    void attach_gui(tr_gui_it* gui);
    // Forgets `gui` when it is the attached one (page notifications stop;
    // returns after a notification running on another thread has ended) and
    // takes it off the event sinks. The controller calls it before it goes.
    void detach_gui(tr_gui_it* gui);
    // The attached GUI controller; null while none. Any thread.
    tr_gui_it* gui() const { return gui_.load(); }

    // --- mixer_tr_processor_it ---
    void set_mixer(channels_mixer_t* mixer) override;
    // GUI thread: block size for the encoders, channel count and mask of the
    // stream, a format update and a restart of the sample clock.
    void prepare(int32_t block_size, double sample_rate) override;
    audio_callback_it* audio_callback() override { return this; }

    // --- audio_callback_it (input device's audio thread) ---
    void process_block(const ad_block_t* block) override;

    // Re-derives the stream format and announces it, on the GUI thread (now
    // when called there, else queued).
    void update_audio_format();
    // The quality choice by index into the quality list (GUI thread); an
    // index outside the list is ignored. Applied by the next format update.
    void set_quality_index(int32_t index);
    int32_t quality_index() const { return quality_index_.load(); }

    // The upload speed display: shows the bytes of the last period and
    // starts a new one. Run every second by the speed timer (GUI thread).
    std::string update_speed_display();
    // The top-bar timecode display, run every 83 ms (GUI thread).
    std::string update_timecode_display();

    // The clock source name of this process in the clock messages: 8 lower-
    // case hexadecimal digits, fixed for the process's life.
    const std::string& daw_id() const { return daw_id_; }
    frame_rate_t get_frame_rate();
    void set_session_start_time_sec(double seconds);
    double session_start_time_sec() const { return session_start_time_sec_.load(); }
    void set_transmit_wallclock_timecode(bool on) { transmit_wallclock_timecode_ = on; }
    bool transmit_wallclock_timecode() const { return transmit_wallclock_timecode_.load(); }

    // Read by tests and the displays.
    uint64_t sample_counter() const { return sample_counter_.load(std::memory_order_relaxed); }
    int32_t bytes_sent() const { return bytes_sent_.load(); }

    // The process-wide block size last given to `prepare` (read by the encoders).
    static std::atomic<int32_t> max_block_size;

private:
    void send_clock_and_audio(int32_t frames);
    // The clock step of one block; whether the block is live.
    bool clock_step(const std::shared_ptr<ws_client_t>& client, int32_t frames);
    void start_timers();

    tr_clocks_t clocks;
    std::atomic<channels_mixer_t*> mixer{nullptr};
    std::atomic<tr_gui_it*> gui_{nullptr};
    // Held shared by notifications from the MIDI input thread, exclusive by
    // `detach_gui`, so the controller never goes during one.
    std::shared_mutex gui_mutex;
    std::string daw_id_;
    ui_timer_t speed_timer;
    ui_timer_t timecode_timer;
    std::atomic<int32_t> bytes_sent_{0};
    std::atomic<int32_t> quality_index_{1};

    // Audio thread only unless said.
    std::atomic<uint64_t> sample_counter_{0};
    std::atomic<double> clock_start_time{0.0};   // read by the MIDI thread
    std::atomic<double> encoder_delay_sec{0.0};  // read by the MIDI thread
    std::atomic<bool> clock_rst_sent{false};     // cleared by other threads
    std::atomic<bool> clock_reset_pending{true};
    std::atomic<bool> sync_reset_pending{false};
    std::atomic<double> sync_elapsed{0.0};
    int64_t sync_start_ns = 0;
    std::atomic<double> wallclock_offset{0.0};
    std::atomic<double> session_start_time_sec_{0.0};
    std::atomic<bool> transmit_wallclock_timecode_{false};
    frame_rate_t frame_rate;
    std::mutex frame_rate_mutex;

    // What goes to `send_audio`: the mixer's streamed channels, then the
    // shared silence up to the stream limit, so an announced format wider
    // than the mixer's list never reads a stale pointer.
    std::vector<float*> send_channels;
};
