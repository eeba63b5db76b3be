// End to end: the transmitter processor streams two tones through the local
// test service, which relays its connection to the receiver processor that
// joined its link; both sit on one channel mixer, the transmitter on an
// input device and the receiver on an output device that the test thread
// drives block by block. The receiver's pre-roll runs on the real
// performance counter, so the blocks are paced like a device's (each waits
// for its due time, then for its audio to reach the receiver).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "mixer/mixer_fakes.h"
#include "receiver/rc_fixture.h"
#include "service/service_fixture.h"
#include "transmitter/tr_e2e_support.h"
#include "transmitter/tr_test_support.h"
#include "transmitter/transmitter_processor.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int32_t block = 256;
constexpr double rate = 48000.0;
constexpr int64_t block_ns = static_cast<int64_t>(block * 1e9 / rate);

// Transmit channel `c`'s tone at stream frame `g`: it starts at its peak, so
// the first sample heard marks the stream's start.
float tone(int c, uint64_t g) {
    const double hz = c == 0 ? 440.0 : 1000.0;
    return static_cast<float>(0.5 * std::cos(2.0 * std::numbers::pi * hz * static_cast<double>(g) / rate));
}

// The receiver with a count of the audio bytes its sessions received.
class counting_receiver_t : public receiver_processor_t {
public:
    using receiver_processor_t::receiver_processor_t;
    // The clients stop before this part goes: their threads call the slot.
    ~counting_receiver_t() override { shutdown(); }
    void audio_bytes_received(uint32_t session, uint64_t bytes) override {
        received.fetch_add(bytes);
        receiver_processor_t::audio_bytes_received(session, bytes);
    }
    std::atomic<uint64_t> received{0};
};

class rc_e2e_t : public service_test::service_test_t {
protected:
    void SetUp() override {
        service_test_t::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(service().reset({{"accounts", {{"ann", "pw"}}}}));

        tenv_.config = config_;
        tr_session_setup_t ts = tenv_.setup();
        ts.login = {};
        ts.client_options.reconnect_wait = 100ms;
        ts.midi_manager = rc_test::make_test_midi_manager(tr_ports_);
        tr_clocks_t tc;
        tc.wall_seconds = [this] { return tx_wall_.load(); };
        tc.monotonic_ns = [this] { return tx_mono_.load(); };
        tp_ = std::make_unique<transmitter_processor_t>(std::move(ts), tc);

        renv_.config = config_;
        rp_ = std::make_unique<counting_receiver_t>(renv_.setup(), renv_.clocks());
        rp_->attach_gui(&gui_);

        mixer_ = std::make_unique<channels_mixer_t>(*tp_, *rp_, nullptr);
        mixer_->input_device = in_dev_;
        mixer_->output_device = out_dev_;
        mixer_->refresh_device_state();
        mixer_->input_channel_count = 2;
        mixer_->add_tr_channels(2);
        for (int32_t i = 0; i < 2; ++i) {
            auto ch = mixer_->get_channel(0, i);
            ASSERT_TRUE(ch);
            ch->assigned_input = i;
            ch->actual_input = i;
        }
        mixer_->running = true;
        tp_->prepare(block, rate);
        rp_->prepare(block, rate);
    }

    void TearDown() override {
        if (mixer_) mixer_->running = false;
        if (rp_) rp_->detach_gui(&gui_);
        // As `main` does: the processors go before the mixer.
        rp_.reset();
        tp_.reset();
        rc_test::drain_gui();
        mixer_.reset();
        service_test_t::TearDown();
    }

    bool wait_for(const std::function<bool()>& done) { return service_test::run_loop_until(done, 60s); }
    std::vector<json> received(const std::string& type) { return tr_test::received(service(), type); }

    // The transmitter logs in, announces two channels of `codec` and
    // streams; the receiver joins its link and gives the session its
    // receive channels, as the GUI does on the format.
    void stream(int32_t codec, int32_t bit_depth, const std::string& name) {
        const int32_t quality = tr_test::quality_of(codec, bit_depth);
        ASSERT_GE(quality, 0);
        tp_->set_quality_index(quality);
        tp_->set_session_name("Show");
        tp_->login("ann", "pw", true, true, false, {});
        ASSERT_TRUE(wait_for([&] { return tp_->is_connected(); }));
        tp_->prepare(block, rate);
        ASSERT_TRUE(wait_for([&] {
            for (const json& f : received("p2s_audio_format"))
                if (f.value("num_channels", 0) == 2 && f.value("codec", "") == name) return true;
            return false;
        }));
        tp_->set_streaming(true);

        rp_->connect_to_link(tp_->session_link());
        const auto ids = rp_->session_ids();
        ASSERT_EQ(ids.size(), 1u);
        id_ = ids[0];
        ASSERT_TRUE(wait_for([&] {
            auto client = rp_->session_client(id_);
            return rp_->is_session_streaming(id_) && client && !client->is_muted() &&
                   client->get_audio_format().first.codec == codec;
        })) << rp_->session_status(id_).status_text;
        rp_->update_rc_stream_channels_list(static_cast<uint32_t>(id_));
        ASSERT_EQ(mixer_->count_rc_channels_of_session(static_cast<uint32_t>(id_)), 2);
    }

