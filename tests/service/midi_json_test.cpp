// The "p2s_midi" JSON form and the video packet trailer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/midi_json.h"

namespace {

using json = nlohmann::json;
using bytes_t = std::vector<uint8_t>;

TEST(midi_json, timed_and_untimed_objects) {
    const uint8_t clock[] = {0xf8};
    const double t = 12.25;
    EXPECT_EQ(midi_message_to_json(clock, 1, &t).dump(), R"({"bytes":"f8","message_type":"p2s_midi","nsec":250000000,"sec":12})");
    const uint8_t note[] = {0x90, 0x40, 0x7f};
    EXPECT_EQ(midi_bytes_to_json(note, 3).dump(), R"({"bytes":"90407f","message_type":"p2s_midi"})");
    const double negative = -1.5;
    const json j = midi_message_to_json(note, 3, &negative);
    EXPECT_EQ(j["sec"], -1);
    EXPECT_EQ(j["nsec"], -500000000);
}

TEST(midi_json, reading_messages) {
    struct case_t {
        json message;
        bytes_t bytes;
        double time;
    };
    const std::vector<case_t> cases = {
        {{{"message_type", "p2s_midi"}, {"bytes", "90407f"}, {"sec", 3}, {"nsec", 500000000}}, {0x90, 0x40, 0x7f}, 3.5},
        {{{"message_type", "s2b_mute"}, {"bytes", "90407f"}, {"sec", 3}, {"nsec", 5}}, {}, 0.0},
        {{{"message_type", "p2s_midi"}, {"bytes", "90 40 7F"}}, {0x90, 0x40, 0x7f, 0x00}, 0.0},
        {{{"message_type", "p2s_midi"}, {"bytes", "904"}}, {0x90}, 0.0},
        {{{"message_type", "p2s_midi"}, {"bytes", "90 4"}}, {0x90, 0x40}, 0.0},
        {{{"message_type", "p2s_midi"}, {"bytes", "90"}, {"sec", 4}}, {0x90}, 0.0},
        {{{"message_type", "p2s_midi"}, {"bytes", "90"}, {"sec", 4}, {"nsec", -1}}, {0x90}, 0.0},
        {{{"message_type", "p2s_midi"}, {"bytes", ""}, {"sec", 4}, {"nsec", 1}}, {}, 0.0},
        {{{"message_type", "p2s_midi"}}, {}, 0.0},
        {json::object(), {}, 0.0},
    };
    for (const auto& c : cases) {
        const midi_message_t m = midi_message_from_json(c.message);
        EXPECT_EQ(m.bytes, c.bytes) << c.message.dump();
        EXPECT_DOUBLE_EQ(m.time, c.time) << c.message.dump();
        EXPECT_EQ(midi_bytes_from_json(c.message), c.bytes) << c.message.dump();
    }
}

TEST(midi_json, a_field_of_another_type_raises_the_json_error) {
    EXPECT_THROW(midi_bytes_from_json({{"message_type", 5}}), json::type_error);
    EXPECT_THROW(midi_bytes_from_json({{"message_type", "p2s_midi"}, {"bytes", 7}}), json::type_error);
    EXPECT_THROW(midi_message_from_json({{"message_type", "p2s_midi"}, {"bytes", "90"}, {"sec", "1"}}), json::type_error);
}

TEST(video_tag, trailer_table) {
    struct case_t {
        std::string data;
        bool tagged;
        bool key;
    };
    const std::vector<case_t> cases = {
        {"!video", true, false},          // a video packet of length 0
        {"abc!videk", true, true},
        {"abc!video", true, false},
        {"abc!videX", true, false},        // any last byte still makes a trailer
        {"audio..!vide\x01", true, false}, // an audio packet that happens to end so is taken for video
        {"!vide", false, false},           // 5 bytes: never
        {"", false, false},
        {"abc!vidEo", false, false},
        {"abcvideo!", false, false},
    };
    for (const auto& c : cases) {
        bool key = true;  // left untouched without a trailer
        const bytes_t data(c.data.begin(), c.data.end());
        EXPECT_EQ(has_video_tag(data, &key), c.tagged) << c.data;
        EXPECT_EQ(key, c.tagged ? c.key : true) << c.data;
        EXPECT_EQ(has_video_tag(data.data(), data.size(), nullptr), c.tagged) << c.data;
    }
    EXPECT_EQ(video_tag_size(), 6u);
}

TEST(video_tag, append_and_recognise) {
    for (bool key : {true, false}) {
        bytes_t packet = {0x00, 0x00, 0x01, 0x65};
        video_tag_append(packet, key);
        ASSERT_EQ(packet.size(), 10u);
        EXPECT_EQ(std::string(packet.end() - 6, packet.end()), key ? "!videk" : "!video");
        bool k = !key;
        EXPECT_TRUE(has_video_tag(packet, &k));
        EXPECT_EQ(k, key);
    }
}

}  // namespace
