/*
 * Tests the C-style logger. Each line carries the area bits in hexadecimal, a three-letter level
 * and a 16-digit time, and lines are filtered by a level of detail and an area mask set through
 * lgr_configure. The logger_file_t fixture points the process-wide logger at a temporary file and
 * restores a silent configuration after each test. Two tests swap the current logger with
 * lgr_set_current while other threads write: one checks that no line is split or lost, the other
 * that a swapped-out logger is no longer written once the swap returns. Text conversions for
 * levels and area masks are checked last.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "foundation/logger.h"

namespace {

// Configures the static logger to a fresh file and restores a silent logger
// afterwards, so that other suites see nothing written.
class logger_file_t : public ::testing::Test {
protected:
    void configure(int32_t lod, uint32_t mask, bool creation = false) {
        lgr_config_t c;
        c.output = path;
        c.lod = lod;
        c.area_mask = mask;
        c.write_creation_line = creation;
        lgr_configure(c);
    }
    std::string contents() {
        // Flushes first, since writes may still sit in the stream's buffer.
        lgr_flush();
        return test::read_file(path);
    }
    // Empty output with every area enabled leaves a logger that writes nowhere, so later suites
    // see nothing.
    void TearDown() override { lgr_configure(lgr_config_t{"", "", lgr_lod_dbg, 0xffffffffu, false}); }

    test::temp_dir_t dir;
    // dir is declared before path, so it is constructed first and dir.file is valid here.
    std::string path = dir.file("log.txt");
};

TEST(logger, before_configuration_nothing_is_written_and_everything_is_enabled) {
    lgr_t fresh;
    lgr_set_current(&fresh);
    EXPECT_EQ(fresh.output1, nullptr);
    // A default lgr_t has no output but enables every area and every level from dth to dbg; level
    // 4 is refused.
    for (int32_t level = lgr_lod_dth; level <= lgr_lod_dbg; ++level) {
        EXPECT_TRUE(lgr_enabled(lgr_area_audio, level));
        EXPECT_TRUE(lgr_enabled(0x80000000u, level));
    }
    EXPECT_FALSE(lgr_enabled(lgr_area_audio, 4));
    lgr_error(lgr_area_audio, "goes nowhere");  // no output: must not crash
    // Clears the current logger so it does not keep pointing at fresh after fresh goes out of
    // scope.
    lgr_set_current(nullptr);
}

TEST_F(logger_file_t, line_has_area_level_time_and_text) {
    configure(lgr_lod_dbg, 0xffffffffu);
    lgr_message(lgr_area_audio, "hello %d", 42);
    lgr_error(lgr_area_ui | lgr_area_info, "two areas");
    const std::string text = contents();
    const std::regex line1("0008 msg [0-9]{16}: hello 42\n");
    const std::regex line2("0011 err [0-9]{16}: two areas\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, line1)) << text;
    ASSERT_TRUE(std::regex_search(text, m, line2)) << text;
    // The time column is milliseconds since 1970: 13 significant digits today.
    EXPECT_EQ(text.substr(9, 3), "000");
}

TEST_F(logger_file_t, creation_line_names_mask_level_and_time) {
    configure(lgr_lod_dbg, 0x8u, true);
    // The creation line uses area ffffffff and level dth, so it passes any nonzero mask.
    const std::regex re("^ffffffff dth [0-9]{16}: Logger created: area: 8, lod: dbg, time: [0-9]+\n$");
    EXPECT_TRUE(std::regex_match(contents(), re)) << contents();
}

TEST_F(logger_file_t, level_and_mask_filter_lines) {
    struct case_t {
        int32_t lod;
        uint32_t mask;
        uint32_t area;
        int32_t level;
        bool written;
    };
    const case_t cases[] = {
        {lgr_lod_no, 0xffffffffu, lgr_area_audio, lgr_lod_dth, false},  // "no" silences even dth
        {lgr_lod_dbg, 0, lgr_area_audio, lgr_lod_dth, false},           // mask 0 silences all
        {lgr_lod_err, 0xffffffffu, lgr_area_audio, lgr_lod_msg, false},
        {lgr_lod_err, 0xffffffffu, lgr_area_audio, lgr_lod_err, true},
        {4, 0xffffffffu, lgr_area_audio, lgr_lod_dbg, true},             // unknown level text lets all through
        {lgr_lod_dbg, 0x8u, lgr_area_av, lgr_lod_dbg, true},             // one shared bit is enough
        {lgr_lod_dbg, 0x8u, lgr_area_video, lgr_lod_dbg, false},
    };
    for (const auto& c : cases) {
        // Each configuration truncates the file, so contents holds only this case's line.
        configure(c.lod, c.mask);
        lgr_log(c.area, c.level, "x");
        EXPECT_EQ(!contents().empty(), c.written) << "lod " << c.lod << " mask " << c.mask << " area " << c.area;
    }
}

TEST_F(logger_file_t, no_level_silences_the_creation_line) {
    configure(lgr_lod_no, 0xffffffffu, true);
    EXPECT_EQ(contents(), "");
}

TEST_F(logger_file_t, combined_area_column_shows_all_bits) {
    configure(lgr_lod_dbg, 0x8u);
    lgr_debug(lgr_area_av, "av");
    // lgr_area_av shares only bit 0x8 with the mask, yet the column shows all of its bits.
    EXPECT_EQ(contents().substr(0, 12), "8000008 dbg ");
}

TEST_F(logger_file_t, long_message_is_written_whole_on_one_line) {
    configure(lgr_lod_dbg, 0xffffffffu);
    // Lengths around 1024 and well beyond must each come out as one whole line.
    for (size_t n : {1022u, 1023u, 1024u, 5000u}) {
        configure(lgr_lod_dbg, 0xffffffffu);
        const std::string msg(n, 'x');
        lgr_message(lgr_area_info, "%s", msg.c_str());
        const std::string text = contents();
        ASSERT_EQ(text.back(), '\n');
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
        EXPECT_NE(text.find(msg + "\n"), std::string::npos) << n;
    }
}

TEST_F(logger_file_t, file_output_is_truncated_at_configuration) {
    test::write_file(path, "old content\n");
    configure(lgr_lod_dbg, 0xffffffffu);
    lgr_message(lgr_area_info, "new");
    const std::string text = contents();
    EXPECT_EQ(text.find("old content"), std::string::npos);
    EXPECT_NE(text.find("new"), std::string::npos);
}

TEST(logger, reconfiguring_keeps_stderr_open) {
    // Mask 0 writes nothing. Switching away from stderr and stdout must not close them, which
    // fcntl F_GETFD confirms on stderr's descriptor.
    lgr_configure(lgr_config_t{"stderr", "", lgr_lod_dbg, 0, false});
    lgr_configure(lgr_config_t{"stdout", "", lgr_lod_dbg, 0, false});
    lgr_configure(lgr_config_t{"", "", lgr_lod_dbg, 0xffffffffu, false});
    // stderr still works after being replaced twice.
    EXPECT_GE(fprintf(stderr, "%s", ""), 0);
    EXPECT_EQ(fflush(stderr), 0);
    EXPECT_NE(fcntl(fileno(stderr), F_GETFD), -1);
}

TEST(logger, unopenable_file_leaves_logger_silent) {
    lgr_configure(lgr_config_t{"/nonexistent-folder/x/log.txt", "", lgr_lod_dbg, 0xffffffffu, true});
    // The file cannot be opened, so no output is set and the error below goes nowhere.
    EXPECT_EQ(lgr_instance()->output1, nullptr);
    lgr_error(lgr_area_info, "nowhere");
    lgr_configure(lgr_config_t{"", "", lgr_lod_dbg, 0xffffffffu, false});
}

// A test's log capture is swapped in and out while other threads write:
// every line lands whole in one of the two loggers.
TEST(logger, swapping_the_current_logger_while_another_thread_writes_loses_no_line) {
    lgr_t a, b;
    a.output1 = tmpfile();
    b.output1 = tmpfile();
    ASSERT_NE(a.output1, nullptr);
    ASSERT_NE(b.output1, nullptr);
    lgr_set_current(&a);
    constexpr int lines = 2000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < lines; ++i) lgr_message(lgr_area_audio, "line %d", i);
        done = true;
    });
    // Flips the current logger as fast as possible until the writer finishes, so most lines race
    // with a swap.
    for (bool use_b = true; !done; use_b = !use_b) lgr_set_current(use_b ? &b : &a);
    writer.join();
    lgr_set_current(nullptr);

    const std::regex whole("^0008 msg [0-9]{16}: line [0-9]+\n$");
    int count = 0;
    for (FILE* f : {a.output1, b.output1}) {
        rewind(f);
        // A 256-byte buffer holds any of these lines, so each fgets reads one whole line.
        char buf[256];
        while (fgets(buf, sizeof buf, f) != nullptr) {
            EXPECT_TRUE(std::regex_search(buf, whole)) << buf;
            ++count;
        }
        fclose(f);
    }
    // The totals across both files must equal the lines written: none lost, none duplicated.
    EXPECT_EQ(count, lines);
}

// A test's capture is closed and freed as soon as it is swapped out, while
// other threads keep writing: no write may still be on its way into it.
TEST(logger, a_swapped_out_logger_can_be_freed_at_once_while_others_write) {
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t)
        writers.emplace_back([&] {
            while (!done.load()) {
                // Writers check enabled before writing, then flush, so both the check and the
                // write race with the swaps.
                if (lgr_enabled(lgr_area_audio, lgr_lod_msg)) lgr_message(lgr_area_audio, "busy");
                lgr_flush();
            }
        });
    for (int i = 0; i < 400; ++i) {
        auto capture = std::make_unique<lgr_t>();
        capture->output1 = tmpfile();
        ASSERT_NE(capture->output1, nullptr);
        lgr_set_current(capture.get());
        std::this_thread::yield();
        // Once lgr_set_current returns, the capture is closed and freed immediately.
        lgr_set_current(nullptr);
        fclose(capture->output1);
        capture->output1 = reinterpret_cast<FILE*>(0x1);  // a write still under way crashes
        capture.reset();
    }
    done = true;
    for (auto& w : writers) w.join();
}

TEST(logger, level_texts) {
    // Both short and long level names are accepted, matching is case-sensitive, and any unknown
    // text gives 4.
    const std::pair<const char*, int32_t> cases[] = {
        {"no", -1}, {"dth", 0}, {"death", 0}, {"err", 1}, {"error", 1}, {"msg", 2},
        {"message", 2}, {"dbg", 3}, {"debug", 3}, {"", 4}, {"DEBUG", 4}, {"verbose", 4},
    };
    for (const auto& [text, level] : cases) EXPECT_EQ(lgr_level_from_text(text), level) << text;
    EXPECT_STREQ(lgr_level_name(-1), "no");
    EXPECT_STREQ(lgr_level_name(3), "dbg");
    // Levels outside -1 to 3 have an empty name.
    EXPECT_STREQ(lgr_level_name(4), "");
    EXPECT_STREQ(lgr_level_name(-2), "");
}

TEST(logger, area_texts) {
    // Only 0x-prefixed hexadecimal with at least one valid digit parses, in either letter case;
    // anything else gives 0.
    const std::pair<const char*, uint32_t> cases[] = {
        {"0x8", 8}, {"0xffffffff", 0xffffffffu}, {"0x8000008", 0x8000008u}, {"0xAb", 0xab},
        {"audio", 0}, {"8", 0}, {"0x", 0}, {"0xg", 0}, {"", 0},
    };
    for (const auto& [text, mask] : cases) EXPECT_EQ(lgr_area_from_text(text), mask) << text;
    // The text form is 0x followed by eight zero-padded digits.
    EXPECT_EQ(lgr_area_to_text(8), "0x00000008");
    EXPECT_EQ(lgr_area_to_text(0xffffffffu), "0xffffffff");
    EXPECT_EQ(lgr_area_names().at("av"), 0x8000008u);
    EXPECT_EQ(lgr_area_names().at("udp"), 0x10000000u);
    EXPECT_EQ(lgr_area_names().size(), 30u);
}

}  // namespace
