// The video file player on a clock and tick driver the tests move by hand:
// which picture a tick shows, the end of the file, seeks, views, files
// without usable video, and the file's audio beside all that.
#include "media/video_player.h"
#include "media/video_view_it.h"
#include "media_test_clocks.h"
#include "media_test_files.h"
#include "support/captured_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace media_test;

namespace {

// 25 frames per second in a time base of 1/12800, a key frame every 60
// frames, no B-frames, with a 48 kHz stereo tone.
std::string av_file(double seconds)
{
    const std::string name = "av25_" + std::to_string(int(seconds * 10)) + ".mp4";
    return make_file(name, lavfi("testsrc=size=64x48:rate=25:duration=" + std::to_string(seconds)) +
                               lavfi(tone_source(440, 48000, 2, seconds)) +
                               std::vector<std::string>{"-c:v", "libx264", "-pix_fmt", "yuv420p", "-bf", "0", "-g", "60",
                                                        "-video_track_timescale", "12800", "-c:a", "aac", "-shortest"});
}

std::string audio_only_file()
{
    return make_file("tone_only.m4a", lavfi(tone_source(440, 48000, 2, 1.0)) + std::vector<std::string>{"-c:a", "aac"});
}

std::string cover_art_file()
{
    return make_file("cover.mp3", lavfi(tone_source(440, 48000, 2, 1.0)) +
                                      lavfi("testsrc=size=64x64:rate=1:duration=1") +
                                      std::vector<std::string>{"-map", "0", "-map", "1", "-c:a", "libmp3lame", "-c:v",
                                                               "mjpeg", "-frames:v", "1", "-disposition:v",
                                                               "attached_pic", "-id3v2_version", "3"});
}

// MJPEG pictures with noise in their bytes beside clean PCM audio.
std::string corrupt_video_file()
{
    return make_file("corrupt.mkv", lavfi("testsrc=size=64x48:rate=25:duration=1") +
                                        lavfi(tone_source(440, 48000, 2, 1.0)) +
                                        std::vector<std::string>{"-c:v", "mjpeg", "-bsf:v", "noise=amount=20", "-c:a",
                                                                 "pcm_s16le", "-shortest"});
}

// FFV1 pictures (a codec listeners do not decode) beside clean PCM audio.
std::string ffv1_video_file()
{
    return make_file("ffv1.mkv", lavfi("testsrc=size=64x48:rate=25:duration=1") + lavfi(tone_source(440, 48000, 2, 1.0)) +
                                     std::vector<std::string>{"-c:v", "ffv1", "-c:a", "pcm_s16le", "-shortest"});
}

// 320x240 for a second, then 160x120 for a second, in one MPEG-TS stream.
std::string size_change_file()
{
    const std::string a = make_file("size_a.ts", lavfi("testsrc=size=320x240:rate=25:duration=1") +
                                                     std::vector<std::string>{"-c:v", "mpeg2video"});
    const std::string b = make_file("size_b.ts", lavfi("testsrc=size=160x120:rate=25:duration=1") +
                                                     std::vector<std::string>{"-c:v", "mpeg2video"});
    if (a.empty() || b.empty()) return std::string();
    return make_file("size_change.ts", {"-i", "concat:" + a + "|" + b, "-c", "copy"});
}

// Tells the media time itself and never stops the player.
struct session_clock_t : md::file_player_time_provider_it {
    double now = 0.0;
    double now_sec() override { return now; }
    bool stops_at_end() override { return false; }
};

struct recording_sink_t : md::file_player_transport_sink_it, md::video_packet_sink_it {
    std::vector<std::string> events;
    std::vector<std::shared_ptr<md::cooked_packet_t>> packets;
    std::vector<int64_t> steps;  // positions of steady playback
    void on_started(void*) override { events.push_back("started"); }
    void on_stopped(void*) override { events.push_back("stopped"); }
    void on_location(void*, int64_t position, md::time_base_t, bool jumped) override {
        if (jumped)
            events.push_back("jump " + std::to_string(position));
        else
            steps.push_back(position);
    }
    void on_end_reached(void*) override { events.push_back("end"); }
    void on_video_format(const nlohmann::json& d) override { events.push_back(d.is_object() ? "format" : "format?"); }
    void on_cooked_packet(const std::shared_ptr<md::cooked_packet_t>& p) override {
        events.push_back(p->key_frame ? "key" : "packet");
        packets.push_back(p);
    }
    void on_video_was_sought() override { events.push_back("sought"); }
    size_t count(const std::string& e) const { return size_t(std::count(events.begin(), events.end(), e)); }
};

struct recording_view_t : md::video_view_it {
    int parameters = 0;
    std::vector<int64_t> shown;
    void set_stream_parameters(std::shared_ptr<md::video_view_parameters_t>) override { ++parameters; }
    void display_frame(const std::shared_ptr<md::frame_t>& f) override { shown.push_back(md::frame_pts(f)); }
    void clear() override {}
};

// A player on a hand-driven tick and clock, its GUI posts kept for the test
// to run.
struct rig_t {
    manual_ticks_t* ticks = new manual_ticks_t;
    std::vector<std::function<void()>> posted;
    std::unique_ptr<md::video_file_player_t> player = std::make_unique<md::video_file_player_t>(
        std::unique_ptr<md::frame_tick_driver_it>(ticks), [this](std::function<void()> w) { posted.push_back(std::move(w)); });
    test_clock_t clock;
    recording_sink_t sink;
    recording_view_t view;

