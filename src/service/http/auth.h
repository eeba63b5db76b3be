// The client of the service's login interface: log in, prolong an access
// token, get a one-time token, fetch the list of login servers.
//
// Each operation queues one request through the HTTP client (which must be
// started, see http_request.h) and returns at once; its callback runs exactly
// once, later, on the GUI thread, unless the HTTP client stops first. The
// operations may be called from any thread and keep no state; the callback is
// copied, so it must capture what it needs by value or through weak pointers.
//
// Failures never throw: they arrive as codes (768 no connection, 769 not a
// JSON reply, 770 an empty reply) in `con_info_t::code` and
// `token_info_t::code`, as an empty one-time token, or as a server list
// without the service's servers. A reply field that is missing or of another
// JSON type keeps its default (logged at dbg, area curl).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/auth_config.h"
#include "service/http/http_request.h"

// The result code of a login or a token prolongation. The service sends it
// as "code"; 1, 4, 9 and the values above 767 arise on the client side. Any
// other value is the service's own and is passed through.
enum login_code : int32_t {
    access_granged = 0,         // credentials or token accepted
    not_logged_in = 1,          // a `con_info_t` that holds no reply yet
    wrong_credentials = 2,      // the login name and password were refused
    logged_out = 4,             // a `token_info_t` without a "code"
    update_required = 5,        // this client version must be updated
    connection_failed = 9,      // set by the transmitter session
    client_no_connection = 768, // the request failed in transport
    client_server_error = 769,  // the reply was not JSON, or had no "code"
    client_other_error = 770,   // the reply was empty
};

// The result of a login.
struct con_info_t {
    std::string proto = "ws";                    // scheme of the streaming server
    std::string host = "localhost:80";           // its host and port
    std::string ws_root = "connections/p2s/";    // the transmitter's path root there
    std::string access_token;                    // bearer token of the streaming connection
    int64_t token_expires_at = 0;                // the service's expiry, POSIX seconds
    int64_t local_token_expires_at = 0;          // local clock, seconds since 1970
    int32_t code = not_logged_in;                // a `login_code`
    std::string message;                         // the service's text for the user
    bool update_available = false;
    std::string update_link;
    std::string update_message;
};

// The result of a token prolongation.
struct token_info_t {
    std::string access_token;
    int64_t token_expires_at = 0;
    int64_t local_token_expires_at = 0;
    int32_t code = logged_out;
};

// One login server of the server list.
struct server_info_t {
    float distance_meters = 0.0f;
    std::string external_ip;
    std::string location;
};

using server_list_t = std::vector<std::shared_ptr<server_info_t>>;

class auth_t {
public:
    auth_t() = delete;

    // POSTs "login" to `config.login_url()`. `telemetry` may be null (the
    // key is then left out); it is copied before the call returns.
    static void login_async(const auth_config_it& config, const std::string& login, const std::string& password,
                            const std::string& agent_host_hint, const nlohmann::json* telemetry,
                            const std::function<void(const con_info_t&)>& on_done);

    // POSTs "crd_authorize_by_token" with "prolong" true.
    static void prolong_token_async(const auth_config_it& config, const std::string& access_token,
                                    const std::function<void(const token_info_t&)>& on_done);

    // POSTs "crd_gen_one_time_token"; the callback gets the token, or an
    // empty text when there is none.
    static void gen_one_time_token_async(const auth_config_it& config, const std::string& access_token,
                                         const std::function<void(const std::string&)>& on_done);

    // GETs `config.agents_url()`; the callback gets the servers in the
    // reply's order, then the configured additional server (when set).
    static void get_server_list_async(const auth_config_it& config,
                                      const std::function<void(const server_list_t&)>& on_done);

    // "%d-%s-%d %02d:%02d:%02d" of local time (year, month short name, day,
    // hours, minutes, seconds); empty for 0, "wrong time" (logged) when the
    // time cannot be converted. Any thread.
    static std::string time_human_readable(int64_t posix_time);

    // The reply handlers, public for tests: each turns a request outcome
    // into its record. `now_s` is the local time in seconds since 1970.
    static con_info_t read_login_reply(request_error_e code, const nlohmann::json& reply, int64_t now_s);
    static token_info_t read_prolong_reply(request_error_e code, const nlohmann::json& reply, int64_t now_s);
    static std::string read_one_time_token_reply(const nlohmann::json& reply);
    static server_list_t read_server_list_reply(request_error_e code, const nlohmann::json& reply,
                                                const std::string& additional_server);
    // The body of a login request.
    static nlohmann::json login_body(const auth_config_it& config, const std::string& login,
                                     const std::string& password, const std::string& agent_host_hint,
                                     const nlohmann::json* telemetry);
};
