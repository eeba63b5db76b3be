// tb_h3_peer: a small HTTP/3 server with datagrams for the talkback tests.
// Started per test; never part of the program.
//
//   tb_h3_peer --cert server.pem --key server.key [--port 0] [--seed N]
//              [--host 127.0.0.1] [--relay 1]
//
// On its host it answers every GET with the scripted status and echoes each
// HTTP datagram (RFC 9297 framing: the request stream id / 4 as a varint, then
// the bytes) with seeded delay, jitter, loss or reordering. It is as strict as
// RFC 9297 lets a server be: it announces SETTINGS_H3_DATAGRAM (with QUIC's
// max_datagram_frame_size), sends no datagram to a client that did not
// announce the setting, and closes the connection with H3_DATAGRAM_ERROR
// when such a client sends one (one that comes before the client's SETTINGS
// is dropped). In relay mode it
// echoes nothing: a datagram goes to every other connection whose GET named
// the same talkback session ("/connections/talkback/<session>/..."), as the
// talkback server joins the two ends of a session.
//
// Standard output, one JSON object a line:
//   {"event":"ready","port":P}
//   {"event":"connection"}            a handshake began
//   {"event":"request","method":..,"path":..,"authority":..}
//   {"event":"datagram","length":N,"sequence":K,"digest":"fnv1a"[,"dropped":true]
//    [,"relayed":R,"head":"<first 4 bytes in hex>","session":S]}   (the last three in relay mode)
//   {"event":"malformed","length":N}
//   {"event":"settings","h3_datagram":B}   a client's SETTINGS arrived
//   {"event":"refused","length":N,"reason":R}   a datagram the client may not send
//   {"id":I,"ok":true,"result":...}   the answer to a command
// Standard input, one JSON command a line (the peer ends when it closes):
//   {"id":I,"cmd":"set", "status":404, "datagrams":false, "silent":true,
//        "close_before_answer":true, "delay_ms":5, "jitter_ms":2, "loss":0.1, "reorder":0.1,
//        "log_datagrams":false, "alpn":"hq-interop", "drop_every":10, "relay":true,
//        "keep_order":true, "h3_datagram":false}   (keep_order: the jitter never
//        reorders; h3_datagram: announce SETTINGS_H3_DATAGRAM, apart from
//        "datagrams", QUIC's max_datagram_frame_size)
//        (drop_every N: every N-th datagram received is dropped, counted over
//        all connections)
//   {"id":I,"cmd":"send","size":N} / {"id":I,"cmd":"send","hex":"..."}   a datagram to every client
//   {"id":I,"cmd":"send_raw","hex":"..."}      a QUIC datagram without the HTTP header
//   {"id":I,"cmd":"close"}                     closes every connection
//   {"id":I,"cmd":"stall"} / {"id":I,"cmd":"resume"}   stops / restarts reading the socket
//   {"id":I,"cmd":"stats"}                     {"connections":C,"datagrams":D}
#include <nghttp3/nghttp3.h>
#include <uv.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http3/quic_common.h"

using namespace kf_http3;
using json = nlohmann::json;

