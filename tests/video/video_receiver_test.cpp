// The receiver tab's player: which source it shows as formats arrive,
// sessions go and the GUI chooses, driven through its worker; received
// packets decoded on the worker, each shown no earlier than its due time;
// and the local file following a session's clock.
#include "video/video_receiver.h"
#include "video_rig.h"
#include "media/media_file_reader.h"
#include "support/alloc_probe.h"
#include "support/captured_log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

using namespace video_test;

namespace {

// Moved by the test; a sleeping worker wakes when it passes the due time.
struct fake_worker_clock_t : video_worker_clock_it {
    std::mutex m;
    std::condition_variable cv;
    uint64_t now = 0;
    bool interrupted = false;
    int sleeping = 0;
    uint64_t last_due = 0;  // what the worker last waited for
    uint64_t now_us() override {
        std::lock_guard<std::mutex> l(m);
        return now;
    }
    void sleep_until_us(uint64_t due) override {
        std::unique_lock<std::mutex> l(m);
        ++sleeping;
        last_due = due;
        cv.notify_all();
        cv.wait(l, [&] { return now >= due || interrupted; });
        --sleeping;
    }
    void interrupt() override {
        std::lock_guard<std::mutex> l(m);
        interrupted = true;
        cv.notify_all();
    }
    void advance_to(uint64_t t) {
        std::lock_guard<std::mutex> l(m);
        now = t;
        cv.notify_all();
    }
    // Waits until the worker sleeps for a due time.
    void wait_for_sleeper() {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return sleeping > 0; });
    }
};

// Notes each picture with the worker clock's reading and the drawing thread.
struct timed_view_t : md::video_view_it {
    fake_worker_clock_t* clock = nullptr;
    std::mutex m;
    int parameters = 0;
    std::vector<uint64_t> shown_at;
    std::vector<std::thread::id> threads;
    void set_stream_parameters(std::shared_ptr<md::video_view_parameters_t>) override {
        std::lock_guard<std::mutex> l(m);
        ++parameters;
    }
    void display_frame(const std::shared_ptr<md::frame_t>&) override {
        const uint64_t t = clock != nullptr ? clock->now_us() : 0;
        std::lock_guard<std::mutex> l(m);
        shown_at.push_back(t);
        threads.push_back(std::this_thread::get_id());
    }
    void clear() override {
        std::lock_guard<std::mutex> l(m);
        ++clears;
    }
    int clears = 0;
};

// A sender's stream: its format message and its packets, read from a file.
struct sent_stream_t {
    nlohmann::json format;
    std::vector<std::vector<uint8_t>> packets;
};

sent_stream_t read_stream(const std::string& path)
{
    sent_stream_t out;
    md::file_reader_t reader;
    if (!reader.open(path, 0)) return out;
    out.format = reader.video_format_description();
    out.format["message_type"] = "s2b_video_format";
    for (int guard = 0; guard < 10000; ++guard) {
        const auto p = reader.next_video_packet(true);
        if (!p || !p->has_data) break;
        reader.push_cooked_packet(p);
        while (auto c = reader.pop_cooked_packet()) out.packets.push_back(c->bytes);
    }
    return out;
}

std::string ts_file()
{
    return make_file("rx.ts", lavfi("testsrc=size=96x64:rate=25:duration=1") +
                                  std::vector<std::string>{"-c:v", "libx264", "-pix_fmt", "yuv420p", "-bf", "0", "-g",
                                                           "25"});
}

nlohmann::json message(const std::string& type) { return {{"message_type", type}}; }

struct rx_rig_t {
    std::shared_ptr<fake_worker_clock_t> clock = std::make_shared<fake_worker_clock_t>();
    double wall = 1000.0;
    manual_ticks_t* ticks = new manual_ticks_t;
    std::vector<std::function<void()>> posted;
    recording_sink_t sink;
    std::shared_ptr<timed_view_t> view = std::make_shared<timed_view_t>();
    std::unique_ptr<video_receiver_player_t> player;
    int context = 0;

    rx_rig_t() {
        video_receiver_player_t::options_t o;
        o.file_player = std::make_unique<md::video_file_player_t>(
            std::unique_ptr<md::frame_tick_driver_it>(ticks), [this](std::function<void()> w) { posted.push_back(std::move(w)); });
        o.clock = clock;
        o.wall_clock = [this] { return wall; };
        o.queue_slots = 64;
        player = std::make_unique<video_receiver_player_t>(std::move(o));
        player->set_transport_sink(&sink, &context);
        view->clock = clock.get();
        player->set_video_view(view);
        player->wait_until_idle();
    }
    // Queues a message due now and waits for the worker.
    void deliver(int32_t session, nlohmann::json m) {
        player->queue_video_message(session, std::move(m), 0);
        player->wait_until_idle();
    }
    std::vector<std::string> source_events() const {
        std::vector<std::string> out;
        for (const auto& e : sink.events)
            if (e.rfind("source", 0) == 0) out.push_back(e);
        return out;
    }
};

}  // namespace

