// Joined sessions against the local test service: scripted b2s frames reach
// the record, the listeners and the status snapshot; chat answers; the
// talkback registry; the per-session pull; releasing clients.
#include <gtest/gtest.h>

#include <thread>

#include "rc_service_fixture.h"
#include "support/alloc_probe.h"
#include "support/captured_log.h"

namespace {

using namespace rc_test;

// Empty subclass so every TEST_F below runs under one suite name; each test inherits the fixture's
// SetUp, which resets the service to sessions s1 and s2, builds the processor and attaches the
// recording GUI before the body runs.
class rc_service_t : public rc_service_fixture_t {};

// Walks a table of rows against one joined session. Each row goes through exchange, which waits
// for the second mute-off sentinel's line, so the row's frames, sent before it in the same
// command, are expected to be handled before its lines and status are checked.
TEST_F(rc_service_t, scripted_frames_reach_record_listeners_and_status) {
    const int32_t id = join();
    ASSERT_NE(id, 0);
    const std::string s = std::to_string(id);
    // The first joined session is expected to take the colour "#0073FF"; the leaving test further
    // down checks that the same colour is handed out again once freed.
    EXPECT_EQ(rp_->session_color(id), "#0073FF");
    EXPECT_EQ(rp_->session_status(id).status_text, "Waiting for Transmitter");

    // One step of the table: what labels the SCOPED_TRACE, frames are sent in order, each entry of
    // lines must appear among the GUI lines recorded since the row cleared the GUI, and check then
    // inspects the status snapshot.
    struct row_t {
        const char* what;
        json frames;
        std::vector<std::string> lines;  // each must appear among the new lines
        std::function<void(const rc_session_status_t&)> check;
    };
    // Rows build on each other and must stay in this order: the format alone leaves the session
    // inactive, the outputs row then makes it stream, and the password rows assume the request
    // came first.
    const std::vector<row_t> rows = {
        {"format", {text_frame(pcm_format)}, {"format " + s + " out2 2"},
         [&](const rc_session_status_t& st) {
             EXPECT_EQ(rp_->session_output_id(id), "out2");
             EXPECT_TRUE(st.has_audio_format);
             // With a format but no outputs list yet, the session is still inactive and keeps the
             // waiting text.
             EXPECT_TRUE(st.inactive);
             EXPECT_EQ(st.status_text, "Waiting for Transmitter");
         }},
        {"outputs: streaming", {text_frame(one_output)}, {"outputs " + s + " 1", "status " + s},
         [&](const rc_session_status_t& st) {
             EXPECT_TRUE(st.streaming);
             EXPECT_FALSE(st.disconnected);
             EXPECT_EQ(st.num_streams, 1);
             EXPECT_EQ(st.status_text, "connected");
         }},
        {"session name", {text_frame({{"message_type", "s2b_session_name"}, {"session_name", "Live"}})},
         {"status " + s},
         [&](const rc_session_status_t& st) {
             EXPECT_EQ(st.session_name, "Live");
             EXPECT_TRUE(st.has_session_name);
             // Naming the session also files its link under that name, so
             // recent_session_link("Live") returns the same URL that join built.
             EXPECT_EQ(rp_->recent_session_link("Live"), link());
         }},
        {"latency", {text_frame({{"message_type", "s2b_latency"}, {"latency", 0.25}})}, {"latency " + s + " 0.250000"},
         [&](const rc_session_status_t& st) { EXPECT_DOUBLE_EQ(st.latency, 0.25); }},
        {"mute (the closing sentinel unmutes)", {text_frame({{"message_type", "s2b_mute"}, {"is_muted", true}})},
         {"mute " + s + " 1"}, [&](const rc_session_status_t& st) { EXPECT_FALSE(st.muted_by_transmitter); }},
        {"MIDI output", {text_frame({{"message_type", "s2b_midi_output_changed"}, {"new_output_id", "m2"}})},
         {"midi_output " + s + " m2"},
         [&](const rc_session_status_t&) { EXPECT_EQ(rp_->session_midi_output_id(id), "m2"); }},
        {"remote recording off", {text_frame({{"message_type", "s2a_disable_remote_recorder"}, {"value", true}})},
         {"recorder " + s}, [&](const rc_session_status_t& st) { EXPECT_TRUE(st.remote_recorder_disabled); }},
        {"password asked: the stored digest goes out", {text_frame({{"message_type", "s2b_requires_password"}})},
         {"status " + s},
         [&](const rc_session_status_t& st) { EXPECT_TRUE(st.password_required); }},
        {"wrong password", {text_frame({{"message_type", "s2b_session_verify_result"}})}, {"status " + s},
         [&](const rc_session_status_t& st) {
             EXPECT_TRUE(st.wrong_password);
             EXPECT_TRUE(st.error);
             EXPECT_EQ(st.status_text, "wrong password!");
         }},
        {"right password", {text_frame({{"message_type", "s2b_session_verify_result"}, {"result", true}})},
         {"status " + s},
         [&](const rc_session_status_t& st) {
             EXPECT_FALSE(st.error);
             EXPECT_EQ(st.status_text, "connected, session password matches");
         }},
    };
    // Clearing the GUI per row keeps earlier rows' lines from satisfying this row's expectations.
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.what);
        gui_.clear();
        // A braced single-frame row may or may not already be a JSON array, so a non-array is
        // wrapped here before exchange, which asserts it gets an array.
        exchange(id, row.frames.is_array() ? row.frames : json::array({row.frames}));
        const auto lines = gui_.lines();
        for (const std::string& want : row.lines)
            EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
        row.check(rp_->session_status(id));
    }
}

