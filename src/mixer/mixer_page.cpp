// What the page shows of the mixer (popup lists, channel lists) and the
// controls it calls. GUI thread only.
#include <cmath>
#include <cstdio>
#include <map>

#include "devices/frontend/audio_devices.h"
#include "foundation/config.h"
#include "foundation/presenter.h"
#include "mixer/channels_mixer.h"
#include "mixer/mixer_text.h"

using nlohmann::json;

namespace {

// Builds one popup entry in the shape the page reads, {"element_name": name, "element_value":
// value}; the value may be a number or text.
json entry(const std::string& name, json value) { return json{{"element_name", name}, {"element_value", std::move(value)}}; }

// Converts linear gain to decibels: 0.5 gives about -6.02 dB and 1.0 gives 0 dB, while a gain of 0
// gives negative infinity.
double gain_to_db(double gain) { return 20.0 * std::log10(gain); }

}  // namespace

// Reads a leading number from the text and falls back to 0.0 when none parses, so "" and "abc"
// give 0.0 and "3.5 dB" gives 3.5.
double parse_double(const std::string& text) {
    double v = 0.0;
    return std::sscanf(text.c_str(), "%lf", &v) == 1 ? v : 0.0;
}

// ---- lists ----

json channels_mixer_t::make_device_list_json(bool input) const {
    json list = json::array();
    // Value 0 is the None choice; each device entry carries its id as the value and a "disabled"
    // flag.
    list.push_back(entry("None", 0));
    const bool validate = app_config().asio_enum_device_validation;
    // The devices the manager holds now (a list made earlier may name a
    // device object that a later list replaced), in ascending id.
    std::map<int32_t, std::shared_ptr<ad_cx_t>> by_id;
    // The map lists devices in ascending id whatever order the manager returns, and emplace keeps
    // the first device when an id repeats.
    for (auto& d : adm_held_devices(devices_, input)) by_id.emplace(ad_device_id(d), std::move(d));
    for (const auto& [id, d] : by_id) {
        bool disabled = false;
        // Only ASIO devices are checked, and only when the config switch is on; every other device
        // is listed as enabled.
        if (validate && ad_device_api(d) == ad_api_asio) {
            (void)(input ? ad_num_input_channels(d) : ad_num_output_channels(d));  // probes the driver
            disabled = !ad_is_available(d);
        }
        json e = entry(ad_name(d), static_cast<uint32_t>(id));
        e["disabled"] = disabled;
        list.push_back(std::move(e));
    }
    return list;
}

json channels_mixer_t::make_buffer_size_list_json() const {
    json list = json::array();
    // One entry per common buffer size, labelled "<n> samples", with the size as its value.
    for (int32_t s : common_buffer_sizes) list.push_back(entry(std::to_string(s) + " samples", s));
    return list;
}

json channels_mixer_t::make_sample_rate_list_json(const std::shared_ptr<ad_cx_t>& device) const {
    json list = json::array();
    // No device lists like a device without rates: the single None entry.
    if (device)
        for (double r : ad_sample_rates(device)) {
            char value[64];
            // The value is the rate in %f form with six decimals, so 48000 gives "48000.000000";
            // the label comes from sample_rate_to_khz_text.
            std::snprintf(value, sizeof value, "%f", r);
            list.push_back(entry(sample_rate_to_khz_text(r), std::string(value)));
        }
    // An empty list, from no device or from a device that reports no rates, gets the single None
    // entry with value "none".
    if (list.empty()) list.push_back(entry("None", "none"));
    return list;
}

json channels_mixer_t::make_tr_input_list_json() const {
    json list = json::array();
    // -1 means no input; the processor's player entries come before the device inputs, whose
    // values are 0-based channel indexes labelled from 1.
    list.push_back(entry("None", -1));
    tr_processor.append_player_inputs_json(list);
    const int32_t n = input_channel_count.load();
    for (int32_t i = 0; i < n; ++i) list.push_back(entry("Input " + std::to_string(i + 1), i));
    return list;
}

json channels_mixer_t::make_master_output_list_json() const {
    json list = json::array();
    list.push_back(entry("None", -1));
    const int32_t n = output_channel_count.load();
    // A stereo pair starts at every channel but the last: with 4 outputs the entries are 1-2 (0),
    // 2-3 (1) and 3-4 (2), and one or no output lists only None.
    for (int32_t i = 0; i < n - 1; ++i)
        list.push_back(entry("Output " + std::to_string(i + 1) + "-" + std::to_string(i + 2), i));
    return list;
}

