// The receive tab's JSON values and the receiver's part of the GUI settings.
#include <cstdio>

#include "foundation/logger.h"
#include "receiver/receiver_processor.h"

namespace {

// Raw audio shows its bit depth after the codec name. Any other codec shows its bitrate in whole
// Kbps, truncated, not rounded: 128000 gives "128 Kbps" and 96500 gives "96 Kbps".
std::string codec_text(const audio_format_t& f) {
    std::string text = get_codec_human_name(f.codec);
    if (f.codec == audio_codec_raw) return text + " " + std::to_string(f.bit_depth);
    return text + " " + std::to_string(static_cast<int64_t>(f.bitrate / 1000.0)) + " Kbps";
}

// The %f text of the kHz value is cut one digit after the dot, not rounded: 44100 gives
// "44.100000", kept as "44.1 kHz", and 47999 gives "47.9 kHz". A text without a dot, such as
// "nan", is kept whole.
std::string sample_rate_text(double rate) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", rate / 1000.0);
    std::string text(buf);
    const size_t dot = text.find('.');
    if (dot != std::string::npos && dot + 2 <= text.size()) text.resize(dot + 2);
    return text + " kHz";
}

// Rounded to two decimals by printf, so 0.1234 seconds gives "0.12 sec".
std::string latency_text(double seconds) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f sec", seconds);
    return buf;
}

// Builds one popup item in the {element_name, element_value} shape that every list in this file
// sends to the page.
nlohmann::json entry(const nlohmann::json& name, const nlohmann::json& value) {
    return {{"element_name", name}, {"element_value", value}};
}

}  // namespace

// Gives an empty string when the session has no client.
std::string receiver_processor_t::selected_stream_id(int32_t session) const {
    auto client = session_client(session);
    return client ? client->get_output_id() : std::string();
}

// Gives JSON null, not an empty array, when there is no client or the client reports no outputs.
// Otherwise it gives one item per output, with the output's name as label and its id as value.
nlohmann::json receiver_processor_t::available_streams_json(int32_t session) const {
    auto client = session_client(session);
    if (!client) return nullptr;
    const auto outputs = client->get_outputs();
    if (outputs.empty()) return nullptr;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& o : outputs) list.push_back(entry(o->name, o->id));
    return list;
}

// The left-hand text comes from the first case that matches, in this order. A session that is
// streaming, muted by the transmitter and stalled shows the mute text. A session that matches no
// case, for example not streaming, not inactive and without error, gets an empty text.
nlohmann::json receiver_processor_t::session_status_json(int32_t session) {
    const rc_session_status_t s = session_status(session);
    const std::string color = session_color(static_cast<uint32_t>(session));
    std::string text;
    if (rc_session_waits_for_password(s))
        text = "Waiting for Password ...";
    else if (rc_session_waits_for_approval(s))
        text = "Connected to Session. Please Wait for Approval from Remote Transmitter";
    else if (s.streaming && s.muted_by_transmitter)
        text = "No Streaming. Waiting for Stream to Start ...";
    else if (s.streaming && s.audio_stalled)
        text = "No Audio. Waiting for Stream to Resume ...";
    else if (s.streaming)
        text = "Connected";
    else if (s.inactive && s.unreachable)
        text = s.status_text;  // "No internet connection", "Server error", ...
    else if (s.inactive)
        text = "Inactive Link. No stream on this link or stream has not started yet";
    else if (s.error)
        text = s.status_text;
    // The colours flip only on the exact text "Connected": the panel becomes transparent and the
    // text takes the session colour. Every other state, including the empty text, shows a panel in
    // the session colour with dark text. The session colour is empty when the session holds no
    // colour slot.
    const bool connected = text == "Connected";
    nlohmann::json j = nlohmann::json::object();
    j["available_streams"] = available_streams_json(session);
    j["codec_name"] = codec_text(s.audio_format);
    j["host_name"] = s.host;
    j["info_message_background_color"] = connected ? std::string("#00000000") : color;
    j["info_message_color"] = connected ? color : std::string("#1D1D1D");
    j["info_message_text_left"] = text;
    j["info_message_text_right"] =
        s.remote_recorder_disabled ? std::string("Remote recording disabled by transmitter") : std::string();
    j["latency"] = latency_text(s.latency);
    j["sample_rate"] = sample_rate_text(s.audio_format.sample_rate);
    j["selected_audio_stream"] = selected_stream_id(session);
    j["session_color"] = color;
    j["session_name"] = s.session_name;
    j["session_unique_id"] = static_cast<uint32_t>(session);
    j["stream_muted"] = s.muted;
    j["streams_num"] = s.num_streams;
    return j;
}

