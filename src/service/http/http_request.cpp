// The HTTP client on libcurl's multi interface: one processing thread serves
// every transfer; results go back through the caller's executor.
#include "service/http/http_request.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <vector>

#include "foundation/log_excerpt.h"
#include "foundation/logger.h"
#include "foundation/text.h"
#include "foundation/thread_helpers.h"
#include "service/http/secret_masking.h"

namespace {

// Names the processing thread and prefixes the thread's own log lines.
constexpr const char* processing_thread_name = "kf_http_request_curl_processing_thread";
constexpr const char* json_content_type = "application/json";
constexpr size_t json_content_type_length = 16;

// One asynchronous transfer, shared by the registry and the posted callback; `response` is the
// write sink whose address is handed to curl, so the record must not move while the transfer runs,
// which the shared_ptr ensures.
struct download_async_cx_t {
    std::string url;
    CURL* easy = nullptr;
    CURLcode result = CURLE_OK;
    evl::access_base_it* executor = nullptr;
    request_callback_t callback;
    std::string response;
};

// start_count counts balanced starts; multi and the thread exist only between the first start and
// the matching last stop; the registry maps each easy handle to its transfer so a finished message
// can find it.
struct http_state_t {
    std::mutex start_mutex;
    uint32_t start_count = 0;
    CURLM* multi = nullptr;
    std::thread thread;
    std::atomic<bool> stop{false};

    std::mutex registry_mutex;
    std::map<CURL*, std::shared_ptr<download_async_cx_t>> registry;

    // Guards the pending list and `accepting`; a request is only handed to
    // a multi handle that exists, so the wake-up never meets a cleaned-up one.
    std::mutex pending_mutex;
    std::vector<CURL*> pending;
    bool accepting = false;

    // Atomics because set_common_options reads them on whatever thread builds a request, while
    // http_set_limits may store from another.
    std::atomic<int32_t> connect_timeout_ms{http_limits_t{}.connect_timeout_ms};
    std::atomic<int32_t> stall_timeout_s{http_limits_t{}.stall_timeout_s};
    // Limits the log to the first curl_multi_perform failure; it is never reset.
    std::atomic<bool> perform_failure_logged{false};
};

// Lives for the whole process; never destroyed, so a late request from a
// static destructor finds it intact.
http_state_t& state() {
    // Allocated once and never deleted, so it outlives every static destructor.
    static http_state_t* s = new http_state_t;
    return *s;
}

void global_init_once() {
    static std::once_flag once;
    // curl_global_init must precede any other curl call; both start and each transfer builder pass
    // through here, so whichever runs first initialises.
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_ALL);
        std::atexit(curl_global_cleanup);
    });
}

// Takes the body up to `http_reply_max_bytes`; a chunk past it fails the
// transfer (CURLE_WRITE_ERROR), and nothing more is held.
size_t write_to_string(char* data, size_t size, size_t count, void* target) {
    // Example: with a limit of 1000 bytes and 900 held, a 200-byte chunk fails because 200 > 100;
    // body never exceeds the limit, so the subtraction cannot wrap.
    std::string& body = *static_cast<std::string*>(target);
    const size_t n = size * count;
    // Returning less than n makes curl abort the transfer with CURLE_WRITE_ERROR.
    if (n > http_reply_max_bytes - body.size()) return 0;
    body.append(data, n);
    return n;
}

// Logs a failed transfer; a reply refused for its size says so.
void log_transfer_failure(const char* origin, const std::string& url, CURLcode result) {
    lgr_error(lgr_area_curl, "%s internet connection (or other similar erro) requested URL: %s curl error: %d\n", origin,
              url.c_str(), static_cast<int>(result));
    // The size limit surfaces either as the write error of write_to_string or as curl's own
    // refusal of a declared size.
    if (result == CURLE_WRITE_ERROR || result == CURLE_FILESIZE_EXCEEDED)
        lgr_error(lgr_area_curl, "%s the reply from %s is larger than %zu bytes, refused\n", origin, url.c_str(),
                  http_reply_max_bytes);
}

