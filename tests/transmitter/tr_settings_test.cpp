// The transmitter's keys in the program's settings file and the settings
// page's texts: reading and writing back, the latency text, bad values that
// end the reading, and the session password that never stands in clear.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/digest.h"
#include "foundation/text.h"
#include "mixer/channels_mixer.h"
#include "support/temp_dir.h"
#include "tr_file_fakes.h"
#include "tr_processor_fixture.h"
#include "tr_test_support.h"
#include "transmitter/saved_login.h"
#include "transmitter/transmitter_processor.h"

namespace {

using json = nlohmann::json;

// The plain password of a written "tr_session_password".
std::string plain_of(const json& written) {
    // get<std::string> throws json::type_error when the written key is not text, so a password
    // written as any other type fails the test instead of being compared.
    const std::string text = written.get<std::string>();
    const std::string mark = "scrambled:";
    // rfind with position 0 can only match at the start, so this is a prefix test; a value without
    // the prefix comes back tagged, which makes the comparison with the plain password fail and
    // shows the text in the message.
    if (text.rfind(mark, 0) != 0) return "(written in clear) " + text;
    // The text after the prefix is base64; decoding it gives the scrambled bytes that
    // unscramble_saved_password turns back into the typed password.
    return unscramble_saved_password(shared::base64_decode(text.substr(mark.size())));
}

// Each test gets a processor on the test session environment with a channel mixer over it, and an
// audio format update beforehand so the quality list exists.
class tr_settings : public ::testing::Test {
protected:
    void SetUp() override {
        tp = std::make_unique<transmitter_processor_t>(env.setup());
        // The mixer is built on *tp, so it is made after the processor and, in TearDown, destroyed
        // before it.
        mixer = std::make_unique<channels_mixer_t>(*tp, rc, nullptr);
        tp->update_audio_format();  // the quality list, as when the devices start
        // Runs the GUI work the construction and the format update posted, so each test starts
        // with nothing pending.
        tr_test::drain_gui();
    }
    void TearDown() override {
        mixer.reset();
        tp.reset();
        // Work posted while the mixer and processor were torn down runs here, before the next
        // test's fixture.
        tr_test::drain_gui();
    }

    // Starting from an empty object, only the keys write_settings itself puts there appear in the
    // result.
    json written() {
        json out = json::object();
        tp->write_settings(out);
        return out;
    }