    rig_t() {
        player->set_time_provider(&clock);
        player->set_transport_sink(&sink, nullptr);
        player->set_video_packet_sink(&sink);
    }
    void run_posted() {
        auto work = std::move(posted);
        posted.clear();
        for (auto& w : work) w();
    }
    // Ticks with the clock moved on by `seconds` each time until the player
    // stops itself (at most `limit` ticks).
    int tick_until_stopped(double seconds, int limit) {
        int n = 0;
        while (player->is_playing() && n < limit) {
            clock.now += seconds;
            ticks->fire();
            ++n;
        }
        return n;
    }
};

// All of `player`'s audio through `read`, in 256-frame blocks of two
// channels. Each block waits until the player's read-ahead has filled its
// ring (or decoded the file), so a short block is the end of the file, never
// a read that outran the decoder.
template <typename reader_t>
std::vector<float> all_audio(md::audio_file_player_t& player, reader_t&& read)
{
    std::vector<float> out;
    std::vector<float> l(256), r(256);
    float* ch[2] = {l.data(), r.data()};
    for (int guard = 0; guard < 100000; ++guard) {
        if (!player.wait_until_idle(std::chrono::seconds(20))) {
            ADD_FAILURE() << "the read-ahead never caught up";
            break;
        }
        const int n = read(ch);
        for (int i = 0; i < n; ++i) {
            out.push_back(l[size_t(i)]);
            out.push_back(r[size_t(i)]);
        }
        if (n < 256) break;
    }
    return out;
}

std::vector<float> clean_audio(const std::string& path)
{
    md::audio_file_player_t clean;
    clean.open_file(path, 48000);
    return all_audio(clean, [&](float** ch) { return clean.read_samples(ch, 256, 2); });
}

}  // namespace

TEST(media_video_player, the_tick_period_is_one_frame_or_40_ms_when_the_rate_is_unknown)
{
    struct row_t {
        md::time_base_t frame_duration;
        double period;
    };
    for (const row_t& r : {row_t{{1, 25}, 0.04}, row_t{{1001, 30000}, 1001.0 / 30000.0}, row_t{{0, 1}, 0.04},
                           row_t{{1, 0}, 0.04}, row_t{{-1, 25}, 0.04}})
        EXPECT_DOUBLE_EQ(md::frame_tick_period_sec(r.frame_duration), r.period)
            << r.frame_duration.num << "/" << r.frame_duration.den;
}