    // One transmit block of the tones; its clocks move by one block first.
    void transmit() {
        tx_wall_ = tx_wall_.load() + block / rate;
        tx_mono_ = tx_mono_.load() + block_ns;
        mixer_test::block_data_t b(2, 0, block);
        b.block.device = in_dev_;
        for (int c = 0; c < 2; ++c)
            for (int32_t f = 0; f < block; ++f) b.in[size_t(c)][size_t(f)] = tone(c, tx_frame_ + uint64_t(f));
        tx_frame_ += block;
        tp_->process_block(&b.block);
    }

    // One output block: the receive channels are kept.
    void play() {
        mixer_test::block_data_t b(0, 2, block);
        b.block.device = out_dev_;
        rp_->process_block(&b.block);
        renv_.wall = renv_.wall.load() + block / rate;
        for (int c = 0; c < 2; ++c) {
            const float* ch = mixer_->rc_buffers.at(size_t(c));
            heard_[c].insert(heard_[c].end(), ch, ch + block);
        }
    }

    // `blocks` blocks paced like a device: each is transmitted at its due
    // time, then played once every byte sent so far has arrived.
    void run_blocks(int blocks) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < blocks; ++i) {
            const auto due = start + std::chrono::nanoseconds(int64_t(i) * block_ns);
            ASSERT_TRUE(wait_for([&] { return std::chrono::steady_clock::now() >= due; }));
            transmit();
            ASSERT_TRUE(wait_for([&] { return rp_->received.load() >= sent_bytes(); })) << "block " << i;
            if (i == 0) first_arrival_ = std::chrono::steady_clock::now() - due;
            play();
        }
    }
    // What the transmitter handed to its connection (its speed count, which
    // no timer of this test clears).
    uint64_t sent_bytes() { return static_cast<uint64_t>(std::max(0, tp_->bytes_sent())); }

    // The first heard sample of channel 0 (the stream's frame 0), or -1.
    int64_t first_heard() const {
        for (size_t i = 0; i < heard_[0].size(); ++i)
            if (std::fabs(heard_[0][i]) > 1e-4f) return static_cast<int64_t>(i);
        return -1;
    }

    // The heard blocks from `from` (a block start) on are the tones from
    // stream frame `g` on, to the 24-bit step. A whole silent block holds
    // the stream back without losing a frame: the receiver starts a new
    // pre-roll when the packets paused for longer than the latency, which a
    // loaded machine can make this test's thread do. Returns the blocks of
    // tone checked.
    int check_pcm24(size_t from, uint64_t g) {
        const double step = 1.0 / 8388608.0;
        int checked = 0;
        for (size_t b = from; b + block <= heard_[0].size(); b += block) {
            bool quiet = true;
            for (int c = 0; c < 2 && quiet; ++c)
                quiet = std::all_of(heard_[c].begin() + std::ptrdiff_t(b), heard_[c].begin() + std::ptrdiff_t(b + block),
                                    [](float v) { return v == 0.0f; });
            if (quiet) continue;
            for (int c = 0; c < 2; ++c)
                for (size_t f = 0; f < size_t(block); ++f) {
                    const float want = tone(c, g + f);
                    if (std::fabs(heard_[c][b + f] - want) > step) {
                        ADD_FAILURE() << "channel " << c << " stream frame " << g + f << ": " << heard_[c][b + f]
                                      << " heard, " << want << " sent";
                        return checked;
                    }
                }
            g += block;
            ++checked;
        }
        return checked;
    }

    // Channel `c` from `from` on without its whole silent blocks (a new
    // pre-roll, as above).
    std::vector<float> sounding(int c, size_t from) const {
        std::vector<float> out;
        for (size_t b = from; b + block <= heard_[c].size(); b += block) {
            const auto first = heard_[c].begin() + std::ptrdiff_t(b);
            if (std::any_of(first, first + block, [](float v) { return v != 0.0f; }))
                out.insert(out.end(), first, first + block);
        }
        return out;
    }
    // Zero crossings per second of channel `c` from `from` on.
    double frequency(int c, size_t from) const {
        const std::vector<float> x = sounding(c, from);
        from = 0;
        int crossings = 0;
        for (size_t i = from + 1; i < x.size(); ++i)
            if ((x[i - 1] < 0) != (x[i] < 0)) ++crossings;
        return crossings / 2.0 / (static_cast<double>(x.size() - from) / rate);
    }
    double rms_db(int c, size_t from) const {
        const std::vector<float> x = sounding(c, from);
        from = 0;
        double sum = 0;
        for (size_t i = from; i < x.size(); ++i) sum += double(x[i]) * x[i];
        return 10.0 * std::log10(sum / static_cast<double>(x.size() - from));
    }

    tr_test::session_env_t tenv_;
    std::shared_ptr<fake_midi_ports_t> tr_ports_ = std::make_shared<fake_midi_ports_t>();
    std::atomic<double> tx_wall_{1'800'000'000.25};
    std::atomic<int64_t> tx_mono_{5'000'000'000};
    uint64_t tx_frame_ = 0;
    // How long the first block of the last run took to reach the receiver.
    std::chrono::steady_clock::duration first_arrival_{};
    std::unique_ptr<transmitter_processor_t> tp_;

    rc_test::rc_env_t renv_;
    rc_test::recording_gui_t gui_;
    std::unique_ptr<counting_receiver_t> rp_;
    int32_t id_ = 0;
    std::vector<float> heard_[2];

    std::shared_ptr<ad_cx_t> in_dev_ = mixer_test::detached_handle();
    std::shared_ptr<ad_cx_t> out_dev_ = mixer_test::detached_handle();
    std::unique_ptr<channels_mixer_t> mixer_;
};

TEST_F(rc_e2e_t, pcm24_arrives_sample_exact_after_the_latency_and_the_page_shows_the_session) {
    ASSERT_NO_FATAL_FAILURE(stream(audio_codec_raw, 24, "raw"));
    const double latency = rp_->session_status(id_).latency;
    ASSERT_GT(latency, 0.0);
    const int blocks = static_cast<int>((latency + 0.5) * rate / block);
    ASSERT_NO_FATAL_FAILURE(run_blocks(blocks));

    const int64_t start = first_heard();
    ASSERT_GE(start, 0) << "nothing was heard";
    // Silence for the pre-roll: the latency (real time) after the first
    // packet arrived (the blocks keep to real time, so the time that took
    // delays the first heard block too).
    const double arrival = std::chrono::duration<double>(first_arrival_).count();
    EXPECT_LE(start, static_cast<int64_t>((latency + arrival) * rate) + 2 * block);
    ASSERT_EQ(start % block, 0) << "a pull gives whole blocks";
    EXPECT_GE(check_pcm24(static_cast<size_t>(start), 0), 4800 / block);

    // The receive tab's row for the session.
    const json rows = rp_->sessions_status_json();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["session_unique_id"], id_);
    EXPECT_EQ(rows[0]["session_name"], "Show");
    EXPECT_EQ(rows[0]["codec_name"], "PCM 24");
    EXPECT_EQ(rows[0]["sample_rate"], "48.0 kHz");
    EXPECT_EQ(rows[0]["streams_num"], 1);

    EXPECT_EQ(rows[0]["session_color"], "#0073FF");
    EXPECT_EQ(rows[0]["stream_muted"], false);
    EXPECT_EQ(rp_->sessions_list_json(false), json::array({{{"element_name", "Show"}, {"element_value", id_}}}));
}