// The options every request shares. Certificate and host name are always
// verified; the CA file comes from SSL_CERT_FILE when set.
void set_common_options(CURL* easy, const std::string& url, std::string* sink) {
    // For an https URL, TLS is demanded for the whole connection.
    if (shared::is_https_url(url)) curl_easy_setopt(easy, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_to_string);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, sink);
    // Lets curl refuse a reply whose declared length is over the limit before any body arrives; a
    // reply of undeclared length is still stopped by the write callback.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(http_reply_max_bytes));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // Read on each request, so a change of the variable applies to later transfers.
    const char* ca_file = std::getenv("SSL_CERT_FILE");
    if (ca_file != nullptr && ca_file[0] != '\0') curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file);
    // Signals cannot be used for time-outs in a threaded program.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // The limits are copied when the transfer is built; a later http_set_limits leaves queued
    // transfers unchanged.
    const http_limits_t limits = http_limits();
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout_ms));
    // A transfer slower than 1 byte per second for stall_timeout_s seconds is aborted.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_timeout_s));
}

void set_post_options(CURL* easy, const std::string& body_text) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_text.size()));
    // The size is set first so the copy takes exactly that many bytes; the copy lets body_text be
    // destroyed once options are set.
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body_text.c_str());
}

std::string body_text_of(const nlohmann::json& body) {
    // Compact, non-ASCII as UTF-8; invalid UTF-8 is replaced, never thrown.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// With no Content-Type header the result is empty, which is_json_content_type rejects.
std::string content_type_of(CURL* easy) {
    char* type = nullptr;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type);
    return type != nullptr ? std::string(type) : std::string();
}

// Stays 0 when no HTTP status was received.
int32_t status_of(CURL* easy) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return static_cast<int32_t>(status);
}

bool is_json_content_type(const std::string& type) {
    // A prefix match, so "application/json; charset=utf-8" is accepted.
    return type.size() >= json_content_type_length && type.compare(0, json_content_type_length, json_content_type) == 0;
}

// Parses a reply body; null (logged after `origin`) when it is not JSON.
nlohmann::json parse_reply(const std::string& text, const char* origin) {
    try {
        // Exceptions are on and comments are not allowed; any parse error becomes a null value
        // after logging.
        return nlohmann::json::parse(text, nullptr, true, false);
    } catch (const std::exception& e) {
        lgr_error(lgr_area_curl, "%s exception of type %s which says: %s\n", origin, typeid(e).name(), e.what());
        return nlohmann::json();
    }
}

