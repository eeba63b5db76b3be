/*
 * Exercises the shared file helpers: age-based cleanup of a folder's files by a regular
 * expression, creating the parent folders of a file path, reading file sizes, bounded reading of
 * settings files, and moving an unusable settings file aside under a free ".bad" name. Files are
 * built in a per-test temporary folder. Ages come from back-dating modification times against a
 * fixed "now" passed into clean_files_older_than, so the results do not depend on the real clock.
 * Removal is passed in as a callable, which lets a test make one delete fail. Logged errors are
 * checked through captured_log_t, and the other error path through gtest's stderr capture.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>

#include "support/captured_log.h"
#include "support/odd_files.h"
#include "support/temp_dir.h"
#include "foundation/file_helpers.h"
#include "foundation/logger.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t now = 1'800'000'000;     // a fixed "now", seconds since 1970
constexpr int64_t max_age = 8'035'200;      // 93 days

// Writes a one-byte file and dates it age_seconds before the fixed now. The conversion goes
// through file_clock::from_sys because file_clock's epoch need not match system_clock's. Example:
// age max_age + 10 gives 1'800'000'000 - 8'035'210 = 1'791'964'790 seconds since 1970.
void write_aged(const fs::path& p, int64_t age_seconds) {
    test::write_file(p.string(), "x");
    const auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(now - age_seconds));
    fs::last_write_time(p, std::chrono::file_clock::from_sys(sys));
}

// Lists only the direct entries of folder by file name, so the set shows what a non-recursive
// cleanup left behind. The set sorts the names, which makes the comparison independent of
// directory order.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

// Default remover for clean_files_older_than: it reports failure through the returned error_code
// instead of throwing. The injected remover in undeletable_file_reported_others_removed keeps the
// same shape.
std::error_code plain_remove(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
    return ec;
}

TEST(clean_files_older_than, removes_only_old_whole_name_matches) {
    test::temp_dir_t dir;
    const fs::path d = dir.path();
    write_aged(d / "old.kfwd", max_age + 10);
    write_aged(d / "OLD2.KFWD", max_age + 1);        // case ignored
    write_aged(d / "edge.kfwd", max_age);             // exactly max age: stays
    write_aged(d / "new.kfwd", 5);
    write_aged(d / "old.kfwd.bak", max_age + 10);     // only contains a match
    write_aged(d / "other.txt", max_age + 10);
    // The folder's own name matches and it is older than max_age, yet the expectations below
    // require it and its contents to survive: folders are neither removed nor descended into.
    fs::create_directory(d / "sub.kfwd");
    write_aged(d / "sub.kfwd" / "deep.kfwd", max_age + 10);
    fs::last_write_time(d / "sub.kfwd", std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point(
                                            std::chrono::seconds(now - max_age - 100))));
    test::captured_log_t log;
    // The fourth argument true sends problems to the logger rather than to stderr. The empty log
    // checked afterwards shows that a cleanup in which every removal succeeds writes nothing.
    shared::clean_files_older_than(d.string(), ".*\\.kfwd", max_age, true, now, plain_remove);
    // Matching covers the whole name: old.kfwd.bak contains a match but stays. edge.kfwd, at
    // exactly max_age, also stays, so removal needs an age strictly greater than max_age.
    EXPECT_EQ(names_in(d), (std::set<std::string>{"edge.kfwd", "new.kfwd", "old.kfwd.bak", "other.txt", "sub.kfwd"}));
    EXPECT_EQ(names_in(d / "sub.kfwd"), std::set<std::string>{"deep.kfwd"});
    EXPECT_EQ(log.text(), "");
}

TEST(clean_files_older_than, real_clock_keeps_fresh_files) {
    test::temp_dir_t dir;
    test::write_file(dir.file("fresh.kfwd"), "x");
    // Without now or a remover, the real clock and real removal are used; a file written just now
    // has an age near zero and stays.
    shared::clean_files_older_than(dir.path().string(), ".*\\.kfwd", max_age, true);
    EXPECT_TRUE(fs::exists(dir.file("fresh.kfwd")));
    // A time 24 hours after the Unix epoch is far older than 93 days, so the second pass must
    // delete the file.
    const auto ancient = std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point(std::chrono::hours(24)));
    fs::last_write_time(dir.file("fresh.kfwd"), ancient);
    shared::clean_files_older_than(dir.path().string(), ".*\\.kfwd", max_age, true);
    EXPECT_FALSE(fs::exists(dir.file("fresh.kfwd")));
}

TEST(clean_files_older_than, missing_folder_reports_listing_error) {
    test::temp_dir_t dir;
    const std::string missing = dir.file("nope");
    {
        test::captured_log_t log;
        // Pattern ".*" with max_age 0 would match anything, but listing the folder fails first.
        // The message carries the value and text of the failed iteration's error_code.
        shared::clean_files_older_than(missing, ".*", 0, true, now, plain_remove);
        const std::string t = log.text();
        EXPECT_NE(t.find("2040 err"), std::string::npos) << t;
        EXPECT_NE(t.find("Error: in: clean_files_older_than error says: "), std::string::npos) << t;
        EXPECT_NE(t.find(" on file: " + missing + " code: 2 code message: No such file or directory"), std::string::npos)
            << t;
    }
    // With the flag false, the same failure goes to stderr as one newline-ended line that begins
    // with the message itself, without the logger's column prefix.
    testing::internal::CaptureStderr();
    shared::clean_files_older_than(missing, ".*", 0, false, now, plain_remove);
    const std::string err = testing::internal::GetCapturedStderr();
    // rfind starting at position 0 can only match at the start, so this checks that err begins
    // with the text.
    EXPECT_EQ(err.rfind("Error: in: clean_files_older_than error says: ", 0), 0u) << err;
    EXPECT_EQ(err.back(), '\n');
}

TEST(clean_files_older_than, undeletable_file_reported_others_removed) {
    test::temp_dir_t dir;
    const fs::path d = dir.path();
    write_aged(d / "a.log", max_age + 10);
    write_aged(d / "stuck.log", max_age + 10);
    write_aged(d / "z.log", max_age + 10);
    // Fails only for stuck.log, with permission_denied and without touching it, and removes the
    // others normally. Both other files vanishing shows that the cleanup keeps going after one
    // failed deletion.
    const auto remover = [](const fs::path& p) {
        if (p.filename() == "stuck.log") return std::make_error_code(std::errc::permission_denied);
        return plain_remove(p);
    };
    {
        test::captured_log_t log;
        // The pattern is upper case and the files lower case; with true they still match, as in
        // removes_only_old_whole_name_matches.
        shared::clean_files_older_than(d.string(), ".*\\.LOG", max_age, true, now, remover);
        const std::string t = log.text();
        EXPECT_NE(t.find("2000 err"), std::string::npos) << t;
        EXPECT_NE(t.find("Error: in: clean_files_older_than cannot delete file: " + (d / "stuck.log").string() +
                         " code: 13 code_message: Permission denied"),
                  std::string::npos)
            << t;
        // Exactly one line: only the failure is logged, not the two successful removals.
        EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 1);
    }
    EXPECT_EQ(names_in(d), std::set<std::string>{"stuck.log"});
    testing::internal::CaptureStderr();
    // Only stuck.log is left, it fails again, and with false the report goes to stderr.
    shared::clean_files_older_than(d.string(), ".*\\.log", max_age, false, now, remover);
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Error: in: clean_files_older_than cannot delete file: ", 0),
              0u);
}

TEST(clean_files_older_than, invalid_pattern_throws) {
    test::temp_dir_t dir;
    // An unparsable pattern escapes as std::regex_error instead of being logged, even though the
    // folder exists and is empty.
    EXPECT_THROW(shared::clean_files_older_than(dir.path().string(), "(", 0, true, now, plain_remove),
                 std::regex_error);
}

TEST(create_directories_to_file, cases) {
    test::temp_dir_t dir;
    {
        test::captured_log_t log;
        EXPECT_TRUE(shared::create_directories_to_file(dir.file("file.txt")));  // folder exists
        // Only the folders up to the file's parent are made; the file itself is not created.
        EXPECT_TRUE(shared::create_directories_to_file(dir.file("a/b/c/file.txt")));
        EXPECT_TRUE(fs::is_directory(dir.file("a/b/c")));
        EXPECT_FALSE(fs::exists(dir.file("a/b/c/file.txt")));
        // Doubled slashes in the path are accepted and give the same nesting as single ones.
        EXPECT_TRUE(shared::create_directories_to_file(dir.file("x//y//file.txt")));
        EXPECT_TRUE(fs::is_directory(dir.file("x/y")));
        EXPECT_EQ(log.text(), "");
    }
    test::write_file(dir.file("plain"), "x");
    // Two failures: a bare name has an empty parent folder, and a parent that is a regular file
    // cannot become a folder. Each case returns false and logs a message naming the path.
    for (const std::string& bad : {std::string("bare.txt"), dir.file("plain/inside.txt")}) {
        test::captured_log_t log;
        EXPECT_FALSE(shared::create_directories_to_file(bad)) << bad;
        EXPECT_NE(log.text().find("create_directories_to_file - cannot create directories to file: " + bad +
                                  ", error code: "),
                  std::string::npos)
            << log.text();
    }
}

TEST(get_file_size, sizes_and_failures) {
    test::temp_dir_t dir;
    test::write_file(dir.file("five"), "12345");
    test::write_file(dir.file("empty"), "");
    fs::create_symlink(dir.file("five"), dir.file("link"));
    EXPECT_EQ(shared::get_file_size(dir.file("five")), 5u);
    // The link is followed, so its size is the target's 5 bytes, not the link's own.
    EXPECT_EQ(shared::get_file_size(dir.file("link")), 5u);
    EXPECT_EQ(shared::get_file_size(dir.file("empty")), 0u);
    // A missing file and a folder both give 0, the same as an empty file, so 0 alone does not tell
    // failure from emptiness.
    EXPECT_EQ(shared::get_file_size(dir.file("missing")), 0u);
    EXPECT_EQ(shared::get_file_size(dir.path().string()), 0u);
}

TEST(read_settings_file, reads_only_regular_files_within_the_bound) {
    test::temp_dir_t dir;
    // Each case builds its own file at a path chosen by the loop, then states the expected result
    // and the text read. If make returns false, ASSERT_TRUE stops the test.
    struct case_t {
        std::string name;
        std::function<bool(const std::string&)> make;
        shared::settings_read_e result;
        std::string text;
    };
    std::vector<case_t> cases = {
        {"a valid file", [](const std::string& p) { test::write_file(p, "{\"a\": 1}"); return true; },
         shared::settings_read_e::ok, "{\"a\": 1}"},
        {"a file at the bound",
         [](const std::string& p) { test::write_file(p, std::string(shared::settings_file_max_bytes, ' ')); return true; },
         shared::settings_read_e::ok, std::string(shared::settings_file_max_bytes, ' ')},
        {"an empty file", [](const std::string& p) { test::write_file(p, ""); return true; },
         shared::settings_read_e::ok, ""},
        {"a link to a valid file",
         [&](const std::string& p) {
             test::write_file(dir.file("target"), "[1]");
             fs::create_symlink(dir.file("target"), p);
             return true;
         },
         shared::settings_read_e::ok, "[1]"},
        {"no file", [](const std::string&) { return true; }, shared::settings_read_e::missing, ""},
        {"a file below a missing folder", [](const std::string&) { return true; }, shared::settings_read_e::missing,
         ""},
    };
    // Every odd file kind from the support code is added. oversize must give too_large, every
    // other kind not_regular, and none may leave anything in text.
    for (const auto& odd : test::odd_file_cases()) {
        const bool big = odd.kind == test::odd_file_e::oversize;
        cases.push_back({odd.name, [kind = odd.kind](const std::string& p) { return test::make_odd_file(p, kind); },
                         big ? shared::settings_read_e::too_large : shared::settings_read_e::not_regular, ""});
    }
    int i = 0;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh numbered name. The missing-folder case goes below a folder that
        // never exists and must still report missing.
        const std::string path =
            c.name == "a file below a missing folder" ? dir.file("none/file") : dir.file("file" + std::to_string(i++));
        ASSERT_TRUE(c.make(path));
        // Starting from "left over" shows that every result, failures included, overwrites text;
        // for failures the expected text is empty.
        std::string text = "left over";
        EXPECT_EQ(shared::read_settings_file(path, text), c.result);
        // EXPECT_TRUE with only the size avoids printing a bound-sized string when the check
        // fails.
        EXPECT_TRUE(text == c.text) << text.size() << " bytes";
    }
    // A smaller bound, and the reasons in words.
    test::write_file(dir.file("ten"), "0123456789");
    std::string text;
    // The third argument overrides the bound: 10 bytes against 9 is too_large, against 10 it is
    // ok, so a file exactly at the bound is accepted.
    EXPECT_EQ(shared::read_settings_file(dir.file("ten"), text, 9), shared::settings_read_e::too_large);
    EXPECT_EQ(shared::read_settings_file(dir.file("ten"), text, 10), shared::settings_read_e::ok);
    EXPECT_EQ(shared::settings_read_text(shared::settings_read_e::too_large), "it is larger than 4194304 bytes");
    EXPECT_EQ(shared::settings_read_text(shared::settings_read_e::not_regular), "it is not a regular file");
    EXPECT_EQ(shared::settings_read_text(shared::settings_read_e::ok), "");
}

// A settings file that cannot be used is moved aside before the defaults
// are written over it, and a copy kept at an earlier start is never
// replaced: the first free name of ".bad", ".bad.1", ... is taken.
TEST(set_aside_file, takes_the_first_free_name_and_replaces_nothing) {
    struct case_t {
        const char* name;
        std::vector<std::string> taken;  // suffixes already there, each a file holding its own suffix
        std::string kept;                // the suffix the file gets
    };
    const std::vector<case_t> cases = {
        {"nothing kept before", {}, ".bad"},
        {"a copy kept at an earlier start", {".bad"}, ".bad.1"},
        {"two copies kept", {".bad", ".bad.1"}, ".bad.2"},
        {"a gap is filled", {".bad.1"}, ".bad"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        test::temp_dir_t dir;
        const std::string path = dir.file("settings");
        test::write_file(path, "{ typo");
        // Each taken name holds its own suffix as text, which lets the final loop confirm that no
        // existing copy was overwritten.
        for (const std::string& t : c.taken) test::write_file(path + t, t);
        std::string error = "left over";
        // On success the new path is returned and error is cleared to empty.
        EXPECT_EQ(shared::set_aside_file(path, error), path + c.kept);
        EXPECT_EQ(error, "");
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(test::read_file(path + c.kept), "{ typo");
        for (const std::string& t : c.taken) EXPECT_EQ(test::read_file(path + t), t);
    }

    // A name taken by a folder or a link to nothing is taken too; a link is
    // moved as the link.
    test::temp_dir_t dir;
    const std::string path = dir.file("settings");
    // The settings path is itself a symlink to a device. read_symlink on the new name confirms
    // that the link was renamed rather than its target being read or copied.
    fs::create_symlink("/dev/zero", path);
    fs::create_directory(path + ".bad");
    fs::create_symlink(dir.file("nowhere"), path + ".bad.1");
    std::string error;
    // ".bad" is a folder and ".bad.1" a dangling link. Both count as taken, so the first free name
    // is ".bad.2".
    EXPECT_EQ(shared::set_aside_file(path, error), path + ".bad.2");
    EXPECT_EQ(fs::read_symlink(path + ".bad.2"), "/dev/zero");
    EXPECT_TRUE(fs::is_directory(path + ".bad"));
    EXPECT_EQ(fs::read_symlink(path + ".bad.1"), dir.file("nowhere"));
}

TEST(set_aside_file, a_file_that_cannot_be_moved_stays_and_says_why) {
    test::temp_dir_t dir;
    const std::string path = dir.file("settings");
    std::string error;
    // With no file at path the rename fails. The result is an empty path, and error carries the
    // rename's system message.
    EXPECT_EQ(shared::set_aside_file(path, error), "");
    EXPECT_EQ(error, "rename " + path + " to " + path + ".bad failed: No such file or directory");

    // Every name taken: the file stays where it is, the copies as they were.
    test::write_file(path, "mine");
    // Every candidate from ".bad" to ".bad.999" is filled with a file holding "older", so
    // set_aside_file gives up without renaming anything.
    test::take_every_set_aside_name(path, "older");
    EXPECT_EQ(shared::set_aside_file(path, error), "");
    EXPECT_EQ(error, "no free name: " + path + ".bad to .bad.999 are all taken");
    EXPECT_EQ(test::read_file(path), "mine");
    EXPECT_EQ(test::read_file(path + ".bad.999"), "older");
}

// What the user is told of a settings file that cannot be used at start,
// and whether its reader may write over it later: only a file that was
// moved aside may be replaced; one that stays must stay as it is.
TEST(set_aside_unusable_settings_file, tells_where_the_file_went_or_that_it_is_left_as_it_is) {
    struct case_t {
        const char* name;
        bool every_name_taken;
        bool file_there;  // false: gone before it could be moved (the rename refused)
        std::string kept;  // the suffix it went to; empty: it stays
    };
    const std::vector<case_t> cases = {
        {"a free name", false, true, ".bad"},
        {"no free name", true, true, ""},
        {"the rename refused", false, false, ""},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        test::temp_dir_t dir;
        const std::string path = dir.file("settings");
        if (c.file_there) test::write_file(path, "{ typo");
        if (c.every_name_taken) test::take_every_set_aside_name(path, "older");
        test::captured_log_t log;
        // The first argument is the caller's name, used as the log line's prefix. The third is the
        // reason, which goes into both the notice and the log.
        const shared::settings_set_aside_t aside =
            shared::set_aside_unusable_settings_file("origin_t::read", path, "it is not valid JSON");
        const std::string told = "The settings file " + path +
                                 " could not be used: it is not valid JSON. Veltrano starts with the default settings; ";
        if (!c.kept.empty()) {
            // left_in_place false tells the reader that it may later write the defaults over path.
            EXPECT_FALSE(aside.left_in_place);
            EXPECT_EQ(aside.notice, told + "the file was kept as " + path + c.kept + ".");
            EXPECT_EQ(test::read_file(path + c.kept), "{ typo");
            EXPECT_FALSE(fs::exists(path));
            continue;
        }
        // Both failure cases leave path as it was, set left_in_place, and log exactly one line
        // with caller, path and reason.
        EXPECT_TRUE(aside.left_in_place);
        EXPECT_EQ(aside.notice, told + "the file was not read and is left as it is, and nothing is saved to it.");
        EXPECT_EQ(log.count("origin_t::read - " + path + " could not be used (it is not valid JSON) nor kept aside: "),
                  1u)
            << log.text();
        // In the refused case there never was a file, and none is created.
        EXPECT_EQ(fs::exists(path), c.file_there);
        if (c.file_there) {
            EXPECT_EQ(test::read_file(path), "{ typo");
        }
        if (c.every_name_taken) {
            EXPECT_EQ(test::read_file(path + ".bad"), "older");
            EXPECT_EQ(test::read_file(path + ".bad.999"), "older");
        }
    }
}

}  // namespace