// The coded streams: each channel's tone at its frequency and level.
class rc_e2e_coded_t : public rc_e2e_t, public ::testing::WithParamInterface<std::pair<audio_codec_e, const char*>> {};

TEST_P(rc_e2e_coded_t, arrives_at_its_frequencies_and_levels) {
    const auto [codec, name] = GetParam();
    ASSERT_NO_FATAL_FAILURE(stream(codec, 0, name));
    const double latency = rp_->session_status(id_).latency;
    const int blocks = static_cast<int>((latency + 0.6) * rate / block);
    ASSERT_NO_FATAL_FAILURE(run_blocks(blocks));

    const int64_t start = first_heard();
    ASSERT_GE(start, 0) << "nothing was heard";
    // Past the codec's start-up (whole blocks).
    const size_t from = static_cast<size_t>(start) + 19 * block;
    ASSERT_GT(heard_[0].size(), from + 9600);
    const double expected_db = 20.0 * std::log10(0.5 / std::sqrt(2.0));
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        EXPECT_NEAR(frequency(c, from), c == 0 ? 440.0 : 1000.0, c == 0 ? 10.0 : 20.0);
        EXPECT_NEAR(rms_db(c, from), expected_db, 1.0);
    }
    const std::string shown = codec == audio_codec_opus ? "OPUS " : "AAC ";
    EXPECT_EQ(rp_->sessions_status_json()[0]["codec_name"].get<std::string>().rfind(shown, 0), 0u)
        << rp_->sessions_status_json()[0]["codec_name"];
}