namespace {

// Serializes one JSON object as a single line and flushes at once, so the test reading this
// process's standard output sees each event as soon as it happens rather than when the stdio
// buffer fills.
void emit(const json& j) {
    std::string line = j.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// The scripted behaviour, changed field by field by the "set" command. Fields are read at
// different moments: status and close_before_answer for each request, datagrams and alpn when a
// connection is accepted, h3_datagram when a connection's first stream data arrives, the rest for
// each datagram.
struct options_t {
    int status = 200;
    bool datagrams = true;
    bool silent = false;
    bool close_before_answer = false;
    // Each echo waits delay_ms plus a uniform draw in [0, jitter_ms); loss and reorder are
    // probabilities compared with uniform(), so 0 turns them off and 1 applies them to every
    // datagram.
    double delay_ms = 0;
    double jitter_ms = 0;
    double loss = 0;
    double reorder = 0;
    bool log_datagrams = true;
    std::string alpn = "h3";  // the one protocol offered to clients
    // 0 turns the rule off.
    int drop_every = 0;
    bool relay = false;
    bool keep_order = false;  // jitter without reordering
    bool h3_datagram = true;  // announce SETTINGS_H3_DATAGRAM
};

// RFC 9297's error code for a datagram the receiver did not agree to.
constexpr uint64_t h3_datagram_error = 0x33;

// The talkback session a request path names; empty for another path.
std::string session_of(const std::string& path) {
    // Example: "/connections/talkback/abc/voice?x=1" passes the prefix test, the first '/' or '?'
    // after the prefix ends the name, giving "abc"; "/connections/talkback/abc" has no end mark
    // and also gives "abc"; "/other" gives an empty result.
    static const std::string prefix = "/connections/talkback/";
    if (path.compare(0, prefix.size(), prefix) != 0) return {};
    const size_t end = path.find_first_of("/?", prefix.size());
    return path.substr(prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size());
}

// Declared early because each connection keeps a pointer back to its server for the static
// callbacks.
struct server_t;

// One QUIC connection, keyed by the client's "host|port". It owns the ngtcp2 and nghttp3
// connections and the GnuTLS session, and embeds two libuv timers, so it may only be deleted after
// both timers' close callbacks have run.
struct peer_conn_t {
    // Lets the capture-less libuv, ngtcp2 and nghttp3 callbacks reach the server's options, map
    // and buffers.
    server_t* srv = nullptr;
    std::string key;
    sockaddr_storage remote{};
    socklen_t remote_len = 0;
    ngtcp2_conn* conn = nullptr;
    nghttp3_conn* h3 = nullptr;
    gnutls_session_t session = nullptr;
    // GnuTLS's session pointer is set to this, and get_conn turns it back into conn for ngtcp2's
    // crypto glue.
    ngtcp2_crypto_conn_ref ref{};
    uv_timer_t timer{};
    uv_timer_t echo_timer{};
    // Holds the expiry just handled while the expiry timer's callback writes, so update_timer can
    // pass it to expiry_delay_ms; UINT64_MAX at all other times.
    ngtcp2_tstamp handled_expiry = UINT64_MAX;  // while the timer's callback writes
    // Counts the timers not yet closed; set to 2 in accept, and the close callback in drop deletes
    // the object when it reaches 0.
    int open_handles = 0;
    // Set once drop has begun; the object lives on until the timers close, so every callback
    // checks this first.
    bool closed = false;
    // Stream id of the last request whose stream ended, -1 before any; its quarter prefixes each
    // datagram sent or relayed to this client.
    int64_t req_sid = -1;
    std::string tb_session;  // of the answered request (relay mode)
    // Pseudo-headers per stream id, stored without the leading colon so they become the request
    // event's "method", "path" and "authority".
    std::map<int64_t, json> requests;
    // Numbers this connection's datagram events 0, 1, 2, ... including dropped ones.
    uint64_t sequence = 0;
    std::deque<std::vector<uint8_t>> out;                  // whole QUIC datagrams to send
    // A multimap so several datagrams can share a due time; equal keys keep insertion order.
    std::multimap<uint64_t, std::vector<uint8_t>> delayed;  // due time (ms) -> datagram
    // At most one datagram waits here, and only while has_held is true.
    std::vector<uint8_t> held;                              // held back for reordering
    // Updated for every delayed datagram; with keep_order a new due time never falls below it.
    uint64_t last_due = 0;                                  // of the newest delayed datagram
    bool has_held = false;
    bool settings_in = false;       // the client's SETTINGS arrived
    bool client_h3_datagram = false;  // and announced SETTINGS_H3_DATAGRAM

    // Each member is freed only if set, so a connection abandoned half-built in accept is
    // destroyed without touching missing parts.
    ~peer_conn_t() {
        if (h3 != nullptr) nghttp3_conn_del(h3);
        if (conn != nullptr) ngtcp2_conn_del(conn);
        if (session != nullptr) gnutls_deinit(session);
    }
};

// The whole peer, run on one libuv loop: UDP packets go through on_packet to accept or
// ngtcp2_conn_read_pkt, whose callbacks reach setup_h3, on_request and on_datagram; write then
// sends stream data and queued datagrams and rearms the expiry timer, and closes queued during
// reading are done afterwards. Commands arrive on standard input through on_line.
struct server_t {
    uv_loop_t* loop = nullptr;
    uv_udp_t udp{};
    uv_pipe_t in{};
    // Keeps an incomplete standard-input line until its newline arrives.
    std::string in_buffer;
    sockaddr_storage local{};
    socklen_t local_len = 0;
    gnutls_certificate_credentials_t cred = nullptr;
    options_t opt;
    // Seeded from --seed, so a given seed and input sequence reproduce the same loss, jitter and
    // reordering.
    std::mt19937_64 rng;
    std::map<std::string, std::unique_ptr<peer_conn_t>> conns;
    // Well-formed datagrams received over all connections, dropped ones included; reported by
    // "stats".
    uint64_t datagrams = 0;
    uint64_t received = 0;  // for drop_every
    bool stalled = false;
    // One receive buffer handed to every UDP read; on_packet is done with it before the next read
    // can fill it.
    uint8_t rx[65536];
    // One outgoing packet buffer, reused for every packet; send_to copies it out before returning.
    uint8_t tx[NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE];

    double uniform() { return std::uniform_real_distribution<double>(0, 1)(rng); }

    // uv_udp_try_send sends synchronously or not at all, which is why tx can be reused as soon as
    // this returns.
    void send_to(peer_conn_t& pc, const uint8_t* data, size_t len) {
        uv_buf_t b = uv_buf_init(reinterpret_cast<char*>(const_cast<uint8_t*>(data)), static_cast<unsigned>(len));
        uv_udp_try_send(&udp, &b, 1, reinterpret_cast<const sockaddr*>(&pc.remote));
    }

    // The path points into this server's local address and the connection's remote address, so it
    // is valid only while both live.
    ngtcp2_path path_of(peer_conn_t& pc) {
        return ngtcp2_path{{reinterpret_cast<ngtcp2_sockaddr*>(&local), local_len},
                           {reinterpret_cast<ngtcp2_sockaddr*>(&pc.remote), pc.remote_len},
                           nullptr};
    }

    // Takes the connection out of the map without deleting it: ownership passes to the two timer
    // close callbacks, because uv_close finishes later and the handles live inside the object. A
    // second call returns at once on closed.
    void drop(peer_conn_t& pc) {
        if (pc.closed) return;
        pc.closed = true;
        auto owned = std::move(conns[pc.key]);
        conns.erase(pc.key);
        peer_conn_t* raw = owned.release();
        // Runs once per closed timer; the second run takes open_handles from 1 to 0 and deletes
        // the connection.
        auto closed = [](uv_handle_t* h) {
            auto* c = static_cast<peer_conn_t*>(h->data);
            if (--c->open_handles == 0) delete c;
        };
        uv_close(reinterpret_cast<uv_handle_t*>(&raw->timer), closed);
        uv_close(reinterpret_cast<uv_handle_t*>(&raw->echo_timer), closed);
    }

    // Sends a CONNECTION_CLOSE carrying app_error, then drops the connection whether or not a
    // packet could be written.
    void close_conn(peer_conn_t& pc, uint64_t app_error) {
        if (pc.closed) return;
        ngtcp2_ccerr ccerr;
        ngtcp2_ccerr_default(&ccerr);
        ngtcp2_ccerr_set_application_error(&ccerr, app_error, nullptr, 0);
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(pc.conn, &ps.path, &pi, tx, sizeof tx, &ccerr, now_ns());
        if (n > 0) send_to(pc, tx, static_cast<size_t>(n));
        drop(pc);
    }

    // The client's rule: an expiry that handling left due waits 1 ms, or
    // libuv would run the timer again before it polls, for ever.
    void update_timer(peer_conn_t& pc) {
        // UINT64_MAX means ngtcp2 has nothing timed; the timer is left as it is.
        const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(pc.conn);
        if (expiry == UINT64_MAX) return;
        const uint64_t ms = expiry_delay_ms(expiry, now_ns(), pc.handled_expiry);
        // One-shot timer (repeat 0); starting it again replaces any pending run, so each write
        // leaves exactly one expiry pending.
        uv_timer_start(
            &pc.timer,
            [](uv_timer_t* h) {
                auto* c = static_cast<peer_conn_t*>(h->data);
                if (c->closed) return;
                // Read before handling so handled_expiry records the expiry this run dealt with,
                // not the next one.
                const ngtcp2_tstamp due = ngtcp2_conn_get_expiry(c->conn);
                // A failure here, such as the idle timeout, ends the connection without a closing
                // packet.
                if (ngtcp2_conn_handle_expiry(c->conn, now_ns()) != 0) {
                    c->srv->drop(*c);
                    return;
                }
                c->handled_expiry = due;
                c->srv->write(*c);
                c->handled_expiry = UINT64_MAX;
            },
            ms, 0);
    }

    // Two phases: first nghttp3's pending stream data is packed into QUIC packets until ngtcp2
    // writes nothing more, then the out queue of datagrams is drained; finally the pacing time and
    // expiry timer are updated.
    void write(peer_conn_t& pc) {
        if (pc.closed) return;
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        const ngtcp2_tstamp ts = now_ns();
        for (;;) {
            int64_t sid = -1;
            int fin = 0;
            nghttp3_vec vec[16];
            nghttp3_ssize veccnt = 0;
            // Before setup_h3 has run there is no HTTP/3 layer; sid stays -1 and ngtcp2 writes
            // only its own frames (handshake, acknowledgements).
            if (pc.h3 != nullptr) {
                veccnt = nghttp3_conn_writev_stream(pc.h3, &sid, &fin, vec, 16);
                if (veccnt < 0) {
                    close_conn(pc, nghttp3_err_infer_quic_app_error_code(static_cast<int>(veccnt)));
                    return;
                }
            }
            ngtcp2_ssize ndatalen = -1;
            // With the MORE flag ngtcp2 may answer WRITE_MORE instead of sending a half-full
            // packet, so the next stream's data joins the same packet.
            uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
            const ngtcp2_ssize n = ngtcp2_conn_writev_stream(pc.conn, &ps.path, &pi, tx, sizeof tx, &ndatalen, flags, sid,
                                                             reinterpret_cast<const ngtcp2_vec*>(vec),
                                                             static_cast<size_t>(veccnt), ts);
            if (n < 0) {
                // Flow control or a shut write side: nghttp3 stops offering this stream until
                // extend_max_stream_data unblocks it, and the loop moves on to other streams.
                if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR) {
                    nghttp3_conn_block_stream(pc.h3, sid);
                    if (n == NGTCP2_ERR_STREAM_SHUT_WR) nghttp3_conn_shutdown_stream_write(pc.h3, sid);
                    continue;
                }
                // The packet still has room: the bytes taken are reported to nghttp3 and the loop
                // fetches more data for the same packet.
                if (n == NGTCP2_ERR_WRITE_MORE) {
                    nghttp3_conn_add_write_offset(pc.h3, sid, static_cast<size_t>(ndatalen));
                    continue;
                }
                // Any other error ends the connection without a closing packet.
                drop(pc);
                return;
            }
            // ndatalen is non-negative only when stream data went into the packet just written.
            if (ndatalen >= 0 && pc.h3 != nullptr) nghttp3_conn_add_write_offset(pc.h3, sid, static_cast<size_t>(ndatalen));
            if (n == 0) break;
            send_to(pc, tx, static_cast<size_t>(n));
        }
        while (!pc.out.empty()) {
            ngtcp2_vec v{pc.out.front().data(), pc.out.front().size()};
            int accepted = 0;
            // An empty datagram is sent with no vector at all (ngtcp2 asserts on an empty one).
            const ngtcp2_ssize n = ngtcp2_conn_writev_datagram(pc.conn, &ps.path, &pi, tx, sizeof tx, &accepted,
                                                               NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &v,
                                                               v.len == 0 ? 0 : 1, ts);
            // The front datagram is removed before the error is checked, so it is gone in both
            // cases; only the two listed errors keep the connection.
            if (n < 0) {
                pc.out.pop_front();  // too large or not allowed: dropped
                if (n != NGTCP2_ERR_INVALID_ARGUMENT && n != NGTCP2_ERR_INVALID_STATE) {
                    drop(pc);
                    return;
                }
                continue;
            }
            // With n > 0 but nothing accepted, the packet carried other frames and the datagram
            // stays first for the next round.
            if (accepted) pc.out.pop_front();
            // No packet produced: the remaining datagrams stay in out until a later write.
            if (n == 0) break;
            send_to(pc, tx, static_cast<size_t>(n));
        }
        // Tells ngtcp2 when these packets left, for its pacing, before the next expiry is read.
        ngtcp2_conn_update_pkt_tx_time(pc.conn, ts);
        update_timer(pc);
    }

    // Echo pipeline: loss, then reorder hold, then delay. A random draw is taken only for a
    // setting above 0. Reorder example: A is held; B arrives, is not held since one already waits,
    // and the batch [B, A] sends A after B.
    void queue_echo(peer_conn_t& pc, std::vector<uint8_t> d) {
        if (!pc.client_h3_datagram) return;  // it did not agree to datagrams
        if (opt.loss > 0 && uniform() < opt.loss) return;
        if (opt.reorder > 0 && !pc.has_held && uniform() < opt.reorder) {
            pc.held = std::move(d);
            pc.has_held = true;
            return;
        }
        std::vector<std::vector<uint8_t>> batch;
        batch.push_back(std::move(d));
        if (pc.has_held) {
            batch.push_back(std::move(pc.held));
            pc.has_held = false;
        }
        // One delay for the whole batch. Example: delay_ms 5, jitter_ms 2 gives a value in [5, 7),
        // truncated to whole milliseconds below.
        const double delay = opt.delay_ms + (opt.jitter_ms > 0 ? uniform() * opt.jitter_ms : 0);
        for (auto& item : batch) {
            // Undelayed datagrams go straight to out; the caller's following write sends them.
            if (delay <= 0) {
                pc.out.push_back(std::move(item));
                continue;
            }
            // uv_now counts milliseconds; a delay of 5.9 becomes 5.
            uint64_t due = uv_now(loop) + static_cast<uint64_t>(delay);
            // A queue's jitter: later datagrams never overtake earlier ones.
            if (opt.keep_order) due = std::max(due, pc.last_due);
            pc.last_due = due;
            pc.delayed.emplace(due, std::move(item));
        }
        arm_echo(pc);
    }

    // Arms the echo timer for the earliest due datagram; an overdue one gets 0, so it runs on the
    // next loop iteration.
    void arm_echo(peer_conn_t& pc) {
        if (pc.delayed.empty()) return;
        const uint64_t due = pc.delayed.begin()->first;
        const uint64_t now = uv_now(loop);
        uv_timer_start(
            &pc.echo_timer,
            [](uv_timer_t* h) {
                auto* c = static_cast<peer_conn_t*>(h->data);
                if (c->closed) return;
                const uint64_t t = uv_now(c->srv->loop);
                // Moves every datagram that is now due into out, earliest first and equal due
                // times in arrival order.
                while (!c->delayed.empty() && c->delayed.begin()->first <= t) {
                    c->out.push_back(std::move(c->delayed.begin()->second));
                    c->delayed.erase(c->delayed.begin());
                }
                // Rearmed for the datagrams still waiting before writing what became due.
                c->srv->arm_echo(*c);
                c->srv->write(*c);
            },
            due > now ? due - now : 0, 0);
    }

    // A client that has not agreed to datagrams has each one refused. Before its SETTINGS the
    // datagram is only reported; after SETTINGS without the setting the connection is closed with
    // H3_DATAGRAM_ERROR, queued because this runs inside ngtcp2_conn_read_pkt, and done by
    // flush_pending_closes after that call returns.
    void on_datagram(peer_conn_t& pc, const uint8_t* data, size_t len) {
        if (!pc.client_h3_datagram) {
            emit({{"event", "refused"}, {"length", len}, {"reason", pc.settings_in ? "not announced" : "before settings"}});
            if (pc.settings_in) pending_close_.emplace_back(pc.key, h3_datagram_error);
            return;
        }
        const uint8_t* payload = nullptr;
        size_t size = 0;
        // Anything datagram_split rejects is reported as malformed and neither counted nor echoed.
        if (datagram_split(data, len, pc.req_sid, payload, size) != datagram_check_e::ok) {
            emit({{"event", "malformed"}, {"length", len}});
            return;
        }
        ++datagrams;
        // received only advances while drop_every is above 0, counted over all connections.
        // Example drop_every 3: the 3rd, 6th, 9th ... such datagrams are dropped, yet still
        // counted, numbered and logged.
        const bool dropped = opt.drop_every > 0 && ++received % static_cast<uint64_t>(opt.drop_every) == 0;
        // The digest covers the payload only, without the stream-id prefix.
        json event{{"event", "datagram"}, {"length", size}, {"sequence", pc.sequence++}, {"digest", fnv1a_hex(payload, size)}};
        if (opt.relay) {
            // The talkback voice header (kind, flags, sequence number) in hex.
            static const char hex[] = "0123456789abcdef";
            std::string head;
            // Up to the first 4 payload bytes, two hex digits each: bytes 0x1f 0xa0 give "1fa0"; a
            // shorter payload gives a shorter head.
            for (size_t i = 0; i < size && i < 4; ++i) {
                head += hex[payload[i] >> 4];
                head += hex[payload[i] & 15];
            }
            event["head"] = head;
            event["session"] = pc.tb_session;
        }
        if (dropped) event["dropped"] = true;
        // Outside relay mode the whole received datagram, prefix included, is echoed back to the
        // same client.
        if (!opt.relay) {
            if (opt.log_datagrams) emit(event);
            if (!dropped) queue_echo(pc, std::vector<uint8_t>(data, data + len));
            return;
        }
        int relayed = 0;
        // Nothing is relayed for a dropped datagram or from a connection whose request named no
        // talkback session.
        if (!dropped && !pc.tb_session.empty()) {
            // Collected first: a write may drop a connection from the map.
            std::vector<std::string> targets;
            // Targets are the other open connections of the same session that have had a request
            // answered, so each has a stream id to frame with.
            for (auto& [key, other] : conns)
                if (other.get() != &pc && !other->closed && other->tb_session == pc.tb_session && other->req_sid >= 0)
                    targets.push_back(key);
            for (const auto& key : targets) {
                auto it = conns.find(key);
                if (it == conns.end()) continue;
                peer_conn_t& other = *it->second;
                uint8_t header[8];
                // The prefix is rebuilt from the target's own stream: request stream 8 gives
                // quarter 2.
                const size_t n = varint_put(header, static_cast<uint64_t>(other.req_sid) / 4);
                std::vector<uint8_t> d(header, header + n);
                d.insert(d.end(), payload, payload + size);
                // The relayed copy goes through the target's agreement check, loss, reorder and
                // delay; relayed still counts it even when queue_echo discards or holds it.
                queue_echo(other, std::move(d));
                // Written at once, because on_packet only writes the connection the packet arrived
                // on.
                write(other);
                ++relayed;
            }
        }
        event["relayed"] = relayed;
        if (opt.log_datagrams) emit(event);
    }

    // Builds the server's HTTP/3 layer on the first stream data: registers callbacks, announces
    // settings, then opens the control stream and the two QPACK streams. Any failure returns
    // false, which recv_stream_data turns into a callback failure.
    bool setup_h3(peer_conn_t& pc) {
        nghttp3_callbacks cb{};
        // Only :path, :authority and :method are kept; every other header is ignored.
        cb.recv_header = [](nghttp3_conn*, int64_t sid, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t,
                            void* ud, void*) {
            auto* c = static_cast<peer_conn_t*>(ud);
            const nghttp3_vec n = nghttp3_rcbuf_get_buf(name);
            const nghttp3_vec v = nghttp3_rcbuf_get_buf(value);
            const std::string key(reinterpret_cast<char*>(n.base), n.len);
            if (key == ":path" || key == ":authority" || key == ":method")
                c->requests[sid][key.substr(1)] = std::string(reinterpret_cast<char*>(v.base), v.len);
            return 0;
        };
        // The request is answered when the client ends its stream, after all its headers and any
        // body.
        cb.end_stream = [](nghttp3_conn*, int64_t sid, void* ud, void*) {
            auto* c = static_cast<peer_conn_t*>(ud);
            c->srv->on_request(*c, sid);
            return 0;
        };
        // Body bytes are discarded; their flow-control credit is given back at once so a body can
        // never stall the stream or connection.
        cb.recv_data = [](nghttp3_conn*, int64_t sid, const uint8_t*, size_t len, void* ud, void*) {
            auto* c = static_cast<peer_conn_t*>(ud);
            ngtcp2_conn_extend_max_stream_offset(c->conn, sid, len);
            ngtcp2_conn_extend_max_offset(c->conn, len);
            return 0;
        };
        cb.deferred_consume = [](nghttp3_conn*, int64_t sid, size_t len, void* ud, void*) {
            auto* c = static_cast<peer_conn_t*>(ud);
            ngtcp2_conn_extend_max_stream_offset(c->conn, sid, len);
            ngtcp2_conn_extend_max_offset(c->conn, len);
            return 0;
        };
        // Both stream-level signals from the peer are passed straight to the matching QUIC stream
        // operation.
        cb.stop_sending = [](nghttp3_conn*, int64_t sid, uint64_t err, void* ud, void*) {
            ngtcp2_conn_shutdown_stream_read(static_cast<peer_conn_t*>(ud)->conn, 0, sid, err);
            return 0;
        };
        cb.reset_stream = [](nghttp3_conn*, int64_t sid, uint64_t err, void* ud, void*) {
            ngtcp2_conn_shutdown_stream_write(static_cast<peer_conn_t*>(ud)->conn, 0, sid, err);
            return 0;
        };
        // Until this runs client_h3_datagram stays false, so datagrams are refused and none are
        // sent to the client.
        cb.recv_settings = [](nghttp3_conn*, const nghttp3_settings* settings, void* ud) {
            auto* c = static_cast<peer_conn_t*>(ud);
            c->settings_in = true;
            c->client_h3_datagram = settings->h3_datagram != 0;
            emit({{"event", "settings"}, {"h3_datagram", c->client_h3_datagram}});
            return 0;
        };
        nghttp3_settings settings;
        nghttp3_settings_default(&settings);
        // No dynamic QPACK table: headers use only the static table and literals, and no stream
        // can be blocked on it.
        settings.qpack_max_dtable_capacity = 0;
        settings.qpack_blocked_streams = 0;
        // Read at setup, so a changed h3_datagram applies to connections whose first stream data
        // arrives afterwards.
        settings.h3_datagram = opt.h3_datagram ? 1 : 0;
        int rc = nghttp3_conn_server_new(&pc.h3, &cb, &settings, nghttp3_mem_default(), &pc);
        if (rc != 0) return false;
        // Matches the initial_max_streams_bidi of 100 announced in accept.
        nghttp3_conn_set_max_client_streams_bidi(pc.h3, 100);
        int64_t ctrl = -1, qenc = -1, qdec = -1;
        // Each step runs only if the previous one succeeded; the control stream is bound before
        // the QPACK pair.
        rc = ngtcp2_conn_open_uni_stream(pc.conn, &ctrl, nullptr);
        if (rc == 0) rc = nghttp3_conn_bind_control_stream(pc.h3, ctrl);
        if (rc == 0) rc = ngtcp2_conn_open_uni_stream(pc.conn, &qenc, nullptr);
        if (rc == 0) rc = ngtcp2_conn_open_uni_stream(pc.conn, &qdec, nullptr);
        if (rc == 0) rc = nghttp3_conn_bind_qpack_streams(pc.h3, qenc, qdec);
        return rc == 0;
    }

    // The pseudo-headers are copied, and the latest finished request becomes req_sid and names the
    // talkback session. With close_before_answer no response is sent; a NO_ERROR close is queued
    // instead.
    void on_request(peer_conn_t& pc, int64_t sid) {
        json req = pc.requests[sid];
        req["event"] = "request";
        emit(req);
        pc.req_sid = sid;
        pc.tb_session = session_of(req.value("path", std::string()));
        if (opt.close_before_answer) {
            pending_close_.emplace_back(pc.key, NGHTTP3_H3_NO_ERROR);
            return;
        }
        const std::string status = std::to_string(opt.status);
        // The name length 7 is that of ":status". With no data reader the response ends with its
        // headers.
        nghttp3_nv nv{reinterpret_cast<uint8_t*>(const_cast<char*>(":status")),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(status.data())), 7, status.size(),
                      NGHTTP3_NV_FLAG_NONE};
        nghttp3_conn_submit_response(pc.h3, sid, &nv, 1, nullptr);
    }

