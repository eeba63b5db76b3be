// Stand-ins for what the mixer calls above its floor: both processors, the
// GUI controller, talkback connections and the receive-side media; the
// processors' block work wired to a mixer; and a block builder for the audio
// paths.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "devices/frontend/audio_devices_records.h"
#include "mixer/channels_mixer.h"
#include "mixer/rc_media_link.h"
#include "mixer/tb_link.h"

namespace mixer_test {

// Counts the blocks a device delivers.
class counting_callback_t : public audio_callback_it {
public:
    // Counts the block before storing its frame count and calling the hook, so a hook that reads
    // `blocks` already sees this block; `frames` keeps only the latest block's size.
    void process_block(const ad_block_t* b) override {
        blocks.fetch_add(1);
        frames.store(b->num_frames);
        if (on_block) on_block(b);
    }
    // Atomic so the test thread can poll these while another thread delivers blocks.
    std::atomic<int> blocks{0};
    std::atomic<int32_t> frames{0};
    // Empty by default, in which case each block is only counted and sized.
    std::function<void(const ad_block_t*)> on_block;
};

// Fake transmit processor: each query answers from a public field and each command is recorded, so
// a test sets the fields first and checks the records afterwards.
class fake_tr_t : public mixer_tr_processor_it {
public:
    // Null unless `with_callback` is set; `wire` sets it so the shared `callback` is handed out.
    audio_callback_it* audio_callback() override { return with_callback ? &callback : nullptr; }
    bool is_connected() override { return connected; }
    std::string session_id() override { return own_session; }
    bool with_callback = false;
    counting_callback_t callback;
    bool connected = false;
    std::string own_session;

    void set_mixer(channels_mixer_t* m) override { mixer = m; }
    void prepare(int32_t block_size, double rate) override { prepares.push_back({block_size, rate}); }
    // Looks the source up in `players`. An unknown source returns false and leaves `*entry`
    // unchanged. A known one points `*entry` into that vector's storage, which stays valid only
    // while the vector is not resized or erased.
    bool player_channel_buffer(float** entry, int32_t source) override {
        auto it = players.find(source);
        if (it == players.end()) return false;
        *entry = it->second.data();
        return true;
    }
    int32_t audio_player_channel_count() override { return audio_channels; }
    int32_t video_player_channel_count() override { return video_channels; }
    bool is_streaming() override { return streaming; }
    void set_streaming(bool on) override { streaming = on; }
    void set_stream_name(const std::string& n) override { stream_name = n; }
    // `limit` starts at 128.
    int32_t max_stream_channels() override { return limit; }
    // Only counted, so a test can see how many reloads were asked for.
    void reload_audio_files() override { ++reloads; }
    // Every latency is appended in call order, duplicates included.
    void output_latency_changed(double seconds) override { latencies.push_back(seconds); }
    std::vector<double> latencies;

    channels_mixer_t* mixer = nullptr;
    int reloads = 0;
    std::vector<std::pair<int32_t, double>> prepares;
    std::map<int32_t, std::vector<float>> players;  // source code -> samples of the block
    int32_t audio_channels = 0, video_channels = 0;
    bool streaming = false;
    int32_t limit = 128;
    std::string stream_name;
};

// Fake receive processor: `sessions` drives both the count and the ids, and the per-session
// strings are built from the id alone, e.g. id 3 gives "srv-3".
class fake_rc_t : public mixer_rc_processor_it {
public:
    audio_callback_it* audio_callback() override { return with_callback ? &callback : nullptr; }
    // Derived from `sessions`, so the count and `session_ids()` always agree.
    int32_t joined_session_count() override { return static_cast<int32_t>(sessions.size()); }
    std::vector<int32_t> session_ids() override { return sessions; }
    std::string server_session_id(int32_t id) override { return "srv-" + std::to_string(id); }
    std::string session_server_url(int32_t id) override { return "https://host" + std::to_string(id); }
    std::string user_id() override { return "me"; }
    bool with_callback = false;
    counting_callback_t callback;
    std::vector<int32_t> sessions;

    void set_mixer(channels_mixer_t* m) override { mixer = m; }
    void prepare(int32_t block_size, double rate) override { prepares.push_back({block_size, rate}); }
    // Built from the id, e.g. 7 gives "#C7".
    std::string session_color(uint32_t id) override { return "#C" + std::to_string(id); }
    void output_latency_changed(double seconds) override { latencies.push_back(seconds); }
    std::vector<double> latencies;