// Runs on the processing thread for each finished transfer: looks it up, turns it into a code and
// value, releases the handle, then posts the callback.
void process_handle_done(CURLMsg* message) {
    http_state_t& s = state();
    CURL* easy = message->easy_handle;
    std::shared_ptr<download_async_cx_t> cx;
    {
        std::lock_guard<std::mutex> lock(s.registry_mutex);
        auto it = s.registry.find(easy);
        if (it != s.registry.end()) cx = it->second;
    }
    // A handle with no registered transfer is still removed and cleaned so it does not stay in the
    // multi handle.
    if (!cx) {
        lgr_error(lgr_area_curl, "http_request.curl.async, process_handle_done - no download cx for a curl handle");
        curl_multi_remove_handle(s.multi, easy);
        curl_easy_cleanup(easy);
        return;
    }
    cx->result = message->data.result;

    // Transport error gives req_err_no_connection; a non-JSON content type gives req_err_server; a
    // JSON content type gives req_ok even when the body fails to parse (null value) or the HTTP
    // status is an error.
    request_error_e code = req_ok;
    nlohmann::json value;
    if (cx->result != CURLE_OK) {
        log_transfer_failure("http_request.curl.async, process_handle_done:", cx->url, cx->result);
        code = req_err_no_connection;
    } else {
        const std::string type = content_type_of(easy);
        lgr_debug(lgr_area_curl,
                  "http_request.curl.async, process_handle_done: Response: curl code: CURLE_OK; http status %d; "
                  "content type: %s",
                  status_of(easy), shared::log_excerpt(type).c_str());
        if (is_json_content_type(type)) {
            value = parse_reply(cx->response, "http_request.curl.async, process_handle_done:");
        } else {
            lgr_error(lgr_area_curl,
                      "http_request.curl.async, process_handle_done: page returned something unexpected. "
                      "content-type: %s",
                      shared::log_excerpt(type).c_str());
            code = req_err_server;
        }
    }

    // The handle is released before the result is posted, so a callback
    // never finds its transfer still registered.
    curl_multi_remove_handle(s.multi, easy);
    curl_easy_cleanup(easy);
    // Cleared so no later code uses the freed handle through this record.
    cx->easy = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.registry_mutex);
        s.registry.erase(easy);
    }

    // Without a callback nothing is posted; without an executor the callback never runs.
    if (cx->callback) {
        if (cx->executor != nullptr) {
            // The lambda holds cx, keeping the callback alive until it runs; code and value are
            // captured by copy.
            cx->executor->post([cx, code, value]() { cx->callback(code, value); });
        } else {
            lgr_error(lgr_area_curl, "http_request.curl.async, process_handle_done: no executor for URL: %s",
                      cx->url.c_str());
        }
    }
}

// Each pass takes pending handles under the lock and adds them outside it, runs transfers,
// processes finished ones, then waits up to 1000 ms unless woken.
void processing_thread_main() {
    shared::set_thread_name(processing_thread_name);
    http_state_t& s = state();
    for (;;) {
        std::vector<CURL*> taken;
        {
            std::lock_guard<std::mutex> lock(s.pending_mutex);
            taken.swap(s.pending);
        }
        for (CURL* easy : taken) curl_multi_add_handle(s.multi, easy);

        int running = 0;
        const CURLMcode perform = curl_multi_perform(s.multi, &running);
        // exchange(true) makes the first failure the only one logged.
        if (perform != CURLM_OK && !s.perform_failure_logged.exchange(true)) {
            lgr_error(lgr_area_curl, "%s curl_multi_perform returned: %d", processing_thread_name,
                      static_cast<int>(perform));
        }
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(s.multi, &left)) {
            if (message->msg == CURLMSG_DONE) process_handle_done(message);
        }
        const CURLMcode poll = curl_multi_poll(s.multi, nullptr, 0, 1000, nullptr);
        // Checked after the wait, so the wake-up from http_async_stop ends the loop at once;
        // handles still in the multi handle are released by http_async_stop.
        if (s.stop.load()) break;
        if (poll != CURLM_OK)
            lgr_error(lgr_area_curl, "%s curl_multi_poll returned: %d", processing_thread_name, static_cast<int>(poll));
    }
}

// Registers a prepared transfer and hands it to the processing thread.
void queue_transfer(const std::shared_ptr<download_async_cx_t>& cx) {
    http_state_t& s = state();
    {
        std::lock_guard<std::mutex> lock(s.registry_mutex);
        s.registry[cx->easy] = cx;
    }
    bool queued = false;
    {
        std::lock_guard<std::mutex> lock(s.pending_mutex);
        if (s.accepting) {
            s.pending.push_back(cx->easy);
            // Interrupts the up-to-1000 ms wait, so the new handle is added at once.
            curl_multi_wakeup(s.multi);
            queued = true;
        }
    }
    if (!queued) {
        lgr_error(lgr_area_curl, "http_request: the client is stopped, request to %s dropped", cx->url.c_str());
        {
            std::lock_guard<std::mutex> lock(s.registry_mutex);
            s.registry.erase(cx->easy);
        }
        curl_easy_cleanup(cx->easy);
        cx->easy = nullptr;
    }
}

