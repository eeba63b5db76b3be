// The real HTTP/3 client: ngtcp2 1.x + nghttp3 1.x + GnuTLS on a libuv loop.
//
// The client object (`client_t`) is what the owner holds; the connection
// (`conn_t`) lives on the loop thread and outlives the client until its libuv
// handles have closed. Between them: the sink pointer under a mutex (so the
// destructor can shut sink calls out), the datagram ring (audio thread ->
// loop) and a few atomics.
#include "platform/http3/kf_http3_client.h"

#include <nghttp3/nghttp3.h>
#include <sys/socket.h>
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "foundation/logger.h"
#include "platform/http3/kf_uv_runner.h"
#include "platform/http3/kf_uv_wake.h"
#include "platform/http3/quic_common.h"

// The library writes through the process's logger; a logger other than the
// process-wide one (a test's) becomes the current one.
void kf_http3_client_init_logger(lgr_t* lgr) {
    if (lgr != nullptr && lgr != lgr_instance()) lgr_set_current(lgr);
}

namespace kf_http3 {
namespace {

constexpr uint32_t log_area = lgr_area_talkback | lgr_area_udp;
constexpr uint64_t malformed_log_interval_ms = 60000;
// How early ngtcp2 lets a paced packet go, and so how close a pacing time
// must be for handling the expiry to drop it.
constexpr ngtcp2_tstamp pacing_slack = NGTCP2_MILLISECONDS;
// Packets read by one recvmmsg while reads wait for the send pass.
constexpr int rx_batch = 4;
// Packets in a row that carried only acknowledgements before reads wait for
// the send pass (see defer_reads).
constexpr int quiet_reads_to_defer = 4;

// Single-producer, single-consumer ring of length-prefixed records. The
// producer (audio thread) copies in; the consumer (loop thread) peeks and
// pops once the datagram was written. Records may wrap around the end.
class datagram_ring_t {
public:
    explicit datagram_ring_t(size_t capacity) : buf_(capacity < 4096 ? 4096 : capacity) {}

    bool push(const uint8_t* data, size_t size) noexcept {
        const size_t head = head_.load(std::memory_order_acquire);
        const size_t tail = tail_.load(std::memory_order_relaxed);
        const size_t used = tail - head;
        if (buf_.size() - used < size + 2) return false;
        const uint8_t len[2] = {static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
        copy_in(tail, len, 2);
        copy_in(tail + 2, data, size);
        tail_.store(tail + 2 + size, std::memory_order_release);
        return true;
    }
    // Copies the oldest record into `out` (room for its size); 0 when empty.
    size_t peek(uint8_t* out) const noexcept {
        const size_t head = head_.load(std::memory_order_relaxed);
        if (tail_.load(std::memory_order_acquire) == head) return 0;
        uint8_t len[2];
        copy_out(head, len, 2);
        const size_t size = size_t{len[0]} << 8 | len[1];
        copy_out(head + 2, out, size);
        return size;
    }
    void pop(size_t size) noexcept { head_.store(head_.load(std::memory_order_relaxed) + 2 + size, std::memory_order_release); }

private:
    void copy_in(size_t pos, const uint8_t* data, size_t size) noexcept {
        const size_t at = pos % buf_.size();
        const size_t first = std::min(size, buf_.size() - at);
        std::memcpy(buf_.data() + at, data, first);
        std::memcpy(buf_.data(), data + first, size - first);
    }
    void copy_out(size_t pos, uint8_t* out, size_t size) const noexcept {
        const size_t at = pos % buf_.size();
        const size_t first = std::min(size, buf_.size() - at);
        std::memcpy(out, buf_.data() + at, first);
        std::memcpy(out + first, buf_.data(), size - first);
    }

    std::vector<uint8_t> buf_;
    std::atomic<size_t> head_{0};
    std::atomic<size_t> tail_{0};
};

struct query_t {
    kf_http3_query_done_t done;
    std::string authority;
    std::string path;
    kf_http3_headers_t headers;
};

class conn_t : public std::enable_shared_from_this<conn_t> {
public:
    conn_t(const kf_http3_client_config_t& config, kf_http3_client_sink_it* sink, kf_uv_runner_t* runner)
        : config_(config), sink_(sink), runner_(runner), ring_(config.datagram_ring_bytes) {
        conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<conn_t*>(ref->user_data)->conn_; };
        conn_ref_.user_data = this;
    }
    ~conn_t() {
        discard_connection();
    }

    // --- Owner side (any thread) -----------------------------------------
    void detach() {
        std::lock_guard<std::mutex> lock(sink_mutex_);
        sink_ = nullptr;
        detached_ = true;
        ready_.store(false, std::memory_order_release);
    }
    bool send_datagram(const void* data, size_t size) noexcept {
        if (!ready_.load(std::memory_order_acquire)) return false;
        if (size == 0 || size > kf_http3_max_datagram_payload) {
            const uint64_t now = uv_hrtime() / 1000000;
            uint64_t last = oversize_logged_ms_.load(std::memory_order_relaxed);
            if (last == 0 || now - last >= malformed_log_interval_ms) {
                if (oversize_logged_ms_.compare_exchange_strong(last, now == 0 ? 1 : now))
                    lgr_error(log_area, "kf_http3_client: datagram of %zu bytes refused (1..%zu)", size,
                              kf_http3_max_datagram_payload);
            }
            return false;
        }
        if (!ring_.push(static_cast<const uint8_t*>(data), size)) return false;
        unsent_.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
        // Not uv_async_send: its loop thread, woken on this thread's core,
        // preempts this thread (the loop runs at real-time priority) halfway
        // through the send and then spins until this thread finishes it,
        // which a real-time thread lets happen only when the kernel throttles
        // it (95 % of a core, for as long as datagrams flow).
        wake_.signal();
        return true;
    }
    int unsent() const noexcept {
        const int64_t n = unsent_.load(std::memory_order_relaxed);
        return n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
    }
    uint64_t malformed() const noexcept { return malformed_.load(std::memory_order_relaxed); }

    // --- Loop thread -------------------------------------------------------
    void start() {
        self_ = shared_from_this();
        uv_loop_t* loop = runner_->loop();
        uv_udp_init(loop, &udp_);
        uv_timer_init(loop, &timer_);
        uv_timer_init(loop, &hs_timer_);
        uv_timer_init(loop, &addr_timer_);
        uv_timer_init(loop, &read_timer_);
        udp_.data = timer_.data = hs_timer_.data = addr_timer_.data = read_timer_.data = this;
        open_handles_ = 5;
        const int wake_rc = wake_.start(loop, [this] { write_queued(); });
        if (wake_.started()) ++open_handles_;
        uv_timer_start(
            &hs_timer_, [](uv_timer_t* h) { static_cast<conn_t*>(h->data)->on_handshake_limit(); },
            static_cast<uint64_t>(config_.handshake_limit.count()), 0);
        if (wake_rc != 0) {
            fail(wake_rc, 0, std::string("no wake-up for datagrams: ") + uv_strerror(wake_rc));
            return;
        }
        if (config_.resolve) {
            resolve_given();
            return;
        }
        gai_.data = this;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_DGRAM;
        gai_pending_ = true;
        const int rc = uv_getaddrinfo(
            loop, &gai_, [](uv_getaddrinfo_t* req, int status, addrinfo* res) {
                static_cast<conn_t*>(req->data)->on_resolved(status, res);
            },
            config_.host.c_str(), config_.h3_port.c_str(), &hints);
        if (rc != 0) {
            gai_pending_ = false;
            fail(rc, 0, std::string("cannot resolve ") + config_.host + ": " + uv_strerror(rc));
        }
    }

