// The listenback and talkback device menus as menu models: which devices
// and channels they offer, which are checked or disabled, and what each
// choice means. Pure functions of the mixer's state as read by the caller.
//
// Threads: any (the controller builds and shows them on the GUI thread).
// Nothing fails: a device list that is not an array gives no device lines.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/popup_menu.h"
#include "gui/asio_scan.h"

// What a menu shows the state of.
struct device_menu_state_t {
    // The mixer's device list ({"element_name", "element_value"} entries,
    // "None" with 0 first).
    nlohmann::json devices;
    int32_t output_device = 0;  // the mixer's output device id (listenback menu)
    int32_t chosen_device = 0;  // the listenback (talkback) device id, 0 none
    // Listenback: the left and right output channels (right -1 mono; -2 and
    // -2 into the master section). Talkback: `left` is the input channel.
    int32_t left = -1, right = -1;
    bool latch = false;  // talkback latch mode
    // The output (listenback) or input (talkback) channel count of a device.
    std::function<int32_t(int32_t device_id)> channel_count;
    const std::set<std::string>* excluded = &asio_scan_exclusion_set();
};

// What `channels_mixer_t::set_listenback_device` takes.
struct listenback_choice_t {
    int32_t device = 0, left = -1, right = -1;
    bool operator==(const listenback_choice_t&) const = default;
};

struct listenback_menu_t {
    popup_menu_t menu;
    // Item id (from 10 upwards, in the order the items are built) to choice.
    std::map<int32_t, listenback_choice_t> choices;
};

listenback_menu_t build_listenback_menu(const device_menu_state_t& state);

// Talkback item ids: the latch, "None", else device id x 1000 + input index.
inline constexpr int32_t talkback_latch_command = -10;
inline constexpr int32_t talkback_none_command = -5;
popup_menu_t build_talkback_menu(const device_menu_state_t& state);
