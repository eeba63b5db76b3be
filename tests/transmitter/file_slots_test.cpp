// The transmitter's four audio file slots and its video file: loading,
// selection, seeking, the end of a file, the player sources the mixer asks
// for, the page updates, and a video file on a fake player.
//
// The audio files are 32-bit float WAV files written here, every channel a
// constant (channel c of a file holds 0.1 * (c + 1)), so a rendered source
// shows which file and channel it came from.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mixer/channels_mixer.h"
#include "support/alloc_probe.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "tr_file_fakes.h"
#include "tr_test_support.h"
#include "tr_video_decode.h"
#include "transmitter/transmitter_processor.h"

namespace {

using json = nlohmann::json;
using tr_test::channel_value;
using tr_test::fake_video_player_t;

// Drives a transmitter_processor_t, with a channels_mixer_t built on it and a recording page
// attached, through its four audio file slots and its video file. Each test writes constant-valued
// WAV files into a temp dir and loads them into slots. It calls prepare with a 4800-frame block at
// 48 kHz, then calls render to advance both players one block at a time, and reads the player
// sources back through player_channel_buffer. Audio player sources are numbered from 1000 and
// video player sources from 2000, one per channel. The page counts notifications and holds queued
// work until drain runs it. Two tests count heap allocations inside a realtime scope after
// prepare.
constexpr int32_t file_rate = 48000;
// Ten of these blocks make up a one second file, which the end-of-file test counts on.
constexpr int32_t file_block = 4800;  // 0.1 s

// Records what the processor tells the page.
class slot_gui_t : public tr_gui_it {
public:
    // Work meant for the page's thread is kept, not run, until drain, so a test decides exactly
    // when posted notifications land.
    void call_on_gui_thread(std::function<void()> work) override { queued.push_back(std::move(work)); }
    // Loops because running a queued item may queue more; moving the vector out first lets new
    // items go into queued without disturbing the loop over the current batch.
    void drain() {
        while (!queued.empty()) {
            auto now = std::move(queued);
            // Puts the moved-from vector into a known empty state before the batch runs.
            queued.clear();
            for (auto& w : now) w();
        }
    }
    void notify_tr_audio_playback_status_changed() override { ++playback_changes; }
    void notify_tr_audio_repeat_mode_changed() override { ++repeat_changes; }
    void notify_tr_audio_sync_mode_changed() override { ++sync_changes; }
    void notify_tr_audio_file_playback_position_changed(const json& p) override { positions.push_back(p); }
    void notify_tr_audio_files_status_changed(const json& s, bool on) override {
        status = s;
        enabled = on;
    }
    // Only the count and the slot are kept; position, follow and force are dropped.
    void update_tr_audio_file_waveform(int32_t slot, double position, bool follow, bool force) override {
        ++waveforms;
        last_waveform_slot = slot;
    }
    void notify_tr_channels_list_inputs_changed() override { ++input_lists; }
    void activate_info_message_panel(int32_t tab, const gui_message_info_t& m) override {
        panels.push_back(std::to_string(tab) + " " + m.panel_color + " " + m.text);
    }
    void notify_scrollable_textContent_changed(const std::string& container, const std::string& control,
                                               const std::string& text) override {
        // Joined as container|control|text; tests read the last entry to see the name shown for a
        // slot.
        names.push_back(container + "|" + control + "|" + text);
    }