// Returns null when curl cannot create a handle; the callback then never runs.
std::shared_ptr<download_async_cx_t> new_transfer(const std::string& url, evl::access_base_it* executor,
                                                  request_callback_t callback) {
    global_init_once();
    auto cx = std::make_shared<download_async_cx_t>();
    cx->url = url;
    cx->executor = executor;
    cx->callback = std::move(callback);
    cx->easy = curl_easy_init();
    if (cx->easy == nullptr) {
        lgr_error(lgr_area_curl, "http_request: curl_easy_init failed, request to %s dropped", url.c_str());
        return nullptr;
    }
    set_common_options(cx->easy, url, &cx->response);
    return cx;
}

}  // namespace

void http_set_limits(const http_limits_t& limits) {
    // Values below 1 are raised to 1, e.g. a connect time-out of 0 becomes 1 ms.
    state().connect_timeout_ms.store(std::max<int32_t>(1, limits.connect_timeout_ms));
    state().stall_timeout_s.store(std::max<int32_t>(1, limits.stall_timeout_s));
}

http_limits_t http_limits() {
    http_limits_t limits;
    limits.connect_timeout_ms = state().connect_timeout_ms.load();
    limits.stall_timeout_s = state().stall_timeout_s.load();
    return limits;
}

void http_async_start() {
    global_init_once();
    http_state_t& s = state();
    std::lock_guard<std::mutex> lock(s.start_mutex);
    // Only the first of balanced calls creates the multi handle and the thread; later calls just
    // count.
    if (s.start_count++ != 0) return;
    evl::get_ui_event_loop();
    s.multi = curl_multi_init();
    if (s.multi == nullptr) {
        // start_count stays raised, so the matching stop only decrements it.
        lgr_error(lgr_area_curl, "http_async_start: curl_multi_init failed, requests will be dropped");
        return;
    }
    {
        std::lock_guard<std::mutex> pending_lock(s.pending_mutex);
        s.accepting = true;
    }
    s.thread = std::thread(processing_thread_main);
}

// Only the stop that balances the first start tears down: it stops accepting, ends and joins the
// thread, then releases every registered transfer without running its callback.
void http_async_stop() {
    http_state_t& s = state();
    std::lock_guard<std::mutex> lock(s.start_mutex);
    if (s.start_count == 0) return;
    // A stop with count above 1 only decrements.
    if (s.start_count-- != 1 || !s.thread.joinable()) return;
    {
        std::lock_guard<std::mutex> pending_lock(s.pending_mutex);
        s.accepting = false;
        // Cleared handles are still registered, so the loop below cleans them up.
        s.pending.clear();
    }
    s.stop.store(true);
    curl_multi_wakeup(s.multi);
    s.thread.join();
    // Reset so a later start can run a new thread.
    s.stop.store(false);

    std::map<CURL*, std::shared_ptr<download_async_cx_t>> dropped;
    {
        std::lock_guard<std::mutex> registry_lock(s.registry_mutex);
        dropped.swap(s.registry);
    }
    for (auto& [easy, cx] : dropped) {
        curl_multi_remove_handle(s.multi, easy);
        curl_easy_cleanup(easy);
        cx->easy = nullptr;
    }
    curl_multi_cleanup(s.multi);
    s.multi = nullptr;
}

void make_get_request_async(const std::string& url, evl::access_base_it* executor, request_callback_t callback) {
    // Returns quietly when no handle could be made; the callback never runs.
    auto cx = new_transfer(url, executor, std::move(callback));
    if (!cx) return;
    curl_easy_setopt(cx->easy, CURLOPT_HTTPGET, 1L);
    lgr_debug(lgr_area_curl, "make_get_request_async: request to: %s", url.c_str());
    queue_transfer(cx);
}