// The limit message is followed only by a format, so the session never streams and the limit error
// is expected to show in place of the waiting text.
TEST_F(rc_service_t, the_connection_limit_shows_when_not_streaming) {
    const int32_t id = join();
    exchange(id, json::array({text_frame({{"message_type", "s2b_limit_connections_reached"}}), text_frame(pcm_format)}));
    const rc_session_status_t st = rp_->session_status(id);
    EXPECT_TRUE(st.inactive);
    EXPECT_TRUE(st.error);
    EXPECT_EQ(st.status_text, "connection limit reached");
}

TEST_F(rc_service_t, chat_introductions_are_answered_per_case) {
    const int32_t id = join();
    // app_message takes the session id unsigned, the same id join returned.
    const uint32_t u = static_cast<uint32_t>(id);
    // Straight into the event slot: the answer goes out on the client.
    rp_->app_message(u, {{"message_type", "s2a_chat_introduce"}, {"user_web_id", "w1"}});
    ASSERT_TRUE(wait_for([&] { return sent_chats().size() == 1; }));
    // The exact text is compared, with keys in sorted order; before any name is set the display
    // name goes out as "Unknown".
    EXPECT_EQ(sent_chats()[0]["text"],
              R"({"message_type":"b2s_chat_introduce","user_meta":{"display_name":"Unknown"},"user_web_id":"w1"})");
    // The first introduction stores its id w1 as the processor's user id.
    EXPECT_EQ(rp_->get_user_id(), "w1");

    // A stored id: the answer carries it as the new id.
    rp_->app_message(u, {{"message_type", "s2a_chat_introduce"}, {"user_web_id", "w9"}});
    // An introduction with another id (w9) is answered with the stored w1 as new_user_web_id, so
    // the second sent chat carries both.
    ASSERT_TRUE(wait_for([&] { return sent_chats().size() == 2; }));
    EXPECT_EQ(sent_chats()[1]["text"],
              R"({"message_type":"b2s_chat_introduce","new_user_web_id":"w1","user_meta":{"display_name":"Unknown"},"user_web_id":"w9"})");

    // A display name for the stored id: taken, nothing sent.
    rp_->app_message(u, {{"message_type", "s2a_chat_introduce"}, {"user_web_id", "w1"},
                         {"user_meta", {{"display_name", "Ann"}}}});
    // The counts of 3 and 4 that follow cover only the re-introduction and the wire case, so this
    // name-only introduction for the stored id is expected to send nothing.
    EXPECT_EQ(rp_->user_name(), "Ann");
    // Re-introduction after a typed name goes to every session.
    rp_->set_user_name("Bea", true);
    ASSERT_TRUE(wait_for([&] { return sent_chats().size() == 3; }));
    EXPECT_EQ(sent_chats()[2]["text"],
              R"({"message_type":"b2s_chat_introduce","user_meta":{"display_name":"Bea"},"user_web_id":"w1"})");
    // Through the wire as well: the client hands chat frames to the slot.
    exchange(id, json::array({text_frame({{"message_type", "s2a_chat_introduce"}, {"user_web_id", "w1"}})}));
    ASSERT_TRUE(wait_for([&] { return sent_chats().size() == 4; }));
    EXPECT_EQ(sent_chats()[3]["text"],
              R"({"message_type":"b2s_chat_introduce","new_user_web_id":"w1","user_meta":{"display_name":"Bea"},"user_web_id":"w1"})");
}

