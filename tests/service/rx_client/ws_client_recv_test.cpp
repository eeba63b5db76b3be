/*
 * Runs ws_client_recv_t against the scripted service of service_test_t. reset and set shape what
 * discovery answers, add_rule changes single replies, and command sends frames to the connected
 * client or closes it. log_of reads back what the service saw, from discovery requests to opened
 * and closed connections and the client's own messages. recording_recv_events_t records each
 * callback as a short string. exchange fences a batch of frames between two mute-off sentinels so
 * each table row sees only its own events. A subclass injects the performance and wall clocks so
 * pull_audio can be driven block by block at exact times.
 */
#include "service/rx_client/ws_client_recv.h"

#include "codecs/codec_factory.h"
#include "codecs/codec_test_support.h"
#include "foundation/digest.h"
#include "foundation/text.h"
#include "service/rx_client/recording_recv_events.h"
#include "service/service_fixture.h"
#include "service/ws_endpoint/ws_tls_endpoint.h"
#include "support/captured_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace {

using service_test::recording_recv_events_t;
using service_test::run_loop_until;
using nlohmann::json;

// Passed to the client and set as the session the recorder expects. TearDown fails the test if any
// callback carried another number.
constexpr uint32_t session_number = 7;

// Frames for the service's b2s_send. "text" carries a JSON message and "binary" carries base64
// bytes. The tests also use "raw" for text that is not serialized JSON, and filler entries of a
// given size.
json text_frame(const json& message) { return {{"text", message}}; }

json binary_frame(const std::vector<uint8_t>& bytes)
{
    return {{"binary", shared::base64_encode(bytes.data(), int32_t(bytes.size()))}};
}

class ws_client_recv_test_t : public service_test::service_test_t {
protected:
    // The output and the MIDI output share an id by default. The connection test sets another MIDI
    // id so the change message goes out.
    void SetUp() override
    {
        service_test_t::SetUp();
        events_.expected_session = session_number;
        info_.sess_id = "s1";
        info_.output_id = "out1";
        info_.midi_output_id = "out1";
        info_.server_url = service().base_url();
    }
    void TearDown() override
    {
        // The client is destroyed first, so no callback reaches events_ after the wrong-session
        // check or during the service's own teardown.
        client_.reset();
        EXPECT_FALSE(events_.wrong_session);
        service_test_t::TearDown();
    }

    // timing holds the reconnect period and the ping period, as the tests use it. 100 ms against a
    // 1200 ms discovery reply counts as 12 reconnect periods, and {100, 100} gives pings every 100
    // ms. The default 60 s ping period keeps pings out of short tests.
    void start(ws_client_recv_t::timing_t timing = {std::chrono::milliseconds(150), std::chrono::milliseconds(60000)},
               recv_clocks_t clocks = {})
    {
        ws_client_recv_t::options_t options;
        client_ = std::make_unique<ws_client_recv_t>(session_number, config_, &events_, info_, options, timing,
                                                     std::move(clocks));
    }
    // Runs the test loop until the condition holds, for at most 20 s. Every asynchronous step in
    // these tests is awaited through it.
    bool wait_for(const std::function<bool()>& done) { return run_loop_until(done, std::chrono::seconds(20)); }
    // Returns false while there is no client, so it can be polled across resets.
    bool connected() { return client_ && (client_->get_status() & ws_client_recv_t::status_connected); }

    // Sends frames between two mute-off sentinels and returns the events the
    // frames caused. The leading one keeps out what an earlier step still
    // reports late (the status change that follows the connection).
    std::vector<std::string> exchange(const json& frames)
    {
        events_.clear();
        // The sentinel's own event is "mute:0". between() hands back what was recorded from one
        // such event to the next.
        const json sentinel = text_frame({{"message_type", "s2b_mute"}, {"is_muted", false}});
        json all = json::array({sentinel});
        for (const json& f : frames)
            all.push_back(f);
        all.push_back(sentinel);
        // All frames go in one command, so the sentinels and the frames reach the client as one
        // batch in order.
        EXPECT_EQ(service().command({{"cmd", "b2s_send"}, {"frames", all}}), 1);
        std::vector<std::string> got;
        EXPECT_TRUE(wait_for([&] { return events_.between("mute:0", got); }));
        return got;
    }

    // Sends frames in commands of at most ~40 KB (the command channel
    // reads lines of up to 64 KB).
    bool send_frames(const json& frames)
    {
        // A chunk is flushed only when it is non-empty and the next frame would push it past 40000
        // bytes. So a single frame over that size still goes out, alone, in its own command.
        // Frames of 30000 and 15000 bytes go as two commands. Any failed command ends the send
        // with false.
        json chunk = json::array();
        size_t size = 0;
        for (const json& f : frames) {
            const size_t n = f.dump().size();
            if (!chunk.empty() && size + n > 40000) {
                if (service().command({{"cmd", "b2s_send"}, {"frames", chunk}}) != 1)
                    return false;
                chunk = json::array();
                size = 0;
            }
            chunk.push_back(f);
            size += n;
        }
        // An empty frame list sends nothing and counts as success.
        return chunk.empty() || service().command({{"cmd", "b2s_send"}, {"frames", chunk}}) == 1;
    }

    // Binary messages logged under "b2s" have no JSON object, so only the client's text messages
    // are kept, in the order the service logged them.
    std::vector<json> sent_texts()
    {
        std::vector<json> out;
        for (const json& r : service().log_of("b2s"))
            if (r.contains("json") && r["json"].is_object())
                out.push_back(r["json"]);
        return out;
    }

    recording_recv_events_t events_;
    sess_info_t info_;
    std::unique_ptr<ws_client_recv_t> client_;
};