    std::vector<std::function<void()>> queued;
    int playback_changes = 0, repeat_changes = 0, sync_changes = 0, waveforms = 0, input_lists = 0;
    // Starts at -2, a value apart from the slot indices and from -1, until a waveform update
    // arrives.
    int32_t last_waveform_slot = -2;
    std::vector<json> positions;
    json status;
    // Starts true so a test can see the processor switch it off.
    bool enabled = true;
    std::vector<std::string> names;
    std::vector<std::string> panels;  // "tab colour text"
};

class file_slots : public ::testing::Test {
protected:
    void SetUp() override {
        // The mixer is built on the processor, and the page is attached last so the notifications
        // from loads in the tests reach gui.
        tp = std::make_unique<transmitter_processor_t>(env.setup());
        mixer = std::make_unique<channels_mixer_t>(*tp, rc, nullptr);
        tp->attach_gui(&gui);
    }
    void TearDown() override {
        // The page is detached before anything is destroyed, then the mixer goes before the
        // processor it was built on.
        tp->detach_gui(&gui);
        mixer.reset();
        tp.reset();
    }

    std::string file(const std::string& name, int32_t channels, double seconds) {
        // Writes a constant-valued float WAV of the given channel count and length into the temp
        // dir and returns its path.
        const std::string path = files.file(name);
        tr_test::write_wav(path, channels, seconds);
        return path;
    }

    // The value of `source` in the block just rendered; NAN when the
    // processor left the pointer alone.
    float source_value(int32_t source, int32_t frame = 0) {
        float* p = nullptr;
        // A false return means the source does not exist; a null pointer also gives NAN.
        if (!tp->player_channel_buffer(&p, source)) return NAN;
        return p == nullptr ? NAN : p[frame];
    }

    // Renders one block of the audio files, then of the video file, each 4800 frames, so the audio
    // position moves 0.1 s.
    void render() {
        tp->render_audio_files(file_block);
        tp->render_video_file(file_block);
    }

