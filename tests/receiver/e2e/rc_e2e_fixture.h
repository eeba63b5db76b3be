// The receiver end-to-end fixture: the transmitter processor streams two
// tones through the local test service, which relays its connection to the
// receiver processor that joined its link; both sit on one channel mixer,
// the transmitter on an input device and the receiver on an output device
// that the test thread drives block by block. The receiver's pre-roll runs
// on the real performance counter, so the blocks are paced like a device's
// (each waits for its due time, then for its audio to reach the receiver).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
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

namespace rc_e2e {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int32_t block = 256;
constexpr double rate = 48000.0;
constexpr int64_t block_ns = static_cast<int64_t>(block * 1e9 / rate);

// Transmit channel `c`'s tone at stream frame `g`: it starts at its peak, so
// the first sample heard marks the stream's start.
inline float tone(int c, uint64_t g) {
    const double hz = c == 0 ? 440.0 : 1000.0;
    return static_cast<float>(0.5 * std::cos(2.0 * std::numbers::pi * hz * static_cast<double>(g) / rate));
}

// The mixer between the two processors on stand-in devices: two transmit
// channels on inputs 1 and 2, running.
inline void make_running_mixer(std::unique_ptr<channels_mixer_t>& mixer, transmitter_processor_t& tp,
                               receiver_processor_t& rp, const std::shared_ptr<ad_cx_t>& in,
                               const std::shared_ptr<ad_cx_t>& out) {
    mixer = std::make_unique<channels_mixer_t>(tp, rp, nullptr);
    mixer->input_device = in;
    mixer->output_device = out;
    mixer->refresh_device_state();
    mixer->input_channel_count = 2;
    mixer->add_tr_channels(2);
    for (int32_t i = 0; i < 2; ++i) {
        auto ch = mixer->get_channel(0, i);
        ASSERT_TRUE(ch);
        ch->assigned_input = i;
        ch->actual_input = i;
    }
    mixer->running = true;
}

// The transmitter logs in, announces two channels of `codec` (`name` on
// the wire) and streams; the receiver joins its link and gives the session
// its receive channels, as the GUI does on the format; `id` is the
// session's. `prepare`: the transmitter is prepared here, as a test that
// drives its blocks itself must (a device prepares it otherwise).
// `wait_for` runs the test's loops until its argument holds.
using wait_for_t = std::function<bool(const std::function<bool()>&)>;
inline bool run_loop_for_a_minute(const std::function<bool()>& done) { return service_test::run_loop_until(done, 60s); }
inline void stream_and_join(transmitter_processor_t& tp, receiver_processor_t& rp, channels_mixer_t& mixer,
                            const test::test_service_t& service, int32_t codec, int32_t bit_depth,
                            const std::string& name, bool prepare, int32_t& id,
                            const wait_for_t& wait_for = run_loop_for_a_minute) {
    const int32_t quality = tr_test::quality_of(codec, bit_depth);
    ASSERT_GE(quality, 0);
    tp.set_quality_index(quality);
    tp.set_session_name("Show");
    tp.login("ann", "pw", true, true, false, {});
    ASSERT_TRUE(wait_for([&] { return tp.is_connected(); }));
    if (prepare) tp.prepare(block, rate);
    ASSERT_TRUE(wait_for([&] {
        for (const json& f : tr_test::received(service, "p2s_audio_format"))
            if (f.value("num_channels", 0) == 2 && f.value("codec", "") == name) return true;
        return false;
    }));
    tp.set_streaming(true);

    rp.connect_to_link(tp.session_link());
    const auto ids = rp.session_ids();
    ASSERT_EQ(ids.size(), 1u);
    id = ids[0];
    ASSERT_TRUE(wait_for([&] {
        auto client = rp.session_client(id);
        return rp.is_session_streaming(id) && client && !client->is_muted() &&
               client->get_audio_format().first.codec == codec;
    })) << rp.session_status(id).status_text;
    rp.update_rc_stream_channels_list(static_cast<uint32_t>(id));
    ASSERT_EQ(mixer.count_rc_channels_of_session(static_cast<uint32_t>(id)), 2);
}

// What the transmitter handed to its connection since the test began. Its
// own count is the speed display's, which the display's one-second GUI timer
// clears whenever the test runs the loop; the count's rise across each block
// is kept here instead. Test thread: the block and the timer both run on it.
class sent_bytes_t {
public:
    void process_block(transmitter_processor_t& tp, const ad_block_t* block) {
        const int32_t before = tp.bytes_sent();
        tp.process_block(block);
        const int32_t after = tp.bytes_sent();
        if (after > before) total_ += static_cast<uint64_t>(after - before);
    }
    uint64_t total() const { return total_; }

private:
    uint64_t total_ = 0;
};

// The receiver with a count of the audio bytes its sessions received.
class counting_receiver_t : public receiver_processor_t {
public:
    using receiver_processor_t::receiver_processor_t;
    // The clients stop before this part goes: their threads call the slot.
    ~counting_receiver_t() override { shutdown(); }
    void audio_bytes_received(uint32_t session, uint64_t bytes) override {
        const uint32_t only = counted_session.load();
        if (only == 0 || only == session) received.fetch_add(bytes);
        receiver_processor_t::audio_bytes_received(session, bytes);
    }
    // The generator's thread: each timecode the time-code messages carry,
    // to `timecode_hook` when one is set before the generator starts.
    void on_mtc_timecode(const timecode_t tc) override {
        if (timecode_hook) timecode_hook(tc);
        receiver_processor_t::on_mtc_timecode(tc);
    }
    std::atomic<uint64_t> received{0};
    // The session whose bytes are counted (0: every session's).
    std::atomic<uint32_t> counted_session{0};
    std::function<void(const timecode_t&)> timecode_hook;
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
        rc_session_setup_t rs = renv_.setup();
        rs.client_clocks = client_clocks_;
        rp_ = std::make_unique<counting_receiver_t>(std::move(rs), renv_.clocks());
        rp_->attach_gui(&gui_);

