/*
 * Turns the mixer's device list and current choices into popup menu models for listenback and
 * talkback. Both builders walk the list through one filter that drops malformed entries and
 * excluded names. For each device they ask the caller's channel_count callback how many channels
 * to offer. The listenback builder numbers its items from 10 and records each id's device and
 * channel pair in a map. The talkback builder encodes the device and input in the item id itself,
 * so the caller decodes it by division.
 */
#include "gui/gui_device_menus.h"

#include <cstdint>

using nlohmann::json;

namespace {

// The usable entries of a device list, in order.
template <class fn_t>
void for_each_device(const device_menu_state_t& s, fn_t&& fn) {
    // A list that is not an array gives no device lines; entries keep the list's order.
    if (!s.devices.is_array()) return;
    for (const json& e : s.devices) {
        if (!e.is_object()) continue;
        const auto name = e.find("element_name");
        const auto value = e.find("element_value");
        // An entry without a string name and an integer value is skipped without a log line.
        if (name == e.end() || !name->is_string() || value == e.end() || !value->is_number_integer()) continue;
        const std::string text = name->get<std::string>();
        // A null `excluded` pointer filters nothing.
        if (s.excluded && s.excluded->count(text)) continue;
        fn(text, value->get<int32_t>());
    }
}

// With no callback, every device counts 0 channels and is shown disabled.
int32_t count_of(const device_menu_state_t& s, int32_t id) { return s.channel_count ? s.channel_count(id) : 0; }

}  // namespace

listenback_menu_t build_listenback_menu(const device_menu_state_t& s) {
    listenback_menu_t out;
    int32_t next_id = 10;
    // Each call stores the choice under the current id and returns that id before advancing, so
    // ids follow build order: 10, 11, 12 and so on.
    auto add = [&](const listenback_choice_t& c) {
        out.choices[next_id] = c;
        return next_id++;
    };
    for_each_device(s, [&](const std::string& name, int32_t id) {
        // The id-0 entry expands into four lines. The first is "None" (no device). The second is a
        // separator. The third is the master section item, a -2/-2 choice on the output device,
        // disabled when there is no output device. The fourth is another separator.
        if (id == 0) {
            out.menu.push_back(popup_menu_item_t::make_item(add({0, -1, -1}), "None", s.chosen_device == 0));
            out.menu.push_back(popup_menu_item_t::make_separator());
            out.menu.push_back(popup_menu_item_t::make_item(add({s.output_device, -2, -2}), "Mixer Master Section",
                                                            s.output_device != 0 && s.chosen_device == s.output_device,
                                                            s.output_device == 0));
            out.menu.push_back(popup_menu_item_t::make_separator());
            return;
        }
        const int32_t n = count_of(s, id);
        const bool chosen = id == s.chosen_device;
        // A device with no output channels appears as a disabled, empty submenu.
        if (n <= 0) {
            out.menu.push_back(popup_menu_item_t::make_submenu(name, {}, false, true));
            return;
        }
        // This check comes after the count, so a zero-channel output device shows only as disabled
        // without the suffix.
        if (id == s.output_device) {
            out.menu.push_back(popup_menu_item_t::make_submenu(name + " - In Use by System Output", {}, false, true));
            return;
        }
        // With a single channel there is no stereo pair: one mono item, checked only when left is
        // 0 and right is -1.
        if (n == 1) {
            out.menu.push_back(popup_menu_item_t::make_submenu(
                name, {popup_menu_item_t::make_item(add({id, 0, -1}), "Output 1", chosen && s.right == -1 && s.left == 0)},
                chosen));
            return;
        }
        const bool mono = chosen && s.right == -1;
        const bool stereo = chosen && s.right != -1;
        popup_menu_t mono_items, stereo_items;
        // For n = 4 with next_id at 10: mono items "Output 1".."Output 4" get ids 10–13 with left
        // 0–3. Stereo items "Outputs 1-2".."Outputs 3-4" get ids 14–16 with the pairs (0,1),
        // (1,2), (2,3).
        for (int32_t k = 1; k <= n; ++k)
            mono_items.push_back(popup_menu_item_t::make_item(add({id, k - 1, -1}), "Output " + std::to_string(k),
                                                              mono && s.left == k - 1));
        for (int32_t k = 1; k < n; ++k)
            stereo_items.push_back(popup_menu_item_t::make_item(
                add({id, k - 1, k}), "Outputs " + std::to_string(k) + "-" + std::to_string(k + 1),
                stereo && s.left == k - 1));
        out.menu.push_back(popup_menu_item_t::make_submenu(
            name,
            {popup_menu_item_t::make_submenu("Mono Output", std::move(mono_items), mono),
             popup_menu_item_t::make_submenu("Stereo Output", std::move(stereo_items), stereo)},
            chosen));
    });
    return out;
}

popup_menu_t build_talkback_menu(const device_menu_state_t& s) {
    popup_menu_t menu;
    menu.push_back(popup_menu_item_t::make_item(talkback_latch_command, "Talkback Latch", s.latch));
    menu.push_back(popup_menu_item_t::make_separator());
    for_each_device(s, [&](const std::string& name, int32_t id) {
        if (id == 0) {
            menu.push_back(popup_menu_item_t::make_item(talkback_none_command, "None", s.chosen_device == 0));
            return;
        }
        // Negative ids are skipped, and ids of INT32_MAX / 1000 or more are too, since id × 1000 +
        // index would overflow int32.
        if (id < 0 || id >= INT32_MAX / 1000) return;  // no room for its channel ids
        const int32_t n = count_of(s, id);
        const bool chosen = id == s.chosen_device;
        popup_menu_t inputs;
        // Device 7 with 2 inputs gives ids 7000 and 7001. A device with 0 inputs gets none.
        for (int32_t k = 1; k <= n; ++k)
            inputs.push_back(popup_menu_item_t::make_item(id * 1000 + (k - 1), "Input " + std::to_string(k),
                                                          chosen && s.left == k - 1));
        // A device is checked only when it has inputs, and disabled when it has none.
        menu.push_back(popup_menu_item_t::make_submenu(name, std::move(inputs), n > 0 && chosen, n <= 0));
    });
    return menu;
}
