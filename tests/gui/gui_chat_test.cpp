// The session's chat messages through the controller, the transmitter
// streaming to the local test service: about this program's own user, a
// second running instance makes it ask for the users list; about others,
// they reach the listeners list (a full list only while listeners need
// approval).
#include "gui_fixture.h"
#include "service_suite.h"
#include "streaming_login.h"
#include "support/page_probe.h"

namespace gui_test {
namespace {

class gui_chat : public with_test_service_tt<gui_test_base> {
protected:
    void SetUp() override {
        with_test_service_tt::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(service_->reset({{"p2s_tokens", {streaming_token}}}));
        make_loaded_gui();
        ASSERT_TRUE(sign_in_to_service(*transmitter, env_, *service_)) << transmitter->login_status().text;
    }
    // The service sends `message` on the streaming connection.
    void server_sends(const json& message) {
        ASSERT_EQ(service_->command({{"cmd", "p2s_send"}, {"json", message}}), true) << service_->error_text();
    }
    // How many messages of `type` the service got from the transmitter.
    size_t sent(const std::string& type) {
        size_t n = 0;
        for (const json& r : service_->log_of("p2s"))
            if (r.value("kind", "") == "ws_text" && r.contains("json") && r["json"].is_object() &&
                r["json"].value("message_type", "") == type)
                ++n;
        return n;
    }
    size_t list_requests() { return sent("a2s_chat_list_users"); }
    size_t listeners() { return list_size(transmitter->users_list_json()); }
    static size_t list_size(const json& j) { return j.is_array() ? j.size() : 0; }
    bool wait(const std::function<bool()>& done) { return test::page_probe_t::spin_until(done); }
};

TEST_F(gui_chat, the_own_user_in_two_instances_asks_for_the_list_and_others_reach_it) {
    server_sends({{"message_type", "s2a_chat_introduce"}, {"user_web_id", "me"}});
    // One instance of this program's user: nothing; two: the list is asked for.
    server_sends({{"message_type", "s2a_chat_alter_user"}, {"user_web_id", "me"}, {"num_instances", 1}});
    server_sends({{"message_type", "s2a_chat_alter_user"}, {"user_web_id", "me"}, {"num_instances", 2}});
    ASSERT_TRUE(wait([&] { return list_requests() >= 1; })) << "the users list was never asked for";
    EXPECT_EQ(list_size(transmitter->users_list_json()), 0u) << "this program's user is no listener";

    // Another user: a listener, shown on the page.
    page->calls.clear();
    server_sends({{"message_type", "s2a_chat_new_user"}, {"user_web_id", "other"}});
    ASSERT_TRUE(wait([&] {
        drain();
        return listeners() == 1;
    }));
    EXPECT_TRUE(wait([&] {
        drain();
        return !page->args_of("cpp2js_update_users_list").empty();
    }));

    // The listener's approval button sends on the same connection: once the
    // service has it, it has everything sent before, so the one instance
    // asked for nothing.
    ASSERT_TRUE(page->deliver(
        {{"message_type", "js2cpp_on_click"}, {"control_id", "tr_streaming_user_button"}, {"index", 0}}));
    ASSERT_TRUE(wait([&] { return sent("p2s_chat_authorize_user") == 1; }));
    EXPECT_EQ(list_requests(), 1u) << "one instance asked for the list too";

    // A full list counts only while listeners need approval: of two lists,
    // handled in order, only the second adds its listener.
    auto list_of = [](const char* id) {
        return json{{"message_type", "s2a_chat_list_users"}, {"users", {{{"role", "listener"}, {"user_web_id", id}}}}};
    };
    server_sends(list_of("third"));
    server_sends({{"message_type", "s2p_chat_request_authorization"}, {"request_authorization", true}});
    server_sends(list_of("fourth"));
    ASSERT_TRUE(wait([&] {
        drain();
        return listeners() >= 2;
    }));
    EXPECT_EQ(listeners(), 2u) << transmitter->users_list_json().dump();
    server_sends({{"message_type", "s2a_chat_user_disconnected"}, {"user_web_id", "fourth"}});
    ASSERT_TRUE(wait([&] {
        drain();
        return listeners() == 1;
    }));
}

}  // namespace
}  // namespace gui_test