    void set_query(query_t q) {
        if (query_set_) {
            complete(std::move(q.done), {UV_EALREADY, 0, "one query per client"});
            return;
        }
        query_set_ = true;
        query_ = std::move(q);
        if (failed_) {
            complete(std::move(query_.done), {fail_code_, 0, fail_reason_});
            return;
        }
        if (h3_ != nullptr) submit_query();
    }

    void shutdown() {
        if (closing_handles_) return;
        if (conn_ != nullptr && state_ == state_e::connected && !ngtcp2_conn_in_closing_period(conn_) &&
            !ngtcp2_conn_in_draining_period(conn_)) {
            ngtcp2_ccerr ccerr;
            ngtcp2_ccerr_default(&ccerr);
            ngtcp2_ccerr_set_application_error(&ccerr, NGHTTP3_H3_NO_ERROR, nullptr, 0);
            send_close(ccerr);
        }
        state_ = state_e::closed;
        ready_.store(false, std::memory_order_release);
        closing_handles_ = true;
        if (gai_pending_) uv_cancel(reinterpret_cast<uv_req_t*>(&gai_));
        auto closed = [](uv_handle_t* h) { static_cast<conn_t*>(h->data)->on_handle_closed(); };
        // A socket closing for the next address counts itself when it has closed.
        if (!udp_switching_) uv_close(reinterpret_cast<uv_handle_t*>(&udp_), closed);
        uv_close(reinterpret_cast<uv_handle_t*>(&timer_), closed);
        uv_close(reinterpret_cast<uv_handle_t*>(&hs_timer_), closed);
        uv_close(reinterpret_cast<uv_handle_t*>(&addr_timer_), closed);
        uv_close(reinterpret_cast<uv_handle_t*>(&read_timer_), closed);
        wake_.close([this] { on_handle_closed(); });
    }

private:
    struct address_t {
        sockaddr_storage addr;
        socklen_t len;
    };
    // switching: the socket of a failed address closes before the next one.
    enum class state_e { resolving, handshaking, switching, connected, closed };

    bool io_live() const { return state_ == state_e::handshaking || state_ == state_e::connected; }

    void on_handle_closed() {
        if (--open_handles_ == 0 && !gai_pending_) self_.reset();  // may delete this
    }

    void on_resolved(int status, addrinfo* res) {
        gai_pending_ = false;
        if (closing_handles_) {
            if (res != nullptr) uv_freeaddrinfo(res);
            if (open_handles_ == 0) self_.reset();
            return;
        }
        if (status != 0 || res == nullptr) {
            if (res != nullptr) uv_freeaddrinfo(res);
            fail(status != 0 ? status : UV_EAI_NONAME, 0,
                 std::string("cannot resolve ") + config_.host + ": " + uv_strerror(status));
            return;
        }
        for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
            if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
            address_t address{};
            std::memcpy(&address.addr, a->ai_addr, a->ai_addrlen);
            address.len = static_cast<socklen_t>(a->ai_addrlen);
            addresses_.push_back(address);
        }
        uv_freeaddrinfo(res);
        try_address(0);
    }

    // The test resolver's numeric addresses, in its order.
    void resolve_given() {
        const int port = std::atoi(config_.h3_port.c_str());
        for (const std::string& text : config_.resolve(config_.host)) {
            address_t address{};
            if (uv_ip4_addr(text.c_str(), port, reinterpret_cast<sockaddr_in*>(&address.addr)) == 0)
                address.len = sizeof(sockaddr_in);
            else if (uv_ip6_addr(text.c_str(), port, reinterpret_cast<sockaddr_in6*>(&address.addr)) == 0)
                address.len = sizeof(sockaddr_in6);
            else
                continue;
            addresses_.push_back(address);
        }
        if (addresses_.empty()) {
            fail(UV_EAI_NONAME, 0, std::string("cannot resolve ") + config_.host + ": " + uv_strerror(UV_EAI_NONAME));
            return;
        }
        try_address(0);
    }

    static std::string address_text(const address_t& a) {
        char host[INET6_ADDRSTRLEN] = {};
        if (a.addr.ss_family == AF_INET6) {
            uv_ip6_name(reinterpret_cast<const sockaddr_in6*>(&a.addr), host, sizeof host);
            return std::string("[") + host + "]";
        }
        uv_ip4_name(reinterpret_cast<const sockaddr_in*>(&a.addr), host, sizeof host);
        return host;
    }

    // Starts the handshake with address `index` on a fresh socket.
    void try_address(size_t index) {
        address_index_ = index;
        std::memcpy(&remote_, &addresses_[index].addr, addresses_[index].len);
        remote_len_ = addresses_[index].len;
        int rc = uv_udp_connect(&udp_, reinterpret_cast<const sockaddr*>(&remote_));
        int len = sizeof local_;
        if (rc == 0) rc = uv_udp_getsockname(&udp_, reinterpret_cast<sockaddr*>(&local_), &len);
        local_len_ = static_cast<socklen_t>(len);
        if (rc == 0) rc = start_receive();
        state_ = state_e::handshaking;
        if (rc != 0) {
            attempt_failed(rc, 0, std::string("udp socket: ") + uv_strerror(rc));
            return;
        }
        if (index + 1 < addresses_.size())
            uv_timer_start(
                &addr_timer_,
                [](uv_timer_t* h) {
                    auto* self = static_cast<conn_t*>(h->data);
                    if (self->state_ != state_e::handshaking) return;
                    self->attempt_failed(UV_ETIMEDOUT, 0,
                                         "no handshake within " + std::to_string(self->config_.address_limit.count()) +
                                             " ms");
                },
                static_cast<uint64_t>(config_.address_limit.count()), 0);
        if (!make_connection()) return;
        write();
    }

    // A failure before the handshake completed: the next address when there
    // is one, else the end of the query.
    void attempt_failed(int code, int lib_err, const std::string& reason) {
        if (state_ != state_e::handshaking || address_index_ + 1 >= addresses_.size()) {
            fail(code, lib_err, reason);
            return;
        }
        lgr_message(log_area, "kf_http3_client: %s of %s failed (%s), trying %s", address_text(addresses_[address_index_]).c_str(),
                    config_.host.c_str(), reason.c_str(), address_text(addresses_[address_index_ + 1]).c_str());
        state_ = state_e::switching;
        uv_timer_stop(&timer_);
        uv_timer_stop(&addr_timer_);
        uv_timer_stop(&read_timer_);
        uv_udp_recv_stop(&udp_);
        reads_deferred_ = false;
        rx_timestamps_ = false;
        quiet_reads_ = 0;
        udp_switching_ = true;
        // The connection goes once the socket has closed: this may run inside
        // a write loop that still holds the connection.
        uv_close(reinterpret_cast<uv_handle_t*>(&udp_), [](uv_handle_t* h) {
            auto* self = static_cast<conn_t*>(h->data);
            self->udp_switching_ = false;
            self->discard_connection();
            if (self->closing_handles_) {
                self->on_handle_closed();  // may delete this
                return;
            }
            uv_udp_init(self->runner_->loop(), &self->udp_);
            self->udp_.data = self;
            if (self->state_ == state_e::switching) self->try_address(self->address_index_ + 1);
        });
    }