// Collects what a talkback reader sees.
class reader_sink_t : public tb_session_reader_sink_it {
public:
    // Called by the reader, possibly from another thread, so the list is replaced and the call
    // counted under the mutex.
    void sessions_changed(const std::vector<tb_session_info_t>& s) override {
        std::lock_guard<std::mutex> l(mutex);
        last = s;
        ++changes;
    }
    // Returns a copy taken under the lock, so callers can scan it while the reader keeps
    // publishing.
    std::vector<tb_session_info_t> snapshot() {
        std::lock_guard<std::mutex> l(mutex);
        return last;
    }
    std::mutex mutex;
    std::vector<tb_session_info_t> last;
    int changes = 0;
};

// The reader is created before join so it sees the session being published as well as withdrawn.
TEST_F(rc_service_t, the_streaming_session_is_published_and_withdrawn) {
    reader_sink_t sink;
    auto reader = make_session_reader(&sink, env_->segments.opener(), "tb");
    const int32_t id = join();
    exchange(id, json::array({text_frame(pcm_format), text_frame(one_output),
                  text_frame({{"message_type", "s2b_session_name"}, {"session_name", "Live"}})}));
    // The processor's own entry is recognised as a receiver row (not a transmitter) with an empty
    // reporter id for session s1 under its name.
    auto published = [&] {
        for (const auto& r : sink.snapshot())
            if (r.sess_id == "s1" && r.sess_name == "Live" && !r.is_transmitter && r.reporter_id.empty()) return true;
        return false;
    };
    ASSERT_TRUE(wait_for(published));
    EXPECT_EQ(sink.snapshot().at(0).server_url, service().base_url());
    // command returns an int; comparing it to true checks for 1. Without a "session" key the close
    // goes to every connection.
    ASSERT_EQ(service().command({{"cmd", "b2s_close"}, {"code", 1000}}), true);
    // Withdrawal is seen as the first published entry having an empty session id.
    ASSERT_TRUE(wait_for([&] {
        auto s = sink.snapshot();
        return !s.empty() && s[0].sess_id.empty();
    }));
    // Drops the reader explicitly while the sink and the processor are still alive.
    reader.reset();
}