TEST(media_video_player, opening_reports_stop_position_format_and_the_first_picture)
{
    const std::string path = av_file(2.0);
    ASSERT_FALSE(path.empty());
    rig_t rig;
    rig.player->set_video_view(&rig.view);
    rig.player->open_file(path, 48000);
    ASSERT_TRUE(rig.player->has_video());
    EXPECT_TRUE(rig.player->is_loaded());  // the audio
    EXPECT_EQ(rig.player->video_time_base().num, 1);
    EXPECT_EQ(rig.player->video_time_base().den, 12800);
    ASSERT_GE(rig.sink.events.size(), 5u);
    EXPECT_EQ(rig.sink.events[0], "stopped");
    EXPECT_EQ(rig.sink.events[1], "jump 0");
    EXPECT_EQ(rig.sink.events[2], "format");
    EXPECT_EQ(rig.sink.events[3], "key");
    EXPECT_EQ(rig.sink.events.back(), "jump 0");
    EXPECT_EQ(rig.view.parameters, 1);
    EXPECT_EQ(rig.view.shown, std::vector<int64_t>{0});
    EXPECT_EQ(rig.player->video_size(), (std::pair<int32_t, int32_t>{64, 48}));

    rig.sink.events.clear();
    rig.player->play_file();
    EXPECT_DOUBLE_EQ(rig.ticks->period, 0.04);
    EXPECT_EQ(rig.sink.events, (std::vector<std::string>{"started", "jump 0"}));
}

// 25 frames per second in 1/12800: one frame is 512 ticks.
TEST(media_video_player, a_tick_shows_the_newest_due_picture_and_logs_drops_from_three_frames_on)
{
    const std::string path = av_file(2.0);
    struct row_t {
        int elapsed_ms;
        int64_t position;
        std::vector<int64_t> steps;
        bool drop_logged;
    };
    const std::vector<row_t> rows = {
        {0, 0, {}, false},
        {39, 0, {}, false},
        {40, 512, {512}, false},
        {100, 1024, {512, 1024}, false},  // target 1280
        {140, 1536, {512, 1024, 1536}, true},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.elapsed_ms);
        rig_t rig;
        rig.player->set_video_view(&rig.view);
        rig.player->open_file(path, 48000);
        rig.player->play_file();
        rig.view.shown.clear();
        test::captured_log_t log;
        rig.clock.now += r.elapsed_ms / 1000.0;
        rig.ticks->fire();
        EXPECT_EQ(rig.player->position(), r.position);
        EXPECT_EQ(rig.sink.steps, r.steps);
        // Only the newest picture of the tick is drawn.
        if (r.steps.empty())
            EXPECT_TRUE(rig.view.shown.empty());
        else
            EXPECT_EQ(rig.view.shown, std::vector<int64_t>{r.position});
        EXPECT_EQ(log.count("frame dropped: 2"), r.drop_logged ? 1u : 0u) << log.text();
        EXPECT_EQ(log.count("frame dropped"), r.drop_logged ? 1u : 0u);
        // Every packet read on the way went to the packet sink.
        EXPECT_GE(rig.sink.packets.size(), r.steps.size() + 1);
    }
}

TEST(media_video_player, the_end_of_the_file_stops_on_the_gui_loop_loops_or_keeps_ticking)
{
    const std::string path = av_file(0.4);
    {
        SCOPED_TRACE("default clock");
        rig_t rig;
        rig.player->open_file(path, 48000);
        rig.player->play_file();
        rig.sink.events.clear();
        EXPECT_LT(rig.tick_until_stopped(0.04, 100), 100);
        EXPECT_FALSE(rig.player->is_playing());
        // Nothing reported from the tick's thread; the GUI loop stops the ticks.
        EXPECT_EQ(rig.sink.count("stopped"), 0u);
        EXPECT_TRUE(rig.ticks->running());
        ASSERT_EQ(rig.posted.size(), 1u);
        rig.run_posted();
        EXPECT_FALSE(rig.ticks->running());
        ASSERT_GE(rig.sink.events.size(), 2u);
        EXPECT_EQ(rig.sink.events[rig.sink.events.size() - 2], "stopped");
        EXPECT_EQ(rig.sink.events.back(), "end");
    }
    {
        SCOPED_TRACE("looping");
        rig_t rig;
        rig.player->set_looping(true);
        rig.player->open_file(path, 48000);
        rig.player->play_file();
        rig.sink.events.clear();
        for (int i = 0; i < 40 && rig.sink.count("sought") == 0; ++i) {
            rig.clock.now += 0.04;
            rig.ticks->fire();
        }
        ASSERT_EQ(rig.sink.count("sought"), 1u);
        EXPECT_TRUE(rig.player->is_playing());
        EXPECT_TRUE(rig.posted.empty());
        EXPECT_EQ(rig.player->position(), 0);
        EXPECT_EQ(rig.sink.events.back(), "jump 0");
        // The key frame from the start follows the notice.
        const auto sought = std::find(rig.sink.events.begin(), rig.sink.events.end(), "sought");
        ASSERT_NE(sought + 1, rig.sink.events.end());
        EXPECT_EQ(*(sought + 1), "key");
        // Playback goes on from the start at the clock's pace.
        rig.clock.now += 0.1;
        rig.ticks->fire();
        EXPECT_EQ(rig.player->position(), 1024);
    }
    {
        SCOPED_TRACE("a clock that does not stop at the end");
        rig_t rig;
        session_clock_t session;
        rig.player->set_time_provider(&session);
        rig.player->open_file(path, 48000);
        rig.player->play_file();
        rig.sink.events.clear();
        for (int i = 0; i < 30; ++i) {
            session.now += 0.04;
            rig.ticks->fire();
        }
        EXPECT_TRUE(rig.player->is_playing());
        EXPECT_TRUE(rig.ticks->running());
        EXPECT_TRUE(rig.posted.empty());
        EXPECT_EQ(rig.sink.count("stopped"), 0u);
        EXPECT_EQ(rig.sink.count("end"), 0u);
    }
}

