/*
 * Turns one three-byte MIDI message into the monitor's column texts. The status byte's high nibble
 * picks the kind and its low nibble gives the channel, while the two data bytes become a note
 * name, a controller name or a number. Small helpers format padded numbers and note names, and a
 * table, built once on first use, names the controllers.
 */
#include "devices/midi/md_message_text.h"

#include <array>
#include <cstdint>
#include <cstdio>

namespace {

std::string number_text(int value) {
    char buf[16];
    // Pads to three characters, so 7 gives "  7" and monitor columns line up; larger values take
    // more.
    snprintf(buf, sizeof buf, "%3d", value);
    return buf;
}

std::string note_text(uint8_t note) {
    static const char* const names[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    char buf[16];
    // The note number gives the name and the octave: note 61 gives "C#" and 61/12-1 = 4, so "C#4";
    // note 60 gives " C4", with the name padded to two characters.
    snprintf(buf, sizeof buf, "%2s%1d", names[note % 12], note / 12 - 1);
    // Octave -1 would take four characters; the monitor keeps three.
    return std::string(buf).substr(0, 3);
}

const std::array<std::string, 128>& controller_names() {
    // Built by a lambda in a function-local static, so the table is filled once, on first use, and
    // C++ makes that first initialization thread-safe.
    static const std::array<std::string, 128> names = [] {
        // Numbers not set below keep an empty string, so their controller text carries no name.
        std::array<std::string, 128> n;
        n[0] = "Bank Select";
        n[1] = "Modulation Wheel (coarse)";
        n[2] = "Breath controller (coarse)";
        n[4] = "Foot Pedal (coarse)";
        n[5] = "Portamento Time (coarse)";
        n[6] = "Data Entry (coarse)";
        n[7] = "Volume (coarse)";
        n[8] = "Balance (coarse)";
        n[10] = "Pan position (coarse)";
        n[11] = "Expression (coarse)";
        n[12] = "Effect Control 1 (coarse)";
        n[13] = "Effect Control 2 (coarse)";
        n[16] = "General Purpose Slider 1";
        n[17] = "General Purpose Slider 2";
        n[18] = "General Purpose Slider 3";
        n[19] = "General Purpose Slider 4";
        n[32] = "Bank Select (fine)";
        n[33] = "Modulation Wheel (fine)";
        n[34] = "Breath controller (fine)";
        n[36] = "Foot Pedal (fine)";
        n[37] = "Portamento Time (fine)";
        n[38] = "Data Entry (fine)";
        n[39] = "Volume (fine)";
        n[40] = "Balance (fine)";
        n[42] = "Pan position (fine)";
        n[43] = "Expression (fine)";
        n[44] = "Effect Control 1 (fine)";
        n[45] = "Effect Control 2 (fine)";
        n[64] = "Hold Pedal (on/off)";
        n[65] = "Portamento (on/off)";
        n[66] = "Sustenuto Pedal (on/off)";
        n[67] = "Soft Pedal (on/off)";
        n[68] = "Legato Pedal (on/off)";
        n[69] = "Hold 2 Pedal (on/off)";
        n[70] = "Sound Variation";
        n[71] = "Sound Timbre";
        n[72] = "Sound Release Time";
        n[73] = "Sound Attack Time";
        n[74] = "Sound Brightness";
        n[75] = "Sound Control 6";
        n[76] = "Sound Control 7";
        n[77] = "Sound Control 8";
        n[78] = "Sound Control 9";
        n[79] = "Sound Control 10";
        n[80] = "General Purpose Button 1 (on/off)";
        n[81] = "General Purpose Button 2 (on/off)";
        n[82] = "General Purpose Button 3 (on/off)";
        n[83] = "General Purpose Button 4 (on/off)";
        n[91] = "Reverb Level";
        n[92] = "Tremolo Level";
        n[93] = "Chorus Level";
        n[94] = "Celeste Level";
        n[95] = "Phaser Level";
        n[96] = "Data Button increment";
        n[97] = "Data Button decrement";
        n[98] = "Non-registered Parameter (fine)";
        n[99] = "Non-registered Parameter (coarse)";
        n[100] = "Registered Parameter (fine)";
        n[101] = "Registered Parameter (coarse)";
        n[120] = "All Sound Off";
        n[121] = "All Controllers Off";
        n[122] = "Local Keyboard (on/off)";
        n[123] = "All Notes Off";
        n[124] = "Omni Mode Off";
        n[125] = "Omni Mode On";
        n[126] = "Mono Operation";
        n[127] = "Poly Operation";
        return n;
    }();
    return names;
}

std::string controller_name(uint8_t number) {
    // Numbers of 128 and above give an empty name instead of reading past the table.
    return number < 128 ? controller_names()[number] : std::string();
}

}  // namespace

void md_message_to_text(const md_message_t& message, std::vector<std::string>& columns) {
    columns.resize(3);
    // All three bytes are read whatever the message's length; the data bytes are used only where
    // the kind has them.
    const uint8_t s = message.bytes[0];
    const uint8_t d1 = message.bytes[1];
    const uint8_t d2 = message.bytes[2];
    const uint8_t kind = s & 0xF0;
    // Channels show from 1: status 0x93 is kind 0x90 with the text "Channel:   4".
    const std::string channel = "Channel: " + number_text((s & 0x0F) + 1);

    switch (kind) {
    case 0x90:
        columns[0] = "Note On:  " + note_text(d1);
        columns[1] = channel;
        columns[2] = "Velocity: " + number_text(d2);
        return;
    case 0x80:
        columns[0] = "Note Off: " + note_text(d1);
        columns[1] = channel;
        columns[2] = "Velocity: " + number_text(d2);
        return;
    case 0xA0:
        columns[0] = "Aftertouch: " + note_text(d1);
        columns[1] = channel;
        // No column 2 here: the aftertouch value is not shown, and that column keeps the caller's
        // text.
        return;
    case 0xD0:
        columns[0] = "Channel Pressure";
        columns[1] = channel;
        columns[2] = "Pressure: " + number_text(d1);
        return;
    case 0xC0:
        columns[0] = "Program Change: " + number_text(d1);
        columns[1] = channel;
        return;
    case 0xE0:
        // Pitch bend joins two 7-bit bytes, second byte high: d1 = 0 and d2 = 64 give 64*128 =
        // 8192, printed unpadded.
        columns[0] = "Pitch Bend: " + std::to_string(d2 * 128 + d1);
        columns[1] = channel;
        return;
    case 0xB0:
        // Controllers 123 and 120 get a text of their own without the value; every other
        // controller shows its table name and its value.
        if (d1 == 123) {
            columns[0] = "All notes off";
        } else if (d1 == 120) {
            columns[0] = "All sounds off";
        } else {
            columns[0] = "Controllerl " + controller_name(d1) + ": " + number_text(d2);
        }
        columns[1] = channel;
        return;
    default:
        break;
    }
    // System messages (kind 0xF0) and status bytes below 0x80 reach here; the clock leaves all
    // three columns as the caller passed them.
    if (s == 0xF8) return;  // timing clock: too frequent to show
    // The status shows in decimal, so 0xFE appears as "254".
    columns[0] = "Unknown Midi Message: " + number_text(s);
}