    tr_test::session_env_t env;
    test::temp_dir_t files;
    mixer_rc_processor_it rc;
    slot_gui_t gui;
    std::unique_ptr<transmitter_processor_t> tp;
    std::unique_ptr<channels_mixer_t> mixer;
};

TEST_F(file_slots, the_first_loaded_slot_becomes_current_and_its_channels_are_sources) {
    // With nothing loaded no slot is current, shown as -1.
    EXPECT_EQ(tp->current_audio_file(), -1);
    const std::string stereo = file("two.wav", 2, 1.0);
    // The first load into an empty set of slots makes slot 1 current and longest, at position 0.
    tp->load_audio_file(stereo, 1);
    EXPECT_EQ(tp->current_audio_file(), 1);
    EXPECT_EQ(tp->longest_audio_file(), 1);
    EXPECT_EQ(tp->audio_position(), 0.0);
    EXPECT_EQ(tp->audio_player_channel_count(), 2);
    EXPECT_TRUE(tp->any_audio_file_loaded());
    // One entry per slot, with an empty string for each empty slot.
    EXPECT_EQ(tp->audio_files_list_json(), json({"", stereo, "", ""}));
    json popup = json::array();
    // Each channel adds one entry whose value is 1000 plus the channel index.
    tp->append_player_inputs_json(popup);
    EXPECT_EQ(popup, json({{{"element_name", "Audio Player - Channel 1"}, {"element_value", 1000}},
                           {{"element_name", "Audio Player - Channel 2"}, {"element_value", 1001}}}));
    EXPECT_EQ(gui.names.back(), "tr_audio_file_name_block_1|tr_audio_file_name_1|two.wav");
    EXPECT_EQ(gui.status, json::parse(R"([{"file_index":0,"is_active":false,"is_loaded":false},
                                          {"file_index":1,"is_active":true,"is_loaded":true},
                                          {"file_index":2,"is_active":false,"is_loaded":false},
                                          {"file_index":3,"is_active":false,"is_loaded":false}])"));
    EXPECT_FALSE(gui.enabled) << "no input device";

    // A file that does not open changes nothing, not even the slot it was meant for.
    std::ofstream(files.file("text.wav")) << "not audio";
    // The count of name updates is saved so the end of the test can show the failed loads sent
    // none.
    const size_t names = gui.names.size();
    // Each bad path is tried on the loaded slot 1 and on the empty slot 2.
    for (const std::string& bad : {files.file("missing.wav"), files.file("text.wav")}) {
        tp->load_audio_file(bad, 1);
        tp->load_audio_file(bad, 2);
    }
    EXPECT_EQ(tp->audio_files_list_json(), json({"", stereo, "", ""}));
    EXPECT_EQ(tp->current_audio_file(), 1);
    EXPECT_EQ(gui.names.size(), names);
}

TEST_F(file_slots, sources_follow_the_current_file_and_missing_channels_leave_the_pointer) {
    // Slot 0 gets the mono file first so it stays current while the six-channel file in slot 1 is
    // loaded.
    tp->load_audio_file(file("mono.wav", 1, 1.0), 0);
    tp->load_audio_file(file("six.wav", 6, 1.0), 1);
    json popup = json::array();
    tp->append_player_inputs_json(popup);
    // Six entries although the current file is mono: the count follows the widest loaded file.
    ASSERT_EQ(popup.size(), 6u);
    EXPECT_EQ(popup[5], json({{"element_name", "Audio Player - Channel 6"}, {"element_value", 1005}}));
    // prepare sets the block size and rate before any render.
    tp->prepare(file_block, file_rate);

    // Stopped: every player channel is the shared silence.
    render();
    EXPECT_EQ(source_value(1000), 0.0f);

    tp->start_audio_playback();
    ASSERT_TRUE(tp->audio_playing());
    render();
    // The first and the last frame both hold channel 0's constant, so the whole block came from
    // the mono file.
    EXPECT_FLOAT_EQ(source_value(1000), channel_value(0));
    EXPECT_FLOAT_EQ(source_value(1000, file_block - 1), channel_value(0));
    for (int32_t s = 1001; s <= 1005; ++s) EXPECT_EQ(source_value(s), 0.0f) << s << " is silent under the mono file";
    // Sources past 1005 or below 1000 are not filled, so source_value gives NAN.
    EXPECT_TRUE(std::isnan(source_value(1006)));
    EXPECT_TRUE(std::isnan(source_value(999)));
    EXPECT_TRUE(std::isnan(source_value(2000))) << "no video file";
    // 4800 frames at 48000 Hz advance the position by 0.1 s.
    EXPECT_NEAR(tp->audio_position(), 0.1, 1e-6);

    // Selecting slot 1 while playing moves every source to the six-channel file on the next block.
    tp->select_audio_file(1);
    render();
    for (int32_t c = 0; c < 6; ++c) EXPECT_FLOAT_EQ(source_value(1000 + c), channel_value(c));

    // Only a stereo file left: 1003 no longer exists and the pointer stays.
    tp->unload_all_audio_files();
    tp->load_audio_file(file("two.wav", 2, 1.0), 3);
    tp->start_audio_playback();
    render();
    EXPECT_FLOAT_EQ(source_value(1001), channel_value(1));
    // The pointer is aimed at a marker first so the test can show that the failed call left it
    // untouched.
    float marker = 0.0f;
    float* p = &marker;
    EXPECT_FALSE(tp->player_channel_buffer(&p, 1003));
    EXPECT_EQ(p, &marker);
}

TEST_F(file_slots, the_end_of_the_current_file_with_and_without_repeat) {
    for (const bool repeat : {false, true}) {
        SCOPED_TRACE(repeat ? "repeat" : "no repeat");
        // Each pass starts from empty slots so the previous pass leaves nothing behind.
        tp->unload_all_audio_files();
        tp->load_audio_file(file("one.wav", 2, 1.0), 0);
        // The two second file in slot 2 is the longest; slot 0 is selected so that the loop
        // reaches its one second end.
        tp->load_audio_file(file("long.wav", 1, 2.0), 2);
        tp->select_audio_file(0);
        tp->set_audio_repeat_mode(repeat);
        tp->prepare(file_block, file_rate);
        tp->start_audio_playback();
        // Ten blocks hold the file; the block that finds its end reports
        // the whole duration.
        int blocks = 0;
        // Capped at 20 blocks so a position that never reaches 1.0 fails the assert instead of
        // looping forever.
        while (tp->audio_position() < 1.0 && blocks < 20) {
            render();
            ++blocks;
        }
        ASSERT_EQ(tp->audio_position(), 1.0) << "after " << blocks << " blocks";
        // Ten blocks reach 1.0 s; the bound allows one more for the block that finds the end.
        EXPECT_LE(blocks, 11);
        EXPECT_TRUE(tp->audio_playing());
        // The next block rewinds, and stops unless repeat is on.
        render();
        EXPECT_EQ(tp->audio_position(), 0.0);
        EXPECT_EQ(source_value(1000), 0.0f) << "the one silent block";
        EXPECT_EQ(tp->audio_playing(), repeat);
        // The count is taken before drain and the tick so it covers whatever notification the stop
        // posted.
        const int changes = gui.playback_changes;
        gui.drain();
        tp->refresh_audio_file_page();  // the page timer's tick
        EXPECT_EQ(gui.playback_changes, changes + (repeat ? 0 : 1)) << "the page hears of the stop";
        tp->refresh_audio_file_page();
        EXPECT_EQ(gui.playback_changes, changes + (repeat ? 0 : 1)) << "once";
        EXPECT_EQ(tp->audio_playing(), repeat);
        // With repeat the file plays again from its start.
        render();
        if (repeat) {
            EXPECT_FLOAT_EQ(source_value(1001), channel_value(1));
            EXPECT_NEAR(tp->audio_position(), 0.1, 1e-6);
        } else {
            // Without repeat the player stays stopped at 0, so the sources stay silent.
            EXPECT_EQ(source_value(1001), 0.0f);
            EXPECT_EQ(tp->audio_position(), 0.0);
        }
        tp->stop_audio_playback();
    }
}

TEST_F(file_slots, previous_and_next) {
    // One row: the position sought in the starting slot, the skip direction, the starting slot,
    // the slot expected afterwards and the position expected afterwards.
    struct case_t {
        double position;
        int32_t direction;
        int32_t from;
        int32_t to;
        double position_after;
    };
    // Slots 0, 1 and 3 hold 5 s files, slot 2 is empty.
    tp->load_audio_file(file("a.wav", 1, 5.0), 0);
    tp->load_audio_file(file("b.wav", 1, 5.0), 1);
    tp->load_audio_file(file("c.wav", 1, 5.0), 3);
    for (const case_t& c : {case_t{2.5, -1, 0, 0, 0.0},   // more than 2 s in: rewinds
                            case_t{1.5, -1, 0, 3, 1.5},   // wraps back to slot 3
                            case_t{1.5, -1, 3, 1, 1.5},   // skips the empty slot 2
                            case_t{2.5, +1, 1, 3, 2.5},   // next never rewinds
                            case_t{0.0, +1, 3, 0, 0.0}}) {
        SCOPED_TRACE(testing::Message() << c.position << " s, direction " << c.direction << " from " << c.from);
        tp->select_audio_file(c.from);
        // Seeking takes a fraction of the file's length: 2.5 / 5.0 = 0.5 puts a 5 s file at 2.5 s.
        tp->seek_audio_files(c.position / 5.0);
        ASSERT_NEAR(tp->audio_position(), c.position, 1e-9);
        tp->skip_audio_file(c.direction);
        EXPECT_EQ(tp->current_audio_file(), c.to);
        // A move to another slot keeps the position, as in the second row, where 1.5 s in slot 0
        // is still 1.5 s in slot 3.
        EXPECT_NEAR(tp->audio_position(), c.position_after, 1e-9);
    }
    // Without a loaded slot nothing happens.
    tp->unload_all_audio_files();
    tp->skip_audio_file(+1);
    tp->skip_audio_file(-1);
    EXPECT_EQ(tp->current_audio_file(), -1);
}

TEST_F(file_slots, unloading_the_current_slot_makes_the_longest_current) {
    tp->load_audio_file(file("one.wav", 1, 1.0), 0);
    tp->load_audio_file(file("three.wav", 2, 3.0), 1);
    tp->load_audio_file(file("two.wav", 4, 2.0), 2);
    // Later loads leave the current slot alone; the longest slot is tracked apart from it.
    EXPECT_EQ(tp->current_audio_file(), 0);
    EXPECT_EQ(tp->longest_audio_file(), 1);
    // The channel count comes from the widest loaded file, 4, while the current file is mono.
    EXPECT_EQ(tp->audio_player_channel_count(), 4);
    // Half of the one second current file is 0.5 s.
    tp->seek_audio_files(0.5);
    ASSERT_EQ(tp->audio_position(), 0.5);

    // Unloading the current slot moves to the longest, slot 1, and resets the position to 0.
    tp->unload_audio_file(0);
    EXPECT_EQ(tp->current_audio_file(), 1);
    EXPECT_EQ(tp->audio_position(), 0.0);
    EXPECT_EQ(gui.names.back(), "tr_audio_file_name_block_0|tr_audio_file_name_0|No File Loaded");

    tp->unload_audio_file(1);
    // With slot 1 gone, slot 2 is both current and longest, and its four channels set the count.
    EXPECT_EQ(tp->current_audio_file(), 2);
    EXPECT_EQ(tp->longest_audio_file(), 2);
    EXPECT_EQ(tp->audio_player_channel_count(), 4);

    tp->unload_audio_file(2);
    EXPECT_EQ(tp->current_audio_file(), -1);
    EXPECT_EQ(tp->longest_audio_file(), -1);
    EXPECT_EQ(tp->audio_player_channel_count(), 0);
    EXPECT_FALSE(tp->any_audio_file_loaded());
    json popup = json::array();
    tp->append_player_inputs_json(popup);
    EXPECT_TRUE(popup.empty());
    tp->start_audio_playback();
    EXPECT_FALSE(tp->audio_playing()) << "nothing to play";
}

TEST_F(file_slots, selecting_in_sync_mode_continues_at_the_shared_position) {
    tp->load_audio_file(file("a.wav", 1, 3.0), 0);
    tp->load_audio_file(file("b.wav", 2, 3.0), 1);
    tp->prepare(file_block, file_rate);
    // The same steps run twice: with sync the new slot continues at the shared position, and
    // without it the new slot starts from 0.
    for (const bool sync : {true, false}) {
        SCOPED_TRACE(sync ? "sync" : "no sync");
        tp->set_audio_sync_mode(sync);
        tp->select_audio_file(0);
        // 0.5 of a 3 s file is 1.5 s.
        tp->seek_audio_files(0.5);
        tp->start_audio_playback();
        tp->select_audio_file(1);
        EXPECT_EQ(tp->audio_position(), 1.5) << "kept until the next block";
        render();
        EXPECT_FLOAT_EQ(source_value(1001), channel_value(1));
        // With sync the block carries 1.5 on to 1.6; without it slot 1 starts at 0 and reaches
        // 0.1.
        if (sync)
            EXPECT_NEAR(tp->audio_position(), 1.6, 1e-6);
        else
            EXPECT_NEAR(tp->audio_position(), 0.1, 1e-6);
        tp->stop_audio_playback();
    }
    // Two notifications, one for each of the two set_audio_sync_mode calls.
    EXPECT_EQ(gui.sync_changes, 2);
}

TEST_F(file_slots, the_listed_paths_load_and_a_reload_keeps_the_current_slot) {
    const std::string a = file("a.wav", 1, 1.0), c = file("c.wav", 2, 2.0);
    tp->set_audio_files_list_entry(0, a);
    // A listed path that does not open leaves its slot empty, and index 4 lies past the four
    // slots.
    tp->set_audio_files_list_entry(1, files.file("gone.wav"));
    tp->set_audio_files_list_entry(2, c);
    tp->set_audio_files_list_entry(4, a);  // no such slot
    tp->load_audio_files_list();
    EXPECT_EQ(tp->audio_files_list_json(), json({a, "", c, ""})) << "only the files that opened";
    // The first loaded slot, 0, becomes current, and the 2 s file in slot 2 is the longest.
    EXPECT_EQ(tp->current_audio_file(), 0);
    EXPECT_EQ(tp->longest_audio_file(), 2);

    tp->select_audio_file(2);
    // The reload keeps slot 2 current instead of going back to the first loaded slot.
    tp->reload_audio_files();
    EXPECT_EQ(tp->audio_files_list_json(), json({a, "", c, ""}));
    EXPECT_EQ(tp->current_audio_file(), 2);
    EXPECT_EQ(tp->audio_player_channel_count(), 2);
}

TEST_F(file_slots, the_time_display) {
    // With no file, a forced update sends a null position and zero times.
    tp->update_playback_position(true);
    ASSERT_FALSE(gui.positions.empty());
    EXPECT_EQ(gui.positions.back(), json({{"position", nullptr}, {"total_time", "00:00"}, {"current_time", "00:00"}}));

    tp->load_audio_file(file("long.wav", 1, 65.0), 0);
    // Half of a 65 s file is 32.5 s, shown as 00:32 of 01:05.
    tp->seek_audio_files(0.5);
    gui.positions.clear();
    // An update that is not forced is sent only when the whole second has changed; a forced one is
    // always sent.
    tp->update_playback_position(false);
    ASSERT_EQ(gui.positions.size(), 1u) << "a new whole second";
    EXPECT_EQ(gui.positions[0], json({{"position", 0.5}, {"total_time", "01:05"}, {"current_time", "00:32"}}));
    tp->update_playback_position(false);
    EXPECT_EQ(gui.positions.size(), 1u) << "the same second is not sent again";
    tp->update_playback_position(true);
    EXPECT_EQ(gui.positions.size(), 2u);
}

TEST_F(file_slots, the_video_file_audio_is_sources_2000_on) {
    auto owned = std::make_unique<fake_video_player_t>();
    fake_video_player_t& video = *owned;
    // The processor takes ownership and becomes the fake's sink; the reference stays usable
    // because the processor keeps the object alive.
    tp->set_video_player(std::move(owned));
    EXPECT_EQ(video.sink(), tp.get());

    // A failed load leaves no video channels.
    tp->load_video_file("bad.mp4");
    EXPECT_EQ(tp->video_player_channel_count(), 0);
    // Taken after the failed load, so only the good load's notification is counted.
    const int lists = gui.input_lists;
    tp->load_video_file("good.mp4");
    // The player is opened at the mixer's input rate, 48000.
    EXPECT_EQ(video.opened_rate, 48000) << "the mixer's input rate";
    EXPECT_EQ(tp->video_player_channel_count(), 2);
    EXPECT_EQ(gui.input_lists, lists + 1);
    json popup = json::array();
    tp->append_player_inputs_json(popup);
    EXPECT_EQ(popup, json({{{"element_name", "Video Player - Channel 1"}, {"element_value", 2000}},
                           {{"element_name", "Video Player - Channel 2"}, {"element_value", 2001}}}));

    tp->prepare(file_block, file_rate);
    render();
    // Until the fake reports playing, the sources are silent and the file is never read.
    EXPECT_EQ(source_value(2000), 0.0f) << "not playing";
    EXPECT_EQ(video.file.reads, 0);
    video.playing = true;
    // 100 frames more than one block, so the second render runs out 100 frames in.
    video.file.frames_left = file_block + 100;
    render();
    // The fake's two channels carry 0.7 and 0.8 across the whole block.
    EXPECT_FLOAT_EQ(source_value(2000), 0.7f);
    EXPECT_FLOAT_EQ(source_value(2001, file_block - 1), 0.8f);
    EXPECT_TRUE(std::isnan(source_value(2002)));
    render();  // the file ends 100 frames in: the rest of the block is zeros
    EXPECT_FLOAT_EQ(source_value(2000, 99), 0.7f);
    EXPECT_EQ(source_value(2000, 100), 0.0f);
    EXPECT_EQ(source_value(2001, file_block - 1), 0.0f);

    // Seek and rewind go straight to the player: the fraction arrives as given, and each rewind is
    // counted.
    tp->seek_video_file(0.25);
    tp->rewind_video_file();
    EXPECT_EQ(video.fractions, std::vector<double>{0.25});
    EXPECT_EQ(video.rewinds, 1);

    // After the unload the video sources no longer exist, so source_value gives NAN again.
    tp->unload_video_file();
    EXPECT_EQ(tp->video_player_channel_count(), 0);
    render();
    EXPECT_TRUE(std::isnan(source_value(2000)));

    // Without a connection the sink calls do nothing.
    tp->on_video_format(video.video_description());
    tp->on_cooked_packet(std::make_shared<md::cooked_packet_t>());
    tp->on_video_was_sought();
}

// Listeners decode only the codecs a stream may carry: a file of another
// codec keeps its audio, but its pictures stay home and the user is told
// so before streaming it.
TEST_F(file_slots, a_video_codec_listeners_cannot_show_is_named_on_the_panel) {
    // Runs ffmpeg to make a one second 64x48 test picture with a 440 Hz tone, video in the given
    // codec and audio as 16-bit PCM; gives an empty path if ffmpeg fails.
    const auto make = [&](const std::string& name, const std::string& codec) {
        const std::string path = files.file(name);
        const bool made = test::run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                             "testsrc=size=64x48:rate=25:duration=1", "-f", "lavfi", "-i",
                                             "sine=frequency=440:sample_rate=48000:duration=1", "-c:v", codec,
                                             "-c:a", "pcm_s16le", "-shortest", path})
                              .status == 0;
        return made ? path : std::string();
    };
    struct row_t {
        const char* name;
        std::string path;
        bool has_video;
        int32_t channels;
        std::vector<std::string> panels;
    };
    // ffv1 keeps its audio but loses its pictures and puts one message on tab 0; mjpeg keeps both
    // and adds no message; a missing file gives neither.
    const std::vector<row_t> rows = {
        {"ffv1", make("ffv1.mkv", "ffv1"), false, 1,
         {"0 #FF0303 The video's codec ffv1 cannot be shown to listeners"}},
        {"mjpeg", make("mjpeg.mkv", "mjpeg"), true, 1, {}},
        {"a file that does not open", files.file("missing.mkv"), false, 0, {}},
    };
    tr_test::hand_ticks_t* ticks = nullptr;
    tr_test::hand_video_clock_t clock;
    tp->set_video_player(tr_test::hand_driven_video_player(&ticks, &clock));
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.name);
        // An empty path means ffmpeg could not make the file.
        ASSERT_FALSE(r.path.empty());
        // Cleared for each row so a row sees only the messages from its own load.
        gui.panels.clear();
        tp->load_video_file(r.path);
        EXPECT_EQ(tp->video_file_player().has_video(), r.has_video);
        EXPECT_EQ(tp->video_player_channel_count(), r.channels) << "the file's audio";
        EXPECT_EQ(gui.panels, r.panels);
    }
}

