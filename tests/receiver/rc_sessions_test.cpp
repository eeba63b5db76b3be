// Joined sessions without a service: ids, removal, lookups, timecode texts,
// identity from chat messages, MIDI lateness.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "rc_fixture.h"
#include "support/captured_log.h"

namespace {

using namespace rc_test;
using nlohmann::json;

// Two sessions added, the first removed, one more added: prints the ids
// given and those left ("ids 101 102 103 102 103" in a fresh process) and
// returns 0 when they are those.
int print_session_ids() {
    // The vector gathers the three ids that add_session returns and then what session_ids reports
    // after the removal. The comparison therefore checks both the values and their order.
    // Re-adding the removed link still yields a new id (103, not 101), and the survivors come back
    // as 102 then 103.
    std::vector<int32_t> ids;
    {
        // The environment lives in this inner block, so it is torn down before the result line is
        // printed.
        rc_processor_env_t env;
        const int32_t a = env.rp->add_session("https://h.example/sessions/?sess_id=a", "");
        ids.push_back(a);
        ids.push_back(env.rp->add_session("https://h.example/sessions/?sess_id=b", ""));
        // Removing a leaves b in place. The third add uses the same link as a, which shows that a
        // link that matches a removed one gets no old id back.
        env.rp->remove_session(a);
        ids.push_back(env.rp->add_session("https://h.example/sessions/?sess_id=a", ""));
        const std::vector<int32_t> left = env.rp->session_ids();
        ids.insert(ids.end(), left.begin(), left.end());
    }
    std::string text = "ids";
    for (int32_t id : ids) text += " " + std::to_string(id);
    std::fprintf(stderr, "%s\n", text.c_str());
    // Only the exact sequence gives exit code 0. EXPECT_EXIT also matches the printed line against
    // the child's stderr, so a failure shows the ids that were actually given.
    return ids == std::vector<int32_t>{101, 102, 103, 102, 103} ? 0 : 1;
}

// The ids count for the whole process, so they are checked in a fresh one
// (whatever ran before in this one, in any order).
TEST(rc_session_ids, start_at_101_and_are_never_reused) {
    // With the threadsafe style, gtest re-runs the test binary for the death test instead of
    // forking this process. The child's id counter therefore starts untouched by any other test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(print_session_ids()), ::testing::ExitedWithCode(0), "ids 101 102 103 102 103");
}

// Each test gets its own rc_processor_env_t, and rp() reaches the processor it owns. Ids keep
// counting across tests in one process, so the tests below use the ids they are returned and never
// fixed values.
class rc_sessions_t : public ::testing::Test {
protected:
    rc_processor_env_t env;
    receiver_processor_t& rp() { return *env.rp; }
};

TEST_F(rc_sessions_t, removing_an_unknown_id_still_reports_status_and_an_empty_format) {
    // 4242 was never added. The removal still sends its GUI lines, and they are checked in order.
    rp().remove_session(4242);
    const auto lines = env.gui.lines();
    // The assert stops the test before lines[0] or lines[1] is indexed on a shorter list.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "status 4242");
    // The double space is an empty field between the id and the 0.
    EXPECT_EQ(lines[1], "format 4242  0");
}

// The session id comes from the sess_id query value and the output id from the part after '#'. A
// non-empty midi argument replaces the output id for MIDI, and the server URL keeps the scheme,
// host and port. A text that does not parse leaves every field empty, while session_link still
// returns it as given.
TEST_F(rc_sessions_t, link_fields_and_the_midi_output_override) {
    struct case_t {
        std::string link, midi;
        std::string sess_id, output_id, midi_output_id, server_url;
    };
    const std::vector<case_t> cases = {
        {"https://h.example:8443/sessions/?sess_id=abc#o1", "", "abc", "o1", "o1", "https://h.example:8443"},
        {"https://h.example/sessions/?sess_id=abc", "", "abc", "", "", "https://h.example"},
        {"https://h.example/sessions/?sess_id=abc#o1", "m9", "abc", "o1", "m9", "https://h.example"},
        {"not a link", "", "", "", "", ""},
    };
    // Each case is added and removed before the next, so one link cannot affect another.
    // SCOPED_TRACE labels any failure with its link.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        const int32_t id = rp().add_session(c.link, c.midi);
        EXPECT_EQ(rp().session_output_id(id), c.output_id);
        EXPECT_EQ(rp().session_midi_output_id(id), c.midi_output_id);
        EXPECT_EQ(rp().server_session_id(id), c.sess_id);
        EXPECT_EQ(rp().session_server_url(id), c.server_url);
        EXPECT_EQ(rp().session_link(id), c.link);
        rp().remove_session(id);
    }
}

