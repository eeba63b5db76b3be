// The receiver's own settings file: identity and recent sessions.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

#include <thread>

#include "rc_fixture.h"
#include "support/captured_log.h"
#include "support/odd_files.h"

namespace {

using namespace rc_test;

// make() builds a new processor from the same setup and clocks. The tests reset it to run the exit
// path, which writes the settings file.
class rc_settings_file_t : public ::testing::Test {
protected:
    rc_env_t env;
    std::unique_ptr<receiver_processor_t> make() {
        return std::make_unique<receiver_processor_t>(env.setup(), env.clocks());
    }
};

TEST_F(rc_settings_file_t, a_start_without_file_and_an_exit_write_the_defaults) {
    // Creating the processor and destroying it at once is enough to write the defaults,
    // pretty-printed with sorted keys.
    make().reset();
    EXPECT_EQ(test::read_file(env.settings_path()),
              "{\n    \"session_list\": [],\n    \"user_id\": \"\",\n    \"user_name\": \"Unknown\"\n}");
    struct stat st {};
    ASSERT_EQ(stat(env.settings_path().c_str(), &st), 0);
    // Masking with 0777 keeps only the permission bits, which must grant read and write to the
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each row gives the file text, the names and identity expected after reading it, and whether a
// load_settings log line appears. An entry with an empty name or link is skipped silently, while a
// value of the wrong type or text that is not JSON is logged.
TEST_F(rc_settings_file_t, reading_keeps_what_it_can) {
    struct case_t {
        const char* what;
        std::string text;
        std::vector<std::string> names;
        std::string user_id, user_name;
        bool logged;
    };
    const std::vector<case_t> cases = {
        {"empty name or link skipped",
         R"({"session_list": [["A", "la"], ["", "lx"], ["B", ""]], "user_id": "u", "user_name": "N"})", {"A"}, "u",
         "N", false},
        {"a number among the elements: skipped, the rest read",
         R"({"session_list": [["A", "la"], 7, ["C", "lc"]], "user_id": "u", "user_name": "N"})", {"A", "C"}, "u",
         "N", true},
        {"a number as user_id: the list and the name kept",
         R"({"session_list": [["A", "la"]], "user_id": 12, "user_name": "N"})", {"A"}, "", "N", true},
        {"no user_name keeps Unknown", R"({"session_list": [], "user_id": "u"})", {}, "u", "Unknown", false},
        {"not JSON: defaults", "{nope", {}, "", "Unknown", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::write_file(env.settings_path(), c.text);
        test::captured_log_t log;
        auto rp = make();
        EXPECT_EQ(rp->recent_session_names(), c.names);
        EXPECT_EQ(rp->get_user_id(), c.user_id);
        EXPECT_EQ(rp->user_name(), c.user_name);
        // A log line is expected only when something was of the wrong type or could not be parsed.
        EXPECT_EQ(log.text().find("load_settings") != std::string::npos, c.logged) << log.text();
        // The reset writes the file at exit, so it is removed to let the next row start from its
        // own text.
        rp.reset();
        std::filesystem::remove(env.settings_path());
    }
}

// What is not a regular file of a sane size keeps the defaults, with a log
// line, and never holds the start (a named pipe once hung it).
TEST_F(rc_settings_file_t, a_file_of_the_wrong_kind_or_size_keeps_the_defaults) {
    for (const auto& c : test::odd_file_cases()) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(test::make_odd_file(env.settings_path(), c.kind));
        test::captured_log_t log;
        auto rp = make();
        // Any odd kind of entry at the path leaves no recent sessions and the default name.
        EXPECT_EQ(rp->recent_session_names(), std::vector<std::string>{});
        EXPECT_EQ(rp->user_name(), "Unknown");
        // The oversize kind has a log reason of its own, and every other kind is reported as not a
        // regular file. Each reason is logged exactly once.
        const std::string why = c.kind == test::odd_file_e::oversize ? "it is larger than 4194304 bytes"
                                                                      : "it is not a regular file";
        EXPECT_EQ(log.count("load_settings - " + env.settings_path() + " cannot be read: " + why), 1u) << log.text();
        rp.reset();
        std::error_code ec;
        // remove_all with an error_code clears any kind of entry, and a failure does not throw
        // between rows.
        std::filesystem::remove_all(env.settings_path(), ec);
    }
}

// A file that is there but cannot be used (a hand-edited file with one
// typo, bytes that are not UTF-8, one over the bound, a named pipe) is kept
// aside before the exit writes the defaults over it, and a copy kept at an
// earlier start is never replaced.
TEST_F(rc_settings_file_t, a_file_that_cannot_be_used_is_kept_aside_and_no_earlier_copy_is_replaced) {
    struct case_t {
        const char* name;
        std::string text;  // empty: a named pipe
        std::string why;
    };
    const std::vector<case_t> cases = {
        {"a typo", R"({"session_list": [["A", "la"]], "user_name": "Me",})", "it is not valid JSON"},
        {"bytes that are not UTF-8", "{\"user_name\": \"Jos\xe9\"}", "it is not valid JSON"},
        {"a top level that is no object", R"([["A", "la"]])", "it holds no settings"},
        {"a file over the bound", "{\"x\": \"" + std::string(shared::settings_file_max_bytes, 'a') + "\"}",
         "it is larger than 4194304 bytes"},
        {"a named pipe", "", "it is not a regular file"},
    };
    const std::string path = env.settings_path();
    for (size_t i = 0; i < cases.size(); ++i) {
        const case_t& c = cases[i];
        SCOPED_TRACE(c.name);
        // Copies from earlier rows are left in place, so row i expects the name .bad for the first
        // row and .bad.i after that.
        const std::string kept = path + ".bad" + (i == 0 ? std::string() : "." + std::to_string(i));
        if (c.text.empty())
            ASSERT_TRUE(test::make_odd_file(path, test::odd_file_e::named_pipe));
        else
            test::write_file(path, c.text);
        test::captured_log_t log;
        auto rp = make();
        EXPECT_EQ(rp->user_name(), "Unknown");
        // The notice names the file, the reason and the copy kept. Taking it a second time returns
        // an empty string, so it is shown once.
        EXPECT_EQ(rp->take_settings_file_notice(),
                  "The settings file " + path + " could not be used: " + c.why +
                      ". Veltrano starts with the default settings; the file was kept as " + kept + ".");
        EXPECT_EQ(rp->take_settings_file_notice(), "");
        rp.reset();
        // For the pipe, the pipe itself is found at the kept name.
        if (c.text.empty())
            EXPECT_TRUE(std::filesystem::is_fifo(kept));
        else
            EXPECT_TRUE(test::read_file(kept) == c.text) << "the copy kept holds " << test::read_file(kept).size();
        // The log line is checked for an exact match and must appear once.
        EXPECT_EQ(log.count("base_rc_processor_t::load_settings - " + path + " could not be used (" + c.why +
                            "); kept as " + kept),
                  1u)
            << log.text();
        // After the reset the path holds the defaults written at exit.
        EXPECT_EQ(test::read_file(path),
                  "{\n    \"session_list\": [],\n    \"user_id\": \"\",\n    \"user_name\": \"Unknown\"\n}");
    }
    // Each copy is still the one kept at its start.
    EXPECT_EQ(test::read_file(path + ".bad"), cases[0].text);
    // Later starts did not replace the copies kept by rows 0 and 2.
    EXPECT_EQ(test::read_file(path + ".bad.2"), cases[2].text);

    // The defaults written at exit are read back: nothing more is set aside.
    auto rp = make();
    EXPECT_EQ(rp->take_settings_file_notice(), "");
    EXPECT_FALSE(std::filesystem::exists(path + ".bad.5"));
}

TEST_F(rc_settings_file_t, recent_sessions_move_to_the_front) {
    auto rp = make();
    // Trace: C; then A C; then B A C. The empty name is ignored. Re-adding A moves it to the front
    // and replaces its link, giving A B C.
    rp->add_recent_session("C", "lc");
    rp->add_recent_session("A", "la-old");
    rp->add_recent_session("B", "lb");
    rp->add_recent_session("", "ignored");
    rp->add_recent_session("A", "la");
    EXPECT_EQ(rp->recent_session_names(), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(rp->recent_session_link("A"), "la");
    rp->remove_recent_session("B");
    EXPECT_EQ(rp->recent_session_names(), (std::vector<std::string>{"A", "C"}));
    // A name that is not in the list has an empty link.
    EXPECT_EQ(rp->recent_session_link("B"), "");
    // The reset writes the list and the new processor reads it back.
    rp.reset();
    auto again = make();
    EXPECT_EQ(again->recent_session_names(), (std::vector<std::string>{"A", "C"}));
}

// A write that fails half-way (here: the file-size limit, which holds for
// root too) keeps the old file whole.
TEST_F(rc_settings_file_t, a_failed_write_keeps_the_old_file) {
    auto rp = make();
    // This call writes the file, so before holds a complete settings text.
    rp->set_user_name("Old", false);
    const std::string before = test::read_file(env.settings_path());
    // Two hundred entries make the next text longer than the old one plus 16 bytes.
    for (int i = 0; i < 200; ++i) rp->add_recent_session("session " + std::to_string(i), "link");
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // With SIGXFSZ ignored, a write past the limit returns an error instead of ending the process.
    signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // The limit sits just above the old file's size, so the new text cannot be written in full.
    small.rlim_cur = before.size() + 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    test::captured_log_t log;
    const bool saved = rp->save_settings();
    // The old limit is restored straight after the save, before any check or output needs to
    // write.
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_FALSE(saved);
    // A save that reports failure must leave the old content readable byte for byte.
    EXPECT_EQ(test::read_file(env.settings_path()), before);
    // The log line itself is cut by the same limit.
    EXPECT_NE(log.text().find("base_rc_processor_t::save_settings"), std::string::npos) << log.text();
}

TEST_F(rc_settings_file_t, two_threads_saving_at_once_leave_a_whole_file) {
    auto rp = make();
    // Both threads spin on go so that their saves overlap as much as possible.
    std::atomic<bool> go{false};
    auto saver = [&](const std::string& prefix) {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 50; ++i) {
            // The prefixes a and b keep the names distinct, so no move to the front merges two
            // entries.
            rp->add_recent_session(prefix + std::to_string(i), "link");
            EXPECT_TRUE(rp->save_settings());
        }
    };
    std::thread a(saver, "a"), b(saver, "b");
    go = true;
    a.join();
    b.join();
    // The file must parse as JSON and hold all 100 names.
    const auto j = nlohmann::json::parse(test::read_file(env.settings_path()));
    EXPECT_EQ(j["session_list"].size(), 100u);
}

}  // namespace
