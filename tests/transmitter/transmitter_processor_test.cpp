// The processor's pure parts: the speaker mask per channel count and the
// upload speed texts.
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "transmitter/transmitter_processor.h"
#include "tr_test_support.h"

namespace {

TEST(transmitter_processor, channel_mask_table) {
    const uint64_t expected[] = {0x0,        0x4,        0x3,          0x7,          0x33,         0x37,
                                 0x3F,       0x637,      0x63F,        0x18180607,   0x1818060F,   0xFE7800000,
                                 0x1FE7800000, 0x3FE7800000, 0x7FE7800000, 0xFFE7800000, 0x1FFE7800000};
    for (int32_t n = 0; n <= 16; ++n) EXPECT_EQ(tr_channel_mask_for(n), expected[n]) << n << " channels";
    EXPECT_EQ(tr_channel_mask_for(17), 0u);
    EXPECT_EQ(tr_channel_mask_for(128), 0u);
    EXPECT_EQ(tr_channel_mask_for(-1), 0u);
}

TEST(transmitter_processor, speed_texts) {
    struct case_t {
        double bytes;
        const char* text;
    };
    for (const case_t& c : {case_t{0, "0 KB/s"}, case_t{1023, "0 KB/s"}, case_t{1024, "1 KB/s"},
                            case_t{1048576, "1024 KB/s"}, case_t{1048577, "1.00 MB/s"},
                            case_t{1.999 * 1048576, "1.99 MB/s"}, case_t{12.5 * 1048576, "12.50 MB/s"}}) {
        EXPECT_EQ(tr_speed_text(c.bytes), c.text) << c.bytes;
    }
}

}  // namespace

// The format task queued from another thread (the client's I/O thread in
// the program) finds the processor gone and does nothing; a newer
// processor is not taken for it either.
TEST(transmitter_processor, gui_work_queued_for_a_processor_that_is_gone_does_nothing) {
    tr_test::session_env_t env;
    auto gone = std::make_unique<transmitter_processor_t>(env.setup());
    std::thread io([&] {
        gone->update_audio_format();
        gone->connection_status_changed();
    });
    io.join();
    gone.reset();
    auto next = std::make_unique<transmitter_processor_t>(env.setup());
    tr_test::drain_gui();  // under AddressSanitizer a stale `this` is a use after free
    EXPECT_EQ(next->stream_channel_count(), 0);
    next.reset();
    tr_test::drain_gui();
}
