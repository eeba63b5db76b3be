// The controller's settings file: the view state beside the mixer's, the
// transmitter's and the receiver's keys, in one JSON object.
#include <sys/stat.h>

#include <sstream>

#include "foundation/file_helpers.h"
#include "foundation/logger.h"
#include "gui/standalone_gui.h"
#include "mixer/channels_mixer.h"
#include "receiver/receiver_processor.h"
#include "transmitter/transmitter_processor.h"

using nlohmann::json;

namespace {

// One key of the view state: applied only when present with its own type.
template <class T, class Check>
void read_key(const json& s, const char* key, Check is_type, T& target) {
    auto it = s.find(key);
    if (it == s.end()) return;
    if (!is_type(*it)) {
        lgr_error(lgr_area_fs, "standalone_gui_t::read_settings_from_file - key \"%s\" has the wrong type, skipped",
                  key);
        return;
    }
    target = it->get<T>();
}

bool is_bool(const json& j) { return j.is_boolean(); }
bool is_string(const json& j) { return j.is_string(); }
bool is_object(const json& j) { return j.is_object(); }
bool is_integer(const json& j) { return j.is_number_integer(); }

}  // namespace

void standalone_gui_t::read_settings_from_file(const std::string& path, bool with_gui) {
    // Only a regular file of a sane size is read: a folder, a named pipe or
    // a link to a device in its place must neither stop nor hang the start.
    std::string text;
    const shared::settings_read_e read = shared::read_settings_file(path, text);
    if (read == shared::settings_read_e::missing) {
        // A first start.
        start_without_settings();
        return;
    }
    if (read != shared::settings_read_e::ok || text.empty()) {
        const bool odd = read == shared::settings_read_e::not_regular || read == shared::settings_read_e::too_large;
        const std::string why = odd ? shared::settings_read_text(read) : "it is empty or could not be read";
        if (unreadable_once_.first())
            lgr_error(lgr_area_fs, "standalone_gui_t::read_settings_from_file - Can't read file properly: %s: %s",
                      path.c_str(), why.c_str());
        settings_file_unusable(path, why, with_gui);
        return;
    }
    json settings;
    try {
        settings = json::parse(text);
    } catch (const std::exception& e) {
        if (bad_json_once_.first())
            lgr_error(lgr_area_exception, "standalone_gui_t::read_settings_from_file - Bad settings file: %s\n",
                      e.what());
        settings_file_unusable(path, "it is not valid JSON", with_gui);
        return;
    }
    if (!settings.is_object()) {
        if (not_object_once_.first())
            lgr_error(lgr_area_fs, "standalone_gui_t::read_settings_from_file - the settings file holds no object");
        settings_file_unusable(path, "it holds no settings", with_gui);
        return;
    }

    // Each part on its own: a part that stops half way (a bad value) keeps
    // what it read, and the next parts are still read.
    auto part = [&](const char* name, lgr_once_t& once, const std::function<void()>& read) {
        try {
            read();
        } catch (const std::exception& e) {
            if (once.first())
                lgr_error(lgr_area_exception, "standalone_gui_t::read_settings_from_file - Bad %s settings: %s", name,
                          e.what());
        }
    };
    part("mixer", mixer_part_once_, [&] { mixer.read_settings(settings); });
    part("transmitter", transmitter_part_once_, [&] { transmitter.read_settings(settings); });
    part("receiver", receiver_part_once_, [&] { receiver.read_settings(settings); });

    if (with_gui) apply_gui_keys(settings);
}

void standalone_gui_t::start_without_settings() {
    if (mixer.channel_count(current_tab_transmit) == 0) mixer.add_tr_channels(1);
    mixer.select_default_devices();
}

// A file that cannot be used applies nothing. At start the program would
// otherwise come up with no channel and no device: it starts as on a first
// start instead, and the file is set aside so that the save at exit does not
// put the only copy of the user's settings out of reach.
void standalone_gui_t::settings_file_unusable(const std::string& path, const std::string& why, bool at_start) {
    std::string text;
    if (at_start) {
        shared::settings_set_aside_t aside =
            shared::set_aside_unusable_settings_file("standalone_gui_t::read_settings_from_file", path, why);
        text = std::move(aside.notice);
        if (aside.left_in_place) keep_settings_file_ = true;
        start_without_settings();
    } else {
        text = "The settings file " + path + " could not be used: " + why + ". Nothing was changed.";
    }
    show_warning_box("Settings not read", text);
}

