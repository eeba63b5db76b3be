// The results of the login service: the login code, the login result
// (`con_info_t`) and the result of a token prolongation (`token_info_t`).
//
// Threads: plain values, copied between the GUI thread (where replies
// arrive), the transmitter session and its WebSocket client.
#pragma once

#include <cstdint>
#include <string>

// Result code of a login or token request. Values other than those named
// are the service's own and pass through unchanged.
enum class login_code : int32_t {
    access_granged = 0,          // credentials or token accepted
    not_logged_in = 1,           // a con_info_t that holds no reply yet
    wrong_credentials = 2,
    logged_out = 4,              // a token_info_t without a reply code
    update_required = 5,
    connection_failed = 9,       // set by the transmitter session
    client_no_connection = 768,  // the request failed in transport
    client_server_error = 769,   // the reply was not JSON, or had no "code"
    client_other_error = 770,    // the reply was empty
};

// The result of a login: where the streaming server is and the token for it.
struct con_info_t {
    std::string proto = "ws";                   // scheme of the streaming server
    std::string host = "localhost:80";          // host and port
    std::string ws_root = "connections/p2s/";   // path root of the transmitter's resource
    std::string access_token;                   // bearer token; never logged
    int64_t token_expires_at = 0;               // the service's expiry (POSIX time)
    int64_t local_token_expires_at = 0;         // local seconds since 1970 at which it is taken to expire
    login_code code = login_code::not_logged_in;
    std::string message;
    bool update_available = false;
    std::string update_link;
    std::string update_message;
};

// The result of a token prolongation.
struct token_info_t {
    std::string access_token;  // never logged
    int64_t token_expires_at = 0;
    int64_t local_token_expires_at = 0;
    login_code code = login_code::logged_out;
};
