// The page notifications: each copies its arguments into a closure that runs
// on the GUI thread, reads what it shows there and calls one page function.
#include <cstdio>

#include "devices/frontend/audio_devices.h"
#include "gui/standalone_gui.h"
#include "mixer/channels_mixer.h"
#include "mixer/rc_audio_media.h"
#include "mixer/mixer_text.h"
#include "receiver/receiver_processor.h"
#include "transmitter/transmitter_processor.h"
#include "views/wv_view.h"

using nlohmann::json;

namespace {

// A tab's playback position reaches the page at most this often.
constexpr int64_t transport_interval_ns = 66'000'000;

// Any tab other than the receive tab gets the transmit prefix.
const char* tab_prefix(int32_t tab) { return tab == current_tab_receive ? "rc" : "tr"; }

// Builds the object shared by every popup-list update: the popup's name, its selected value and
// its elements.
json popup_list(const std::string& name, json selected, json elements) {
    return json{{"popup_element_name", name}, {"selected_element", std::move(selected)},
                {"elements", std::move(elements)}};
}

// A null button id leaves the button key out, as the message and password panels do.
json collapse(bool folded, const char* button_id, const char* panel_id) {
    json j{{"is_collapse", folded}, {"panel_id", panel_id}};
    if (button_id != nullptr) j["button_id"] = button_id;
    return j;
}

// An index of -1 returns the control name unchanged; any other index is appended, so ("mute", 3)
// gives "mute_3".
std::string indexed(const std::string& control, int32_t index) {
    return index == -1 ? control : control + "_" + std::to_string(index);
}

}  // namespace

// --- information panels -------------------------------------------------------------

void standalone_gui_t::activate_info_message_panel(int32_t tab, const gui_message_info_t& m) {
    // The panel name is chosen on the calling thread. The message itself is copied into the
    // closure.
    const char* panel = tab == current_tab_receive ? "rc_info_message_block" : "tr_info_message_block";
    call_on_gui_thread([this, panel, m] {
        call_main("cpp2js_activate_message_panel",
                  json{{"panel_id", panel},
                       {"panel_color", m.panel_color},
                       {"text", m.text},
                       {"text_color", m.text_color},
                       {"link", m.link},
                       {"link_color", m.link_color},
                       {"button_text", m.button_text},
                       {"button_color", m.button_color},
                       {"button_text_color", m.button_text_color},
                       {"timer_time_ms", m.timer_time_ms}});
    });
}

void standalone_gui_t::deactivate_info_message_panel(int32_t tab) {
    const char* panel = tab == current_tab_receive ? "rc_info_message_block" : "tr_info_message_block";
    call_on_gui_thread([this, panel] { call_main("cpp2js_deactivate_message_panel", json{{"panel_id", panel}}); });
}

// --- tabs and panels ---------------------------------------------------------------------

void standalone_gui_t::notify_active_tab_changed() {
    call_on_gui_thread([this] {
        // Nothing is sent before the main page view exists. The tab is read when the closure runs,
        // not when the change was notified.
        if (!main_view) return;
        call_main(current_tab == current_tab_receive ? "cpp2js_activate_receiver_tab"
                                                     : "cpp2js_activate_transmitter_tab",
                  json());
        // Queues the video panel state again, because the receive and transmit video blocks differ
        // per tab.
        notify_video_panel_collapse();
    });
}

void standalone_gui_t::notify_audio_panel_collapse() {
    call_on_gui_thread([this] {
        // Both tabs' audio blocks get the same folded state from the one flag.
        call_main("cpp2js_collapse_panel", collapse(audio_panel_collapsed, "audio_button", "tr_audio_block"));
        call_main("cpp2js_collapse_panel",
                  collapse(audio_panel_collapsed, "audio_button", "rc_audio_recorder_block"));
        // The strip of the current tab follows the panel.
        if (current_tab == current_tab_receive) {
            // Only the current tab's strip is shown or hidden here. The other tab's strip is
            // handled by layout_native_views when the tab changes.
            if (rc_audio_file_waveform) rc_audio_file_waveform->show(rc_waveform_due());
        } else if (tr_audio_file_waveform) {
            tr_audio_file_waveform->show(tr_waveform_due(transmitter.current_audio_file()));
        }
    });
}

