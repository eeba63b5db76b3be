// The transmitter's keys in the program's settings file, and the texts and
// lists of the settings page. GUI thread only.
#include <cctype>
#include <charconv>
#include <stdexcept>

#include "foundation/json_integer.h"
#include "foundation/text.h"
#include "transmitter/saved_login.h"
#include "transmitter/transmitter_processor.h"

using nlohmann::json;

namespace {

// The session password in the settings file: the saved login's scrambled
// form, in base64, behind this mark. A value without the mark is taken as
// the plain password it is.
constexpr std::string_view scrambled_mark = "scrambled:";

std::string stored_session_password(const std::string& plain) {
    if (plain.empty()) return std::string();
    const std::string scrambled = scramble_saved_password(plain);
    return std::string(scrambled_mark) +
           shared::base64_encode(scrambled.data(), static_cast<int32_t>(scrambled.size()));
}

std::string plain_session_password(const std::string& stored) {
    if (stored.compare(0, scrambled_mark.size(), scrambled_mark) != 0) return stored;
    return unscramble_saved_password(shared::base64_decode(stored.substr(scrambled_mark.size())));
}

// The decimal number at the start of `text` after white space ("0.25 sec"
// gives 0.25), read alike in every locale. Throws std::invalid_argument when
// there is none and std::out_of_range when it does not fit a double.
double leading_number(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i < text.size() && text[i] == '+') ++i;
    double value = 0.0;
    const char* begin = text.data() + i;
    const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range)
        throw std::out_of_range("\"latency\" is out of range: \"" + text + "\"");
    if (ec != std::errc() || end == begin)
        throw std::invalid_argument("\"latency\" does not start with a number: \"" + text + "\"");
    return value;
}

}  // namespace

void transmitter_processor_t::read_settings(const json& s) {
    // Missing: none.
    const auto midi = s.find("midi_input_uid");
    set_midi_input(midi != s.end() ? shared::json_integer<int32_t>(*midi, "midi_input_uid") : 0);
    if (auto it = s.find("audio_sync_mode"); it != s.end()) set_audio_sync_mode(it->get<bool>());
    if (auto it = s.find("audio_repeat_mode"); it != s.end()) set_audio_repeat_mode(it->get<bool>());

    const std::string password = plain_session_password(s.value("tr_session_password", std::string()));
    const bool password_on = s.value("tr_session_password_on", false);
    set_session_password(password, password_on);

    const std::string latency = s.value("latency", std::string());
    if (!latency.empty()) set_latency(leading_number(latency));

    const std::string name = s.value("session_name", std::string());
    if (!name.empty() && !is_streaming() && name != get_session_name()) {
        set_session_name(name);
        // The password's digest is made with the session id, which follows
        // the name: the one made above belonged to the previous name.
        set_session_password(password, password_on);
    }

    const std::string quality = s.value("quality", std::string());
    if (!quality.empty()) {
        if (const auto options = quality_options()) {
            for (size_t i = 0; i < options->options.size(); ++i) {
                if (options->options[i].to_text() != quality) continue;
                quality_index_ = static_cast<int32_t>(i);
                break;
            }
        }
    }

    if (auto it = s.find("current_audio_file"); it != s.end())
        set_current_audio_file(shared::json_integer<int32_t>(*it, "current_audio_file"));
    if (auto it = s.find("audio_files_list"); it != s.end()) {
        // Element by element; a shorter list leaves the later slots' paths.
        if (!it->is_array()) (void)it->get<std::vector<std::string>>();  // the library's type error
        for (size_t i = 0; i < it->size() && i < static_cast<size_t>(audio_slot_count); ++i)
            set_audio_files_list_entry(static_cast<int32_t>(i), (*it)[i].get<std::string>());
    }

    if (auto it = s.find("transmit_wallclock_timecode"); it != s.end() && it->is_boolean())
        transmit_wallclock_timecode_ = it->get<bool>();
    // Stored as it stands: the sync time base is not restarted.
    if (auto it = s.find("session_start_time_sec"); it != s.end() && it->is_number())
        session_start_time_sec_ = it->get<double>();
}

void transmitter_processor_t::write_settings(json& s) {
    if (!s.is_object()) s = json::object();
    s["session_name"] = get_session_name();
    s["latency"] = latency_text();
    s["quality"] = quality_text();
    s["tr_session_password"] = stored_session_password(session_password());
    s["tr_session_password_on"] = is_session_password_enabled();
    s["audio_files_list"] = audio_files_list_json();
    s["audio_sync_mode"] = audio_sync_mode();
    s["audio_repeat_mode"] = audio_repeat_mode();
    s["current_audio_file"] = current_audio_file();
    s["session_start_time_sec"] = session_start_time_sec();
    s["midi_input_uid"] = midi_input_key();
    s["transmit_wallclock_timecode"] = transmit_wallclock_timecode();
}

std::string transmitter_processor_t::latency_text() {
    // "%f" of the C locale: six decimals (room for the largest double).
    char buf[400];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, get_latency(), std::chars_format::fixed, 6);
    std::string text = ec == std::errc() ? std::string(buf, end) : std::string("0");
    if (text.find('.') != std::string::npos) {
        while (!text.empty() && text.back() == '0') text.pop_back();
        if (!text.empty() && text.back() == '.') text.pop_back();
    }
    return text + " sec";
}

std::string transmitter_processor_t::quality_text() {
    const auto options = quality_options();
    const int32_t q = quality_index_.load();
    if (!options || q < 0 || q >= static_cast<int32_t>(options->options.size())) return std::string();
    return options->options[static_cast<size_t>(q)].to_text();
}

json transmitter_processor_t::quality_list_json() {
    const auto options = quality_options();
    if (!options || options->options.empty()) return nullptr;
    json list = json::array();
    for (size_t i = 0; i < options->options.size(); ++i)
        list.push_back({{"element_name", options->options[i].to_text()}, {"element_value", static_cast<int32_t>(i)}});
    return list;
}

json transmitter_processor_t::recent_sessions_json() {
    const std::vector<std::string> names = recent_sessions_copy();
    if (names.empty()) return nullptr;
    return names;
}

void transmitter_processor_t::send_channel_names() {
    if (const auto client = get_ws_client()) client->send_p2s_channel_names(channel_names());
}

void transmitter_processor_t::send_channel_label(int32_t index, const std::string& label) {
    const auto client = get_ws_client();
    if (!client) return;
    channel_name_t entry;
    entry.name = label;
    entry.index = index;
    client->send_p2s_channel_names({entry});
}