TEST(media_video_player, every_picture_plays_once_up_to_the_last_ones_the_decoder_held)
{
    // Ten pictures of 512 ticks; the decoder's threads hold a few of them
    // back until the end of the file drains it.
    const std::string path = av_file(0.4);
    rig_t rig;
    rig.player->set_video_view(&rig.view);
    rig.player->open_file(path, 48000);
    rig.player->play_file();
    EXPECT_LT(rig.tick_until_stopped(0.04, 100), 100);
    std::vector<int64_t> expected;
    for (int64_t i = 1; i < 10; ++i) expected.push_back(i * 512);
    EXPECT_EQ(rig.sink.steps, expected);
    EXPECT_EQ(rig.view.shown.back(), 9 * 512);
    // Every packet of the file reached the packet sink exactly once.
    EXPECT_EQ(rig.sink.packets.size(), 10u);
}

// 25 frames per second in 1/12800: one frame is 512 ticks, ten in the file.
TEST(media_video_player, pictures_show_one_output_latency_after_their_packets_go)
{
    const std::string path = av_file(0.4);
    struct row_t {
        const char* name;
        double latency;
    };
    // Less than a frame; a few frames; more than the whole file (every
    // packet goes before the first picture shows).
    for (const row_t& r : {row_t{"30 ms", 0.03}, row_t{"100 ms", 0.1}, row_t{"500 ms", 0.5}}) {
        SCOPED_TRACE(r.name);
        rig_t plain;
        rig_t late;
        late.player->set_output_latency(r.latency);
        for (rig_t* rig : {&plain, &late}) {
            rig->player->set_video_view(&rig->view);
            rig->player->open_file(path, 48000);
            rig->player->play_file();
            rig->view.shown.clear();
        }
        const double start = late.clock.now;
        int plain_stop = -1;
        int late_stop = -1;
        for (int k = 0; k < 60 && late_stop < 0; ++k) {
            SCOPED_TRACE(k);
            // Between frame boundaries, clear of rounding.
            const double elapsed = 0.01 + 0.04 * k;
            for (rig_t* rig : {&plain, &late}) {
                rig->clock.now = start + elapsed;
                rig->ticks->fire();
            }
            // The packets go as they would without the latency.
            EXPECT_EQ(late.sink.packets.size(), plain.sink.packets.size());
            // The picture is the one the clock reached one latency ago.
            const int64_t due = std::min<int64_t>(9, std::max<int64_t>(0, int64_t(std::floor((elapsed - r.latency) / 0.04))));
            if (late.player->is_playing()) {
                EXPECT_EQ(late.player->position(), due * 512);
            }
            if (plain_stop < 0 && !plain.player->is_playing()) plain_stop = k;
            if (late_stop < 0 && !late.player->is_playing()) late_stop = k;
        }
        ASSERT_GE(plain_stop, 0);
        ASSERT_GE(late_stop, 0);
        // Every picture showed, in order and once, before the player stopped
        // at the end, as late as the latency holds it.
        std::vector<int64_t> every;
        for (int64_t i = 1; i < 10; ++i) every.push_back(i * 512);
        EXPECT_EQ(late.sink.steps, every);
        EXPECT_EQ(late.view.shown, every);
        EXPECT_EQ(late.sink.packets.size(), 10u);
        EXPECT_GE(late_stop - plain_stop, int(r.latency / 0.04));
        ASSERT_EQ(late.posted.size(), 1u);
        late.run_posted();
        EXPECT_EQ(late.sink.events.back(), "end");
    }
}