void standalone_gui_t::apply_gui_keys(const json& s) {
    int64_t tab = current_tab;
    read_key(s, "current_tab", is_integer, tab);
    if (tab == current_tab_transmit || tab == current_tab_receive)
        current_tab = static_cast<int32_t>(tab);
    else
        lgr_error(lgr_area_fs, "standalone_gui_t::read_settings_from_file - \"current_tab\" %lld is no tab, skipped",
                  static_cast<long long>(tab));
    read_key(s, "mixer_panel_collapsed", is_bool, mixer_panel_collapsed);
    read_key(s, "status_panel_collapsed", is_bool, status_panel_collapsed);
    read_key(s, "tr_video_player_last_file", is_string, tr_video_player_last_file);
    read_key(s, "rc_video_player_last_file", is_string, rc_video_player_last_file);
    read_key(s, "media_file_dialog_last_dir", is_string, media_file_dialog_last_dir);
    read_key(s, "audio_panel_collapsed", is_bool, audio_panel_collapsed);
    read_key(s, "tr_users_panel_collapsed", is_bool, tr_users_panel_collapsed);
    read_key(s, "video_panel_collapsed", is_bool, video_panel_collapsed);
    read_key(s, "midi_panel_collapsed", is_bool, midi_panel_collapsed);
    read_key(s, "rc_video_window", is_object, rc_video_window_placement);
    read_key(s, "rc_video_file_last_offset", is_integer, rc_video_file_last_offset);
    read_key(s, "tr_video_window", is_object, tr_video_window_placement);
}

void standalone_gui_t::add_gui_keys(json& s) const {
    s["tr_video_window"] = tr_video_window_placement;
    s["rc_video_window"] = rc_video_window_placement;
    s["tr_video_player_last_file"] = tr_video_player_last_file;
    s["rc_video_player_last_file"] = rc_video_player_last_file;
    s["media_file_dialog_last_dir"] = media_file_dialog_last_dir;
    s["rc_video_file_last_offset"] = rc_video_offset_to_save();
    s["current_tab"] = current_tab;
    s["midi_panel_collapsed"] = midi_panel_collapsed;
    s["audio_panel_collapsed"] = audio_panel_collapsed;
    s["video_panel_collapsed"] = video_panel_collapsed;
    s["mixer_panel_collapsed"] = mixer_panel_collapsed;
    s["status_panel_collapsed"] = status_panel_collapsed;
    s["tr_users_panel_collapsed"] = tr_users_panel_collapsed;
}

void standalone_gui_t::save_own_settings_file() {
    if (keep_settings_file_) {
        lgr_message(lgr_area_fs, "standalone_gui_t::save_own_settings_file - %s is left as it was, not written",
                    setup_.settings_path.c_str());
        return;
    }
    save_settings_to_file(setup_.settings_path, true);
}

void standalone_gui_t::save_settings_to_file(const std::string& path, bool with_gui) {
    if (path.empty()) return;
    // nlohmann's object is a sorted map: the keys come out in byte order.
    json settings = json::object();
    receiver.write_settings(settings);
    transmitter.write_settings(settings);
    mixer.write_settings(settings);
    if (with_gui) add_gui_keys(settings);

    std::string text;
    try {
        text = settings.dump(4, ' ', false, json::error_handler_t::replace);
    } catch (const std::exception& e) {
        if (write_failed_once_.first())
            lgr_error(lgr_area_fs, "standalone_gui_t::save_settings_to_file - Can't write file properly: %s", e.what());
        return;
    }
    // The transmitter's part holds the scrambled session password: the file
    // is the user's alone.
    shared::create_directories_to_file(path);
    std::string error;
    if (!shared::write_file_replacing(path, text, S_IRUSR | S_IWUSR, error) && write_failed_once_.first())
        lgr_error(lgr_area_fs, "standalone_gui_t::save_settings_to_file - Can't write file properly: %s",
                  error.c_str());
}