TEST_F(rc_service_t, the_pull_matches_the_session_channels_to_the_range) {
    const int32_t id = join();
    const int c = 4;
    // Four channels for two seconds, channel k at the level (k + 1) / 16, so channel 0 carries
    // 0.0625.
    ASSERT_TRUE(stream_pcm("s1", c, 2.0));
    ASSERT_TRUE(wait_for([&] { return rp_->is_session_streaming(id); }));
    ASSERT_EQ(rp_->session_audio_format(id).first.num_channels, c);

    const uint32_t frames_per_block = 256;
    // Eight buffers, more than any range pulled below, so channels past the range must keep the
    // 9.0 fill and show that they were left untouched.
    std::vector<std::vector<float>> buffers(8, std::vector<float>(frames_per_block));
    std::vector<float*> ptrs;
    for (auto& b : buffers) ptrs.push_back(b.data());
    shared::block_time_t t{};
    // Each pull refills every buffer with 9.0 and moves the block time by 5333 µs, about one
    // 256-frame block at 48 kHz (256 / 48000 s = 5.333 ms).
    auto pull = [&](uint32_t n) {
        for (auto& b : buffers) std::fill(b.begin(), b.end(), 9.0f);
        t.perf_us += 5333;
        t.wall_us += 5333;
        rp_->audio_block_begin();
        rp_->pull_session_audio(id, ptrs.data(), n, frames_per_block, t);
        rp_->audio_block_end();
    };
    // Past the pre-roll (0.5 s): the constant levels arrive.
    ASSERT_TRUE(wait_for([&] {
        // Polls until the last frame of channel 0 holds the constant level 1/16, which shows audio
        // has made it past the pre-roll.
        pull(uint32_t(c));
        return buffers[0][frames_per_block - 1] == 1.0f / 16.0f;
    }));
    struct case_t {
        uint32_t n;
        const char* what;
    };
    for (const case_t& k : {case_t{4, "c = n"}, case_t{6, "c = 4 of a range of 6: the rest silent"},
                            case_t{2, "c = 4 into a range of 2: the surplus dropped"}}) {
        SCOPED_TRACE(k.what);
        pull(k.n);
        for (uint32_t ch = 0; ch < 8; ++ch) {
            // Channel ch gets its level if it is inside both the range and the session's channels,
            // silence if it is only inside the range, and stays 9.0 otherwise. For n = 6: channels
            // 0..3 hold 1/16..4/16, 4 and 5 are 0, 6 and 7 stay 9. For n = 2: channels 0 and 1
            // hold levels, 2..7 stay 9.
            const float want = ch < std::min<uint32_t>(k.n, uint32_t(c)) ? float(ch + 1) / 16.0f : ch < k.n ? 0.0f : 9.0f;
            EXPECT_EQ(buffers[ch][0], want) << "channel " << ch;
            EXPECT_EQ(buffers[ch][frames_per_block - 1], want) << "channel " << ch;
        }
    }
    // No allocation while the session fits its range.
    pull(4);
    {
        // The probe counts allocations made while it is in scope; report describes them when the
        // count is not zero.
        test::alloc_probe_t probe;
        for (int i = 0; i < 20; ++i) pull(6);
        EXPECT_EQ(probe.count(), 0u) << probe.report();
    }
}

TEST_F(rc_service_t, a_client_the_audio_thread_holds_is_released_on_the_gui_tick) {
    const int32_t id = join();
    // A weak pointer watches the client's lifetime without holding it.
    std::weak_ptr<ws_client_recv_t> watch = rp_->session_client(id);
    // The audio thread's copies of the block's records and of the client.
    rp_->audio_block_begin();
    auto held = rp_->session_client(id);
    rp_->remove_session(id);
    EXPECT_FALSE(watch.expired());
    // A GUI tick while the block is still open must not free the removed client.
    env_->tick();
    EXPECT_FALSE(watch.expired()) << "released while the audio thread holds it";
    held.reset();
    // Ending the block after dropping held must not free it either: release is left to the GUI
    // tick.
    rp_->audio_block_end();
    EXPECT_FALSE(watch.expired()) << "released on the audio thread";
    // Ticks until nothing is retired; only then is the client gone.
    EXPECT_TRUE(release_retired());
    EXPECT_TRUE(watch.expired());
}

// A session left while connected: its colour is free at once, and the
// status its closing client still reports afterwards finds nothing to free
// and is no error.
TEST_F(rc_service_t, leaving_a_connected_session_frees_its_colour_once_without_an_error) {
    const int32_t id = join();
    ASSERT_EQ(rp_->session_color(uint32_t(id)), "#0073FF");
    // Captures log output for the rest of the test, so the text can be searched once the client
    // has closed.
    test::captured_log_t log;
    rp_->remove_session(id);
    // The colour is freed at the moment of removal, before any tick.
    EXPECT_EQ(rp_->session_color(uint32_t(id)), "");
    ASSERT_TRUE(release_retired());
    // The status the closing client reports after removal must not log a missing session.
    EXPECT_EQ(log.text().find("expected session not found"), std::string::npos) << log.text();
    // The next session gets the same colour, which shows the freed one went back to the pool.
    const int32_t next = join("s2");
    EXPECT_EQ(rp_->session_color(uint32_t(next)), "#0073FF");
}

}  // namespace

