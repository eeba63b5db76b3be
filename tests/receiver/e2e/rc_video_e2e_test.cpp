// End to end with video: the transmitter processor plays a test file (a
// frame counter burnt in, a click each second) on its own video player and
// streams its pictures beside two tones through the local test service to
// the receiver processor, whose video player decodes them on its worker and
// shows them on a recording view. Both sit on one channel mixer; the test
// thread drives the transmitter's input device, its video frame ticks and
// the receiver's output device block by block, paced like a device.
//
// The receiver's worker runs on a clock handed to it: the real monotonic
// clock (the one the due times are taken on), wrapped so that the view
// knows the due time of each picture it is given.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "media/media_file_reader.h"
#include "media/video_decoder.h"
#include "media/video_view_it.h"
#include "mixer/mixer_fakes.h"
#include "rc_e2e_fixture.h"
#include "receiver/rc_fixture.h"
#include "receiver/rc_video_player_hooks.h"
#include "service/service_fixture.h"
#include "support/captured_log.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "transmitter/tr_e2e_support.h"
#include "transmitter/tr_test_support.h"
#include "transmitter/tr_video_decode.h"
#include "transmitter/transmitter_processor.h"
#include "video/video_receiver.h"

namespace rc_video_e2e {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int32_t block = 256;
constexpr double rate = 48000.0;
constexpr int64_t block_ns = static_cast<int64_t>(block * 1e9 / rate);

float tone(int c, uint64_t g) {
    const double hz = c == 0 ? 440.0 : 1000.0;
    return static_cast<float>(0.5 * std::cos(2.0 * std::numbers::pi * hz * static_cast<double>(g) / rate));
}

// `size` pictures at 25 a second with their number burnt in, H.264 in
// MPEG-TS with a key frame every 25 and B-frames (the decoder holds a
// picture back, so a flush shows), and a 10 ms click at each whole second.
bool make_counter_file(const std::string& path, const std::string& size, double seconds) {
    const std::string d = std::to_string(seconds);
    return test::run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                              "testsrc2=size=" + size + ":rate=25:duration=" + d +
                                  ",drawtext=text='%{n}':fontsize=32:fontcolor=white:x=8:y=8",
                              "-f", "lavfi", "-i",
                              "aevalsrc='if(lt(mod(t,1),0.01),0.8*sin(2*PI*1000*t),0)':s=48000:d=" + d, "-c:v",
                              "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "25", "-bf", "2",
                              "-c:a", "aac", "-shortest", path})
               .status == 0;
}

// The packets of a file's video as the transmitter's player hands them on.
std::vector<std::vector<uint8_t>> video_packets(const std::string& path) {
    std::vector<std::vector<uint8_t>> out;
    md::file_reader_t reader;
    if (!reader.open(path, 0)) return out;
    for (int guard = 0; guard < 10000; ++guard) {
        const auto p = reader.next_video_packet(true);
        if (!p || !p->has_data) break;
        reader.push_cooked_packet(p);
        while (auto c = reader.pop_cooked_packet()) out.push_back(c->bytes);
    }
    return out;
}

// How many pictures the receiver's decoder gives for the file's packets
// before it is drained: those it holds back at the end are not counted.
int pictures_out(const std::string& path) {
    md::file_reader_t reader;
    if (!reader.open(path, 0)) return -1;
    md::decoder_t decoder(reader.video_format_description());
    int out = 0;
    for (const auto& p : video_packets(path))
        if (decoder.parse_packet(p.data(), p.size()) == md::decoder_frame_ready) ++out;
    return out;
}