    // Only a packet ngtcp2_accept takes as a connection's first packet creates a connection; any
    // other packet from an unknown address is ignored. On every failure path the unique_ptr frees
    // what was built and nullptr is returned.
    peer_conn_t* accept(const std::string& key, const sockaddr* addr, const uint8_t* data, size_t len) {
        ngtcp2_pkt_hd hd;
        if (ngtcp2_accept(&hd, data, len) != 0) return nullptr;
        auto pc = std::make_unique<peer_conn_t>();
        pc->srv = this;
        pc->key = key;
        // The copy length follows the address family: sockaddr_in6 for IPv6, sockaddr_in
        // otherwise.
        pc->remote_len = addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        std::memcpy(&pc->remote, addr, pc->remote_len);
        pc->ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<peer_conn_t*>(r->user_data)->conn; };
        pc->ref.user_data = pc.get();

        ngtcp2_callbacks cb{};
        fill_crypto_callbacks(cb, false);
        cb.recv_stream_data = [](ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t, const uint8_t* d, size_t l,
                                 void* ud, void*) {
            auto* c = static_cast<peer_conn_t*>(ud);
            // The HTTP/3 layer is created lazily on the first stream data.
            if (c->h3 == nullptr && !c->srv->setup_h3(*c)) return NGTCP2_ERR_CALLBACK_FAILURE;
            const nghttp3_ssize n = nghttp3_conn_read_stream(c->h3, sid, d, l, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
            if (n < 0) return NGTCP2_ERR_CALLBACK_FAILURE;
            // Credit is returned only for the bytes nghttp3 consumed.
            ngtcp2_conn_extend_max_stream_offset(c->conn, sid, static_cast<uint64_t>(n));
            ngtcp2_conn_extend_max_offset(c->conn, static_cast<uint64_t>(n));
            return 0;
        };
        // Lets nghttp3 release response bytes the client has acknowledged.
        cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t sid, uint64_t, uint64_t l, void* ud, void*) {
            auto* c = static_cast<peer_conn_t*>(ud);
            if (c->h3 != nullptr && nghttp3_conn_add_ack_offset(c->h3, sid, l) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
            return 0;
        };
        // A stream closed without an application error code is reported to nghttp3 as H3_NO_ERROR.
        cb.stream_close = [](ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t err, void* ud, void*) {
            auto* c = static_cast<peer_conn_t*>(ud);
            if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) err = NGHTTP3_H3_NO_ERROR;
            if (c->h3 != nullptr) nghttp3_conn_close_stream(c->h3, sid, err);
            return 0;
        };
        cb.extend_max_remote_streams_bidi = [](ngtcp2_conn*, uint64_t max, void* ud) {
            auto* c = static_cast<peer_conn_t*>(ud);
            if (c->h3 != nullptr) nghttp3_conn_set_max_client_streams_bidi(c->h3, max);
            return 0;
        };
        // Pairs with nghttp3_conn_block_stream in write: new credit lets nghttp3 offer the stream
        // again.
        cb.extend_max_stream_data = [](ngtcp2_conn*, int64_t sid, uint64_t, void* ud, void*) {
            auto* c = static_cast<peer_conn_t*>(ud);
            if (c->h3 != nullptr) nghttp3_conn_unblock_stream(c->h3, sid);
            return 0;
        };
        cb.recv_datagram = [](ngtcp2_conn*, uint32_t, const uint8_t* d, size_t l, void* ud) {
            auto* c = static_cast<peer_conn_t*>(ud);
            c->srv->on_datagram(*c, d, l);
            return 0;
        };

