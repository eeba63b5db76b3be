/*
 * Checks how md_message_to_text turns one MIDI message into three text columns: the message kind
 * with its note or value, the channel, and a third value such as velocity or pressure. A table of
 * byte sequences and their expected columns covers every kind of message. Further tests check that
 * the column vector always comes back with exactly three entries and that note names keep a fixed
 * width. `message` builds the md_message_t, and `texts` supplies three empty columns, so a column
 * the formatter leaves alone reads as "".
 */
#include <gtest/gtest.h>

#include <initializer_list>

#include "devices/midi/md_message_text.h"

namespace {

// Copies the bytes in order into m.bytes and sets length to their count.
md_message_t message(std::initializer_list<uint8_t> bytes) {
    md_message_t m;
    m.length = static_cast<int16_t>(bytes.size());
    size_t i = 0;
    for (uint8_t b : bytes) m.bytes[i++] = b;
    return m;
}

// The columns start empty, so a column the message does not use is expected as "".
std::vector<std::string> texts(std::initializer_list<uint8_t> bytes) {
    std::vector<std::string> columns(3);
    md_message_to_text(message(bytes), columns);
    return columns;
}

using columns_t = std::vector<std::string>;

// The channel is the low nibble of the status plus one, so 0x9F shows 16. Pitch bend is lsb | msb
// << 7: 0x00, 0x40 gives 64 * 128 = 8192, and 0x7F, 0x7F gives 127 + 127 * 128 = 16383. The note
// octave is note / 12 - 1, so 60 shows C4 and 127 shows G9. Notes 0 to 11 show '-' in place of an
// octave.
TEST(md_message_text, each_kind_of_message) {
    struct case_t {
        std::initializer_list<uint8_t> bytes;
        columns_t expected;
    };
    // A status byte that is not handled, including a data byte in status position (0x45 = 69),
    // gives its value in decimal in the first column. 0xF8 leaves all three columns empty.
    const case_t cases[] = {
        {{0x90, 60, 100}, {"Note On:   C4", "Channel:   1", "Velocity: 100"}},
        {{0x9F, 61, 7}, {"Note On:  C#4", "Channel:  16", "Velocity:   7"}},
        {{0x80, 0, 0}, {"Note Off:  C-", "Channel:   1", "Velocity:   0"}},
        {{0x81, 1, 64}, {"Note Off: C#-", "Channel:   2", "Velocity:  64"}},
        {{0x90, 127, 1}, {"Note On:   G9", "Channel:   1", "Velocity:   1"}},
        {{0xA2, 69, 50}, {"Aftertouch:  A4", "Channel:   3", ""}},
        {{0xD3, 90}, {"Channel Pressure", "Channel:   4", "Pressure:  90"}},
        {{0xC4, 5}, {"Program Change:   5", "Channel:   5", ""}},
        {{0xE0, 0x00, 0x40}, {"Pitch Bend: 8192", "Channel:   1", ""}},
        {{0xE1, 0x7F, 0x7F}, {"Pitch Bend: 16383", "Channel:   2", ""}},
        {{0xB0, 7, 64}, {"Controllerl Volume (coarse):  64", "Channel:   1", ""}},
        {{0xB0, 123, 0}, {"All notes off", "Channel:   1", ""}},
        {{0xB9, 120, 0}, {"All sounds off", "Channel:  10", ""}},
        {{0xB0, 121, 0}, {"Controllerl All Controllers Off:   0", "Channel:   1", ""}},
        {{0xB0, 3, 127}, {"Controllerl : 127", "Channel:   1", ""}},
        {{0xB0, 64, 127}, {"Controllerl Hold Pedal (on/off): 127", "Channel:   1", ""}},
        {{0xF8}, {"", "", ""}},
        {{0xFE}, {"Unknown Midi Message: 254", "", ""}},
        {{0xF0, 0x7E, 0xF7}, {"Unknown Midi Message: 240", "", ""}},
        {{0x45, 1, 2}, {"Unknown Midi Message:  69", "", ""}},
    };
    // The cases have no names, so the trace prints the bytes to identify a failing case.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::vector<int>(c.bytes.begin(), c.bytes.end())));
        EXPECT_EQ(texts(c.bytes), c.expected);
    }
}

// The vector is resized to three: a longer one is cut and an empty one is grown.
TEST(md_message_text, columns_come_back_as_exactly_three) {
    columns_t five = {"a", "b", "c", "d", "e"};
    md_message_to_text(message({0xF8}), five);
    EXPECT_EQ(five, (columns_t{"a", "b", "c"}));

    columns_t none;
    md_message_to_text(message({0xC0, 1}), none);
    EXPECT_EQ(none, (columns_t{"Program Change:   1", "Channel:   1", ""}));

    // Columns a message does not fill keep what the caller passed.
    columns_t kept = {"x", "y", "z"};
    // Aftertouch fills only the first two columns, so the caller's "z" survives.
    md_message_to_text(message({0xA0, 60, 1}), kept);
    EXPECT_EQ(kept, (columns_t{"Aftertouch:  C4", "Channel:   1", "z"}));
}

// Every note name, from "C-" to "G9", takes three characters, right-aligned after the label.
TEST(md_message_text, every_note_shows_in_three_characters) {
    for (int note = 0; note < 128; ++note) {
        const auto c = texts({0x90, static_cast<uint8_t>(note), 1});
        ASSERT_EQ(c[0].size(), std::string("Note On:  ").size() + 3) << note << ": " << c[0];
    }
}

}  // namespace