json channels_mixer_t::make_rc_output_list_json(bool with_master) const {
    json list = json::array();
    list.push_back(entry("None", -1));
    // -2 stands for the mixer master and is offered only when asked for; -1 is None, and channel
    // values start at 0.
    if (with_master) list.push_back(entry("Mixer Master", -2));
    const int32_t n = output_channel_count.load();
    for (int32_t i = 0; i < n; ++i) list.push_back(entry("Output " + std::to_string(i + 1), i));
    return list;
}

json channels_mixer_t::make_channels_list_json(int32_t tab) const {
    const int32_t n = channel_count(tab);
    // A tab with no channels yields JSON null, not an empty array.
    if (n == 0) return nullptr;
    json list = json::array();
    for (int32_t i = 0; i < n; ++i) {
        channel_ptr_t c = get_channel(tab, i);
        // A channel missing when fetched is skipped, so the array can be shorter than the count.
        if (!c) continue;
        std::string label, color;
        {
            // The label and colour strings are copied under the shared channel lock; the other
            // fields are read through their own loads without it.
            std::shared_lock<std::shared_mutex> lock(mixer_lock);
            label = c->channel_label;
            color = c->session_color;
        }
        // volume_val holds linear gain and is sent in dB.
        list.push_back(json{{"disabled", c->disabled.load()},
                            {"panner_val", c->panner_val.load()},
                            {"mixer_solo", c->mixer_solo.load()},
                            {"mixer_muted", c->mixer_muted.load()},
                            {"channel_label", label},
                            {"session_color", color},
                            {"streaming_solo", c->streaming_solo.load()},
                            {"streaming_muted", c->streaming_muted.load()},
                            {"actual_input", c->actual_input.load()},
                            {"stream_number", c->stream_number.load()},
                            {"assigned_input", c->assigned_input.load()},
                            {"actual_output", c->actual_output.load()},
                            {"assigned_output", c->assigned_output.load()},
                            {"volume_val", gain_to_db(c->volume_val.load())}});
    }
    return list;
}

json channels_mixer_t::make_channel_labels_json(int32_t tab) const {
    std::shared_lock<std::shared_mutex> lock(mixer_lock);
    const auto& l = list_of(tab);
    // The labels are read under the shared lock for the whole walk; an empty tab gives JSON null.
    if (l.empty()) return nullptr;
    json list = json::array();
    for (const auto& c : l) list.push_back(c->channel_label);
    return list;
}

std::vector<std::pair<std::string, int32_t>> channels_mixer_t::get_channel_labels(int32_t tab) const {
    std::shared_lock<std::shared_mutex> lock(mixer_lock);
    std::vector<std::pair<std::string, int32_t>> v;
    const auto& l = list_of(tab);
    // Each label is paired with its 0-based position in the tab's list.
    for (size_t i = 0; i < l.size(); ++i) v.emplace_back(l[i]->channel_label, static_cast<int32_t>(i));
    return v;
}

int32_t channels_mixer_t::get_listenback_output_channel(int32_t side) const {
    if (side == 0) return listenback_output_channel_left;
    if (side == 1) return listenback_output_channel_right;
    // Any side other than 0 (left) or 1 (right) returns 0.
    return 0;
}

double channels_mixer_t::get_master_volume_db() const { return gain_to_db(master_volume); }
double channels_mixer_t::get_listenback_volume_db() const { return gain_to_db(listenback_volume); }

// ---- controls ----

void channels_mixer_t::notify_output_popups(int32_t index, int32_t output) {
    mixer_gui_it* g = gui();
    if (g == nullptr) return;
    const std::string i = std::to_string(index);
    const std::string v = std::to_string(output);
    // The same output value goes to the mixer popup, the streaming popup and the mixer display
    // text of receive channel `index`.
    g->notify_value_changed("rc_mixer_channel_popup_" + i, v);
    g->notify_value_changed("rc_streaming_channel_popup_" + i, v);
    g->notify_mixer_value_changed("rc_mixer_channel_display_text_" + i, v);
}

