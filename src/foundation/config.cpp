#include "foundation/config.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include <juce_core/juce_core.h>
#include <nlohmann/json.hpp>

#include "foundation/file_helpers.h"
#include "foundation/json_file.h"
#include "foundation/json_integer.h"
#include "foundation/logger.h"
#include "foundation/presenter.h"
#include "foundation/user_folders.h"

namespace {

std::string with_trailing_slash(std::string path) {
    if (path.empty() || path.back() != '/') path += '/';
    return path;
}

// Not JUCE's application-data location: it reads ~/.config/user-dirs.dirs
// whole, without a bound, so a named pipe there held the start and a link
// to /dev/zero filled the memory.
juce::File app_folder_file(const std::string& app_id) {
    return juce::File(juce::String::fromUTF8((shared::user_app_data_folder() + "/" + app_id).c_str()));
}

// "lgr_area" takes a hex text, a boolean, an integer (low 32 bits) or a
// floating-point number truncated toward zero; anything else is the
// library's type error.
uint32_t read_area(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::string: return lgr_area_from_text(v.get<std::string>());
        case nlohmann::json::value_t::boolean: return v.get<bool>() ? 1u : 0u;
        case nlohmann::json::value_t::number_integer: return static_cast<uint32_t>(v.get<int64_t>());
        case nlohmann::json::value_t::number_unsigned: return static_cast<uint32_t>(v.get<uint64_t>());
        case nlohmann::json::value_t::number_float: {
            const double d = std::trunc(v.get<double>());
            // Outside the 64-bit range the truncation has no defined value; keep the bits we can.
            if (!(d >= -9.2e18 && d <= 9.2e18)) return 0;
            return static_cast<uint32_t>(static_cast<int64_t>(d));
        }
        default: return static_cast<uint32_t>(v.get<double>());  // raises "type must be number, but is ..."
    }
}

// An integer key as `value` reads it, but a number that does not fit is an
// error of the file, not an undefined conversion.
int32_t int_value(const nlohmann::json& j, const char* key, int32_t fallback) {
    if (!j.is_object() || !j.contains(key)) return j.value(key, fallback);  // raises the library's error on a non-object
    return shared::json_integer<int32_t>(j[key], key);
}

void read_keys(const nlohmann::json& j, config_t& c) {
    if (j.is_object() && j.contains("hostname"))
        c.host = j["hostname"].get<std::string>();
    else if (j.is_object() && j.contains("host"))
        c.host = j["host"].get<std::string>();
    c.use_https = j.value("use_https", c.use_https);
    c.port = int_value(j, "port", c.use_https ? 443 : 80);
    c.always_keep_signed_in = j.value("always_keep_signed_in", c.always_keep_signed_in);
    c.additional_server = j.value("additional_server", c.additional_server);
    c.lgr_file_folder = j.value("lgr_file_folder", c.lgr_file_folder);
    c.lgr_file = j.value("lgr_file", c.lgr_file);
    if (j.contains("lgr_area")) c.lgr_area = read_area(j["lgr_area"]);
    if (j.contains("lgr_lod") && j["lgr_lod"].is_string())
        c.lgr_lod = lgr_level_from_text(j["lgr_lod"].get<std::string>());
    else
        c.lgr_lod = int_value(j, "lgr_lod", c.lgr_lod);
    c.sync = j.value("sync", c.sync);
    c.expose_latency_to_daw = j.value("expose_latency_to_daw", c.expose_latency_to_daw);
    c.midi_latency = j.value("midi_latency", c.midi_latency);
    c.mtc_daw_out = j.value("mtc_daw_out", c.mtc_daw_out);
    c.mtc_averaging = j.value("mtc_averaging", c.mtc_averaging);
    c.video_player_loop_button = j.value("video_player_loop_button", c.video_player_loop_button);
    c.asio_enum_device_validation = j.value("asio_enum_device_validation", c.asio_enum_device_validation);
    c.audio_clock_drift_compensation = j.value("audio_clock_drift_compensation", c.audio_clock_drift_compensation);
    c.gather_telemetry = j.value("gather_telemetry", c.gather_telemetry);
}

}  // namespace

config_t& app_config() {
    static config_t instance;
    return instance;
}

std::string app_data_folder(const std::string& app_id) {
    return with_trailing_slash(app_folder_file(app_id).getFullPathName().toStdString());
}

std::string app_log_folder(const std::string& app_id) { return app_data_folder(app_id) + "Logs/"; }

config_t config_t::read_from_text(const std::string& app_id, const std::string& text, const std::string& path) {
    config_t c;
    c.app_id = app_id;
    c.lgr_file_folder = app_log_folder(app_id);
    if (text.empty()) return c;
    try {
        const nlohmann::json j = nlohmann::json::parse(text);
        read_keys(j, c);
    } catch (const std::exception& e) {
        // The log does not exist yet: report on stderr and to the user.
        fprintf(stderr, "config_t::read_from_file exception during reading file: %s and parsing JSON, it says: %s\n",
                path.c_str(), e.what());
        shared::presenter().show_message(
            "Config read error!",
            "config_t::read_from_file exception during reading file : " + path + " and parsing JSON, it says : " +
                e.what(),
            shared::message_kind_e::error);
    }
    return c;
}

namespace {

// A file that is there and cannot be read as a configuration: reported as
// a broken one is, and the defaults are kept.
void report_unread_config(const std::string& path, const std::string& why) {
    fprintf(stderr, "config_t::read_from_file cannot read file: %s, %s; the defaults are kept\n", path.c_str(),
            why.c_str());
    shared::presenter().show_message(
        "Config read error!", "config_t::read_from_file cannot read file : " + path + ", " + why + "; the defaults are kept",
        shared::message_kind_e::error);
}

}  // namespace

config_t config_t::read_from_file(const std::string& app_id) {
    const juce::File folder = app_folder_file(app_id);
    folder.createDirectory();
    folder.getChildFile("Logs").createDirectory();
    const std::string path = folder.getChildFile("config.json").getFullPathName().toStdString();
    // Only a regular file of a sane size: a named pipe or a link to a device
    // in its place must not hold the start or fill the memory.
    std::string text;
    const shared::settings_read_e read = shared::read_settings_file(path, text);
    if (read != shared::settings_read_e::ok && read != shared::settings_read_e::missing)
        report_unread_config(path, shared::settings_read_text(read));
    return read_from_text(app_id, text, path);
}
