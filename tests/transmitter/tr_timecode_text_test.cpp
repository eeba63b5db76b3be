// The settings page's frame rate and session start time texts.
#include <gtest/gtest.h>

#include "support/captured_log.h"
#include "tr_processor_fixture.h"

namespace {

// At 1000 frames per second the shown text ends in a dot and three digits of milliseconds; below
// 100 it ends in a colon and two digits of frames. Shorter typed texts are completed with zeros,
// and each shown text reads back as the same seconds.
TEST(tr_timecode_text, start_time_texts_are_completed_with_zeros_and_round_trip_at_the_rate) {
    test::captured_log_t log;
    tr_test::processor_env_t p(false);
    transmitter_processor_t& tp = *p.tp;
    EXPECT_EQ(tp.frame_rate_text(), "1e+03");
    EXPECT_EQ(tp.session_start_time_text(), "00:00:00.000");

    struct case_t {
        const char* rate;  // nullptr: keep
        const char* typed;
        double seconds;
        const char* shown;
    };
    // At 25 frames per second "01:02:03:1" completes its frame part to "10": 3723 s plus 10/25 s
    // gives 3723.4.
    const case_t cases[] = {
        {nullptr, "01:00:00.5", 3600.5, "01:00:00.500"},  // 12 characters at 1000 frames per second
        {nullptr, "00:00:07.25", 7.25, "00:00:07.250"},
        {nullptr, "02:03:04.005", 7384.005, "02:03:04.005"},
        {"25", "01:02:03:1", 3723.4, "01:02:03:10"},  // 11 characters below 100 frames per second
        {"25", "00:10:00", 600.0, "00:10:00:00"},
        {"25", "10:00:00:24", 36000.96, "10:00:00:24"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.typed);
        if (c.rate != nullptr) tp.set_frame_rate(c.rate);
        tp.set_session_start_time(c.typed);
        EXPECT_NEAR(tp.session_start_time_sec(), c.seconds, 1e-9);
        EXPECT_EQ(tp.session_start_time_text(), c.shown);
        // What the page shows reads back as the same time.
        tp.set_session_start_time(tp.session_start_time_text());
        EXPECT_NEAR(tp.session_start_time_sec(), c.seconds, 1e-9);
    }
    EXPECT_EQ(tp.frame_rate_text(), "25");

    // An unparsable text is logged once and keeps the time of the last case, 36000.96.
    tp.set_session_start_time("soon");
    EXPECT_NEAR(tp.session_start_time_sec(), 36000.96, 1e-9);
    EXPECT_EQ(log.count("transmitter_processor_t::set_session_start_time failed for timecode: soon it cannot be "
                        "parsed, ignoring"),
              1u);
}

TEST(tr_timecode_text, a_rate_text_that_is_no_rate_keeps_the_rate_in_force) {
    test::captured_log_t log;
    tr_test::processor_env_t p(false);
    transmitter_processor_t& tp = *p.tp;
    // "fast" is no rate, so the default of 1000 stays and one line is logged.
    tp.set_frame_rate("fast");
    EXPECT_TRUE((tp.get_frame_rate() == frame_rate_t{1000, false, false}));
    EXPECT_EQ(log.count("transmitter_processor_t::set_frame_rate - unsupported frame rate provided: fast, ignoring"),
              1u);

    // "29.97 drop" is taken as frame_rate_t{30, true, true} and shown as "30 drop".
    tp.set_frame_rate("29.97 drop");
    EXPECT_TRUE((tp.get_frame_rate() == frame_rate_t{30, true, true}));
    EXPECT_EQ(tp.frame_rate_text(), "30 drop");
    // "12.5" is not a supported rate, so "30 drop" stays in force.
    tp.set_frame_rate("12.5");
    EXPECT_EQ(tp.frame_rate_text(), "30 drop");
}

}  // namespace
