// The login client: four requests and their reply handlers.
#include "service/http/auth.h"

#include <algorithm>
#include <ctime>

#include "foundation/logger.h"
#include "foundation/time_utils.h"
#include "service/http/json_fields.h"

namespace {

// Sent unchanged as "product_version" in every login body.
constexpr int32_t product_version = 867;

// Whole seconds from the C clock; the reply readers add the server's "token_expires_in" to it to
// get a local expiry time.
int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

// Every request below passes this executor, so the reply lambdas and thus the caller's `on_done`
// run on the UI event loop rather than the request's own thread.
evl::access_base_it* gui_executor() { return evl::get_ui_event_loop().get_access(); }

// The code of an empty reply, by the request's outcome.
int32_t empty_reply_code(request_error_e code) {
    // Only used when the reply is empty: a missing connection and a server error keep their own
    // client codes, and every other outcome collapses into `client_other_error`.
    switch (code) {
        case req_err_no_connection:
            return client_no_connection;
        case req_err_server:
            return client_server_error;
        default:
            return client_other_error;
    }
}

// A missing "update_info" object leaves `update_available` false and keeps whatever link and
// message `info` already held, since the current values are the fallbacks.
void read_update_info(con_info_t& info, const nlohmann::json& reply, const char* origin) {
    const nlohmann::json update = shared::json_object(reply, "update_info", origin);
    info.update_available = shared::json_bool(update, "update_available", false, origin);
    info.update_link = shared::json_string(update, "update_link", info.update_link, origin);
    info.update_message = shared::json_string(update, "update_message", info.update_message, origin);
}

}  // namespace

nlohmann::json auth_t::login_body(const auth_config_it& config, const std::string& login,
                                  const std::string& password, const std::string& agent_host_hint,
                                  const nlohmann::json* telemetry) {
    // The "machine_id" comes from the config, so the same config object must be used for the URL
    // and the body.
    nlohmann::json body = {
        {"message_type", "login"},
        {"login", login},
        {"password", password},
        {"agent_host_hint", agent_host_hint},
        {"product", "standalone"},
        {"product_version", product_version},
        {"machine_id", config.machine_id()},
    };
    // Telemetry is optional; with a null pointer the key is absent rather than null.
    if (telemetry != nullptr) body["telemetry"] = *telemetry;
    return body;
}

con_info_t auth_t::read_login_reply(request_error_e code, const nlohmann::json& reply, int64_t now_s) {
    static const char* origin = "auth_t::login";
    con_info_t info;
    // An empty reply carries no code of its own, so the request outcome decides it and every other
    // field keeps the `con_info_t` default.
    if (shared::json_is_empty(reply)) {
        info.code = empty_reply_code(code);
        return info;
    }
    // A reply without "code" is treated as a server error.
    info.code = shared::json_i32(reply, "code", client_server_error, origin);
    // Token and connection fields are read only when access is granted; connection fields missing
    // from "connection_info" keep the `con_info_t` defaults.
    if (info.code == access_granged) {
        info.access_token = shared::json_string(reply, "access_token", "", origin);
        info.token_expires_at = shared::json_i64(reply, "token_expires_at", 0, origin);
        // The local expiry is one second short of the server's lifetime: now 1000 and
        // "token_expires_in" 3600 give 4599.
        info.local_token_expires_at = now_s + shared::json_i32(reply, "token_expires_in", 0, origin) - 1;
        const nlohmann::json connection = shared::json_object(reply, "connection_info", origin);
        info.host = shared::json_string(connection, "host", info.host, origin);
        info.proto = shared::json_string(connection, "proto", info.proto, origin);
        info.ws_root = shared::json_string(connection, "ws_root", info.ws_root, origin);
        read_update_info(info, reply, origin);
    } else if (info.code == update_required) {
        read_update_info(info, reply, origin);
    }
    // Read for every non-empty reply, whatever the code, so a refusal can carry its text.
    info.message = shared::json_string(reply, "message", "", origin);
    return info;
}

token_info_t auth_t::read_prolong_reply(request_error_e code, const nlohmann::json& reply, int64_t now_s) {
    static const char* origin = "auth_t::prolong_token";
    token_info_t info;
    // As for login, an empty reply sets only the code; the two known outcomes are also logged.
    if (shared::json_is_empty(reply)) {
        info.code = empty_reply_code(code);
        if (code == req_err_no_connection)
            lgr_error(lgr_area_websocket, "auth_t::prolong_token - client_no_connection\n");
        else if (code == req_err_server)
            lgr_error(lgr_area_websocket, "auth_t::prolong_token - client_server_error\n");
        return info;
    }
    // Token fields are read before the code and regardless of it, so a refusal yields an empty
    // token and zero expiries when the server omits them.
    info.access_token = shared::json_string(reply, "access_token", "", origin);
    info.token_expires_at = shared::json_i64(reply, "token_expires_at", 0, origin);
    // Here the full lifetime is added: now 1000 and 3600 give 4600.
    info.local_token_expires_at = now_s + shared::json_i32(reply, "token_expires_in", 0, origin);
    // A reply without "code" counts as logged out.
    info.code = shared::json_i32(reply, "code", logged_out, origin);
    lgr_debug(lgr_area_websocket, "auth_t::prolong_token - token expires at %lld, local token expires at %lld\n",
              static_cast<long long>(info.token_expires_at), static_cast<long long>(info.local_token_expires_at));
    return info;
}

