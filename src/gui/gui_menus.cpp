// The native popup menus of the pages' buttons, the settings-file actions
// behind the settings menu (load, save, save as, refresh, reset) and the
// audio file dialog.
#include <filesystem>

#include "desktop/file_dialog.h"
#include "foundation/logger.h"
#include "gui/gui_video.h"
#include "gui/standalone_gui.h"
#include "mixer/channels_mixer.h"
#include "receiver/receiver_processor.h"
#include "transmitter/quality_options.h"
#include "transmitter/transmitter_processor.h"
#include "webview/overlay_composition.h"

using nlohmann::json;

namespace {

// The folder holding `path`: the path less its last component and the
// separators before it ("/a/b/c.json" gives "/a/b"; "/c.json" gives "/").
std::string folder_of(const std::string& path) {
    // A path with no slash at all, a bare name such as "c.json", gives an empty string rather than
    // ".".
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return std::string();
    // Backing over the whole run of separators makes "/a//c.json" give "/a" and not "/a/".
    size_t end = slash;
    while (end > 0 && path[end - 1] == '/') --end;
    return end == 0 ? std::string("/") : path.substr(0, end);
}

// Where the audio and video file dialogs start: the last folder a file was
// chosen in, at first the recordings folder, which a home without a
// documents folder does not have yet: it is made here (with a box when it
// cannot be).
std::string media_dialog_folder(standalone_gui_t& gui) {
    namespace fs = std::filesystem;
    // The folder is returned unchanged in every case. The check below only decides whether the
    // recordings folder must be created first, and an empty last folder is passed on as it is.
    const std::string& folder = gui.media_file_dialog_last_dir;
    const fs::path recordings = fs::path(standalone_gui_t::recordings_folder_path()).lexically_normal();
    // A separator is appended to the stored folder and both sides are normalized lexically,
    // without touching the disk, before they are compared.
    if (!folder.empty() && fs::path(folder + "/").lexically_normal() == recordings) gui.make_recordings_folder();
    return folder;
}

}  // namespace

// The list is built once, on the first call, and handed out by reference. Its entries are bare
// extensions without a dot, the form the dialog filters take.
const std::vector<std::string>& audio_file_extensions() {
    static const std::vector<std::string> list = {"wav", "aac", "adts", "ac3", "aif", "aiff", "aifc",
                                                  "caf", "mp3", "mp4", "m4a", "and", "au",   "sd2"};
    return list;
}

// Returns the id of the chosen item, as given to make_action, for a menu shown over the overlay's
// window. open_settings_file_menu treats any id it does not list, a cancel included, as nothing to
// do.
int32_t standalone_gui_t::show_popup_menu(const popup_menu_t& menu) {
    return setup_.menus->show(menu, overlay.get_hwnd());
}

// --- the settings-file menu -------------------------------------------------------------------

popup_menu_t standalone_gui_t::settings_file_menu() {
    using item = popup_menu_item_t;
    // These ids must match the cases in open_settings_file_menu. The separator takes no id.
    return {item::make_action(settings_menu_load, "Load Settings"),
            item::make_action(settings_menu_save, "Save Settings"),
            item::make_action(settings_menu_save_as, "Save Settings As..."),
            item::make_separator(),
            item::make_action(settings_menu_reset_names, "Reset Channel Names")};
}

void standalone_gui_t::open_settings_file_menu() {
    switch (show_popup_menu(settings_file_menu())) {
    case settings_menu_load: on_settings_file_button(false); break;
    // Save writes straight back to the file last loaded or saved, with no dialog. When there is no
    // such file yet, it behaves like Save As.
    case settings_menu_save:
        if (!current_settings_file.empty()) {
            save_settings_to_file(current_settings_file, false);
            break;
        }
        on_settings_file_button(true);
        break;
    case settings_menu_save_as: on_settings_file_button(true); break;
    case settings_menu_reset_names: mixer.reset_channel_names(); break;
    default: break;  // cancelled
    }
}