namespace {

TEST_F(rc_service_t, page_status_block_and_lists_of_a_streaming_session) {
    const int32_t id = join();
    json format = pcm_format;
    // A sample rate of 44100 is expected to show as "44.1 kHz" in the snapshot.
    format["sample_rate"] = 44100;
    // The outputs arrive with B first; the expected list puts out2 first, and streams_num counts
    // both. The latency of 1.234 is expected as "1.23 sec".
    exchange(id, json::array({text_frame(format),
                              text_frame({{"message_type", "s2a_outputs"},
                                          {"outputs",
                                           {{{"id", "B"}, {"name", "Second"}, {"base_num", 2}},
                                            {{"id", "out2"}, {"name", "Main"}, {"base_num", 0}}}}}),
                              text_frame({{"message_type", "s2b_session_name"}, {"session_name", "Live"}}),
                              text_frame({{"message_type", "s2b_latency"}, {"latency", 1.234}})}));
    ASSERT_TRUE(wait_for([&] { return rp_->is_session_streaming(id); }));
    const std::string host = service().host_port();
    const json streams = json::parse(R"([{"element_name":"Main","element_value":"out2"},
                                          {"element_name":"Second","element_value":"B"}])");
    // Connected, approved (no approval asked), not muted by the transmitter.
    rp_->app_message(static_cast<uint32_t>(id), {{"message_type", "s2a_chat_alter_user"}, {"user_web_id", ""},
                                                 {"for_authorization", false}});
    // The format's output_id picks the selected stream, the raw 24-bit codec shows as "PCM 24",
    // and the connected state uses a transparent background with the session colour as text
    // colour.
    json want = {{"available_streams", streams},
                 {"codec_name", "PCM 24"},
                 {"host_name", host},
                 {"info_message_background_color", "#00000000"},
                 {"info_message_color", "#0073FF"},
                 {"info_message_text_left", "Connected"},
                 {"info_message_text_right", ""},
                 {"latency", "1.23 sec"},
                 {"sample_rate", "44.1 kHz"},
                 {"selected_audio_stream", "out2"},
                 {"session_color", "#0073FF"},
                 {"session_name", "Live"},
                 {"session_unique_id", id},
                 {"stream_muted", false},
                 {"streams_num", 2}};
    EXPECT_EQ(rp_->session_status_json(id), want);
    // The all-sessions snapshot is the same row inside an array of one.
    EXPECT_EQ(rp_->sessions_status_json(), json::array({want}));

    // The transmitter mutes; then approval is asked and not given.
    ASSERT_TRUE(send_frames(json::array({text_frame({{"message_type", "s2b_mute"}, {"is_muted", true}})})));
    ASSERT_TRUE(wait_for([&] { return rp_->session_status(id).muted_by_transmitter; }));
    EXPECT_EQ(rp_->session_status_json(id)["info_message_text_left"], "No Streaming. Waiting for Stream to Start ...");
    // Approval asked and not given: the approval text is expected even though the transmitter
    // still mutes, and the colours swap to the session colour as background with dark text.
    rp_->app_message(static_cast<uint32_t>(id), {{"message_type", "s2a_chat_alter_user"}, {"user_web_id", ""},
                                                 {"for_authorization", true}, {"auth_status", false}});
    const json waiting = rp_->session_status_json(id);
    EXPECT_EQ(waiting["info_message_text_left"],
              "Connected to Session. Please Wait for Approval from Remote Transmitter");
    EXPECT_EQ(waiting["info_message_background_color"], "#0073FF");
    EXPECT_EQ(waiting["info_message_color"], "#1D1D1D");

    EXPECT_EQ(rp_->sessions_list_json(false), json::parse(R"([{"element_name":"Live","element_value":)" +
                                                          std::to_string(id) + "}]"));
    const std::string s = std::to_string(id);
    // MIDI sources start with "None" at "0", then the session's name as a row with the value
    // "DISABLED", then each output indented two spaces with the value "<id>_<output id>".
    EXPECT_EQ(rp_->midi_sources_json(),
              json::parse(R"([{"element_name":"None","element_value":"0"},
                              {"element_name":"Live","element_value":"DISABLED"},
                              {"element_name":"  Main","element_value":")" + s + R"(_out2"},
                              {"element_name":"  Second","element_value":")" + s + R"(_B"}])"));
}