std::string auth_t::read_one_time_token_reply(const nlohmann::json& reply) {
    // The request outcome is not consulted; any failure shows up only as an empty token.
    if (shared::json_is_empty(reply)) return std::string();
    return shared::json_string(reply, "onetime", "", "auth_t::gen_one_time_token");
}

server_list_t auth_t::read_server_list_reply(request_error_e code, const nlohmann::json& reply,
                                             const std::string& additional_server) {
    static const char* origin = "auth_t::get_server_list_async";
    server_list_t servers;
    // A non-array reply is treated like a failed request: the list stays empty, but the additional
    // server below is still appended.
    if (shared::json_is_empty(reply) || !reply.is_array()) {
        if (code == req_err_no_connection)
            lgr_error(lgr_area_curl, "auth_t::get_server_list_async - cannot get server list, re == req_err_no_connection");
        else if (code == req_err_server)
            lgr_error(lgr_area_curl, "auth_t::get_server_list_async - cannot get server list, re == req_err_server");
    } else {
        // One extra slot for the possible additional server.
        servers.reserve(reply.size() + 1);
        for (const nlohmann::json& element : reply) {
            // Non-object entries are skipped, so the result can be shorter than the reply array.
            if (!element.is_object()) {
                lgr_debug(lgr_area_curl, "%s - a server entry of type %s skipped", origin, element.type_name());
                continue;
            }
            auto server = std::make_shared<server_info_t>();
            server->distance_meters = shared::json_f32(element, "distance_meters", 0.0f, origin);
            server->external_ip = shared::json_string(element, "external_ip", "", origin);
            server->location = shared::json_string(element, "location", "", origin);
            servers.push_back(std::move(server));
        }
    }
    // The configured extra server always goes last, with its address doubling as its location and
    // the other fields at their defaults.
    if (!additional_server.empty()) {
        auto server = std::make_shared<server_info_t>();
        server->external_ip = additional_server;
        server->location = additional_server;
        servers.push_back(std::move(server));
    }
    return servers;
}

void auth_t::login_async(const auth_config_it& config, const std::string& login, const std::string& password,
                         const std::string& agent_host_hint, const nlohmann::json* telemetry,
                         const std::function<void(const con_info_t&)>& on_done) {
    // The body is built now, before the request starts, so later changes to the arguments do not
    // reach it.
    make_post_request_async(config.login_url(), login_body(config, login, password, agent_host_hint, telemetry),
                            gui_executor(), [on_done](request_error_e code, const nlohmann::json& reply) {
                                const con_info_t info = read_login_reply(code, reply, now_seconds());
                                // `on_done` may be empty; the reply is then parsed and dropped.
                                if (on_done) on_done(info);
                            });
}

void auth_t::prolong_token_async(const auth_config_it& config, const std::string& access_token,
                                 const std::function<void(const token_info_t&)>& on_done) {
    const nlohmann::json body = {
        {"message_type", "crd_authorize_by_token"}, {"access_token", access_token}, {"prolong", true}};
    // Prolonging uses the login URL with a token message instead of credentials.
    make_post_request_async(config.login_url(), body, gui_executor(),
                            [on_done](request_error_e code, const nlohmann::json& reply) {
                                const token_info_t info = read_prolong_reply(code, reply, now_seconds());
                                if (on_done) on_done(info);
                            });
}

void auth_t::gen_one_time_token_async(const auth_config_it& config, const std::string& access_token,
                                      const std::function<void(const std::string&)>& on_done) {
    const nlohmann::json body = {{"message_type", "crd_gen_one_time_token"}, {"access_token", access_token}};
    make_post_request_async(config.login_url(), body, gui_executor(),
                            [on_done](request_error_e, const nlohmann::json& reply) {
                                const std::string token = read_one_time_token_reply(reply);
                                if (on_done) on_done(token);
                            });
}

void auth_t::get_server_list_async(const auth_config_it& config,
                                   const std::function<void(const server_list_t&)>& on_done) {
    // The additional server is copied at call time, so a config change while the request runs does
    // not affect this list.
    make_get_request_async(config.agents_url(), gui_executor(),
                           [on_done, additional = config.additional_server()](request_error_e code,
                                                                              const nlohmann::json& reply) {
                               const server_list_t servers = read_server_list_reply(code, reply, additional);
                               if (on_done) on_done(servers);
                           });
}

std::string auth_t::time_human_readable(int64_t posix_time) {
    // Zero stands for "no time" and gives an empty string instead of the epoch.
    if (posix_time == 0) return std::string();
    const time_t t = static_cast<time_t>(posix_time);
    std::tm local{};
    // `localtime_r` converts to the local zone; on failure the caller gets the literal "wrong
    // time" text.
    if (localtime_r(&t, &local) == nullptr) {
        lgr_error(lgr_area_info | lgr_area_websocket | lgr_area_ui,
                  "auth_t::time_human_readable - input posix time value: %lld is wrong\n",
                  static_cast<long long>(posix_time));
        return "wrong time";
    }
    // The clamp keeps the month index within the twelve names even if `tm_mon` were out of range.
    const std::string month = shared::month_short_name(std::clamp(local.tm_mon, 0, 11));
    char text[64];
    // The result is year-month name-day followed by a 24-hour time; hours, minutes and seconds are
    // zero-padded to two digits, the day is not.
    snprintf(text, sizeof text, "%d-%s-%d %02d:%02d:%02d", local.tm_year + 1900, month.c_str(), local.tm_mday,
             local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}