    void discard_connection() {
        if (h3_ != nullptr) nghttp3_conn_del(h3_);
        if (conn_ != nullptr) ngtcp2_conn_del(conn_);
        if (session_ != nullptr) gnutls_deinit(session_);
        if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
        h3_ = nullptr;
        conn_ = nullptr;
        session_ = nullptr;
        cred_ = nullptr;
        tls_refusal_.clear();
        h3_error_ = 0;
    }

    bool make_connection() {
        int rc = gnutls_certificate_allocate_credentials(&cred_);
        const char* ca_file = std::getenv("SSL_CERT_FILE");
        if (rc == 0) {
            if (ca_file != nullptr && *ca_file != 0)
                rc = gnutls_certificate_set_x509_trust_file(cred_, ca_file, GNUTLS_X509_FMT_PEM);
            else
                rc = gnutls_certificate_set_x509_system_trust(cred_);
            if (rc <= 0)
                lgr_error(log_area, "kf_http3_client: no trusted certificates loaded from %s (%d)",
                          ca_file != nullptr && *ca_file != 0 ? ca_file : "the system store", rc);
            rc = 0;
        }
        if (rc == 0) rc = gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
        if (rc == 0) rc = gnutls_priority_set_direct(session_, tls_priority, nullptr);
        if (rc == 0 && ngtcp2_crypto_gnutls_configure_client_session(session_) != 0) rc = GNUTLS_E_INTERNAL_ERROR;
        if (rc == 0) {
            gnutls_session_set_ptr(session_, &conn_ref_);
            rc = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_);
        }
        if (rc == 0) {
            gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
            rc = gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
        }
        if (rc == 0 && !is_ip_literal(config_.host))
            rc = gnutls_server_name_set(session_, GNUTLS_NAME_DNS, config_.host.data(), config_.host.size());
        if (rc == 0) gnutls_session_set_verify_cert(session_, config_.host.c_str(), 0);
        if (rc != 0) {
            fail(UV_EPROTO, rc, std::string("tls set-up: ") + gnutls_strerror(rc));
            return false;
        }

