// The session's settings file: what is written, what is read back, and how
// bad values and failed writes are handled.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <nlohmann/json.hpp>

#include "foundation/text.h"
#include "support/captured_log.h"
#include "support/odd_files.h"
#include "support/temp_dir.h"
#include "tr_test_support.h"
#include "transmitter/tr_settings_file.h"

namespace {

using json = nlohmann::json;

TEST(settings_file, a_session_writes_its_values_sorted_and_reads_them_back) {
    tr_test::session_env_t env;
    {
        // The session lives only inside this block, because its exit is what writes the settings
        // file; the file is read only after the closing brace.
        auto p = env.make();
        // The names are added in the order c, b, a, so the file lists them as a, b, c, with the
        // last one added first.
        p->add_recent_session("c");
        p->add_recent_session("b");
        p->add_recent_session("a");
        p->set_listeners_approval(true, false);
        p->set_disable_remote_recorder(true, false);
        p->set_randomize_session_link(false);
        // The third argument asks to keep the login. The next test passes false there and finds
        // the stored username and password blank.
        p->login("user", "pw", true, false, false, {});
        env.logins.reply(0, 2);  // whatever the reply, the login is saved
    }
    const std::string text = test::read_file(env.settings_path());
    // The file ends right at the closing brace with no newline after it, which the exact dump
    // comparison below also depends on.
    EXPECT_EQ(text.back(), '}');
    const json j = json::parse(text);
    EXPECT_EQ(j.dump(4), text);  // sorted keys, indented by four
    EXPECT_EQ(j["session_list"], json({"a", "b", "c"}));
    EXPECT_EQ(j["approve_listeners"], true);
    EXPECT_EQ(j["disable_remote_recorder"], true);
    EXPECT_EQ(j["randomize_session_link"], false);
    EXPECT_EQ(j["server_external_ip"], "");
    EXPECT_EQ(j["credentials"]["username"], "user");
    EXPECT_EQ(j["credentials"]["auto_login"], false);
    EXPECT_EQ(j["credentials"]["keep_signed_in"], true);
    // The password is stored scrambled and then base64-encoded, so reading it back takes both
    // steps in reverse: decode first, then unscramble.
    const std::string saved = shared::base64_decode(j["credentials"]["enc_password_b64"].get<std::string>());
    EXPECT_EQ(unscramble_saved_password(saved), "pw");
    // Only the base64 key is written. The older key is still read, as the next test shows, but it
    // is never produced.
    EXPECT_FALSE(j["credentials"].contains("enc_password"));
    struct stat st {};
    ASSERT_EQ(stat(env.settings_path().c_str(), &st), 0);
    // Only the owner may read or write the file, since it holds the scrambled password.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    tr_test::recording_sink_t sink;
    auto p = env.make();
    // A second session on the same environment reads back what the first one wrote at its exit.
    EXPECT_EQ(p->recent_sessions(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(p->get_session_name(), "c");  // the least recently used name
    // The file's approve_listeners value comes back as the chat state's request_authorization
    // flag.
    EXPECT_TRUE(p->get_chat_state().request_authorization);
    EXPECT_TRUE(p->get_disable_remote_recorder());
    EXPECT_FALSE(p->randomize_session_link());
    EXPECT_EQ(p->get_credentials().username, "user");
    EXPECT_EQ(unscramble_saved_password(p->get_credentials().password), "pw");
}

TEST(settings_file, without_keep_signed_in_no_login_is_stored) {
    tr_test::session_env_t env;
    {
        auto p = env.make();
        p->login("user", "pw", false, true, false, {});
        // Even with a reply, the blank credentials come from the login's arguments alone.
        env.logins.reply(0, 0);
    }
    const json j = json::parse(test::read_file(env.settings_path()));
    EXPECT_EQ(j["credentials"]["username"], "");
    EXPECT_EQ(j["credentials"]["enc_password_b64"], "");
    auto p = env.make();
    EXPECT_EQ(p->get_credentials().username, "");
    EXPECT_EQ(p->get_credentials().password, "");
    // With no recent sessions stored, the session name falls back to "Untitled".
    EXPECT_EQ(p->get_session_name(), "Untitled");
}

TEST(settings_file, reading_defaults_and_the_older_password_key) {
    test::temp_dir_t dir;
    const std::string path = dir.file("s");
    // The two forms are scrambled differently so that each case shows which key the password came
    // from.
    const std::string b64_form = scramble_saved_password("from-b64", 2);
    const std::string old_form = scramble_saved_password("old", 3);
    const std::string b64 = shared::base64_encode(b64_form.data(), static_cast<int32_t>(b64_form.size()));
    struct case_t {
        json credentials;
        std::string password;
        bool keep;
        bool auto_login;
    };
    // Worked cases: no keys gives an empty password with keep true and auto false. The base64 key
    // alone gives "from-b64". A non-empty older key beats base64 and gives "old". An empty older
    // key falls back to base64.
    const std::vector<case_t> cases = {
        {json::object(), "", true, false},
        {json{{"enc_password_b64", b64}}, "from-b64", true, false},
        {json{{"enc_password_b64", b64}, {"enc_password", old_form}}, "old", true, false},
        {json{{"enc_password_b64", b64}, {"enc_password", ""}, {"keep_signed_in", false}, {"auto_login", true}},
         "from-b64", false, true},
    };
    for (const auto& c : cases) {
        // Each case replaces the whole file with only a credentials object, so every other field
        // must come back as its default.
        test::write_file(path, json{{"credentials", c.credentials}}.dump());
        const auto s = read_tr_settings_file(path);
        ASSERT_TRUE(s && s->credentials);
        EXPECT_EQ(unscramble_saved_password(s->credentials->password), c.password) << c.credentials.dump();
        EXPECT_EQ(s->credentials->keep_signed_in, c.keep);
        EXPECT_EQ(s->credentials->auto_login, c.auto_login);
        EXPECT_EQ(s->session_list, std::vector<std::string>{});
        // read_tr_settings_file defaults this to false, while a session that reads no usable file
        // reports true.
        EXPECT_EQ(s->randomize_session_link, false);
        EXPECT_EQ(s->server_external_ip, "");
    }
    // A file that does not exist yields no settings at all, rather than a set of defaults.
    EXPECT_FALSE(read_tr_settings_file(dir.file("missing")));
}

// What is not a regular file of a sane size is not read, with a log line,
// and never holds the caller (a named pipe once hung the start).
TEST(settings_file, a_file_of_the_wrong_kind_or_size_is_refused_with_a_log_line) {
    test::temp_dir_t dir;
    const std::string path = dir.file("settings");
    // Oversize files get their own reason below; every other odd kind shares the "not a regular
    // file" reason.
    for (const auto& c : test::odd_file_cases()) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(test::make_odd_file(path, c.kind));
        test::captured_log_t log;
        EXPECT_FALSE(read_tr_settings_file(path));
        const std::string why = c.kind == test::odd_file_e::oversize ? "it is larger than 4194304 bytes"
                                                                      : "it is not a regular file";
        EXPECT_EQ(log.count("tr_settings_file - " + path + " cannot be read: " + why), 1u) << log.text();
    }
    // Writing a regular file over the same path then reads normally, so a refusal leaves nothing
    // behind that blocks later reads.
    test::write_file(path, R"({"session_list": ["a"]})");
    const auto s = read_tr_settings_file(path);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->session_list, std::vector<std::string>{"a"});
}

TEST(settings_file, a_bad_value_is_skipped_with_a_log_line_and_later_keys_are_still_read) {
    tr_test::session_env_t env;
    // Keys are in sorted order, so "approve_listeners" comes first. The values after a bad one
    // must still be read.
    test::write_file(env.settings_path(), R"({
        "approve_listeners": "yes",
        "credentials": {"username": 7, "auto_login": true, "enc_password_b64": ""},
        "disable_remote_recorder": true,
        "randomize_session_link": false,
        "server_external_ip": "10.0.0.1",
        "session_list": ["x", null, [], {}, 5, "y"]
    })");
    test::captured_log_t log;
    auto p = env.make();
    // Entries that are not text are dropped one by one, and x and y keep their order. Only the log
    // line for the number is checked here.
    EXPECT_EQ(p->recent_sessions(), (std::vector<std::string>{"x", "y"}));
    EXPECT_FALSE(p->get_chat_state().request_authorization);  // skipped: keeps the default
    EXPECT_TRUE(p->get_disable_remote_recorder());
    EXPECT_FALSE(p->randomize_session_link());
    EXPECT_EQ(p->get_credentials().username, "");
    // A bad username inside credentials does not stop auto_login, a later key of the same object,
    // from being read.
    EXPECT_TRUE(p->get_credentials().auto_login);
    EXPECT_EQ(log.count("\"approve_listeners\" holds string, not a boolean; skipped"), 1u);
    EXPECT_EQ(log.count("\"username\" holds number, not a text; skipped"), 1u);
    EXPECT_EQ(log.count("\"session_list\" holds number, not a text in the list; skipped"), 1u);
}