TEST(video_receiver, the_selection_follows_formats_removals_and_the_gui)
{
    const sent_stream_t sent = read_stream(ts_file());
    ASSERT_TRUE(sent.format.is_object());
    ASSERT_GT(sent.packets.size(), 20u);
    rx_rig_t rig;
    video_receiver_player_t& p = *rig.player;

    // A new player shows the (empty) file.
    EXPECT_EQ(p.source_kind(), vrsk_file);
    EXPECT_EQ(p.selected_stream(), 0u);
    EXPECT_EQ(p.current_source().get(), &p.file_source());
    EXPECT_FALSE(p.is_loaded());
    EXPECT_EQ(p.video_size(), std::make_pair(0.0f, 0.0f));

    // A stream wanted but none selected: nothing is shown.
    p.set_source_kind(vrsk_stream);
    p.wait_until_idle();
    EXPECT_EQ(p.current_source(), nullptr);
    EXPECT_FALSE(p.is_loaded());
    EXPECT_EQ(p.video_size(), std::make_pair(108.0f, 108.0f));
    EXPECT_TRUE(p.video_description().is_null());

    // The first format of session 3 makes its stream ready and shown.
    rig.deliver(3, sent.format);
    EXPECT_EQ(p.source_kind(), vrsk_stream);
    EXPECT_EQ(p.selected_stream(), 3u);
    EXPECT_EQ(p.current_source(), p.stream_of(3));
    EXPECT_TRUE(p.is_loaded());
    EXPECT_EQ(rig.source_events(), (std::vector<std::string>{"source vrsk_stream 0", "source vrsk_stream 3"}))
        << "the GUI's choice, then the stream that became ready";
    EXPECT_EQ(rig.sink.contexts.back(), &rig.context);

    // Streams 2 and 5 ready; the shown one goes, the other is shown; with
    // none left ready the file is.
    rig.deliver(2, sent.format);
    rig.deliver(5, sent.format);
    p.set_selected_stream(5);
    p.wait_until_idle();
    EXPECT_EQ(p.current_source(), p.stream_of(5));
    p.remove_session(3);
    p.remove_session(5);
    p.wait_until_idle();
    EXPECT_EQ(p.stream_of(5), nullptr);
    EXPECT_EQ(p.current_source(), p.stream_of(2));
    EXPECT_EQ(p.selected_stream(), 2u);
    EXPECT_EQ(rig.source_events().back(), "source vrsk_stream 2");

    // Choosing stream 4 while 2 is shown makes it and shows it (not ready).
    p.set_selected_stream(4);
    p.wait_until_idle();
    ASSERT_NE(p.stream_of(4), nullptr);
    EXPECT_EQ(p.current_source(), p.stream_of(4));
    EXPECT_FALSE(p.is_loaded());
    // The deactivated stream 2 is not ready until its next format.
    EXPECT_FALSE(p.stream_of(2)->is_ready());
    p.remove_session(4);
    p.wait_until_idle();
    EXPECT_EQ(p.current_source().get(), &p.file_source()) << "no stream ready: the file";
    EXPECT_EQ(p.source_kind(), vrsk_file);
    EXPECT_EQ(rig.source_events().back(), "source vrsk_file 4");

    // With the file wanted, a stream choice is only stored.
    p.set_selected_stream(7);
    p.wait_until_idle();
    EXPECT_EQ(p.selected_stream(), 7u);
    EXPECT_EQ(p.current_source().get(), &p.file_source());

    // A format while a loaded file is shown: the file stays, no notice.
    ASSERT_TRUE(p.open_file(av_file("rx_file.mkv", 2.0), 48000));
    const size_t notices = rig.source_events().size();
    rig.deliver(6, sent.format);
    EXPECT_EQ(p.current_source().get(), &p.file_source());
    EXPECT_EQ(rig.source_events().size(), notices);
    EXPECT_TRUE(p.stream_of(6)->is_ready()) << "applied though not shown";

    // The last of several quick choices wins.
    p.set_source_kind(vrsk_stream);
    p.set_selected_stream(6);
    p.set_source_kind(vrsk_file);
    p.set_source_kind(vrsk_stream);
    p.wait_until_idle();
    EXPECT_EQ(p.current_source(), p.stream_of(6));
}

TEST(video_receiver, the_guis_choices_are_reported_to_the_sink_once_per_change)
{
    rx_rig_t rig;
    video_receiver_player_t& p = *rig.player;
    struct step_t {
        const char* name;
        std::function<void()> choose;
        std::vector<std::string> reported;
    };
    const std::vector<step_t> steps = {
        {"a stream wanted", [&] { p.set_source_kind(vrsk_stream); }, {"source vrsk_stream 0"}},
        {"the same again", [&] { p.set_source_kind(vrsk_stream); }, {}},
        {"stream 4 chosen", [&] { p.set_selected_stream(4); }, {"source vrsk_stream 4"}},
        {"the same again", [&] { p.set_selected_stream(4); }, {}},
        {"the file wanted", [&] { p.set_source_kind(vrsk_file); }, {"source vrsk_file 4"}},
        {"stream 2 stored while the file shows", [&] { p.set_selected_stream(2); }, {"source vrsk_file 2"}},
    };
    for (const step_t& s : steps) {
        SCOPED_TRACE(s.name);
        const size_t before = rig.source_events().size();
        s.choose();
        p.wait_until_idle();
        const std::vector<std::string> all = rig.source_events();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), s.reported);
        EXPECT_EQ(rig.sink.contexts.back(), &rig.context);
    }
}

TEST(video_receiver, odd_messages_and_packets_are_logged_and_change_nothing_else)
{
    const sent_stream_t sent = read_stream(ts_file());
    rx_rig_t rig;
    video_receiver_player_t& p = *rig.player;
    test::captured_log_t log;

    rig.deliver(8, message("s2b_video_was_sought"));
    ASSERT_NE(p.stream_of(8), nullptr) << "an empty stream is made";
    EXPECT_FALSE(p.stream_of(8)->is_ready());

    p.queue_video_packet(9, std::vector<uint8_t>(sent.packets[0]), 0);
    p.wait_until_idle();
    EXPECT_EQ(log.count("parse_packet returned cc_error"), 1u) << log.text();

    rig.deliver(9, message("s2b_mystery"));
    EXPECT_EQ(log.count("message not handled"), 1u) << log.text();

    nlohmann::json hostile = {{"message_type", "s2b_video_format"}, {"container", "hls"}};
    rig.deliver(9, hostile);
    EXPECT_GE(log.count("decoder open failed"), 1u) << log.text();
    // A refused format is as none: the stream is not ready and not shown.
    EXPECT_FALSE(p.stream_of(9)->is_ready());
    EXPECT_EQ(p.current_source().get(), &p.file_source());
    p.queue_video_packet(9, std::vector<uint8_t>(sent.packets[0]), 0);
    p.wait_until_idle();
    EXPECT_EQ(log.count("parse_packet returned cc_error"), 2u) << log.text();

    test::captured_log_t kinds;
    EXPECT_EQ(string_from_vr_source_kind(static_cast<vr_source_kind_t>(7)), "vrsk_none");
    EXPECT_EQ(kinds.count("casting to none"), 1u);
}

