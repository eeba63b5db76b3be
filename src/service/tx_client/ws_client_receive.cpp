// ws_client_t: the messages the server sends and what the client does with
// each. Every handler reads all its fields before it acts, so a field of the
// wrong type drops the whole message and nothing half-done stays behind.
#include "service/tx_client/ws_client_impl.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "foundation/log_excerpt.h"
#include "foundation/logger.h"
#include "foundation/text.h"
#include "foundation/time_utils.h"
#include "service/tx_client/ws_tx_messages.h"

namespace {

using json = nlohmann::json;
// Each message type, including the empty type used for unparsable input, gets at most one log line
// per 60 seconds. For example, a line logged at t=100 silences that type until t=160, since
// 160-100 is not below 60.
constexpr int64_t malformed_log_interval_seconds = 60;
// The most channels one output carries.
constexpr int64_t max_output_channels = 128;

// An integer field read as 64 bits, then checked against [lo, hi].
int64_t read_int(const json& m, const char* key, int64_t fallback, int64_t lo, int64_t hi)
{
    // A missing key returns `fallback` as it is, without the range check that a present value
    // gets.
    auto it = m.find(key);
    if (it == m.end()) return fallback;
    if (!it->is_number()) throw ws_bad_value_t(std::string("\"") + key + "\" is not a number");
    int64_t v = 0;
    // The bounds keep the cast defined, since 9.2e18 lies just inside the int64 range. The cast
    // truncates toward zero: 2.9 becomes 2 and -2.9 becomes -2, and only then is [lo, hi] checked.
    if (it->is_number_float()) {
        const double d = it->get<double>();
        if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) throw ws_bad_value_t(std::string("\"") + key + "\" is out of range");
        v = static_cast<int64_t>(d);
    } else if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        throw ws_bad_value_t(std::string("\"") + key + "\" is out of range");
    } else {
        v = it->get<int64_t>();
    }
    if (v < lo || v > hi) throw ws_bad_value_t(std::string("\"") + key + "\" is out of range");
    return v;
}

// A floating field that must be finite and within [lo, hi].
double read_double(const json& m, const char* key, double fallback, double lo, double hi)
{
    // Unlike `read_int`, the fallback here also passes the range check. A present value of the
    // wrong kind, such as a text, makes `value` throw a JSON type error, which `on_message` logs
    // the same way as a range error.
    const double v = m.value(key, fallback);
    if (!std::isfinite(v) || v < lo || v > hi) throw ws_bad_value_t(std::string("\"") + key + "\" is out of range");
    return v;
}

// A decimal number as C writes it, whatever the process locale; 0 for an
// empty, non-numeric or non-finite text.
double decimal_or_zero(const std::string& text)
{
    // `from_chars` accepts neither leading spaces nor a '+', so both are skipped first; " +1.5"
    // yields 1.5. Trailing text is ignored, so "2.5s" yields 2.5. Overflowing text like "1e999"
    // sets `ec` and yields 0.
    const char* first = text.data();
    const char* last = text.data() + text.size();
    while (first != last && shared::is_ascii_space(*first)) ++first;
    if (first != last && *first == '+') ++first;
    double v = 0.0;
    const auto [ptr, ec] = std::from_chars(first, last, v);
    if (ec != std::errc() || ptr == first || !std::isfinite(v)) return 0.0;
    return v;
}

}  // namespace

// Called only with "" or with a type matched in the handler table, so `malformed_logged_at` never
// holds more keys than that table plus one.
void ws_client_t::impl_t::log_malformed(const std::string& type, const char* why, const std::string& payload)
{
    const int64_t now = now_seconds();
    auto it = malformed_logged_at.find(type);
    if (it != malformed_logged_at.end() && now - it->second < malformed_log_interval_seconds) return;
    malformed_logged_at[type] = now;
    lgr_error(lgr_area_websocket, "ws_client_t::on_message - dropped a malformed message (%s): %s: %s\n",
              type.empty() ? "no type" : type.c_str(), why, shared::log_excerpt(payload).c_str());
}

