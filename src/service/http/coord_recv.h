// Coordinator discovery: which streaming server carries a session.
//
// `coord_recv_t::discover_ws_async` asks the coordinator on the host of the
// session's link with one "find_agent" request and turns the reply into a
// `con_recv_t`. The link's base must be https (the certificate and host
// name are verified); an http base is refused with a failed, completed
// result ("Session link must use https") unless the configuration has
// "use_https" off (its login address is then http). Static operations only,
// no state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/auth_config.h"
#include "service/http/http_request.h"

// The discovery result.
struct con_recv_t {
    std::string proto = "ws";                  // scheme of the server's WebSocket address
    std::string host = "localhost:80";         // host and port of the streaming server
    std::string ws_root = "connections/b2s/";  // path root of the receiving resource
    std::string tracker;                       // sent back as "VT-Login-Tracker"
    int32_t tb_h3_port = 7239;                 // UDP port of the talkback HTTP/3 endpoint
    std::string update_link;
    std::string update_message;
    bool update_available = false;
    bool update_mandatory = false;
    bool waiting_for_transmitter = false;      // no transmitter on the session yet
    bool failed = false;                       // no server can be used; see error_text
    std::string error_text;
    bool completed = false;                    // a reply or a failure was processed
};

class coord_recv_t {
public:
    coord_recv_t() = delete;

    // The kind of client asking, sent as "client".
    enum client_e : int32_t {
        veltrano_receiver = 0,    // "veltrano-receiver"
        standalone_receiver = 1,  // "standalone-receiver"
        veltrano_talkback = 2,    // "veltrano-talkback"
    };

    // Queues the request and returns at once; any thread. `base` is the
    // scheme and host of the session link ("https://host[:port]"),
    // `session_id` the link's session id. `on_done` runs exactly once,
    // later, on the GUI thread, unless the HTTP client stops first.
    static void discover_ws_async(const auth_config_it& config, client_e client, const std::string& base,
                                  const std::string& session_id, const std::function<void(const con_recv_t&)>& on_done);

    // The text of a result refused before any request: an http link while
    // the configuration uses https.
    static constexpr const char* https_required_text = "Session link must use https";

    // Fills `out` from a request outcome; sets `completed`. Never throws.
    static void discover_ws(con_recv_t& out, request_error_e code, const nlohmann::json& reply);

    // The text sent as "client".
    static const char* client_text(client_e client);
    // The body of the request.
    static nlohmann::json request_body(client_e client, const std::string& session_id);
};