void channels_mixer_t::release_output(int32_t output) {
    // Frees `output` from every user so one new user can take it.
    const int32_t n = channel_count(1);
    for (int32_t i = 0; i < n; ++i) {
        channel_ptr_t c = get_channel(1, i);
        // Only the actual output is cleared; assigned_output is left as it was.
        if (c && c->actual_output == output) {
            c->actual_output = -1;
            notify_output_popups(i, -1);
        }
    }
    // The master is a pair, so releasing either side clears both: with master 2/3, releasing 3
    // leaves both at -1.
    if (output == master_output_left || output == master_output_right) {
        master_output_left = -1;
        master_output_right = -1;
        if (mixer_gui_it* g = gui()) {
            g->notify_value_changed("mixer_channel_popup_master", "-1");
            g->notify_mixer_value_changed("mixer_channel_display_text_master", "-1");
        }
    }
    // Listenback channels are released only when the listenback device is the same object as the
    // output device.
    if (listenback_device && listenback_device == output_device &&
        (output == listenback_output_channel_left || output == listenback_output_channel_right)) {
        listenback_output_channel_left = -1;
        listenback_output_channel_right = -1;
        if (mixer_gui_it* g = gui()) {
            g->update_listenback_output_text();
            g->notify_mixer_listenback_channel_changed();
        }
    }
}

void channels_mixer_t::set_master_output(int32_t left) {
    // Both channels of the new pair are released before they are stored; storing first would let
    // release_output clear the new master itself.
    release_output(left);
    // A non-negative left takes left + 1 as its right, so 4 gives 4/5; a negative left such as -1
    // is stored on both sides.
    const int32_t right = left >= 0 ? left + 1 : left;
    release_output(right);
    master_output_left = left;
    master_output_right = right;
    if (mixer_gui_it* g = gui()) {
        g->notify_value_changed("mixer_channel_popup_master", std::to_string(left));
        g->notify_mixer_value_changed("mixer_channel_display_text_master", std::to_string(left));
    }
}

void channels_mixer_t::set_listenback_output(int32_t output) {
    bool apply = true;
    // Choosing a master channel for listenback needs a yes, and the default answer is no.
    if (output != -1 && (output == master_output_left || output == master_output_right))
        apply = shared::presenter().ask_yes_no(
                    "", "Selecting this channel wil disconnect main output\nAre you sure you want to proceed?",
                    shared::answer_e::no) == shared::answer_e::yes;
    // On no, nothing changes, but the page is still refreshed below so it shows the unchanged
    // channel again.
    if (apply) {
        release_output(output);
        listenback_output_channel_left = output;
        // Listenback uses one output channel, so right is -1 after any accepted choice.
        listenback_output_channel_right = -1;
    }
    if (mixer_gui_it* g = gui()) {
        g->update_listenback_output_text();
        g->notify_mixer_listenback_channel_changed();
    }
}

double channels_mixer_t::set_master_volume_db(double db) {
    // dB to linear gain: -6 dB gives about 0.501 and 0 dB gives 1; the stored gain is returned.
    master_volume = std::pow(10.0, db / 20.0);
    return master_volume;
}

double channels_mixer_t::set_listenback_volume_db(double db) {
    listenback_volume = std::pow(10.0, db / 20.0);
    return listenback_volume;
}

void channels_mixer_t::set_channel_volume_db(int32_t tab, const std::string&, int32_t index, float db) {
    // The dB-to-gain step runs in float before it is widened; the control id is not used, and an
    // index without a channel is ignored.
    if (channel_ptr_t c = get_channel(tab, index)) c->volume_val = std::pow(10.0, static_cast<double>(db / 20.0f));
}

void channels_mixer_t::set_channel_panner(int32_t tab, const std::string&, int32_t index, float pan) {
    if (channel_ptr_t c = get_channel(tab, index)) c->panner_val = static_cast<double>(pan);
}

void channels_mixer_t::set_channel_mixer_mute(int32_t tab, const std::string& control, int32_t index, bool on) {
    channel_ptr_t c = get_channel(tab, index);
    if (!c) return;
    c->mixer_muted = on;
    // The notification carries !on, the inverse of the stored mixer_muted.
    if (mixer_gui_it* g = gui()) g->notify_channel_mute_changed(control, index, !on);
}

void channels_mixer_t::set_channel_streaming_mute(int32_t tab, const std::string& control, int32_t index, bool on) {
    channel_ptr_t c = get_channel(tab, index);
    if (!c) return;
    c->streaming_muted = on;
    if (mixer_gui_it* g = gui()) g->notify_channel_mute_changed(control, index, !on);
}

