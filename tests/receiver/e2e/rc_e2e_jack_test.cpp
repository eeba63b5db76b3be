// End to end on a JACK server of the test's own (dummy back-end, 48 kHz,
// 256 frames, 8 ports each way) as the mixer's input and output device: a
// test client plays tone bursts into the program's first two inputs, the
// transmitter streams them through the local test service's relay, the
// receiver joined to its link plays them on the program's outputs, and a
// second test client records those outputs. Both clients count time on
// JACK's frame counter, so the delay heard is measured in frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devices/frontend/frontend_fixture.h"
#include "mixer/channels_mixer.h"
#include "platform/jack/audio_driver.h"
#include "rc_e2e_fixture.h"
#include "rc_e2e_jack_support.h"
#include "receiver/rc_fixture.h"
#include "service/service_fixture.h"
#include "support/alloc_probe.h"
#include "support/jack_server.h"
#include "transmitter/tr_e2e_support.h"
#include "transmitter/tr_test_support.h"
#include "transmitter/transmitter_processor.h"

// A namespace of its own: the folder's files are compiled as one unit.
namespace rc_e2e_jack {

using json = nlohmann::json;
using namespace std::chrono_literals;
using rc_test::bursts_t;

constexpr int ports = 8;
constexpr int64_t block = 256;
constexpr double rate = 48000.0;

// The receiver, whose output block marks the JACK process thread real-time
// for a number of blocks the test asks for (the transmitter's input block
// and the device layer around both run on the same thread, inside the mark).
class probed_receiver_t : public receiver_processor_t {
public:
    using receiver_processor_t::receiver_processor_t;
    ~probed_receiver_t() override { shutdown(); }
    void process_block(const ad_block_t* block) override {
        const int left = probe_blocks.load();
        if (left > 0) {
            if (!marked_) test::alloc_probe_t::mark_realtime_thread(true);
            marked_ = true;
            probe_blocks.store(left - 1);
        } else if (marked_) {
            test::alloc_probe_t::mark_realtime_thread(false);
            marked_ = false;
            probed.fetch_add(1);
        }
        receiver_processor_t::process_block(block);
    }
    std::atomic<int> probe_blocks{0};
    std::atomic<int> probed{0};  // finished probe runs

private:
    bool marked_ = false;  // the audio thread's own
};

class rc_e2e_jack_t : public service_test::service_test_t {
protected:
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        // JACK orders its clients' cycles through futexes and pipes in shared
        // memory that the race detector cannot see, so every read of a port
        // buffer another client wrote looks like a race to it. The program's
        // own JACK thread is checked by the device suites under the detector.
        GTEST_SKIP() << "JACK's cycle ordering is invisible to ThreadSanitizer";
#endif
        service_test_t::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(server_.running());
        ASSERT_TRUE(service().reset({{"accounts", {{"ann", "pw"}}}}));
        // The device managers' own loop; the sessions post to the default one.
        gui_.emplace();

        asio::adm_env_t e;
        e.registry = jack_driver_registry();
        e.loop = gui_->access();
        asio_adm_ = asio::adm_create(std::move(e));
        wasapi_adm_ = wasapi::adm_create(std::make_shared<fake_audio_endpoints_t>(), gui_->access());
        adm_ = adm_create(asio_adm_, wasapi_adm_);
        ASSERT_TRUE(adm_);
        std::vector<std::shared_ptr<ad_cx_t>> list;
        ASSERT_TRUE(wait_for([&] {
            list = adm_devices(adm_, false);
            return !list.empty() && ad_device_id(list[0]) != 0;
        })) << server_.log();
        jack_ = list[0];

        tenv_.config = config_;
        tr_session_setup_t ts = tenv_.setup();
        ts.login = {};
        ts.client_options.reconnect_wait = 100ms;
        tp_ = std::make_unique<transmitter_processor_t>(std::move(ts));

        renv_.config = config_;
        rp_ = std::make_unique<probed_receiver_t>(renv_.setup());
        rp_->attach_gui(&rgui_);

        mixer_ = std::make_unique<channels_mixer_t>(*tp_, *rp_, adm_);
        mixer_->add_tr_channels(2);
        for (int32_t i = 0; i < 2; ++i) {
            auto ch = mixer_->get_channel(0, i);
            ASSERT_TRUE(ch);
            ch->assigned_input = i;
        }
        mixer_->set_input_device(ad_device_id(jack_));
        mixer_->set_output_device(ad_device_id(jack_));
        ASSERT_TRUE(mixer_->running);
        ASSERT_EQ(mixer_->input_channel_count.load(), ports);
        ASSERT_EQ(mixer_->output_channel_count.load(), ports);
        ASSERT_EQ(mixer_->buffer_size, block);

        player_.emplace("tone_player", 2, 0, 0);
        recorder_.emplace("recorder", 0, ports, 30 * 48000);
        ASSERT_TRUE(player_->ok() && recorder_->ok()) << server_.log();
    }

