// The JSON text messages the transmitter's connection sends, built field by
// field. nlohmann objects keep their keys sorted, which is the order the
// service expects; floating-point fields are stored as doubles so they are
// written with a fraction ("48000.0"). The caller writes each message
// compact (`dump()`) or indented (`dump(4)`) as its sender says.
//
// Threads: reentrant. Failures: none; `p2s_audio_format_json` writes an
// unknown codec as "raw" after a line on stderr.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codecs/audio_format.h"
#include "service/service_records.h"

// A message as one text frame: compact, or indented by 4 spaces. Text that
// is not valid UTF-8 is written with replacement characters instead of
// throwing.
inline std::string ws_compact(const nlohmann::json& message)
{
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
inline std::string ws_indented(const nlohmann::json& message)
{
    return message.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json p2s_output_json(const shared::output_t& output);
// "channel_names" (the names alone, in list order) only for a non-empty list.
nlohmann::json p2s_audio_format_json(const audio_format_t& format, const std::vector<channel_name_t>& names);
nlohmann::json p2s_transport_json(const transport_state_t& state);
nlohmann::json p2s_session_name_json(const std::string& name);
nlohmann::json p2s_latency_json(double seconds);
nlohmann::json p2s_set_password_json(const std::string& enc_pwd);
nlohmann::json p2s_chat_request_authorization_json(bool request_authorization, bool user_initiated);
nlohmann::json p2s_disable_remote_recorder_json(bool value, bool user_initiated);
nlohmann::json p2s_mute_json(bool is_muted);
// "channel_names": [{"index", "name"}] in list order.
nlohmann::json p2s_channel_names_json(const std::vector<channel_name_t>& names);
nlohmann::json p2s_stream_name_json(const std::string& name);
// "command" "default" for a limit of 0 or less (and no "limit"), else "set".
nlohmann::json p2s_clines_user_limit_json(int32_t limit);
// Echoes the server's sec/nsec and adds the client's wall clock
// (`now_us`, microseconds since 1970) as plg_sec/plg_nsec.
nlohmann::json p2s_measure_latency_json(int64_t sec, int64_t nsec, int64_t now_us);
nlohmann::json p2s_video_was_sought_json();
nlohmann::json a2s_chat_list_users_json();