TEST_F(ws_client_recv_test_t, connects_after_discovery_with_the_upgrade_headers)
{
    // One session s1 with default settings lets discovery succeed on the first request.
    ASSERT_TRUE(service().reset({{"sessions", {{"s1", json::object()}}}}));
    info_.midi_output_id = "midi9";
    start();
    ASSERT_TRUE(wait_for([&] { return connected(); }));
    const auto opens = service().log_of("b2s_open");
    ASSERT_EQ(opens.size(), 1u);
    // The path joins the session id and the output id.
    EXPECT_EQ(opens[0]["path"], "/connections/b2s/s1/out1/");
    const json& h = opens[0]["headers"];
    // Version, machine id, process id and the tracker named by discovery (tr-s1 for session s1) go
    // as upgrade headers. No Authorization header is added.
    EXPECT_EQ(h["VT-Plugin-Version"], "867");
    EXPECT_EQ(h["VT-Machine-Id"], config_.machine_id());
    EXPECT_EQ(h["VT-Pid"], std::to_string(getpid()));
    EXPECT_EQ(h["VT-Login-Tracker"], "tr-s1");
    EXPECT_EQ(h["VT-Can-Video"], "1");
    EXPECT_FALSE(h.contains("Authorization"));
    // Telemetry first, then the MIDI output that differs from the output.
    ASSERT_TRUE(wait_for([&] { return sent_texts().size() >= 2; }));
    const auto texts = sent_texts();
    EXPECT_EQ(texts[0]["message_type"], "b2s_telemetry");
    EXPECT_EQ(texts[0]["login_tracker"], "tr-s1");
    EXPECT_TRUE(texts[0]["telemetry"].is_object());
    EXPECT_EQ(texts[1], json({{"message_type", "b2s_change_midi_output"}, {"id", "midi9"}}));
}