nlohmann::json receiver_processor_t::sessions_status_json() {
    nlohmann::json list = nlohmann::json::array();
    // Holds one status object per session id, in the order session_ids gives.
    for (int32_t id : base_rc_processor_t::session_ids()) list.push_back(session_status_json(id));
    return list;
}

// With with_none set, a "None" item with value 0 comes first. Sessions without a client are left
// out, so this list can be shorter than sessions_status_json.
nlohmann::json receiver_processor_t::sessions_list_json(bool with_none) const {
    nlohmann::json list = nlohmann::json::array();
    if (with_none) list.push_back(entry("None", 0));
    for (int32_t id : base_rc_processor_t::session_ids())
        if (session_client(id)) list.push_back(entry(base_rc_processor_t::session_name(id), id));
    return list;
}

// Each session with a client appears as a header row valued "DISABLED", followed by its outputs
// indented by two spaces. An output's value joins the session id and the output id with an
// underscore: session 3 with output "a1" gives "3_a1". These values are strings, unlike the
// integer keys of midi_outputs_json.
nlohmann::json receiver_processor_t::midi_sources_json() const {
    nlohmann::json list = nlohmann::json::array();
    list.push_back(entry("None", "0"));
    for (int32_t id : base_rc_processor_t::session_ids()) {
        auto client = session_client(id);
        if (!client) continue;
        list.push_back(entry(base_rc_processor_t::session_name(id), "DISABLED"));
        for (const auto& o : client->get_outputs())
            list.push_back(entry("  " + o->name, std::to_string(id) + "_" + o->id));
    }
    return list;
}

// "None" with value 0 always comes first, and without a MIDI manager it is the whole list. Each
// endpoint's value is its integer key, the same key that is stored as midi_output_uid.
nlohmann::json receiver_processor_t::midi_outputs_json() const {
    nlohmann::json list = nlohmann::json::array();
    list.push_back(entry("None", 0));
    if (!midi_manager_) return list;
    for (int32_t key : mdm_output_endpoint_keys(midi_manager_))
        list.push_back(entry(mdm_endpoint_name_from_key(midi_manager_, key), key));
    return list;
}

nlohmann::json receiver_processor_t::mtcg_fps_list_json() const {
    nlohmann::json list = nlohmann::json::array();
    // Lists the mtc_fps_t values 0 to 3, each with its user string as label and its number as
    // value.
    for (int i = 0; i < 4; ++i) list.push_back(entry(mtc_user_string_from_fps(static_cast<mtc_fps_t>(i)), i));
    return list;
}

// Gives null when there are no recent sessions. Only the names are sent; the links are not.
nlohmann::json receiver_processor_t::recent_sessions_json() const {
    const auto recent = recent_sessions();
    if (recent.empty()) return nullptr;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [name, link] : recent) list.push_back(name);
    return list;
}

// --- the settings part ---

namespace {

// A key of the expected kind, else (logged) nothing.
const nlohmann::json* typed(const nlohmann::json& j, const char* key, bool (nlohmann::json::*is)() const noexcept) {
    // A missing key is silent, and only a present key of the wrong type is logged. The returned
    // pointer points into j and is valid only as long as j is.
    auto it = j.find(key);
    if (it == j.end()) return nullptr;
    if (!((*it).*is)()) {
        lgr_error(lgr_area_info, "receiver_processor_t::read_settings - \"%s\" has the wrong type, kept", key);
        return nullptr;
    }
    return &*it;
}

}  // namespace