void standalone_gui_t::notify_midi_panel_collapse() {
    call_on_gui_thread([this] {
        call_main("cpp2js_collapse_panel", collapse(midi_panel_collapsed, "midi_button", "tr_midi_block"));
        call_main("cpp2js_collapse_panel", collapse(midi_panel_collapsed, "midi_button", "rc_midi_block"));
    });
}

void standalone_gui_t::notify_mixer_panel_collapse() {
    call_on_gui_thread([this] {
        call_main("cpp2js_collapse_panel", collapse(mixer_panel_collapsed, "mixer_monitor_button", "mixer_block"));
    });
}

void standalone_gui_t::notify_status_panel_collapse() {
    call_on_gui_thread([this] {
        call_main("cpp2js_collapse_panel", collapse(status_panel_collapsed, "i_button", "tr_status_block"));
        call_main("cpp2js_collapse_panel", collapse(status_panel_collapsed, "i_button", "rc_status_block"));
    });
}

void standalone_gui_t::notify_video_panel_collapse() {
    call_on_gui_thread([this] {
        // The transmit panel follows its flag alone: its tab shows it.
        call_main("cpp2js_collapse_panel", collapse(video_panel_collapsed, "video_button", "tr_video_block"));
        // The receive block is tied to a different button but follows the same video flag.
        call_main("cpp2js_collapse_panel", collapse(video_panel_collapsed, "sync_button", "rc_video_mtcg_block"));
    });
}

void standalone_gui_t::notify_message_panel_collapse() {
    call_on_gui_thread([this] {
        // The message panel has no button id.
        call_main("cpp2js_collapse_panel", collapse(message_panel_collapsed, nullptr, "system_message_block"));
    });
}

void standalone_gui_t::notify_password_panel_collapse(int32_t tab) {
    const bool rc = tab == current_tab_receive;
    // The folded state is read on the calling thread and copied into the closure, unlike the other
    // panels, which read their flag when the closure runs.
    const bool folded = rc ? rc_password_panel_collapsed.load() : tr_password_panel_collapsed.load();
    const char* panel = rc ? "rc_password_block" : "tr_password_block";
    const char* focus = rc ? "rc_password_input" : "tr_password_input";
    call_on_gui_thread([this, folded, panel, focus] {
        json j = collapse(folded, nullptr, panel);
        // The password input to focus is added to the usual collapse object.
        j["focus_id"] = focus;
        call_main("cpp2js_collapse_panel", j);
    });
}

void standalone_gui_t::notify_tr_users_panel_collapse() {
    call_on_gui_thread(
        [this] { call_main("cpp2js_collapse_users_panel", json{{"is_collapse", tr_users_panel_collapsed}}); });
}

// --- element updates ------------------------------------------------------------------------

void standalone_gui_t::notify_textContent_changed(const std::string& control_id, const std::string& label) {
    // Both strings are copied into the closure, so the caller's buffers need not outlive the call.
    call_on_gui_thread([this, control_id, label] {
        call_main("cpp2js_change_textContent", json{{"control_id", control_id}, {"label", label}});
    });
}

void standalone_gui_t::notify_scrollable_textContent_changed(const std::string& container_id,
                                                             const std::string& control_id, const std::string& label) {
    call_on_gui_thread([this, container_id, control_id, label] {
        call_main("cpp2js_change_scrollable_textContent",
                  json{{"container_id", container_id}, {"control_id", control_id}, {"label", label}});
    });
}

void standalone_gui_t::notify_value_changed(const std::string& control_id, const std::string& value) {
    call_on_gui_thread([this, control_id, value] {
        call_main("cpp2js_change_value", json{{"control_id", control_id}, {"value", value}});
    });
}

void standalone_gui_t::notify_display_changed(const std::string& control_id, const std::string& display) {
    call_on_gui_thread([this, control_id, display] {
        call_main("cpp2js_change_display", json{{"control_id", control_id}, {"display", display}});
    });
}

// --- mixer ------------------------------------------------------------------------------------