    channels_mixer_t* mixer = nullptr;
    std::vector<std::pair<int32_t, double>> prepares;
};

// Fake GUI controller: each notice becomes a counter or a "control=value" style string that tests
// search, and GUI-thread work runs at once or is queued.
class fake_gui_t : public mixer_gui_it {
public:
    // Keeps the tab with each message, in arrival order.
    void activate_info_message_panel(int32_t tab, const gui_message_info_t& m) override {
        messages.push_back({tab, m});
    }
    // Runs the work at once, or (with `queue`) keeps it for `drain` on the
    // test's thread, as a GUI loop would.
    void call_on_gui_thread(std::function<void()> work) override {
        // With `queue` false the work runs on the caller's thread, whichever thread that is.
        if (!queue) {
            work();
            return;
        }
        // Locked because the mixer may post from other threads while `drain` swaps the queue out.
        std::lock_guard<std::mutex> lock(mutex);
        queued.push_back(std::move(work));
    }
    // Swaps the queue out under the lock and runs it unlocked, so work that posts more work does
    // not deadlock; it loops until a swap finds nothing, so work queued by work also runs.
    void drain() {
        for (;;) {
            std::vector<std::function<void()>> now;
            {
                std::lock_guard<std::mutex> lock(mutex);
                now.swap(queued);
            }
            if (now.empty()) return;
            for (auto& w : now) w();
        }
    }
    void connection_status_changed() override { ++status_changes; }
    void notify_tr_channels_list_changed() override { ++list_changes; }
    void notify_buffersize_list_changed() override { ++buffersize_lists; }
    void notify_channel_solo_changed(const std::string& control, int32_t index, bool on) override {
        // One string per call, e.g. control "ch", index 2, on gives "ch:2:1".
        solos.push_back(control + ":" + std::to_string(index) + ":" + (on ? "1" : "0"));
    }
    void notify_value_changed(const std::string& control, const std::string& value) override {
        values.push_back(control + "=" + value);
    }
    void notify_textContent_changed(const std::string& control, const std::string& text) override {
        texts.push_back(control + "=" + text);
    }
    // Index 0 counts input lists, 1 output lists.
    void notify_sample_rate_list_changed(bool input) override { ++rate_lists[input ? 0 : 1]; }
    void notify_audio_device_list_changed(bool input) override { ++device_lists[input ? 0 : 1]; }
    void notify_master_outputs_changed() override { ++master_outputs; }
    void update_rc_gradient_line() override { ++gradient_lines; }
    // Whether `texts` holds `entry` ("control=text").
    bool has_text(const std::string& entry) const {
        // Needs an exact match of the whole entry, not a prefix.
        return std::find(texts.begin(), texts.end(), entry) != texts.end();
    }

