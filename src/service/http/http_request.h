// The process-wide HTTP client: JSON requests to the service's REST
// interface over libcurl's multi interface, served by one processing thread.
//
// A caller queues a GET or a POST with an executor and a callback and gets
// control back at once; when the transfer ends, the callback is posted to the
// executor (in the program always the GUI event loop) and called there with
// a result code and the reply parsed as JSON. The client runs while at least
// one start is outstanding (`http_async_start`/`http_async_stop`, or an
// `async_request_auto_init_t`); transfers still running at the final stop are
// dropped and their callbacks never run.
//
// Security and limits: every https request verifies the server certificate
// and host name; the CA file is $SSL_CERT_FILE when that is set, else the
// system store. No request hangs forever: a connect time-out and a stall
// time-out (no byte received for a while) end a transfer as
// `req_err_no_connection` (see `http_limits_t`).
//
// A reply body over `http_reply_max_bytes` ends its transfer as
// `req_err_no_connection`, logged with its URL ("... is larger than ...
// bytes, refused"): refused from its Content-Length when it gives one,
// otherwise once that much has arrived.
//
// Logging (area curl): requests at dbg with the URL and, for a POST, the body
// with every secret value masked (`masked_json_text`); failures at err.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/ui_event_loop.h"

// The largest reply body taken: the service's replies (server lists,
// session and login replies) stay within some tens of KB.
inline constexpr size_t http_reply_max_bytes = 4 * 1024 * 1024;

// The outcome of a request; the HTTP status takes no part in it.
enum request_error_e : int32_t {
    // The transfer completed and the reply's content type starts with
    // "application/json": the value is the parsed body, or null when the
    // body did not parse.
    req_ok = 0,
    // The transfer failed (no connection, name resolution, TLS, time-out,
    // aborted transfer, ...): the value is null.
    req_err_no_connection = 1,
    // The transfer completed but the content type is missing or not JSON:
    // the value is null.
    req_err_server = 2,
};

using request_callback_t = std::function<void(request_error_e, const nlohmann::json&)>;

// The time limits of every transfer. The defaults suit the service over the
// internet; tests shorten them.
struct http_limits_t {
    // Longest time to set up the connection (TCP and TLS), milliseconds.
    int32_t connect_timeout_ms = 15000;
    // A transfer that receives no byte for this many seconds (at least 1)
    // is ended.
    int32_t stall_timeout_s = 30;
};

// Any thread; applies to requests queued afterwards. Values below their
// minimum (1 ms, 1 s) are raised to it.
void http_set_limits(const http_limits_t& limits);
http_limits_t http_limits();

// Counted start and stop of the client; any thread except the processing
// thread, serialised among themselves. The first start creates the GUI event
// loop on the calling thread when it does not exist yet, the multi handle
// and the processing thread (named "kf_http_request_curl_processing_thread",
// cut to the system's 15 bytes). The stop that brings the count to 0 joins
// the thread and discards every transfer without calling back.
void http_async_start();
void http_async_stop();

// Starts the client for its lifetime. Held through a shared_ptr by each
// session processor.
class async_request_auto_init_t {
public:
    async_request_auto_init_t() { http_async_start(); }
    ~async_request_auto_init_t() { http_async_stop(); }
    async_request_auto_init_t(const async_request_auto_init_t&) = delete;
    async_request_auto_init_t& operator=(const async_request_auto_init_t&) = delete;
};

// Queue a GET of `url`, or a POST of `body` as compact JSON text (keys in
// sorted order); return at once. Any thread, while the client is started
// (otherwise the request is dropped and logged). `executor` is not owned and
// must outlive the delivery; `callback` may be empty (nothing is delivered)
// and is never called inside the request call.
void make_get_request_async(const std::string& url, evl::access_base_it* executor, request_callback_t callback);
void make_post_request_async(const std::string& url, const nlohmann::json& body, evl::access_base_it* executor,
                             request_callback_t callback);

// Blocking twins, performed on the calling thread (not the GUI thread: they
// wait for the network). They return the value and the pair (outcome, HTTP
// status; 0 unless the outcome is `req_ok`). The POST accepts only a content
// type of exactly "application/json".
nlohmann::json make_get_request(const std::string& url, std::pair<request_error_e, int32_t>& outcome);
nlohmann::json make_post_request(const std::string& url, const nlohmann::json& body,
                                 std::pair<request_error_e, int32_t>& outcome);

// For tests: the number of transfers the client holds (queued or running).
size_t http_async_transfer_count();