TEST(media_video_player, the_output_latency_is_clamped_to_what_a_device_can_have)
{
    struct row_t {
        double given;
        double kept;
    };
    for (const row_t& r : {row_t{0.02, 0.02}, row_t{0.0, 0.0}, row_t{-0.5, 0.0}, row_t{std::nan(""), 0.0},
                           row_t{1e300, md::max_output_latency_sec}}) {
        md::video_file_player_t player(std::make_unique<manual_ticks_t>(), [](std::function<void()>) {});
        player.set_output_latency(r.given);
        EXPECT_EQ(player.output_latency(), r.kept) << r.given;
    }
}

TEST(media_video_player, an_end_reported_after_the_player_is_gone_touches_nothing)
{
    const std::string path = av_file(0.4);
    rig_t rig;
    rig.player->open_file(path, 48000);
    rig.player->play_file();
    rig.tick_until_stopped(0.04, 100);
    ASSERT_EQ(rig.posted.size(), 1u);
    rig.player.reset();
    rig.sink.events.clear();
    rig.run_posted();
    EXPECT_TRUE(rig.sink.events.empty());
}

TEST(media_video_player, a_session_clock_shows_the_media_time_it_tells)
{
    const std::string path = av_file(2.0);
    rig_t rig;
    session_clock_t session;
    rig.player->set_time_provider(&session);
    rig.player->open_file(path, 48000);
    rig.player->play_file();
    session.now = 0.5;  // 6400 ticks: the frame at 6144 covers it
    rig.ticks->fire();
    EXPECT_EQ(rig.player->position(), 6144);
}

TEST(media_video_player, a_seek_forwards_packets_from_the_key_frame_after_the_notice)
{
    const std::string path = av_file(12.0);
    rig_t rig;
    rig.player->set_video_view(&rig.view);
    rig.player->open_file(path, 48000);
    rig.sink.events.clear();
    rig.sink.packets.clear();
    rig.view.shown.clear();
    rig.player->seek_sec(10.0);
    const int64_t ten = 128000;
    EXPECT_EQ(rig.player->position(), ten);
    ASSERT_GE(rig.sink.events.size(), 3u);
    EXPECT_EQ(rig.sink.events[0], "sought");
    EXPECT_EQ(rig.sink.events[1], "key");  // 9.6 s, frame 240
    EXPECT_EQ(rig.sink.count("key"), 1u);
    // Frames 240 to 250 at least; the decoder may have taken a few more.
    EXPECT_GE(rig.sink.packets.size(), 11u);
    EXPECT_EQ(rig.sink.events.back(), "jump " + std::to_string(ten));
    EXPECT_EQ(rig.view.shown, std::vector<int64_t>{ten});
    EXPECT_FALSE(rig.player->is_playing());

    // A playing player plays on from there.
    rig.player->play_file();
    rig.sink.events.clear();
    rig.player->seek_sec(2.0);
    EXPECT_TRUE(rig.player->is_playing());
    EXPECT_EQ(rig.sink.events.front(), "stopped");
    EXPECT_EQ(rig.sink.events[rig.sink.events.size() - 2], "started");
    rig.clock.now += 0.1;
    rig.ticks->fire();
    EXPECT_EQ(rig.player->position(), 25600 + 1024);

    rig.sink.events.clear();
    rig.player->stop_and_rewind();
    EXPECT_EQ(rig.player->position(), 0);
    EXPECT_EQ(rig.sink.events.back(), "sought");
    EXPECT_EQ(rig.sink.count("sought"), 2u);
}