void ws_client_t::impl_t::on_message(const ws_hdl_t&, bool is_text, const std::string& payload)
{
    // Binary messages from the server are ignored without a log line.
    if (!is_text) return;
    // The non-throwing parse marks bad input as discarded. The same log line covers that case and
    // top-level values that are not objects.
    json m = json::parse(payload, nullptr, false);
    if (m.is_discarded() || !m.is_object()) {
        log_malformed("", "not a JSON object", payload);
        return;
    }
    auto type_it = m.find("message_type");
    if (type_it == m.end() || !type_it->is_string()) {
        log_malformed("", "no \"message_type\" text", payload);
        return;
    }
    const std::string type = type_it->get<std::string>();
    // In the order they are matched.
    static const struct {
        std::string_view type;
        void (impl_t::*handler)(const json&);
    } handlers[] = {
        {"s2a_outputs", &impl_t::on_msg_s2a_outputs},
        {"b2s_transport", &impl_t::on_msg_b2s_transport},
        {"s2p_auth", &impl_t::on_msg_s2p_auth},
        {"s2p_mute", &impl_t::on_msg_s2p_mute},
        {"s2p_set_password", &impl_t::on_msg_s2p_set_password},
        {"s2p_latency", &impl_t::on_msg_s2p_latency},
        {"s2p_change_output_id", &impl_t::on_msg_s2p_change_output_id},
        {"s2p_clients_user_limit", &impl_t::on_msg_s2p_clients_user_limit},
        {"s2p_clines_user_limit", &impl_t::on_msg_s2p_clients_user_limit},
        {"s2p_connected_clients", &impl_t::on_msg_s2p_connected_clients},
        {"s2p_measure_latency", &impl_t::on_msg_s2p_measure_latency},
        {"a2s_chat_new_message", &impl_t::on_msg_chat_forward},
        {"s2a_chat_alter_user", &impl_t::on_msg_chat_forward},
        {"s2a_chat_introduce", &impl_t::on_msg_chat_forward},
        {"s2a_chat_new_user", &impl_t::on_msg_chat_forward},
        {"s2a_chat_user_disconnected", &impl_t::on_msg_chat_forward},
        {"s2a_chat_list_users", &impl_t::on_msg_chat_forward},
        {"s2p_chat_request_authorization", &impl_t::on_msg_s2p_chat_request_authorization},
        {"s2p_network_warning", &impl_t::on_msg_s2p_network_warning},
        {"s2a_disable_remote_recorder", &impl_t::on_msg_s2a_disable_remote_recorder},
        {"s2c_marketing_message", &impl_t::on_msg_s2c_marketing_message},
    };
    for (const auto& entry : handlers) {
        if (entry.type != type) continue;
        // Only JSON exceptions and `ws_bad_value_t` are caught and logged here. Any other
        // exception thrown by a handler leaves `on_message`.
        try {
            (this->*entry.handler)(m);
        } catch (const json::exception& e) {
            log_malformed(type, e.what(), payload);
        } catch (const ws_bad_value_t& e) {
            log_malformed(type, e.what(), payload);
        }
        return;
    }
    // Unknown types are logged at debug level only and are not throttled.
    lgr_debug(lgr_area_websocket, "ws_client_t::on_message - warning: Unknown message gotten: %s\n",
              shared::log_excerpt(payload).c_str());
}

void ws_client_t::impl_t::on_msg_s2a_outputs(const json& m)
{
    // `at` throws a JSON out_of_range exception when "outputs" is absent, so the whole message is
    // dropped as malformed.
    const json& outputs = m.at("outputs");
    if (!outputs.is_array()) throw ws_bad_value_t("\"outputs\" is not an array");
    const shared::output_t current = commands->get_output();
    const json current_id = current.id;
    std::vector<shared::output_t> updates;
    for (const json& entry : outputs) {
        // The ids are compared as JSON values, so a numeric id never matches its text form. An
        // entry without "id" throws and drops the whole message.
        if (entry.at("id") != current_id) continue;
        shared::output_t out = current;
        // A missing "name" clears the name, and a missing "base_num" sets -1. A missing
        // "num_channels" or "flags" keeps the current value. The flags travel as hex text.
        out.name = entry.value("name", std::string());
        out.base_num = static_cast<int32_t>(read_int(entry, "base_num", -1, -1, std::numeric_limits<int32_t>::max()));
        out.num_channels = static_cast<int32_t>(read_int(entry, "num_channels", current.num_channels, 0, max_output_channels));
        out.flags = shared::hex_to_u64(entry.value("flags", shared::u64_to_hex(current.flags)));
        updates.push_back(std::move(out));
    }
    // Applied only after every entry was read, so one bad entry anywhere leaves the output
    // unchanged. Each matching entry gives its own `set_output` call.
    for (const auto& out : updates) commands->set_output(out, true);
}

void ws_client_t::impl_t::on_msg_b2s_transport(const json& m)
{
    // An unknown or missing command returns before any state is sent back. Both known commands end
    // with the new transport state being sent to the server.
    const std::string command = m.value("command", std::string());
    if (command == "toggle_transport_start") {
        commands->toggle_transport_start();
    } else if (command == "toggle_transport_position") {
        // The position arrives as text and is parsed locale-independently; text that is not a
        // number moves the transport to 0.
        commands->set_transport_position(decimal_or_zero(m.value("value", std::string())));
    } else {
        return;
    }
    owner.send_transport_state(commands->get_transport_state());
}

