// Sends MIDI messages at given wall-clock times through a MIDI output.
//
// A caller schedules a message with its due time (seconds since 1970); a
// worker thread of the sender sends each message when its time comes, at
// once when it is already due, and drops it when it is 3 seconds late or
// more. Messages with equal due times go out in the order they were
// scheduled; a message scheduled earlier than everything waiting goes first.
//
// Threads: `schedule` from any thread; sending happens on the worker thread
// alone, outside the schedule's lock. Destruction (any thread but the
// worker's) ends the worker and drops what is still scheduled.
//
// Failures: a constructor whose worker thread cannot start throws
// std::system_error; empty messages are dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace juce {
class MidiOutput;
}

class md_scheduled_sender_impl_t;

class md_scheduled_sender_t {
public:
    // What actually puts a message on the wire (tests record instead).
    using send_function_t = std::function<void(const std::vector<uint8_t>& bytes)>;

    // Sends through a JUCE MIDI output, which must outlive the sender.
    explicit md_scheduled_sender_t(juce::MidiOutput& output);
    explicit md_scheduled_sender_t(send_function_t send);
    ~md_scheduled_sender_t();
    md_scheduled_sender_t(const md_scheduled_sender_t&) = delete;
    md_scheduled_sender_t& operator=(const md_scheduled_sender_t&) = delete;

    void schedule(std::vector<uint8_t> bytes, double due_time);

private:
    std::unique_ptr<md_scheduled_sender_impl_t> impl_;
};
