// The MIDI device manager: the one process-wide owner of the system's MIDI
// ports.
//
// It keeps a list of MIDI input endpoints and one of output endpoints, each
// keyed by the FNV-1a-32 hash of its (7-bit) name, so that the key stored in
// the settings names the same port in every run. Both lists are rebuilt when
// a port comes or goes and every 5 seconds, and the subscribers are told
// after every rebuild, whether or not anything changed. An input endpoint is
// opened for one listener, which then receives each short message on the
// input's thread; messages are sent to an output endpoint from any thread.
//
// Callers hold endpoints as shared handles (`md_endpoint_ptr`, empty = no
// endpoint). A handle is a private copy made at the call: later rescans never
// change it.
//
// Threads:
// - The GUI thread creates the manager (first `mdm_instance`) and runs every
//   rescan and every `midi_endpoint_list_changed`.
// - Key lists, name lookups, get-output and connect may run on any thread;
//   they read the lists under a shared lock. Connect holds it until the input
//   runs, so a rescan waits for it. No lock of the manager is held while a
//   listener or subscriber runs.
// - `on_midi_message` runs on the input's own thread, without any lock of
//   the manager.
// - Sends come from any thread (network, time-code generator, GUI). Each
//   output endpoint has one open output behind its own lock: concurrent sends
//   to one endpoint go out one after the other and none is dropped.
//
// Failures are log lines (area midi, level err) and neutral results: an
// unknown key gives an empty handle or name, an output that cannot be opened
// drops the message without a line, a failed send closes the output so that
// the next send opens it afresh. Without a MIDI system the lists stay empty
// and every operation is safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class midi_ports_it;

// One MIDI message.
struct md_message_t {
    // Input: milliseconds since the input was started; 0 in messages that
    // the program builds.
    uint64_t time = 0;
    // Number of valid bytes, 1..256.
    int16_t length = 0;
    // The message, status byte first.
    uint8_t bytes[256] = {};
};

struct md_input_link_t;

// One MIDI port, as a caller holds it.
struct md_endpoint_t {
    md_endpoint_t();
    ~md_endpoint_t();
    md_endpoint_t(const md_endpoint_t&) = delete;
    md_endpoint_t& operator=(const md_endpoint_t&) = delete;

    // The system's name with each character reduced to its low 7 bits.
    std::string name;
    int32_t key = 0;
    // How the port layer reaches the port, as of the scan the copy was made
    // from.
    uint32_t device_index = 0;
    // The open input, only in a handle returned by
    // `mdm_connect_input_endpoint`; closed when the handle goes.
    std::unique_ptr<md_input_link_t> input;
};

using md_endpoint_ptr = std::shared_ptr<md_endpoint_t>;

// Receives the messages of a connected input.
class midi_callback_it {
public:
    virtual ~midi_callback_it() = default;
    // On the input's thread, for each received short message. The record
    // lives for the call only: copy what you keep.
    virtual void on_midi_message(const md_message_t* message) = 0;
};

// Told after every rescan of the port lists.
class midi_endpoint_list_change_it {
public:
    virtual ~midi_endpoint_list_change_it() = default;
    // GUI thread.
    virtual void midi_endpoint_list_changed() = 0;
};

struct md_manager_t;
using md_manager_ptr = std::shared_ptr<md_manager_t>;

// The keys that the processors ask for with their virtual ports.
inline constexpr int32_t md_virtual_output_key = -22222;  // "Veltrano App MIDI Out Port"
inline constexpr int32_t md_virtual_input_key = -33333;   // "Veltrano App MIDI In Port"

// What the manager needs of the GUI thread: a way to run work there later,
// in posting order (from any thread), and a periodic timer whose tick runs
// there. The timer runs until the returned object is released.
struct mdm_gui_hooks_t {
    std::function<void(std::function<void()>)> post;
    std::function<std::shared_ptr<void>(double interval_ms, std::function<void()> tick)> start_timer;
};

// The process-wide manager, created by the first call (on the GUI thread);
// it lives until the process ends. Safe under concurrent first calls.
md_manager_ptr mdm_instance();
// Builds a manager on the system's MIDI ports and the GUI thread's event loop
// and timers; called only by `mdm_instance`.
md_manager_ptr mdm_create();
// Builds a manager on the given ports and GUI hooks (tests use fakes): scans
// once, watches the ports for changes and starts the 5-second rescan.
md_manager_ptr mdm_create(std::shared_ptr<midi_ports_it> ports, mdm_gui_hooks_t gui);

void mdm_subscribe_endpoint_list_change(const md_manager_ptr& manager, midi_endpoint_list_change_it* subscriber);
// Removes the subscriber, first waiting for a notification of it running on
// another thread; false when it was not subscribed.
bool mdm_unsubscribe_endpoint_list_change(const md_manager_ptr& manager, midi_endpoint_list_change_it* subscriber);

// The keys of the lists, ascending as signed numbers.
std::vector<int32_t> mdm_input_endpoint_keys(const md_manager_ptr& manager);
std::vector<int32_t> mdm_output_endpoint_keys(const md_manager_ptr& manager);
// Name of the endpoint with that key, inputs searched first; empty when none.
std::string mdm_endpoint_name_from_key(const md_manager_ptr& manager, int32_t key);
// The handle's name and key; empty and 0 for an empty handle.
std::string mdm_endpoint_name(const md_endpoint_ptr& endpoint);
int32_t mdm_endpoint_key(const md_endpoint_ptr& endpoint);

// Opens the input with that key for `listener`. Empty handle for an unknown
// key; when the input cannot be opened (logged) the handle names the
// endpoint but delivers nothing.
md_endpoint_ptr mdm_connect_input_endpoint(const md_manager_ptr& manager, int32_t key, midi_callback_it* listener);
// Closes the input (after it no listener call runs) and empties the handle;
// an empty handle is left alone.
void mdm_disconnect_input_endpoint(const md_manager_ptr& manager, md_endpoint_ptr& endpoint);

// A copy of the output endpoint with that key; empty for an unknown key.
// Nothing is opened.
md_endpoint_ptr mdm_get_output_endpoint(const md_manager_ptr& manager, int32_t key);
// Empties the handle.
void mdm_release_output_endpoint(const md_manager_ptr& manager, md_endpoint_ptr& endpoint);
// Sends one message: up to 3 bytes as a short message, more as a long one.
// An empty handle or a null message sends nothing; a length outside 1..256
// is logged and sends nothing.
void mdm_send_message_to_endpoint(const md_manager_ptr& manager, const md_endpoint_ptr& endpoint,
                                  const md_message_t* message);
// Control changes 123 (all notes off) and then 120 (all sound off), value 0,
// on channels 1 to 16, each its own message.
void mdm_send_all_notes_off(const md_manager_ptr& manager, const md_endpoint_ptr& endpoint);

// Accepted and ignored: neither list changes.
void mdm_create_virtual_endpoint(const md_manager_ptr& manager, std::string name, int32_t key, bool is_input);
void mdm_delete_virtual_endpoint(const md_manager_ptr& manager, std::string name, bool is_input);

// FNV-1a-32 of the bytes up to the first NUL.
int32_t md_name_key(const std::string& name);
// A UTF-8 port name as a 7-bit name: each UTF-16 unit of it reduced to its
// low 7 bits (an invalid sequence counts as U+FFFD), ending before a unit
// that becomes 0.
std::string md_name_to_7bit(const std::string& utf8);