TEST_F(rc_service_t, the_time_code_source_follows_streaming_sessions) {
    const int32_t a = join("s1");
    const int32_t b = join("s2");
    // 0 means no time code source while no session streams.
    EXPECT_EQ(rp_->mtcg_source_session(), 0);
    // Format plus one output is enough to make s2 stream; it becomes the source as the first
    // streaming session.
    ASSERT_TRUE(announce_pcm("s2", 2));
    ASSERT_TRUE(wait_for([&] { return rp_->mtcg_source_session() == b; })) << "the first streaming session";
    ASSERT_TRUE(announce_pcm("s1", 2));
    ASSERT_TRUE(wait_for([&] { return rp_->is_session_streaming(a); }));
    EXPECT_EQ(rp_->mtcg_source_session(), b) << "kept while it streams";
    // The source stops streaming: it stays the source (its generator stops).
    ASSERT_EQ(service().command({{"cmd", "b2s_close"}, {"code", 1000}, {"session", "s2"}}), true);
    ASSERT_TRUE(wait_for([&] { return !rp_->is_session_streaming(b); }));
    EXPECT_EQ(rp_->mtcg_source_session(), b);
    // Removing it leaves none until a streaming session's next status change.
    rp_->remove_session(b);
    EXPECT_EQ(rp_->mtcg_source_session(), 0);
    // A session name change on the still streaming s1 is the status change that makes it the
    // source.
    ASSERT_TRUE(send_frames(json::array({text_frame({{"message_type", "s2b_session_name"}, {"session_name", "A"}})}),
                            "s1"));
    ASSERT_TRUE(wait_for([&] { return rp_->mtcg_source_session() == a; }));
}

// Two threads report status changes for both sessions in a loop while this thread flips the time
// code settings, moves the source and reads a status row 50 times; the test checks that this
// finishes and leaves a clean state.
TEST_F(rc_service_t, status_changes_of_two_sessions_at_once_while_the_gui_changes_settings) {
    const int32_t a = join("s1");
    const int32_t b = join("s2");
    mtc_settings_t on = rp_->mtc_settings();
    on.is_on = true;
    rp_->set_mtc_settings(on);
    std::atomic<bool> stop{false};
    auto statuses = [&](int32_t id) {
        while (!stop.load()) rp_->connection_status_changed(static_cast<uint32_t>(id));
    };
    std::thread ta(statuses, a), tb(statuses, b);
    for (int i = 0; i < 50; ++i) {
        on.is_on = (i % 2) == 0;
        rp_->set_mtc_settings(on);
        // i % 3 == 0 picks a (i = 0, 3, 6, ...), every other i picks b.
        rp_->set_mtcg_source_session(i % 3 == 0 ? a : b);
        rp_->session_status_json(a);
    }
    // The threads are stopped and joined before removal, so no status report runs on a session
    // being removed.
    stop = true;
    ta.join();
    tb.join();
    rp_->remove_session(a);
    rp_->remove_session(b);
    EXPECT_EQ(rp_->joined_session_count(), 0);
}