TEST_F(rc_sessions_t, a_kept_record_outlives_its_removal_and_is_released_by_the_gui_tick) {
    const int32_t id = rp().add_session("https://h.example/sessions/?sess_id=abc#o1", "");
    // The weak_ptr watches the record without keeping it alive. The shared_ptr returned here is a
    // temporary that is dropped at the end of the statement.
    std::weak_ptr<rc_sess_info_t> watch = rp().session_info(id);
    {
        auto kept = rp().session_info(id);
        rp().remove_session(id);
        // After removal the lookup no longer finds the id, yet the copy held in kept still reads,
        // and its client is null.
        EXPECT_EQ(rp().session_info(id), nullptr);
        EXPECT_EQ(kept->sess_id, "abc");
        EXPECT_EQ(kept->client, nullptr);
        // This tick runs while kept still holds the record, so the record must survive it.
        env.tick();
        EXPECT_FALSE(watch.expired()) << "released while a caller holds it";
    }
    // kept has gone out of scope, but the record stays alive in the retired list until a tick
    // runs.
    EXPECT_FALSE(watch.expired()) << "released outside the GUI tick";
    EXPECT_EQ(rp().retired_count(), 1u);
    // This tick finds no outside holder left, so it frees the record and empties the retired list.
    env.tick();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(rp().retired_count(), 0u);
}

TEST_F(rc_sessions_t, lookups_of_unknown_sessions_are_empty) {
    // Id -1 has a name of its own, while an id that was never added has an empty one.
    EXPECT_EQ(rp().session_name(-1), "None");
    EXPECT_EQ(rp().session_name(777), "");
    EXPECT_EQ(rp().session_client(777), nullptr);
    EXPECT_FALSE(rp().is_session_streaming(777));
    EXPECT_EQ(rp().session_audio_format(777).first.num_channels, 0);
    // The status of an unknown id has fixed defaults: one stream, latency 0.5, muted, authorized,
    // disconnected and no text.
    const rc_session_status_t s = rp().session_status(777);
    EXPECT_EQ(s.num_streams, 1);
    EXPECT_DOUBLE_EQ(s.latency, 0.5);
    EXPECT_TRUE(s.muted_by_transmitter);
    EXPECT_TRUE(s.is_authorized);
    EXPECT_TRUE(s.disconnected);
    EXPECT_EQ(s.status_text, "");
}

TEST_F(rc_sessions_t, a_joined_session_without_client_is_disconnected_at_its_links_host) {
    // A session that is joined but has no client reports the host and port taken from its link's
    // authority.
    const int32_t id = rp().add_session("https://h.example:8443/sessions/?sess_id=abc", "");
    const rc_session_status_t s = rp().session_status(id);
    EXPECT_EQ(s.host, "h.example:8443");
    EXPECT_EQ(s.status_text, "disconnected");
    EXPECT_TRUE(s.disconnected);
}

TEST_F(rc_sessions_t, removing_a_source_session_clears_the_source_fields) {
    const int32_t a = rp().add_session("https://h.example/sessions/?sess_id=a", "");
    const int32_t b = rp().add_session("https://h.example/sessions/?sess_id=b", "");
    // Both source fields point at a. Removing b, which is not the source, must leave them
    // untouched.
    rp().set_midi_source_session(a);
    rp().set_mtcg_source_session(a);
    rp().remove_session(b);
    EXPECT_EQ(rp().midi_source_session(), a);
    EXPECT_EQ(rp().mtcg_source_session(), a);
    rp().remove_session(a);
    // Removing the source session sets both fields back to 0.
    EXPECT_EQ(rp().midi_source_session(), 0);
    EXPECT_EQ(rp().mtcg_source_session(), 0);
}

// The timecode text: the audio thread applies the 33 ms / 1 s rule, the GUI
// tick makes the text.
TEST_F(rc_sessions_t, timecode_texts_follow_the_33_ms_and_1_s_rule) {
    // stream_position and app_message take the id as unsigned, hence the cast.
    const int32_t id = rp().add_session("https://h.example/sessions/?sess_id=a", "");
    const uint32_t u = static_cast<uint32_t>(id);
    // One millisecond on env.steady is 1'000'000 of its units.
    const int64_t ms = 1'000'000;
    // This counts the GUI lines that start with "timecode ".
    auto texts = [&] { return env.gui.count("timecode "); };

    // 62.345 s is 1 min 2 s and 345 ms, which gives the text 00:01:02.345.
    rp().stream_position(u, 62.345, 0.0);
    env.tick();
    ASSERT_EQ(texts(), 1u);
    EXPECT_EQ(env.gui.lines().back(), "timecode " + std::to_string(id) + " 00:01:02.345");

    // 10 ms later, 0.5 s on: nothing.
    env.steady += 10 * ms;
    // 62.845 - 62.345 = 0.5 s, under 1 s, and 10 ms is under 33 ms, so no rule fires.
    rp().stream_position(u, 62.845, 0.0);
    env.tick();
    EXPECT_EQ(texts(), 1u);

    // 10 ms later, a jump of 1.5 s: sent, without moving the 33 ms mark.
    const int64_t sent_at = rp().session_info(id)->last_time_sent_at.load();
    env.steady += 10 * ms;
    // The jump is measured from the last position seen, 62.845, not from the last one sent. 64.345
    // - 62.845 = 1.5 s, which is over 1 s.
    rp().stream_position(u, 64.345, 0.0);
    env.tick();
    EXPECT_EQ(texts(), 2u);
    EXPECT_EQ(rp().session_info(id)->last_time_sent_at.load(), sent_at);

    // 33 ms after the last mark: sent again.
    env.steady += 13 * ms;
    rp().stream_position(u, 64.36, 0.0);
    env.tick();
    EXPECT_EQ(texts(), 3u);
    // No new time, no text.
    env.tick();
    EXPECT_EQ(texts(), 3u);
}

