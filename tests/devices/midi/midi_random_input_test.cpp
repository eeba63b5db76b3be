// Outside input (texts from media files and settings, MIDI bytes from
// devices and from the network) thrown at the parsers as random bytes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "devices/midi/md_message_text.h"
#include "devices/midi/midi_device_manager.h"
#include "devices/midi/timecode.h"
#include "midi_test_helpers.h"
#include "platform/alsa_seq/fake_midi_ports.h"
#include "support/test_seed.h"

namespace {

// Every test draws from this one seed and puts it in SCOPED_TRACE, so a failure prints the seed
// that produced it.
uint32_t test_seed() { return test::random_seed("midi random input"); }

std::string random_text(std::mt19937& rng, size_t max_length) {
    // Mostly characters the timecode pattern cares about, some anything.
    static const char alphabet[] = "0123456789:;. TCx";
    std::uniform_int_distribution<size_t> length(0, max_length);
    std::uniform_int_distribution<int> pick(0, 9);
    // sizeof counts the closing NUL, so the top index is sizeof - 2: the alphabet has 17
    // characters, sizeof is 18, and indices 0 to 16 reach every character but never the
    // terminator.
    std::uniform_int_distribution<size_t> from_alphabet(0, sizeof alphabet - 2);
    std::uniform_int_distribution<int> any_byte(0, 255);
    std::string s(length(rng), ' ');
    // pick gives 0 to 9, so about 8 in 10 characters come from the alphabet and the rest are any
    // byte 0 to 255; a length draw of 0 leaves the string empty.
    for (char& c : s) c = pick(rng) < 8 ? alphabet[from_alphabet(rng)] : static_cast<char>(any_byte(rng));
    return s;
}

TEST(midi_random_input, timecode_texts_parse_or_not_and_print_back) {
    const uint32_t seed = test_seed();
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    for (int i = 0; i < 3000; ++i) {
        const std::string text = random_text(rng, 24);
        const auto tc = timecode_from_string(text);
        // Texts the parser rejects are skipped; only accepted ones must survive printing and
        // parsing again.
        if (!tc) continue;
        // What was found prints as a text that parses to the same timecode.
        const std::string printed = timecode_to_string(*tc);
        const auto again = timecode_from_string(printed);
        ASSERT_TRUE(again) << text;
        EXPECT_TRUE(*again == *tc) << text << " -> " << printed;
    }
}

TEST(midi_random_input, random_messages_always_give_three_columns) {
    const uint32_t seed = test_seed();
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> columns(0, 6);
    for (int i = 0; i < 5000; ++i) {
        md_message_t m;
        // byte % 3 + 1 gives a length of 1 to 3, but all three bytes are filled, so bytes past the
        // length are random too and the first byte may be below 0x80.
        m.length = static_cast<int16_t>(1 + byte(rng) % 3);
        for (int k = 0; k < 3; ++k) m.bytes[k] = static_cast<uint8_t>(byte(rng));
        // The vector arrives with 0 to 6 entries, so the assertion demands three columns whatever
        // size it started at.
        std::vector<std::string> c(static_cast<size_t>(columns(rng)));
        md_message_to_text(m, c);
        ASSERT_EQ(c.size(), 3u);
    }
}

TEST(midi_random_input, random_device_bytes_reach_the_listener_only_as_whole_short_messages) {
    const uint32_t seed = test_seed();
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<size_t> length(0, 300);

    auto ports = std::make_shared<fake_midi_ports_t>();
    ports->plug_input("Keys:1", 0x300);
    midi_test::fake_gui_t gui;
    auto m = mdm_create(ports, gui.hooks());
    midi_test::recording_listener_t listener;
    md_endpoint_ptr in = mdm_connect_input_endpoint(m, md_name_key("Keys:1"), &listener);
    for (int i = 0; i < 2000; ++i) {
        std::vector<uint8_t> bytes(length(rng));
        for (auto& b : bytes) b = static_cast<uint8_t>(byte(rng));
        // Chunks of 0 to 300 random bytes go to the port plugged as 0x300, each stamped with its
        // loop index as time.
        ports->feed(0x300, bytes, static_cast<uint64_t>(i));
    }
    // Every message that reached the listener must be 1 to 3 bytes, start with a status byte and
    // not be 0xF0; a listener that received nothing passes.
    for (const auto& got : listener.received()) {
        ASSERT_GE(got.size(), 1u);
        ASSERT_LE(got.size(), 3u);
        EXPECT_GE(got[0], 0x80);
        EXPECT_NE(got[0], 0xF0);
    }
}

TEST(midi_random_input, frame_rate_json_of_random_shapes_is_a_rate_nothing_or_a_type_error) {
    const uint32_t seed = test_seed();
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pick(0, 5);
    const auto value = [&]() -> nlohmann::json {
        switch (pick(rng)) {
        case 0: return 30;
        case 1: return 29.97;
        case 2: return true;
        case 3: return "30";
        case 4: return nlohmann::json::array({1, 2});
        default: return nullptr;
        }
    };
    for (int i = 0; i < 2000; ++i) {
        nlohmann::json j = nlohmann::json::object();
        for (const char* key : {"b", "d", "p"}) {
            // The same pick decides whether a key is set (0 to 3 of 0 to 5, so two times in three)
            // and, through value(), which of six shapes it holds, null included.
            if (pick(rng) < 4) j[key] = value();
        }
        try {
            const auto fr = frame_rate_from_json(j);
            // When nothing throws, a rate must come back exactly when "b" is present, even with a
            // null value; any exception other than type_error fails the test.
            EXPECT_EQ(fr.has_value(), j.contains("b")) << j.dump();
        } catch (const nlohmann::json::type_error&) {
            // a rate or flag that is not a number: the caller's to handle
        }
    }
}

}  // namespace