void standalone_gui_t::notify_tr_channels_list_changed() {
    call_on_gui_thread([this] {
        if (!main_view) return;
        // The channel list is built with argument 0 for transmit, and the receive lists use 1.
        call_main("cpp2js_update_tr_channels_list", json{{"channels_list", mixer.make_channels_list_json(0)},
                                                         {"input_names_list", mixer.make_tr_input_list_json()}});
        // A channel count change may move no reported area, so the meters are re-laid here.
        relayout_channel_meters();
    });
}

void standalone_gui_t::notify_tr_channels_list_inputs_changed() {
    call_on_gui_thread([this] {
        if (!main_view) return;
        // An inputs-only change keeps the channel count, so no relayout follows.
        call_main("cpp2js_update_tr_channels_list_inputs",
                  json{{"channels_list", mixer.make_channels_list_json(0)},
                       {"input_names_list", mixer.make_tr_input_list_json()}});
    });
}

void standalone_gui_t::notify_rc_channels_list_changed() {
    call_on_gui_thread([this] {
        if (!main_view) return;
        call_main("cpp2js_update_rc_channels_list", json{{"channels_list", mixer.make_channels_list_json(1)},
                                                         {"output_names_list", mixer.make_rc_output_list_json(false)}});
        relayout_channel_meters();
    });
}

void standalone_gui_t::notify_rc_channels_list_outputs_changed() {
    call_on_gui_thread([this] {
        if (!main_view) return;
        call_main("cpp2js_update_rc_channels_list_outputs",
                  json{{"channels_list", mixer.make_channels_list_json(1)},
                       {"output_names_list", mixer.make_rc_output_list_json(false)}});
    });
}

void standalone_gui_t::notify_channel_labels_changed(int32_t tab) {
    call_on_gui_thread([this, tab] {
        if (!main_view) return;
        call_main("cpp2js_update_channel_labels",
                  json{{"tab_prefix", tab_prefix(tab)}, {"channel_labels_list", mixer.make_channel_labels_json(tab)}});
    });
}

void standalone_gui_t::notify_channel_mute_changed(const std::string& control, int32_t index, bool on) {
    // Mute, volume and panner ids use indexed, so an index of -1 addresses the control without a
    // suffix.
    std::string id = indexed(control, index);
    call_on_gui_thread([this, id = std::move(id), on] {
        call_main("cpp2js_mute_button_changed", json{{"control_id", id}, {"is_button_on", on}});
    });
}

void standalone_gui_t::notify_channel_solo_changed(const std::string& control, int32_t index, bool on) {
    // The solo id always gets the index appended, even -1.
    std::string id = control + "_" + std::to_string(index);
    call_on_gui_thread([this, id = std::move(id), on] {
        call_main("cpp2js_solo_button_changed", json{{"control_id", id}, {"is_button_on", on}});
    });
}

void standalone_gui_t::notify_channel_volume_changed(const std::string& control, int32_t index, double value) {
    std::string id = indexed(control, index);
    call_on_gui_thread([this, id = std::move(id), value] {
        call_main("cpp2js_change_volume_value", json{{"control_id", id}, {"value", value}});
    });
}

void standalone_gui_t::notify_channel_panner_changed(const std::string& control, int32_t index, double value) {
    std::string id = indexed(control, index);
    call_on_gui_thread([this, id = std::move(id), value] {
        call_main("cpp2js_change_panner_value", json{{"control_id", id}, {"value", value}});
    });
}

void standalone_gui_t::notify_mixer_value_changed(const std::string& control_id, const std::string& value) {
    call_on_gui_thread([this, control_id, value] {
        call_main("cpp2js_change_mixer_display_value", json{{"control_id", control_id}, {"value", value}});
    });
}

void standalone_gui_t::notify_master_outputs_changed() {
    call_on_gui_thread([this] {
        if (!main_view) return;
        // The popup is built inside the closure, and its selected value is read there.
        call_main("cpp2js_update_popup_list", popup_list("mixer_channel_popup_master", mixer.master_output_left.load(),
                                                         mixer.make_master_output_list_json()));
    });
    // The display text is queued as its own closure through notify_mixer_value_changed, with the
    // value read now on the calling thread.
    notify_mixer_value_changed("mixer_channel_display_text_master", std::to_string(mixer.master_output_left.load()));
}

void standalone_gui_t::notify_listenback_status_changed(bool status) {
    call_on_gui_thread([this, status] { call_main("cpp2js_listenback_status_changed", json{{"status", status}}); });
}