void channels_mixer_t::set_channel_mixer_solo(int32_t tab, const std::string& control, int32_t index, bool on,
                                              bool multi) {
    mixer_gui_it* g = gui();
    // Only the shared lock is taken: the lists are not resized here, and the solo flags are
    // written in place through their atomics.
    std::shared_lock<std::shared_mutex> lock(mixer_lock);
    const auto& list = list_of(tab);
    // An out-of-range index returns before any solo is cleared.
    if (index < 0 || index >= static_cast<int32_t>(list.size())) return;
    // Without multi, every mixer solo in both tabs is cleared and reported under the fixed button
    // ids before the chosen one is set, so soloing receive channel 2 also clears transmit channel
    // 0.
    if (!multi) {
        // One mixer solo across both tabs: the local mix hears both lists.
        for (int32_t t : {0, 1}) {
            const auto& l = list_of(t);
            for (size_t i = 0; i < l.size(); ++i) {
                l[i]->mixer_solo = false;
                if (g != nullptr)
                    g->notify_channel_solo_changed(t == 0 ? "tr_mixer_channel_solo_button" : "rc_mixer_channel_solo_button",
                                                   static_cast<int32_t>(i), false);
            }
        }
    }
    list[index]->mixer_solo = on;
    if (g != nullptr) g->notify_channel_solo_changed(control, index, on);
}

void channels_mixer_t::set_channel_streaming_solo(int32_t tab, const std::string& control, int32_t index, bool on,
                                                  bool multi) {
    mixer_gui_it* g = gui();
    std::shared_lock<std::shared_mutex> lock(mixer_lock);
    const auto& list = list_of(tab);
    // Streaming solo stays within one tab; without multi every other channel of the tab is
    // cleared, so an out-of-range index with multi false clears them all and sets none.
    for (size_t i = 0; i < list.size(); ++i) {
        if (static_cast<int32_t>(i) == index) {
            list[i]->streaming_solo = on;
            if (g != nullptr) g->notify_channel_solo_changed(control, index, on);
        } else if (!multi) {
            list[i]->streaming_solo = false;
            if (g != nullptr) g->notify_channel_solo_changed(control, static_cast<int32_t>(i), false);
        }
    }
}

void channels_mixer_t::set_channel_label(int32_t tab, int32_t index, const std::string& label) {
    // Exclusive lock, because the label string is rewritten while readers copy it under the shared
    // lock; an out-of-range index is ignored.
    std::unique_lock<std::shared_mutex> lock(mixer_lock);
    const auto& list = list_of(tab);
    if (index >= 0 && index < static_cast<int32_t>(list.size())) list[index]->channel_label = label;
}

void channels_mixer_t::set_tr_channel_input(int32_t index, int32_t code) {
    // The popups below are notified even when no channel sits at `index`.
    if (channel_ptr_t c = get_channel(0, index)) {
        c->assigned_input = code;
        // The actual input is derived from the assigned code by update_tr_channel_actual_input.
        update_tr_channel_actual_input(*c);
    }
    if (mixer_gui_it* g = gui()) {
        const std::string i = std::to_string(index);
        const std::string v = std::to_string(code);
        g->notify_value_changed("tr_mixer_channel_popup_" + i, v);
        g->notify_value_changed("tr_streaming_channel_popup_" + i, v);
        g->notify_mixer_value_changed("tr_mixer_channel_display_text_" + i, v);
    }
}

void channels_mixer_t::assign_tr_inputs_from(int32_t first, int32_t code) {
    const int32_t n = channel_count(0);
    // Codes run on from `first`: first 2 and code 5 give channel 2 code 5 and channel 3 code 6, up
    // to the last channel.
    for (int32_t i = std::max(first, 0); i < n; ++i) {
        if (channel_ptr_t c = get_channel(0, i)) {
            c->assigned_input = code + (i - first);
            update_tr_channel_actual_input(*c);
        }
    }
    if (mixer_gui_it* g = gui()) g->notify_tr_channels_list_inputs_changed();
}

void channels_mixer_t::set_all_tr_inputs(int32_t code) {
    const int32_t n = channel_count(0);
    for (int32_t i = 0; i < n; ++i) {
        if (channel_ptr_t c = get_channel(0, i)) {
            c->assigned_input = code;
            update_tr_channel_actual_input(*c);
        }
    }
    if (mixer_gui_it* g = gui()) g->notify_tr_channels_list_inputs_changed();
}