        ngtcp2_callbacks cb{};
        fill_crypto_callbacks(cb, true);
        cb.handshake_completed = [](ngtcp2_conn*, void* ud) { return static_cast<conn_t*>(ud)->on_handshake_completed(); };
        cb.recv_stream_data = [](ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t, const uint8_t* data, size_t len,
                                 void* ud, void*) {
            return static_cast<conn_t*>(ud)->on_stream_data(flags, sid, data, len);
        };
        cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t sid, uint64_t, uint64_t len, void* ud, void*) {
            auto* self = static_cast<conn_t*>(ud);
            if (self->h3_ != nullptr && nghttp3_conn_add_ack_offset(self->h3_, sid, len) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
            return 0;
        };
        cb.stream_close = [](ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t app_error, void* ud, void*) {
            auto* self = static_cast<conn_t*>(ud);
            if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) app_error = NGHTTP3_H3_NO_ERROR;
            if (self->h3_ != nullptr) {
                const int rv = nghttp3_conn_close_stream(self->h3_, sid, app_error);
                if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return NGTCP2_ERR_CALLBACK_FAILURE;
            }
            return 0;
        };
        cb.stream_reset = [](ngtcp2_conn*, int64_t sid, uint64_t, uint64_t, void* ud, void*) {
            auto* self = static_cast<conn_t*>(ud);
            if (self->h3_ != nullptr && nghttp3_conn_shutdown_stream_read(self->h3_, sid) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
            return 0;
        };
        cb.stream_stop_sending = [](ngtcp2_conn*, int64_t sid, uint64_t, void* ud, void*) {
            auto* self = static_cast<conn_t*>(ud);
            if (self->h3_ != nullptr && nghttp3_conn_shutdown_stream_read(self->h3_, sid) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
            return 0;
        };
        cb.extend_max_stream_data = [](ngtcp2_conn*, int64_t sid, uint64_t, void* ud, void*) {
            auto* self = static_cast<conn_t*>(ud);
            if (self->h3_ != nullptr && nghttp3_conn_unblock_stream(self->h3_, sid) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
            return 0;
        };
        cb.recv_datagram = [](ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* ud) {
            static_cast<conn_t*>(ud)->on_datagram(data, len);
            return 0;
        };

        ngtcp2_cid dcid, scid;
        dcid.datalen = 18;
        random_bytes(dcid.data, dcid.datalen);
        scid.datalen = 17;
        random_bytes(scid.data, scid.datalen);

        ngtcp2_settings settings;
        ngtcp2_settings_default(&settings);
        settings.initial_ts = tick();
        settings.handshake_timeout = UINT64_MAX;  // our own timer gives the limit its error
        ngtcp2_transport_params params;
        ngtcp2_transport_params_default(&params);
        params.initial_max_stream_data_bidi_local = 256 * 1024;
        params.initial_max_stream_data_bidi_remote = 256 * 1024;
        params.initial_max_stream_data_uni = 256 * 1024;
        params.initial_max_data = 1024 * 1024;
        params.initial_max_streams_bidi = 0;
        params.initial_max_streams_uni = 3;
        params.max_idle_timeout = static_cast<uint64_t>(config_.idle_limit.count()) * NGTCP2_MILLISECONDS;
        params.max_datagram_frame_size = max_datagram_frame_size;
        // ngtcp2 delays an ACK by the smaller of this and an eighth of the
        // round trip (0.1 to 0.3 ms on a short path); while voice datagrams
        // flow, update_timer lets it wait for the next one (at most
        // max_expiry_deferral more) and it goes in that datagram's packet,
        // not in a packet and a wake-up of its own. The peer learns the bound.
        params.max_ack_delay = 25 * NGTCP2_MILLISECONDS;

        ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_), local_len_},
                         {reinterpret_cast<ngtcp2_sockaddr*>(&remote_), remote_len_},
                         nullptr};
        rc = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                    nullptr, this);
        if (rc != 0) {
            conn_ = nullptr;
            fail(UV_EPROTO, rc, std::string("quic set-up: ") + ngtcp2_strerror(rc));
            return false;
        }
        ngtcp2_conn_set_tls_native_handle(conn_, session_);
        return true;
    }

    int on_handshake_completed() {
        gnutls_datum_t alpn{};
        if (gnutls_alpn_get_selected_protocol(session_, &alpn) != 0 || alpn.size != 2 ||
            std::memcmp(alpn.data, "h3", 2) != 0) {
            tls_refusal_ = "the server did not agree on ALPN h3";
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        uv_timer_stop(&hs_timer_);
        uv_timer_stop(&addr_timer_);
        state_ = state_e::connected;
        const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
        peer_datagram_size_ = remote != nullptr ? remote->max_datagram_frame_size : 0;
        if (!make_h3()) return NGTCP2_ERR_CALLBACK_FAILURE;
        with_sink([](kf_http3_client_sink_it* s) { s->on_handshake_done(); });
        if (query_set_ && !query_done_) submit_query();
        return 0;
    }

    bool make_h3() {
        nghttp3_callbacks cb{};
        cb.acked_stream_data = [](nghttp3_conn*, int64_t, uint64_t, void*, void*) { return 0; };
        cb.stream_close = [](nghttp3_conn*, int64_t sid, uint64_t, void* ud, void*) {
            static_cast<conn_t*>(ud)->on_h3_stream_close(sid);
            return 0;
        };
        cb.recv_data = [](nghttp3_conn*, int64_t sid, const uint8_t*, size_t len, void* ud, void*) {
            auto* self = static_cast<conn_t*>(ud);
            ngtcp2_conn_extend_max_stream_offset(self->conn_, sid, len);
            ngtcp2_conn_extend_max_offset(self->conn_, len);
            return 0;
        };
        cb.deferred_consume = [](nghttp3_conn*, int64_t sid, size_t consumed, void* ud, void*) {
            auto* self = static_cast<conn_t*>(ud);
            ngtcp2_conn_extend_max_stream_offset(self->conn_, sid, consumed);
            ngtcp2_conn_extend_max_offset(self->conn_, consumed);
            return 0;
        };
        cb.recv_header = [](nghttp3_conn*, int64_t sid, int32_t token, nghttp3_rcbuf*, nghttp3_rcbuf* value, uint8_t,
                            void* ud, void*) {
            auto* self = static_cast<conn_t*>(ud);
            if (sid == self->stream_id_ && token == NGHTTP3_QPACK_TOKEN__STATUS) {
                const nghttp3_vec v = nghttp3_rcbuf_get_buf(value);
                int status = 0;
                for (size_t i = 0; i < v.len && i < 3; ++i) status = status * 10 + (v.base[i] - '0');
                self->status_ = (v.len == 3) ? status : 0;
            }
            return 0;
        };
        cb.end_headers = [](nghttp3_conn*, int64_t sid, int, void* ud, void*) {
            static_cast<conn_t*>(ud)->on_h3_end_headers(sid);
            return 0;
        };
        cb.stop_sending = [](nghttp3_conn*, int64_t sid, uint64_t app_error, void* ud, void*) {
            auto* self = static_cast<conn_t*>(ud);
            ngtcp2_conn_shutdown_stream_read(self->conn_, 0, sid, app_error);
            return 0;
        };
        cb.reset_stream = [](nghttp3_conn*, int64_t sid, uint64_t app_error, void* ud, void*) {
            auto* self = static_cast<conn_t*>(ud);
            ngtcp2_conn_shutdown_stream_write(self->conn_, 0, sid, app_error);
            return 0;
        };
        cb.recv_settings = [](nghttp3_conn*, const nghttp3_settings* settings, void* ud) {
            return static_cast<conn_t*>(ud)->on_h3_settings(*settings);
        };
        nghttp3_settings settings;
        nghttp3_settings_default(&settings);
        settings.qpack_max_dtable_capacity = 0;
        settings.qpack_blocked_streams = 0;
        settings.h3_datagram = config_.announce_h3_datagram ? 1 : 0;
        int rc = nghttp3_conn_client_new(&h3_, &cb, &settings, nghttp3_mem_default(), this);
        int64_t ctrl = -1, qenc = -1, qdec = -1;
        if (rc == 0) rc = ngtcp2_conn_open_uni_stream(conn_, &ctrl, nullptr);
        if (rc == 0) rc = nghttp3_conn_bind_control_stream(h3_, ctrl);
        if (rc == 0) rc = ngtcp2_conn_open_uni_stream(conn_, &qenc, nullptr);
        if (rc == 0) rc = ngtcp2_conn_open_uni_stream(conn_, &qdec, nullptr);
        if (rc == 0) rc = nghttp3_conn_bind_qpack_streams(h3_, qenc, qdec);
        if (rc != 0) {
            lgr_error(log_area, "kf_http3_client: http/3 set-up failed, ngtcp2 err: %d", rc);
            return false;
        }
        return true;
    }

    void submit_query() {
        int64_t sid = -1;
        int rc = ngtcp2_conn_open_bidi_stream(conn_, &sid, nullptr);
        if (rc == 0) {
            auto nv = [](const char* name, const std::string& value) {
                return nghttp3_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
                                  reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), std::strlen(name),
                                  value.size(), NGHTTP3_NV_FLAG_NONE};
            };
            static const std::string get = "GET", https = "https";
            std::vector<nghttp3_nv> nva = {nv(":method", get), nv(":scheme", https), nv(":authority", query_.authority),
                                           nv(":path", query_.path)};
            for (const auto& [name, value] : query_.headers)
                nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                               reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                               NGHTTP3_NV_FLAG_NONE});
            rc = nghttp3_conn_submit_request(h3_, sid, nva.data(), nva.size(), nullptr, nullptr);
            ++touches_;
        }
        if (rc != 0) {
            finish_query({UV_EPROTO, 0, "the request cannot be sent"}, rc);
            return;
        }
        stream_id_ = sid;
    }

    // The server's SETTINGS: HTTP datagrams only when it announced
    // SETTINGS_H3_DATAGRAM; announcing it without QUIC datagrams is an error.
    int on_h3_settings(const nghttp3_settings& settings) {
        settings_received_ = true;
        server_h3_datagram_ = settings.h3_datagram != 0;
        if (server_h3_datagram_ && peer_datagram_size_ == 0) {
            h3_error_ = NGHTTP3_ERR_H3_SETTINGS_ERROR;
            return NGHTTP3_ERR_CALLBACK_FAILURE;
        }
        if (answer_pending_) {
            answer_pending_ = false;
            finish_answer();
        }
        return 0;
    }

    void on_h3_end_headers(int64_t sid) {
        if (sid != stream_id_ || query_done_) return;
        if (status_ >= 100 && status_ < 200) {
            status_ = 0;
            return;
        }
        // Whether datagrams may flow is known only once the server's SETTINGS
        // are in; its control stream can arrive after the answer.
        if (status_ >= 200 && status_ <= 299 && !settings_received_) {
            answer_pending_ = true;
            return;
        }
        finish_answer();
    }

    void finish_answer() {
        const bool success = status_ >= 200 && status_ <= 299;
        if (success && peer_datagram_size_ == 0) {
            finish_query({UV_ENOTSUP, status_, "the server takes no datagrams"}, 0);
            return;
        }
        if (success && !server_h3_datagram_) {
            finish_query({UV_ENOTSUP, status_, "the server takes no datagrams: it did not announce SETTINGS_H3_DATAGRAM"},
                         0);
            return;
        }
        if (success) ready_.store(true, std::memory_order_release);
        finish_query({0, status_, std::string()}, 0);
        if (success) write();
    }

    void on_h3_stream_close(int64_t sid) {
        if (sid == stream_id_ && !query_done_ && !answer_pending_) finish_query({UV_ECONNRESET, 0, "the request stream closed before the answer"}, 0);
    }

    int on_stream_data(uint32_t flags, int64_t sid, const uint8_t* data, size_t len) {
        rx_payload_ = true;
        if (h3_ == nullptr) return 0;
        const nghttp3_ssize n = nghttp3_conn_read_stream(h3_, sid, data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
        if (n < 0) {
            if (h3_error_ == 0) h3_error_ = static_cast<int>(n);
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        ngtcp2_conn_extend_max_stream_offset(conn_, sid, static_cast<uint64_t>(n));
        ngtcp2_conn_extend_max_offset(conn_, static_cast<uint64_t>(n));
        return 0;
    }

    void on_datagram(const uint8_t* data, size_t len) {
        rx_payload_ = true;
        const uint8_t* payload = nullptr;
        size_t payload_size = 0;
        const datagram_check_e check =
            query_ok_ ? datagram_split(data, len, stream_id_, payload, payload_size) : datagram_check_e::other_stream;
        if (check != datagram_check_e::ok) {
            malformed_.fetch_add(1, std::memory_order_relaxed);
            const uint64_t now = uv_now(runner_->loop());
            if (malformed_logged_ms_ == 0 || now - malformed_logged_ms_ >= malformed_log_interval_ms) {
                malformed_logged_ms_ = now == 0 ? 1 : now;
                lgr_error(log_area, "kf_http3_client: malformed datagram of %zu bytes dropped (%s), %llu so far", len,
                          datagram_check_text(check), static_cast<unsigned long long>(malformed()));
            }
            return;
        }
        with_sink([&](kf_http3_client_sink_it* s) { s->on_datagram(reinterpret_cast<const char*>(payload), payload_size); });
    }

    void on_handshake_limit() {
        if (state_ == state_e::connected || state_ == state_e::closed) return;
        fail(UV_ETIMEDOUT, 0, "no handshake within " + std::to_string(config_.handshake_limit.count()) + " ms");
    }

    void on_read(ssize_t nread, const sockaddr* addr) {
        if (!io_live()) return;
        if (nread < 0) {
            const int code = static_cast<int>(nread);
            if (code == UV_ECONNREFUSED && !query_ok_ && state_ != state_e::connected) {
                attempt_failed(UV_ECONNREFUSED, 0, "the server's port is closed");
                return;
            }
            lgr_message(log_area, "kf_http3_client: udp receive: %s", uv_strerror(code));
            return;
        }
        if (nread == 0 || addr == nullptr || conn_ == nullptr) return;
        if (!read_packet(rx_buf_, static_cast<size_t>(nread), addr, tick())) return;
        if (rx_payload_ || !query_ok_) {
            quiet_reads_ = 0;
        } else if (++quiet_reads_ >= quiet_reads_to_defer && datagrams_flow(last_ts_)) {
            defer_reads();
        }
        write();
    }

    // One received packet into the connection, `ts` its arrival; false once
    // that failed the connection. Sets rx_payload_ when it carried a
    // datagram or stream data.
    bool read_packet(const uint8_t* data, size_t len, const sockaddr* addr, ngtcp2_tstamp ts) {
        ++touches_;
        rx_payload_ = false;
        ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_), local_len_},
                         {const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(addr)), remote_len_},
                         nullptr};
        ngtcp2_pkt_info pi{};
        const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, ts);
        if (rv != 0) {
            on_conn_error(rv);
            return false;
        }
        return io_live();
    }

    // Our datagrams go at a voice pace and the next is not overdue.
    bool datagrams_flow(ngtcp2_tstamp now) const {
        return datagram_period_ != 0 && datagram_period_ <= max_datagram_period &&
               now < last_datagram_ts_ + datagram_period_ + datagram_margin;
    }

    // Reads at rest. While our datagrams flow and what the peer sends is
    // only acknowledgements (quiet_reads_to_defer packets in a row carried
    // no datagram and no stream data), the socket is not watched: each send
    // pass (the datagrams' wake-up, an expiry) reads what waits first, so an
    // open link wakes its loop once a datagram instead of twice. A packet
    // that carries a datagram or stream data, or a pass that does not come
    // within a period and datagram_margin of the last (the read timer),
    // brings back reads on arrival. Each packet goes to ngtcp2 with the time
    // the kernel took it in, so the round trip and the delay of our ACKs
    // stay what they were.
    void defer_reads() {
        uv_os_fd_t fd = -1;
        if (uv_fileno(reinterpret_cast<const uv_handle_t*>(&udp_), &fd) != 0) return;
        if (!rx_timestamps_) {
            const int on = 1;
            if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) return;
            rx_timestamps_ = true;
        }
        if (uv_udp_recv_stop(&udp_) != 0) return;
        reads_deferred_ = true;
        if (config_.on_reads_deferred) config_.on_reads_deferred(true);
        arm_read_timer();
    }

    void arm_read_timer() {
        const uint64_t ms = (datagram_period_ + datagram_margin + NGTCP2_MILLISECONDS - 1) / NGTCP2_MILLISECONDS;
        uv_timer_start(
            &read_timer_,
            [](uv_timer_t* h) {
                auto* self = static_cast<conn_t*>(h->data);
                if (!self->io_live() || !self->reads_deferred_) return;
                if (!self->read_waiting()) return;
                if (self->reads_deferred_) self->resume_reads();
                self->write();
            },
            ms, 0);
    }

    // Reads each packet as it arrives, into `rx_buf_`. Loop thread; libuv's
    // result (0, or an error such as UV_EALREADY).
    int start_receive() {
        return uv_udp_recv_start(
            &udp_,
            [](uv_handle_t* h, size_t, uv_buf_t* buf) {
                auto* self = static_cast<conn_t*>(h->data);
                *buf = uv_buf_init(reinterpret_cast<char*>(self->rx_buf_), sizeof self->rx_buf_);
            },
            [](uv_udp_t* h, ssize_t nread, const uv_buf_t*, const sockaddr* addr, unsigned) {
                static_cast<conn_t*>(h->data)->on_read(nread, addr);
            });
    }

    void resume_reads() {
        const int rc = start_receive();
        if (rc != 0 && rc != UV_EALREADY) {  // the passes go on reading
            lgr_error(log_area, "kf_http3_client: udp receive not restarted: %s", uv_strerror(rc));
            arm_read_timer();
            return;
        }
        reads_deferred_ = false;
        quiet_reads_ = 0;
        uv_timer_stop(&read_timer_);
        if (config_.on_reads_deferred) config_.on_reads_deferred(false);
    }

    // At a send pass while reads wait: reads every packet waiting on the
    // socket, a batch a call. False once the connection failed on one.
    bool read_waiting() {
        uv_os_fd_t fd = -1;
        if (uv_fileno(reinterpret_cast<const uv_handle_t*>(&udp_), &fd) != 0) return io_live();
        constexpr size_t slot = sizeof rx_buf_ / rx_batch;
        bool payload = false;
        for (;;) {
            mmsghdr msgs[rx_batch];
            iovec iov[rx_batch];
            sockaddr_storage from[rx_batch];
            alignas(cmsghdr) char control[rx_batch][CMSG_SPACE(sizeof(timespec))];
            for (int i = 0; i < rx_batch; ++i) {
                iov[i] = {rx_buf_ + i * slot, slot};
                msgs[i] = {};
                msgs[i].msg_hdr.msg_name = &from[i];
                msgs[i].msg_hdr.msg_namelen = sizeof from[i];
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
                msgs[i].msg_hdr.msg_control = control[i];
                msgs[i].msg_hdr.msg_controllen = sizeof control[i];
            }
            const int n = recvmmsg(fd, msgs, rx_batch, MSG_DONTWAIT, nullptr);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    lgr_message(log_area, "kf_http3_client: udp receive: %s", uv_strerror(-errno));
                break;
            }
            timespec real{};
            clock_gettime(CLOCK_REALTIME, &real);
            ngtcp2_tstamp floor = last_ts_;
            const ngtcp2_tstamp now = tick();
            for (int i = 0; i < n; ++i) {
                if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;  // larger than any packet of ours: lost
                const ngtcp2_tstamp ts = std::max(floor, arrival(msgs[i].msg_hdr, real, now));
                floor = ts;
                if (!read_packet(rx_buf_ + i * slot, msgs[i].msg_len, reinterpret_cast<const sockaddr*>(&from[i]), ts))
                    return false;
                payload = payload || rx_payload_;
            }
            if (n < rx_batch) break;
        }
        if (payload) resume_reads();
        return io_live();
    }

    // A packet's arrival on our clock, from the kernel's stamp; `now` when
    // it has none.
    static ngtcp2_tstamp arrival(const msghdr& msg, const timespec& real, ngtcp2_tstamp now) {
        for (cmsghdr* c = CMSG_FIRSTHDR(const_cast<msghdr*>(&msg)); c != nullptr;
             c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
            timespec at;
            std::memcpy(&at, CMSG_DATA(c), sizeof at);
            const int64_t ago = (int64_t(real.tv_sec) - int64_t(at.tv_sec)) * 1000000000 + (real.tv_nsec - at.tv_nsec);
            if (ago <= 0) return now;
            return uint64_t(ago) < now ? now - uint64_t(ago) : now;
        }
        return now;
    }

    // The monotonic time for ngtcp2, never before one it was given.
    ngtcp2_tstamp tick() {
        last_ts_ = std::max(last_ts_, now_ns());
        return last_ts_;
    }

    void on_conn_error(int rv) {
        if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING || rv == NGTCP2_ERR_IDLE_CLOSE) {
            if (state_ == state_e::handshaking && rv == NGTCP2_ERR_DRAINING) {
                // The server closed during the handshake: a TLS alert (for
                // example no common ALPN) is a refusal like our own.
                const ngtcp2_ccerr& peer_err = *ngtcp2_conn_get_ccerr(conn_);
                if (peer_err.type == NGTCP2_CCERR_TYPE_TRANSPORT &&
                    (peer_err.error_code & ~uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
                    const auto alert = static_cast<gnutls_alert_description_t>(peer_err.error_code & 0xff);
                    const char* name = gnutls_alert_get_strname(alert);
                    attempt_failed(UV_EPROTO, rv,
                                   std::string("tls handshake failed: the server sent ") +
                                       (name != nullptr ? name : "an alert"));
                    return;
                }
            }
            closed_by_peer(rv);
            return;
        }
        ngtcp2_ccerr ccerr;
        ngtcp2_ccerr_default(&ccerr);
        if (state_ == state_e::handshaking && (rv == NGTCP2_ERR_CRYPTO || rv == NGTCP2_ERR_CALLBACK_FAILURE)) {
            std::string reason = tls_refusal_;
            const unsigned status = session_ != nullptr ? gnutls_session_get_verify_cert_status(session_) : 0;
            if (reason.empty() && status != 0) {
                gnutls_datum_t out{};
                if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
                    reason = "certificate refused: " + std::string(reinterpret_cast<char*>(out.data), out.size);
                    gnutls_free(out.data);
                }
            }
            const uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
            if (reason.empty())
                reason = std::string("tls handshake failed: ") +
                         (alert != 0 ? gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert))
                                     : ngtcp2_strerror(rv));
            if (alert != 0)
                ngtcp2_ccerr_set_tls_alert(&ccerr, alert, nullptr, 0);
            else
                ngtcp2_ccerr_set_liberr(&ccerr, rv, nullptr, 0);
            send_close(ccerr);
            attempt_failed(UV_EPROTO, rv, reason);
            return;
        }
        if (h3_error_ != 0)
            ngtcp2_ccerr_set_application_error(&ccerr, nghttp3_err_infer_quic_app_error_code(h3_error_),
                                                                 nullptr, 0);
        else
            ngtcp2_ccerr_set_liberr(&ccerr, rv, nullptr, 0);
        send_close(ccerr);
        const int code = h3_error_ != 0 ? h3_error_ : rv;
        if (h3_error_ == NGHTTP3_ERR_H3_SETTINGS_ERROR && !query_done_) {
            fail(UV_EPROTO, code, "the server announced SETTINGS_H3_DATAGRAM without QUIC datagrams");
            return;
        }
        if (!query_ok_ && !query_done_ && state_ != state_e::connected) {
            fail(UV_EPROTO, code, std::string("quic: ") + ngtcp2_strerror(rv));
            return;
        }
        report_error(0, code, std::string("connection failed: ") + ngtcp2_strerror(rv));
        closed_by_peer(rv);
    }

    // The connection is over (peer close, idle limit, error after the answer).
    void closed_by_peer(int rv) {
        const bool was_up = query_ok_;
        stop_io();
        if (!query_done_ && query_set_) {
            finish_query({UV_ECONNRESET, 0, "the connection closed before the answer"}, rv);
        } else if (!was_up && !query_set_) {
            failed_ = true;
            fail_code_ = UV_ECONNRESET;
            fail_reason_ = "the connection closed before the answer";
        }
        if (was_up && !closed_reported_) {
            closed_reported_ = true;
            lgr_message(log_area, "kf_http3_client: connection closed (%s)",
                        rv == NGTCP2_ERR_IDLE_CLOSE ? "idle limit" : "by the server");
            with_sink([](kf_http3_client_sink_it* s) { s->on_connection_closed(); });
        }
    }

    void stop_io() {
        state_ = state_e::closed;
        ready_.store(false, std::memory_order_release);
        uv_timer_stop(&timer_);
        uv_timer_stop(&hs_timer_);
        uv_timer_stop(&addr_timer_);
        uv_timer_stop(&read_timer_);
        if (!udp_switching_) uv_udp_recv_stop(&udp_);
    }

    // A failure before the answer: stops the connection, completes the query
    // (or keeps the result for it) and tells the sink.
    void fail(int code, int lib_err, const std::string& reason) {
        if (state_ == state_e::closed && failed_) return;
        stop_io();
        failed_ = true;
        fail_code_ = code;
        fail_reason_ = reason;
        report_error(code, lib_err, reason);
        if (query_set_ && !query_done_) {
            query_done_ = true;
            complete(std::move(query_.done), {code, 0, reason});
        }
    }

    void finish_query(kf_http3_query_result_t result, int lib_err) {
        if (query_done_) return;
        query_done_ = true;
        query_ok_ = result.libuv_err == 0 && result.http_status >= 200 && result.http_status <= 299;
        if (result.libuv_err != 0) report_error(result.libuv_err, lib_err, result.reason);
        lgr_message(log_area, "kf_http3_client: GET %s answered, libuv err: %d, http status: %d", query_.path.c_str(),
                    result.libuv_err, result.http_status);
        complete(std::move(query_.done), std::move(result));
    }

    void report_error(int code, int lib_err, const std::string& message) {
        lgr_error(log_area, "kf_http3_client: %s, libuv err: %d, ngtcp2 err: %d", message.c_str(), code, lib_err);
        with_sink([&](kf_http3_client_sink_it* s) { s->on_error(code, lib_err, message.c_str()); });
    }

    void complete(kf_http3_query_done_t done, kf_http3_query_result_t result) {
        std::lock_guard<std::mutex> lock(sink_mutex_);
        if (detached_ || !done) return;
        done(std::move(result));
    }

    template <class F>
    void with_sink(F&& f) {
        std::lock_guard<std::mutex> lock(sink_mutex_);
        if (sink_ != nullptr) f(sink_);
    }

    void send_packet(const uint8_t* data, size_t len) {
        uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(const_cast<uint8_t*>(data)), static_cast<unsigned>(len));
        const int rc = uv_udp_try_send(&udp_, &buf, 1, nullptr);
        if (rc == UV_ECONNREFUSED && !query_ok_ && state_ == state_e::handshaking)
            attempt_failed(UV_ECONNREFUSED, 0, "the server's port is closed");
    }

    void send_close(const ngtcp2_ccerr& ccerr) {
        if (conn_ == nullptr || ngtcp2_conn_in_closing_period(conn_) || ngtcp2_conn_in_draining_period(conn_)) return;
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        const ngtcp2_ssize n =
            ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, tx_buf_, sizeof tx_buf_, &ccerr, tick());
        if (n > 0) send_packet(tx_buf_, static_cast<size_t>(n));
    }

    // Writes queued datagrams and what ngtcp2 and nghttp3 have to send.
    void write() {
        ++touches_;
        if (conn_ == nullptr || !io_live()) return;
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        const ngtcp2_tstamp ts = tick();
        stream_pass_ts_ = ts;
        // The voice first: an ACK we owe rides in its packet instead of
        // going ahead in one of its own (a read at the send pass finds the
        // ACK's delay over).
        write_datagrams(ts);
        if (conn_ == nullptr || !io_live()) return;
        for (;;) {
            int64_t sid = -1;
            int fin = 0;
            nghttp3_vec vec[16];
            nghttp3_ssize veccnt = 0;
            if (h3_ != nullptr) {
                veccnt = nghttp3_conn_writev_stream(h3_, &sid, &fin, vec, 16);
                if (veccnt < 0) {
                    h3_error_ = static_cast<int>(veccnt);
                    on_conn_error(NGTCP2_ERR_CALLBACK_FAILURE);
                    return;
                }
            }
            ngtcp2_ssize ndatalen = -1;
            uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, tx_buf_, sizeof tx_buf_, &ndatalen,
                                                             flags, sid, reinterpret_cast<const ngtcp2_vec*>(vec),
                                                             static_cast<size_t>(veccnt), ts);
            if (n < 0) {
                if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR) {
                    nghttp3_conn_block_stream(h3_, sid);
                    if (n == NGTCP2_ERR_STREAM_SHUT_WR) nghttp3_conn_shutdown_stream_write(h3_, sid);
                    continue;
                }
                if (n == NGTCP2_ERR_WRITE_MORE) {
                    nghttp3_conn_add_write_offset(h3_, sid, static_cast<size_t>(ndatalen));
                    continue;
                }
                on_conn_error(static_cast<int>(n));
                return;
            }
            if (ndatalen >= 0 && h3_ != nullptr) nghttp3_conn_add_write_offset(h3_, sid, static_cast<size_t>(ndatalen));
            if (n == 0) {
                if (veccnt == 0) streams_idle_at_ = touches_;
                break;
            }
            send_packet(tx_buf_, static_cast<size_t>(n));
            if (!io_live()) return;
        }
        write_datagrams(ts);
        if (conn_ != nullptr && io_live()) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
        update_timer();
    }

    // The audio thread queued datagrams. When the last full write left the
    // streams and ngtcp2's own frames with nothing to send and nothing has
    // touched the connection since (touches_ counts every full write, packet
    // read, handled expiry and submitted request), only the datagrams are
    // written: on an open link this is every 10 ms, and the stream writers'
    // empty pass was a fifth of the loop thread's work for it.
    void write_queued() {
        if (reads_deferred_) {
            if (!read_waiting()) return;
            if (reads_deferred_) arm_read_timer();
        }
        if (streams_idle_at_ != touches_) {
            write();
            return;
        }
        if (conn_ == nullptr || !io_live()) return;
        const ngtcp2_tstamp ts = tick();
        write_datagrams(ts);
        if (conn_ != nullptr && io_live()) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
        update_timer();
    }

    void write_datagrams(ngtcp2_tstamp ts) {
        if (!query_ok_) return;
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        const size_t header = varint_put(dgram_buf_, static_cast<uint64_t>(stream_id_) / 4);
        for (;;) {
            const size_t size = ring_.peek(dgram_buf_ + header);
            if (size == 0) return;
            ngtcp2_vec v{dgram_buf_, header + size};
            int accepted = 0;
            const ngtcp2_ssize n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, tx_buf_, sizeof tx_buf_, &accepted,
                                                               NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &v, 1, ts);
            if (n < 0) {
                if (n == NGTCP2_ERR_INVALID_ARGUMENT) {  // larger than the server takes
                    ring_.pop(size);
                    unsent_.fetch_sub(static_cast<int64_t>(size), std::memory_order_relaxed);
                    continue;
                }
                on_conn_error(static_cast<int>(n));
                return;
            }
            if (accepted) {
                ring_.pop(size);
                unsent_.fetch_sub(static_cast<int64_t>(size), std::memory_order_relaxed);
            }
            if (n == 0) return;  // congestion window full: the next ACK resumes
            if (accepted) note_datagram_sent(ts);
            send_packet(tx_buf_, static_cast<size_t>(n));
            if (!io_live()) return;
        }
    }

    // The pace of the datagrams, for deferred_expiry: the time between two
    // wake-ups that sent one (datagrams of one wake-up are one send).
    void note_datagram_sent(ngtcp2_tstamp ts) {
        if (ts - last_datagram_ts_ < pacing_slack) return;
        datagram_period_ = last_datagram_ts_ == 0 ? 0 : ts - last_datagram_ts_;
        last_datagram_ts_ = ts;
    }

    // After each write. A packet sent sets ngtcp2's pacing time (the packet's
    // length at the congestion window's pace: microseconds for a voice
    // datagram), which the expiry includes; ngtcp2 lets a packet go up to a
    // millisecond before its pacing time and handling the expiry then drops
    // the pacing time. So an expiry within that millisecond is handled here
    // rather than by a timer fire one loop turn or a millisecond later: an
    // open link sends a datagram every 10 ms and each woke the loop again
    // for nothing. One already due is handled as the timer would (bounded:
    // what its write sends is handled once more at most).
    void update_timer() {
        if (conn_ == nullptr || !io_live()) return;
        ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
        const ngtcp2_tstamp now = tick();
        if (expiry != UINT64_MAX && expiry <= now + pacing_slack && expiry != handled_expiry_ &&
            (expiry > now || inline_expiries_ < 2)) {
            const int rv = ngtcp2_conn_handle_expiry(conn_, now);
            if (expiry <= now) ++touches_;
            if (rv != 0) {
                on_conn_error(rv);
                return;
            }
            if (expiry <= now) {
                const ngtcp2_tstamp outer = handled_expiry_;
                handled_expiry_ = expiry;
                ++inline_expiries_;
                write();  // arms the timer
                --inline_expiries_;
                handled_expiry_ = outer;
                return;
            }
            // Not due yet: nothing but the pacing time went. It held the
            // streams' last pass back only if it lay beyond that pass's
            // slack; what it held then goes with the next full write.
            if (expiry > stream_pass_ts_ + pacing_slack) ++touches_;
            expiry = ngtcp2_conn_get_expiry(conn_);
        }
        if (expiry == UINT64_MAX) {
            uv_timer_stop(&timer_);
            return;
        }
        // An ACK the peer asked for, most often: it goes with the next
        // datagram rather than on its own wake-up and packet.
        if (query_ok_) expiry = deferred_expiry(expiry, now, last_datagram_ts_, datagram_period_);
        const uint64_t ms = expiry_delay_ms(expiry, now, handled_expiry_);
        if (ms == 1 && expiry <= now) {
            static std::atomic<bool> logged{false};
            if (!logged.exchange(true))
                lgr_error(log_area, "kf_http3_client: the connection's expiry stayed due after it was handled; the "
                                    "timer waits 1 ms instead of firing again at once");
        }
        uv_timer_start(
            &timer_,
            [](uv_timer_t* h) {
                auto* self = static_cast<conn_t*>(h->data);
                if (!self->io_live()) return;
                if (self->reads_deferred_) {
                    if (!self->read_waiting()) return;
                    if (self->reads_deferred_) self->arm_read_timer();
                }
                const ngtcp2_tstamp due = ngtcp2_conn_get_expiry(self->conn_);
                ++self->touches_;
                const int rv = ngtcp2_conn_handle_expiry(self->conn_, self->tick());
                if (rv != 0) {
                    self->on_conn_error(rv);
                    return;
                }
                self->handled_expiry_ = due;
                self->write();
                self->handled_expiry_ = UINT64_MAX;
            },
            ms, 0);
    }

    kf_http3_client_config_t config_;
    std::mutex sink_mutex_;
    kf_http3_client_sink_it* sink_;
    bool detached_ = false;
    kf_uv_runner_t* runner_;
    std::shared_ptr<conn_t> self_;  // keeps the connection until its handles closed

    datagram_ring_t ring_;
    std::atomic<bool> ready_{false};
    std::atomic<int64_t> unsent_{0};
    std::atomic<uint64_t> malformed_{0};
    std::atomic<uint64_t> oversize_logged_ms_{0};
    uint64_t malformed_logged_ms_ = 0;

    uv_udp_t udp_{};
    uv_timer_t timer_{};
    ngtcp2_tstamp handled_expiry_ = UINT64_MAX;  // while the timer's callback writes
    int inline_expiries_ = 0;                     // due expiries update_timer is handling
    // What touched the connection (a full write, a packet read, an expiry
    // handled, a request submitted), and its count when the last full write
    // left the streams with nothing to send: see write_queued.
    uint64_t touches_ = 0;
    uint64_t streams_idle_at_ = UINT64_MAX;
    ngtcp2_tstamp stream_pass_ts_ = 0;            // of the last full write
    ngtcp2_tstamp last_ts_ = 0;                   // the latest time handed to ngtcp2 (see tick)
    // See defer_reads.
    uv_timer_t read_timer_{};
    bool reads_deferred_ = false;
    bool rx_timestamps_ = false;                  // SO_TIMESTAMPNS is on for this socket
    bool rx_payload_ = false;                     // the packet being read carried a datagram or stream data
    int quiet_reads_ = 0;                         // reads in a row that carried neither
    ngtcp2_tstamp last_datagram_ts_ = 0;          // see note_datagram_sent
    ngtcp2_duration datagram_period_ = 0;
    uv_timer_t hs_timer_{};
    uv_timer_t addr_timer_{};
    kf_uv_wake_t wake_;  // datagrams were queued: write them
    uv_getaddrinfo_t gai_{};
    int open_handles_ = 0;
    bool gai_pending_ = false;
    bool closing_handles_ = false;
    bool udp_switching_ = false;

    std::vector<address_t> addresses_;
    size_t address_index_ = 0;

    sockaddr_storage local_{};
    sockaddr_storage remote_{};
    socklen_t local_len_ = 0;
    socklen_t remote_len_ = 0;

    gnutls_certificate_credentials_t cred_ = nullptr;
    gnutls_session_t session_ = nullptr;
    ngtcp2_crypto_conn_ref conn_ref_{};
    ngtcp2_conn* conn_ = nullptr;
    nghttp3_conn* h3_ = nullptr;
    int h3_error_ = 0;
    std::string tls_refusal_;
    uint64_t peer_datagram_size_ = 0;
    bool settings_received_ = false;
    bool server_h3_datagram_ = false;
    bool answer_pending_ = false;  // a 2xx answer waits for the server's SETTINGS

    state_e state_ = state_e::resolving;
    query_t query_;
    bool query_set_ = false;
    bool query_done_ = false;
    bool query_ok_ = false;
    int64_t stream_id_ = -1;
    int status_ = 0;
    bool failed_ = false;
    int fail_code_ = 0;
    std::string fail_reason_;
    bool closed_reported_ = false;

    uint8_t rx_buf_[65536];
    uint8_t tx_buf_[NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE];
    uint8_t dgram_buf_[8 + 65536];
};