TEST(video_receiver, packets_decode_on_the_worker_and_show_no_earlier_than_due)
{
    const sent_stream_t sent = read_stream(ts_file());
    ASSERT_GE(sent.packets.size(), 25u);
    rx_rig_t rig;
    video_receiver_player_t& p = *rig.player;
    rig.deliver(1, sent.format);
    ASSERT_EQ(p.current_source(), p.stream_of(1));

    // What the audio pull does: no allocation, no free, no waiting.
    const uint64_t start = 10000;
    std::vector<std::vector<uint8_t>> copies = sent.packets;
    nlohmann::json sought = message("s2b_video_was_sought");
    {
        test::alloc_probe_t probe;
        test::realtime_scope_t rt;
        for (size_t i = 0; i < copies.size(); ++i) {
            std::vector<uint8_t>& bytes = copies[i];
            if (i == 10) bytes.resize(bytes.size() / 2);  // a corrupt packet
            ASSERT_TRUE(p.queue_video_packet(1, std::move(bytes), start + 40000 * i));
        }
        ASSERT_TRUE(p.queue_video_message(1, std::move(sought), start + 40000 * copies.size()));
        EXPECT_EQ(probe.count(), 0u) << probe.report();
    }
    // Move the clock through the due times, sometimes past several at once.
    for (uint64_t t = start; t <= start + 40000 * (copies.size() + 1); t += 30000) {
        rig.clock->advance_to(t);
        std::this_thread::yield();
    }
    rig.clock->advance_to(start + 40000 * (copies.size() + 5));
    p.wait_until_idle();

    std::lock_guard<std::mutex> l(rig.view->m);
    ASSERT_GE(rig.view->shown_at.size(), 20u);
    for (size_t i = 0; i < rig.view->shown_at.size(); ++i) {
        // Picture i came out of packet i or a later one.
        EXPECT_GE(rig.view->shown_at[i], start + 40000 * i) << "picture " << i;
        EXPECT_NE(rig.view->threads[i], std::this_thread::get_id());
    }
    EXPECT_EQ(p.dropped_items(), 0u);
}

TEST(video_receiver, items_take_effect_one_output_latency_after_they_are_due)
{
    const sent_stream_t sent = read_stream(ts_file());
    ASSERT_GE(sent.packets.size(), 2u);
    struct row_t {
        const char* name;
        double latency;
        uint64_t added_us;
    };
    const row_t rows[] = {
        {"none", 0.0, 0},
        {"a JACK period pair", 0.0107, 10700},
        {"a quarter second", 0.25, 250000},
        {"a negative figure", -0.01, 0},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.name);
        rx_rig_t rig;
        video_receiver_player_t& p = *rig.player;
        rig.deliver(1, sent.format);
        ASSERT_EQ(p.current_source(), p.stream_of(1));
        p.set_output_latency(r.latency);
        // The local file's pictures wait as long.
        EXPECT_DOUBLE_EQ(p.file_source().file().player().output_latency(), double(r.added_us) / 1e6);

        // A picture due at 50 ms: the worker waits until then plus the latency.
        rig.clock->advance_to(1000);
        ASSERT_TRUE(p.queue_video_packet(1, std::vector<uint8_t>(sent.packets[0]), 50000));
        rig.clock->wait_for_sleeper();
        {
            std::lock_guard<std::mutex> l(rig.clock->m);
            EXPECT_EQ(rig.clock->last_due, 50000 + r.added_us);
        }
        rig.clock->advance_to(50000 + r.added_us);
        p.wait_until_idle();
        {
            std::lock_guard<std::mutex> l(rig.view->m);
            EXPECT_EQ(rig.view->shown_at, std::vector<uint64_t>{50000 + r.added_us});
        }
        // A message waits as long, so it stays in order with the pictures.
        const uint64_t due = 50000 + r.added_us + 40000;
        ASSERT_TRUE(p.queue_video_message(1, message("s2b_video_was_sought"), due));
        rig.clock->wait_for_sleeper();
        {
            std::lock_guard<std::mutex> l(rig.clock->m);
            EXPECT_EQ(rig.clock->last_due, due + r.added_us);
        }
        rig.clock->advance_to(due + r.added_us);
        p.wait_until_idle();
    }
}

TEST(video_receiver, a_full_queue_drops_and_counts)
{
    rx_rig_t rig;
    video_receiver_player_t& p = *rig.player;
    // The worker sleeps on the first item until the clock reaches it.
    ASSERT_TRUE(p.queue_video_packet(1, std::vector<uint8_t>{1, 2, 3}, 5000));
    rig.clock->wait_for_sleeper();
    size_t taken = 0;
    for (int i = 0; i < 100; ++i)
        if (p.queue_video_packet(1, std::vector<uint8_t>{1, 2, 3}, 5000)) ++taken;
    // 64 slots: one stays free between the two ends, one holds the item
    // the worker waits on.
    EXPECT_EQ(taken, 62u);
    EXPECT_EQ(p.dropped_items(), 38u);
    test::captured_log_t log;
    rig.clock->advance_to(6000);
    p.wait_until_idle();
    EXPECT_EQ(log.count("38 video items dropped"), 1u) << log.text();
}