TEST_F(ws_client_recv_test_t, server_messages_table)
{
    ASSERT_TRUE(service().reset({{"sessions", {{"s1", json::object()}}}}));
    start();
    ASSERT_TRUE(wait_for([&] { return connected(); }));
    using c = ws_client_recv_t;
    // A valid format for output out2. The with lambda overlays single fields on copies of it to
    // build the overflow and out-of-range rows.
    const json format = {{"message_type", "p2s_audio_format"}, {"sample_rate", 48000}, {"bit_depth", 24},
                         {"is_float", false},  {"num_channels", 2},    {"codec", "raw"},
                         {"bitrate", 0},       {"channel_names", {"L", "R"}}, {"output_id", "out2"}};
    // set_bits must be on and clear_bits off after the row. Every other status bit must be as it
    // was before.
    struct row_t {
        const char* what;
        json frames;
        std::vector<std::string> events;
        uint32_t set_bits = 0;
        uint32_t clear_bits = 0;
    };
    auto with = [](json m, const json& extra) {
        for (auto it = extra.begin(); it != extra.end(); ++it)
            m[it.key()] = it.value();
        return m;
    };
    // Rows run in order on one connection, so later rows and the checks after the loop rely on
    // earlier ones. The repeated latency and sync rows expect no event for the unchanged value.
    // The last format row leaves 128 channels on out3.
    const std::vector<row_t> rows = {
        {"format", {text_frame(format)}, {"format:out2:L,R", "status"}, c::status_format},
        {"outputs: empty name or id and base -1 are left out",
         {text_frame({{"message_type", "s2a_outputs"},
                      {"outputs",
                       {{{"id", "o2"}, {"name", "Two"}, {"base_num", 2}},
                        {{"id", "o1"}, {"name", "One"}, {"base_num", 0}, {"num_channels", 2}, {"flags", "0x10"}},
                        {{"id", ""}, {"name", "x"}, {"base_num", 4}},
                        {{"id", "o3"}, {"name", "Three"}, {"base_num", -1}}}}})},
         {"outputs:o1,o2", "status"}, c::status_outputs},
        {"connection limit: no event", {text_frame({{"message_type", "s2b_limit_connections_reached"}})}, {},
         c::status_connection_limit},
        {"password asked with none stored",
         {text_frame({{"message_type", "s2b_requires_password"}})}, {"password_required"}, c::status_password_required},
        {"wrong password", {text_frame({{"message_type", "s2b_session_verify_result"}})}, {"status"},
         c::status_wrong_password, c::status_password_ok},
        {"right password", {text_frame({{"message_type", "s2b_session_verify_result"}, {"result", true}})}, {"status"},
         c::status_password_ok, c::status_wrong_password},
        {"no password any more", {text_frame({{"message_type", "s2b_requires_password"}, {"requires", false}})},
         {"status"}, 0, c::status_password_required | c::status_password_ok | c::status_wrong_password},
        {"session name", {text_frame({{"message_type", "s2b_session_name"}, {"session_name", "Live"}})}, {"status"},
         c::status_session_name},
        {"latency", {text_frame({{"message_type", "s2b_latency"}, {"latency", 0.25}})}, {"latency:0.25"}},
        {"the same latency again changes nothing", {text_frame({{"message_type", "s2b_latency"}, {"latency", 0.25}})},
         {}},
        {"mute", {text_frame({{"message_type", "s2b_mute"}, {"is_muted", true}})}, {"mute:1"}},
        {"sync with a frame rate",
         {text_frame({{"message_type", "s2b_sync"}, {"sec", 10}, {"eo", 0.5}, {"frate", {{"b", 25}}}})},
         {"sync:0.5", "frame_rate:25"}},
        {"the same sync offset, no frame rate", {text_frame({{"message_type", "s2b_sync"}, {"sec", 11}, {"eo", 0.5}})},
         {"frame_rate:none"}},
        {"chat messages",
         {text_frame({{"message_type", "s2a_chat_alter_user"}}), text_frame({{"message_type", "s2a_chat_introduce"}}),
          text_frame({{"message_type", "s2a_chat_new_user"}}),
          text_frame({{"message_type", "s2a_chat_user_disconnected"}}),
          text_frame({{"message_type", "s2a_chat_list_users"}})},
         {"app:s2a_chat_alter_user", "app:s2a_chat_introduce", "app:s2a_chat_new_user",
          "app:s2a_chat_user_disconnected", "app:s2a_chat_list_users"}},
        {"transport: known, ignored", {text_frame({{"message_type", "p2s_transport"}})}, {}},
        {"clock reset and clock",
         {text_frame({{"message_type", "s2b_clock_rst_time"}, {"daw", "d"}, {"sec", 1}, {"nsec", 0},
                      {"net_lat_sec", 0}, {"net_lat_nsec", 5000000}, {"sr", 48000}, {"smp", 100}}),
          text_frame({{"message_type", "s2b_clock"}, {"daw", "d"}, {"sec", 1}, {"nsec", 0}, {"smp", 1000}, {"bs", 256}})},
         {}},
        {"latency measurement (answer checked below)",
         {text_frame({{"message_type", "s2b_measure_latency"}, {"sec", 5}, {"nsec", 7}})}, {}},
        {"remote recorder", {text_frame({{"message_type", "s2a_disable_remote_recorder"}, {"value", true}})},
         {"recorder:1"}},
        {"output change confirmed", {text_frame({{"message_type", "s2b_output_changed"}})}, {}},
        {"MIDI output", {text_frame({{"message_type", "s2b_midi_output_changed"}, {"new_output_id", "m2"}})},
         {"midi_output:m2"}},
        {"MIDI output without id: ignored", {text_frame({{"message_type", "s2b_midi_output_changed"}})}, {}},
        {"channel names",
         {text_frame({{"message_type", "s2b_channel_names"},
                      {"channel_names", {{{"index", 0}, {"name", "Kick"}}, {{"index", 1}, {"name", "Snare"}}}}})},
         {"names:Kick,Snare"}},
        {"MIDI", {text_frame({{"message_type", "p2s_midi"}, {"bytes", "90407f"}})}, {"midi:90407f"}},
        {"video control messages wait for playback",
         {text_frame({{"message_type", "s2b_video_format"}}), text_frame({{"message_type", "s2b_video_was_sought"}})},
         {}},
        {"network warning", {text_frame({{"message_type", "s2b_network_warning"}})},
         {"warning:You are experiencing internet connection issues"}},
        {"video and audio frames", {binary_frame({'x', '!', 'v', 'i', 'd', 'e', 'k'}), binary_frame({1, 2, 3})},
         {"video_packet"}},
        {"unknown and malformed messages are dropped",
         {text_frame({{"message_type", "s2b_whatever"}}), text_frame({{"no_type", 1}}), {{"raw", "not json"}},
          {{"raw", "[1,2]"}}, text_frame({{"message_type", "s2b_latency"}, {"latency", "abc"}}),
          text_frame({{"message_type", "s2b_channel_names"}, {"channel_names", {{{"index", 0}}}}}),
          text_frame({{"message_type", "p2s_audio_format"}})},
         {}},
        {"numbers beyond their field's type are dropped, not cut down to it",
         {text_frame(with(format, {{"num_channels", 4294967298LL}})),
          text_frame(with(format, {{"bit_depth", 4294967312LL}})), text_frame(with(format, {{"bit_depth", 1e300}})),
          text_frame({{"message_type", "s2b_channel_names"},
                      {"channel_names", {{{"index", 4294967296LL}, {"name", "Kick"}}}}}),
          text_frame({{"message_type", "s2b_channel_names"}, {"channel_names", {{{"index", -1e300}, {"name", "Kick"}}}}}),
          text_frame({{"message_type", "s2a_outputs"},
                      {"outputs", {{{"id", "o9"}, {"name", "Nine"}, {"base_num", 4294967296LL}}}}}),
          text_frame({{"message_type", "p2s_midi"}, {"bytes", "90407f"}, {"sec", 1e300}, {"nsec", 0}}),
          text_frame({{"message_type", "s2b_clock"}, {"daw", "d"}, {"sec", 1}, {"nsec", 0}, {"smp", -1e300},
                      {"bs", 1e300}})},
         {}},
        {"out of range formats are dropped",
         {text_frame(with(format, {{"num_channels", -3}})), text_frame(with(format, {{"num_channels", 0}})),
          text_frame(with(format, {{"sample_rate", 1000000}})), text_frame(with(format, {{"sample_rate", 4000}})),
          text_frame(with(format, {{"bit_depth", 8}})), text_frame(with(format, {{"latency_sec", 20}})),
          text_frame(with(format, {{"latency_sec", 0}})), text_frame({{"message_type", "s2b_latency"}, {"latency", 0}}),
          text_frame({{"message_type", "s2b_latency"}, {"latency", 11}})},
         {}},
        {"200 channels are taken as 128", {text_frame(with(format, {{"num_channels", 200}, {"output_id", "out3"}}))},
         {"format:out3:L,R", "status"}, c::status_format},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.what);
        const uint32_t before = client_->get_status();
        EXPECT_EQ(exchange(row.frames), row.events);
        const uint32_t after = client_->get_status();
        EXPECT_EQ(after & row.set_bits, row.set_bits);
        EXPECT_EQ(after & row.clear_bits, 0u);
        // Nothing else moved.
        EXPECT_EQ((after ^ before) & ~(row.set_bits | row.clear_bits), 0u);
    }
    // Only the three bytes of the second binary frame in the video-and-audio row count as audio.
    // The first frame gave the video_packet event instead.
    EXPECT_EQ(events_.audio_bytes(), 3u);
    // The 200 channels of the last format row were capped to 128, and that row also made out3 the
    // output.
    EXPECT_EQ(client_->get_audio_format().first.num_channels, 128);
    EXPECT_EQ(client_->get_output_id(), "out3");
    EXPECT_EQ(client_->get_midi_output_id(), "m2");
    EXPECT_EQ(client_->get_session_name(), "Live");
    EXPECT_EQ(client_->get_latency(), 0.25);
    // The trailing sentinel of the last exchange turned mute off again.
    EXPECT_TRUE(client_->is_muted() == false);
    EXPECT_EQ(client_->get_sync_offset(), 0.5);
    ASSERT_NE(client_->find_output_by_id("o1"), nullptr);
    // The flags string "0x10" is read as hexadecimal, giving 16.
    EXPECT_EQ(client_->find_output_by_id("o1")->flags, 16u);
    EXPECT_EQ(client_->find_output_by_name("Two")->base_num, 2);
    // o3 had base_num -1 and was left out of the list.
    EXPECT_EQ(client_->find_output_by_id("o3"), nullptr);

    // The latency measurement was answered with the echo and our clock.
    bool answered = false;
    // The reply echoes the request's sec and nsec and adds the client's own time in br_sec and
    // br_nsec. These are only bounded: br_sec above 1600000000 and br_nsec below one second in
    // nanoseconds.
    for (const json& t : sent_texts())
        if (t.value("message_type", "") == "b2s_measure_latency") {
            answered = true;
            EXPECT_EQ(t["sec"], 5);
            EXPECT_EQ(t["nsec"], 7);
            EXPECT_GT(t["br_sec"].get<int64_t>(), 1600000000);
            EXPECT_LT(t["br_nsec"].get<int64_t>(), 1000000000);
        }
    EXPECT_TRUE(answered);

    // A close keeps the connection-limit bit, drops the format.
    events_.clear();
    // With no sessions left, discovery fails, so the client stays disconnected while its state
    // after the close is checked.
    ASSERT_TRUE(service().set("sessions", json::object()));  // no reconnect for now
    ASSERT_EQ(service().command({{"cmd", "b2s_close"}, {"code", 1000}}), true);
    ASSERT_TRUE(wait_for([&] { return !connected(); }));
    // Only the connection-limit bit survives the close. Every other status bit is cleared.
    EXPECT_EQ(client_->get_status(), c::status_connection_limit);
    EXPECT_FALSE(client_->get_audio_format().second);
    float buffer[256];
    float* channels[] = {buffer};
    // Without a format, pull_audio returns 0 frames for a 256-frame request.
    EXPECT_EQ(client_->pull_audio(channels, 1, 256, {}), 0u);
}