void standalone_gui_t::on_settings_file_button(bool save) {
    // Only loading asks for confirmation while streaming, because it replaces the running
    // settings; saving never asks. Answering no leaves everything as it was, and no dialog opens.
    if (!save && transmitter.is_streaming() &&
        !ask_yes_no("Streaming in progress.\nAre you sure you want to load new settings?", ""))
        return;
    shared::file_dialog_options_t options;
    options.title = save ? "Save Settings File" : "Open Settings File";
    // Starts in the folder where a settings file was last chosen. It stays empty until a first
    // choice succeeds.
    options.default_folder = settings_file_dialog_last_dir;
    options.filters.push_back({"Setting Files", {"json"}});
    // The dialog reports through done, which runs after this method has returned. The weak pointer
    // lets done do nothing if the GUI is gone by then.
    std::weak_ptr<standalone_gui_t> weak = weak_from_this();
    auto done = [weak, save](bool ok, const std::vector<std::string>& paths) {
        std::shared_ptr<standalone_gui_t> self = weak.lock();
        // A cancel, an empty selection or a destroyed GUI all end here with no change. Only the
        // first path is used.
        if (!ok || paths.empty() || !self) return;
        const std::string& path = paths.front();
        // A chosen item without a local path (a remote location).
        if (path.empty()) return;
        // The folder is remembered before the file is read or written, so the next dialog opens
        // there even if that step fails.
        self->settings_file_dialog_last_dir = folder_of(path);
        if (save) {
            self->save_settings_to_file(path, false);
            // current_settings_file is set only here, after a choice. That is what lets the Save
            // item skip the dialog from then on.
            self->current_settings_file = path;
        } else {
            self->read_settings_from_file(path, false);
            self->current_settings_file = path;
            // After a load, the pages are brought up to date with the new values. A save changes
            // nothing on screen.
            self->refresh_settings_in_gui();
        }
    };
    GtkWidget* owner = overlay.get_hwnd();
    // The returned dialog is held in settings_file_dialog_, and a later call replaces it.
    settings_file_dialog_ = save ? shared::save_file_dialog_show(done, options, owner)
                                 : shared::open_file_dialog_show(done, options, owner);
}

// --- pushing the settings to the pages --------------------------------------------------------

void standalone_gui_t::refresh_settings_in_gui() {
    // The checkbox and value pushes are handed to deferred_call and check again both the GUI and
    // settings_view, which may be unset. The notify calls below run directly, within this call.
    std::weak_ptr<standalone_gui_t> weak = weak_from_this();
    deferred_call([weak] {
        std::shared_ptr<standalone_gui_t> self = weak.lock();
        if (!self || !self->settings_view) return;
        transmitter_processor_t& t = self->transmitter;
        gui_page_it& page = *self->settings_view;
        // Each pair holds a page control id and the state to send for it.
        const std::pair<const char*, bool> boxes[] = {
            {"randomize_session_checkbox", t.randomize_session_link()},
            {"disable_recorder_checkbox", t.get_disable_remote_recorder()},
            {"transmit_wallclock_checkbox", t.transmit_wallclock_timecode()},
            {"listeners_approval_checkbox", t.get_chat_state().request_authorization}};
        for (const auto& [id, checked] : boxes)
            page.call_js("cpp2js_change_checkbox", json{{"control_id", id}, {"checked", checked}});
        // The latency in seconds as a number, the buffer size as an
        // integer, the other three as texts.
        const std::pair<const char*, json> values[] = {
            {"latency_popup", t.get_latency()},
            {"frame_rate", t.frame_rate_text()},
            {"buffer_size_popup", self->mixer.buffer_size},
            {"session_start_time", t.session_start_time_text()},
            {"quality_popup", std::to_string(t.quality_index())}};
        // Each value goes as {control_id, value}; the quality index goes as its decimal text, for
        // example index 2 as "2".
        for (const auto& [id, value] : values)
            page.call_js("cpp2js_change_value", json{{"control_id", id}, {"value", value}});
    });
    update_status_texts();
    notify_tr_audio_sync_mode_changed();
    notify_tr_session_password_enabled();
    notify_rc_audio_repeat_mode_changed();
    notify_tr_audio_repeat_mode_changed();
    notify_midi_device_list_changed(true);
    notify_midi_device_list_changed(false);
    transmitter.load_audio_files_list();
    notify_value_changed("tr_session_name", transmitter.get_session_name());
    // The master output popup and its display text both get the left output channel number as
    // text, for example channel 3 as "3".
    const int32_t master = mixer.master_output_left.load();
    notify_value_changed("mixer_channel_popup_master", std::to_string(master));
    notify_mixer_value_changed("mixer_channel_display_text_master", std::to_string(master));
    // The mute buttons get the negation of the mute flags, so true means the channel is sounding.
    // -1 is the channel argument for both the master and the listenback strips.
    notify_channel_mute_changed("mixer_channel_mute_button_master", -1, !mixer.master_mute.load());
    notify_channel_volume_changed("mixer_channel_volume_master", -1, mixer.get_master_volume_db());
    notify_channel_panner_changed("mixer_channel_panner_master", -1, mixer.master_panner.load());
    notify_channel_mute_changed("mixer_channel_mute_button_listenback", -1, !mixer.listenback_mute.load());
    notify_channel_volume_changed("mixer_channel_volume_listenback", -1, mixer.get_listenback_volume_db());
    notify_channel_panner_changed("mixer_channel_panner_listenback", -1, mixer.listenback_panner.load());
}