void channels_mixer_t::set_rc_channel_output(int32_t index, int32_t output) {
    // Releasing first keeps the output exclusive: the channel that held it drops to -1 and is
    // reported before this channel takes it.
    release_output(output);
    if (channel_ptr_t c = get_channel(1, index)) {
        c->assigned_output = output;
        c->actual_output = output;
    }
    notify_output_popups(index, output);
}

void channels_mixer_t::route_rc_outputs(int32_t index, int32_t output) {
    // A real output routes just this channel, while -1 unroutes every receive channel, not only
    // `index`.
    if (output != -1) {
        set_rc_channel_output(index, output);
        return;
    }
    const int32_t n = channel_count(1);
    for (int32_t i = 0; i < n; ++i) {
        if (channel_ptr_t c = get_channel(1, i)) {
            c->assigned_output = -1;
            c->actual_output = -1;
        }
    }
    if (mixer_gui_it* g = gui()) g->notify_rc_channels_list_outputs_changed();
}

void channels_mixer_t::assign_rc_outputs_from(int32_t first, int32_t output) {
    const int32_t n = channel_count(1);
    for (int32_t i = std::max(first, 0); i < n; ++i) {
        // Outputs run on from `output`: first 1 and output 4 give channel 1 output 4 and channel 2
        // output 5, each released before it is assigned.
        const int32_t o = output + (i - first);
        release_output(o);
        if (channel_ptr_t c = get_channel(1, i)) {
            c->assigned_output = o;
            // Unlike set_rc_channel_output, the actual output comes from
            // update_rc_channel_actual_output rather than a copy of the assigned one.
            update_rc_channel_actual_output(*c);
        }
    }
    if (mixer_gui_it* g = gui()) g->notify_rc_channels_list_outputs_changed();
}

void channels_mixer_t::reset_channel_names() {
    // Only transmit labels are reset, and only after a yes; the default answer is no.
    if (shared::presenter().ask_yes_no("", "Are you sure you want to reset channel names?", shared::answer_e::no) !=
        shared::answer_e::yes)
        return;
    {
        std::unique_lock<std::shared_mutex> lock(mixer_lock);
        // Labels become "Channel 1", "Channel 2" and so on, by position.
        for (size_t i = 0; i < tr_channels.size(); ++i) tr_channels[i]->channel_label = "Channel " + std::to_string(i + 1);
    }
    // The exclusive lock's scope has ended before the processor and the page are called.
    tr_processor.send_channel_names();
    if (mixer_gui_it* g = gui()) g->notify_channel_labels_changed(0);
}

void channels_mixer_t::set_rc_channel_labels(uint32_t session_id,
                                             const std::vector<std::pair<std::string, int32_t>>& labels) {
    {
        std::unique_lock<std::shared_mutex> lock(mixer_lock);
        // Incoming indexes count from the session's first receive channel: with first channel 4,
        // index 2 labels channel 6.
        const int32_t f = first_rc_channel_of_session(session_id);
        for (const auto& [label, index] : labels) {
            // The sum is widened to 64 bits so that an index near the int32 limit cannot wrap.
            const int64_t at = static_cast<int64_t>(f) + index;
            // A negative first channel, a negative index or a slot past the list skips that label.
            if (f < 0 || index < 0 || at >= static_cast<int64_t>(rc_channels.size())) continue;
            // A slot owned by another session is left alone, so labels past the session's own
            // channels never reach the next session.
            if (rc_channels[at]->session_id == static_cast<int32_t>(session_id)) rc_channels[at]->channel_label = label;
        }
    }
    if (mixer_gui_it* g = gui()) g->notify_channel_labels_changed(1);
}

void channels_mixer_t::refresh_rc_session_numbers() {
    std::vector<uint32_t> ids;
    {
        std::shared_lock<std::shared_mutex> lock(mixer_lock);
        // Three phases: ids are collected under the shared lock, ordinals are fetched without it,
        // and the results are written under the exclusive lock.
        for (const auto& c : rc_channels) ids.push_back(static_cast<uint32_t>(c->session_id));
    }
    // The receiver is asked without the channel lock held.
    std::vector<int32_t> numbers;
    for (uint32_t id : ids) numbers.push_back(rc_processor.session_ordinal(id));
    std::unique_lock<std::shared_mutex> lock(mixer_lock);
    // The list may change between the phases; numbers are matched by position, only up to the
    // shorter length.
    for (size_t i = 0; i < rc_channels.size() && i < numbers.size(); ++i) rc_channels[i]->stream_number = numbers[i];
}