void make_post_request_async(const std::string& url, const nlohmann::json& body, evl::access_base_it* executor,
                             request_callback_t callback) {
    // Built before the transfer so the text exists when it is copied into curl; the log shows the
    // body with secrets masked.
    const std::string body_text = body_text_of(body);
    auto cx = new_transfer(url, executor, std::move(callback));
    if (!cx) return;
    set_post_options(cx->easy, body_text);
    lgr_debug(lgr_area_curl, "Request to: %s, msg: %s", url.c_str(), shared::masked_json_text(body).c_str());
    queue_transfer(cx);
}

// Counts registered transfers, including those queued but not yet added to the multi handle.
size_t http_async_transfer_count() {
    std::lock_guard<std::mutex> lock(state().registry_mutex);
    return state().registry.size();
}

namespace {

// One blocking transfer. `post_body` is null for a GET.
nlohmann::json perform_blocking(const std::string& url, const std::string* post_body, const nlohmann::json* body,
                                std::pair<request_error_e, int32_t>& outcome) {
    global_init_once();
    const char* origin = post_body != nullptr ? "http_request.curl::make_post_request" : "http_request.curl::make_get_request";
    outcome = {req_err_no_connection, 0};
    std::string response;
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
        lgr_error(lgr_area_curl, "%s - curl_easy_init failed for URL: %s", origin, url.c_str());
        return nullptr;
    }
    set_common_options(easy, url, &response);
    if (post_body != nullptr) {
        set_post_options(easy, *post_body);
        lgr_debug(lgr_area_curl, "Request to: %s, msg: %s", url.c_str(), shared::masked_json_text(*body).c_str());
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        lgr_debug(lgr_area_curl, "Request to: %s", url.c_str());
    }
    const CURLcode result = curl_easy_perform(easy);
    nlohmann::json value;
    if (result != CURLE_OK) {
        log_transfer_failure((std::string(origin) + " -").c_str(), url, result);
    } else {
        const std::string type = content_type_of(easy);
        const int32_t status = status_of(easy);
        // A POST demands the exact type, so "application/json; charset=utf-8" counts as a server
        // error there, while a GET accepts it.
        const bool json_reply = post_body != nullptr ? type == json_content_type : is_json_content_type(type);
        if (post_body != nullptr) {
            // The reply may carry tokens: it is logged with its secrets masked.
            const nlohmann::json parsed = nlohmann::json::parse(response, nullptr, false, false);
            const std::string shown = parsed.is_discarded() ? response : shared::masked_json_text(parsed);
            lgr_debug(lgr_area_curl,
                      "Response: curl code: CURLE_OK; http status %d; content type: %s; server response: %s", status,
                      shared::log_excerpt(type).c_str(), shared::log_excerpt(shown).c_str());
        } else {
            lgr_debug(lgr_area_curl, "Response: curl code: CURLE_OK; http status %d; content type: %s", status,
                      shared::log_excerpt(type).c_str());
        }
        if (json_reply) {
            value = parse_reply(response, (std::string(origin) + " -").c_str());
            // req_ok carries the HTTP status, even for an error status, and a body that fails to
            // parse leaves a null value.
            outcome = {req_ok, status};
        } else {
            if (post_body != nullptr) {
                lgr_error(lgr_area_curl, "%s error: page returned something unexpected. content-type: %s message: %s\n",
                          origin, shared::log_excerpt(type).c_str(), shared::log_excerpt(response).c_str());
            } else {
                lgr_error(lgr_area_curl, "%s error: page returned something unexpected. content-type: %s", origin,
                          shared::log_excerpt(type).c_str());
            }
            outcome = {req_err_server, 0};
        }
    }
    curl_easy_cleanup(easy);
    return value;
}

}  // namespace

nlohmann::json make_get_request(const std::string& url, std::pair<request_error_e, int32_t>& outcome) {
    return perform_blocking(url, nullptr, nullptr, outcome);
}

nlohmann::json make_post_request(const std::string& url, const nlohmann::json& body,
                                 std::pair<request_error_e, int32_t>& outcome) {
    const std::string body_text = body_text_of(body);
    // body_text lives across the blocking call; body is passed only for masked logging.
    return perform_blocking(url, &body_text, &body, outcome);
}