TEST_F(ws_client_recv_test_t, password_flows)
{
    // The service holds the digest of "pw" for session s1. Each case stores a password before
    // connecting and checks which result bit follows the request.
    const std::string digest = shared::session_password_hash("pw", "s1");
    struct case_t {
        const char* what;
        std::string password;
        uint32_t expected_bit;
    };
    // The empty password is a password like any other: its digest is sent
    // and refused, and the refusal is what the owner's prompt waits for.
    for (const case_t& c : {case_t{"stored and right", "pw", ws_client_recv_t::status_password_ok},
                            case_t{"stored and wrong", "bad", ws_client_recv_t::status_wrong_password},
                            case_t{"empty: its digest is refused", "", ws_client_recv_t::status_wrong_password}}) {
        SCOPED_TRACE(c.what);
        // Each case starts on a fresh service and log, so sent_texts holds only this case's
        // messages.
        ASSERT_TRUE(service().reset({{"sessions", {{"s1", json::object()}}}, {"b2s_password", digest}}));
        ASSERT_TRUE(service().clear_log());
        events_.clear();
        start();
        // Stored before any connection exists. This is what the client answers the service's
        // password request with.
        client_->send_session_verify_password(c.password);
        ASSERT_TRUE(wait_for([&] {
            return (client_->get_status() & ws_client_recv_t::status_password_required) &&
                   (client_->get_status() & c.expected_bit) != 0;
        }));
        // A stored password answers the request directly, so the owner gets no password_required
        // event. The table row with no password stored does get one.
        EXPECT_EQ(events_.count("password_required"), 0u);
        std::vector<std::string> sent;
        for (const json& t : sent_texts())
            if (t.value("message_type", "") == "b2s_session_verify_password") sent.push_back(t.value("enc_pwd", ""));
        ASSERT_FALSE(sent.empty());
        // The digest sent is session_password_hash of the password and the session id, and this
        // holds for the empty password too.
        EXPECT_EQ(sent.back(), shared::session_password_hash(c.password, "s1"));
        if (c.expected_bit == ws_client_recv_t::status_wrong_password) {
            // The typed password goes out at once and is taken.
            client_->send_session_verify_password("pw");
            ASSERT_TRUE(wait_for([&] { return (client_->get_status() & ws_client_recv_t::status_password_ok) != 0; }));
            EXPECT_EQ(client_->get_status() & ws_client_recv_t::status_wrong_password, 0u);
        }
        client_.reset();
    }
}