// Each key is applied on its own. A wrongly typed key keeps the current value. A missing key keeps
// it too, except for the two output uids, which are reset to none, and the video start timecode,
// which is cleared.
void receiver_processor_t::read_settings(const nlohmann::json& j) {
    if (!j.is_object()) {
        lgr_error(lgr_area_info, "receiver_processor_t::read_settings - the settings part is no object, ignored");
        return;
    }
    {
        // Three cases: an integer selects that port, an absent key resets the port to none (0),
        // and a key of another type keeps the current port.
        const nlohmann::json* v = typed(j, "midi_output_uid", &nlohmann::json::is_number_integer);
        if (v != nullptr || !j.contains("midi_output_uid"))
            set_midi_output(v != nullptr ? static_cast<int32_t>(v->get<int64_t>()) : 0);
    }
    // When "mtcg" is missing or is not an object, the time-code settings and their port stay as
    // they are. Inside the block, each field starts from the current mtc_settings() value and is
    // replaced only by a valid entry.
    if (const nlohmann::json* m = typed(j, "mtcg", &nlohmann::json::is_object)) {
        mtc_settings_t s = mtc_settings();
        if (const auto* v = typed(*m, "is_on", &nlohmann::json::is_boolean)) s.is_on = v->get<bool>();
        if (const auto* v = typed(*m, "fps", &nlohmann::json::is_string)) {
            // A negative result means the string names no known rate, so the current rate stays.
            const int32_t fps = mtc_fps_from_user_string(v->get<std::string>());
            if (fps < 0)
                lgr_error(lgr_area_info, "receiver_processor_t::read_settings - unknown \"fps\" %s, kept",
                          v->get<std::string>().c_str());
            else
                s.fps = static_cast<mtc_fps_t>(fps);
        }
        if (const auto* v = typed(*m, "offset_frames", &nlohmann::json::is_number_integer))
            s.offset_frames = static_cast<int32_t>(v->get<int64_t>());
        if (const auto* v = typed(*m, "output", &nlohmann::json::is_string)) {
            const int32_t out = mtc_output_from_string(v->get<std::string>());
            if (out < 0)
                lgr_error(lgr_area_info, "receiver_processor_t::read_settings - unknown \"output\" %s, kept",
                          v->get<std::string>().c_str());
            else
                s.output = static_cast<mtc_output_t>(out);
        }
        // All fields are applied in one call, before the generator's port is chosen.
        set_mtc_settings(s);
        // Follows the same three cases as midi_output_uid: an integer selects, absence resets to
        // 0, and another type keeps the current port.
        const nlohmann::json* port = typed(*m, "mtcg_output_uid", &nlohmann::json::is_number_integer);
        if (port != nullptr || !m->contains("mtcg_output_uid"))
            set_mtcg_output(port != nullptr ? static_cast<int32_t>(port->get<int64_t>()) : 0);
    }
    // The override is always set. A settings part without a string here therefore clears any
    // earlier user timecode.
    std::optional<timecode_t> override_tc;
    if (const auto* v = typed(j, "video_file_start_timecode_overridden_by_user", &nlohmann::json::is_string))
        override_tc = timecode_from_string(v->get<std::string>());
    video_hooks().set_file_start_timecode_override(override_tc);
}

void receiver_processor_t::write_settings(nlohmann::json& j) {
    try {
        // A j that is not an object is replaced whole, dropping whatever it held. An existing
        // object keeps its other keys, and only these keys are overwritten.
        if (!j.is_object()) j = nlohmann::json::object();
        j["midi_output_uid"] = midi_output_key();
        const mtc_settings_t s = mtc_settings();
        j["mtcg"] = {{"is_on", s.is_on},
                     {"fps", mtc_user_string_from_fps(s.fps)},
                     {"offset_frames", s.offset_frames},
                     {"output", mtc_string_from_output(s.output)},
                     {"mtcg_output_uid", mtcg_output_key()}};
        const std::optional<timecode_t> tc = video_hooks().file_start_timecode_override();
        // An override of exactly 00:00:00:00 with ':' as separator is not written. On the next
        // read the key is absent, so the override becomes none.
        if (tc && !(tc->hours == 0 && tc->minutes == 0 && tc->seconds == 0 && tc->frames == 0 && tc->separator == ':'))
            j["video_file_start_timecode_overridden_by_user"] = timecode_to_string(*tc);
    } catch (const std::exception& e) {
        // An exception is logged and stops the writing, so j keeps the keys written before it.
        lgr_error(lgr_area_info | lgr_area_exception, "receiver_processor_t::write_settings - %s", e.what());
    }
}