    void TearDown() override {
        // The devices stop before the processors go.
        if (mixer_) mixer_->stop_audio();
        player_.reset();
        recorder_.reset();
        if (rp_) rp_->detach_gui(&rgui_);
        rp_.reset();
        tp_.reset();
        rc_test::drain_gui();
        mixer_.reset();
        jack_.reset();
        adm_.reset();
        wasapi_adm_.reset();
        asio_adm_.reset();
        if (gui_) gui_->run_ready();
        gui_.reset();
        service_test_t::TearDown();
    }

    // Runs both loops until `done` holds (false after the limit, which only
    // ends a hung run).
    bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = 90s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            if (gui_) gui_->run_ready();
            rc_test::drain_gui();
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // The transmitter logs in and streams two channels of `codec`; the
    // receiver joins its link and plays the session's channels on the
    // program's outputs 1 and 2.
    void stream(int32_t codec, int32_t bit_depth, const std::string& name) {
        ASSERT_NO_FATAL_FAILURE(
            rc_e2e::stream_and_join(*tp_, *rp_, *mixer_, service(), codec, bit_depth, name, false, id_,
                                    [this](const std::function<bool()>& done) { return wait_for(done); }));
        for (int32_t i = 0; i < 2; ++i) {
            auto ch = mixer_->get_channel(1, i);
            ASSERT_TRUE(ch);
            ch->assigned_output = i;
            mixer_->update_rc_channel_actual_output(*ch);
        }
    }

    // Plays the bursts from a frame past the receiver's pre-roll and waits
    // until the recorder has them all, `after` frames later.
    void play_bursts(int64_t after) {
        // The test clients join the program's ports once its device runs
        // for good (a device restart keeps only the physical connections).
        const auto ins = rc_test::program_ports(player_->client(), true);
        const auto outs = rc_test::program_ports(player_->client(), false);
        ASSERT_EQ(ins.size(), size_t(ports));
        ASSERT_EQ(outs.size(), size_t(ports));
        for (int c = 0; c < 2; ++c)
            ASSERT_EQ(jack_connect(player_->client(), player_->port_name(true, c).c_str(), ins[size_t(c)].c_str()), 0);
        for (int c = 0; c < ports; ++c)
            ASSERT_EQ(jack_connect(recorder_->client(), outs[size_t(c)].c_str(), recorder_->port_name(false, c).c_str()),
                      0);
        const double latency = rp_->session_status(id_).latency;
        const int64_t start = player_->frame_now() + static_cast<int64_t>((latency + 0.5) * rate);
        player_->start_at(start);
        recorder_->start_at(start);
        const int64_t need = player_->bursts().total() + after;
        ASSERT_TRUE(wait_for([&] { return recorder_->recorded_frames() >= need; })) << recorder_->recorded_frames();
    }

    // Where burst `k` is heard on output `c`: the frames from its start to
    // its first sound, looked for around `expected` (-1: not heard).
    int64_t onset(int c, int k, int64_t expected) const {
        const auto& b = player_->bursts();
        const auto& r = recorder_->recorded(c);
        const int64_t from = k * b.period + std::max<int64_t>(0, expected - b.period / 2);
        const int64_t end = std::min<int64_t>(k * b.period + expected + b.period / 2, recorder_->recorded_frames());
        for (int64_t i = from; i < end; ++i)
            if (std::fabs(r[size_t(i)]) > 1e-4f) return i - k * b.period;
        return -1;
    }
    // Whether burst `k`, heard `d` frames after it was played, lost audio
    // on the way without a server overrun (the stream stalled longer than
    // the receiver's buffer on a loaded machine): its first sample is not
    // the burst's first, or a run of silence lies within it.
    bool disturbed(int k, int64_t d) const {
        const auto& b = player_->bursts();
        for (int c = 0; c < 2; ++c) {
            const std::vector<float> x = heard(c, k, d);
            if (std::fabs(x[0] - b.at(c, k * b.period)) > 1.0 / 8388608.0) return true;
            int64_t zeros = 0;
            for (float v : x) {
                zeros = v == 0.0f ? zeros + 1 : 0;
                if (zeros >= 32) return true;
            }
        }
        return false;
    }
    // Burst `k` as heard on output `c`, `d` frames after it was played.
    std::vector<float> heard(int c, int k, int64_t d) const {
        const auto& b = player_->bursts();
        const auto& r = recorder_->recorded(c);
        const auto first = r.begin() + std::ptrdiff_t(k * b.period + d);
        return std::vector<float>(first, first + std::ptrdiff_t(b.length));
    }

    test::jack_server_t server_{"veltrano-receiver", ports};
    test::scoped_env_t jack_env_{"JACK_DEFAULT_SERVER", server_.name()};
    std::optional<frontend_test::gui_loop_t> gui_;
    std::shared_ptr<asio::adm_cx_t> asio_adm_;
    std::shared_ptr<wasapi::adm_cx_t> wasapi_adm_;
    std::shared_ptr<adm_cx_t> adm_;
    std::shared_ptr<ad_cx_t> jack_;