// The service asks while the owner stores a new password (a listener who
// types it, or a join that hands the kept one over, just as the request
// comes): the client answers the request with the digest it held, and the
// owner's new one goes out beside it. Whichever the client sent last is what
// the service holds the listener to, so the new one must be last. The owner
// here stores it from the status report that the request causes, which comes
// after the held digest was read and before it is sent.
TEST_F(ws_client_recv_test_t, a_password_stored_while_the_request_is_answered_is_the_last_one_sent)
{
    ASSERT_TRUE(service().reset({{"sessions", {{"s1", json::object()}}},
                                 {"b2s_password", shared::session_password_hash("pw", "s1")}}));
    ASSERT_TRUE(service().clear_log());
    std::atomic<bool> typed{false};
    // Runs on each status report. The first report that shows password_required stores "pw", so
    // the new password arrives while the client answers the request with the held digest of the
    // empty password. typed limits this to a single store.
    events_.on_status = [&] {
        if (typed.load() || !client_ || !(client_->get_status() & ws_client_recv_t::status_password_required)) return;
        typed = true;
        client_->send_session_verify_password("pw");
    };
    start();
    // The empty password's digest is the held one the request will be answered with.
    client_->send_session_verify_password("");
    ASSERT_TRUE(wait_for([&] { return typed.load(); }));
    // Frames are handled in order: once a later one is, the request's answer
    // has gone out; a frame the client sends after that ends what it sent.
    exchange(json::array());
    // Acts as a marker: verification messages logged after it are not counted.
    client_->send_change_midi_output("after");
    std::vector<std::string> sent;
    ASSERT_TRUE(wait_for([&] {
        sent.clear();
        for (const json& t : sent_texts()) {
            // Scans up to the marker, collecting the enc_pwd of each verification message sent
            // before it.
            if (t.value("message_type", "") == "b2s_change_midi_output") return true;
            if (t.value("message_type", "") == "b2s_session_verify_password") sent.push_back(t.value("enc_pwd", ""));
        }
        return false;
    }));
    // At least the held digest and the new one went out, and the service judges by the last of
    // them.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent.back(), shared::session_password_hash("pw", "s1")) << "the digest held before was sent last";
    EXPECT_TRUE(wait_for([&] { return (client_->get_status() & ws_client_recv_t::status_password_ok) != 0; }));
    // Cleared so the callback cannot touch client_ during teardown.
    events_.on_status = nullptr;
}

TEST_F(ws_client_recv_test_t, retries_discovery_until_the_transmitter_is_there)
{
    // Without session s1, discovery answers with the waiting error. The client keeps that error in
    // its discover block and retries.
    ASSERT_TRUE(service().reset());  // no session yet: "Waiting for Transmitter"
    start();
    // Three discovery requests show at least two retries under the 150 ms reconnect period.
    ASSERT_TRUE(wait_for([&] { return service().log_of("find_agent").size() >= 3; }));
    EXPECT_FALSE(connected());
    EXPECT_EQ(client_->get_discover_block().error_text, "Waiting for Transmitter");
    EXPECT_GE(events_.count("status"), 2u);
    // A failed discovery is reported on the GUI thread.
    for (std::thread::id id : events_.status_threads())
        EXPECT_EQ(id, std::this_thread::get_id());
    // Adding the session makes the next retry succeed, and exactly one connection is opened.
    ASSERT_TRUE(service().set("sessions", {{"s1", json::object()}}));
    ASSERT_TRUE(wait_for([&] { return connected(); }));
    EXPECT_EQ(service().log_of("b2s_open").size(), 1u);
}

TEST_F(ws_client_recv_test_t, an_address_that_cannot_be_used_is_reported_and_retried)
{
    // Discovery names a server address the endpoint cannot even try.
    ASSERT_TRUE(service().reset({{"sessions", {{"s1", {{"host", "bad host:1"}}}}}}));
    start();
    ASSERT_TRUE(wait_for([&] { return service().log_of("find_agent").size() >= 2 && events_.count("status") >= 1; }));
    EXPECT_FALSE(connected());
    // Once discovery names a usable address, the next attempt connects.
    ASSERT_TRUE(service().set("sessions", {{"s1", json::object()}}));
    ASSERT_TRUE(wait_for([&] { return connected(); }));
}

TEST_F(ws_client_recv_test_t, a_listener_may_drop_the_client_when_discovery_fails)
{
    ASSERT_TRUE(service().reset());  // no session: discovery fails
    bool dropped = false;
    // Destroys the client from inside its own status report. The test needs only the loop to go on
    // and client_ to end null.
    events_.on_status = [&] {
        // The owner drops the client from inside the report (GUI thread).
        if (client_ && !dropped) {
            dropped = true;
            client_.reset();
        }
    };
    start();
    ASSERT_TRUE(wait_for([&] { return dropped; }));
    events_.on_status = nullptr;
    EXPECT_EQ(client_, nullptr);
}

TEST_F(ws_client_recv_test_t, one_attempt_at_a_time_under_a_slow_discovery)
{
    ASSERT_TRUE(service().reset({{"sessions", {{"s1", json::object()}}}}));
    // The first discovery fails at once, which starts the reconnect ticks;
    // the second takes 12 reconnect periods.
    ASSERT_TRUE(service().add_rule(
        {{"match", {{"endpoint", "find_agent"}}}, {"reply", {{"status", 404}, {"json", json::object()}}}, {"times", 1}}));
    ASSERT_TRUE(service().add_rule({{"match", {{"endpoint", "find_agent"}}},
                                    {"reply",
                                     {{"delay_ms", 1200},
                                      {"json",
                                       {{"http_status", 200},
                                       {"proto", "wss"},
                                        {"host", service().host_port()},
                                        {"ws_root", "connections/b2s/"},
                                        {"tracker", "slow"}}}}},
                                    {"times", 1}}));
    start({std::chrono::milliseconds(100), std::chrono::milliseconds(60000)});
    ASSERT_TRUE(wait_for([&] { return connected(); }));
    // The tracker comes from the slow reply, so the connection was made from the second discovery.
    EXPECT_EQ(client_->get_discover_block().tracker, "slow");
    // Let further ticks pass on the connected client: none starts anything.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    run_loop_until([&] { return std::chrono::steady_clock::now() > until; });
    // Two discovery requests, one open and one live connection. The ticks during the slow
    // discovery and after connecting started nothing.
    EXPECT_EQ(service().log_of("find_agent").size(), 2u);
    EXPECT_EQ(service().log_of("b2s_open").size(), 1u);
    EXPECT_EQ(service().command({{"cmd", "b2s_count"}}), 1);
}