void standalone_gui_t::reset_settings_to_defaults() {
    // Resets the transmitter options, the quality, a latency of 0.5 and device 0 for both mixer
    // devices, then pushes everything to the pages.
    transmitter.set_session_start_time_sec(0.0);
    transmitter.set_randomize_session_link(true);
    transmitter.set_listeners_approval(false, true);
    transmitter.set_disable_remote_recorder(false, true);
    transmitter.set_transmit_wallclock_timecode(false);
    // The quality is applied only when the default index falls within the current quality options.
    // With no options set, or with the index out of range, the quality and its index stay as they
    // were.
    const int32_t quality = default_quality_index();
    if (std::shared_ptr<quality_options_set_t> options = transmitter.quality_options();
        options && quality >= 0 && static_cast<size_t>(quality) < options->options.size()) {
        transmitter.set_quality(options->options[static_cast<size_t>(quality)]);
        // The option and its index are set together, so quality_popup, which is sent as the index,
        // matches the option that was applied.
        transmitter.set_quality_index(quality);
    }
    transmitter.set_latency(0.5);
    mixer.set_input_device(0);
    mixer.set_output_device(0);
    refresh_settings_in_gui();
}

// --- the audio file dialog --------------------------------------------------------------------

void standalone_gui_t::on_open_audio_file_button(int32_t slot) {
    shared::file_dialog_options_t options;
    options.title = "Open Audio File";
    // The audio and video dialogs share one last folder and one held dialog member,
    // media_file_dialog_.
    options.default_folder = media_dialog_folder(*this);
    options.filters.push_back({"Audio Files", audio_file_extensions()});
    std::weak_ptr<standalone_gui_t> weak = weak_from_this();
    media_file_dialog_ = shared::open_file_dialog_show(
        [weak, slot](bool ok, const std::vector<std::string>& paths) {
            std::shared_ptr<standalone_gui_t> self = weak.lock();
            // An empty first path, a choice with no local path, is dropped just like a cancel.
            if (!ok || paths.empty() || !self || paths.front().empty()) return;
            self->media_file_dialog_last_dir = folder_of(paths.front());
            // slot is the value captured when the button was pressed; it is not read again when
            // the dialog finishes.
            self->transmitter.load_audio_file(paths.front(), slot);
        },
        options, overlay.get_hwnd());
}

void standalone_gui_t::on_open_video_file_button(int32_t tab) {
    shared::file_dialog_options_t options;
    options.title = "Open Video File";
    options.default_folder = media_dialog_folder(*this);
    options.filters.push_back({"Video Files", video_file_extensions()});
    std::weak_ptr<standalone_gui_t> weak = weak_from_this();
    media_file_dialog_ = shared::open_file_dialog_show(
        [weak, tab](bool ok, const std::vector<std::string>& paths) {
            std::shared_ptr<standalone_gui_t> self = weak.lock();
            if (!ok || paths.empty() || !self || paths.front().empty()) return;
            const std::string& path = paths.front();
            self->media_file_dialog_last_dir = folder_of(path);
            // Only the receive tab goes to the receiver; any other tab value loads into the
            // transmitter's player. In both cases the last file is stored before the load, and the
            // player state is refreshed after it.
            if (tab == current_tab_receive) {
                self->rc_video_player_last_file = path;
                self->receiver.load_video_file(path);
                self->update_rc_video_player_state();
            } else {
                self->tr_video_player_last_file = path;
                self->transmitter.load_video_file(path);
                self->update_tr_video_player_state();
            }
        },
        options, overlay.get_hwnd());
}
