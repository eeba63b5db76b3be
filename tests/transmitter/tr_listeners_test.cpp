// The listener list as the service's chat messages build it, the page's
// list and the approval switch.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tr_processor_fixture.h"

namespace {

using json = nlohmann::json;

json listed(const std::string& id, const std::string& role, int n, const std::string& name) {
    json u = {{"user_web_id", id}, {"num_instances", n}, {"user_meta", {{"display_name", name}}}};
    if (!role.empty()) u["role"] = role;
    return u;
}

json alter(const std::string& id, const json& fields) {
    json m = {{"message_type", "s2a_chat_alter_user"}, {"user_web_id", id}};
    if (fields.is_object()) m.update(fields);
    return m;
}

json row(const std::string& name, bool authorized) { return {{"user_name", name}, {"user_autorized", authorized}}; }

class tr_listeners : public ::testing::Test {
protected:
    tr_test::processor_env_t p;
    transmitter_processor_t& tp = *p.tp;
};

TEST_F(tr_listeners, a_list_merges_listeners_and_skips_the_transmitter_and_roleless_users) {
    EXPECT_TRUE(tp.users_list_json().is_null());
    tp.on_chat_new_user({{"user_web_id", "u-bob"}});
    tp.on_chat_list_users({{"users",
                            {listed("u-tx", "transmitter", 1, "Me"), listed("u-none", "", 1, "Nobody"),
                             listed("u-ann", "listener", 3, "Ann"), listed("u-bob", "listener", 1, "")}}});
    // Ann is new; Bob is kept, not added again. Both show what the list
    // says at once (a listener present when the stream reconnects gets no
    // alter message); with approval off both may listen.
    EXPECT_EQ(tp.users_list_json(), json::array({row("Unknown", true), row("Ann (3)", true)}));
    EXPECT_EQ(p.gui.users_changed.load(), 2);

    // An alteration without a name keeps the name the list gave: "Ann (3)".
    tp.on_chat_alter_user(alter("u-ann", {}));
    EXPECT_EQ(tp.users_list_json()[1], row("Ann (3)", true));
    // From an alter message the count joins the name in the label.
    tp.on_chat_alter_user(alter("u-bob", {{"user_meta", {{"display_name", "Bob"}}}, {"num_instances", 2}}));
    EXPECT_EQ(tp.users_list_json()[0], row("Bob (2)", true));
    tp.on_chat_alter_user(alter("u-bob", {{"num_instances", 1}}));
    EXPECT_EQ(tp.users_list_json()[0], row("Bob", true));

    // A later list without them changes nothing for those it leaves out.
    tp.on_chat_list_users({{"users", json::array()}});
    EXPECT_EQ(tp.users_list_json().size(), 2u);
}

TEST_F(tr_listeners, approval_off_authorises_every_altered_listener_and_on_follows_the_service) {
    tp.on_chat_new_user({{"user_web_id", "a"}});
    tp.on_chat_new_user({{"user_web_id", "b"}});
    tp.on_chat_alter_user(alter("a", {{"auth_status", false}}));
    tp.on_chat_alter_user(alter("b", {}));
    EXPECT_EQ(tp.users_list_json(), json::array({row("Unknown", true), row("Unknown", true)}));

    tp.request_authorization_changed(true);
    tp.on_chat_alter_user(alter("a", {{"auth_status", false}}));
    tp.on_chat_alter_user(alter("b", {{"num_instances", 2}}));  // no status: keeps its own
    EXPECT_EQ(tp.users_list_json(), json::array({row("Unknown", false), row("Unknown (2)", true)}));
    tp.on_chat_alter_user(alter("a", {{"auth_status", true}}));
    EXPECT_EQ(tp.users_list_json()[0], row("Unknown", true));

    // With approval on a list entry's own status counts; without one a new
    // listener waits for approval and a known one keeps its own.
    json cat = listed("c", "listener", 1, "Cat"), dan = listed("d", "listener", 1, "Dan"), ann = listed("a", "listener", 1, "Ann");
    cat["auth_status"] = true;
    tp.on_chat_list_users({{"users", {cat, dan, ann}}});
    EXPECT_EQ(tp.users_list_json(), json::array({row("Ann", true), row("Unknown (2)", true), row("Cat", true), row("Dan", false)}));
}

TEST_F(tr_listeners, a_listener_back_under_a_new_id_is_merged_into_the_newer_entry) {
    for (const char* id : {"old", "x", "new"}) tp.on_chat_new_user({{"user_web_id", id}});
    tp.on_chat_alter_user(alter("old", {{"user_meta", {{"display_name", "Ann"}}}, {"num_instances", 2}}));
    tp.on_chat_alter_user(alter("old", {{"new_user_web_id", "new"}, {"user_meta", {{"display_name", "Ann"}}}}));
    // "new" took the count of "old", which is gone.
    EXPECT_EQ(tp.users_list_json(), json::array({row("Unknown", false), row("Ann (2)", true)}));
    tp.on_chat_user_disconnected({{"user_web_id", "new"}});
    tp.on_chat_user_disconnected({{"user_web_id", "old"}});  // not listed: nothing
    EXPECT_EQ(tp.users_list_json(), json::array({row("Unknown", false)}));

    // A rename to an id nobody has, or to its own id, is a plain alteration.
    tp.on_chat_alter_user(alter("x", {{"new_user_web_id", "y"}, {"user_meta", {{"display_name", "Cy"}}}}));
    tp.on_chat_alter_user(alter("y", {{"new_user_web_id", "y"}, {"num_instances", 4}}));
    EXPECT_EQ(tp.users_list_json(), json::array({row("Cy (4)", true)}));
    tp.on_chat_user_disconnected({{"user_web_id", "y"}});
    EXPECT_TRUE(tp.users_list_json().is_null());
}

TEST_F(tr_listeners, malformed_messages_change_nothing_and_never_throw) {
    tp.on_chat_new_user({{"user_web_id", "a"}});
    tp.on_chat_alter_user(alter("a", {{"user_meta", {{"display_name", "Ann"}}}}));
    const json before = tp.users_list_json();
    for (const json& bad : {json(), json("text"), json::array({1, 2}), json({{"users", 5}}),
                            json({{"users", {1, "x", json::array()}}})}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_NO_THROW(tp.on_chat_list_users(bad));
        EXPECT_NO_THROW(tp.on_chat_user_disconnected(bad));
        EXPECT_NO_THROW(tp.on_chat_alter_user(bad));
    }
    EXPECT_NO_THROW(tp.on_chat_alter_user(
        alter("a", {{"user_meta", {{"display_name", 7}}}, {"num_instances", "many"}, {"auth_status", "yes"}})));
    EXPECT_EQ(tp.users_list_json(), before);
}

TEST_F(tr_listeners, logout_empties_the_list_and_tells_the_page) {
    tp.on_chat_new_user({{"user_web_id", "a"}});
    const int before = p.gui.users_changed.load();
    tp.logout();
    tr_test::drain_gui();
    EXPECT_TRUE(tp.users_list_json().is_null());
    EXPECT_GT(p.gui.users_changed.load(), before);
    // Without a connection a decision goes nowhere, and no index is trusted.
    tp.on_chat_new_user({{"user_web_id", "b"}});
    EXPECT_NO_THROW(tp.send_user_authorization(0));
    EXPECT_NO_THROW(tp.send_user_authorization(-1));
    EXPECT_NO_THROW(tp.send_user_authorization(1));
}

}  // namespace