// The session's row and the listeners follow what arrives: a second
// without audio from a session that plays shows it stalled, the next packet
// shows it playing again; a session whose audio the transmitter or the
// service holds back (muted, waiting for approval or for its password) is
// never stalled. Time is the processor's steady clock, moved by hand.
TEST_F(rc_service_t, a_playing_session_without_audio_for_a_second_is_shown_stalled_until_audio_comes) {
    const int32_t id = join();
    const std::string flow = "flow " + std::to_string(id);
    ASSERT_TRUE(stream_pcm("s1", 2, 0.1));
    // Approval with no authorization step, so the session shows "Connected" and audio is due.
    rp_->app_message(static_cast<uint32_t>(id), {{"message_type", "s2a_chat_alter_user"}, {"user_web_id", ""},
                                                 {"for_authorization", false}});
    // Every packet sent must be in before the clock moves: one still on its
    // way would count as audio arriving during the second.
    const uint64_t sent = pcm_packets(2, 0.1).size();
    ASSERT_TRUE(wait_for([&] {
        auto client = rp_->session_client(id);
        return rp_->is_session_streaming(id) && client && client->audio_packets_received() >= sent;
    }));
    auto row = [&] { return rp_->session_status_json(id)["info_message_text_left"].get<std::string>(); };
    // steady counts nanoseconds, so ms is scaled by 1'000'000 before the tick.
    auto after = [&](int64_t ms) {
        env_->steady += ms * 1'000'000;
        env_->tick();
    };
    gui_.clear();
    // A tick at the start time, so the next 999 ms are measured from it.
    after(0);
    after(999);
    EXPECT_EQ(row(), "Connected") << "stalled before a second passed";
    EXPECT_EQ(gui_.count(flow), 0u);
    // 999 + 1 = 1000 ms without audio: the session is expected to turn stalled exactly at one
    // second.
    after(1);
    EXPECT_TRUE(rp_->session_status(id).audio_stalled);
    const json stalled = rp_->session_status_json(id);
    EXPECT_EQ(stalled["info_message_text_left"], "No Audio. Waiting for Stream to Resume ...");
    EXPECT_EQ(stalled["info_message_background_color"], "#0073FF") << "shown like the other waiting states";
    EXPECT_EQ(stalled["info_message_color"], "#1D1D1D");
    // Five more seconds still leave one flow line, so the change is reported once, not on every
    // tick.
    after(5000);
    EXPECT_EQ(gui_.count(flow), 1u) << "told once per change";

    // Audio again: the next tick shows it playing.
    const uint64_t before = rp_->session_client(id)->audio_packets_received();
    // 0.02 s is int(0.02 * 48000 / 960) = 1 block, waited for in full before the next tick.
    ASSERT_TRUE(send_pcm("s1", 2, 0.02));
    const uint64_t resent = pcm_packets(2, 0.02).size();
    ASSERT_TRUE(wait_for([&] { return rp_->session_client(id)->audio_packets_received() >= before + resent; }));
    // The first tick after audio arrives shows it playing and reports a second flow line.
    after(33);
    EXPECT_FALSE(rp_->session_status(id).audio_stalled);
    EXPECT_EQ(row(), "Connected");
    EXPECT_EQ(gui_.count(flow), 2u);

    // States in which no audio is due: never stalled, however long.
    struct case_t {
        const char* what;
        std::function<void()> enter;
        std::string text;
    };
    const std::vector<case_t> cases = {
        {"muted by the transmitter",
         [&] { ASSERT_TRUE(send_frames(json::array({text_frame({{"message_type", "s2b_mute"}, {"is_muted", true}})}))); },
         "No Streaming. Waiting for Stream to Start ..."},
        {"waiting for approval",
         [&] {
             rp_->app_message(static_cast<uint32_t>(id), {{"message_type", "s2a_chat_alter_user"}, {"user_web_id", ""},
                                                          {"for_authorization", true}, {"auth_status", false}});
         },
         "Connected to Session. Please Wait for Approval from Remote Transmitter"},
    };
    // Cases run in order without undoing the previous one, so the approval case runs while still
    // muted and its text is expected to take precedence, as in the page status test.
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        gui_.clear();
        c.enter();
        ASSERT_TRUE(wait_for([&] { return row() == c.text; })) << row();
        // A baseline tick and then three seconds: long past the stall limit, yet neither a stall
        // nor a flow line is expected.
        after(0);
        after(3000);
        EXPECT_FALSE(rp_->session_status(id).audio_stalled);
        EXPECT_EQ(row(), c.text);
        EXPECT_EQ(gui_.count(flow), 0u);
    }
}

}  // namespace