TEST(video_receiver, the_local_file_follows_the_session_clock)
{
    rx_rig_t rig;
    video_receiver_file_player_t& f = rig.player->file_source();
    ASSERT_TRUE(rig.player->open_file(av_file("rx_file3.mkv", 3.0), 48000));
    const int64_t first_picture = f.file_position();
    rig.sink.events.clear();

    // Offsets in frames at 25 per second.
    f.set_file_offset_frames(10);
    EXPECT_NEAR(f.offset_seconds(), 0.4, 1e-9);
    EXPECT_EQ(rig.sink.events, (std::vector<std::string>{"offset 10", "jump 0"}));
    f.set_file_offset_frames(10);
    EXPECT_EQ(rig.sink.events.size(), 2u) << "the same offset again does nothing";

    f.toggle_file_sync();
    EXPECT_TRUE(f.is_file_sync_on());
    EXPECT_EQ(rig.sink.count("sync 0 on"), 1u);

    // Past the end of the file: given out, never sought.
    f.on_session_transport(0, 12.0, rig.wall);
    EXPECT_NEAR(f.now_sec(), 12.4, 1e-9);
    EXPECT_TRUE(rig.sink.gui_jobs.empty());

    // Other sessions are ignored.
    f.on_session_transport(4, 1.0, rig.wall);
    EXPECT_NEAR(f.now_sec(), 12.4, 1e-9);

    // Back into the file: one seek, the old position held until it is made.
    f.on_session_transport(0, 0.6, rig.wall);
    EXPECT_NEAR(f.now_sec(), 12.4, 1e-9);
    EXPECT_NEAR(f.now_sec(), 12.4, 1e-9);
    ASSERT_EQ(rig.sink.gui_jobs.size(), 1u) << "one seek while one is pending";
    rig.sink.run_gui_jobs();
    EXPECT_NEAR(f.now_sec(), 1.0, 1e-9);

    // A running transport: drift under a second a reading is followed.
    f.on_session_clock(0, true, true, 0.6, rig.wall, 0.0);
    for (int i = 0; i < 3; ++i) {
        rig.wall += 0.5;
        EXPECT_NEAR(f.now_sec(), 1.0 + 0.5 * (i + 1), 1e-9);
    }
    EXPECT_TRUE(rig.sink.gui_jobs.empty());

    // A stop at 20.0 (past the end): from its time on, 20.0 + the shift.
    f.on_session_clock(0, true, false, 20.0, rig.wall + 1.0, 0.0);
    rig.wall += 1.0;
    EXPECT_NEAR(f.now_sec(), 20.4, 1e-9);
    rig.wall += 5.0;
    EXPECT_NEAR(f.now_sec(), 20.4, 1e-9);

    // Eleven samples not yet due keep ten.
    for (int i = 0; i < 11; ++i) f.on_session_clock(0, false, true, 1.0 * i, rig.wall + 100.0 + i, 0.0);
    EXPECT_EQ(f.queued_clock_samples(), 10u);
    rig.player->remove_session(0);
    rig.player->wait_until_idle();
    EXPECT_EQ(f.queued_clock_samples(), 0u) << "a session gone drops its samples";

    // Off again: stopped at 0 on the default clock.
    rig.sink.events.clear();
    f.toggle_file_sync();
    EXPECT_FALSE(f.is_file_sync_on());
    EXPECT_FALSE(f.is_playing());
    EXPECT_EQ(f.file_position(), first_picture);
    EXPECT_EQ(rig.sink.count("sync 0 off"), 1u);
    EXPECT_EQ(rig.sink.events.back(), "jump 0");
}

TEST(video_receiver, the_offset_counts_from_the_start_timecode)
{
    rx_rig_t rig;
    video_receiver_file_player_t& f = rig.player->file_source();
    ASSERT_TRUE(rig.player->open_file(av_file("rx_tc8.mkv", 8.0, {"-metadata", "timecode=01:00:00:00"}), 48000));
    f.set_file_offset_frames(10);
    // 10 frames plus half a frame.
    EXPECT_NEAR(f.offset_seconds(), 0.42, 1e-9);
    f.toggle_file_sync();
    // Session 3605.0 s is 5 s into the file's hour (25 frames per second
    // is no NTSC rate): a place in the file, sought.
    f.on_session_transport(0, 3605.0, rig.wall);
    EXPECT_EQ(f.now_sec(), 0.0) << "held until the seek is made";
    ASSERT_EQ(rig.sink.gui_jobs.size(), 1u);
    rig.sink.run_gui_jobs();
    EXPECT_NEAR(f.now_sec(), 5.42, 1e-9);
    rig.sink.events.clear();
    f.set_file_start_timecode_override(timecode_from_string("00:59:59:00"));
    EXPECT_NEAR(f.offset_seconds(), 0.42, 1e-9);
    EXPECT_EQ(rig.sink.events, std::vector<std::string>{"jump 0"});
}

TEST(video_receiver, a_picture_is_decoded_ahead_and_shown_at_its_time_and_a_size_change_is_logged)
{
    const sent_stream_t big = read_stream(ts_file());
    const sent_stream_t small = read_stream(make_file(
        "rx_small.ts", lavfi("testsrc=size=64x48:rate=25:duration=1") +
                           std::vector<std::string>{"-c:v", "libx264", "-pix_fmt", "yuv420p", "-bf", "0", "-g", "25"}));
    ASSERT_GE(big.packets.size(), 3u);
    ASSERT_GE(small.packets.size(), 3u);
    rx_rig_t rig;
    video_receiver_player_t& p = *rig.player;
    rig.deliver(1, big.format);
    ASSERT_EQ(p.current_source(), p.stream_of(1));
    test::captured_log_t log;

    // Due later: while the worker waits for the time, the picture is
    // already decoded (the decoder knows its size) but not shown.
    rig.clock->advance_to(1000);
    ASSERT_TRUE(p.queue_video_packet(1, std::vector<uint8_t>(big.packets[0]), 50000));
    rig.clock->wait_for_sleeper();
    EXPECT_EQ(p.video_size(), std::make_pair(96.0f, 64.0f));
    {
        std::lock_guard<std::mutex> l(rig.view->m);
        EXPECT_TRUE(rig.view->shown_at.empty()) << "shown before its time";
    }
    rig.clock->advance_to(50000);
    p.wait_until_idle();
    {
        std::lock_guard<std::mutex> l(rig.view->m);
        EXPECT_EQ(rig.view->shown_at, std::vector<uint64_t>{50000});
    }

    // The sender switches to a smaller picture within the stream (a key
    // frame carrying its own parameter sets): decoded, shown, logged once.
    for (size_t i = 1; i < 3; ++i) ASSERT_TRUE(p.queue_video_packet(1, std::vector<uint8_t>(big.packets[i]), 0));
    for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(p.queue_video_packet(1, std::vector<uint8_t>(small.packets[i]), 0));
    p.wait_until_idle();
    EXPECT_EQ(log.count("the picture size changed from 96x64 to 64x48"), 1u) << log.text();
    EXPECT_EQ(log.count("cc_error"), 0u) << log.text();
    std::lock_guard<std::mutex> l(rig.view->m);
    EXPECT_EQ(rig.view->shown_at.size(), 6u);
}