    bool queue = false;
    std::mutex mutex;
    std::vector<std::function<void()>> queued;
    std::vector<std::pair<int32_t, gui_message_info_t>> messages;
    int status_changes = 0;
    int list_changes = 0;
    int buffersize_lists = 0;
    std::vector<std::string> solos;
    std::vector<std::string> values;
    std::vector<std::string> texts;
    int rate_lists[2] = {0, 0};    // input, output
    int device_lists[2] = {0, 0};  // input, output
    int master_outputs = 0;
    int gradient_lines = 0;
};

// Runs what is ready on the test's GUI loop and the GUI work the mixer handed
// to `g`, until neither has more (bounded).
template <typename Loop>
void settle(Loop& loop, fake_gui_t& g) {
    // Stops early once a loop run leaves nothing queued. After 20 rounds it returns without saying
    // whether work is still waiting.
    for (int round = 0; round < 20; ++round) {
        loop.run_ready();
        {
            std::lock_guard<std::mutex> lock(g.mutex);
            if (g.queued.empty()) return;
        }
        g.drain();
    }
}

// A timer the test fires by hand.
class fake_timer_t : public mixer_timer_it {
public:
    // Ignored while running, so a second start keeps the first interval and tick until `stop`.
    void start(double ms, std::function<void()> t) override {
        if (running) return;
        running = true;
        interval = ms;
        tick = std::move(t);
    }
    void stop() override { running = false; }
    // Does nothing once stopped, as a stopped timer would not tick.
    void fire() {
        if (!running) return;
        auto t = tick;  // the tick may stop or restart the timer
        t();
    }
    bool running = false;
    double interval = 0;
    std::function<void()> tick;
};

// A talkback connection that records what it is sent and plays `level`.
class fake_talkback_t : public tb_encoder_it {
public:
    // Defaults to 0, so `pull_audio` gives silence.
    explicit fake_talkback_t(float lvl = 0.0f) : level(lvl) {}
    // Records "server|sid|who" per call; `connected` already starts true, so only the record
    // changes a fresh fake.
    void connect(const std::string& server, const std::string& sid, const std::string& who) override {
        connects.push_back(server + "|" + sid + "|" + who);
        connected = true;
    }
    bool is_connected() override { return connected; }
    bool is_connecting() override { return connecting; }
    std::string problem_text() const override { return problem; }
    // The two channel counts are dropped; only the rates and frame counts are kept.
    void set_audio_format(double send_rate, int32_t, int32_t send_frames, double recv_rate, int32_t,
                          int32_t recv_frames) override {
        formats.push_back({send_rate, send_frames, recv_rate, recv_frames});
    }
    void push_audio(const float* const* ch, int32_t count, int32_t frames) override {
        // Copies only channel 0, reading `ch[0]` whatever `count` is, so it expects at least one
        // channel; `count` is kept separately.
        pushed.push_back(std::vector<float>(ch[0], ch[0] + frames));
        pushed_counts.push_back(count);
    }
    void pull_audio(float* const* ch, int32_t count, int32_t frames) override {
        // Fills every requested channel and frame with `level`.
        for (int32_t c = 0; c < count; ++c)
            for (int32_t f = 0; f < frames; ++f) ch[c][f] = level;
    }
    float level;
    bool connected = true;
    bool connecting = false;
    std::string problem;
    std::vector<std::string> connects;
    struct format_t {
        double send_rate;
        int32_t send_frames;
        double recv_rate;
        int32_t recv_frames;
    };
    std::vector<format_t> formats;  // as set_audio_format was told, in order
    std::vector<std::vector<float>> pushed;
    std::vector<int32_t> pushed_counts;
};

// A talkback connection that only counts what it is sent and plays `level`:
// it allocates nothing, for the allocation probe.
class quiet_talkback_t : public tb_encoder_it {
public:
    explicit quiet_talkback_t(float lvl) : level(lvl) {}
    void connect(const std::string&, const std::string&, const std::string&) override {}
    bool is_connected() override { return true; }
    bool is_connecting() override { return false; }
    void set_audio_format(double, int32_t, int32_t, double, int32_t, int32_t) override {}
    void push_audio(const float* const* ch, int32_t count, int32_t frames) override {
        // Relaxed atomics: a count and a last value, with no allocation on the audio thread.
        pushes.fetch_add(1, std::memory_order_relaxed);
        // Last frame of channel 0, or 0 when there are no channels; with channels, `frames` must
        // be at least 1.
        last_pushed.store(count > 0 ? ch[0][frames - 1] : 0.0f, std::memory_order_relaxed);
    }
    void pull_audio(float* const* ch, int32_t count, int32_t frames) override {
        for (int32_t c = 0; c < count; ++c)
            for (int32_t f = 0; f < frames; ++f) ch[c][f] = level;
    }
    const float level;
    std::atomic<int> pushes{0};
    std::atomic<float> last_pushed{0.0f};
};

// A player of constant channels (channel c plays `values[c]`) with a length,
// and a recorder that keeps the first sample of every recorded channel.
class fake_media_t : public rc_media_it {
public:
    int32_t recorder_channels() override { return recorder_count; }
    // Keeps only the first sample of each channel per block, while `recorded_frames` sums the
    // frames of every block.
    void record_block(const float* const* ch, int32_t count, int32_t frames, uint32_t) override {
        std::vector<float> firsts;
        for (int32_t c = 0; c < count; ++c) firsts.push_back(ch[c][0]);
        recorded.push_back(firsts);
        recorded_frames += frames;
    }
    void recording_mismatch() override { ++mismatches; }
    // Loaded exactly when `values` is non-empty.
    bool player_loaded() override { return !values.empty(); }
    int32_t player_read(float* const* ch, int32_t frames, int32_t count) override {
        // Clamps the read to what is left, e.g. length 1000, position 900, 256 frames gives n =
        // 100 and position 1000, so `player_at_end` turns true. Channels past `values.size()` and
        // frames past n are left untouched.
        const int32_t left = length - position;
        const int32_t n = std::max(0, std::min(frames, left));
        for (int32_t c = 0; c < std::min<int32_t>(count, static_cast<int32_t>(values.size())); ++c)
            for (int32_t f = 0; f < n; ++f) ch[c][f] = values[c];
        position += n;
        return n;
    }
    // `position` counts frames at a fixed 48000 per second, e.g. 24000 gives 0.5.
    double player_position() override { return position / 48000.0; }
    bool player_at_end() override { return position >= length; }
    // Truncates to a whole frame and is not clamped to `length`.
    void player_seek(double s) override { position = static_cast<int32_t>(s * 48000.0); }
    void playback_ended() override { ++ended; }
    void position_changed(bool) override { ++refreshes; }

