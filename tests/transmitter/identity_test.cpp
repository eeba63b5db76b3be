// Session identity and options: the digests, the recent list, the password
// rules, and the options the server changes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/digest.h"
#include "support/captured_log.h"
#include "tr_test_support.h"

namespace {

using tr_test::session_env_t;

// Logs `p` in as `user` (refused, so no client is made).
void set_user(session_env_t& env, base_tr_processor_t& p, const std::string& user) {
    // Checks how a transmitter processor made by session_env_t derives its identity and options:
    // the session id, link and password digests, the recent sessions list, login server choice,
    // stream quality, client ids, and the options the server pushes to events sinks. set_user
    // saves the login count before calling login, so that it answers exactly the login it started
    // with the reply 768.
    const size_t n = env.logins.count();
    p.login(user, "pw", true, true, false, {});
    env.logins.reply(n, 768);
}

TEST(identity, session_id_and_link_digest_the_lower_cased_user_and_name) {
    session_env_t env;
    env.config.host = "example.test";
    auto p = env.make();
    set_user(env, *p, "Ann");
    p->set_session_name("Show");
    const std::string show = p->get_session_id();
    // The id is the first 32 hex digits of the SHA-256 of the lower-cased user and session name
    // joined: Ann and Show give annshow.
    EXPECT_EQ(show, shared::sha256_hex("annshow").substr(0, 32));
    p->set_session_name("show");
    // Changing only the case of the name keeps the id.
    EXPECT_EQ(p->get_session_id(), show);
    // The link is the host, the sessions path, the id, and then the output id after #.
    EXPECT_EQ(p->session_link(), "https://example.test/sessions/?sess_id=" + show + "#" + p->get_output().id);
    // With https off and port 80, the link starts with plain http.
    env.config.use_https = false;
    env.config.port = 80;
    EXPECT_EQ(p->session_link().rfind("http://example.test/", 0), 0u);
}

TEST(identity, blank_names_change_nothing_and_a_rename_while_logged_out_changes_only_the_name) {
    session_env_t env;
    auto p = env.make();
    EXPECT_EQ(p->get_session_name(), "Untitled");
    // Empty names and names made only of whitespace, including tab, CR, LF, VT and FF, are
    // ignored.
    for (const char* blank : {"", "   ", " \t\r\n\v\f"}) {
        p->set_session_name(blank);
        EXPECT_EQ(p->get_session_name(), "Untitled");
    }
    p->set_session_name("Rehearsal");
    EXPECT_EQ(p->get_session_name(), "Rehearsal");
    // A rename while logged out creates no client.
    EXPECT_FALSE(p->get_ws_client());
}

TEST(identity, recent_sessions_move_to_the_front_without_a_limit) {
    session_env_t env;
    auto p = env.make();
    // Each add goes to the front, so adding c, b, a reads a, b, c.
    for (const char* n : {"c", "b", "a"}) p->add_recent_session(n);
    EXPECT_EQ(p->recent_sessions(), (std::vector<std::string>{"a", "b", "c"}));
    // Adding a name that is already listed moves it to the front without duplicating it.
    p->add_recent_session("b");
    EXPECT_EQ(p->recent_sessions(), (std::vector<std::string>{"b", "a", "c"}));
    p->remove_recent_session("a");
    // Removing a name that is not listed does nothing.
    p->remove_recent_session("zz");
    EXPECT_EQ(p->recent_sessions(), (std::vector<std::string>{"b", "c"}));
    for (int i = 0; i < 100; ++i) p->add_recent_session("s" + std::to_string(i));
    // 102 entries after 100 more adds shows that the list has no cap.
    EXPECT_EQ(p->recent_sessions().size(), 102u);
}

TEST(identity, the_password_digest_follows_the_password_the_switch_and_the_session_id) {
    session_env_t env;
    auto p = env.make();
    set_user(env, *p, "ann");
    p->set_session_name("Show");
    const std::string id = p->get_session_id();

    p->set_session_password("secret", true);
    // The digest is the SHA-256 hex of the plain password followed by the session id.
    EXPECT_EQ(p->get_session_password(), shared::sha256_hex("secret" + id));
    EXPECT_TRUE(p->is_session_password_enabled());
    EXPECT_EQ(p->session_password(), "secret");

    p->set_session_password("********", false);  // the placeholder changes nothing
    EXPECT_EQ(p->get_session_password(), shared::sha256_hex("secret" + id));
    EXPECT_TRUE(p->is_session_password_enabled());

    // Switching off clears the digest.
    p->set_session_password("secret", false);
    EXPECT_EQ(p->get_session_password(), "");
    EXPECT_FALSE(p->is_session_password_enabled());

    p->set_session_password("secret", true);
    p->set_session_name("Other");
    p->set_session_password("secret", true);  // same text, new session id: digested again
    EXPECT_EQ(p->get_session_password(), shared::sha256_hex("secret" + p->get_session_id()));
}

TEST(identity, the_servers_password_digest_masks_or_clears_the_plain_text) {
    session_env_t env;
    auto p = env.make();
    tr_test::recording_sink_t sink;
    p->add_events_sink(&sink);
    p->set_session_password("typed", false);

    // A digest from the server masks the plain text with eight asterisks, switches the password on
    // and notifies the sink once.
    p->session_password_changed("abcdef");
    EXPECT_EQ(p->session_password(), "********");
    EXPECT_TRUE(p->is_session_password_enabled());
    EXPECT_EQ(p->get_session_password(), "abcdef");
    EXPECT_EQ(sink.password, 1);
    p->session_password_changed("abcdef");  // nothing new
    EXPECT_EQ(sink.password, 1);

    // An empty digest clears the text, switches the password off and notifies again.
    p->session_password_changed("");
    EXPECT_EQ(p->session_password(), "");
    EXPECT_FALSE(p->is_session_password_enabled());
    EXPECT_EQ(sink.password, 2);

    p->set_session_password("mine", true);
    p->session_password_changed("");  // switched off: a typed password is kept
    EXPECT_EQ(p->session_password(), "mine");
    EXPECT_FALSE(p->is_session_password_enabled());
    p->remove_events_sink(&sink);
}

// The client asks for the digest with every message it builds: a session id
// the held digest was not made for is logged once per change of id.
TEST(identity, an_unknown_password_for_a_new_session_id_is_logged_once_per_id) {
    session_env_t env;
    auto p = env.make();
    set_user(env, *p, "ann");
    p->set_session_name("Show");
    p->session_password_changed("abcdef");  // only the server's digest is known
    test::captured_log_t log;
    const std::string line = "the session id changed and the password of the previous one is not known here";
    struct step_t {
        const char* name;  // the session name to take first, or null
        size_t lines;      // lines after three asks
    };
    // Back on the id the digest was made for, nothing is missing.
    const step_t steps[] = {{nullptr, 0}, {"Other", 1}, {nullptr, 1}, {"Third", 2}, {"Show", 2}, {"Other", 3}};
    for (const auto& s : steps) {
        if (s.name != nullptr) p->set_session_name(s.name);
        // The server's digest is returned unchanged whatever the id.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(p->get_session_password(), "abcdef");
        EXPECT_EQ(log.count(line), s.lines) << (s.name != nullptr ? s.name : "(unchanged)");
    }
}

TEST(identity, options_changed_by_the_server_reach_every_sink) {
    session_env_t env;
    auto p = env.make();
    tr_test::recording_sink_t a, b;
    p->add_events_sink(&a);
    p->add_events_sink(&b);

    // 0.75 differs from the held value, so one notification is sent.
    p->latency_changed(0.75);  // 0.5 was held
    EXPECT_EQ(a.latency, 1);
    p->set_latency(0.25);
    // 0.250004 after setting 0.25 counts as no change: no notification, and the value stays at
    // 0.25.
    p->latency_changed(0.250004);
    EXPECT_EQ(a.latency, 1);
    EXPECT_DOUBLE_EQ(p->get_latency(), 0.25);

    // Muting off means streaming; the repeated call sends no second notification.
    p->mute_changed(false);  // streaming on
    p->mute_changed(false);
    EXPECT_TRUE(p->is_streaming());
    EXPECT_EQ(a.mute, 1);

    p->connected_clients_changed(3);
    EXPECT_EQ(p->connected_clients(), 3);
    p->request_authorization_changed(true);
    EXPECT_TRUE(p->get_chat_state().request_authorization);
    p->disable_remote_recorder_changed(true);
    EXPECT_TRUE(p->get_disable_remote_recorder());
    p->clients_user_limit_changed(12);
    EXPECT_EQ(p->get_clients_user_limit(), 12);

    shared::output_t o = p->get_output();
    o.name = "Main mix";
    p->set_output(o, true);
    p->set_output(o, true);  // same name: no notification
    EXPECT_EQ(p->get_output().name, "Main mix");

    p->toggle_transport_start();
    p->set_transport_position(12.5);
    const transport_state_t t = p->get_transport_state();
    EXPECT_FALSE(t.is_transport_control_allowed);
    EXPECT_TRUE(t.is_transport_started);
    EXPECT_EQ(t.transport_pos, 12.5);

    // Each server change above reached both sinks exactly once.
    for (auto* s : {&a, &b}) {
        EXPECT_EQ(s->clients, 1);
        EXPECT_EQ(s->approval, 1);
        EXPECT_EQ(s->recorder, 1);
        EXPECT_EQ(s->limit, 1);
        EXPECT_EQ(s->output, 1);
    }
    p->remove_events_sink(&a);
    p->remove_events_sink(&b);
}

TEST(identity, chat_introductions_set_the_senders_chat_identity) {
    session_env_t env;
    auto p = env.make();
    tr_test::recording_sink_t sink;
    p->add_events_sink(&sink);
    // An introduction sets the chat text to its user_web_id.
    p->forward_to_app({{"message_type", "s2a_chat_introduce"}, {"user_web_id", "w-1"}});
    EXPECT_EQ(p->get_chat_state().text, "w-1");
    // Other message types leave the chat text alone.
    p->forward_to_app({{"message_type", "s2a_chat_message"}, {"user_web_id", "other"}});
    EXPECT_EQ(p->get_chat_state().text, "w-1");
    // An introduction without user_web_id clears the text.
    p->forward_to_app({{"message_type", "s2a_chat_introduce"}});
    EXPECT_EQ(p->get_chat_state().text, "");
    p->forward_to_app(nlohmann::json::array());
    // All four forwards reach the sink, including the array, which is not an object.
    EXPECT_EQ(sink.messages.size(), 4u);
    p->remove_events_sink(&sink);
}

TEST(identity, login_servers_are_chosen_by_the_last_address_that_contains_the_text) {
    session_env_t env;
    server_list_t list;
    for (const char* ip : {"10.0.0.1", "192.168.1.20", "10.0.0.2", "192.168.1.21"}) {
        auto s = std::make_shared<server_info_t>();
        s->external_ip = ip;
        list.push_back(s);
    }
    tr_session_setup_t setup = env.setup();
    setup.server_list = [&](std::function<void(const server_list_t&)> done) { done(list); };
    tr_test::test_processor_t p(std::move(setup));
    EXPECT_EQ(p.selected_login_server(), "");  // nothing to choose from yet
    std::string seen;
    p.update_server_list([&](const std::vector<std::shared_ptr<server_info_t>>& l, const std::string& sel) {
        EXPECT_EQ(l.size(), 4u);
        seen = sel;
    });
    p.select_login_server("192.168.1.2");
    EXPECT_EQ(p.selected_login_server(), "192.168.1.21");
    // Text that matches no address, or empty text, clears the choice.
    p.select_login_server("nowhere");
    EXPECT_EQ(p.selected_login_server(), "");
    p.select_login_server("10.0.0.1");
    p.select_login_server("");
    EXPECT_EQ(p.selected_login_server(), "");
    EXPECT_EQ(p.server_list().size(), 4u);
}

TEST(quality, set_quality_keeps_the_format_and_the_meter_record_in_step) {
    session_env_t env;
    auto p = env.make();
    auto meters = p->get_meter_info();
    ASSERT_TRUE(meters);
    // Resized to 16, the meters show no peaks until set_quality sizes them to the 8 channels.
    meters->resize(16);
    EXPECT_EQ(meters->to_json(true)["meter_info"]["peaks"].size(), 0u);
    p->channels = 8;
    p->set_quality({audio_codec_raw, 24, 0});
    EXPECT_EQ(meters->to_json(true)["meter_info"]["peaks"].size(), 8u);
    const audio_format_t f = p->stream_format();
    // The raw bitrate is bit depth times 48000 times channels: 24 * 48000 * 8 = 9216000.
    EXPECT_EQ(f.bitrate, 24.0 * 48000 * 8);
    EXPECT_EQ(f.bit_depth, 24);
    EXPECT_TRUE(p->format_changed.load());
    // For AAC the bit depth is 0 and the given bitrate is kept.
    p->set_quality({audio_codec_aac, 0, 96000});
    EXPECT_EQ(p->stream_format().bit_depth, 0);
    EXPECT_EQ(p->stream_format().bitrate, 96000);
}

TEST(identity, client_ids_are_unique_in_the_process) {
    session_env_t env;
    auto a = env.make("id-a");
    auto b = env.make("id-b");
    // An id held by another live processor is refused, and a keeps its own.
    a->set_client_id("id-b");
    EXPECT_EQ(a->client_id(), "id-a");
    EXPECT_EQ(b->client_id(), "id-b");
    b.reset();
    a->set_client_id("id-b");  // free again
    EXPECT_EQ(a->client_id(), "id-b");
}

}  // namespace