TEST(settings_file, text_that_is_not_a_json_object_is_logged_and_changes_nothing) {
    tr_test::session_env_t env;
    // Neither text gives an object, so the session keeps its defaults: randomize on and no recent
    // sessions.
    for (const char* text : {"not json", "[1, 2]"}) {
        test::write_file(env.settings_path(), text);
        test::captured_log_t log;
        auto p = env.make();
        EXPECT_TRUE(p->randomize_session_link());
        EXPECT_TRUE(p->recent_sessions().empty());
        EXPECT_EQ(log.count("is not a JSON object; its settings are not read"), 1u);
    }
}

// A file that is there but cannot be used (a hand-edited file with one
// typo, bytes that are not UTF-8, one over the bound) is kept aside before
// the session writes its defaults over it, and a copy kept at an earlier
// start is never replaced.
TEST(settings_file, a_file_that_cannot_be_used_is_kept_aside_and_no_earlier_copy_is_replaced) {
    struct case_t {
        const char* name;
        std::string text;
        std::string why;
    };
    const std::vector<case_t> cases = {
        {"a typo", R"({"session_list": ["mine",], "randomize_session_link": false})", "it is not valid JSON"},
        {"bytes that are not UTF-8", "{\"session_list\": [\"caf\xe9\"]}", "it is not valid JSON"},
        {"a top level that is no object", R"(["mine"])", "it holds no settings"},
        {"a file over the bound", "{\"x\": \"" + std::string(shared::settings_file_max_bytes, 'a') + "\"}",
         "it is larger than 4194304 bytes"},
        {"an empty file", "", "it is not valid JSON"},
    };
    tr_test::session_env_t env;
    const std::string path = env.settings_path();
    for (size_t i = 0; i < cases.size(); ++i) {
        const case_t& c = cases[i];
        SCOPED_TRACE(c.name);
        // Each start finds one more copy already kept, so the expected name moves on. For example,
        // i = 0 gives ".bad" and i = 2 gives ".bad.2", and no earlier name is reused.
        const std::string kept = path + ".bad" + (i == 0 ? std::string() : "." + std::to_string(i));
        test::write_file(path, c.text);
        test::captured_log_t log;
        {
            auto p = env.make();
            EXPECT_TRUE(p->recent_sessions().empty());
            // The notice names the reason, the path and the copy's name.
            EXPECT_EQ(p->take_settings_file_notice(),
                      "The settings file " + path + " could not be used: " + c.why +
                          ". Veltrano starts with the default settings; the file was kept as " + kept + ".");
            // The notice is handed out once; a second take returns nothing.
            EXPECT_EQ(p->take_settings_file_notice(), "");
        }
        // EXPECT_TRUE is used instead of EXPECT_EQ so that a failure does not print the
        // multi-megabyte text; only its size is shown.
        EXPECT_TRUE(test::read_file(kept) == c.text) << "the copy kept holds " << test::read_file(kept).size() << " bytes";
        EXPECT_EQ(log.count("base_tr_processor_t::read_settings - " + path + " could not be used (" + c.why +
                            "); kept as " + kept),
                  1u)
            << log.text();
        // The exit wrote the defaults in its place.
        EXPECT_TRUE(json::parse(test::read_file(path)).is_object());
    }
    // Each copy is still the one kept at its start.
    EXPECT_EQ(test::read_file(path + ".bad"), cases[0].text);
    // The ".bad.2" copy still holds the third case's text after two more starts, so no later start
    // overwrote it.
    EXPECT_EQ(test::read_file(path + ".bad.2"), cases[2].text);

    // A missing file is a first start, and a good one stays where it is.
    std::filesystem::remove(path);
    // The first start writes defaults and the second reads them back; neither finds anything to
    // complain about.
    for (int start = 0; start < 2; ++start) {
        auto p = env.make();
        EXPECT_EQ(p->take_settings_file_notice(), "");
    }
    // After the five failing cases, a good file is not kept aside, so no sixth copy appears.
    EXPECT_FALSE(std::filesystem::exists(path + ".bad.5"));
}

