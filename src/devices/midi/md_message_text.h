// The three monitor texts of one MIDI message (name with main value,
// channel, further value), as the page's MIDI monitor shows them.
//
// Threads: any thread (the transmitter calls it on the MIDI input thread,
// the receiver on a session's network thread). The controller-name table is
// built once on first use; later calls only read it.
// Failures: none; an unknown status shows as "Unknown Midi Message: ".
#pragma once

#include <string>
#include <vector>

#include "devices/midi/midi_device_manager.h"

// Resizes `columns` to exactly three texts (keeping the first three), then
// fills the columns that the message's kind names; the others keep what the
// caller passed.
void md_message_to_text(const md_message_t& message, std::vector<std::string>& columns);