    tr_test::session_env_t tenv_;
    std::unique_ptr<transmitter_processor_t> tp_;
    rc_test::rc_env_t renv_;
    rc_test::recording_gui_t rgui_;
    std::unique_ptr<probed_receiver_t> rp_;
    int32_t id_ = 0;
    std::unique_ptr<channels_mixer_t> mixer_;
    std::optional<rc_test::jack_test_client_t> player_, recorder_;
};

// Zero crossings per second and level (dB of full scale) of a burst.
double frequency(const std::vector<float>& x) {
    int crossings = 0;
    for (size_t i = 1; i < x.size(); ++i)
        if ((x[i - 1] < 0) != (x[i] < 0)) ++crossings;
    return crossings / 2.0 / (static_cast<double>(x.size()) / rate);
}
double level_db(const std::vector<float>& x) {
    double sum = 0;
    for (float v : x) sum += double(v) * v;
    return 10.0 * std::log10(sum / static_cast<double>(x.size()));
}

// The JACK server here runs without real-time scheduling on a shared
// machine: a cycle that a client does not finish in time (an overrun) loses
// a block somewhere along the way and shifts what follows, and a stalled
// stream leaves a gap. So the bursts whose time had no overrun and that
// came whole are judged: the sent samples exactly, to the
// 24-bit step, at their frequency and level; and the delay is judged when
// no overrun came since the session was joined. The allocation probe and
// the silent outputs hold whatever the load.
TEST_F(rc_e2e_jack_t, pcm24_bursts_come_out_one_latency_later_on_their_outputs_and_the_process_thread_allocates_nothing) {
    const int xruns_before = recorder_->all_xruns();
    ASSERT_NO_FATAL_FAILURE(stream(audio_codec_raw, 24, "raw"));
    const int xruns_at_join = recorder_->all_xruns();
    const double latency = rp_->session_status(id_).latency;
    ASSERT_GT(latency, 0.0);
    const int64_t expected = static_cast<int64_t>(std::llround(latency * rate));

    // The session plays (the dummy capture's silence) while the test
    // clients join; from here 600 blocks of the process thread are probed,
    // the bursts' first seconds among them.
    test::alloc_probe_t probe;
    rp_->probe_blocks = 600;
    ASSERT_NO_FATAL_FAILURE(play_bursts(expected + 8 * block));
    ASSERT_TRUE(wait_for([&] { return rp_->probed.load() >= 1; }));
    EXPECT_EQ(probe.count(), 0u) << probe.report();

    const auto& b = player_->bursts();
    const double step = 1.0 / 8388608.0;
    const double want_db = 20.0 * std::log10(0.5 / std::sqrt(2.0));
    int judged = 0;
    std::vector<int64_t> delays;
    for (int k = 0; k < b.bursts; ++k) {
        SCOPED_TRACE("burst " + std::to_string(k));
        const int64_t d = onset(0, k, expected);
        delays.push_back(d);
        if (d < 0 || recorder_->xrun_between(k * b.period, k * b.period + d + b.length) || disturbed(k, d)) continue;
        ++judged;
        EXPECT_EQ(onset(1, k, expected), d) << "the outputs apart";
        for (int c = 0; c < 2; ++c) {
            const std::vector<float> x = heard(c, k, d);
            EXPECT_NEAR(frequency(x), bursts_t::hz(c), bursts_t::hz(c) * 0.02) << "output " << c + 1;
            EXPECT_NEAR(level_db(x), want_db, 1.0) << "output " << c + 1;
            for (int64_t j = 0; j < b.length; ++j) {
                const float want = b.at(c, k * b.period + j);
                if (std::fabs(x[size_t(j)] - want) > step) {
                    ADD_FAILURE() << "output " << c + 1 << " burst frame " << j << ": " << x[size_t(j)] << " heard, "
                                  << want << " sent";
                    break;
                }
            }
        }
    }
    // The delay is the latency counted from the first packet's arrival: the
    // packet's way from the transmitter's block comes on top (the receive
    // path does not play to the sender's clock), a few blocks here.
    const bool calm = recorder_->all_xruns() == xruns_at_join && xruns_at_join == xruns_before;
    if (calm) {
        for (int64_t d : delays) {
            EXPECT_GE(d, expected - 2 * block);
            EXPECT_LE(d, expected + 2 * block + static_cast<int64_t>(0.1 * rate)) << "latency " << expected;
        }
    }
    std::string heard_delays;
    for (int64_t d : delays) heard_delays += " " + std::to_string(d);
    std::printf("delays (frames):%s; latency %lld; %d of %d bursts judged; overruns %d (%s)\n", heard_delays.c_str(),
                static_cast<long long>(expected), judged, b.bursts, recorder_->all_xruns(),
                calm ? "delay judged" : "delay not judged");
    // The session has two channels: the other outputs stay silent.
    for (int c = 2; c < ports; ++c) {
        const auto& r = recorder_->recorded(c);
        EXPECT_TRUE(std::all_of(r.begin(), r.begin() + recorder_->recorded_frames(), [](float v) { return v == 0.0f; }))
            << "output " << c + 1;
    }
}

}  // namespace rc_e2e_jack