TEST_F(file_slots, rendering_allocates_nothing_once_prepared) {
    tp->load_audio_file(file("mono.wav", 1, 1.0), 0);
    tp->load_audio_file(file("six.wav", 6, 1.0), 1);
    auto owned = std::make_unique<fake_video_player_t>();
    fake_video_player_t& video = *owned;
    tp->set_video_player(std::move(owned));
    tp->load_video_file("good.mp4");
    video.playing = true;
    // 1 << 30 frames keeps the fake file from ending during the 50 blocks.
    video.file.frames_left = 1 << 30;
    // Sized for the largest block here, before the audio thread runs.
    tp->prepare(file_block, file_rate);
    // Allocations are counted from here on; the loop in the realtime scope is where none may
    // occur.
    test::alloc_probe_t probe;
    {
        test::realtime_scope_t rt;
        for (int i = 0; i < 50; ++i) {
            // Blocks alternate between 4800 and 256 frames, so a block smaller than the prepared
            // one must also reuse the buffers.
            const int32_t frames = i % 2 == 0 ? file_block : 256;
            tp->render_audio_files(frames);
            tp->render_video_file(frames);
            float* p = nullptr;
            // The highest source of each player is looked up inside the counted region too.
            tp->player_channel_buffer(&p, 1005);
            tp->player_channel_buffer(&p, 2001);
        }
    }
    EXPECT_EQ(probe.count(), 0u) << probe.report();
    // The video's second channel still carries 0.8, which shows that the loop really rendered.
    EXPECT_FLOAT_EQ(source_value(2001), 0.8f);
}

