// The main page's messages: clicks, popups, drags, edited texts and touches.
// Every row reads and checks all its fields (types, numbers, list indexes)
// before it acts; a message that fails the check changes nothing and is
// logged once by its type and control id, never by its values (the password
// rows carry secrets).
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "desktop/desktop_calls.h"
#include "foundation/logger.h"
#include "gui/standalone_gui.h"
#include "mixer/channels_mixer.h"
#include "mixer/mixer_text.h"
#include "mixer/rc_recordings.h"
#include "receiver/receiver_processor.h"
#include "transmitter/transmitter_processor.h"
#include "webview/overlay_composition.h"

using nlohmann::json;

namespace {

// Field readers: true when the field is present with the right type (and,
// for integers, within int32).
bool field(const json& m, const char* key, std::string& out) {
    // Looks the key up once; a missing key or a non-string value returns false and leaves `out` as
    // the caller set it, so each row keeps its own default when it bails out.
    auto it = m.find(key);
    if (it == m.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}
// Only a real JSON boolean passes: 0, 1 or "true" sent for a bool field are refused rather than
// converted.
bool field(const json& m, const char* key, bool& out) {
    auto it = m.find(key);
    if (it == m.end() || !it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
}
// Floating values such as 12.0 fail `is_number_integer` and are refused. The value is widened to
// int64 first so the int32 range test can be made, and 3000000000 is rejected instead of wrapping
// to a negative int32.
bool field(const json& m, const char* key, int32_t& out) {
    auto it = m.find(key);
    if (it == m.end() || !it->is_number_integer()) return false;
    const int64_t v = it->get<int64_t>();
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return false;
    out = static_cast<int32_t>(v);
    return true;
}
// Integers and floats are both accepted as doubles. `out` is written before the finiteness test,
// so on a NaN or infinite value it holds that value while false is returned; callers drop it when
// they see false.
bool field(const json& m, const char* key, double& out) {
    auto it = m.find(key);
    if (it == m.end() || !it->is_number()) return false;
    out = it->get<double>();
    return std::isfinite(out);
}

// A popup value as a whole decimal integer ("12", "-1"); nothing else.
bool integer_text(const std::string& text, int32_t& out) {
    // Eleven characters is the length of the most negative int32 text, "-2147483648", so longer
    // text cannot be in range. `used` must cover the whole string: "12" passes, while "12x" and
    // "12 " fail because stol stops before the last character.
    if (text.empty() || text.size() > 11) return false;
    size_t used = 0;
    try {
        // stol throws on text with no digits ("abc") and on values beyond long. The catch turns
        // both into a plain false, so popup text can never throw out of a handler.
        const long v = std::stol(text, &used, 10);
        if (used != text.size() || v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
            return false;
        out = static_cast<int32_t>(v);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Control ids that satisfy `starts_with_rc_prefix` map to the receive tab; every other id,
// including ones with no prefix at all, maps to the transmit tab.
int32_t tab_of(const std::string& id) { return starts_with_rc_prefix(id) ? current_tab_receive : current_tab_transmit; }

// The shared lock is held only while the size is read. The count can change once it is released,
// so an index checked against it is only as current as that moment.
size_t channel_count(channels_mixer_t& mixer, int32_t tab) {
    // A shared lock lets many readers check sizes at once, while writers holding `mixer_lock`
    // exclusively are kept out during the read.
    std::shared_lock<std::shared_mutex> l(mixer.mixer_lock);
    return tab == current_tab_receive ? mixer.rc_channels.size() : mixer.tr_channels.size();
}

bool channel_index(channels_mixer_t& mixer, const json& m, int32_t tab, int32_t& index) {
    // "index" must be present, fit int32 and lie in [0, count). With 4 channels, 0 to 3 pass and 4
    // or -1 fail; with no channels every index fails.
    return field(m, "index", index) && index >= 0 && static_cast<size_t>(index) < channel_count(mixer, tab);
}

bool audio_slot(const json& m, int32_t& slot) {
    // A slot passes only when it lies in [0, audio_slot_count): with a count of 8, slot 7 passes
    // and slot 8 fails.
    return field(m, "index", slot) && slot >= 0 && slot < transmitter_processor_t::audio_slot_count;
}

// The size of a JSON list that may be null.
size_t list_size(const json& list) { return list.is_array() ? list.size() : 0; }

// Whether `session` is one of the receiver's joined sessions.
bool is_joined(receiver_processor_t& receiver, int32_t session) {
    // The ids are taken as a copy, and the search is linear over that copy; a session removed
    // right after this check is not seen.
    const std::vector<int32_t> ids = receiver.session_ids();
    return std::find(ids.begin(), ids.end(), session) != ids.end();
}

// The "index" of a receive-session row: a joined session's id.
bool joined_session(receiver_processor_t& receiver, const json& m, int32_t& session) {
    // Both the field check and membership must hold, so a well-formed id of a session that is no
    // longer joined is refused like a malformed one.
    return field(m, "index", session) && is_joined(receiver, session);
}

// Whether a popup list (of {"element_name", "element_value"}) offers `value`.
bool offers(const json& list, int32_t value) {
    // A null or non-array list offers nothing, so every value is refused when the list is missing.
    if (!list.is_array()) return false;
    for (const json& e : list) {
        auto v = e.find("element_value");
        // Entries without an integer "element_value" are skipped rather than failing the whole
        // search. The first match ends the loop.
        if (v != e.end() && v->is_number_integer() && v->get<int64_t>() == value) return true;
    }
    return false;
}

// A link as copied: without the white space around it (a copied line often
// ends with a newline).
std::string trimmed(const std::string& text) {
    // Only ASCII white space is trimmed; an example: "  abc\n" becomes "abc".
    const char* space = " \t\r\n\f\v";
    const size_t first = text.find_first_not_of(space);
    // Text made only of white space, or empty text, yields an empty string, which then goes to the
    // receiver as the link.
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

using row_t = bool (*)(standalone_gui_t& g, const json& m, const std::string& id);

}  // namespace

// Shared by every handler: `type` names the handler and the id is the only text from the message
// that is printed, so rejected values, passwords included, never reach the log.
void standalone_gui_t::log_bad_message(const char* type, const std::string& control_id) {
    // The id comes from the page: cut, so a long one cannot flood the log.
    lgr_error(lgr_area_ui, "standalone_gui_t::%s - message for \"%.64s\" rejected: a field is missing, of the wrong "
              "type or out of range", type, control_id.c_str());
}

// The link is put on the clipboard before the panel is shown. The info panel is on the transmit
// tab and sets its own colors and a 2000 ms timer.
void standalone_gui_t::copy_session_link() {
    setup_.desktop->set_clipboard_text(transmitter.session_link());
    gui_message_info_t m;
    m.text = "Session link copied to Clipboard";
    m.text_color = "#FFFFFF";
    m.panel_color = "#007D99";
    m.timer_time_ms = 2000;
    activate_info_message_panel(current_tab_transmit, m);
}

// Each read asks the desktop for the modifier state at that moment, not the state when the page
// event fired.
bool standalone_gui_t::is_alt_key_down() { return setup_.desktop->modifier_state().alt; }
bool standalone_gui_t::is_shift_key_down() { return setup_.desktop->modifier_state().shift; }

// Success is judged by whether the folder exists afterwards, not by create_directories alone: a
// folder that already exists counts as success.
bool standalone_gui_t::make_recordings_folder() {
    const std::string folder = rc_recordings_folder();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    std::error_code is_ec;
    if (std::filesystem::is_directory(folder, is_ec)) return true;
    // The error shown is chosen in this order: create_directories' own error, else the
    // is_directory error, else not_a_directory for a path that was made without error but is still
    // no directory.
    if (!ec) ec = is_ec ? is_ec : std::make_error_code(std::errc::not_a_directory);
    lgr_error(lgr_area_fs, "standalone_gui_t::make_recordings_folder - cannot make %s: %s", folder.c_str(),
              ec.message().c_str());
    // The failure is both logged and shown to the user in a warning box with the folder path and
    // the error text; false tells the caller not to go on.
    show_warning_box("Could not create directory for recording files", folder + "\n" + ec.message());
    return false;
}

void standalone_gui_t::open_recordings_folder() {
    const std::string folder = rc_recordings_folder();
    // An empty folder path stops here without logging or a warning box; a folder that cannot be
    // made is reported by make_recordings_folder.
    if (folder.empty() || !make_recordings_folder()) return;
    const std::string uri = file_uri_from_path(folder);
    // An empty URI from the path conversion is dropped without a launch or a message.
    if (!uri.empty()) setup_.desktop->launch_uri(uri);
}

// --- clicks ------------------------------------------------------------------------------

void standalone_gui_t::js2cpp_on_click(const json& m) {
    // The table is built once, on the first click. A row returns false only when a field fails its
    // check, which makes the dispatcher log the id. Rows that choose to do nothing (a "no" answer,
    // a session that has gone) return true, so they are not logged as bad messages.
    static const std::unordered_map<std::string, row_t> rows = {
        // tabs, panels and information messages
        {"transmitter_tab_button", [](standalone_gui_t& g, const json&, const std::string&) {
             g.current_tab = current_tab_transmit;
             // The tab is set before the notification, so the page is told about the new tab.
             g.notify_active_tab_changed();
             return true;
         }},
        {"receiver_tab_button", [](standalone_gui_t& g, const json&, const std::string&) {
             g.current_tab = current_tab_receive;
             g.notify_active_tab_changed();
             return true;
         }},
        {"audio_button", [](standalone_gui_t& g, const json&, const std::string&) {
             // Each panel button flips its own collapsed flag and then sends that panel's
             // notification, so the page always mirrors the stored flag.
             g.audio_panel_collapsed = !g.audio_panel_collapsed;
             g.notify_audio_panel_collapse();
             return true;
         }},
        {"midi_button", [](standalone_gui_t& g, const json&, const std::string&) {
             g.midi_panel_collapsed = !g.midi_panel_collapsed;
             g.notify_midi_panel_collapse();
             return true;
         }},
        {"mixer_monitor_button", [](standalone_gui_t& g, const json&, const std::string&) {
             g.mixer_panel_collapsed = !g.mixer_panel_collapsed;
             g.notify_mixer_panel_collapse();
             return true;
         }},
        {"video_button", [](standalone_gui_t& g, const json&, const std::string&) {
             g.video_panel_collapsed = !g.video_panel_collapsed;
             g.notify_video_panel_collapse();
             return true;
         }},
        {"sync_button", [](standalone_gui_t& g, const json&, const std::string&) {
             // This button flips the video panel's flag, the same flag and notification as
             // "video_button".
             g.video_panel_collapsed = !g.video_panel_collapsed;
             g.notify_video_panel_collapse();
             return true;
         }},
        {"i_button", [](standalone_gui_t& g, const json&, const std::string&) {
             g.status_panel_collapsed = !g.status_panel_collapsed;
             g.notify_status_panel_collapse();
             return true;
         }},
        {"tr_users_button", [](standalone_gui_t& g, const json&, const std::string&) {
             g.tr_users_panel_collapsed = !g.tr_users_panel_collapsed;
             g.notify_tr_users_panel_collapse();
             return true;
         }},
        {"system_message_close_button", [](standalone_gui_t& g, const json&, const std::string&) {
             // Closing sets the flag to true instead of flipping it, so a repeated close leaves
             // the panel closed.
             g.message_panel_collapsed = true;
             g.notify_message_panel_collapse();
             return true;
         }},
        {"tr_info_message_close_button", [](standalone_gui_t& g, const json&, const std::string&) {
             g.deactivate_info_message_panel(current_tab_transmit);
             return true;
         }},
        {"rc_info_message_close_button", [](standalone_gui_t& g, const json&, const std::string&) {
             g.deactivate_info_message_panel(current_tab_receive);
             return true;
         }},
        {"tr_info_message_link", [](standalone_gui_t& g, const json& m, const std::string& id) {
             // open_link returns false only when "link" is missing or not a string; an empty or
             // refused link still counts as handled.
             return g.open_link(m, id);
         }},
        {"rc_info_message_link", [](standalone_gui_t& g, const json& m, const std::string& id) {
             return g.open_link(m, id);
         }},

        // transmitter session
        {"tr_login_button", [](standalone_gui_t& g, const json&, const std::string&) {
             // While a login is possible the dialog rows open the login page.
             if (g.transmitter.login_status().login_enabled) return true;
             // The streaming flag is cleared before the logout, so the stored flag reads off when
             // the logout runs.
             g.tr_streaming_on = false;
             g.transmitter.logout();
             return true;
         }},
        {"tr_streaming_button", [](standalone_gui_t& g, const json&, const std::string&) {
             // From the stream's own state: the mixer turns streaming off
             // when the input device goes, without this switch.
             g.tr_streaming_on = !g.transmitter.is_streaming();
             // The new state comes from the live stream: if the mixer already stopped streaming,
             // one click turns it back on instead of needing two.
             g.transmitter.set_streaming(g.tr_streaming_on);
             g.connection_status_changed();
             // The link is copied, with its info panel, only when streaming was just turned on.
             if (g.tr_streaming_on) g.copy_session_link();
             return true;
         }},
        {"tr_copy_link_button", [](standalone_gui_t& g, const json&, const std::string&) {
             g.copy_session_link();
             return true;
         }},
        {"tr_password_button", [](standalone_gui_t& g, const json&, const std::string&) {
             // With a password enabled the click disables it but passes the current password back,
             // so it is kept. Otherwise the click only opens or closes the password panel. The
             // page is told the enabled state in both cases.
             if (g.transmitter.is_session_password_enabled()) {
                 g.transmitter.set_session_password(g.transmitter.session_password(), false);
             } else {
                 g.tr_password_panel_collapsed = !g.tr_password_panel_collapsed;
                 g.notify_password_panel_collapse(current_tab_transmit);
             }
             g.notify_tr_session_password_enabled();
             return true;
         }},
        {"tr_password_ok_button", [](standalone_gui_t& g, const json& m, const std::string&) {
             std::string password;
             if (!field(m, "password", password)) return false;
             // An empty password disables the password: "" gives set_session_password("", false),
             // and any other text enables it.
             g.transmitter.set_session_password(password, !password.empty());
             g.notify_tr_session_password_enabled();
             // The panel closes only after the password has been applied and the page told, and
             // only when the field check passed.
             g.tr_password_panel_collapsed = true;
             g.notify_password_panel_collapse(current_tab_transmit);
             return true;
         }},
        {"tr_password_cancel_button", [](standalone_gui_t& g, const json&, const std::string&) {
             g.tr_password_panel_collapsed = true;
             g.notify_password_panel_collapse(current_tab_transmit);
             return true;
         }},
        {"tr_streaming_user_button", [](standalone_gui_t& g, const json& m, const std::string&) {
             int32_t i = 0;
             // The index is checked against the users list as it is now; a null list has size 0,
             // so every index is refused.
             if (!field(m, "index", i) || i < 0 || static_cast<size_t>(i) >= list_size(g.transmitter.users_list_json()))
                 return false;
             g.transmitter.send_user_authorization(i);
             return true;
         }},
        {"tr_streaming_channels_block", [](standalone_gui_t& g, const json&, const std::string&) {
             // While streaming, the user is asked first. A "no" returns true: it is a valid
             // message that chose not to act, so nothing is logged.
             if (g.transmitter.is_streaming() &&
                 !g.ask_yes_no("Streaming in progress.\nAre you sure you want to add channel?", ""))
                 return true;
             g.mixer.add_tr_channels(1);
             return true;
         }},
        {"tr_streaming_channel_minus_button", [](standalone_gui_t& g, const json& m, const std::string&) {
             // "indexes" must be an array of integers, each in [0, channel count). One bad entry
             // refuses the whole message and no channel is removed; an empty array passes the
             // check and is handed on.
             auto it = m.find("indexes");
             if (it == m.end() || !it->is_array()) return false;
             const size_t n = channel_count(g.mixer, current_tab_transmit);
             for (const json& e : *it)
                 if (!e.is_number_integer() || e.get<int64_t>() < 0 || static_cast<size_t>(e.get<int64_t>()) >= n)
                     return false;
             // The array that was checked is passed on as JSON; the count used for the check was
             // read under the mixer lock, which is released before this call.
             g.mixer.remove_tr_channels(*it);
             return true;
         }},
        {"tr_close_audio_file_button", [](standalone_gui_t& g, const json& m, const std::string&) {
             int32_t slot = 0;
             if (!audio_slot(m, slot)) return false;
             // The slot is range-checked by audio_slot before it reaches the transmitter.
             g.transmitter.unload_audio_file(slot);
             return true;
         }},
        {"tr_audio_file_block", [](standalone_gui_t& g, const json& m, const std::string&) {
             int32_t slot = 0;
             if (!audio_slot(m, slot)) return false;
             g.transmitter.select_audio_file(slot);
             return true;
         }},
        {"tr_audio_play_button", [](standalone_gui_t& g, const json&, const std::string&) {
             g.transmitter.toggle_audio_playback();
             return true;
         }},
        {"tr_audio_forward_button", [](standalone_gui_t& g, const json&, const std::string&) {
             // The forward and backward buttons differ only in the step they pass: +1 or -1.
             g.transmitter.skip_audio_file(+1);
             return true;
         }},
        {"tr_audio_backward_button", [](standalone_gui_t& g, const json&, const std::string&) {
             g.transmitter.skip_audio_file(-1);
             return true;
         }},
        {"tr_audio_repeat_button", [](standalone_gui_t& g, const json&, const std::string&) {
             // Each toggle reads the current mode from the transmitter and writes back the
             // opposite, so the page's idea of the mode plays no part.
             g.transmitter.set_audio_repeat_mode(!g.transmitter.audio_repeat_mode());
             return true;
         }},
        {"tr_audio_sync_button", [](standalone_gui_t& g, const json&, const std::string&) {
             g.transmitter.set_audio_sync_mode(!g.transmitter.audio_sync_mode());
             return true;
         }},

        // receiver session: joining, the joined sessions, the password prompt, the name
        {"rc_connect_button", [](standalone_gui_t& g, const json&, const std::string&) {
             // The connect happens later, when the clipboard text arrives; see
             // connect_from_clipboard.
             g.connect_from_clipboard();
             return true;
         }},
        {"rc_stream_delete_button", [](standalone_gui_t& g, const json& m, const std::string&) {
             int32_t s = 0;
             if (!joined_session(g.receiver, m, s)) return false;
             // The session is removed from the receiver and then its talkback link is dropped
             // under the same id, cast to unsigned for the mixer.
             g.receiver.remove_session(s);
             g.mixer.talkback_disconnect(static_cast<uint32_t>(s));
             return true;
         }},
        {"rc_stream_mute_button", [](standalone_gui_t& g, const json& m, const std::string&) {
             int32_t s = 0;
             if (!joined_session(g.receiver, m, s)) return false;
             g.receiver.toggle_session_mute(s);
             // The status row of that session is refreshed after the toggle so the page shows the
             // new mute state.
             g.update_rc_connected_session_status(static_cast<uint32_t>(s));
             return true;
         }},
        {"rc_password_ok_button", [](standalone_gui_t& g, const json& m, const std::string&) {
             std::string password;
             if (!field(m, "password", password)) return false;
             // The prompt's session may have gone since it was shown.
             if (!is_joined(g.receiver, g.session_awaiting_password)) return true;
             // The flag is set before the password is handed to the receiver.
             g.rc_password_submitted = true;
             // The password goes to the session stored as awaiting one, not to any id from the
             // message, so the page cannot aim it at another session.
             g.receiver.set_session_password(g.session_awaiting_password, password);
             return true;
         }},
        {"rc_password_cancel_button", [](standalone_gui_t& g, const json&, const std::string&) {
             // Cancelling drops the awaiting session altogether, with its talkback link. If it has
             // already gone, the message is accepted and nothing happens.
             const int32_t s = g.session_awaiting_password;
             if (!is_joined(g.receiver, s)) return true;
             g.receiver.remove_session(s);
             g.mixer.talkback_disconnect(static_cast<uint32_t>(s));
             return true;
         }},
        {"rc_user_name", [](standalone_gui_t& g, const json& m, const std::string&) {
             std::string name;
             if (!field(m, "value", name)) return false;
             g.receiver.set_user_name(name, true);
             // The page shows the name that was kept (a blank one is refused).
             g.notify_value_changed("rc_user_name", g.receiver.user_name());
             return true;
         }},
        {"rc_mtcg_button_button", [](standalone_gui_t& g, const json&, const std::string&) {
             // The settings are copied, is_on is flipped, and activity is set from whether the
             // chosen source session is streaming. The settings are stored after that, and the
             // page is sent the new is_on value.
             mtc_settings_t settings = g.receiver.mtc_settings();
             settings.is_on = !settings.is_on;
             g.receiver.set_mtc_active(g.receiver.is_session_streaming(g.receiver.mtcg_source_session()));
             g.receiver.set_mtc_settings(settings);
             g.notify_rc_mtcg_generator_changed(settings.is_on);
             return true;
         }},

        // the receive-side recorder
        {"rc_audio_play_button", [](standalone_gui_t& g, const json&, const std::string&) {
             g.mixer.toggle_rc_audio_playback();
             return true;
         }},
        {"rc_audio_forward_button", [](standalone_gui_t& g, const json&, const std::string&) {
             g.mixer.step_rc_audio_file(+1);
             return true;
         }},
        {"rc_audio_backward_button", [](standalone_gui_t& g, const json&, const std::string&) {
             g.mixer.step_rc_audio_file(-1);
             return true;
         }},
        {"rc_audio_repeat_button", [](standalone_gui_t& g, const json&, const std::string&) {
             // The repeat flag is read atomically from the mixer and its opposite is passed to the
             // setter.
             g.mixer.set_rc_audio_repeat_mode(!g.mixer.rc_audio_repeat.load());
             return true;
         }},
        {"rc_audio_record_button", [](standalone_gui_t& g, const json&, const std::string&) {
             // The recorder is given the path from recordings_folder_path at the moment of each
             // toggle.
             g.mixer.toggle_rc_audio_recording(recordings_folder_path());
             return true;
         }},
        {"rc_audio_folder_button", [](standalone_gui_t& g, const json&, const std::string&) {
             g.open_recordings_folder();
             return true;
         }},

        // channel mixer
        {"tr_mixer_channel_mute_button", &standalone_gui_t::click_channel_mute},
        {"rc_mixer_channel_mute_button", &standalone_gui_t::click_channel_mute},
        {"tr_streaming_channel_mute_button", &standalone_gui_t::click_channel_mute},
        {"rc_streaming_channel_mute_button", &standalone_gui_t::click_channel_mute},
        {"tr_mixer_channel_solo_button", &standalone_gui_t::click_channel_solo},
        {"rc_mixer_channel_solo_button", &standalone_gui_t::click_channel_solo},
        {"tr_streaming_channel_solo_button", &standalone_gui_t::click_channel_solo},
        {"rc_streaming_channel_solo_button", &standalone_gui_t::click_channel_solo},
        {"tr_mixer_channel_volume", [](standalone_gui_t& g, const json& m, const std::string& id) {
             // On the transmit side the click carries a dB value, checked only for being a finite
             // number, and it is applied as a float.
             int32_t i = 0;
             double db = 0.0;
             if (!channel_index(g.mixer, m, current_tab_transmit, i) || !field(m, "value", db)) return false;
             g.mixer.set_channel_volume_db(current_tab_transmit, id, i, static_cast<float>(db));
             return true;
         }},
        {"rc_mixer_channel_volume", [](standalone_gui_t& g, const json& m, const std::string& id) {
             // On the receive side any "value" in the message is not read: a click sets the
             // channel to 0 dB after the index check.
             int32_t i = 0;
             if (!channel_index(g.mixer, m, current_tab_receive, i)) return false;
             g.mixer.set_channel_volume_db(current_tab_receive, id, i, 0.0f);
             return true;
         }},
        {"tr_mixer_channel_panner", [](standalone_gui_t& g, const json& m, const std::string& id) {
             int32_t i = 0;
             double pan = 0.0;
             if (!channel_index(g.mixer, m, current_tab_transmit, i) || !field(m, "value", pan)) return false;
             g.mixer.set_channel_panner(current_tab_transmit, id, i, static_cast<float>(pan));
             return true;
         }},
        {"rc_mixer_channel_panner", [](standalone_gui_t& g, const json& m, const std::string& id) {
             int32_t i = 0;
             if (!channel_index(g.mixer, m, current_tab_receive, i)) return false;
             // Likewise a receive-side panner click sets 0.0 whatever value was sent.
             g.mixer.set_channel_panner(current_tab_receive, id, i, 0.0f);
             return true;
         }},
        {"mixer_channel_volume_master", [](standalone_gui_t& g, const json&, const std::string&) {
             // Clicks on the master and listenback controls set fixed values (0 dB, panner 0.0)
             // and read no fields from the message.
             g.mixer.set_master_volume_db(0.0);
             return true;
         }},
        {"mixer_channel_volume_listenback", [](standalone_gui_t& g, const json&, const std::string&) {
             g.mixer.set_listenback_volume_db(0.0);
             return true;
         }},
        {"mixer_channel_panner_master", [](standalone_gui_t& g, const json&, const std::string&) {
             g.mixer.master_panner = 0.0;
             return true;
         }},
        {"mixer_channel_panner_listenback", [](standalone_gui_t& g, const json&, const std::string&) {
             g.mixer.listenback_panner = 0.0;
             return true;
         }},
        {"mixer_channel_mute_button_master", [](standalone_gui_t& g, const json&, const std::string& id) {
             // The mute is flipped from an atomic load. The page is then told the inverse of the
             // new mute flag, with -1 as the index because master has no channel index.
             g.mixer.master_mute = !g.mixer.master_mute.load();
             g.notify_channel_mute_changed(id, -1, !g.mixer.master_mute.load());
             return true;
         }},
        {"mixer_channel_mute_button_listenback", [](standalone_gui_t& g, const json&, const std::string& id) {
             g.mixer.listenback_mute = !g.mixer.listenback_mute.load();
             g.notify_channel_mute_changed(id, -1, !g.mixer.listenback_mute.load());
             return true;
         }},
        {"listenback_button", [](standalone_gui_t& g, const json&, const std::string&) {
             // Talkback connections are revalidated after the flag changes, then the meters are
             // refreshed, so listenback state is seen by both.
             const bool on = !g.mixer.listenback_enabled.load();
             g.mixer.listenback_enabled = on;
             g.notify_listenback_status_changed(on);
             g.mixer.talkback_revalidate_all_connections();
             g.update_talkback_meters();
             return true;
         }},
        {"talkback_button", [](standalone_gui_t& g, const json& m, const std::string&) {
             bool status = false;
             if (!field(m, "status", status)) return false;
             // With latch on, only a press flips talkback and a release does nothing. Without
             // latch talkback follows the key, as push-to-talk: latch off, status false → off at
             // once.
             if (g.mixer.talkback_latch.load()) {
                 if (status) g.mixer.talkback_enabled = !g.mixer.talkback_enabled.load();
             } else {
                 g.mixer.talkback_enabled = status;
             }
             g.mixer.talkback_revalidate_all_connections();
             g.notify_talkback_status_changed(g.mixer.talkback_enabled.load());
             g.update_talkback_meters();
             return true;
         }},
        // The device menus open after this message has been handled.
        {"listenback_output_button", [](standalone_gui_t& g, const json&, const std::string&) {
             // Only `g` is captured by reference, so the controller must still be alive when the
             // deferred call runs.
             g.deferred_call([&g] { g.open_listenback_device_and_channel_menu(); });
             return true;
         }},
        {"talkback_input_button", [](standalone_gui_t& g, const json&, const std::string&) {
             g.deferred_call([&g] { g.open_talkback_device_and_channel_menu(); });
             return true;
         }},
    };
    // A non-object message is logged with an empty id because no id could be read from it.
    if (!m.is_object()) {
        log_bad_message("js2cpp_on_click", "");
        return;
    }
    std::string id;
    if (!field(m, "control_id", id)) {
        log_bad_message("js2cpp_on_click", "");
        return;
    }
    auto it = rows.find(id);
    if (it == rows.end()) {
        // Every id not in the table goes to video_click, and nothing is logged here for it.
        video_click(m, id);  // unknown clicks are silent
        return;
    }
    // Only a row's false result is logged, using the id that was found in the table.
    if (!it->second(*this, m, id)) log_bad_message("js2cpp_on_click", id);
}

void standalone_gui_t::connect_from_clipboard() {
    // The clipboard answers later; the controller may be gone by then.
    std::weak_ptr<standalone_gui_t> weak = weak_from_this();
    setup_.desktop->request_clipboard_text([weak](const std::string& text) {
        // The text is trimmed before it is used, and nothing happens when the controller has been
        // destroyed in the meantime.
        if (std::shared_ptr<standalone_gui_t> self = weak.lock()) self->connect_to_copied_link(trimmed(text));
    });
}

void standalone_gui_t::connect_to_copied_link(const std::string& link) {
    // Only a real link may close the joined sessions; any other text is
    // refused by the receiver with its panel, and nothing is asked.
    const std::vector<int32_t> joined = receiver.session_ids();
    // The user is asked only when the text is a session link and at least one session is joined. A
    // "no" keeps the sessions and still connects.
    if (receiver_processor_t::is_session_link(link) && !joined.empty() &&
        ask_yes_no("Do you want to close existing connections before opening new one?", "")) {
        // Every joined session is removed, with its talkback link, before the new link is opened,
        // so the new session starts alone.
        for (int32_t s : joined) {
            receiver.remove_session(s);
            mixer.talkback_disconnect(static_cast<uint32_t>(s));
        }
    }
    // The text is passed on whether or not it is a link or the user agreed; the receiver decides
    // what to do with text that is not a link.
    receiver.connect_to_link(link);
}

bool standalone_gui_t::open_link(const json& m, const std::string&) {
    std::string link;
    if (!field(m, "link", link)) return false;
    // An empty link is a valid "nothing to open" and is not logged.
    if (link.empty()) return true;
    // The link comes from the service through the page: only web links.
    if (!is_web_link(link)) {
        // The refused link itself is not printed; only the fact of the refusal is logged, and true
        // keeps it out of the bad-message log.
        lgr_error(lgr_area_ui, "standalone_gui_t::js2cpp_on_click - a link that is no web link is not opened");
        return true;
    }
    setup_.desktop->launch_uri(link);
    return true;
}

bool standalone_gui_t::click_channel_mute(standalone_gui_t& g, const json& m, const std::string& id) {
    // The tab comes from the id's prefix, not from the page's current tab.
    const int32_t tab = tab_of(id);
    int32_t i = 0;
    bool muted = false;
    if (!channel_index(g.mixer, m, tab, i) || !field(m, "value", muted)) return false;
    // The "_streaming_" part of the id picks the streaming mute; any other id mutes the mixer
    // path. An example: "rc_streaming_channel_mute_button" goes to the receive tab's streaming
    // mute.
    if (id.find("_streaming_") != std::string::npos)
        g.mixer.set_channel_streaming_mute(tab, id, i, muted);
    else
        g.mixer.set_channel_mixer_mute(tab, id, i, muted);
    return true;
}

bool standalone_gui_t::click_channel_solo(standalone_gui_t& g, const json& m, const std::string& id) {
    const int32_t tab = tab_of(id);
    int32_t i = 0;
    bool soloed = false;
    bool multi = false;
    // Solo needs the boolean "multy_solo" field as well; if it is missing the whole click is
    // refused and logged.
    if (!channel_index(g.mixer, m, tab, i) || !field(m, "value", soloed) || !field(m, "multy_solo", multi))
        return false;
    // The same "_streaming_" test picks streaming solo or mixer solo, and the multi flag is passed
    // through unchanged.
    if (id.find("_streaming_") != std::string::npos)
        g.mixer.set_channel_streaming_solo(tab, id, i, soloed, multi);
    else
        g.mixer.set_channel_mixer_solo(tab, id, i, soloed, multi);
    return true;
}

// --- popups ------------------------------------------------------------------------------------

void standalone_gui_t::js2cpp_on_popup(const json& m) {
    std::string id, value;
    // When "control_id" itself fails, `id` is still empty and the log shows an empty id; when only
    // "value" fails, the id is logged.
    if (!m.is_object() || !field(m, "control_id", id) || !field(m, "value", value)) {
        log_bad_message("js2cpp_on_popup", id);
        return;
    }
    int32_t n = 0;
    const bool tr_channel = id == "tr_streaming_channel_popup" || id == "tr_mixer_channel_popup";
    const bool rc_channel = id == "rc_streaming_channel_popup" || id == "rc_mixer_channel_popup";
    if (id == "mixer_channel_popup_master" || id == "mixer_channel_popup_listenback") {
        // The output number must be a whole integer of at least -2: "-2" passes, while "-3" and
        // "1.5" are refused.
        if (!integer_text(value, n) || n < -2) return log_bad_message("js2cpp_on_popup", id);
        if (id == "mixer_channel_popup_master")
            mixer.set_master_output(n);
        else
            mixer.set_listenback_output(n);
    } else if (tr_channel || rc_channel) {
        const int32_t tab = tr_channel ? current_tab_transmit : current_tab_receive;
        int32_t i = 0;
        // Both the popup text and the row's "index" must pass before any routing changes.
        if (!integer_text(value, n) || !channel_index(mixer, m, tab, i)) return log_bad_message("js2cpp_on_popup", id);
        // The keys as they are now: the page sends the choice at once.
        const bool alt = is_alt_key_down();
        // Shift counts only together with Alt: Shift alone falls through to the plain
        // single-channel case, which leaves three cases (Alt+Shift, Alt, none).
        const bool shift = alt && is_shift_key_down();
        if (tr_channel) {
            if (alt && shift)
                mixer.assign_tr_inputs_from(i, n);
            else if (alt)
                mixer.set_all_tr_inputs(n);
            else
                mixer.set_tr_channel_input(i, n);
        } else {
            if (alt && shift)
                mixer.assign_rc_outputs_from(i, n);
            else if (alt)
                mixer.route_rc_outputs(i, n);
            else
                mixer.set_rc_channel_output(i, n);
        }
    } else if (id == "tr_midi_input_popup") {
        // Any int32 is accepted for the MIDI input here. The status text is then set from the name
        // the transmitter reports, not from the popup.
        if (!integer_text(value, n)) return log_bad_message("js2cpp_on_popup", id);
        transmitter.set_midi_input(n);
        notify_textContent_changed("status_input_text_midi", transmitter.midi_input_name());
    } else if (id == "rc_midi_output_popup" || id == "rc_mtcg_output_popup") {
        // 0 is "None"; any other key must be a port the list offers.
        if (!integer_text(value, n) || !offers(receiver.midi_outputs_json(), n))
            return log_bad_message("js2cpp_on_popup", id);
        // Both popups are checked against the same MIDI output list before they split.
        if (id == "rc_mtcg_output_popup") {
            receiver.set_mtcg_output(n);
        } else {
            receiver.set_midi_output(n);
            notify_textContent_changed("status_output_text_midi", receiver.midi_output_name());
        }
    } else if (id == "rc_mtcg_fps_popup") {
        if (!integer_text(value, n) || !offers(receiver.mtcg_fps_list_json(), n))
            return log_bad_message("js2cpp_on_popup", id);
        mtc_settings_t settings = receiver.mtc_settings();
        // The cast to the fps enum is made only after the list has confirmed the number.
        settings.fps = static_cast<mtc_fps_t>(n);
        receiver.set_mtc_settings(settings);
    } else if (id == "rc_mtcg_source_popup") {
        // 0 is "None", else a joined session.
        if (!integer_text(value, n) || (n != 0 && !is_joined(receiver, n)))
            return log_bad_message("js2cpp_on_popup", id);
        // The source is stored first, then activity follows whether that session streams. The
        // settings read before that call are then stored again.
        receiver.set_mtcg_source_session(n);
        const mtc_settings_t settings = receiver.mtc_settings();
        receiver.set_mtc_active(receiver.is_session_streaming(n));
        receiver.set_mtc_settings(settings);
    } else if (id == "rc_midi_source_popup") {
        // "0" ("None") or a session, "_" and one of its outputs; the session
        // is asked for the whole text.
        if (!integer_text(value.substr(0, value.find('_')), n) || (n != 0 && !is_joined(receiver, n)))
            return log_bad_message("js2cpp_on_popup", id);
        receiver.set_midi_source_session(n);
        receiver.change_midi_output(n, value);
    } else if (id == "rc_stream_channel_audio_popup") {
        int32_t s = 0;
        if (!joined_session(receiver, m, s)) return log_bad_message("js2cpp_on_popup", id);
        // The popup text is passed to the receiver as it is; only the session id is checked here.
        receiver.change_output(s, value);
    } else if (video_popup(id, value)) {
    } else {
        // Ids nobody handles are logged with at most 64 characters of the id, never with the
        // value.
        lgr_error(lgr_area_ui, "standalone_gui_t::js2cpp_on_popup called with invalid control ID: %.64s", id.c_str());
    }
}

// --- drags -------------------------------------------------------------------------------------------

void standalone_gui_t::js2cpp_on_canvas(const json& m) {
    std::string id;
    double value = 0.0;
    // Every drag needs a finite numeric "value"; a missing or non-finite one is logged before the
    // id is looked at.
    if (!m.is_object() || !field(m, "control_id", id) || !field(m, "value", value)) {
        log_bad_message("js2cpp_on_canvas", id);
        return;
    }
    if (id == "tr_mixer_channel_volume" || id == "rc_mixer_channel_volume" || id == "tr_mixer_channel_panner" ||
        id == "rc_mixer_channel_panner") {
        const int32_t tab = tab_of(id);
        int32_t i = 0;
        if (!channel_index(mixer, m, tab, i)) return log_bad_message("js2cpp_on_canvas", id);
        // The "_volume" part of the id picks volume or panner among the four channel ids.
        if (id.find("_volume") != std::string::npos)
            mixer.set_channel_volume_db(tab, id, i, static_cast<float>(value));
        else
            mixer.set_channel_panner(tab, id, i, static_cast<float>(value));
    } else if (id == "mixer_channel_volume_master") {
        // Master and listenback volumes get the value without clamping here.
        mixer.set_master_volume_db(value);
    } else if (id == "mixer_channel_volume_listenback") {
        mixer.set_listenback_volume_db(value);
    } else if (id == "mixer_channel_panner_master") {
        // Panners are clamped to [-1, 1]: 1.5 becomes 1.0.
        mixer.master_panner = std::clamp(value, -1.0, 1.0);
    } else if (id == "mixer_channel_panner_listenback") {
        mixer.listenback_panner = std::clamp(value, -1.0, 1.0);
    } else if (id == "tr_audio_file_progress_bar") {
        // Progress bars send a fraction clamped to [0, 1]. The position is updated right after the
        // seek so the page follows it.
        transmitter.seek_audio_files(std::clamp(value, 0.0, 1.0));
        transmitter.update_playback_position(true);
    } else if (id == "rc_audio_file_progress_bar") {
        mixer.seek_rc_audio_file(std::clamp(value, 0.0, 1.0));
        mixer.update_rc_audio_time(true);
    } else {
        lgr_error(lgr_area_ui, "standalone_gui_t::js2cpp_on_canvas called with invalid control ID: %.64s", id.c_str());
    }
}

// --- texts and touches ---------------------------------------------------------------------------------

void standalone_gui_t::js2cpp_set_tr_session_name(const json& m) {
    std::string name;
    // The name is any string; whether it is kept is decided by set_session_name.
    if (!m.is_object() || !field(m, "message_value", name)) return log_bad_message("js2cpp_set_tr_session_name", "");
    transmitter.set_session_name(name);
    // The page shows the name that was kept (a blank one is refused).
    notify_value_changed("tr_session_name", transmitter.get_session_name());
}

void standalone_gui_t::js2cpp_set_tr_channel_label(const json& m) {
    int32_t i = 0;
    std::string label;
    if (!m.is_object() || !channel_index(mixer, m, current_tab_transmit, i) || !field(m, "message_value", label))
        return log_bad_message("js2cpp_set_tr_channel_label", "");
    // The label is sent to the transmitter, stored in the mixer and shown on the page, in that
    // order. The page ids are built from the index: index 2 gives "tr_mixer_channel_block_2" and
    // "tr_mixer_channel_label_2".
    transmitter.send_channel_label(i, label);
    mixer.set_channel_label(current_tab_transmit, i, label);
    notify_scrollable_textContent_changed("tr_mixer_channel_block_" + std::to_string(i),
                                          "tr_mixer_channel_label_" + std::to_string(i), label);
}

void standalone_gui_t::js2cpp_set_mtcg_offset(const json& m) {
    int32_t frames = 0;
    // The offset is any int32, negative or zero included, and is stored without a range check.
    if (!m.is_object() || !field(m, "value", frames)) return log_bad_message("js2cpp_set_mtcg_offset", "");
    mtc_settings_t settings = receiver.mtc_settings();
    settings.offset_frames = frames;
    receiver.set_mtc_settings(settings);
}

void standalone_gui_t::on_canvas_touch(const json& m) {
    bool touched = false;
    if (!m.is_object() || !field(m, "is_touched", touched)) return log_bad_message("js2cpp_canvas_touch", "");
    // Hidden once per touch, shown once when it ends.
    if (touched == touched_) return;
    // `touched_` remembers the last state, so repeated messages with the same value do not hide or
    // show the cursor again.
    touched_ = touched;
    // The cursor change is made on the overlay's window handle.
    setup_.desktop->set_cursor_hidden(overlay.get_hwnd(), touched);
}
