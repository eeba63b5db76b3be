/*
 * Runs the process-wide talkback task context: one TLS WebSocket endpoint whose I/O thread runs
 * connection handlers, posted work and timers, plus a libuv runner for HTTP/3. The constructor
 * installs one set of endpoint handlers that look up, by connection handle, the handlers each
 * caller gave to connect, and run them through tb_run_guarded. tb_shared_task_thread_cx hands out
 * the live context through a weak pointer.
 */
#include "talkback/tb_task_thread_cx.h"

#include <uv.h>

#include <typeinfo>

#include "foundation/logger.h"
#include "foundation/thread_helpers.h"
#include "platform/http3/kf_http3_client.h"

namespace {

constexpr uint32_t exception_area = lgr_area_exception | lgr_area_audio | lgr_area_websocket;  // 0x4c

}  // namespace

// Returns false only when fn threw; an empty fn counts as returned, so unset callbacks can be
// passed as they are.
bool tb_run_guarded(const std::function<void()>& fn) {
    try {
        if (fn) fn();
        return true;
    } catch (const std::exception& e) {
        lgr_log(exception_area, lgr_lod_err, "tb_websocket_client, tb_task_thread an exception of type: %s says: %s",
                typeid(e).name(), e.what());
    } catch (...) {
        lgr_log(exception_area, lgr_lod_err, "tb_websocket_client, tb_task_thread an exception of type: %s says: %s",
                "unknown", "");
    }
    return false;
}

tb_task_thread_cx_t::tb_task_thread_cx_t() : uv_("kf_tb_task_uv", true) {
    ws_endpoint_handlers_t h;
    h.on_open = [this](const ws_hdl_t& hdl) {
        // on_open, on_message, on_ping and on_pong keep the route, while on_close and on_fail
        // erase it (forget true), so a connection's handlers are dropped after its last event.
        if (auto r = handlers_of(hdl, false); r && r->on_open) tb_run_guarded([&] { r->on_open(hdl); });
    };
    h.on_close = [this](const ws_hdl_t& hdl) {
        if (auto r = handlers_of(hdl, true); r && r->on_close) tb_run_guarded([&] { r->on_close(hdl); });
    };
    h.on_fail = [this](const ws_hdl_t& hdl) {
        if (auto r = handlers_of(hdl, true); r && r->on_fail) tb_run_guarded([&] { r->on_fail(hdl); });
    };
    h.on_message = [this](const ws_hdl_t& hdl, bool is_text, const std::string& payload) {
        if (auto r = handlers_of(hdl, false); r && r->on_message)
            tb_run_guarded([&] { r->on_message(hdl, is_text, payload); });
    };
    h.on_ping = [this](const ws_hdl_t& hdl, const std::string& payload) {
        // Starts true, so a connection with no on_ping, or whose on_ping threw before assigning,
        // still answers with a pong.
        bool pong = true;
        if (auto r = handlers_of(hdl, false); r && r->on_ping) tb_run_guarded([&] { pong = r->on_ping(hdl, payload); });
        return pong;
    };
    h.on_pong = [this](const ws_hdl_t& hdl, const std::string& payload) {
        if (auto r = handlers_of(hdl, false); r && r->on_pong) tb_run_guarded([&] { r->on_pong(hdl, payload); });
    };
    endpoint_ = std::make_unique<ws_tls_endpoint_t>(std::move(h));
    endpoint_->start_io_thread("kf_tb_task");
    // Posted as the endpoint's first task, so the scheduling request is made on the I/O thread
    // itself.
    endpoint_->post([] { shared::mmcss_pro_audio(); });
}

tb_task_thread_cx_t::~tb_task_thread_cx_t() {
    // The endpoint is stopped and its thread joined before the loop stops, so no WebSocket handler
    // runs while the HTTP/3 side shuts down; endpoint_ is reset only after both threads are gone.
    endpoint_->stop();
    endpoint_->join_io_thread();
    uv_.stop();
    if (uv_.close_result() == UV_EBUSY)
        lgr_error(lgr_area_talkback | lgr_area_udp,
                  "tb_task_thread_cx_t::~tb_task_thread_cx_t uv_loop_close failed with UV_EBUSY");
    endpoint_.reset();
}

// The shared pointer is copied under the lock, so the handler runs unlocked and stays alive even
// when a concurrent close erases the route.
tb_task_thread_cx_t::handlers_ptr tb_task_thread_cx_t::handlers_of(const ws_hdl_t& hdl, bool forget) {
    std::lock_guard<std::mutex> lock(routes_mutex_);
    auto it = routes_.find(hdl);
    if (it == routes_.end()) return nullptr;
    handlers_ptr h = it->second;
    if (forget) routes_.erase(it);
    return h;
}

std::error_code tb_task_thread_cx_t::connect(const std::string& url, const ws_headers_t& headers,
                                             ws_endpoint_handlers_t handlers, ws_hdl_t& hdl) {
    auto h = std::make_shared<const ws_endpoint_handlers_t>(std::move(handlers));
    // Held across the connect: the I/O thread's first handler of this
    // connection waits for the route.
    std::lock_guard<std::mutex> lock(routes_mutex_);
    std::error_code ec = endpoint_->connect(url, headers, hdl);
    // Only a successful connect gets a route; on error no handler is recorded for hdl.
    if (!ec) routes_[hdl] = std::move(h);
    return ec;
}

void tb_task_thread_cx_t::post(std::function<void()> fn) {
    endpoint_->post([fn = std::move(fn)] { tb_run_guarded(fn); });
}

std::shared_ptr<ws_timer_t> tb_task_thread_cx_t::start_timer(std::chrono::milliseconds delay, std::function<void()> fn) {
    return endpoint_->start_timer(delay, [fn = std::move(fn)] { tb_run_guarded(fn); });
}

std::shared_ptr<tb_task_thread_cx_t> tb_shared_task_thread_cx() {
    // Held weakly, so the context dies with its last holder and the next call builds a fresh one,
    // initialising the HTTP/3 logger again.
    static std::mutex mutex;
    static std::weak_ptr<tb_task_thread_cx_t> current;
    std::lock_guard<std::mutex> lock(mutex);
    if (auto cx = current.lock()) return cx;
    kf_http3_client_init_logger(lgr_instance());
    auto cx = std::make_shared<tb_task_thread_cx_t>();
    current = cx;
    return cx;
}
