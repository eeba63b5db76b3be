// The listenback and talkback device menus: built from the mixer, shown
// through the popup presenter, their choices handed to the mixer.
#include "devices/frontend/audio_devices.h"
#include "gui/standalone_gui.h"
#include "mixer/channels_mixer.h"

namespace {

// Reads a device's channel count through the device manager. It gives 0 when there is no manager
// or no device with that id, and the menu builders show such a device disabled. For a driver
// device, the count call itself probes a device not yet probed.
int32_t channels_of(const std::shared_ptr<adm_cx_t>& adm, int32_t id, bool input) {
    if (!adm) return 0;
    const std::shared_ptr<ad_cx_t> d = adm_device_by_id(adm, id);
    if (!d) return 0;
    return input ? ad_num_input_channels(d) : ad_num_output_channels(d);
}

}  // namespace

listenback_menu_t standalone_gui_t::listenback_menu() {
    device_menu_state_t s;
    s.devices = mixer.make_device_list_json(false);
    s.output_device = mixer.get_device_id(false);
    s.chosen_device = mixer.get_talkback_listenback_device_id(false);
    s.left = mixer.get_listenback_output_channel(0);
    s.right = mixer.get_listenback_output_channel(1);
    const std::shared_ptr<adm_cx_t> adm = mixer.device_manager();
    // The closure holds its own copy of the manager pointer, so counting still works while
    // build_listenback_menu runs after this function's locals are gone.
    s.channel_count = [adm](int32_t id) { return channels_of(adm, id, false); };
    return build_listenback_menu(s);
}

popup_menu_t standalone_gui_t::talkback_menu() {
    device_menu_state_t s;
    s.devices = mixer.make_device_list_json(true);
    s.chosen_device = mixer.get_talkback_listenback_device_id(true);
    s.left = mixer.talkback_input_channel_index;
    s.latch = mixer.talkback_latch.load();
    const std::shared_ptr<adm_cx_t> adm = mixer.device_manager();
    s.channel_count = [adm](int32_t id) { return channels_of(adm, id, true); };
    return build_talkback_menu(s);
}

void standalone_gui_t::open_listenback_device_and_channel_menu() {
    // Channel counts of ASIO devices are known once they were probed.
    scan_asio_devices_dialog();
    // The menu is kept because the chosen item id is looked up in its `choices` map.
    const listenback_menu_t menu = listenback_menu();
    listenback_menu_chosen(menu, show_popup_menu(menu.menu));
}

void standalone_gui_t::open_talkback_device_and_channel_menu() {
    scan_asio_devices_dialog();
    talkback_menu_chosen(show_popup_menu(talkback_menu()));
}

// Any command with no entry in `choices` changes nothing. Item ids start at 10, so 0 never
// matches.
void standalone_gui_t::listenback_menu_chosen(const listenback_menu_t& menu, int32_t command) {
    const auto it = menu.choices.find(command);
    if (it == menu.choices.end()) return;
    mixer.set_listenback_device(it->second.device, it->second.left, it->second.right);
}

// 0 means no item was chosen. Other ids are device × 1000 + input index: 3002 gives
// set_talkback_device(3, 2).
void standalone_gui_t::talkback_menu_chosen(int32_t command) {
    if (command == 0) return;
    if (command == talkback_latch_command) {
        // Either way the latch flips, an active talkback ends.
        mixer.talkback_latch.exchange(!mixer.talkback_latch.load());
        notify_talkback_latch_changed();
        // exchange returns the previous value, so the status is only announced and the meters
        // redrawn when talkback was on.
        if (mixer.talkback_enabled.exchange(false)) {
            notify_talkback_status_changed(false);
            update_talkback_meters();
        }
        return;
    }
    // "None" (-5) gives device 0, channel -5.
    mixer.set_talkback_device(command / 1000, command % 1000);
}