// Leaving a session (the client destroyed) closes its connection as the
// service sees a normal close, not a dropped one.
TEST_F(ws_client_recv_test_t, destruction_closes_with_1000)
{
    ASSERT_TRUE(service().reset({{"sessions", {{"s1", json::object()}}}}));
    start();
    ASSERT_TRUE(wait_for([&] { return connected(); }));
    // Destroying a connected client closes its socket, and the service logs close code 1000.
    client_.reset();
    ASSERT_TRUE(wait_for([&] { return !service().log_of("b2s_close").empty(); }));
    EXPECT_EQ(service().log_of("b2s_close")[0]["code"], 1000);
}

TEST_F(ws_client_recv_test_t, a_reply_after_the_client_is_gone_does_nothing)
{
    ASSERT_TRUE(service().reset({{"sessions", {{"s1", json::object()}}}}));
    // Every discovery reply is delayed 300 ms. The client is destroyed once the first request is
    // logged, and the test waits 600 ms so the reply lands after that.
    ASSERT_TRUE(service().add_rule({{"match", {{"endpoint", "find_agent"}}}, {"reply", {{"delay_ms", 300}}}}));
    start();
    ASSERT_TRUE(wait_for([&] { return service().log_of("find_agent").size() == 1; }));
    client_.reset();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
    run_loop_until([&] { return std::chrono::steady_clock::now() > until; });
    // The late reply produced no callback and no connection.
    EXPECT_TRUE(events_.events().empty());
    EXPECT_TRUE(service().log_of("b2s_open").empty());
}

TEST_F(ws_client_recv_test_t, pongs_keep_a_connection_and_a_peer_that_stops_answering_is_dropped)
{
    // Answered pings: ten ping periods on one connection.
    ASSERT_TRUE(service().reset({{"sessions", {{"s1", json::object()}}}}));
    // Reconnect and ping periods of 100 ms. Over one second about ten pings are answered, and the
    // connection stays the first one.
    start({std::chrono::milliseconds(100), std::chrono::milliseconds(100)});
    ASSERT_TRUE(wait_for([&] { return connected(); }));
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    run_loop_until([&] { return std::chrono::steady_clock::now() > until; });
    EXPECT_TRUE(connected());
    EXPECT_EQ(service().log_of("b2s_open").size(), 1u);
    client_.reset();

    // Unanswered: closed after two periods and connected again.
    ASSERT_TRUE(service().reset({{"sessions", {{"s1", json::object()}}}, {"b2s_answer_pings", false}}));
    ASSERT_TRUE(service().clear_log());
    start({std::chrono::milliseconds(100), std::chrono::milliseconds(100)});
    ASSERT_TRUE(wait_for([&] { return service().log_of("b2s_open").size() >= 2; }));
    EXPECT_GE(service().log_of("b2s_ping").size(), 1u);
    EXPECT_GE(service().log_of("b2s_close").size(), 1u);
}

// What the server sends reaches the log as bounded excerpts, each on one
// line: a long name or message is cut, a line break shows as "\n".
TEST_F(ws_client_recv_test_t, a_servers_texts_reach_the_log_as_bounded_excerpts)
{
    ASSERT_TRUE(service().reset({{"sessions", {{"s1", json::object()}}}}));
    start();
    ASSERT_TRUE(wait_for([&] { return connected(); }));
    // 8000 bytes each keeps the three frames within a single service command line.
    const std::string big(8000, 'x');  // the three within one command of the service
    test::captured_log_t log;
    // Three inputs that each cause a log line: an unknown type padded with the big string, raw
    // text with a line break, and a latency request with the big string where a number belongs.
    exchange({text_frame({{"message_type", "s2b_whatever"}, {"pad", big}}),
              {{"raw", "not json\nforged line" + big}},
              text_frame({{"message_type", "s2b_measure_latency"}, {"sec", big}, {"nsec", 0}})});
    const std::string text = log.text();
    for (const char* marker : {"Unknown message gotten", "not a JSON object", "on_s2b_measure_latency - bad json"})
        EXPECT_EQ(log.count(marker), 1u) << marker << "\n" << text.substr(0, 4000);
    // The forged text appears once and never right after a real line break, so it never starts a
    // log line of its own.
    EXPECT_EQ(log.count("forged line"), 1u);
    EXPECT_EQ(log.count("\nforged line"), 0u) << "a line of the server's own";
    // Every log line stays under 1000 characters, although each input holds 8000.
    EXPECT_LT(log.longest_line(), 1000u);
}