// A settings file already written, holding one recent session name, for
// the writes after it that fail.
class settings_file_written : public ::testing::Test {
protected:
    void SetUp() override {
        values.session_list = std::vector<std::string>{"kept"};
        ASSERT_TRUE(write_tr_settings_file(path, values));
        before = test::read_file(path);
    }

    test::temp_dir_t dir;
    // This member must be declared after dir, because its initialiser asks dir for the file name.
    const std::string path = dir.file("s");
    tr_settings_t values;
    std::string before;  // the file's text
};

TEST_F(settings_file_written, a_write_that_fails_keeps_the_previous_file) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    // A folder with read and search rights only lets no new file be created in it, so the write
    // cannot start.
    ASSERT_EQ(chmod(dir.path().c_str(), 0500), 0);
    values.session_list = std::vector<std::string>{"lost"};
    test::captured_log_t log;
    EXPECT_FALSE(write_tr_settings_file(path, values));
    // The rights are restored before the checks, so the folder can be listed and later removed.
    chmod(dir.path().c_str(), 0700);
    EXPECT_EQ(test::read_file(path), before);
    EXPECT_EQ(log.count("the previous file is kept"), 1u);
    // Only the earlier file remains: the failed write left no temporary file in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(settings_file_written, a_write_cut_short_keeps_the_previous_file) {
    // A file-size limit makes the write fail half-way, for root as well.
    values.session_list = std::vector<std::string>(1000, "a long name that makes the file large");
    struct rlimit old_limit {};
    getrlimit(RLIMIT_FSIZE, &old_limit);
    struct rlimit small = old_limit;
    small.rlim_cur = 1024;
    // SIGXFSZ is ignored so that passing the size limit makes the write fail with "File too large"
    // instead of ending the test process.
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    test::captured_log_t log;
    const bool written = write_tr_settings_file(path, values);
    // The limit and the handler apply to the whole process, so both are put back before anything
    // else writes.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(written);
    EXPECT_EQ(test::read_file(path), before);
    // The logged reason is the system's text for the size error, followed by the note that the old
    // file survived.
    EXPECT_EQ(log.count("failed: File too large; the previous file is kept"), 1u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(settings_file, a_write_into_a_missing_folder_fails_and_leaves_nothing) {
    test::temp_dir_t dir;
    const std::string path = dir.file("no/such/folder/s");
    test::captured_log_t log;
    EXPECT_FALSE(write_tr_settings_file(path, tr_settings_t{}));
    // The failure is logged at mkostemp, the call that creates the temporary file, so nothing is
    // ever created in the missing folder.
    EXPECT_EQ(log.count("mkostemp"), 1u);
}

}  // namespace