void standalone_gui_t::notify_talkback_link_changed(bool always) {
    // This notification calls call_main directly rather than through call_on_gui_thread.
    const talkback_link_t link = mixer.talkback_link();
    // Unless always is set, nothing is sent when both the state and the problem equal the last
    // values sent.
    if (!always && static_cast<int>(link.state) == talkback_link_sent_ && link.problem == talkback_problem_sent_)
        return;
    // The sent values are stored before sending, so the next call compares against this one.
    talkback_link_sent_ = static_cast<int>(link.state);
    talkback_problem_sent_ = link.problem;
    // Any state other than connected or connecting is reported as not_connected.
    const char* text = link.state == talkback_link_connected    ? "connected"
                       : link.state == talkback_link_connecting ? "connecting"
                                                                : "not_connected";
    json arg{{"state", text}};
    // A reason is added only when the problem text is non-empty.
    if (!link.problem.empty()) arg["reason"] = link.problem;
    call_main("cpp2js_talkback_link_changed", arg);
}

void standalone_gui_t::notify_talkback_latch_changed() {
    call_on_gui_thread([this] {
        call_main("cpp2js_talkback_latch_changed", json{{"is_on", mixer.talkback_latch.load()}});
    });
}

void standalone_gui_t::notify_talkback_status_changed(bool status) {
    call_on_gui_thread([this, status] { call_main("cpp2js_talkback_status_changed", json{{"status", status}}); });
}

// --- settings page lists -----------------------------------------------------------------------

void standalone_gui_t::notify_audio_device_list_changed(bool input) {
    call_on_gui_thread([this, input] {
        // Nothing is sent while the settings page view does not exist.
        if (!settings_view) return;
        settings_view->call_js("cpp2js_update_audio_devices_popup_list",
                               popup_list(input ? "audio_inputs_popup" : "audio_outputs_popup",
                                          mixer.get_device_id(input), mixer.make_device_list_json(input)));
        // Each device list change is followed by that direction's sample-rate list, which is
        // queued again.
        notify_sample_rate_list_changed(input);
    });
}

void standalone_gui_t::notify_sample_rate_list_changed(bool input) {
    call_on_gui_thread([this, input] {
        if (!settings_view) return;
        const std::shared_ptr<ad_cx_t> device = input ? mixer.input_device : mixer.output_device;
        // The value "none" stays selected when no device is set for that direction.
        std::string selected = "none";
        if (device) {
            char text[64];
            // The rate is formatted with %f, so 48000 becomes "48000.000000", and the selected
            // value must match the list's entries in that form.
            std::snprintf(text, sizeof text, "%f", ad_sample_rate(device));
            selected = text;
        }
        settings_view->call_js(
            "cpp2js_update_popup_list",
            popup_list(input ? "input_device_sample_rate_popup" : "output_device_sample_rate_popup", selected,
                       mixer.make_sample_rate_list_json(device)));
    });
}

void standalone_gui_t::notify_buffersize_list_changed() {
    call_on_gui_thread([this] {
        if (!settings_view) return;
        const bool no_common = mixer.buffer_size_mismatch;
        json problem{{"no_common_bs", no_common}};
        // The per-device buffer sizes are added only when there is no common size, and only for
        // the devices that are set.
        if (no_common) {
            if (mixer.input_device) problem["input_device"] = json{{"bs", ad_buffer_size(mixer.input_device)}};
            if (mixer.output_device) problem["output_device"] = json{{"bs", ad_buffer_size(mixer.output_device)}};
        }
        settings_view->call_js(
            "cpp2js_bs_rate_changed",
            json{{"update_popup_list",
                  popup_list("buffer_size_popup", mixer.buffer_size, mixer.make_buffer_size_list_json())},
                 {"problem_description", std::move(problem)}});
    });
}

void standalone_gui_t::notify_quality_list_changed() {
    call_on_gui_thread([this] {
        if (!settings_view) return;
        settings_view->call_js("cpp2js_update_popup_list",
                               popup_list("quality_popup", std::to_string(transmitter.quality_index()),
                                          transmitter.quality_list_json()));
    });
}

// --- MIDI -------------------------------------------------------------------------------------------

