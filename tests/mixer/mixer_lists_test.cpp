// Adding and removing channels: limits, order, pans, labels, defaults.
#include <gtest/gtest.h>

#include "mixer_fakes.h"
#include "support/captured_log.h"
#include "support/recording_presenter.h"

namespace {

using namespace mixer_test;

// Each test gets fresh fake processors and a fake GUI. SetUp hands the GUI to the mixer, so
// messages and change counts land in gui from the first call on.
class mixer_lists : public ::testing::Test {
protected:
    void SetUp() override { mixer.set_gui(&gui); }
    // Collects the transmit labels in list order, so a test can check both which channels survived
    // and their order.
    std::vector<std::string> tr_labels() {
        std::vector<std::string> v;
        for (auto& c : mixer.tr_channels) v.push_back(c->channel_label);
        return v;
    }

    fake_tr_t tr;
    fake_rc_t rc;
    fake_gui_t gui;
    // Declared after the fakes, so it is built after them and destroyed before them; the
    // constructor takes tr and rc and registers itself with both.
    channels_mixer_t mixer{tr, rc, nullptr};
};

TEST_F(mixer_lists, the_constructor_registers_with_both_processors) {
    EXPECT_EQ(tr.mixer, &mixer);
    EXPECT_EQ(rc.mixer, &mixer);
    // A new mixer has no transmit channels, and -1 stands for no master output.
    EXPECT_EQ(mixer.channel_count(0), 0);
    EXPECT_EQ(mixer.master_output_left, -1);
}

// The program releases the mixer after both processors, so its destructor
// must not reach them: they keep the pointer the constructor gave them.
TEST(mixer_lists_lifetime, the_destructor_touches_neither_processor_and_says_goodbye) {
    // The log is captured before the mixer exists, so the goodbye line from its destructor is
    // counted.
    test::captured_log_t log;
    fake_tr_t tr;
    fake_rc_t rc;
    // Only the address is kept, for comparison after the mixer is gone; it is never dereferenced.
    const void* made = nullptr;
    {
        channels_mixer_t m(tr, rc, nullptr);
        made = &m;
        EXPECT_EQ(tr.mixer, made);
    }
    // The fakes still hold the old pointer, which shows the destructor left both processors alone.
    EXPECT_EQ(tr.mixer, made);
    EXPECT_EQ(rc.mixer, made);
    EXPECT_EQ(log.count("channels_mixer_t::~channels_mixer_t - Bye Bye"), 1u);
}

// Each case is (channels already present, channels asked for, count expected after, messages
// expected). 126 + 5 = 131 is clamped to 128 with one message; 127 + 1 lands exactly on 128 with
// none; a full list asked for 1 more stays at 128 and warns.
TEST_F(mixer_lists, transmit_channel_limit_table) {
    struct case_t {
        int present, asked, expected, messages;
    };
    for (const case_t& c : {case_t{0, 3, 3, 0}, case_t{126, 5, 128, 1}, case_t{128, 1, 128, 1}, case_t{127, 1, 128, 0}}) {
        SCOPED_TRACE(testing::Message() << c.present << " + " << c.asked);
        // The list is rebuilt for each case and the messages are cleared after the pre-fill, so
        // only the asked call's warning is counted.
        mixer.tr_channels.clear();
        if (c.present > 0) mixer.add_tr_channels(c.present);
        gui.messages.clear();
        mixer.add_tr_channels(c.asked);
        EXPECT_EQ(mixer.channel_count(0), c.expected);
        ASSERT_EQ(static_cast<int>(gui.messages.size()), c.messages);
        if (c.messages > 0) {
            EXPECT_EQ(gui.messages[0].first, 0);
            EXPECT_EQ(gui.messages[0].second.text,
                      "Channel limit reached. The maximum number of streaming channels allowed is 128");
            EXPECT_EQ(gui.messages[0].second.panel_color, "#FF0303");
            EXPECT_EQ(gui.messages[0].second.text_color, "#FFFFFF");
            EXPECT_EQ(gui.messages[0].second.timer_time_ms, 3000);
        }
    }
    // Labels count from 1, so after the last case the 128th channel is "Channel 128".
    EXPECT_EQ(mixer.tr_channels.back()->channel_label, "Channel 128");
    // The transmit sample store grows with the list: one block of capacity per channel, 128 blocks
    // here.
    EXPECT_EQ(mixer.tr_samples.size(), 128u * static_cast<size_t>(mixer.block_capacity()));
}

TEST_F(mixer_lists, adding_transmit_channels_prepares_the_transmitter_and_names_the_stream) {
    tr.prepares.clear();
    mixer.add_tr_channels(2);
    // Adding two channels in one call prepares the transmitter once, with 512 frames at 48000 Hz,
    // and raises one status change and one list change.
    ASSERT_EQ(tr.prepares.size(), 1u);
    EXPECT_EQ(tr.prepares[0].first, 512);
    EXPECT_EQ(tr.prepares[0].second, 48000.0);
    EXPECT_EQ(tr.stream_name, "Channels 1-2");
    EXPECT_EQ(gui.status_changes, 1);
    EXPECT_EQ(gui.list_changes, 1);
}

// Inputs are handed out from the lowest one no channel is using.
TEST_F(mixer_lists, new_transmit_channels_take_the_lowest_free_input) {
    mixer.input_channel_count = 2;
    mixer.add_tr_channels(3);
    EXPECT_EQ(mixer.tr_channels[0]->assigned_input, 0);
    EXPECT_EQ(mixer.tr_channels[1]->assigned_input, 1);
    // Every input used: the list's size as input number, which resolves to none.
    EXPECT_EQ(mixer.tr_channels[2]->assigned_input, 2);
    EXPECT_EQ(mixer.tr_channels[2]->actual_input, -1);
    // A channel whose actual input is -1 no longer holds its input, even though its assigned input
    // is still 0.
    mixer.tr_channels[0]->actual_input = -1;  // input 0 given up
    mixer.add_tr_channels(1);
    EXPECT_EQ(mixer.tr_channels[3]->assigned_input, 0);
}

// Five channels are labelled Channel 1 to 5. Indexes 1 and 3 remove Channel 2 and Channel 4; 7 is
// past the end, -1 is negative, "2" is not a number and the second 3 is a duplicate, so all four
// are ignored.
TEST_F(mixer_lists, removal_marks_listed_indexes_and_ignores_the_rest) {
    mixer.add_tr_channels(5);
    mixer.remove_tr_channels(nlohmann::json::parse(R"([1, 3, 7, -1, "2", 3])"));
    EXPECT_EQ(tr_labels(), (std::vector<std::string>{"Channel 1", "Channel 3", "Channel 5"}));
    // The removal mark is only used during the call and is clear on every channel that remains.
    for (auto& c : mixer.tr_channels) EXPECT_FALSE(c->marked_for_removal);
    // Every index is removed here, yet one channel labelled "Channel 1" is expected afterwards.
    mixer.remove_tr_channels(nlohmann::json::parse("[0, 1, 2]"));
    EXPECT_EQ(tr_labels(), (std::vector<std::string>{"Channel 1"}));
}

// While streaming, each removal first asks a question. The scripted answers are used in order:
// "no" leaves all three channels and "yes" removes one.
TEST_F(mixer_lists, removing_while_streaming_asks_first) {
    test::scoped_presenter_t presenter;
    mixer.add_tr_channels(3);
    tr.streaming = true;
    presenter.p->answers = {shared::answer_e::no, shared::answer_e::yes};
    mixer.remove_tr_channels(nlohmann::json::parse("[0]"));
    EXPECT_EQ(mixer.channel_count(0), 3);
    mixer.remove_tr_channels(nlohmann::json::parse("[0]"));
    EXPECT_EQ(mixer.channel_count(0), 2);
    ASSERT_EQ(presenter.p->shown.size(), 2u);
    EXPECT_EQ(presenter.p->shown[0].text, "Streaming in progress.\nAre you sure you want to remove channels?");
}

// Pans go left, right, left... by a channel's place in its own session; a
// session of one channel is mono and plays in the middle until it grows.
TEST_F(mixer_lists, receive_pans_follow_the_place_in_the_session) {
    // Each case lists calls of (count, session) and the pans expected in list order afterwards.
    struct case_t {
        const char* name;
        std::vector<std::pair<int32_t, uint32_t>> adds;  // (count, session)
        std::vector<double> pans;
    };
    const case_t cases[] = {
        {"mono session", {{1, 7}}, {0}},
        {"stereo session", {{2, 7}}, {-1, 1}},
        {"a pair beside a mono session stays left-right", {{1, 7}, {2, 9}}, {0, -1, 1}},
        {"a pair beside three channels stays left-right", {{3, 7}, {2, 9}}, {-1, 1, -1, -1, 1}},
        {"mono grown to stereo", {{1, 7}, {1, 7}}, {-1, 1}},
        {"mono grown to three", {{1, 7}, {2, 7}}, {-1, 1, -1}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        while (mixer.channel_count(1) > 0) mixer.remove_rc_channel_of_session(mixer.rc_channels.back()->session_id);
        for (const auto& [count, session] : c.adds) mixer.add_rc_channels(count, session);
        std::vector<double> pans;
        for (auto& ch : mixer.rc_channels) pans.push_back(ch->panner_val);
        EXPECT_EQ(pans, c.pans);
    }
    // A mono channel the user moved stays where the user put it.
    while (mixer.channel_count(1) > 0) mixer.remove_rc_channel_of_session(mixer.rc_channels.back()->session_id);
    // A single channel starts at 0. When its session grows, it is moved left only while it is
    // still in the middle.
    mixer.add_rc_channels(1, 7);
    mixer.rc_channels[0]->panner_val = 0.5;
    mixer.add_rc_channels(1, 7);
    EXPECT_EQ(mixer.rc_channels[0]->panner_val, 0.5);
}

TEST_F(mixer_lists, receive_channels_of_a_session_stay_together_with_pans_fixed_at_insertion) {
    // Session 7's third channel is placed after its first two and ahead of session 9. It takes pan
    // -1 from its place (index 2), and session 9's pans keep the values they were given when
    // added.
    mixer.add_rc_channels(2, 7);   // A
    mixer.add_rc_channels(2, 9);   // B
    mixer.add_rc_channels(1, 7);   // A again
    std::vector<int32_t> sessions;
    std::vector<double> pans;
    for (auto& c : mixer.rc_channels) {
        sessions.push_back(c->session_id);
        pans.push_back(c->panner_val);
        EXPECT_FALSE(c->mixer_muted);
        EXPECT_EQ(c->channel_label, "Stream Channel");
    }
    EXPECT_EQ(sessions, (std::vector<int32_t>{7, 7, 7, 9, 9}));
    EXPECT_EQ(pans, (std::vector<double>{-1, 1, -1, -1, 1}));
    EXPECT_EQ(mixer.rc_channels[0]->session_color, "#C7");
    EXPECT_EQ(mixer.count_rc_channels_of_session(7), 3);
    EXPECT_EQ(mixer.first_rc_channel_of_session(9), 3);
    // Each add call prepares the receiver once, so three calls make three prepares.
    EXPECT_EQ(rc.prepares.size(), 3u);

    // A negative count removes that many channels of the session (3 - 2 = 1), and a count of 0
    // adds nothing. After session 9 loses one channel, one channel is left in each session, so 2
    // in all. The buffers and meter pairs shrink with the list.
    mixer.add_rc_channels(-2, 7);
    EXPECT_EQ(mixer.count_rc_channels_of_session(7), 1);
    mixer.add_rc_channels(0, 9);
    mixer.remove_rc_channel_of_session(9);
    mixer.remove_rc_channel_of_session(42);  // no such session: nothing
    EXPECT_EQ(mixer.channel_count(1), 2);
    EXPECT_EQ(mixer.rc_buffers.size(), 2u);
    EXPECT_EQ(mixer.rc_streaming_meter.lock_read().pairs().size(), 2u);
}

TEST_F(mixer_lists, first_free_receive_output_skips_the_master_and_listenback_outputs) {
    mixer.add_rc_channels(1, 1);
    mixer.rc_channels[0]->actual_output = 0;
    // With output 0 held by the receive channel, output 1 is the lowest free one out of four.
    EXPECT_EQ(mixer.first_free_channel(1, 4), 1);
    mixer.master_output_left = 1;
    EXPECT_EQ(mixer.first_free_channel(1, 4), -1);
    mixer.rc_channels[0]->actual_output = 0;
    EXPECT_EQ(mixer.first_free_channel(1, 1), -1);  // all used
    EXPECT_EQ(mixer.first_free_channel(1, 0), 1);   // no count: the list's size
}

// The transmitter streams only tr.limit channels. Channels up to the limit keep their inputs, and
// later ones are disabled with their input cleared.
TEST_F(mixer_lists, channels_beyond_the_streamed_limit_are_disabled) {
    tr.limit = 2;
    tr.audio_channels = 2;
    mixer.add_tr_channels(3);
    mixer.tr_channels[1]->assigned_input = 1001;  // an existing audio file channel
    mixer.apply_tr_stream_channel_count();
    EXPECT_EQ(tr.stream_name, "Channels 1-2");
    EXPECT_FALSE(mixer.tr_channels[1]->disabled);
    EXPECT_EQ(mixer.tr_channels[1]->actual_input, 1001);
    EXPECT_TRUE(mixer.tr_channels[2]->disabled);
    EXPECT_EQ(mixer.tr_channels[2]->actual_input, -1);
}

}  // namespace