// The sender announces its format again whenever a listener joins the
// session: a listener who has it must not lose its decoder to the repeat (the
// next pictures refer to the ones before); another format still replaces it.
TEST(video_receiver, the_same_format_again_keeps_the_decoder)
{
    const sent_stream_t stream = read_stream(ts_file());
    ASSERT_GE(stream.packets.size(), 3u);
    rx_rig_t rig;
    video_receiver_player_t& p = *rig.player;
    rig.deliver(1, stream.format);
    test::captured_log_t log;
    ASSERT_TRUE(p.queue_video_packet(1, std::vector<uint8_t>(stream.packets[0]), 0));
    p.wait_until_idle();
    rig.deliver(1, stream.format);
    for (size_t i = 1; i < 3; ++i) ASSERT_TRUE(p.queue_video_packet(1, std::vector<uint8_t>(stream.packets[i]), 0));
    p.wait_until_idle();
    EXPECT_EQ(log.count("cc_error"), 0u) << log.text();
    {
        std::lock_guard<std::mutex> l(rig.view->m);
        EXPECT_EQ(rig.view->shown_at.size(), 3u);
    }
    EXPECT_EQ(rig.source_events().size(), 1u) << "the repeat changed the selection";

    // Another format (another file) starts a new decoder.
    nlohmann::json other = stream.format;
    other["width"] = 320;
    rig.deliver(1, other);
    EXPECT_EQ(p.video_size(), std::make_pair(0.0f, 0.0f));
}

namespace {

// Seconds of the format's rational `key`.
double format_seconds(const nlohmann::json& format, const char* key)
{
    return format[key]["num"].get<double>() / format[key]["den"].get<double>();
}

// Session 1's stream of the transport-stream file, announced and shown.
struct shown_stream_rig_t : rx_rig_t {
    sent_stream_t sent = read_stream(ts_file());
    bool show(size_t packets_needed)
    {
        if (sent.packets.size() < packets_needed) return false;
        deliver(1, sent.format);
        return player->current_source() == player->stream_of(1);
    }
};

std::vector<uint8_t> whole_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// The receive tab's time field shows where the sender's clip is, as its own
// field counts: bare codec packets carry no timestamps, so the pictures are
// counted at the announced rate from the start time that a new format
// announces; a seek notice (which does not say where to), a lost packet or
// a format without a rate leave the position unknown.
TEST(video_receiver, a_stream_of_bare_packets_tells_its_position_from_the_clip_start)
{
    shown_stream_rig_t rig;
    const sent_stream_t& sent = rig.sent;
    const double start = sent.format["start_time_ts"].get<double>() * format_seconds(sent.format, "time_base");
    const double frame = 1.0 / format_seconds(sent.format, "framerate");
    video_receiver_player_t& p = *rig.player;
    auto feed = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i)
            ASSERT_TRUE(p.queue_video_packet(1, std::vector<uint8_t>(sent.packets[i]), 0));
        p.wait_until_idle();
    };
    EXPECT_EQ(p.stream_position(), std::nullopt) << "no stream shown";
    ASSERT_TRUE(rig.show(8));
    EXPECT_EQ(p.stream_position(), std::nullopt) << "no picture yet";
    for (size_t i = 0; i < 5; ++i) {
        feed(i, i + 1);
        ASSERT_TRUE(p.stream_position().has_value()) << "picture " << i;
        EXPECT_NEAR(*p.stream_position(), start + frame * static_cast<double>(i), 1e-9) << "picture " << i;
    }
    // The same format again (a listener joined) counts on.
    rig.deliver(1, sent.format);
    feed(5, 6);
    ASSERT_TRUE(p.stream_position().has_value());
    EXPECT_NEAR(*p.stream_position(), start + frame * 5, 1e-9);

    struct case_t {
        const char* what;
        std::function<void()> step;
    };
    nlohmann::json no_rate = sent.format;
    no_rate.erase("framerate");
    no_rate["nb_frames"] = 1;  // another format
    const case_t unknown[] = {
        {"the sender sought", [&] { rig.deliver(1, message("s2b_video_was_sought")); }},
        {"a packet did not decode", [&] { ASSERT_TRUE(p.queue_video_packet(1, {0, 0, 1, 0x65, 0xff}, 0)); }},
        {"a format without a rate", [&] { rig.deliver(1, no_rate); }},
    };
    int64_t clips = 100;
    for (const case_t& c : unknown) {
        // Each from a new clip (another format) of known position.
        nlohmann::json fresh = sent.format;
        fresh["nb_frames"] = ++clips;
        rig.deliver(1, fresh);
        feed(0, 2);
        ASSERT_TRUE(p.stream_position().has_value()) << c.what;
        c.step();
        // Pictures again, from a key frame.
        feed(0, 3);
        EXPECT_EQ(p.stream_position(), std::nullopt) << c.what;
        // The next clip tells it again.
        rig.deliver(1, sent.format);
        feed(0, 1);
        ASSERT_TRUE(p.stream_position().has_value()) << c.what;
        EXPECT_NEAR(*p.stream_position(), start, 1e-9) << c.what;
    }
    // The file shown: no stream position.
    p.set_source_kind(vrsk_file);
    p.wait_until_idle();
    EXPECT_EQ(p.stream_position(), std::nullopt);
}