void standalone_gui_t::notify_midi_device_list_changed(bool transmit) {
    call_on_gui_thread([this, transmit] {
        if (!main_view) return;
        // The transmit branch sends only the MIDI input popup.
        if (transmit) {
            const int32_t key = transmitter.midi_input_key();
            call_main("cpp2js_update_popup_list",
                      popup_list("tr_midi_input_popup", key, transmitter.midi_inputs_json()));
            return;
        }
        // The receive branch sends two popups built from the same outputs list.
        const json outputs = receiver.midi_outputs_json();
        call_main("cpp2js_update_popup_list", popup_list("rc_midi_output_popup", receiver.midi_output_key(), outputs));
        call_main("cpp2js_update_popup_list", popup_list("rc_mtcg_output_popup", receiver.mtcg_output_key(), outputs));
    });
}

void standalone_gui_t::notify_midi_message_received(int32_t tab, const std::vector<std::string>& parts) {
    // A message with no parts, or with an empty first part, is dropped.
    if (parts.empty() || parts[0].empty()) return;
    std::vector<std::string> copy = parts;
    // Padding or truncating to three parts makes copy[0] to copy[2] always valid. For example,
    // {"CC", "1"} sends an empty value part.
    copy.resize(3);
    call_on_gui_thread([this, prefix = tab_prefix(tab), copy = std::move(copy)] {
        call_main("cpp2js_midi_message_received", json{{"tab_prefix", prefix},
                                                       {"data_part", copy[0]},
                                                       {"channel_part", copy[1]},
                                                       {"value_part", copy[2]}});
    });
}

// --- transmit tab ---------------------------------------------------------------------------------

void standalone_gui_t::notify_tr_connection_status_changed() {
    call_on_gui_thread([this] {
        if (!main_view) return;
        const login_status_t ls = transmitter.login_status();
        const con_info_t ci = transmitter.get_con_info();
        const bool input = mixer.input_device != nullptr;
        call_main("cpp2js_connection_status_changed",
                  json{{"enable_login", ls.login_enabled},
                       {"tr_session_name", transmitter.get_session_name()},
                       {"input_device_selected", input},
                       {"server_name", ci.code == 0 ? ci.host : std::string()},
                       {"sending_enabled", transmitter.is_streaming() && input}});
        // The status block's connection line; an error stays there after its box.
        std::string text = "Not logged in";
        bool error = false;
        // A logged-in state maps to Live (connected, streaming and an input device set),
        // Connected, Connecting or Not connected. A logged-in, connected session that is not
        // streaming or has no input shows "Connected".
        if (ls.logged_in)
            text = ls.connected ? (transmitter.is_streaming() && input ? "Live" : "Connected")
                                : ls.connecting ? "Connecting" : "Not connected";
        else if (ls.show_error && !ls.text.empty()) {
            text = ls.text;
            error = true;
        }
        call_main("cpp2js_tr_connection_text", json{{"text", text}, {"is_error", error}});
    });
}

void standalone_gui_t::notify_tr_session_password_enabled() {
    call_on_gui_thread([this] {
        if (!main_view) return;
        call_main("cpp2js_password_enabled_changed",
                  json{{"password_enabled", transmitter.is_session_password_enabled()},
                       {"password", transmitter.session_password()}});
    });
}

void standalone_gui_t::notify_users_list_changed() {
    call_on_gui_thread([this] {
        if (!main_view) return;
        call_main("cpp2js_update_users_list",
                  json{{"users_list", transmitter.users_list_json()},
                       {"users_aprove_required", transmitter.get_chat_state().request_authorization}});
    });
}

void standalone_gui_t::notify_tr_audio_files_status_changed(const json& files, bool enable_playback_controls) {
    call_on_gui_thread([this, files, enable_playback_controls] {
        call_main("cpp2js_tr_audio_files_status_changed",
                  json{{"enable_playback_controls", enable_playback_controls}, {"files_list", files}});
        // The strip's colours are refreshed for the slot that is current when the closure runs.
        if (tr_audio_file_waveform) tr_audio_file_waveform->set_params(tr_waveform_params(transmitter.current_audio_file()));
    });
}