        ASSERT_NO_FATAL_FAILURE(make_running_mixer(mixer_, *tp_, *rp_, in_dev_, out_dev_));
        tp_->prepare(block, rate);
        rp_->prepare(block, rate);
    }

    void TearDown() override {
        if (mixer_) mixer_->running = false;
        if (rp_) rp_->detach_gui(&gui_);
        // As `main` does: the processors go before the mixer, with no GUI
        // work between (a mixer timer still due calls the processors).
        rp_.reset();
        tp_.reset();
        mixer_.reset();
        rc_test::drain_gui();
        service_test_t::TearDown();
    }

    bool wait_for(const std::function<bool()>& done) { return service_test::run_loop_until(done, 60s); }
    std::vector<json> received(const std::string& type) { return tr_test::received(service(), type); }

    // The transmitter logs in, announces two channels of `codec` and
    // streams; the receiver joins its link and gives the session its
    // receive channels, as the GUI does on the format.
    void stream(int32_t codec, int32_t bit_depth, const std::string& name) {
        stream_and_join(*tp_, *rp_, *mixer_, service(), codec, bit_depth, name, true, id_);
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
        sent_.process_block(*tp_, &b.block);
    }

    // One output block: the receive channels are kept.
    void play() {
        mixer_test::block_data_t b(0, 2, block);
        b.block.device = out_dev_;
        rp_->process_block(&b.block);
        renv_.wall = renv_.wall.load() + block / rate;
        for (size_t c = 0; c < heard_.size(); ++c) {
            const float* ch = mixer_->rc_buffers.at(c);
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
            ASSERT_TRUE(wait_for([&] { return rp_->received.load() + withheld_bytes_ >= sent_bytes(); })) << "block " << i;
            if (i == 0) first_arrival_ = std::chrono::steady_clock::now() - due;
            play();
        }
    }
    // What the transmitter handed to its connection.
    uint64_t sent_bytes() const { return sent_.total(); }

    // The network warnings shown so far.
    size_t network_warnings() {
        size_t n = 0;
        for (const auto& p : gui_.panels()) n += p.text == "You are experiencing internet connection issues";
        return n;
    }
    // The session's status text on its row of the receive tab.
    std::string row() { return rp_->session_status_json(id_)["info_message_text_left"].get<std::string>(); }
    // The session left and joined again from the transmitter's link (the
    // old one's channels go, as the GUI has them go); `id_` is the new one's.
    void join_again() {
        rp_->remove_session(id_);
        rp_->update_rc_stream_channels_list(static_cast<uint32_t>(id_));
        rp_->connect_to_link(tp_->session_link());
        ASSERT_EQ(rp_->session_ids().size(), 1u);
        id_ = rp_->session_ids()[0];
    }
    // What let the stream in (`what`) did: the session streams, its row says
    // "Connected", and with its receive channels it is heard, as it was not
    // before.
    void heard_once_let_in(const std::string& what) {
        ASSERT_TRUE(wait_for([&] { return rp_->is_session_streaming(id_) && row() == "Connected"; })) << row();
        rp_->update_rc_stream_channels_list(static_cast<uint32_t>(id_));
        const int blocks = static_cast<int>((rp_->session_status(id_).latency + 0.5) * rate / block);
        ASSERT_TRUE(heard_[0].empty()) << "played before " << what;
        ASSERT_NO_FATAL_FAILURE(run_blocks(blocks));
        EXPECT_GE(first_heard(), 0) << "nothing was heard after " << what;
    }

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

    // Channel `c` from `from` on without the gaps in the stream: frames
    // silent on both channels (a tone never is), whole blocks of a new
    // pre-roll as above or the tail of a block the stream fell short of
    // when the paced blocks fell behind on a loaded machine.
    std::vector<float> sounding(int c, size_t from) const {
        std::vector<float> out;
        const size_t end = from + (heard_[c].size() - std::min(from, heard_[c].size())) / block * block;
        for (size_t i = from; i < end; ++i)
            if (heard_[0][i] != 0.0f || heard_[1][i] != 0.0f) out.push_back(heard_[c][i]);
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
    // Bytes the service kept from the receiver (a session password not yet
    // given): `run_blocks` waits for the rest only.
    uint64_t withheld_bytes_ = 0;
    sent_bytes_t sent_;
    // How long the first block of the last run took to reach the receiver.
    std::chrono::steady_clock::duration first_arrival_{};
    std::unique_ptr<transmitter_processor_t> tp_;

    rc_test::rc_env_t renv_;
    // The clocks of the receiver's sessions, set before SetUp (unset: the
    // machine's, so a stall of this test's thread is a stall of the stream).
    recv_clocks_t client_clocks_;
    rc_test::recording_gui_t gui_;
    std::unique_ptr<counting_receiver_t> rp_;
    int32_t id_ = 0;
    // The receive channels kept by `play` (the first two unless resized).
    std::vector<std::vector<float>> heard_ = std::vector<std::vector<float>>(2);

    std::shared_ptr<ad_cx_t> in_dev_ = mixer_test::detached_handle();
    std::shared_ptr<ad_cx_t> out_dev_ = mixer_test::detached_handle();
    std::unique_ptr<channels_mixer_t> mixer_;
};

}  // namespace rc_e2e
