// The HTTP/3 client of the talkback voice path: one QUIC connection to one
// server, one GET that proves the path, then QUIC datagrams both ways.
//
// Wire form of a datagram: a QUIC DATAGRAM frame (we announce
// max_datagram_frame_size 1200) carrying an HTTP datagram: the GET's stream id
// divided by 4 as a QUIC varint, then the caller's bytes unchanged (RFC 9297).
// The client announces SETTINGS_H3_DATAGRAM and sends datagrams only to a
// server that announced it too (and QUIC's max_datagram_frame_size); a server
// that announces the setting without the QUIC extension is a connection error.
//
// TLS is always verified: the system trust store, or the PEM file named by
// SSL_CERT_FILE when that is set; the certificate must name `host` (a DNS name
// or an IP literal); SNI is sent unless the host is an IP literal; the only
// ALPN offered and accepted is "h3". Nothing here can turn verification off.
//
// Threads:
// - The client runs on a `kf_uv_runner_t`'s loop thread. The constructor and
//   the destructor may be called on any thread (the talkback Asio thread, the
//   GUI thread) and never block; every sink call and the query's completion
//   run on the loop thread.
// - `send_datagram` and `num_of_unsent_bytes` are for the audio thread: they
//   allocate nothing and never wait. `send_datagram` is for one producer thread
//   at a time.
// - The destructor is never called from inside one of the client's own sink
//   calls or completions. It waits for a sink call under way on the loop
//   thread to return, so it must not be called holding a lock that the sink
//   takes. Once it has returned, no sink call or completion starts; the
//   connection is closed and its libuv handles released on the loop thread
//   soon after, so the loop can close without UV_EBUSY. Destroy every client
//   before its runner stops.
// - The addresses the name resolves to (IPv6 and IPv4, in the resolver's
//   order) are tried one after the other until one handshakes: an address
//   whose port is closed, whose TLS handshake fails or that gives no
//   handshake within `address_limit` is logged and left for the next; the
//   last one's failure ends the query. `handshake_limit` bounds them all.
//
// Reads at rest: while our datagrams go at a voice pace (a period of at most
// 25 ms) and the server sends back only acknowledgements, the socket is read
// at each send pass instead of on arrival, so an open link wakes its loop
// once a datagram instead of twice. A packet carrying a datagram or stream
// data, or a send pass that does not come, brings back reads on arrival: the
// server's first datagram after such a stretch reaches the sink up to one
// period later than it would have; the ones after it at once.
//
// Failures: returned through the query result and the sink (see
// kf_http3_query_result_t); nothing throws.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct lgr_t;

namespace kf_http3 {
class kf_uv_runner_t;
}

// The program's logger for the library's lines (before each task context).
void kf_http3_client_init_logger(lgr_t* lgr);

struct kf_http3_client_config_t {
    std::string host;     // DNS name or IP literal, used for the address, SNI and the certificate check
    std::string h3_port;  // the UDP port in decimal
    // No completed handshake within this limit: the query ends as UV_ETIMEDOUT.
    std::chrono::milliseconds handshake_limit{10000};
    // One address without a completed handshake within this limit is given
    // up for the next (the last address has what is left of handshake_limit).
    std::chrono::milliseconds address_limit{3000};
    // Tests only: numeric addresses to try instead of resolving `host`.
    std::function<std::vector<std::string>(const std::string& host)> resolve;
    // Tests only: false plays a client that does not announce
    // SETTINGS_H3_DATAGRAM (a strict server refuses its datagrams).
    bool announce_h3_datagram = true;
    // Nothing heard from the server for this long closes the connection.
    std::chrono::milliseconds idle_limit{30000};
    // Capacity of the datagram ring between the audio thread and the loop.
    size_t datagram_ring_bytes = 1u << 20;
    // Tests only: told on the loop thread when reads start waiting for the
    // send pass (true: the peer sent only acknowledgements while our
    // datagrams flowed) and when they are taken on arrival again (false).
    std::function<void(bool deferred)> on_reads_deferred;
};