TEST_F(rc_sessions_t, chat_introduction_and_alteration_set_the_identity) {
    const int32_t id = rp().add_session("https://h.example/sessions/?sess_id=a", "");
    const uint32_t u = static_cast<uint32_t>(id);
    // The introduction sets the user id. Because it has for_authorization true, auth_status false
    // also clears is_authorized.
    rp().app_message(u, {{"message_type", "s2a_chat_introduce"}, {"user_web_id", "w1"}, {"auth_status", false},
                         {"for_authorization", true}});
    EXPECT_EQ(rp().get_user_id(), "w1");
    EXPECT_FALSE(rp().session_status(id).is_authorized);
    // The auth line carries a JSON object whose keys are in sorted order.
    EXPECT_EQ(env.gui.lines().back(),
              "auth " + std::to_string(id) + " {\"is_authorized\":false,\"message_type\":\"auth_status\"}");

    // Another user: nothing changes.
    rp().app_message(u, {{"message_type", "s2a_chat_alter_user"}, {"user_web_id", "other"},
                         {"new_user_web_id", "x"}, {"user_meta", {{"display_name", "X"}}}});
    EXPECT_EQ(rp().get_user_id(), "w1");
    EXPECT_EQ(rp().user_name(), "Unknown");

    // user_web_id matches the current id w1, so the id becomes w2 and the display name is taken
    // from user_meta.
    rp().app_message(u, {{"message_type", "s2a_chat_alter_user"}, {"user_web_id", "w1"}, {"new_user_web_id", "w2"},
                         {"user_meta", {{"display_name", "Ann"}}}, {"for_authorization", false}});
    EXPECT_EQ(rp().get_user_id(), "w2");
    EXPECT_EQ(rp().user_name(), "Ann");
    EXPECT_TRUE(rp().session_status(id).is_authorized) << "for_authorization false, seen";

    // A wrong-typed key is skipped with a log line; what came before stays.
    test::captured_log_t log;
    // Both keys have the wrong JSON type: a number where a string is expected, and a string where
    // a bool is expected. Each is skipped with its own log line, and the id stays w2.
    rp().app_message(u, {{"message_type", "s2a_chat_alter_user"}, {"user_web_id", "w2"}, {"new_user_web_id", 5},
                         {"auth_status", "yes"}});
    EXPECT_EQ(rp().get_user_id(), "w2");
    EXPECT_NE(log.text().find("\"new_user_web_id\" has the wrong type"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("\"auth_status\" has the wrong type"), std::string::npos);
}

TEST_F(rc_sessions_t, set_user_name_ignores_blank_and_unchanged_names) {
    // Empty and whitespace-only names are dropped, and so is the name the processor already holds.
    for (const std::string name : {"", "   ", "\t\n", "Unknown"}) {
        rp().set_user_name(name, true);
        EXPECT_EQ(rp().user_name(), "Unknown");
    }
    // None of the ignored calls writes the settings file.
    EXPECT_FALSE(std::filesystem::exists(env.settings_path())) << "nothing written";
    // A real name is stored exactly as given, surrounding spaces included, and this call writes
    // the file.
    rp().set_user_name("  Bo ", false);
    EXPECT_EQ(rp().user_name(), "  Bo ");
    EXPECT_TRUE(std::filesystem::exists(env.settings_path()));
}

TEST_F(rc_sessions_t, the_first_late_midi_event_is_reported_once) {
    // A positive value makes no report.
    rp().note_midi_lateness(0.2);
    EXPECT_EQ(env.gui.count("midi_late"), 0u);
    rp().note_midi_lateness(0.0);
    rp().note_midi_lateness(-1.0);
    // Of the two non-positive values, only one line appears in total.
    EXPECT_EQ(env.gui.count("midi_late"), 1u);
}

}  // namespace