// A stream in a container carries the pictures' timestamps: they are the
// position, with no frame rate announced.
TEST(video_receiver, a_container_stream_tells_its_position_by_the_pictures_timestamps)
{
    const std::vector<uint8_t> bytes = whole_file(ts_file());
    ASSERT_GT(bytes.size(), 188u * 14);
    rx_rig_t rig;
    video_receiver_player_t& p = *rig.player;
    rig.deliver(1, {{"message_type", "s2b_video_format"}, {"container", "mpegts"}});
    EXPECT_FALSE(p.stream_of(1)->is_ready()) << "ready before its video was found";
    // The stream's tables first, then seven transport packets a chunk.
    std::vector<std::pair<size_t, size_t>> chunks{{0, 188 * 14}};
    for (size_t at = 188 * 14; at < bytes.size(); at += 188 * 7) chunks.emplace_back(at, std::min(bytes.size(), at + 188 * 7));
    std::vector<double> positions;
    for (const auto& [from, to] : chunks) {
        ASSERT_TRUE(p.queue_video_packet(1, std::vector<uint8_t>(bytes.begin() + from, bytes.begin() + to), 0));
        p.wait_until_idle();
        // Its tables name the video: the stream is ready and shown.
        ASSERT_EQ(p.current_source(), p.stream_of(1)) << "chunk at " << from;
        const std::optional<double> now = p.stream_position();
        if (now && (positions.empty() || *now != positions.back())) positions.push_back(*now);
    }
    // One picture out per chunk at most: fewer than the file has.
    ASSERT_GE(positions.size(), 5u);
    const nlohmann::json described = read_stream(ts_file()).format;
    EXPECT_NEAR(positions[0], described["start_time_ts"].get<double>() * format_seconds(described, "time_base"), 1e-9);
    for (size_t i = 0; i < positions.size(); ++i) {
        // 25 pictures a second from the clip's start.
        const double frames = (positions[i] - positions[0]) * 25.0;
        EXPECT_NEAR(frames, std::round(frames), 1e-6) << i;
        if (i > 0) {
            EXPECT_GT(positions[i], positions[i - 1]) << i;
        }
    }
}

// The play button follows the sender: its pictures coming one after another
// is playing; none for a while (it paused, or its clip ended) is stopped;
// one picture alone (opening a file, the rewind at the end) is not playing.
// The sink hears each change once, and the receiver's own pause still counts.
TEST(video_receiver, the_play_state_follows_the_senders_pictures)
{
    shown_stream_rig_t rig;
    ASSERT_TRUE(rig.show(12));
    const sent_stream_t& sent = rig.sent;
    video_receiver_player_t& p = *rig.player;
    uint64_t now = 0;
    auto picture = [&](size_t i, uint64_t due) {
        ASSERT_TRUE(p.queue_video_packet(1, std::vector<uint8_t>(sent.packets[i]), due));
        now = due;
        rig.clock->advance_to(due);
        p.wait_until_idle();
    };
    auto at = [&](uint64_t t) {
        now = t;
        rig.clock->advance_to(t);
        p.wait_until_idle();
    };

    picture(0, 100000);  // the sender opened its file
    EXPECT_FALSE(p.shows_playing());
    EXPECT_EQ(rig.sink.count("started"), 0u);

    for (size_t i = 1; i < 10; ++i) picture(i, 1000000 + 40000 * i);  // it plays
    EXPECT_TRUE(p.shows_playing());
    EXPECT_EQ(rig.sink.count("started"), 1u);
    p.stop();  // the receiver's own pause
    EXPECT_FALSE(p.shows_playing());
    p.play();
    EXPECT_TRUE(p.shows_playing());

    const uint64_t last = now;
    at(last + 400000);  // a late picture is not a stop yet
    EXPECT_TRUE(p.shows_playing());
    EXPECT_EQ(rig.sink.count("stopped"), 0u);
    at(last + 600000);  // the clip ended
    EXPECT_FALSE(p.shows_playing());
    EXPECT_EQ(rig.sink.count("stopped"), 1u);
    EXPECT_TRUE(p.is_playing()) << "the receiver did not pause";

    // The sender's rewind at the end: a seek notice and one picture.
    rig.deliver(1, message("s2b_video_was_sought"));
    picture(0, last + 700000);
    EXPECT_FALSE(p.shows_playing());
    at(last + 2000000);
    EXPECT_EQ(rig.sink.count("started"), 1u);
    EXPECT_EQ(rig.sink.count("stopped"), 1u);
    EXPECT_EQ(p.stream_position(), std::nullopt);
}

// Once the sender pauses or its clip ends nothing more comes: the play state
// falls to paused by the worker clock alone, with no item, no job and no
// wait for the worker to prompt it.
TEST(video_receiver, the_play_state_falls_to_paused_when_no_picture_comes)
{
    shown_stream_rig_t rig;
    ASSERT_TRUE(rig.show(10));
    video_receiver_player_t& p = *rig.player;
    uint64_t due = 1000000;
    for (size_t i = 0; i < 10; ++i) {
        due = 1000000 + 40000 * i;
        ASSERT_TRUE(p.queue_video_packet(1, std::vector<uint8_t>(rig.sent.packets[i]), due));
        rig.clock->advance_to(due);
        p.wait_until_idle();
    }
    ASSERT_TRUE(p.shows_playing());
    rig.clock->advance_to(due + 600000);
    EXPECT_TRUE(rig.sink.wait_for("stopped", std::chrono::seconds(10))) << "the button stays playing";
    EXPECT_FALSE(p.shows_playing());
}