void ws_client_t::impl_t::on_msg_s2p_auth(const json& m)
{
    // A missing code falls back to 4, which is not 0, so it counts as a refusal.
    const int64_t code = read_int(m, "code", 4, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
    if (code == 0) {
        // Success notifies nobody; only a refusal calls `connection_status_changed`.
        owner.authorized = true;
        return;
    }
    lgr_debug(lgr_area_websocket, "ws_client_t::on_msg_s2p_auth - login code: %d, != login_code::access_granged",
              static_cast<int>(code));
    owner.authorized = false;
    commands->connection_status_changed();
}

void ws_client_t::impl_t::on_msg_s2p_mute(const json& m)
{
    // A message without "is_muted" mutes.
    commands->mute_changed(m.value("is_muted", true));
}

void ws_client_t::impl_t::on_msg_s2p_set_password(const json& m)
{
    commands->session_password_changed(m.value("enc_pwd", std::string()));
}

void ws_client_t::impl_t::on_msg_s2p_latency(const json& m)
{
    // A value outside [0, 3600], such as 4000, throws, so neither the flow limit nor the owner
    // sees a change.
    const double seconds = read_double(m, "latency", 0.25, 0.0, 3600.0);
    // The limit first: blocks that wait while the owner handles the news
    // already have the session's time.
    flow_latency_is(seconds);
    commands->latency_changed(seconds);
}

void ws_client_t::impl_t::on_msg_s2p_change_output_id(const json& m)
{
    shared::output_t out = commands->get_output();
    // A missing "new_id" keeps the current id, but the output is still set again.
    out.id = m.value("new_id", out.id);
    commands->set_output(out, true);
}

void ws_client_t::impl_t::on_msg_s2p_clients_user_limit(const json& m)
{
    // The "default" command, which is also assumed when the field is missing, sends a limit of 0
    // without reading "limit".
    const std::string command = m.value("command", std::string("default"));
    int64_t limit = 0;
    if (command != "default") {
        limit = read_int(m, "limit", 0, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
    }
    commands->clients_user_limit_changed(static_cast<int32_t>(limit));
}

void ws_client_t::impl_t::on_msg_s2p_connected_clients(const json& m)
{
    // A missing count reports 0. Counts are accepted as non-integral numbers within [0, 1e9].
    commands->connected_clients_changed(read_double(m, "connected_clients", 0.0, 0.0, 1e9));
}

void ws_client_t::impl_t::on_msg_s2p_measure_latency(const json& m)
{
    auto sec_it = m.find("sec");
    auto nsec_it = m.find("nsec");
    // This check has its own log line, which is not throttled like `log_malformed`.
    if (sec_it == m.end() || nsec_it == m.end() || !sec_it->is_number() || !nsec_it->is_number()) {
        lgr_error(lgr_area_websocket, "ws_client_t::on_msg_s2p_measure_latency - bad json: %s\n",
                  shared::log_excerpt_json(m).c_str());
        return;
    }
    const int64_t lo = std::numeric_limits<int64_t>::min();
    const int64_t hi = std::numeric_limits<int64_t>::max();
    // The full int64 range is allowed, so only floats that are not finite, values beyond about
    // 9.2e18 and unsigned values above INT64_MAX throw. Fractions are truncated.
    const int64_t sec = read_int(m, "sec", 0, lo, hi);
    const int64_t nsec = read_int(m, "nsec", 0, lo, hi);
    // The server's time is echoed back together with this machine's current Unix time in
    // microseconds.
    const std::error_code ec = send_text(ws_indented(p2s_measure_latency_json(sec, nsec, shared::unix_time_us())));
    if (ec) {
        lgr_error(lgr_area_websocket, "ws_client_t::on_msg_s2p_measure_latency - error, code: %d message: %s\n",
                  ec.value(), ec.message().c_str());
    }
}

void ws_client_t::impl_t::on_msg_chat_forward(const json& m)
{
    // The message goes to the app whole and unchanged for all six chat types.
    commands->forward_to_app(m);
}

void ws_client_t::impl_t::on_msg_s2p_chat_request_authorization(const json& m)
{
    const bool value = m.value("request_authorization", false);
    // The old value is read before the change is passed on. The user list is requested only on a
    // change from false to true.
    const bool old_value = commands->get_chat_state().request_authorization;
    commands->request_authorization_changed(value);
    commands->forward_to_app(m);
    if (value != old_value && value) owner.send_chat_list_users();
}

void ws_client_t::impl_t::on_msg_s2p_network_warning(const json&)
{
    // The message's content is not read.
    commands->show_warning("Some Listeners might experience internet connection issues");
}

void ws_client_t::impl_t::on_msg_s2a_disable_remote_recorder(const json& m)
{
    // A missing "value" enables the remote recorder.
    commands->disable_remote_recorder_changed(m.value("value", false));
}

void ws_client_t::impl_t::on_msg_s2c_marketing_message(const json& m)
{
    const json& html = m.at("html_text");
    if (!html.is_string()) throw ws_bad_value_t("\"html_text\" is not a text");
    commands->show_marketing_message(html.get<std::string>());
}
