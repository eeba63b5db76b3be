// The HTTP replies the program reads (login, token prolongation, one-time
// token, server list, coordinator discovery) and session links as pasted
// from the clipboard.
//
// Input: a selector byte, then the reply body (or the link). The selector's
// low three bits pick the reader; its top bit turns the request outcome into
// a failed one (no connection, or a reply that is not JSON: the HTTP client
// then hands over null), as the HTTP client would. A body goes through the
// same JSON parse as the HTTP client's (null when it does not parse), then
// through the reader, and what the program builds of the result (the stream
// URL for the log, the expiry shown) is built too.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/logger.h"
#include "fuzz/fuzz_support.h"
#include "service/http/auth.h"
#include "service/http/coord_recv.h"
#include "service/http/session_link.h"
#include "service/ws_url.h"

namespace {

// As the HTTP client parses a body of a JSON content type.
nlohmann::json parse_reply(const std::string& text) {
    try {
        return nlohmann::json::parse(text, nullptr, true, false);
    } catch (const std::exception&) {
        return nlohmann::json();
    }
}

constexpr int64_t now_s = 1'800'000'000;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::log_everything_nowhere();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    request_error_e code = req_ok;
    nlohmann::json reply;
    if (selector & 0x80)
        code = (selector & 0x40) ? req_err_server : req_err_no_connection;
    else
        reply = parse_reply(body);

    switch (selector & 7) {
        case 0: {
            const con_info_t info = auth_t::read_login_reply(code, reply, now_s);
            (void)ws_url_for_log(info.proto + "://" + info.host + "/" + info.ws_root + "sess0123456789/out0123456789");
            (void)auth_t::time_human_readable(info.token_expires_at);
            (void)auth_t::time_human_readable(info.local_token_expires_at);
            break;
        }
        case 1: {
            const token_info_t info = auth_t::read_prolong_reply(code, reply, now_s);
            (void)auth_t::time_human_readable(info.token_expires_at);
            (void)auth_t::time_human_readable(info.local_token_expires_at);
            break;
        }
        case 2:
            (void)auth_t::read_one_time_token_reply(reply);
            break;
        case 3:
            (void)auth_t::read_server_list_reply(code, reply, (selector & 8) ? "127.0.0.1" : "");
            break;
        case 4: {
            con_recv_t result;
            coord_recv_t::discover_ws(result, code, reply);
            const std::string url = result.proto + "://" + result.host + "/" + result.ws_root + "sess01/out1/";
            (void)ws_url_for_log(url.substr(0, url.size() - 1));
            break;
        }
        default: {
            // A link as pasted: the text unchanged, not parsed as JSON.
            sess_info_t info;
            parse_session_link(info, body);
            break;
        }
    }
    return 0;
}
