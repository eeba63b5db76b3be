// The talkback task context: the two threads every talkback connection of the
// process shares.
//
// - "kf_tb_task": one TLS WebSocket endpoint (ws_tls_endpoint_t: chain, host
//   and SNI verified, TLS 1.3, pongs, TCP_NODELAY, close codes, posts and
//   timers). The context routes the endpoint's handlers to the handlers each
//   transport gave for its own connection.
// - "kf_tb_task_uv": one libuv loop (kf_http3::kf_uv_runner_t) on which every
//   HTTP/3 client runs.
// Both threads ask for SCHED_FIFO and go on without it when refused.
//
// A handler that throws (a connection's, a posted task, a timer) is caught on
// its own, logged ("tb_websocket_client, tb_task_thread an exception of
// type: ... says: ...") and the thread goes on with the next one.
//
//     auto cx = tb_shared_task_thread_cx();       // one per process while held
//     ws_hdl_t hdl;
//     cx->connect("wss://host/res", {}, handlers, hdl);
//     auto client = kf_http3_make_client(config, &sink, &cx->uv());
//
// Threads: `tb_shared_task_thread_cx` from any thread. The members from any
// thread unless said otherwise. The last reference must not be dropped on
// either of the context's own threads (it joins them): talkback hands a last
// reference held by a handler to the GUI thread.
//
// Failures: `connect` returns the endpoint's error; nothing throws.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "platform/http3/kf_uv_runner.h"
#include "service/ws_endpoint/ws_tls_endpoint.h"

class tb_task_thread_cx_t {
public:
    // Starts both threads. Use tb_shared_task_thread_cx.
    tb_task_thread_cx_t();
    // Stops and joins both threads, closes the loop (a loop with handles left
    // is logged "... uv_loop_close failed with UV_EBUSY").
    ~tb_task_thread_cx_t();
    tb_task_thread_cx_t(const tb_task_thread_cx_t&) = delete;
    tb_task_thread_cx_t& operator=(const tb_task_thread_cx_t&) = delete;

    // --- "kf_tb_task" --------------------------------------------------
    // Starts a connection whose handlers are `handlers` (run on "kf_tb_task";
    // unset ones do nothing, an unset on_ping pongs). They are forgotten after
    // the connection's on_close or on_fail.
    std::error_code connect(const std::string& url, const ws_headers_t& headers, ws_endpoint_handlers_t handlers,
                            ws_hdl_t& hdl);
    // The endpoint for sends, closes, state and connection details.
    ws_tls_endpoint_t& endpoint() { return *endpoint_; }
    // Bytes of the connection the library has not written yet.
    size_t buffered_amount(const ws_hdl_t& hdl) const { return endpoint_->buffered_amount(hdl); }
    // Runs `fn` on "kf_tb_task" soon.
    void post(std::function<void()> fn);
    // Runs `fn` on "kf_tb_task" after `delay`. Called on "kf_tb_task".
    std::shared_ptr<ws_timer_t> start_timer(std::chrono::milliseconds delay, std::function<void()> fn);
    bool on_asio_thread() const { return endpoint_->on_io_thread(); }

    // --- "kf_tb_task_uv" -----------------------------------------------
    kf_http3::kf_uv_runner_t& uv() { return uv_; }

private:
    using handlers_ptr = std::shared_ptr<const ws_endpoint_handlers_t>;
    handlers_ptr handlers_of(const ws_hdl_t& hdl, bool forget);

    kf_http3::kf_uv_runner_t uv_;
    std::unique_ptr<ws_tls_endpoint_t> endpoint_;
    mutable std::mutex routes_mutex_;
    std::map<ws_hdl_t, handlers_ptr, std::owner_less<ws_hdl_t>> routes_;
};

// The process's context: the one alive, or a new one (the HTTP/3 library gets
// the program's logger first).
std::shared_ptr<tb_task_thread_cx_t> tb_shared_task_thread_cx();

// Runs `fn`, catching and logging what it throws; true when it returned.
bool tb_run_guarded(const std::function<void()>& fn);
