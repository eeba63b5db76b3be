// The transmitter's MIDI input (members of transmitter_processor_t): one
// input port of the MIDI device manager, shown in the page's monitor and
// passed on to the listeners stamped on the stream clock.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "devices/midi/md_message_text.h"
#include "transmitter/transmitter_processor.h"

namespace {
constexpr const char* virtual_input_name = "Veltrano App MIDI In Port";
}

// Uses the given manager, or the shared instance when none is given. It subscribes to
// endpoint-list changes before creating the virtual input, so the new port's own list change
// reaches midi_endpoint_list_changed.
void transmitter_processor_t::start_midi(md_manager_ptr manager) {
    midi_manager = manager ? std::move(manager) : mdm_instance();
    mdm_subscribe_endpoint_list_change(midi_manager, this);
    mdm_create_virtual_endpoint(midi_manager, virtual_input_name, md_virtual_input_key, true);
}

// Undoes start_midi in reverse order. It drops the connected input first, so no message arrives
// while the virtual port and the subscription are being removed.
void transmitter_processor_t::stop_midi() {
    set_midi_input(0);
    mdm_delete_virtual_endpoint(midi_manager, virtual_input_name, true);
    mdm_unsubscribe_endpoint_list_change(midi_manager, this);
}

// Under midi_mutex the current input is always disconnected before a new one is connected, so at
// most one input feeds this processor. Key 0 means no input.
void transmitter_processor_t::set_midi_input(int32_t key) {
    std::lock_guard<std::mutex> l(midi_mutex);
    mdm_disconnect_input_endpoint(midi_manager, midi_input);
    if (key != 0) midi_input = mdm_connect_input_endpoint(midi_manager, key, this);
}

int32_t transmitter_processor_t::midi_input_key() {
    std::lock_guard<std::mutex> l(midi_mutex);
    return mdm_endpoint_key(midi_input);
}

std::string transmitter_processor_t::midi_input_name() {
    std::lock_guard<std::mutex> l(midi_mutex);
    return mdm_endpoint_name(midi_input);
}

// The first entry, "None" with value 0, matches the key that set_midi_input treats as no input.
nlohmann::json transmitter_processor_t::midi_inputs_json() {
    nlohmann::json list = nlohmann::json::array();
    list.push_back({{"element_name", "None"}, {"element_value", 0}});
    for (const int32_t key : mdm_input_endpoint_keys(midi_manager))
        list.push_back({{"element_name", mdm_endpoint_name_from_key(midi_manager, key)}, {"element_value", key}});
    return list;
}

// If the selected key is no longer among the input endpoints, the selection is dropped. The page
// is told of the new list in every case.
void transmitter_processor_t::midi_endpoint_list_changed() {
    const int32_t key = midi_input_key();
    if (key != 0) {
        const std::vector<int32_t> keys = mdm_input_endpoint_keys(midi_manager);
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) set_midi_input(0);
    }
    if (tr_gui_it* g = gui()) g->notify_midi_device_list_changed(true);
}

// Each non-empty message goes to the monitor. This happens under the shared gui_mutex, so
// detach_gui waits until the page is no longer used here.
void transmitter_processor_t::on_midi_message(const md_message_t* message) {
    if (message == nullptr || message->length <= 0) return;
    {
        std::shared_lock<std::shared_mutex> l(gui_mutex);
        if (tr_gui_it* g = gui()) {
            std::vector<std::string> columns;
            md_message_to_text(*message, columns);
            g->notify_midi_message_received(current_tab_transmit, columns);
        }
    }
    // Only a live stream whose clock start went out on this connection can
    // place the message; otherwise it is shown, not sent, and not kept.
    const std::shared_ptr<ws_client_t> client = get_ws_client();
    if (!base_tr_processor_t::is_streaming() || !client || !client->connected.load() || !clock_rst_sent.load())
        return;
    // Seconds since the stream clock start, shifted by the encoder delay that clock_step measured.
    // For example, a wall time of 100.5, a delay of 0.02 and a start of 90.0 give 10.52.
    const double t = clocks.wall_seconds() + encoder_delay_sec.load() - clock_start_time.load();
    client->send_midi(message->bytes, static_cast<size_t>(message->length), t);
}