// A format the listener refuses (here a codec it does not decode, in a
// message padded to megabytes) leaves nothing of the stream's earlier
// pictures on screen where the stream is shown, and no other source's
// picture is touched; its log line holds the start of the message and its
// size, not the whole of it.
TEST(video_receiver, a_refused_format_clears_the_shown_stream_and_is_logged_in_brief)
{
    const sent_stream_t sent = read_stream(ts_file());
    ASSERT_GE(sent.packets.size(), 1u);
    nlohmann::json refused = sent.format;
    refused.erase("ffmpeg_codec_id");
    refused["codec_name"] = "ffv1";
    refused["padding"] = std::string(4'000'000, 'x');
    rx_rig_t rig;
    video_receiver_player_t& p = *rig.player;
    const auto clears = [&] {
        std::lock_guard<std::mutex> l(rig.view->m);
        return rig.view->clears;
    };

    // Stream 1 shows a picture, then its sender names a refused codec.
    rig.deliver(1, sent.format);
    ASSERT_EQ(p.current_source(), p.stream_of(1));
    ASSERT_TRUE(p.queue_video_packet(1, std::vector<uint8_t>(sent.packets[0]), 0));
    p.wait_until_idle();
    {
        std::lock_guard<std::mutex> l(rig.view->m);
        ASSERT_EQ(rig.view->shown_at.size(), 1u);
    }
    {
        test::captured_log_t log;
        rig.deliver(1, refused);
        EXPECT_EQ(clears(), 1) << "the last picture of the old format stays on screen";
        EXPECT_EQ(log.count("decoder open failed"), 1u);
        EXPECT_GE(log.count(std::to_string(refused.dump().size()) + " bytes)"), 1u) << "its size";
        EXPECT_LT(log.text().size(), 4000u) << "the message whole";
    }

    // Stream 2 was shown and is not any more: its refused format leaves the
    // view to stream 1.
    rig.deliver(1, sent.format);
    rig.deliver(2, sent.format);
    p.set_selected_stream(2);
    p.wait_until_idle();
    p.set_selected_stream(1);
    p.wait_until_idle();
    ASSERT_EQ(p.current_source(), p.stream_of(1));
    const int before = clears();
    rig.deliver(2, refused);
    EXPECT_EQ(clears(), before);
    EXPECT_EQ(p.current_source(), p.stream_of(1));
}

// A format the listener refuses leaves its stream as if no format had come:
// not ready, so the player stays on the local file, picks the next session
// whose video it decodes and shows all its pictures, and leaves the refused
// stream when it was shown; the refused stream's packets are dropped, the
// first one logged.
TEST(video_receiver, a_refused_format_leaves_the_stream_not_ready)
{
    const sent_stream_t sent = read_stream(ts_file());
    ASSERT_GE(sent.packets.size(), 5u);
    const auto changed = [&](const std::function<void(nlohmann::json&)>& change) {
        nlohmann::json f = sent.format;
        change(f);
        return f;
    };
    struct case_t {
        const char* what;
        nlohmann::json format;
    };
    const std::vector<case_t> cases = {
        {"a codec listeners do not decode", changed([](nlohmann::json& f) {
             f.erase("ffmpeg_codec_id");
             f["codec_name"] = "png";
         })},
        {"a side datum of 2 MB", changed([](nlohmann::json& f) {
             f["coded_side_data"] = nlohmann::json::array({{{"type", 5}, {"data", std::string(2'800'000, 'A')}}});
         })},
        {"a bitrate of 1e300", changed([](nlohmann::json& f) { f["bitrate"] = 1e300; })},
    };
    const auto pictures = [](rx_rig_t& rig) {
        std::lock_guard<std::mutex> l(rig.view->m);
        return rig.view->shown_at.size();
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        rx_rig_t rig;
        video_receiver_player_t& p = *rig.player;
        const auto send_pictures = [&](int32_t session) {
            for (size_t i = 0; i < 5; ++i)
                ASSERT_TRUE(p.queue_video_packet(session, std::vector<uint8_t>(sent.packets[i]), 0));
            p.wait_until_idle();
        };
        {
            test::captured_log_t log;
            rig.deliver(1, c.format);
            EXPECT_EQ(log.count("decoder open failed"), 1u) << log.text();
            EXPECT_FALSE(p.stream_of(1)->is_ready());
            EXPECT_EQ(p.current_source().get(), &p.file_source()) << "the player left the local file";
            EXPECT_EQ(p.source_kind(), vrsk_file);
            EXPECT_FALSE(p.is_loaded());
            send_pictures(1);
            EXPECT_EQ(log.count("parse_packet returned cc_error"), 1u) << log.text();
            EXPECT_EQ(pictures(rig), 0u);
        }

        // Another session's video is picked, and shows every picture.
        rig.deliver(2, sent.format);
        EXPECT_EQ(p.current_source(), p.stream_of(2));
        send_pictures(2);
        EXPECT_EQ(pictures(rig), 5u);

        // The shown stream refused: another that is ready is shown.
        rig.deliver(1, sent.format);
        ASSERT_EQ(p.current_source(), p.stream_of(2));
        rig.deliver(2, c.format);
        EXPECT_EQ(p.current_source(), p.stream_of(1));
        EXPECT_EQ(p.selected_stream(), 1u);
        EXPECT_TRUE(p.is_loaded());
    }
}