// The largest messages the service may send reach the client whole; a
// text over its bound is refused with a log line, never parsed, and the
// connection is closed as after a protocol error (1009) and made again.
TEST_F(ws_client_recv_test_t, an_oversized_message_closes_the_connection_and_it_is_made_again)
{
    ASSERT_TRUE(service().reset({{"sessions", {{"s1", json::object()}}}}));
    test::captured_log_t log;
    start();
    ASSERT_TRUE(wait_for([&] { return connected(); }));
    // The largest binary and text messages allowed. The binary one counts as audio bytes; the text
    // one is not JSON and is only logged.
    const json largest = json::array({{{"filler_binary", ws_max_message_bytes}}, {{"filler_text", ws_max_text_message_bytes}}});
    ASSERT_EQ(service().command({{"cmd", "b2s_send"}, {"frames", largest}}), 1);
    ASSERT_TRUE(wait_for([&] { return events_.audio_bytes() == ws_max_message_bytes && log.count("not a JSON object") == 1; }))
        << log.text();
    // Neither maximal message closed the connection.
    EXPECT_TRUE(service().log_of("b2s_close").empty());

    // One byte over the text limit.
    const json over = json::array({{{"filler_text", ws_max_text_message_bytes + 1}}});
    ASSERT_EQ(service().command({{"cmd", "b2s_send"}, {"frames", over}}), 1);
    // Waits for the connection to be made again after the close.
    ASSERT_TRUE(wait_for([&] { return service().log_of("b2s_open").size() >= 2 && connected(); }));
    // The library sends its close frame (1009) and drops the connection, as
    // after any protocol error: the server may see the frame or only the end.
    const auto closes = service().log_of("b2s_close");
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_TRUE(closes[0]["code"] == 1009 || closes[0]["code"] == 1006) << closes[0].dump();
    // The refusal names the size and the limit. The "not a JSON object" count staying at 1 shows
    // the oversized text was never parsed.
    EXPECT_EQ(log.count("a text message of 1048577 bytes is over the limit of 1048576, refused"), 1u) << log.text();
    EXPECT_EQ(log.count("not a JSON object"), 1u);
}

