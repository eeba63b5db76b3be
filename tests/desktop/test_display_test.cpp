// The private X display that desktop tests start for themselves, and how a
// test run in a child reports back: when no display can be had, the failure
// must say why instead of a bare "no X display" (or a missing "OK" line).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/xvfb_display.h"

namespace {

using namespace std::chrono_literals;

// One scripted server per case. `what` labels the trace, `script` is the shell body written after
// "#!/bin/sh", and `expected` must appear somewhere in error().
struct server_case_t {
    const char* what;
    const char* script;   // the stand-in for Xvfb
    const char* expected; // in error()
};

TEST(test_display, a_server_that_gives_no_display_says_why) {
    const server_case_t cases[] = {
        {"ends at once", "echo 'Fatal server error: no screens found' >&2; exit 1",
         "ended without giving a display number (it said: Fatal server error: no screens found)"},
        {"never answers", "exec sleep 30", "gave no display number within 300 ms"},
        {"a blank line", "echo; exec sleep 30", "ended without giving a display number"},
    };
    // Each case writes the script, makes it executable with mode 0755, and starts a display with a
    // 300 ms limit using the script as the server. "sleep 30" outlasts that limit, so it gives the
    // timeout message. A blank first line counts as ending without a number even though the script
    // keeps running.
    for (const server_case_t& c : cases) {
        SCOPED_TRACE(c.what);
        test::temp_dir_t dir;
        const std::string server = dir.file("fake-xvfb");
        test::write_file(server, std::string("#!/bin/sh\n") + c.script + "\n");
        chmod(server.c_str(), 0755);
        test::xvfb_display_t display(test::xvfb_display_t::own_server, 300ms, server);
        EXPECT_TRUE(display.name().empty());
        EXPECT_FALSE(display.started_here());
        // Every error names the server path, so a failure shows which program was run.
        EXPECT_NE(display.error().find(server), std::string::npos) << display.error();
        EXPECT_NE(display.error().find(c.expected), std::string::npos) << display.error();
    }
}

// This test needs a real Xvfb. A display name starts with ':', and success leaves error() empty.
TEST(test_display, a_real_server_gives_its_display_and_no_error) {
    test::xvfb_display_t display(test::xvfb_display_t::own_server);
    ASSERT_FALSE(display.name().empty()) << display.error();
    EXPECT_EQ(display.name()[0], ':');
    EXPECT_TRUE(display.error().empty());
}

// child_test_shortfall turns a child's exit status and gtest output into a message, or "" when the
// named case passed. The skipped case has exit 0 but still fails, with the skip reason copied from
// the line after "Skipped". An OK line with exit 1, or exit -1 with no output, falls back to the
// exit-status message.
TEST(test_display, a_child_case_that_skipped_names_its_reason_in_the_parent) {
    const std::string name = "suite.DISABLED_child";
    const std::string ok = "[ RUN      ] " + name + "\n[       OK ] " + name + " (3 ms)\n";
    const std::string skipped = "[ RUN      ] " + name +
                                "\n/src/tests/support/gtk_display.h:60: Skipped\nno X display: Xvfb gave no display "
                                "number within 120000 ms\n\n[  SKIPPED ] " + name + " (44012 ms)\n";
    const std::string failed = "[ RUN      ] " + name + "\nx.cpp:3: Failure\n[  FAILED  ] " + name + " (1 ms)\n";
    struct {
        test::program_result_t result;
        const char* expected;  // at the start of the shortfall; empty: passed
    } cases[] = {
        {{0, ok}, ""},
        {{0, skipped}, "suite.DISABLED_child skipped in the child: no X display: Xvfb gave no display number "
                       "within 120000 ms\n--- the child's output ---\n"},
        {{1, failed}, "suite.DISABLED_child failed in the child\n"},
        {{1, ok}, "suite.DISABLED_child did not pass in the child (exit status 1)"},
        {{-1, ""}, "suite.DISABLED_child did not pass in the child (exit status -1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result.output);
        const std::string shortfall = test::child_test_shortfall(c.result, name);
        if (*c.expected == '\0') {
            EXPECT_EQ(shortfall, "");
        } else {
            // rfind(expected, 0) == 0 checks that the shortfall starts with expected. The child's
            // whole output must also be quoted in it.
            EXPECT_EQ(shortfall.rfind(c.expected, 0), 0u) << shortfall;
            EXPECT_NE(shortfall.find(c.result.output), std::string::npos);
        }
    }
}

}  // namespace
