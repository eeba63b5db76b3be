// Which blocks the processor hands to the mixer's talkback send and which to
// the transmit path: by the device a block comes from.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "mixer/channels_mixer.h"
#include "mixer/mixer_fakes.h"
#include "tr_test_support.h"
#include "transmitter/transmitter_processor.h"

namespace {

// Samples per channel in each block; a talkback push is expected to hold exactly this many samples
// of the microphone channel.
constexpr int32_t frames = 64;

// Each test gets a processor with a channels mixer over it: a two-channel input block with 0.25 on
// channel 0 and 0.5 on channel 1, the channel chosen as talkback input, and a fake talkback that
// records each pushed block and its channel count.
class transmitter_talkback : public ::testing::Test {
protected:
    void SetUp() override {
        tp = std::make_unique<transmitter_processor_t>(env.setup());
        // The mixer holds a reference to the processor, so TearDown destroys the mixer before the
        // processor.
        mixer = std::make_unique<channels_mixer_t>(*tp, rc, nullptr);
        mixer->input_device = input;
        mixer->refresh_device_state();
        mixer->input_channel_count = 2;
        mixer->add_tr_channels(1);
        mixer->talkback_input_channel_index = 1;
        mixer->talkback_enabled = true;
        mixer->set_talkback_connection(7, talk);
        // The stopped-devices test clears this flag to show that nothing runs without it.
        mixer->running = true;
        block.fill_input(0, 0.25f);
        block.fill_input(1, 0.5f);  // the talkback microphone
    }
    void TearDown() override {
        // The mixer is stopped before it and the processor are destroyed; the GUI queue is then
        // drained so work they queued runs before the next test.
        mixer->running = false;
        mixer.reset();
        tp.reset();
        tr_test::drain_gui();
    }

    // Delivers one block from `device`; whether the transmit path ran (its
    // sample clock moved) and how many blocks talkback got.
    struct result_t {
        bool transmitted;
        size_t talkback_blocks;
    };
    // Returns a sample counter that moved as "transmitted" and the growth of the fake's pushed
    // list as the talkback count; a block from the talkback device alone, for example, gives
    // {false, 1}.
    result_t deliver(const std::shared_ptr<ad_cx_t>& device) {
        // The first block after start only resets the sample clock.
        block.block.device = input;
        // Only the first call primes the clock, and always from the input device, so the counted
        // block is never the one that merely resets the counter.
        if (!clock_started) tp->process_block(&block.block);
        clock_started = true;
        const uint64_t before = tp->sample_counter();
        const size_t pushed = talk->pushed.size();
        block.block.device = device;
        tp->process_block(&block.block);
        return {tp->sample_counter() != before, talk->pushed.size() - pushed};
    }

    tr_test::session_env_t env;
    mixer_rc_processor_it rc;
    std::unique_ptr<transmitter_processor_t> tp;
    std::unique_ptr<channels_mixer_t> mixer;
    // Three separate handles, so only the identity of the block's device tells the cases apart.
    std::shared_ptr<ad_cx_t> input = mixer_test::detached_handle();
    std::shared_ptr<ad_cx_t> talkback = mixer_test::detached_handle();
    std::shared_ptr<ad_cx_t> other = mixer_test::detached_handle();
    std::shared_ptr<mixer_test::fake_talkback_t> talk = std::make_shared<mixer_test::fake_talkback_t>();
    mixer_test::block_data_t block{2, 0, frames};
    bool clock_started = false;
};

TEST_F(transmitter_talkback, blocks_go_by_their_device) {
    enum from_e { from_input, from_talkback, from_other };
    struct case_t {
        const char* name;
        bool talkback_is_input;
        from_e from;
        bool transmitted;
        size_t talkback_blocks;
    };
    for (const case_t& c : {case_t{"input device", false, from_input, true, 0},
                            case_t{"talkback device", false, from_talkback, false, 1},
                            case_t{"neither", false, from_other, false, 0},
                            case_t{"talkback device is the input device", true, from_input, true, 1}}) {
        SCOPED_TRACE(c.name);
        // The fixture is shared across the rows, so every row after the first reuses the already
        // started clock.
        mixer->talkback_device = c.talkback_is_input ? input : talkback;
        const result_t r = deliver(c.from == from_input ? input : c.from == from_talkback ? talkback : other);
        EXPECT_EQ(r.transmitted, c.transmitted);
        // ASSERT rather than EXPECT, so back() below is read only when a push actually happened.
        ASSERT_EQ(r.talkback_blocks, c.talkback_blocks);
        if (c.talkback_blocks > 0) {
            // The microphone channel, one channel of the block's length.
            EXPECT_EQ(talk->pushed.back(), std::vector<float>(frames, 0.5f));
            EXPECT_EQ(talk->pushed_counts.back(), 1);
        }
    }
}

TEST_F(transmitter_talkback, nothing_runs_while_the_devices_are_stopped) {
    mixer->talkback_device = input;
    // Primes the clock while running; the second delivery is the one checked.
    deliver(input);
    mixer->running = false;
    const result_t r = deliver(input);
    EXPECT_FALSE(r.transmitted);
    EXPECT_EQ(r.talkback_blocks, 0u);
}

TEST_F(transmitter_talkback, a_block_without_inputs_goes_nowhere) {
    mixer->talkback_device = input;
    deliver(input);
    // With no input channels at all, neither the transmit path nor the talkback send may run, even
    // for the input device.
    block.block.inputs = nullptr;
    block.block.num_inputs = 0;
    const result_t r = deliver(input);
    EXPECT_FALSE(r.transmitted);
    EXPECT_EQ(r.talkback_blocks, 0u);
}

}  // namespace