    tr_test::session_env_t env;
    mixer_rc_processor_it rc;
    std::unique_ptr<transmitter_processor_t> tp;
    std::unique_ptr<channels_mixer_t> mixer;
};

TEST_F(tr_settings, writing_after_reading_gives_every_key_back) {
    const json in = {{"session_name", "Friday Show"},
                     {"latency", "0.75 sec"},
                     {"quality", "PCM 24 Bit"},
                     {"tr_session_password", "open sesame"},
                     {"tr_session_password_on", true},
                     {"audio_files_list", {"", "", "", ""}},  // no slot opened
                     {"audio_sync_mode", true},
                     {"audio_repeat_mode", true},
                     {"current_audio_file", 2},
                     {"midi_input_uid", 0},  // no MIDI port here
                     {"session_start_time_sec", 3600.5},
                     {"transmit_wallclock_timecode", true}};
    tp->read_settings(in);
    EXPECT_EQ(tp->get_session_name(), "Friday Show");
    EXPECT_EQ(tp->get_latency(), 0.75);
    EXPECT_EQ(tp->quality_text(), "PCM 24 Bit");
    EXPECT_EQ(tp->session_password(), "open sesame");
    EXPECT_TRUE(tp->is_session_password_enabled());
    EXPECT_EQ(tp->session_start_time_sec(), 3600.5);
    EXPECT_TRUE(tp->transmit_wallclock_timecode());

    json out = written();
    // The password goes out scrambled, never as it was typed.
    EXPECT_EQ(out.dump().find("open sesame"), std::string::npos) << out.dump();
    EXPECT_EQ(plain_of(out["tr_session_password"]), "open sesame");
    // Every other key read must come back unchanged; the four empty strings show that an unopened
    // slot writes as empty text.
    for (auto& [key, value] : in.items()) {
        if (key == "tr_session_password") continue;
        EXPECT_EQ(out[key], value) << key;
    }

    // And the scrambled form reads back as the same password.
    tp->set_session_password("", false);
    // Reads the written form itself: the scrambled value must be recognised as such, not taken as
    // a literal password.
    tp->read_settings(out);
    EXPECT_EQ(tp->session_password(), "open sesame");
    EXPECT_TRUE(tp->is_session_password_enabled());
    json again = written();
    EXPECT_EQ(plain_of(again["tr_session_password"]), "open sesame");
    // The password was compared by its plain form above; with it removed, a second write must
    // equal the first exactly.
    again.erase("tr_session_password");
    out.erase("tr_session_password");
    EXPECT_EQ(again, out);
}

TEST_F(tr_settings, audio_file_keys_come_back_with_the_slots_that_opened) {
    test::temp_dir_t files;
    const std::string a = files.file("a.wav"), b = files.file("b.wav");
    tr_test::write_wav(a, 1, 0.5);
    tr_test::write_wav(b, 2, 0.5);
    // Three entries: the fourth slot keeps its path (none); the third file
    // does not exist and stays empty after loading.
    tp->read_settings({{"audio_files_list", {a, "", files.file("missing.wav")}},
                       {"audio_sync_mode", true},
                       {"audio_repeat_mode", true},
                       {"current_audio_file", 0}});
    EXPECT_TRUE(tp->audio_sync_mode());
    EXPECT_TRUE(tp->audio_repeat_mode());
    EXPECT_EQ(tp->current_audio_file(), 0);
    // Four entries this time, then load_audio_files_list opens them: a and b open, missing.wav
    // does not, so the written list is {a, "", "", b}.
    tp->read_settings({{"audio_files_list", {a, "", files.file("missing.wav"), b}}});
    tp->load_audio_files_list();
    const json out = written();
    EXPECT_EQ(out["audio_files_list"], json({a, "", "", b}));
    EXPECT_EQ(out["audio_sync_mode"], true);
    EXPECT_EQ(out["audio_repeat_mode"], true);
    EXPECT_EQ(out["current_audio_file"], 0);

    // Missing keys keep the modes and the current slot.
    tp->read_settings(json::object());
    EXPECT_TRUE(tp->audio_sync_mode());
    EXPECT_TRUE(tp->audio_repeat_mode());
    EXPECT_EQ(tp->current_audio_file(), 0);
}

TEST_F(tr_settings, latency_texts_and_their_numbers) {
    struct case_t {
        double seconds;
        const char* text;
    };
    for (const case_t& c : {case_t{0.25, "0.25 sec"}, case_t{0.5, "0.5 sec"}, case_t{1.0, "1 sec"},
                            case_t{0.0, "0 sec"}, case_t{10.0, "10 sec"}, case_t{0.125, "0.125 sec"}}) {
        // Each case turns the number into its text, e.g. 1.0 into "1 sec" and 0.125 into "0.125
        // sec", with no trailing zeros.
        tp->set_latency(c.seconds);
        EXPECT_EQ(tp->latency_text(), c.text) << c.seconds;
        // Moving the latency 3 s away before the read proves the number came from the text and not
        // from the set_latency above.
        tp->set_latency(c.seconds + 3.0);
        tp->read_settings({{"latency", c.text}});
        EXPECT_EQ(tp->get_latency(), c.seconds) << c.text;
        EXPECT_EQ(written()["latency"], c.text);
    }
    // Only the number at the start counts.
    tp->read_settings({{"latency", " 0.3 seconds or so"}});
    // The leading space is skipped and everything after 0.3 is ignored.
    EXPECT_EQ(tp->get_latency(), 0.3);
}

TEST_F(tr_settings, a_value_that_cannot_be_read_ends_the_reading_and_keeps_what_was_read) {
    // Keys in reading order: the password, "latency", "session_name",
    // "quality", "audio_files_list", then the two timecode keys.
    struct case_t {
        const char* name;
        json bad;       // merged over the good keys
        int keys_read;  // of "latency", "session_name" and "quality"
    };
    const json good = {{"tr_session_password", "pw"}, {"tr_session_password_on", true},
                       {"latency", "0.25 sec"},       {"session_name", "Later"},
                       {"quality", "PCM 16 Bit"},     {"transmit_wallclock_timecode", true},
                       {"session_start_time_sec", 12.0}};
    // A bad latency stops the reading before any of the three keys takes effect (0); a bad name
    // comes after latency (1); the slot and list errors come after all three (3). The password
    // keys are read first in every case, and the two timecode keys, read last, never take effect.
    for (const case_t& c : {case_t{"no number", {{"latency", "abc"}}, 0},
                            case_t{"out of range", {{"latency", "1e999 sec"}}, 0},
                            case_t{"name not a text", {{"session_name", 5}}, 1},
                            case_t{"slot beyond any integer", {{"current_audio_file", 1e300}}, 3},
                            case_t{"list element not a text", {{"audio_files_list", {"x.wav", 5}}}, 3},
                            case_t{"list not an array", {{"audio_files_list", "x.wav"}}, 3}}) {
        SCOPED_TRACE(c.name);
        // Each case starts from values that differ from the good keys, so every check below tells
        // whether its key was read.
        tp->set_session_password("", false);
        tp->set_latency(2.0);
        tp->set_session_name("Before");
        tp->set_quality_index(1);
        tp->set_transmit_wallclock_timecode(false);
        tp->set_session_start_time_sec(0.0);

        json in = good;
        // update replaces only the key under test, leaving the other good keys in place.
        in.update(c.bad);
        EXPECT_ANY_THROW(tp->read_settings(in));
        // Read before the bad value: in force; after it: not read.
        EXPECT_EQ(tp->session_password(), "pw");
        EXPECT_TRUE(tp->is_session_password_enabled());
        EXPECT_EQ(tp->get_latency(), c.keys_read >= 1 ? 0.25 : 2.0);
        EXPECT_EQ(tp->get_session_name(), c.keys_read >= 2 ? "Later" : "Before");
        // Index 7 is "PCM 16 Bit", the quality in the good keys.
        EXPECT_EQ(tp->quality_index(), c.keys_read >= 3 ? 7 : 1);
        EXPECT_FALSE(tp->transmit_wallclock_timecode());
        EXPECT_EQ(tp->session_start_time_sec(), 0.0);
    }
    // The errors say which key and what it held, for the bad-file log line.
    try {
        tp->read_settings({{"latency", "abc"}});
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        // The message must name the key in quotes and the text it held.
        EXPECT_NE(std::string(e.what()).find("\"latency\""), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("abc"), std::string::npos) << e.what();
    }
    // A number too large for a double gives std::out_of_range, distinct from the invalid_argument
    // of a text with no number.
    EXPECT_THROW(tp->read_settings({{"latency", "1e999 sec"}}), std::out_of_range);
    // A flag holding text fails in the json library's own conversion, as json::type_error.
    EXPECT_THROW(tp->read_settings({{"tr_session_password_on", "yes"}}), json::type_error);
    // A number no integer holds is the file's error, not an undefined conversion.
    EXPECT_THROW(tp->read_settings({{"midi_input_uid", -1e300}}), std::out_of_range);
    EXPECT_THROW(tp->read_settings({{"current_audio_file", 1e300}}), std::out_of_range);
    // Nor is an integer beyond 32 bits cut to its low bits (slot 2, MIDI input 1).
    EXPECT_THROW(tp->read_settings({{"current_audio_file", 4294967298LL}}), std::out_of_range);
    EXPECT_THROW(tp->read_settings({{"midi_input_uid", -4294967295LL}}), std::out_of_range);
    try {
        tp->read_settings({{"audio_files_list", {"x.wav", 5}}});
        FAIL() << "no error";
    } catch (const json::type_error& e) {
        // The error for a list element comes from the json library, whose type_error text names
        // the expected and the found type.
        EXPECT_NE(std::string(e.what()).find("type must be string, but is number"), std::string::npos) << e.what();
    }
}

TEST_F(tr_settings, a_quality_that_no_longer_exists_keeps_the_choice) {
    EXPECT_EQ(tp->quality_index(), 1);  // the first start
    EXPECT_EQ(tp->quality_text(), "OPUS 128 Kbps");
    // "OPUS 64 Kbps" is not in the list, so index 1 stays; the same holds for "MP3 320 Kbps"
    // below, which leaves 6.
    tp->read_settings({{"quality", "OPUS 64 Kbps"}});
    EXPECT_EQ(tp->quality_index(), 1);
    tp->read_settings({{"quality", "PCM 24 Bit"}});
    EXPECT_EQ(tp->quality_index(), 6);
    tp->read_settings({{"quality", "MP3 320 Kbps"}});
    EXPECT_EQ(tp->quality_index(), 6);
    EXPECT_EQ(written()["quality"], "PCM 24 Bit");
}

TEST_F(tr_settings, a_file_without_transmitter_keys_switches_the_password_off_and_keeps_the_rest) {
    tp->set_session_password("pw", true);
    tp->set_latency(0.75);
    tp->set_session_name("Kept");
    tp->set_quality_index(6);
    tp->set_transmit_wallclock_timecode(true);
    tp->set_session_start_time_sec(42.0);

    // The empty object has no password keys, so the password is cleared and switched off; latency,
    // name, quality and both timecode values keep what was set above.
    tp->read_settings(json::object());
    EXPECT_EQ(tp->session_password(), "");
    EXPECT_FALSE(tp->is_session_password_enabled());
    EXPECT_EQ(tp->get_session_password(), "");  // nothing for the server either
    EXPECT_EQ(tp->get_latency(), 0.75);
    EXPECT_EQ(tp->get_session_name(), "Kept");
    EXPECT_EQ(tp->quality_index(), 6);
    EXPECT_TRUE(tp->transmit_wallclock_timecode());
    EXPECT_EQ(tp->session_start_time_sec(), 42.0);
}

TEST_F(tr_settings, the_session_name_follows_the_file_unless_streaming) {
    tp->set_session_name("Old");
    // The password's digest is made for the name read with it.
    tp->read_settings({{"session_name", "New"}, {"tr_session_password", "pw"}, {"tr_session_password_on", true}});
    EXPECT_EQ(tp->get_session_name(), "New");
    // get_session_password gives the digest of "pw" with the session id in force after the read,
    // not the plain password.
    EXPECT_EQ(tp->get_session_password(), shared::session_password_hash("pw", tp->get_session_id()));

    tp->set_streaming(true);
    // While streaming, a name from the file is ignored.
    tp->read_settings({{"session_name", "Not now"}});
    EXPECT_EQ(tp->get_session_name(), "New");
    tp->set_streaming(false);
    // An empty name is ignored too, so "New" stays.
    tp->read_settings({{"session_name", ""}});
    EXPECT_EQ(tp->get_session_name(), "New");
}

TEST_F(tr_settings, page_lists) {
    const json qualities = tp->quality_list_json();
    ASSERT_TRUE(qualities.is_array());
    // Eight qualities with indexes 0 to 7; each element pairs the shown name with its index as the
    // value.
    ASSERT_EQ(qualities.size(), 8u);
    EXPECT_EQ(qualities[0], json({{"element_name", "OPUS 256 Kbps"}, {"element_value", 0}}));
    EXPECT_EQ(qualities[6], json({{"element_name", "PCM 24 Bit"}, {"element_value", 6}}));

    tp->set_quality_index(7);
    EXPECT_EQ(tp->quality_text(), "PCM 16 Bit");

    // Removing every entry first gives a known empty list; an empty list gives null, not an empty
    // array.
    for (const std::string& name : tp->recent_sessions_copy()) tp->remove_recent_session(name);
    EXPECT_TRUE(tp->recent_sessions_json().is_null());
    tp->add_recent_session("First");
    tp->add_recent_session("Second");
    // The session added last comes first.
    EXPECT_EQ(tp->recent_sessions_json(), json({"Second", "First"}));
}

TEST(tr_settings_midi, the_midi_input_is_read_by_key_and_a_file_without_it_disconnects) {
    tr_test::processor_env_t p;
    p.ports->plug_input("Keys:Port 1", 0x1400);
    // md_name_key gives the key the settings file stores for the port name just plugged into the
    // fake ports.
    const int32_t keys = md_name_key("Keys:Port 1");
    p.tp->read_settings({{"midi_input_uid", keys}});
    EXPECT_EQ(p.tp->midi_input_key(), keys);
    json out = json::object();
    p.tp->write_settings(out);
    EXPECT_EQ(out["midi_input_uid"], keys);

    // The empty object disconnects the input: its key becomes 0 and no port is left open.
    p.tp->read_settings(json::object());
    EXPECT_EQ(p.tp->midi_input_key(), 0);
    EXPECT_EQ(p.ports->open_input_count(), 0u);
    p.tp->write_settings(out);
    EXPECT_EQ(out["midi_input_uid"], 0);

    p.tp->read_settings({{"midi_input_uid", keys}});
    // A key that matches no plugged port also leaves the input at 0 rather than the previous key.
    p.tp->read_settings({{"midi_input_uid", 12345}});  // a port that is gone
    EXPECT_EQ(p.tp->midi_input_key(), 0);
}

TEST(tr_settings_lists, no_quality_list_yet_gives_null_and_no_quality_text) {
    tr_test::session_env_t env;
    transmitter_processor_t tp(env.setup());
    // Without update_audio_format there is no quality list: the list is null, the text empty, and
    // a quality text read from a file finds nothing, so the index stays at 1.
    EXPECT_TRUE(tp.quality_list_json().is_null());
    EXPECT_EQ(tp.quality_text(), "");
    tp.read_settings({{"quality", "PCM 24 Bit"}});
    EXPECT_EQ(tp.quality_index(), 1);
    // Channel names go nowhere without a connection.
    tp.send_channel_names();
    tp.send_channel_label(0, "Kick");
}

}  // namespace