    int32_t recorder_count = 0;
    std::vector<std::vector<float>> recorded;
    int64_t recorded_frames = 0;
    int mismatches = 0;
    std::vector<float> values;
    int32_t length = 0, position = 0;
    int ended = 0, refreshes = 0;
};

// Sets both processors' callbacks to do their block work in the mixer as
// the sessions do it.
inline void wire(channels_mixer_t& mixer, fake_tr_t& tr, fake_rc_t& rc) {
    // Makes both `audio_callback()` methods return the counting callbacks instead of null.
    tr.with_callback = true;
    rc.with_callback = true;
    // Captures the mixer by reference, so it must outlive any block delivered through these
    // callbacks.
    tr.callback.on_block = [&mixer](const ad_block_t* b) { mixer.process_tr_input(b); };
    rc.callback.on_block = [&mixer](const ad_block_t* b) {
        // Holds the mixer's shared lock across both calls; when preparation returns false, the
        // block is skipped without output.
        std::shared_lock<std::shared_mutex> lock(mixer.mixer_lock);
        if (mixer.prepare_rc_block_unlocked(b->num_frames)) mixer.process_rc_output_unlocked(b);
    };
}

// A device handle that no back-end knows: it names a device by identity.
inline std::shared_ptr<ad_cx_t> detached_handle() {
    // All three back-end references are empty, so the handle reaches no back-end.
    return std::make_shared<ad_cx_t>(std::weak_ptr<asio::ad_cx_t>{}, std::weak_ptr<wasapi::ad_cx_t>{},
                                     std::weak_ptr<adm_cx_t>{});
}

// Planar block memory with the pointer arrays an ad_block_t needs.
struct block_data_t {
    // Each channel is a zeroed vector of `frames` samples. The pointer arrays are taken once,
    // after every vector is built, and the vectors are never resized, so the pointers stay valid
    // for the object's life.
    block_data_t(int32_t inputs, int32_t outputs, int32_t frames)
        : in(static_cast<size_t>(inputs), std::vector<float>(static_cast<size_t>(frames), 0.0f)),
          out(static_cast<size_t>(outputs), std::vector<float>(static_cast<size_t>(frames), 0.0f)) {
        for (auto& c : in) in_ptrs.push_back(c.data());
        for (auto& c : out) out_ptrs.push_back(c.data());
        // An empty vector's `data()` is not used: a side with no channels gets a null array.
        block.inputs = in_ptrs.empty() ? nullptr : in_ptrs.data();
        block.outputs = out_ptrs.empty() ? nullptr : out_ptrs.data();
        block.num_inputs = static_cast<uint32_t>(inputs);
        block.num_outputs = static_cast<uint32_t>(outputs);
        block.num_frames = frames;
    }
    // `c` is not range-checked; it must name an existing input channel.
    void fill_input(int32_t c, float v) { std::fill(in[c].begin(), in[c].end(), v); }

    std::vector<std::vector<float>> in, out;
    std::vector<float*> in_ptrs, out_ptrs;
    // Points into this object's own `in_ptrs` and `out_ptrs`.
    ad_block_t block;
};

}  // namespace mixer_test