// The MD5 of a picture packed as `ffmpeg -f framemd5` packs it.
std::string picture_md5(const AVFrame* f) {
    const auto fmt = static_cast<AVPixelFormat>(f->format);
    const int size = av_image_get_buffer_size(fmt, f->width, f->height, 1);
    if (size <= 0) return std::string();
    std::vector<uint8_t> packed(static_cast<size_t>(size));
    av_image_copy_to_buffer(packed.data(), size, f->data, f->linesize, fmt, f->width, f->height, 1);
    uint8_t digest[16];
    av_md5_sum(digest, packed.data(), size);
    char hex[33];
    for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

// The monotonic clock; each wait notes the due time of the item the worker
// is about to show.
class noting_clock_t : public video_worker_clock_it {
public:
    uint64_t now_us() override { return real_->now_us(); }
    void sleep_until_us(uint64_t due_us) override {
        due_.store(due_us);
        real_->sleep_until_us(due_us);
    }
    void interrupt() override { real_->interrupt(); }
    uint64_t last_due() const { return due_.load(); }

private:
    std::shared_ptr<video_worker_clock_it> real_ = make_monotonic_worker_clock();
    std::atomic<uint64_t> due_{0};
};

// Each picture shown: when, against its due time, what it is and its size.
struct recording_view_t : md::video_view_it {
    struct shown_t {
        uint64_t at_us;
        uint64_t due_us;
        std::string md5;
        int width;
        int height;
    };
    std::shared_ptr<noting_clock_t> clock;
    std::mutex m;
    std::vector<shown_t> shown;
    void set_stream_parameters(std::shared_ptr<md::video_view_parameters_t>) override {}
    void display_frame(const std::shared_ptr<md::frame_t>& f) override {
        const uint64_t now = clock->now_us();
        shown_t s{now, clock->last_due(), picture_md5(f->frame), f->frame->width, f->frame->height};
        std::lock_guard<std::mutex> l(m);
        shown.push_back(std::move(s));
    }
    void clear() override {}
    std::vector<shown_t> copy() {
        std::lock_guard<std::mutex> l(m);
        return shown;
    }
};

class receiver_t : public receiver_processor_t {
public:
    using receiver_processor_t::receiver_processor_t;
    ~receiver_t() override { shutdown(); }
    void audio_bytes_received(uint32_t session, uint64_t bytes) override {
        received.fetch_add(bytes);
        receiver_processor_t::audio_bytes_received(session, bytes);
    }
    std::atomic<uint64_t> received{0};
};

class rc_video_e2e_t : public service_test::service_test_t {
protected:
    void SetUp() override {
        service_test_t::SetUp();
        if (HasFatalFailure()) return;
        file_ = dir_.file("counter.ts");
        ASSERT_TRUE(make_counter_file(file_, "160x120", 3.0));
        expected_ = tr_test::program_frame_md5s(file_);
        ASSERT_EQ(expected_.size(), 75u);
    }
    void TearDown() override {
        stop_pair();
        service_test_t::TearDown();
    }

    // A transmitter and a receiver with its video player, both new.
    void start_pair() {
        ASSERT_TRUE(service().reset({{"accounts", {{"ann", "pw"}}}}));
        tenv_ = std::make_unique<tr_test::session_env_t>();
        tenv_->config = config_;
        tr_session_setup_t ts = tenv_->setup();
        ts.login = {};
        ts.client_options.reconnect_wait = 100ms;
        ts.midi_manager = rc_test::make_test_midi_manager(tr_ports_);
        tr_clocks_t tc;
        tc.wall_seconds = [this] { return tx_wall_.load(); };
        tc.monotonic_ns = [this] { return tx_mono_.load(); };
        tp_ = std::make_unique<transmitter_processor_t>(std::move(ts), tc);
        sent_ = {};  // a new transmitter and receiver: both counts start again
        // The transmitter's frame ticks, fired by the test after each block.
        tp_->set_video_player(tr_test::hand_driven_video_player(&ticks_, &video_clock_));

        clock_ = std::make_shared<noting_clock_t>();
        view_ = std::make_shared<recording_view_t>();
        view_->clock = clock_;
        video_receiver_player_t::options_t o;
        o.file_player = std::make_unique<md::video_file_player_t>(std::make_unique<tr_test::hand_ticks_t>(),
                                                                  [](std::function<void()>) {});
        o.clock = clock_;
        player_ = std::make_unique<video_receiver_player_t>(std::move(o));
        player_->set_video_view(view_);
        hooks_ = std::make_unique<rc_video_player_hooks_t>(*player_);

        renv_ = std::make_unique<rc_test::rc_env_t>();
        renv_->config = config_;
        rp_ = std::make_unique<receiver_t>(renv_->setup(), renv_->clocks());
        rp_->attach_gui(&gui_);
        rp_->set_video_hooks(hooks_.get());

        ASSERT_NO_FATAL_FAILURE(rc_e2e::make_running_mixer(mixer_, *tp_, *rp_, in_dev_, out_dev_));
        tp_->prepare(block, rate);
        rp_->prepare(block, rate);
        tx_frame_ = 0;
        heard_[0].clear();
        heard_[1].clear();
    }

    void stop_pair() {
        if (mixer_) mixer_->running = false;
        if (rp_) {
            rp_->set_video_hooks(nullptr);
            rp_->detach_gui(&gui_);
        }
        // As `main` does: the processors go before the mixer, with no GUI
        // work between (a mixer timer still due calls the processors).
        rp_.reset();
        tp_.reset();
        mixer_.reset();
        rc_test::drain_gui();
        hooks_.reset();
        player_.reset();
        renv_.reset();
        tenv_.reset();
    }

    bool wait_for(const std::function<bool()>& done) { return service_test::run_loop_until(done, 60s); }
    std::vector<json> received(const std::string& type) { return tr_test::received(service(), type); }

    // The transmitter streams the tones in PCM 24; the receiver joins it.
    void stream() {
        rc_e2e::stream_and_join(*tp_, *rp_, *mixer_, service(), audio_codec_raw, 24, "raw", true, id_);
    }

    // `blocks` blocks paced like a device: each is transmitted at its due
    // time (the video clock moves with it and the frame tick fires), then
    // played once every byte sent so far has arrived. `at_block` runs
    // before block i is transmitted. With `done`, blocks go on after those
    // until it holds (a loaded machine makes the receiver start a new
    // pre-roll now and then, which holds its playback back), for at most
    // a minute of them.
    //
    // A device never pulls faster than real time for long: a test thread
    // that fell behind (a loaded machine's scheduler, or `stall`) catches
    // up only the last `max_catch_up`, then keeps the pace from where it
    // is. Catching up a whole stall at once would push more audio into the
    // receiver than its ring holds while it plays a new pre-roll; the
    // overrun skips that audio, and the video packets within it go with it
    // (a seek's only key frame among them: nothing shown after the seek).
    static constexpr std::chrono::milliseconds max_catch_up{100};
    void run_blocks(int blocks, const std::function<void(int)>& at_block = {},
                    const std::function<bool()>& done = {}) {
        auto due = std::chrono::steady_clock::now();
        const int most = done ? blocks + static_cast<int>(60 * rate / block) : blocks;
        for (int i = 0; i < most && (i < blocks || !done()); ++i, due += std::chrono::nanoseconds(block_ns)) {
            ASSERT_TRUE(wait_for([&] { return std::chrono::steady_clock::now() >= due; }));
            due = std::max(due, std::chrono::steady_clock::now() - max_catch_up);
            if (at_block) at_block(i);
            transmit();
            ASSERT_TRUE(wait_for([&] { return rp_->received.load() >= sent_bytes(); })) << "block " << i;
            play();
        }
    }
    void transmit() {
        tx_wall_ = tx_wall_.load() + block / rate;
        tx_mono_ = tx_mono_.load() + block_ns;
        mixer_test::block_data_t b(2, 0, block);
        b.block.device = in_dev_;
        for (int c = 0; c < 2; ++c)
            for (int32_t f = 0; f < block; ++f) b.in[size_t(c)][size_t(f)] = tone(c, tx_frame_ + uint64_t(f));
        tx_frame_ += block;
        sent_.process_block(*tp_, &b.block);
        video_clock_.now = video_clock_.now.load() + block / rate;
        ticks_->fire();
    }
    void play() {
        mixer_test::block_data_t b(0, 2, block);
        b.block.device = out_dev_;
        rp_->process_block(&b.block);
        renv_->wall = renv_->wall.load() + block / rate;
        for (int c = 0; c < 2; ++c) {
            const float* ch = mixer_->rc_buffers.at(size_t(c));
            heard_[c].insert(heard_[c].end(), ch, ch + block);
        }
    }
    uint64_t sent_bytes() const { return sent_.total(); }

    // Where the session's audio went, in stream frames: which drop took
    // video packets with it.
    std::string audio_counts() {
        const auto client = rp_->session_client(id_);
        if (!client) return "no session";
        const recv_audio_counts_t c = client->audio_counts();
        const uint64_t own = c.decoded.skipped - std::min(c.decoded.skipped, c.backlog_frames + c.shed_frames);
        return "packets " + std::to_string(c.packets) + ", runs " + std::to_string(c.runs) + ", longest gap " +
               std::to_string(c.longest_arrival_gap_us) + " us, underrun " + std::to_string(c.underrun_frames) +
               "; frames written " + std::to_string(c.decoded.written) + ", read " + std::to_string(c.decoded.read) +
               ", skipped " + std::to_string(c.decoded.skipped) + " (backlog " + std::to_string(c.backlog_frames) +
               ", shed " + std::to_string(c.shed_frames) + ", ring overflow " + std::to_string(own) + "), reset " +
               std::to_string(c.decoded.reset) + ", dropped with a decoder " + std::to_string(c.dropped_with_decoder);
    }

    // Channel `c` without its whole silent blocks: the pre-roll, and a new
    // one when a loaded machine paused the packets longer than the latency
    // (the stream is held back then, not cut).
    std::vector<float> sounding(int c) const {
        std::vector<float> out;
        for (size_t b = 0; b + block <= heard_[c].size(); b += block) {
            const auto first = heard_[c].begin() + std::ptrdiff_t(b);
            if (std::any_of(first, first + block, [](float v) { return v != 0.0f; })) out.insert(out.end(), first, first + block);
        }
        return out;
    }

    // Walks channel `c` along the tone sent. A loaded machine has been seen
    // to make the receive path jump within the stream (no sample altered,
    // whole samples skipped or repeated): a block that continues the tone
    // from another place within two seconds is such a jump. `off` is the first sample that is neither
    // (-1 for none), `first_jump` where the first jump was (-1 for none).
    struct tone_walk_t {
        int64_t off = -1;
        int64_t first_jump = -1;
        int jumps = 0;
    };
    static tone_walk_t walk_tone(const std::vector<float>& x, int c) {
        constexpr double step = 1.5 / 8388608.0;
        tone_walk_t w;
        int64_t g = 0;
        for (int64_t i = 0; i < int64_t(x.size());) {
            if (std::fabs(x[size_t(i)] - tone(c, uint64_t(g))) <= step) {
                ++i;
                ++g;
                continue;
            }
            int64_t found = -1;
            for (int64_t k = 1; k <= 96000 && found < 0 && i + block <= int64_t(x.size()); ++k)
                for (const int64_t to : {g + k, g - k}) {
                    if (to < 0 || found >= 0) continue;
                    bool same = true;
                    for (int64_t j = 0; same && j < block; ++j)
                        same = std::fabs(x[size_t(i + j)] - tone(c, uint64_t(to + j))) <= step;
                    if (same) found = to;
                }
            if (found < 0) {
                w.off = i;
                return w;
            }
            if (w.first_jump < 0) w.first_jump = i;
            ++w.jumps;
            g = found;
        }
        return w;
    }

    // Where a shown picture is in the file; -1 when it is none of its.
    int index_of(const std::string& md5) const {
        const auto it = std::find(expected_.begin(), expected_.end(), md5);
        return it == expected_.end() ? -1 : static_cast<int>(it - expected_.begin());
    }

    test::temp_dir_t dir_;
    std::string file_;
    std::vector<std::string> expected_;

    std::unique_ptr<tr_test::session_env_t> tenv_;
    std::shared_ptr<fake_midi_ports_t> tr_ports_ = std::make_shared<fake_midi_ports_t>();
    std::atomic<double> tx_wall_{1'800'000'000.25};
    std::atomic<int64_t> tx_mono_{5'000'000'000};
    uint64_t tx_frame_ = 0;
    tr_test::hand_video_clock_t video_clock_;
    tr_test::hand_ticks_t* ticks_ = nullptr;  // owned by the transmitter's player
    std::unique_ptr<transmitter_processor_t> tp_;
    sent_bytes_t sent_;

    std::shared_ptr<noting_clock_t> clock_;
    std::shared_ptr<recording_view_t> view_;
    std::unique_ptr<video_receiver_player_t> player_;
    std::unique_ptr<rc_video_player_hooks_t> hooks_;
    std::unique_ptr<rc_test::rc_env_t> renv_;
    rc_test::recording_gui_t gui_;
    std::unique_ptr<receiver_t> rp_;
    int32_t id_ = 0;
    std::vector<float> heard_[2];

    std::shared_ptr<ad_cx_t> in_dev_ = mixer_test::detached_handle();
    std::shared_ptr<ad_cx_t> out_dev_ = mixer_test::detached_handle();
    std::unique_ptr<channels_mixer_t> mixer_;
};

TEST_F(rc_video_e2e_t, pictures_show_in_order_at_their_time_faults_are_logged_and_the_audio_is_as_without_video) {
    const std::string small = dir_.file("small.ts");
    ASSERT_TRUE(make_counter_file(small, "96x72", 1.0));
    const std::vector<std::vector<uint8_t>> small_packets = video_packets(small);
    ASSERT_GE(small_packets.size(), 3u);

    // The run without video: the audio as it is heard.
    ASSERT_NO_FATAL_FAILURE(start_pair());
    ASSERT_NO_FATAL_FAILURE(stream());
    const double latency = rp_->session_status(id_).latency;
    ASSERT_GT(latency, 0.0);
    // The file plays 3 s; then a seek, the faults, and the latency for the
    // last of them to play out.
    const int play_blocks = static_cast<int>(3.4 * rate / block);
    const int blocks = play_blocks + static_cast<int>((1.0 + latency) * rate / block);
    ASSERT_NO_FATAL_FAILURE(run_blocks(blocks));
    const std::vector<float> plain[2] = {sounding(0), sounding(1)};
    ASSERT_GT(plain[0].size(), size_t(rate)) << "the tones were not heard";
    stop_pair();

    // The same with the file streamed beside the tones.
    ASSERT_NO_FATAL_FAILURE(start_pair());
    ASSERT_NO_FATAL_FAILURE(stream());
    // The receiver has joined: the format reaches it (the service does not
    // keep it for later listeners).
    tp_->load_video_file(file_);
    ASSERT_TRUE(tp_->video_player().is_loaded());
    test::captured_log_t log;
    const json hostile = {{"codec_name", "h264"}, {"container", "hls"}, {"width", 160}, {"height", 120}};
    std::vector<uint8_t> corrupt = {0, 0, 0, 1, 0x65, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // The seek comes once the file has played and the receiver has not run
    // short for longer than its shed window lasts: an underrun opens a
    // window in which audio beyond the latency is shed, and after the stall
    // below that would take the seek's packets with it, which the receiver
    // discards by design (the picture then waits for the next key frame).
    // Blocks are paced no faster than real time, so that many blocks is at
    // least that long.
    const int quiet_blocks =
        static_cast<int>(double(recv_audio_path_t::shed_after_underrun_us) / 1e6 * rate / block) + 2;
    int seek_at = -1, faults_at = -1, last_underrun_at = -quiet_blocks;
    uint64_t underrun_frames = 0;
    std::string before_stall, at_faults;
    ASSERT_NO_FATAL_FAILURE(run_blocks(blocks, [&](int i) {
        if (i == 0) tp_->video_player().play();
        if (seek_at < 0) {
            if (const auto client = rp_->session_client(id_)) {
                const uint64_t u = client->audio_counts().underrun_frames;
                if (u != underrun_frames) last_underrun_at = i;
                underrun_frames = u;
            }
            if (i >= play_blocks && i - last_underrun_at >= quiet_blocks) {
                seek_at = i;
                faults_at = i + static_cast<int>(0.5 * rate / block);
            }
        }
        if (i == seek_at) before_stall = audio_counts();
        if (i == faults_at) at_faults = audio_counts();
        // The test thread stands still just before the seek, longer than
        // the latency, as a loaded machine's scheduler has made it: the
        // receiver starts a new pre-roll, and the blocks after it must not
        // come in a burst (see `run_blocks`).
        if (i == seek_at) std::this_thread::sleep_for(std::chrono::duration<double>(latency + 0.3));
        if (i == seek_at) {
            EXPECT_FALSE(tp_->video_player().is_playing()) << "the file ended";
            tp_->seek_video_file(0.5);
        }
        if (i == faults_at) {
            // A damaged packet, then another sender's smaller pictures
            // within the stream (a key frame with its own parameters),
            // then a format naming a container that is not allowed.
            auto p = std::make_shared<md::cooked_packet_t>();
            p->bytes = corrupt;
            tp_->on_cooked_packet(p);
            for (size_t k = 0; k < 3; ++k) {
                auto s = std::make_shared<md::cooked_packet_t>();
                s->bytes = small_packets[k];
                s->key_frame = k == 0;
                tp_->on_cooked_packet(s);
            }
            tp_->on_video_format(hostile);
        }
    }, [&] {
        // The faults have played out: the smaller pictures were shown and
        // the bad format applied.
        const auto s = view_->copy();
        return !s.empty() && s.back().width == 96 && log.count("decoder open failed") > 0;
    }));
    player_->wait_until_idle();

    // The audio is the tone sent, sample for sample, and bit for bit the
    // same as without video (compared up to the first jump of either run).
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        const std::vector<float> with = sounding(c);
        const tone_walk_t w = walk_tone(with, c);
        const tone_walk_t p = walk_tone(plain[c], c);
        EXPECT_EQ(w.off, -1) << "the audio with video is not the tone sent from its sounding sample " << w.off;
        EXPECT_EQ(p.off, -1) << "the audio without video is not the tone sent from its sounding sample " << p.off;
        if (w.jumps + p.jumps > 0)
            std::printf("note: channel %d jumped %d times with video, %d times without\n", c, w.jumps, p.jumps);
        size_t n = std::min(with.size(), plain[c].size());
        for (const int64_t at : {w.first_jump, p.first_jump})
            if (at >= 0) n = std::min(n, size_t(at));
        ASSERT_GT(n, size_t(rate));
        const auto [a, b] = std::mismatch(with.begin(), with.begin() + std::ptrdiff_t(n), plain[c].begin());
        EXPECT_EQ(a - with.begin(), std::ptrdiff_t(n))
            << "the audio differs from the run without video at its sounding sample " << (a - with.begin()) << ": "
            << (a != with.end() ? *a : 0.0f) << " against " << (b != plain[c].end() ? *b : 0.0f);
    }

    const auto shown = view_->copy();
    // A connection remade on a loaded machine (the transmitter tells a new
    // connection its format again) loses what was on the old one and
    // restarts the decoder: the exact picture and fault checks below would
    // then fail for a reason that is not this test's.
    const size_t formats = received("p2s_video_format").size();
    if (formats != 2) GTEST_SKIP() << formats << " video formats sent, not 2: a connection was remade under load";
    // None before its time.
    for (size_t k = 0; k < shown.size(); ++k) {
        ASSERT_GT(shown[k].due_us, 0u);
        EXPECT_GE(shown[k].at_us, shown[k].due_us) << "picture " << k << " shown early";
    }
    // The file's pictures, as places in the file.
    std::vector<int> at;
    std::string seen;
    size_t k = 0;
    for (; k < shown.size() && shown[k].width == 160; ++k) {
        at.push_back(index_of(shown[k].md5));
        seen += std::to_string(at.back()) + " ";
    }
    SCOPED_TRACE("pictures shown: " + seen);
    size_t restart = 1;
    while (restart < at.size() && at[restart] > at[restart - 1]) ++restart;
    ASSERT_LT(restart, at.size()) << "nothing shown after the seek; video packets skipped with their audio: "
                                  << log.count("discarding video packets") << "; latency " << latency
                                  << " s; audio before the stall: " << before_stall << "; 0.5 s after the seek: "
                                  << at_faults << "; at the end: " << audio_counts();

    // The first playing: the file's pictures in order, every one that
    // comes out of a decoder given all the packets, and none of those it
    // still holds back then: the seek notice dropped them (without the
    // flush, the key frame after it would push them out first).
    const int held_out = pictures_out(file_);
    ASSERT_GT(held_out, 60);
    ASSERT_LT(held_out, 75) << "the file's B-frames should make the decoder hold pictures back";
    std::vector<int> first(at.begin(), at.begin() + std::ptrdiff_t(restart));
    std::vector<int> want(static_cast<size_t>(held_out));
    for (int i = 0; i < held_out; ++i) want[size_t(i)] = i;
    EXPECT_EQ(first, want);

    // After the notice: the file's pictures from a key frame at or before
    // the place sought (the middle), in order.
    std::vector<int> after(at.begin() + std::ptrdiff_t(restart), at.end());
    EXPECT_EQ(after.front() % 25, 0) << "not a key frame: " << after.front();
    EXPECT_LE(after.front(), 37);
    EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](int i) { return i >= 0; })) << "not the file's";
    EXPECT_GE(log.count("s2b_video_was_sought"), 1u);

    // The smaller pictures were shown; each fault has its line.
    ASSERT_LT(k, shown.size()) << "the smaller pictures were not shown";
    EXPECT_EQ(shown[k].width, 96);
    EXPECT_EQ(shown[k].height, 72);
    EXPECT_GE(log.count("parse_packet returned cc_error"), 1u) << log.text();
    EXPECT_EQ(log.count("the picture size changed from 160x120 to 96x72"), 1u) << log.text();
    EXPECT_EQ(log.count("decoder open failed"), 1u) << log.text();
    EXPECT_GE(log.count("cannot find input format for container: hls"), 1u) << log.text();
    EXPECT_EQ(player_->dropped_items(), 0u);
}

}  // namespace rc_video_e2e