TEST(media_video_player, detaching_the_view_stops_and_a_new_view_gets_the_still_picture)
{
    const std::string path = av_file(2.0);
    rig_t rig;
    rig.player->set_video_view(&rig.view);
    rig.player->open_file(path, 48000);
    rig.player->play_file();
    rig.clock.now += 0.1;
    rig.ticks->fire();
    rig.player->set_video_view(nullptr);
    EXPECT_FALSE(rig.player->is_playing());
    EXPECT_FALSE(rig.ticks->running());

    recording_view_t other;
    rig.player->set_video_view(&other);
    EXPECT_EQ(other.parameters, 1);
    EXPECT_EQ(other.shown, std::vector<int64_t>{1024});
    EXPECT_FALSE(rig.player->is_playing());
    // The same view again changes nothing.
    rig.player->set_video_view(&other);
    EXPECT_EQ(other.parameters, 1);
}

TEST(media_video_player, files_without_usable_video_keep_their_audio)
{
    struct row_t {
        const char* name;
        std::string path;
        bool opens_video;
    };
    const std::vector<row_t> rows = {
        {"audio only", audio_only_file(), false},
        {"cover art", cover_art_file(), false},
        {"corrupt pictures", corrupt_video_file(), true},
        {"good pictures", av_file(2.0), true},
        // The transmitter's player (it has a packet sink) sends nothing of
        // it.
        {"a codec listeners cannot show", ffv1_video_file(), false},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_FALSE(r.path.empty());
        const std::vector<float> expected = clean_audio(r.path);
        ASSERT_GT(expected.size(), 48000u);
        test::captured_log_t log;
        rig_t rig;
        rig.player->set_video_view(&rig.view);
        rig.player->open_file(r.path, 48000);
        EXPECT_TRUE(rig.player->is_loaded());
        EXPECT_EQ(rig.player->has_video(), r.opens_video);
        if (!r.opens_video) {
            EXPECT_EQ(log.count("doesn't contain video"), 1u) << log.text();
            EXPECT_EQ(rig.sink.events, std::vector<std::string>{"stopped"});
            rig.player->play_file();
            EXPECT_FALSE(rig.player->is_playing());
        } else {
            rig.player->play_file();
        }
        // The pictures tick between the audio blocks of the same run.
        const std::vector<float> got = all_audio(*rig.player, [&](float** ch) {
            rig.clock.now += 256.0 / 48000.0;
            rig.ticks->fire();
            return rig.player->read_samples(ch, 256, 2);
        });
        EXPECT_EQ(got, expected);
        if (std::string(r.name) == "a codec listeners cannot show") {
            EXPECT_EQ(log.count("the video's codec ffv1 cannot be shown to listeners"), 1u) << log.text();
            EXPECT_TRUE(rig.sink.packets.empty());
            // A player whose packets go nowhere (the receiver's local
            // file) shows it.
            rig.player->set_video_packet_sink(nullptr);
            rig.player->open_file(r.path, 48000);
            EXPECT_TRUE(rig.player->has_video());
        }
        if (std::string(r.name) == "corrupt pictures") {
            EXPECT_GE(log.count("the pictures stop"), 1u) << log.text();
            rig.run_posted();
            EXPECT_FALSE(rig.player->is_playing());
            EXPECT_EQ(rig.sink.count("end"), 0u);
        }
    }
}

TEST(media_video_player, a_size_change_mid_file_plays_through)
{
    const std::string path = size_change_file();
    ASSERT_FALSE(path.empty());
    rig_t rig;
    rig.player->set_video_view(&rig.view);
    rig.player->open_file(path, 0);
    ASSERT_TRUE(rig.player->has_video());
    rig.player->play_file();
    EXPECT_LT(rig.tick_until_stopped(0.04, 200), 200);
    rig.run_posted();
    EXPECT_EQ(rig.sink.count("end"), 1u);
    EXPECT_GE(rig.sink.steps.size(), 40u);
}

TEST(media_video_player, an_empty_player_does_nothing)
{
    rig_t rig;
    rig.player->play_file();
    rig.player->seek_sec(3.0);
    rig.player->set_video_view(&rig.view);
    EXPECT_FALSE(rig.player->is_playing());
    EXPECT_EQ(rig.ticks->starts, 0);
    EXPECT_EQ(rig.player->position(), 0);
    EXPECT_EQ(rig.view.parameters, 0);
    rig.player->unload();
    EXPECT_EQ(rig.player->video_time_base().num, 0);
}