        ngtcp2_cid scid;
        scid.datalen = 18;
        random_bytes(scid.data, scid.datalen);
        ngtcp2_settings settings;
        ngtcp2_settings_default(&settings);
        settings.initial_ts = now_ns();
        ngtcp2_transport_params params;
        ngtcp2_transport_params_default(&params);
        // The client's first destination id must be echoed in the server's transport parameters.
        params.original_dcid = hd.dcid;
        params.original_dcid_present = 1;
        params.initial_max_stream_data_bidi_local = 256 * 1024;
        params.initial_max_stream_data_bidi_remote = 256 * 1024;
        params.initial_max_stream_data_uni = 256 * 1024;
        params.initial_max_data = 1024 * 1024;
        params.initial_max_streams_bidi = 100;
        // Room for the client's control stream and its two QPACK streams.
        params.initial_max_streams_uni = 3;
        params.max_idle_timeout = 60 * NGTCP2_SECONDS;
        // With datagrams off the frame size is 0, so no DATAGRAM frames are negotiated and any
        // queued datagram write fails and is discarded in write.
        params.max_datagram_frame_size = opt.datagrams ? max_datagram_frame_size : 0;
        params.stateless_reset_token_present = 1;
        random_bytes(params.stateless_reset_token, sizeof params.stateless_reset_token);