namespace {

nlohmann::json container_format() { return {{"message_type", "s2b_video_format"}, {"container", "mpegts"}}; }

// Transport-stream bytes that never name a video stream, as a peer may send
// them under a container format: null packets only, or sound only.
struct videoless_stream_t {
    const char* what;
    std::vector<uint8_t> bytes;
};

std::vector<videoless_stream_t> videoless_streams()
{
    std::vector<uint8_t> null_packets;
    for (int i = 0; i < 100; ++i) {
        null_packets.insert(null_packets.end(), {0x47, 0x1f, 0xff, 0x10});
        null_packets.insert(null_packets.end(), 184, 0xff);
    }
    const std::string sound = make_file(
        "rx_sound.ts", lavfi(tone_source(440, 48000, 2, 2.0)) + std::vector<std::string>{"-c:a", "mp2", "-f", "mpegts"});
    return {{"null packets", null_packets}, {"sound only", whole_file(sound)}};
}

// The bytes over and over, a chunk of about 64 kB at a time (whole
// transport packets, as the bytes are).
struct cycled_bytes_t {
    const std::vector<uint8_t>& bytes;
    size_t at = 0;
    size_t given = 0;
    std::vector<uint8_t> next()
    {
        std::vector<uint8_t> chunk;
        while (chunk.size() < 188 * 350) {
            const size_t n = std::min(bytes.size() - at, 188 * 350 - chunk.size());
            chunk.insert(chunk.end(), bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(at + n));
            at = (at + n) % bytes.size();
        }
        given += chunk.size();
        return chunk;
    }
    // More than the decoder reads looking for a video stream.
    bool searched_through() const { return given > md::max_stream_search_bytes + 188 * 350; }
};

}  // namespace

// A container stream whose bytes never name a video stream is not ready
// while its video is looked for, nor once the search gave up; from the
// give-up on its chunks are dropped with one log line, as those of a stream
// without a decoder are.
TEST(video_receiver, a_container_stream_without_video_is_never_ready_and_its_dropped_chunks_are_logged_once)
{
    for (const videoless_stream_t& c : videoless_streams()) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.bytes.empty());
        test::captured_log_t log;
        video_receiver_stream_t s;
        s.apply_video_message(container_format());
        EXPECT_FALSE(s.is_ready()) << "before its first chunk";
        cycled_bytes_t feed{c.bytes};
        size_t before_give_up = 0;  // the log's length before the chunk that gave up
        size_t ready_searching = 0;   // chunks after which it was ready
        while (log.count("video track not found") == 0 && !feed.searched_through()) {
            before_give_up = log.text().size();
            EXPECT_EQ(s.decode_video_packet(feed.next()), nullptr);
            if (s.is_ready()) ++ready_searching;
        }
        EXPECT_EQ(ready_searching, 0u) << "ready while its video was looked for";
        ASSERT_EQ(log.count("video track not found"), 1u) << "the search did not give up";
        size_t ready_after = 0;
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(s.decode_video_packet(feed.next()), nullptr);
            if (s.is_ready()) ++ready_after;
        }
        EXPECT_EQ(ready_after, 0u) << "ready after the give-up";
        const std::string since = log.text().substr(before_give_up);
        size_t lines = 0;
        for (size_t at = since.find("video_receiver_stream_t::"); at != std::string::npos;
             at = since.find("video_receiver_stream_t::", at + 1))
            ++lines;
        EXPECT_EQ(lines, 1u) << since;
    }
}

// A container stream without video that announced first keeps no other
// session's video off the screen: the player shows, by itself, the session
// whose pictures decode, and every picture of it, whether that session
// comes while the other's search goes on or after it gave up, and whether
// it sends bare packets or a container with video (shown from the chunk
// where its video was found).
TEST(video_receiver, a_container_stream_without_video_gives_way_to_another_sessions_video)
{
    const std::vector<uint8_t> sound = videoless_streams().back().bytes;
    ASSERT_FALSE(sound.empty());
    const sent_stream_t bare = read_stream(ts_file());
    ASSERT_GE(bare.packets.size(), 20u);
    const std::vector<uint8_t> ts = whole_file(ts_file());
    ASSERT_GT(ts.size(), 188u * 14);
    sent_stream_t contained{container_format(), {std::vector<uint8_t>(ts.begin(), ts.begin() + 188 * 14)}};
    for (size_t at = 188 * 14; at < ts.size(); at += 188 * 7)
        contained.packets.emplace_back(ts.begin() + std::ptrdiff_t(at),
                                       ts.begin() + std::ptrdiff_t(std::min(ts.size(), at + 188 * 7)));
    struct video_t {
        const char* what;
        const sent_stream_t& sent;
    };
    const video_t videos[] = {{"bare packets", bare}, {"a container with video", contained}};
    for (const bool gave_up : {false, true}) {
        for (const video_t& v : videos) {
            SCOPED_TRACE(std::string(v.what) + (gave_up ? ", after the give-up" : ", during the search"));
            // The pictures the session's stream decodes.
            video_receiver_stream_t alone;
            alone.apply_video_message(nlohmann::json(v.sent.format));
            size_t decoded = 0;
            for (const auto& packet : v.sent.packets)
                if (alone.decode_video_packet(std::vector<uint8_t>(packet))) ++decoded;
            ASSERT_GT(decoded, 5u);

            rx_rig_t rig;
            video_receiver_player_t& p = *rig.player;
            cycled_bytes_t videoless{sound};
            rig.deliver(1, container_format());
            do {
                ASSERT_TRUE(p.queue_video_packet(1, videoless.next(), 0));
                p.wait_until_idle();
            } while (gave_up && !videoless.searched_through());
            EXPECT_FALSE(p.stream_of(1)->is_ready());
            EXPECT_EQ(p.current_source().get(), &p.file_source());

            rig.deliver(2, v.sent.format);
            for (const auto& packet : v.sent.packets) {
                ASSERT_TRUE(p.queue_video_packet(2, std::vector<uint8_t>(packet), 0));
                ASSERT_TRUE(p.queue_video_packet(1, std::vector<uint8_t>(sound.begin(), sound.begin() + 188 * 7), 0));
                p.wait_until_idle();
            }
            EXPECT_EQ(p.current_source(), p.stream_of(2));
            EXPECT_EQ(p.source_kind(), vrsk_stream);
            EXPECT_EQ(p.selected_stream(), 2u);
            EXPECT_TRUE(p.is_loaded());
            EXPECT_EQ(rig.source_events().back(), "source vrsk_stream 2");
            std::lock_guard<std::mutex> l(rig.view->m);
            EXPECT_EQ(rig.view->shown_at.size(), decoded);
        }
    }
}