namespace {

// The discovery result decides the status text before the connection does.
// The service drops the connection and cannot be reached for a while: the
// row keeps the session's name and the streaming server's "host:port" (no
// placeholder host, no empty name, not the link's host, which names the
// service and may lack the port) until the service names them again. The
// link here names the service as "localhost", the service the server as
// 127.0.0.1.
TEST_F(rc_service_t, while_the_service_is_out_of_reach_the_row_keeps_the_sessions_name_and_host) {
    rp_->connect_to_link("https://localhost:" + std::to_string(service().port()) + "/sessions/?sess_id=s1#out1");
    ASSERT_EQ(rp_->session_ids().size(), 1u);
    const int32_t id = rp_->session_ids()[0];
    ASSERT_TRUE(wait_for([&] { return status(id) & ws_client_recv_t::status_connected; }));
    exchange(id, json::array({text_frame(pcm_format), text_frame(one_output),
                              text_frame({{"message_type", "s2b_session_name"}, {"session_name", "Live"}})}));
    ASSERT_TRUE(wait_for([&] { return rp_->is_session_streaming(id); }));
    const std::string host = service().host_port();
    EXPECT_EQ(rp_->session_status_json(id)["session_name"], "Live");
    EXPECT_EQ(rp_->session_status_json(id)["host_name"], host);

    // Out of reach: the connection drops, discovery and upgrade fail.
    ASSERT_TRUE(service().add_rule({{"match", {{"endpoint", "find_agent"}}}, {"reply", {{"close", true}}}}));
    ASSERT_TRUE(service().set("b2s_refuse", 503));
    // Code 1001 closes the connection; the wait below holds until the client is disconnected and
    // its discovery has failed.
    ASSERT_EQ(service().command({{"cmd", "b2s_close"}, {"code", 1001}}), true);
    ASSERT_TRUE(wait_for([&] {
        auto client = rp_->session_client(id);
        return client && !(client->get_status() & ws_client_recv_t::status_connected) &&
               client->get_discover_block().failed;
    }));
    const rc_session_status_t out = rp_->session_status(id);
    // The snapshot no longer has a session name, yet the row keeps "Live" and the server's host,
    // not "localhost".
    EXPECT_FALSE(out.has_session_name);
    const json row = rp_->session_status_json(id);
    EXPECT_EQ(row["session_name"], "Live");
    EXPECT_EQ(row["host_name"], host) << "not the link's host";

    // Back: the service's own names again.
    ASSERT_EQ(service().command({{"cmd", "rules_clear"}}), true);
    // Setting b2s_refuse to null lets upgrades through again, so the client reconnects by itself.
    ASSERT_TRUE(service().set("b2s_refuse", nullptr));
    ASSERT_TRUE(wait_for([&] { return status(id) & ws_client_recv_t::status_connected; }));
    // A new name from the service replaces the one the row kept.
    exchange(id, json::array({text_frame({{"message_type", "s2b_session_name"}, {"session_name", "Renamed"}})}));
    EXPECT_EQ(rp_->session_status_json(id)["session_name"], "Renamed");
    EXPECT_EQ(rp_->session_status_json(id)["host_name"], host);
}

TEST_F(rc_service_t, discovery_results_in_the_status_snapshot) {
    struct case_t {
        const char* what;
        json sessions;
        std::string text;
        // Expected status text and the error, waiting-for-transmitter and update-available flags
        // for one discovery reply.
        bool error, waiting, update;
    };
    // No entry for s1 means no transmitter yet; status 426 with update info is an error that shows
    // the update message; update info alone shows its message without an error.
    const std::vector<case_t> cases = {
        {"no transmitter yet", json::object(), "Waiting for Transmitter", true, true, false},
        {"update required",
         {{"s1", {{"http_status", 426}, {"update_info", {{"update_available", true}, {"update_message", "Update now"},
                                                         {"update_link", "https://u.example/"}}}}}},
         "Update now", true, false, true},
        {"update offered",
         {{"s1", {{"update_info", {{"update_available", true}, {"update_message", "New version"}}}}}},
         "New version", false, false, true},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case resets the service with its own sessions map, replacing the one SetUp
        // installed.
        ASSERT_TRUE(service().reset({{"sessions", c.sessions}}));
        rp_->connect_to_link(link());
        const int32_t id = rp_->session_ids().back();
        // Before the reply the text is the same "Waiting for Transmitter" of a
        // client without a result: wait for the flags too.
        ASSERT_TRUE(wait_for([&] {
            const rc_session_status_t st = rp_->session_status(id);
            return st.status_text == c.text && st.error == c.error && st.waiting_for_transmitter == c.waiting &&
                   st.update_available == c.update;
        })) << rp_->session_status(id).status_text;
        const rc_session_status_t st = rp_->session_status(id);
        EXPECT_EQ(st.error, c.error);
        EXPECT_EQ(st.waiting_for_transmitter, c.waiting);
        EXPECT_EQ(st.update_available, c.update);
        // Removing and releasing the session before the next case means session_ids().back() picks
        // only that case's new session.
        rp_->remove_session(id);
        ASSERT_TRUE(release_retired());
    }
}

}  // namespace