class client_t final : public kf_http3_client_t {
public:
    client_t(const kf_http3_client_config_t& config, kf_http3_client_sink_it* sink, kf_uv_runner_t* runner)
        : runner_(runner), conn_(std::make_shared<conn_t>(config, sink, runner)), host_(config.host) {
        auto c = conn_;
        if (!runner_->post([c] { c->start(); }))
            lgr_error(log_area, "kf_http3_client: the loop does not run; %s is not reached", host_.c_str());
    }
    ~client_t() override {
        conn_->detach();
        auto c = std::move(conn_);
        runner_->post([c] { c->shutdown(); });
    }

    void get_query_async(kf_http3_query_done_t done, const std::string& url, const kf_http3_headers_t& headers) override {
        query_t q;
        q.done = std::move(done);
        q.headers = headers;
        std::string rest = url;
        const size_t scheme = rest.find("://");
        if (scheme != std::string::npos) rest = rest.substr(scheme + 3);
        const size_t slash = rest.find('/');
        q.authority = rest.substr(0, slash);
        q.path = slash == std::string::npos ? "/" : rest.substr(slash);
        auto c = conn_;
        runner_->post([c, q = std::move(q)]() mutable { c->set_query(std::move(q)); });
    }
    bool send_datagram(const void* data, size_t size) noexcept override { return conn_->send_datagram(data, size); }
    int num_of_unsent_bytes() const noexcept override { return conn_->unsent(); }
    uint64_t num_of_malformed_datagrams() const noexcept override { return conn_->malformed(); }

private:
    kf_uv_runner_t* runner_;
    std::shared_ptr<conn_t> conn_;
    std::string host_;
};

}  // namespace
}  // namespace kf_http3

std::unique_ptr<kf_http3_client_t> kf_http3_make_client(const kf_http3_client_config_t& config,
                                                       kf_http3_client_sink_it* sink, kf_http3::kf_uv_runner_t* runner) {
    return std::make_unique<kf_http3::client_t>(config, sink, runner);
}