TEST_F(file_slots, playing_allocates_nothing_across_a_seek_the_end_and_repeat) {
    tp->load_audio_file(file("one.wav", 2, 1.0), 0);
    tp->load_audio_file(file("long.wav", 1, 2.0), 2);
    tp->select_audio_file(0);
    tp->set_audio_repeat_mode(true);
    tp->prepare(file_block, file_rate);
    tp->start_audio_playback();
    // Runs one block before the counting starts, so that work done only on the first block falls
    // outside the probe.
    render();  // warm-up
    const int waveforms = gui.waveforms;
    int audible = 0;
    test::alloc_probe_t probe;
    auto play = [&](int blocks) {
        test::realtime_scope_t rt;
        for (int i = 0; i < blocks; ++i) {
            tp->render_audio_files(file_block);
            tp->render_video_file(file_block);
            float* p = nullptr;
            // A block counts as audible when source 1001 carries the one second file's second
            // channel.
            if (tp->player_channel_buffer(&p, 1001) && p[0] == channel_value(1)) ++audible;
        }
    };
    // Three and a half seconds of a one second file: through its end and back
    // to its start three times, the longest file sought along.
    play(35);
    EXPECT_EQ(gui.waveforms, waveforms) << "the audio thread leaves the page to the page timer";
    tp->refresh_audio_file_page();
    // One tick sends one waveform update, for the current slot 0.
    EXPECT_EQ(gui.waveforms, waveforms + 1);
    EXPECT_EQ(gui.last_waveform_slot, 0);
    tp->refresh_audio_file_page();
    EXPECT_EQ(gui.waveforms, waveforms + 1) << "nothing new to show";
    // A seek in the middle of playback is also made without allocating.
    tp->seek_audio_files(0.5);
    play(10);
    // With repeat off, ten blocks run past the end and playback stops.
    tp->set_audio_repeat_mode(false);
    play(10);
    EXPECT_FALSE(tp->audio_playing());
    EXPECT_EQ(probe.count(), 0u) << probe.report();
    // The first pass and the second (decoded before the first block) and the
    // five blocks after the seek, at least.
    EXPECT_GE(audible, 25);
}

}  // namespace

TEST_F(file_slots, the_output_latency_reaches_the_video_player_now_and_a_later_one) {
    // A latency set before the player is replaced carries over to the new player.
    tp->output_latency_changed(0.02);
    EXPECT_EQ(tp->video_file_player().output_latency(), 0.02);
    tp->set_video_player(std::make_unique<video_player_t>());
    EXPECT_EQ(tp->video_file_player().output_latency(), 0.02);
}