        ngtcp2_path path = path_of(*pc);
        // On failure conn is cleared so the destructor does not delete it.
        if (ngtcp2_conn_server_new(&pc->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr,
                                   pc.get()) != 0) {
            pc->conn = nullptr;
            return nullptr;
        }
        if (gnutls_init(&pc->session, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0 ||
            gnutls_priority_set_direct(pc->session, tls_priority, nullptr) != 0 ||
            ngtcp2_crypto_gnutls_configure_server_session(pc->session) != 0 ||
            gnutls_credentials_set(pc->session, GNUTLS_CRD_CERTIFICATE, cred) != 0)
            return nullptr;
        // The single protocol is mandatory, so a client offering only other protocols fails the
        // handshake.
        gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(opt.alpn.data()), static_cast<unsigned>(opt.alpn.size())};
        gnutls_alpn_set_protocols(pc->session, &alpn, 1, GNUTLS_ALPN_MANDATORY);
        // GnuTLS keeps &ref, through which ngtcp2's GnuTLS glue finds conn.
        gnutls_session_set_ptr(pc->session, &pc->ref);
        ngtcp2_conn_set_tls_native_handle(pc->conn, pc->session);

        // The timers are set up only after every step that can fail, so a failed accept never
        // leaves open handles to close.
        uv_timer_init(loop, &pc->timer);
        uv_timer_init(loop, &pc->echo_timer);
        pc->timer.data = pc->echo_timer.data = pc.get();
        pc->open_handles = 2;
        emit({{"event", "connection"}});
        peer_conn_t* raw = pc.get();
        // The map takes ownership; raw stays valid because the object itself never moves.
        conns[pc->key] = std::move(pc);
        return raw;
    }

    void on_packet(const sockaddr* addr, const uint8_t* data, size_t len) {
        if (opt.silent) return;
        char host[INET6_ADDRSTRLEN] = {};
        int port = 0;
        if (addr->sa_family == AF_INET) {
            auto* a = reinterpret_cast<const sockaddr_in*>(addr);
            uv_ip4_name(a, host, sizeof host);
            port = ntohs(a->sin_port);
        } else {
            auto* a = reinterpret_cast<const sockaddr_in6*>(addr);
            uv_ip6_name(a, host, sizeof host);
            port = ntohs(a->sin6_port);
        }
        const std::string key = std::string(host) + "|" + std::to_string(port);
        peer_conn_t* pc = nullptr;
        auto it = conns.find(key);
        if (it != conns.end()) {
            pc = it->second.get();
        } else {
            pc = accept(key, addr, data, len);
            if (pc == nullptr) return;
        }
        ngtcp2_path path = path_of(*pc);
        ngtcp2_pkt_info pi{};
        const int rv = ngtcp2_conn_read_pkt(pc->conn, &path, &pi, data, len, now_ns());
        if (rv != 0) {
            // A connection that is closing, draining or to be dropped is forgotten without sending
            // anything.
            if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING || rv == NGTCP2_ERR_DROP_CONN) {
                drop(*pc);
                return;
            }
            ngtcp2_ccerr ccerr;
            ngtcp2_ccerr_default(&ccerr);
            // A TLS failure closes with the TLS alert; any other error with ngtcp2's error code.
            if (rv == NGTCP2_ERR_CRYPTO)
                ngtcp2_ccerr_set_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(pc->conn),
                                                                           nullptr, 0);
            else
                ngtcp2_ccerr_set_liberr(&ccerr, rv, nullptr, 0);
            ngtcp2_path_storage ps;
            ngtcp2_path_storage_zero(&ps);
            ngtcp2_pkt_info opi{};
            const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(pc->conn, &ps.path, &opi, tx, sizeof tx, &ccerr, now_ns());
            if (n > 0) send_to(*pc, tx, static_cast<size_t>(n));
            drop(*pc);
            return;
        }
        // Sends what reading produced, then performs the closes queued during reading.
        write(*pc);
        flush_pending_closes();
    }

    // Takes the queued closes and skips any connection that has already left the map.
    void flush_pending_closes() {
        // A moved-from vector is only valid, not surely empty, hence the clear.
        auto keys = std::move(pending_close_);
        pending_close_.clear();
        for (const auto& [k, code] : keys) {
            auto it = conns.find(k);
            if (it != conns.end()) close_conn(*it->second, code);
        }
    }

    // Runs one command and returns its result. "set" changes only the keys present; a value of the
    // wrong JSON type throws, leaving fields set before it changed, and on_line reports ok false.
    json command(const json& c) {
        const std::string cmd = c.value("cmd", "");
        if (cmd == "set") {
            opt.status = c.value("status", opt.status);
            opt.datagrams = c.value("datagrams", opt.datagrams);
            opt.silent = c.value("silent", opt.silent);
            opt.close_before_answer = c.value("close_before_answer", opt.close_before_answer);
            opt.delay_ms = c.value("delay_ms", opt.delay_ms);
            opt.jitter_ms = c.value("jitter_ms", opt.jitter_ms);
            opt.loss = c.value("loss", opt.loss);
            opt.reorder = c.value("reorder", opt.reorder);
            opt.log_datagrams = c.value("log_datagrams", opt.log_datagrams);
            opt.alpn = c.value("alpn", opt.alpn);
            opt.drop_every = c.value("drop_every", opt.drop_every);
            opt.relay = c.value("relay", opt.relay);
            opt.keep_order = c.value("keep_order", opt.keep_order);
            opt.h3_datagram = c.value("h3_datagram", opt.h3_datagram);
            return true;
        }
        // Sent only to connections whose client announced SETTINGS_H3_DATAGRAM. "send" prefixes
        // the quarter of req_sid, or 0 before any request; "send_raw" sends the bytes as given.
        if (cmd == "send" || cmd == "send_raw") {
            std::vector<uint8_t> bytes;
            if (c.contains("hex")) {
                const std::string hex = c["hex"].get<std::string>();
                // Each two characters become one byte; a lone last character is ignored, and stoi
                // throwing on a bad pair makes the answer ok false.
                for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
            } else {
                const size_t size = c.value("size", size_t{0});
                // Byte i is i*7+3 truncated to 8 bits: 3, 10, 17, ..., i = 36 gives 255 and i = 37
                // gives 6.
                for (size_t i = 0; i < size; ++i) bytes.push_back(static_cast<uint8_t>(i * 7 + 3));
            }
            int sent = 0;
            for (auto& [key, pc] : conns) {
                if (!pc->client_h3_datagram) continue;
                std::vector<uint8_t> d;
                if (cmd == "send") {
                    uint8_t header[8];
                    const size_t n = varint_put(header, static_cast<uint64_t>(pc->req_sid < 0 ? 0 : pc->req_sid) / 4);
                    d.assign(header, header + n);
                }
                d.insert(d.end(), bytes.begin(), bytes.end());
                // Written at once; a datagram too large or not allowed is discarded in write.
                pc->out.push_back(std::move(d));
                write(*pc);
                ++sent;
            }
            // The result counts connections, not bytes.
            return sent;
        }
        if (cmd == "close") {
            std::vector<std::string> keys;
            for (auto& [key, pc] : conns) keys.push_back(key);
            // Keys are collected first because close_conn erases each connection from the map.
            for (const auto& k : keys) close_conn(*conns[k], NGHTTP3_H3_NO_ERROR);
            return static_cast<int>(keys.size());
        }
        // Stops reading the socket; incoming packets wait in the kernel's buffer until resume,
        // while timers keep running.
        if (cmd == "stall") {
            stalled = true;
            uv_udp_recv_stop(&udp);
            return true;
        }
        if (cmd == "resume") {
            stalled = false;
            start_reading();
            return true;
        }
        if (cmd == "stats") return json{{"connections", conns.size()}, {"datagrams", datagrams}};
        // An unknown command throws, so on_line answers ok false with this message.
        throw std::runtime_error("unknown command " + cmd);
    }

    // Parses without exceptions; a line that is not a JSON object gets no answer. A missing id is
    // answered as 0.
    void on_line(const std::string& line) {
        json c = json::parse(line, nullptr, false);
        if (!c.is_object()) return;
        json answer{{"id", c.value("id", 0)}};
        try {
            answer["result"] = command(c);
            answer["ok"] = true;
        } catch (const std::exception& e) {
            answer["ok"] = false;
            answer["error"] = e.what();
        }
        emit(answer);
    }

    // Each read is given rx; this works because on_packet handles the packet synchronously before
    // the next read.
    void start_reading() {
        uv_udp_recv_start(
            &udp,
            [](uv_handle_t* h, size_t, uv_buf_t* buf) {
                auto* s = static_cast<server_t*>(h->data);
                *buf = uv_buf_init(reinterpret_cast<char*>(s->rx), sizeof s->rx);
            },
            [](uv_udp_t* h, ssize_t nread, const uv_buf_t*, const sockaddr* addr, unsigned) {
                // libuv reports 0 bytes with a null address when there is nothing more to read;
                // errors are ignored.
                if (nread <= 0 || addr == nullptr) return;
                static_cast<server_t*>(h->data)->on_packet(addr, static_cast<server_t*>(h->data)->rx,
                                                           static_cast<size_t>(nread));
            });
    }

    // Connection keys and error codes whose closes wait until ngtcp2_conn_read_pkt has returned.
    std::vector<std::pair<std::string, uint64_t>> pending_close_;  // closed after the packet's handling
};

}  // namespace