// The audio path end to end: a known tone streamed by the service.
class ws_client_recv_audio_test_t : public ws_client_recv_test_t {
protected:
    // The injected clocks read these atomics, so the test moves time by storing into them. The
    // wall clock also paces the once-a-minute warning below.
    std::atomic<uint64_t> perf_us_{1'000'000'000};
    std::atomic<int64_t> wall_us_{1'700'000'000'000'000};

    void start_with_clocks()
    {
        recv_clocks_t clocks;
        clocks.perf_us = [this] { return perf_us_.load(); };
        clocks.wall_us = [this] { return wall_us_.load(); };
        start({std::chrono::milliseconds(150), std::chrono::milliseconds(60000)}, std::move(clocks));
    }
};

// Packets of `seconds` of a 1 kHz sine at amplitude 0.5 on channel 1 of 2
// (channel 0 silent), as the transmitter's encoder makes them.
std::vector<std::vector<uint8_t>> tone_packets(const audio_format_t& format, double seconds)
{
    std::shared_ptr<encoder> enc = encoder_create(format);
    EXPECT_NE(enc, nullptr);
    std::vector<std::vector<uint8_t>> packets;
    const int block = 960;
    std::vector<float> silent(block, 0.0f), tone(block);
    // Only whole 960-frame blocks are made: one second at 48 kHz gives 50 blocks, and 0.02 s gives
    // one.
    const int blocks = int(seconds * format.sample_rate / block);
    for (int b = 0; b < blocks; ++b) {
        for (int i = 0; i < block; ++i)
            tone[size_t(i)] = 0.5f * float(std::sin(2 * M_PI * 1000.0 * double(b * block + i) / format.sample_rate));
        float* ch[] = {silent.data(), tone.data()};
        enc->encode_samples(ch, block);
        // Each block's encoded packets are moved out, to be sent one per binary frame.
        for (auto& p : codec_test::packets_of(*enc))
            packets.push_back(std::move(p));
        enc->packet_sizes.clear();
    }
    return packets;
}

// Root mean square of n samples. A sine of amplitude 0.5 gives 0.5 / sqrt(2), about 0.354.
double rms(const float* x, size_t n)
{
    double s = 0;
    for (size_t i = 0; i < n; ++i)
        s += double(x[i]) * double(x[i]);
    return std::sqrt(s / double(n));
}

TEST_F(ws_client_recv_audio_test_t, tone_after_the_preroll_on_the_right_channel)
{
    struct case_t {
        const char* codec;
        audio_codec_e id;
        int bits;
    };
    // Each codec runs on a fresh service and client. raw is 24-bit; opus and aac are 16-bit.
    for (const case_t& c : {case_t{"raw", audio_codec_raw, 24}, case_t{"opus", audio_codec_opus, 16},
                            case_t{"aac", audio_codec_aac, 16}}) {
        SCOPED_TRACE(c.codec);
        ASSERT_TRUE(service().reset({{"sessions", {{"s1", json::object()}}}}));
        events_.clear();
        start_with_clocks();
        ASSERT_TRUE(wait_for([&] { return connected(); }));
        audio_format_t f;
        f.sample_rate = 48000;
        f.bit_depth = c.bits;
        f.num_channels = 2;
        f.codec = c.id;
        f.bitrate = 128000;
        const auto packets = tone_packets(f, 1.0);
        json frames = json::array();
        frames.push_back(text_frame({{"message_type", "p2s_audio_format"}, {"sample_rate", 48000}, {"bit_depth", c.bits},
                                     {"is_float", false}, {"num_channels", 2}, {"codec", c.codec}, {"bitrate", 128000}}));
        // The expected total counts on from the audio already recorded, plus the size of each
        // packet.
        size_t bytes = events_.audio_bytes();
        for (const auto& p : packets) {
            frames.push_back(binary_frame(p));
            bytes += p.size();
        }
        // Sent in chunks because a second of packets does not fit in one command line.
        ASSERT_TRUE(send_frames(frames));
        ASSERT_TRUE(wait_for([&] { return events_.audio_bytes() == bytes; }));
        ASSERT_TRUE(client_->get_audio_format().second);

        // The output clock: 256-frame blocks from the arrival time.
        const unsigned block = 256;
        std::vector<float> l(block), r(block);
        float* ch[] = {l.data(), r.data()};
        std::vector<float> heard_l, heard_r;
        unsigned preroll_blocks = 0;
        const uint64_t start = perf_us_.load();
        for (int b = 0; b < 280; ++b) {
            // The performance clock steps by one block per pull. Block b starts at b * 256 * 1e6 /
            // 48000 us, so 16000 us for b = 3.
            perf_us_ = start + uint64_t(b) * block * 1000000 / 48000;
            // Filled with 9.0 so that a pre-roll block the client left unwritten fails the zero
            // check.
            std::fill(l.begin(), l.end(), 9.0f);
            std::fill(r.begin(), r.end(), 9.0f);
            const unsigned read = client_->pull_audio(ch, 2, block, {uint64_t(wall_us_.load()), perf_us_.load()});
            // Only blocks before the first audio count as pre-roll. Later short reads are kept as
            // heard.
            if (heard_l.empty() && read == 0) {
                ++preroll_blocks;
                EXPECT_EQ(rms(l.data(), block) + rms(r.data(), block), 0.0);
                continue;
            }
            heard_l.insert(heard_l.end(), l.begin(), l.end());
            heard_r.insert(heard_r.end(), r.begin(), r.end());
        }
        // 0.5 s of pre-roll is 93.75 blocks.
        EXPECT_EQ(preroll_blocks, 94u);
        // Past the codec's start-up, 0.5 s of steady tone.
        const size_t from = 9600, n = 24000;
        ASSERT_GT(heard_r.size(), from + n);
        // The right channel carries the tone within 0.035 of 0.354, and the left must stay near
        // silent.
        EXPECT_NEAR(rms(heard_r.data() + from, n), 0.5 / std::sqrt(2.0), 0.035);
        EXPECT_LT(rms(heard_l.data() + from, n), 0.01);
        client_.reset();
    }
}

TEST_F(ws_client_recv_audio_test_t, underruns_warn_once_a_minute_and_video_comes_due_in_its_block)
{
    ASSERT_TRUE(service().reset({{"sessions", {{"s1", json::object()}}}}));
    start_with_clocks();
    ASSERT_TRUE(wait_for([&] { return connected(); }));
    audio_format_t f;
    f.sample_rate = 48000;
    f.bit_depth = 24;
    f.num_channels = 2;
    // 480 frames of audio, a video packet, 480 more.
    const auto packets = tone_packets(f, 0.02);
    ASSERT_EQ(packets.size(), 1u);
    std::vector<uint8_t> video = {'V', '1', '!', 'v', 'i', 'd', 'e', 'o'};
    // latency_sec 0.01 sets a 10 ms pre-roll. The video frame sits between the two audio packets.
    json frames = {text_frame({{"message_type", "p2s_audio_format"}, {"sample_rate", 48000}, {"bit_depth", 24},
                               {"is_float", false}, {"num_channels", 2}, {"codec", "raw"}, {"bitrate", 0},
                               {"latency_sec", 0.01}}),
                   binary_frame(packets[0]), binary_frame(video), binary_frame(packets[0])};
    ASSERT_EQ(service().command({{"cmd", "b2s_send"}, {"frames", frames}}), 1);
    // Only the two audio packets count as audio bytes; the video frame does not.
    ASSERT_TRUE(wait_for([&] { return events_.audio_bytes() == 2 * packets[0].size(); }));
    std::vector<float> l(1024), r(1024);
    float* ch[] = {l.data(), r.data()};
    perf_us_ += 20'000;  // past the 10 ms pre-roll
    // The block time pairs the current wall clock with 5,000,000 us as the block's performance
    // time, which is the base for due times.
    const shared::block_time_t t{uint64_t(wall_us_.load()), 5'000'000};
    ASSERT_EQ(client_->pull_audio(ch, 2, 512, t), 512u);
    EXPECT_TRUE(events_.dues().empty());
    // The packet arrived behind 960 frames: frame 448 of the second block.
    ASSERT_EQ(client_->pull_audio(ch, 2, 512, t), 512u);
    ASSERT_EQ(events_.dues().size(), 1u);
    EXPECT_TRUE(events_.dues()[0].packet);
    EXPECT_EQ(events_.dues()[0].text, "V1");
    // 448 frames into the block at 48 kHz gives 5,000,000 + 448 * 1e6 / 48000 = 5,009,333 us, with
    // integer division.
    EXPECT_EQ(events_.dues()[0].due_us, 5'000'000u + 448u * 1000000u / 48000u);
    const std::string warning = "warning:You are experiencing internet connection issues";
    EXPECT_EQ(client_->pull_audio(ch, 2, 512, t), 512u);
    EXPECT_EQ(events_.count(warning), 0u);
    // Two packets of 960 frames make 1920 frames. After three full reads of 512 (1536 frames) only
    // 384 remain, and this short read raises the warning.
    EXPECT_EQ(client_->pull_audio(ch, 2, 512, t), 384u);  // short: an underrun
    EXPECT_EQ(events_.count(warning), 1u);
    // 59 s after the first warning is still within the minute, so no second warning comes.
    wall_us_ += 59'000'000;
    client_->pull_audio(ch, 2, 512, t);
    EXPECT_EQ(events_.count(warning), 1u);
    // 61 s after the first warning, a second one is raised.
    wall_us_ += 2'000'000;
    client_->pull_audio(ch, 2, 512, t);
    EXPECT_EQ(events_.count(warning), 2u);
}

}  // namespace