INSTANTIATE_TEST_SUITE_P(codecs, rc_e2e_coded_t,
                         ::testing::Values(std::make_pair(audio_codec_opus, "opus"), std::make_pair(audio_codec_aac, "aac")),
                         [](const auto& info) { return std::string(info.param.second); });

TEST_F(rc_e2e_t, the_transmitter_leaves_and_returns_on_the_same_channels_and_warnings_wait_their_quiet_period) {
    ASSERT_NO_FATAL_FAILURE(stream(audio_codec_raw, 24, "raw"));
    const double latency = rp_->session_status(id_).latency;
    const int blocks = static_cast<int>((latency + 0.2) * rate / block);
    ASSERT_NO_FATAL_FAILURE(run_blocks(blocks));
    ASSERT_GE(first_heard(), 0);

    // The service's warning: hidden in the quiet period after a status
    // change, shown once the warning timer has ended it.
    auto warnings = [&] {
        size_t n = 0;
        for (const auto& p : gui_.panels()) n += p.text == "You are experiencing internet connection issues";
        return n;
    };
    auto warn = [&] { return service().command({{"cmd", "b2s_network_warning"}}) == json(1); };
    ASSERT_TRUE(warn());
    // A mute-off after it on the same connection: once that is reported,
    // the warning has been handled.
    const std::string unmuted = "mute " + std::to_string(id_) + " 0";
    const size_t before = gui_.count(unmuted);
    ASSERT_EQ(service().command({{"cmd", "b2s_send"},
                                 {"frames", {{{"text", {{"message_type", "s2b_mute"}, {"is_muted", false}}}}}}}),
              1);
    ASSERT_TRUE(wait_for([&] { return gui_.count(unmuted) > before; }));
    rc_test::drain_gui();
    EXPECT_EQ(warnings(), 0u);
    renv_.timers.at(1).fire();
    ASSERT_TRUE(rp_->network_warnings_enabled());
    ASSERT_TRUE(warn());
    ASSERT_TRUE(wait_for([&] { return warnings() >= 1; }));
    rc_test::drain_gui();
    EXPECT_EQ(warnings(), 1u);

    // The transmitter's connection ends and it may not come back yet: the
    // relay closes the receiver, which finds no transmitter.
    ASSERT_TRUE(service().add_rule({{"match", {{"endpoint", "p2s_upgrade"}}}, {"reply", {{"status", 503}}}}));
    ASSERT_EQ(service().command({{"cmd", "p2s_close"}, {"code", 1001}}), true);
    ASSERT_TRUE(wait_for([&] { return !tp_->is_connected() && !rp_->is_session_streaming(id_); }));
    ASSERT_TRUE(wait_for([&] { return rp_->session_status(id_).inactive; }));
    EXPECT_FALSE(rp_->session_status(id_).streaming);
    const size_t silent_from = heard_[0].size();
    for (int i = 0; i < 8; ++i) play();
    for (int c = 0; c < 2; ++c)
        EXPECT_TRUE(std::all_of(heard_[c].begin() + std::ptrdiff_t(silent_from), heard_[c].end(),
                                [](float v) { return v == 0.0f; }));
    EXPECT_EQ(mixer_->count_rc_channels_of_session(static_cast<uint32_t>(id_)), 2);
    // Warnings are quiet again after the status change.
    ASSERT_TRUE(wait_for([&] { return !rp_->network_warnings_enabled(); }));

    // It returns: the receiver finds it again, on the same channels.
    ASSERT_TRUE(service().command({{"cmd", "rules_clear"}}) == json(true));
    ASSERT_TRUE(wait_for([&] { return tp_->is_connected(); }));
    ASSERT_TRUE(wait_for([&] {
        auto client = rp_->session_client(id_);
        return rp_->is_session_streaming(id_) && client && !client->is_muted();
    })) << rp_->session_status(id_).status_text;
    rp_->update_rc_stream_channels_list(static_cast<uint32_t>(id_));
    EXPECT_EQ(mixer_->count_rc_channels_of_session(static_cast<uint32_t>(id_)), 2);
    EXPECT_EQ(mixer_->channel_count(current_tab_receive), 2);
    const size_t back_from = heard_[0].size();
    const uint64_t resumed = tx_frame_;
    ASSERT_NO_FATAL_FAILURE(run_blocks(blocks));
    EXPECT_GE(check_pcm24(back_from, resumed), 4800 / block) << "not heard again";
}

}  // namespace
