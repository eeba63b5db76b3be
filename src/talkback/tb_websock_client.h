// The real talkback transport: a TLS WebSocket control connection to
// "wss://" + host + resource and, once that is open, an HTTP/3 connection to
// the same host on the coordinator's UDP port, whose one GET proves the
// datagram path; then the voice goes both ways as HTTP/3 datagrams.
//
// It knows nothing of the messages: it brings the two legs up in order, maps
// the libraries' events onto the sink, and keeps its parts alive across the
// task context's two threads. It never reconnects; the endpoint replaces a
// failed or closed transport with a new one.
//
// Both legs verify the server: the chain against the system trust store (or
// the file SSL_CERT_FILE names), the host name, SNI; nothing here turns that
// off. A refused certificate is logged with the verifier's reason.
//
//     tb_transport_options_t o;
//     o.cx = tb_shared_task_thread_cx();
//     o.release_elsewhere = [](std::function<void()> f) { post_to_gui(std::move(f)); };
//     auto t = std::make_shared<tb_websocket_client_t>(o);
//     t->start("server.example", "/connections/talkback/s/?...", 7239, sink);
//
// Sink calls: `on_open` once both legs are up (on "kf_tb_task_uv");
// `on_error` (1, text) when the control connection fails (the upgrade's
// status text, or the TLS refusal), when the HTTP/3 query fails or the HTTP/3
// library reports an error (tb_voice_path_failure_text: why, in words for
// the user; the libraries' own text goes to the log); `on_closed` (code,
// reason) when the control connection closes (1006 and "" without a close
// frame) or (0, "http3 connection closed") when the datagram path ends;
// `on_text` for each text frame, `on_binary` for each datagram and each
// binary frame.
// WebSocket events come on "kf_tb_task", HTTP/3 events on "kf_tb_task_uv".
//
// Threads: construction and `start` on any thread (the endpoint's task
// thread); `send_datagram` and `num_of_unsent_bytes` on an audio thread
// (no allocation, no wait beyond a shared lock held for a pointer copy);
// the rest from any thread. `reset_sink` from inside a sink call of this
// transport returns at once; from elsewhere it waits for a sink call under
// way. A library callback that holds the last reference to the transport's
// inner part hands it to `release_elsewhere` (the GUI thread in the
// program), so it is never destroyed inside the libraries' own callbacks nor
// on the task context's threads.
//
// Failures: reported to the sink and logged; nothing throws. A message over
// the endpoint's size limits (ws_tls_endpoint.h) is refused unread and the
// control connection closed (1009): `on_closed`.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/http3/kf_http3_client.h"
#include "talkback/tb_task_thread_cx.h"
#include "talkback/tb_transport.h"

struct tb_transport_options_t {
    // The shared task context; a null one is taken from tb_shared_task_thread_cx.
    std::shared_ptr<tb_task_thread_cx_t> cx;
    // Runs its argument later on a thread that is neither of the context's
    // (the GUI thread). Unset: a detached thread of its own does it.
    std::function<void(std::function<void()>)> release_elsewhere;
    // Makes the HTTP/3 client; unset: kf_http3_make_client.
    kf_http3_client_factory_t make_h3;
};

struct tb_websocket_client_impl_t;

class tb_websocket_client_t final : public tb_transport_it {
public:
    explicit tb_websocket_client_t(tb_transport_options_t options = {});
    // Releases the context, then the inner part; a library callback under
    // way may still reach the sink until it returns (call reset_sink first).
    ~tb_websocket_client_t() override;
    tb_websocket_client_t(const tb_websocket_client_t&) = delete;
    tb_websocket_client_t& operator=(const tb_websocket_client_t&) = delete;

    // Once per transport. A URL the WebSocket library refuses (an empty
    // host) is reported as on_error (1, the library's text), on the task
    // thread.
    void start(const std::string& host, const std::string& resource, int h3_port,
               std::weak_ptr<tb_websocket_client_sink_it> sink) override;
    void reset_sink() override;
    bool is_connected() const override;
    // Dropped without a report when the control connection is not open.
    void send_text(const std::string& text) override;
    // Dropped without a report unless the datagram path is ready.
    void send_datagram(const uint8_t* data, size_t size) override;
    // The HTTP/3 client's unsent bytes once it exists, else the control
    // connection's buffered bytes (0 without a connection).
    size_t num_of_unsent_bytes() const override;
    std::string address() const override;
    // The control connection could not be opened.
    bool has_failed() const;
    // "https://" + host + ":" + port + resource, as the HTTP/3 query asks.
    std::string h3_url() const;

private:
    std::shared_ptr<tb_websocket_client_impl_t> impl_;
    std::shared_ptr<tb_task_thread_cx_t> task_cx_;
};

// Why the datagram path failed, in words for the user, from the HTTP/3
// client's libuv code, HTTP status and reason (kf_http3_query_result_t; the
// sink's errors pass status 0): a server that takes no HTTP/3 datagrams, no
// answer over UDP, a closed port, a refused certificate (with the verifier's
// reason), a name that does not resolve, a refusing status, else a failed
// connection. Empty for (0, 2xx). Any thread.
std::string tb_voice_path_failure_text(int libuv_err, int http_status, const std::string& reason);

// The factory the endpoints of the program use.
tb_transport_factory_fn tb_make_websocket_client_factory(tb_transport_options_t options);