// How the query ended. Exactly one completion per query, on the loop thread:
//   answer                         (0, status)
//   name not resolved              (getaddrinfo's UV_EAI_* code, 0)
//   port closed                    (UV_ECONNREFUSED, 0)
//   no handshake within the limit  (UV_ETIMEDOUT, 0)
//   certificate, host or ALPN refused, or the server announced
//   SETTINGS_H3_DATAGRAM without QUIC datagrams (UV_EPROTO, 0); `reason` says why
//   server takes no datagrams      (UV_ENOTSUP, status): no QUIC datagrams,
//                                  or no SETTINGS_H3_DATAGRAM; `reason` says which
//   closed before the answer       (UV_ECONNRESET, 0)
// Datagrams flow only after (0, 200..299).
struct kf_http3_query_result_t {
    int libuv_err = 0;
    int http_status = 0;
    std::string reason;  // empty on success
};

// What the client reports; all on the loop thread. An implementation must not
// throw and must not destroy the client from inside these calls.
class kf_http3_client_sink_it {
public:
    // A failure: a libuv code (0 when none applies), the ngtcp2 or nghttp3
    // code (0 when none applies; logged as "ngtcp2 err") and a text.
    virtual void on_error(int libuv_err, int ngtcp2_err, const char* message) = 0;
    // The handshake completed and the certificate was accepted.
    virtual void on_handshake_done() {}
    // The connection ended after a successful query (peer close, idle limit,
    // error): once per client.
    virtual void on_connection_closed() = 0;
    // One received datagram's bytes (the HTTP datagram header removed), valid
    // during the call.
    virtual void on_datagram(const char* data, size_t size) = 0;

protected:
    ~kf_http3_client_sink_it() = default;
};

using kf_http3_headers_t = std::vector<std::pair<std::string, std::string>>;
using kf_http3_query_done_t = std::function<void(kf_http3_query_result_t&&)>;

class kf_http3_client_t {
public:
    virtual ~kf_http3_client_t() = default;

    // Starts the one GET of this client: `url` is "https://host:port/path".
    // A second call completes at once (on the loop thread) with UV_EALREADY.
    virtual void get_query_async(kf_http3_query_done_t done, const std::string& url,
                                 const kf_http3_headers_t& headers) = 0;

    // Copies one datagram (1..max_datagram_payload bytes) into the ring and
    // wakes the loop. False, and nothing queued, when the query has not
    // succeeded, the connection is gone, the size is out of range (logged at
    // most once a minute) or the ring is full. Audio thread; no allocation, no
    // wait.
    virtual bool send_datagram(const void* data, size_t size) noexcept = 0;

    // Bytes accepted by send_datagram and not yet written to the socket (nor
    // dropped). Any thread.
    virtual int num_of_unsent_bytes() const noexcept = 0;

    // Incoming datagrams dropped as malformed (bad header, another stream,
    // empty). Any thread.
    virtual uint64_t num_of_malformed_datagrams() const noexcept = 0;
};

// The largest datagram send_datagram takes: what fits our 1200-byte frame
// limit after the frame's own header and the HTTP datagram's stream varint.
inline constexpr size_t kf_http3_max_datagram_payload = 1100;

// The real client on `runner`'s loop. `sink` and `runner` outlive it.
std::unique_ptr<kf_http3_client_t> kf_http3_make_client(const kf_http3_client_config_t& config,
                                                       kf_http3_client_sink_it* sink,
                                                       kf_http3::kf_uv_runner_t* runner);

// How a user makes its clients: kf_http3_make_client in the program, the
// scripted fake (fake_http3_client.h) in unit tests.
using kf_http3_client_factory_t = std::function<std::unique_ptr<kf_http3_client_t>(
    const kf_http3_client_config_t&, kf_http3_client_sink_it*, kf_http3::kf_uv_runner_t*)>;