// Arguments are read in flag/value pairs; unknown flags are skipped and a flag without a value at
// the end is ignored. --port 0 lets the system choose, reported in the ready event.
int main(int argc, char** argv) {
    std::string cert, key, host = "127.0.0.1";
    int port = 0;
    bool relay = false;
    uint64_t seed = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--cert") cert = argv[i + 1];
        else if (a == "--key") key = argv[i + 1];
        else if (a == "--port") port = std::atoi(argv[i + 1]);
        else if (a == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
        else if (a == "--host") host = argv[i + 1];
        else if (a == "--relay") relay = std::string(argv[i + 1]) == "1";
    }
    server_t srv;
    // Without --seed the generator starts from 1, so runs stay reproducible by default.
    srv.rng.seed(seed);
    srv.opt.relay = relay;
    srv.loop = uv_default_loop();
    if (gnutls_certificate_allocate_credentials(&srv.cred) != 0 ||
        gnutls_certificate_set_x509_key_file(srv.cred, cert.c_str(), key.c_str(), GNUTLS_X509_FMT_PEM) != 0) {
        std::fprintf(stderr, "tb_h3_peer: cannot load %s / %s\n", cert.c_str(), key.c_str());
        return 2;
    }
    sockaddr_in addr{};
    // Only an IPv4 address is accepted as host.
    if (uv_ip4_addr(host.c_str(), port, &addr) != 0) {
        std::fprintf(stderr, "tb_h3_peer: bad host %s\n", host.c_str());
        return 2;
    }
    uv_udp_init(srv.loop, &srv.udp);
    srv.udp.data = &srv;
    if (uv_udp_bind(&srv.udp, reinterpret_cast<const sockaddr*>(&addr), 0) != 0) {
        std::fprintf(stderr, "tb_h3_peer: cannot bind %s port %d\n", host.c_str(), port);
        return 2;
    }
    // Reads back the bound address, which carries the real port when 0 was asked for.
    int len = sizeof srv.local;
    uv_udp_getsockname(&srv.udp, reinterpret_cast<sockaddr*>(&srv.local), &len);
    srv.local_len = static_cast<socklen_t>(len);
    srv.start_reading();

    // Standard input (descriptor 0) is read as a libuv pipe so commands are handled on the same
    // loop as packets.
    uv_pipe_init(srv.loop, &srv.in, 0);
    srv.in.data = &srv;
    uv_pipe_open(&srv.in, 0);
    uv_read_start(
        reinterpret_cast<uv_stream_t*>(&srv.in),
        [](uv_handle_t*, size_t suggested, uv_buf_t* buf) { *buf = uv_buf_init(new char[suggested], static_cast<unsigned>(suggested)); },
        [](uv_stream_t* s, ssize_t nread, const uv_buf_t* buf) {
            auto* srv = static_cast<server_t*>(s->data);
            // End of input or a read error stops the loop, after which main frees the credentials
            // and exits 0.
            if (nread < 0) {
                delete[] buf->base;
                uv_stop(srv->loop);  // our test is over
                return;
            }
            srv->in_buffer.append(buf->base, static_cast<size_t>(nread));
            delete[] buf->base;
            // Handles every complete line; an unfinished tail stays in in_buffer for the next
            // read.
            for (size_t eol; (eol = srv->in_buffer.find('\n')) != std::string::npos;) {
                const std::string line = srv->in_buffer.substr(0, eol);
                srv->in_buffer.erase(0, eol + 1);
                srv->on_line(line);
            }
        });

    // Emitted only after the bind succeeded, so the port is final; the local address is read as
    // IPv4, matching the bind.
    emit({{"event", "ready"}, {"port", ntohs(reinterpret_cast<sockaddr_in*>(&srv.local)->sin_port)}});
    // Runs until uv_stop is called when standard input ends.
    uv_run(srv.loop, UV_RUN_DEFAULT);
    gnutls_certificate_free_credentials(srv.cred);
    return 0;
}