void standalone_gui_t::notify_tr_audio_playback_status_changed() {
    call_on_gui_thread([this] {
        call_main("cpp2js_tr_audio_playback_status_changed", json{{"is_playing", transmitter.audio_playing()}});
    });
}

void standalone_gui_t::notify_tr_audio_repeat_mode_changed() {
    call_on_gui_thread([this] {
        call_main("cpp2js_tr_audio_repeat_mode_changed", json{{"is_on", transmitter.audio_repeat_mode()}});
    });
}

void standalone_gui_t::notify_tr_audio_sync_mode_changed() {
    call_on_gui_thread([this] {
        call_main("cpp2js_tr_audio_sync_mode_changed", json{{"is_on", transmitter.audio_sync_mode()}});
    });
}

void standalone_gui_t::notify_tr_audio_file_playback_position_changed(const json& position) {
    call_on_gui_thread([this, position] { call_main("cpp2js_tr_audio_file_position_changed", position); });
}

// --- receive tab -------------------------------------------------------------------------------------

void standalone_gui_t::notify_rc_audio_recorder_status_changed() {
    call_on_gui_thread([this] {
        // The status is sent only to an existing page view. The mixer's times are updated whether
        // or not it exists.
        if (main_view)
            call_main("cpp2js_rc_audio_recorder_status_changed",
                      json{{"file_name_set", !mixer.rc_audio_media().file_path().empty()},
                           {"is_playing", mixer.rc_audio_playing.load()},
                           {"is_recording", mixer.rc_audio_recording.load()}});
        // The mixer's times follow, asked from here: the mixer is the GUI
        // thread's.
        mixer.update_rc_audio_time(true);
    });
}

void standalone_gui_t::notify_rc_audio_repeat_mode_changed() {
    call_on_gui_thread(
        [this] { call_main("cpp2js_rc_audio_repeat_mode_changed", json{{"is_on", mixer.rc_audio_repeat.load()}}); });
}

void standalone_gui_t::notify_rc_audio_recorder_playback_position_changed(const json& position) {
    call_on_gui_thread([this, position] { call_main("cpp2js_rc_audio_recorder_position_changed", position); });
}

void standalone_gui_t::notify_rc_gradient_line_status(bool gradient_on, const std::string& color,
                                                      const std::string& text_color, const std::string& message_text) {
    call_on_gui_thread([this, gradient_on, color, text_color, message_text] {
        call_main("cpp2js_rc_gradient_line_status_changed", json{{"message_text", message_text},
                                                                 {"gradient_on", gradient_on},
                                                                 {"text_color", text_color},
                                                                 {"color", color}});
    });
}

void standalone_gui_t::notify_rc_mtcg_generator_changed(bool on) {
    call_on_gui_thread([this, on] { call_main("cpp2js_mtcg_status_changed", json{{"is_on", on}}); });
}

// The receive tab's session bodies (gui_receive.cpp): session lists, names,
// the connect button, the frame-rate popup and the recent sessions.

// --- transport positions ---------------------------------------------------------------------------

void standalone_gui_t::notify_js_transport_location_updated(int32_t tab, bool force, int64_t position,
                                                             md::time_base_t time_base) {
    // Any tab other than the receive tab uses the transmit record.
    transport_location_t& r = tab == current_tab_receive ? rc_transport_location : tr_transport_location;
    {
        std::lock_guard<std::mutex> l(r.lock);
        // The newest position and time base are always stored, even when nothing is posted below.
        r.position = position;
        r.time_base = time_base;
        // Nothing is posted before the main page has loaded.
        if (!main_page_loaded.load()) return;
        // While a post is queued, later reports only update the record.
        if (r.post_pending.load()) return;
        // Two reporting threads: the throttle is checked under the lock.
        if (!force) {
            const int64_t now = steady_now();
            // Unforced reports post at most every 66 ms: with the last post at t, a report at t +
            // 40 ms is dropped and one at t + 70 ms is posted. A forced report skips the check and
            // leaves last_sent unchanged.
            if (now - r.last_sent < transport_interval_ns) return;
            r.last_sent = now;
        }
        // Set under the lock, so a second reporting thread sees the pending post and queues no
        // duplicate.
        r.post_pending.store(true);
    }
    call_on_gui_thread([this, tab] { send_transport_state(tab); });
}
