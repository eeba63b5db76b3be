/*
 * Builds each JSON message the transmitter's connection sends. Every builder starts from
 * message_of, which seeds an object holding only "message_type", then adds its own fields and
 * returns the object, leaving serialization to ws_compact or ws_indented. The builders share no
 * state and can be called in any order.
 */
#include "service/tx_client/ws_tx_messages.h"

#include <cstdio>

#include "foundation/text.h"

namespace {

// Every builder passes its own name without "_json" as `type`; for example, p2s_mute_json sends
// "p2s_mute".
nlohmann::json message_of(const char* type)
{
    nlohmann::json m = nlohmann::json::object();
    m["message_type"] = type;
    return m;
}

}  // namespace

nlohmann::json p2s_output_json(const shared::output_t& output)
{
    nlohmann::json m = message_of("p2s_output");
    // The flags go out as the text from shared::u64_to_hex rather than as a JSON number. A reader
    // that parses numbers as doubles would keep integers exactly only up to 2^53.
    m["output"] = {
        {"id", output.id},
        {"base_num", output.base_num},
        {"num_channels", output.num_channels},
        {"name", output.name},
        {"flags", shared::u64_to_hex(output.flags)},
    };
    return m;
}

nlohmann::json p2s_audio_format_json(const audio_format_t& format, const std::vector<channel_name_t>& names)
{
    nlohmann::json m = message_of("p2s_audio_format");
    std::string codec(audio_codec_name(format.codec));
    // Only the codec name is replaced here; every other field is still sent as given.
    if (codec.empty()) {
        std::fprintf(stderr, "error: SharedData::get_codec_int_name new codec ?\n");
        codec = "raw";
    }
    m["sample_rate"] = format.sample_rate;
    m["bit_depth"] = format.bit_depth;
    m["is_float"] = format.is_float;
    m["num_channels"] = format.num_channels;
    m["codec"] = codec;
    m["bitrate"] = format.bitrate;
    // Like the output flags, the channel mask is sent as hex text.
    m["channel_mask"] = shared::u64_to_hex(format.channel_mask);
    if (!names.empty()) {
        nlohmann::json list = nlohmann::json::array();
        // Only the names are sent here, in list order, and each entry's index is dropped.
        // p2s_channel_names_json sends both.
        for (const auto& n : names) list.push_back(n.name);
        m["channel_names"] = std::move(list);
    }
    return m;
}

nlohmann::json p2s_transport_json(const transport_state_t& state)
{
    nlohmann::json m = message_of("p2s_transport");
    m["is_transport_control_allowed"] = state.is_transport_control_allowed;
    m["is_transport_started"] = state.is_transport_started;
    m["transport_pos"] = state.transport_pos;
    return m;
}

nlohmann::json p2s_session_name_json(const std::string& name)
{
    nlohmann::json m = message_of("p2s_session_name");
    m["session_name"] = name;
    return m;
}

nlohmann::json p2s_latency_json(double seconds)
{
    nlohmann::json m = message_of("p2s_latency");
    m["latency"] = seconds;
    return m;
}

nlohmann::json p2s_set_password_json(const std::string& enc_pwd)
{
    nlohmann::json m = message_of("p2s_set_password");
    m["enc_pwd"] = enc_pwd;
    return m;
}

nlohmann::json p2s_chat_request_authorization_json(bool request_authorization, bool user_initiated)
{
    nlohmann::json m = message_of("p2s_chat_request_authorization");
    m["request_authorization"] = request_authorization;
    m["user_initiated"] = user_initiated;
    return m;
}

nlohmann::json p2s_disable_remote_recorder_json(bool value, bool user_initiated)
{
    nlohmann::json m = message_of("p2s_disable_remote_recorder");
    m["value"] = value;
    m["user_initiated"] = user_initiated;
    return m;
}

nlohmann::json p2s_mute_json(bool is_muted)
{
    nlohmann::json m = message_of("p2s_mute");
    m["is_muted"] = is_muted;
    return m;
}

nlohmann::json p2s_channel_names_json(const std::vector<channel_name_t>& names)
{
    nlohmann::json m = message_of("p2s_channel_names");
    nlohmann::json list = nlohmann::json::array();
    // An empty vector still sends "channel_names": []. p2s_audio_format_json instead leaves the
    // key out.
    for (const auto& n : names) list.push_back({{"index", n.index}, {"name", n.name}});
    m["channel_names"] = std::move(list);
    return m;
}

nlohmann::json p2s_stream_name_json(const std::string& name)
{
    nlohmann::json m = message_of("p2s_stream_name");
    m["stream_name"] = name;
    return m;
}

nlohmann::json p2s_clines_user_limit_json(int32_t limit)
{
    nlohmann::json m = message_of("p2s_clines_user_limit");
    // For example, 8 sends "command":"set" with "limit":8, while 0 or -3 sends only
    // "command":"default".
    if (limit > 0) {
        m["command"] = "set";
        m["limit"] = limit;
    } else {
        m["command"] = "default";
    }
    return m;
}

nlohmann::json p2s_measure_latency_json(int64_t sec, int64_t nsec, int64_t now_us)
{
    nlohmann::json m = message_of("p2s_measure_latency");
    m["sec"] = sec;
    m["nsec"] = nsec;
    // The remainder is in microseconds, so it is multiplied by 1000 to give nanoseconds. For
    // example, now_us 2500000 gives plg_sec 2 and plg_nsec 500000000.
    m["plg_sec"] = now_us / 1000000;
    m["plg_nsec"] = (now_us % 1000000) * 1000;
    return m;
}

// This message and a2s_chat_list_users carry nothing but "message_type".
nlohmann::json p2s_video_was_sought_json()
{
    return message_of("p2s_video_was_sought");
}

nlohmann::json a2s_chat_list_users_json()
{
    return message_of("a2s_chat_list_users");
}
