// The TLS stream under the endpoint's WebSocket connections, and the
// library configuration that uses it. Include only from ws_tls_endpoint.cpp,
// before any websocketpp header.
//
// Why a stream of our own: Boost's TLS stream moves every TLS record (at
// most 16 KB) through a buffer pair of the TLS library and a trip through
// the I/O loop of its own, both ways.
// - Writing: the library writes a batch of frames (a whole block of audio,
//   often 100 KB) with one `async_write`; on Boost's stream that becomes a
//   socket write per record, each after a copy out of the buffer pair. Here
//   the TLS library writes its records straight into a buffer of ours (a
//   BIO of our own as its write side), and a batch goes to the socket in one
//   write.
// - Reading: Boost's stream reads the socket 17 KB at a time and hands back
//   one record per read, so a 100 KB frame costs six socket reads, six
//   polls and six trips through the library's read handlers. Here the
//   socket is read into a large buffer of ours (a BIO of our own as the TLS
//   library's read side), and each read decrypts as many records as there
//   are and fit the caller's buffer.
// The handshake stays Boost's own; both sides become ours once it is done.
// Closing sends our closing alert and does not wait for the peer's (the
// library closes the socket right after; a peer that closed first has
// usually sent its alert already, read like any record).
//
// Threads: the stream is used on the endpoint's I/O thread only, as the
// library does: at most one read and one batch write in flight (the library
// waits for each handler before the next). Records the TLS library writes
// outside a batch (an answer it owes the server after a read, such as a key
// update) wait in the buffer and go out with the next batch.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

class ws_tls_stream_t {
public:
    using ssl_stream_t = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
    using next_layer_type = ssl_stream_t::next_layer_type;
    using lowest_layer_type = ssl_stream_t::lowest_layer_type;
    using executor_type = ssl_stream_t::executor_type;
    using handshake_type = ssl_stream_t::handshake_type;
    using native_handle_type = ssl_stream_t::native_handle_type;

    // The largest piece of a batch handed to the TLS library at once: a
    // whole record's worth, so small frames share records.
    static constexpr size_t record_payload = 16384;
    // The socket is read this much at a time at most: several records, so
    // that a block's frame takes one or two reads.
    static constexpr size_t read_chunk = 256 * 1024;

    // `writes`, when given, counts the socket writes of batches.
    ws_tls_stream_t(boost::asio::io_context& io, boost::asio::ssl::context& ctx,
                    std::shared_ptr<std::atomic<uint64_t>> writes = nullptr)
        : ssl_(io, ctx), writes_(std::move(writes))
    {
    }
    ~ws_tls_stream_t() = default;
    ws_tls_stream_t(const ws_tls_stream_t&) = delete;
    ws_tls_stream_t& operator=(const ws_tls_stream_t&) = delete;

    executor_type get_executor() { return ssl_.get_executor(); }
    lowest_layer_type& lowest_layer() { return ssl_.lowest_layer(); }
    next_layer_type& next_layer() { return ssl_.next_layer(); }
    native_handle_type native_handle() { return ssl_.native_handle(); }
    void set_verify_mode(boost::asio::ssl::verify_mode v) { ssl_.set_verify_mode(v); }
    template <class F>
    void set_verify_callback(F f)
    {
        ssl_.set_verify_callback(std::move(f));
    }

    template <class Handler>
    void async_handshake(handshake_type type, Handler handler)
    {
        ssl_.async_handshake(type, [this, handler = std::move(handler)](const boost::system::error_code& ec) mutable {
            if (!ec) take_both_sides();
            handler(ec);
        });
    }

    // Reads into the first non-empty buffer as many decrypted bytes as the
    // records at hand hold (and the buffer takes), reading the socket only
    // when no whole record is at hand; `handler(ec, bytes)` never runs
    // inside this call. The end of the stream: eof after the peer's closing
    // alert, ssl::error::stream_truncated without it (as Boost's stream
    // says). Before the handshake (never, with the library) it is Boost's
    // stream's read.
    template <class Buffers, class Handler>
    void async_read_some(const Buffers& buffers, Handler&& handler)
    {
        if (own_rbio_ == nullptr) {
            ssl_.async_read_some(buffers, std::forward<Handler>(handler));
            return;
        }
        boost::asio::mutable_buffer into;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            if (boost::asio::mutable_buffer(*it).size() > 0) {
                into = *it;
                break;
            }
        }
        read_into(into, std::forward<Handler>(handler), false);
    }

    // Writes the batch: every buffer through the TLS library into our
    // buffer, then one socket write; `handler(ec, bytes of the batch)` runs
    // once that write is done. Before the handshake (never, with the
    // library) it falls back to Boost's stream.
    template <class Handler>
    void async_write_batch(const std::vector<boost::asio::const_buffer>& buffers, Handler handler)
    {
        if (own_wbio_ == nullptr) {
            boost::asio::async_write(ssl_, buffers, std::move(handler));
            return;
        }
        size_t total = 0;
        boost::system::error_code ec;
        for (const auto& b : buffers) {
            const auto* p = static_cast<const uint8_t*>(b.data());
            size_t n = b.size();
            total += n;
            while (n > 0 && !ec) {
                // Whole records straight from the caller's buffer; the
                // pieces around them gathered, so that a frame's header and
                // small frames do not each make a record.
                if (stage_.empty() && n >= record_payload) {
                    const size_t k = n - n % record_payload;
                    ec = tls_write(p, k);
                    p += k;
                    n -= k;
                    continue;
                }
                const size_t k = std::min(n, record_payload - stage_.size());
                stage_.insert(stage_.end(), p, p + k);
                p += k;
                n -= k;
                if (stage_.size() == record_payload) ec = flush_stage();
            }
        }
        if (!ec && !stage_.empty()) ec = flush_stage();
        stage_.clear();
        if (ec) {
            pending_.clear();
            boost::asio::post(get_executor(), [handler = std::move(handler), ec]() mutable { handler(ec, 0); });
            return;
        }
        writing_.swap(pending_);
        pending_.clear();
        write_in_flight_ = true;
        if (writes_) writes_->fetch_add(1, std::memory_order_relaxed);
        boost::asio::async_write(
            ssl_.next_layer(), boost::asio::buffer(writing_),
            [this, handler = std::move(handler), total](const boost::system::error_code& wec, size_t) mutable {
                write_in_flight_ = false;
                writing_.clear();
                handler(wec, wec ? 0 : total);
                if (shutdown_waiting_) {
                    auto next = std::move(shutdown_waiting_);
                    shutdown_waiting_ = nullptr;
                    next();
                }
            });
    }

    // Our closing alert, after whatever our buffer still holds, in one
    // socket write; the peer's alert is not waited for. `handler(ec)` runs
    // once the write is done. Without BIOs of our own it is Boost's
    // stream's shutdown.
    template <class Handler>
    void async_shutdown(Handler handler)
    {
        if (write_in_flight_) {
            shutdown_waiting_ = [this, handler = std::move(handler)]() mutable { async_shutdown(std::move(handler)); };
            return;
        }
        if (own_wbio_ == nullptr) {
            ssl_.async_shutdown(std::move(handler));
            return;
        }
        ERR_clear_error();
        const int r = SSL_shutdown(ssl_.native_handle());
        boost::system::error_code ec;
        if (r < 0) ec = last_tls_error(SSL_get_error(ssl_.native_handle(), r));
        if (pending_.empty()) {
            boost::asio::post(get_executor(), [handler = std::move(handler), ec]() mutable { handler(ec); });
            return;
        }
        writing_.swap(pending_);
        pending_.clear();
        write_in_flight_ = true;
        boost::asio::async_write(
            ssl_.next_layer(), boost::asio::buffer(writing_),
            [this, handler = std::move(handler), ec](const boost::system::error_code& wec, size_t) mutable {
                write_in_flight_ = false;
                writing_.clear();
                handler(wec ? wec : ec);
            });
    }

private:
    static BIO_METHOD* method()
    {
        static BIO_METHOD* const m = [] {
            BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "veltrano tls stream");
            if (bm == nullptr) return bm;
            BIO_meth_set_write(bm, [](BIO* b, const char* data, int len) -> int {
                auto* self = static_cast<ws_tls_stream_t*>(BIO_get_data(b));
                if (self == nullptr || len < 0) return -1;
                self->pending_.insert(self->pending_.end(), data, data + len);
                return len;
            });
            // What the socket brought and the TLS library has not taken;
            // nothing at hand asks it to come back once the socket was read.
            BIO_meth_set_read(bm, [](BIO* b, char* data, int len) -> int {
                auto* self = static_cast<ws_tls_stream_t*>(BIO_get_data(b));
                BIO_clear_retry_flags(b);
                if (self == nullptr || len < 0) return -1;
                const size_t have = self->in_end_ - self->in_begin_;
                if (have == 0) {
                    BIO_set_retry_read(b);
                    return -1;
                }
                const size_t n = std::min(have, static_cast<size_t>(len));
                std::memcpy(data, self->in_.data() + self->in_begin_, n);
                self->in_begin_ += n;
                return static_cast<int>(n);
            });
            BIO_meth_set_ctrl(bm, [](BIO* b, int cmd, long, void*) -> long {
                if (cmd == BIO_CTRL_FLUSH) return 1;
                if (cmd == BIO_CTRL_PENDING) {
                    const auto* self = static_cast<const ws_tls_stream_t*>(BIO_get_data(b));
                    return self != nullptr ? static_cast<long>(self->in_end_ - self->in_begin_) : 0;
                }
                return 0;
            });
            BIO_meth_set_create(bm, [](BIO* b) -> int {
                BIO_set_init(b, 1);
                return 1;
            });
            return bm;
        }();
        return m;
    }

    // After the handshake: the TLS library reads from and writes into our
    // buffers. Bytes Boost's stream read past the handshake (waiting in its
    // buffer pair) come first. Without memory for both BIOs, Boost's stream
    // goes on doing both.
    void take_both_sides()
    {
        BIO_METHOD* m = method();
        BIO* w = m != nullptr ? BIO_new(m) : nullptr;
        BIO* r = m != nullptr ? BIO_new(m) : nullptr;
        if (w == nullptr || r == nullptr) {
            BIO_free(w);
            BIO_free(r);
            return;
        }
        in_.resize(read_chunk);
        SSL* ssl = ssl_.native_handle();
        BIO* boost_rbio = SSL_get_rbio(ssl);
        for (size_t left = BIO_ctrl_pending(boost_rbio); left > 0;) {
            if (in_.size() < in_end_ + left) in_.resize(in_end_ + left);
            const int n = BIO_read(boost_rbio, in_.data() + in_end_, static_cast<int>(left));
            if (n <= 0) break;
            in_end_ += static_cast<size_t>(n);
            left -= static_cast<size_t>(n);
        }
        BIO_set_data(w, this);
        BIO_set_data(r, this);
        SSL_set0_wbio(ssl, w);  // each drops the library's reference to Boost's BIO
        SSL_set0_rbio(ssl, r);
        // The read buffer is used again for every record; Boost's stream
        // has the TLS library free it between records.
        SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
        own_wbio_ = w;
        own_rbio_ = r;
    }

    template <class Handler>
    void read_into(boost::asio::mutable_buffer into, Handler&& handler, bool in_completion)
    {
        boost::system::error_code ec;
        size_t got = 0;
        const bool need_socket = decrypt(into, got, ec);
        if (!need_socket || got > 0 || into.size() == 0) {
            if (got > 0) ec = {};  // an error after some bytes comes with the next read again
            if (in_completion) {
                handler(ec, got);
            } else {
                boost::asio::post(get_executor(), [handler = std::forward<Handler>(handler), ec, got]() mutable {
                    handler(ec, got);
                });
            }
            return;
        }
        // No whole record at hand: what is left of a partial one moves to
        // the front, and the socket fills the rest.
        if (in_begin_ > 0) {
            std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
            in_end_ -= in_begin_;
            in_begin_ = 0;
        }
        if (in_.size() - in_end_ < record_payload) in_.resize(in_end_ + read_chunk);
        ssl_.next_layer().async_read_some(
            boost::asio::buffer(in_.data() + in_end_, std::min(read_chunk, in_.size() - in_end_)),
            [this, into, handler = std::forward<Handler>(handler)](const boost::system::error_code& rec,
                                                                     size_t n) mutable {
                if (rec) {
                    boost::system::error_code ec = rec;
                    if (ec == boost::asio::error::eof &&
                        (in_end_ > in_begin_ || (SSL_get_shutdown(ssl_.native_handle()) & SSL_RECEIVED_SHUTDOWN) == 0))
                        ec = boost::asio::ssl::error::stream_truncated;
                    handler(ec, 0);
                    return;
                }
                in_end_ += n;
                read_into(into, std::move(handler), true);
            });
    }

    // Decrypts into `into` what the records at hand hold. True when the TLS
    // library needs more bytes from the socket (and `ec` is clear).
    bool decrypt(boost::asio::mutable_buffer into, size_t& got, boost::system::error_code& ec)
    {
        SSL* ssl = ssl_.native_handle();
        auto* p = static_cast<uint8_t*>(into.data());
        while (got < into.size()) {
            ERR_clear_error();
            size_t n = 0;
            const int r = SSL_read_ex(ssl, p + got, into.size() - got, &n);
            if (r == 1) {
                got += n;
                continue;
            }
            const int e = SSL_get_error(ssl, r);
            if (e == SSL_ERROR_WANT_READ) {
                ERR_clear_error();
                return true;
            }
            ec = e == SSL_ERROR_ZERO_RETURN ? boost::system::error_code(boost::asio::error::eof) : last_tls_error(e);
            return false;
        }
        return false;
    }

    // The error the TLS library reported, as Boost's stream would say it.
    static boost::system::error_code last_tls_error(int ssl_error)
    {
        const unsigned long e = ERR_get_error();
        ERR_clear_error();
        if (e != 0) return {static_cast<int>(e), boost::asio::error::get_ssl_category()};
        if (ssl_error == SSL_ERROR_SYSCALL || ssl_error == SSL_ERROR_SSL)
            return boost::asio::ssl::error::unspecified_system_error;
        return boost::asio::ssl::error::unexpected_result;
    }

    boost::system::error_code flush_stage()
    {
        const auto ec = tls_write(stage_.data(), stage_.size());
        stage_.clear();
        return ec;
    }

    boost::system::error_code tls_write(const uint8_t* p, size_t n)
    {
        SSL* ssl = ssl_.native_handle();
        while (n > 0) {
            size_t written = 0;
            if (SSL_write_ex(ssl, p, n, &written) != 1) {
                const unsigned long e = ERR_get_error();
                ERR_clear_error();
                if (e != 0) return {static_cast<int>(e), boost::asio::error::get_ssl_category()};
                return boost::asio::error::broken_pipe;
            }
            p += written;
            n -= written;
        }
        return {};
    }

    ssl_stream_t ssl_;
    BIO* own_wbio_ = nullptr;  // the TLS library's write side once ours (it owns it)
    BIO* own_rbio_ = nullptr;  // its read side once ours (it owns it)
    std::vector<uint8_t> in_;  // bytes read from the socket: [in_begin_, in_end_) not yet taken
    size_t in_begin_ = 0;
    size_t in_end_ = 0;
    std::vector<uint8_t> stage_;    // pieces of the batch smaller than a record
    std::vector<uint8_t> pending_;  // records written by the TLS library, not yet handed to the socket
    std::vector<uint8_t> writing_;  // records in the socket write in flight
    bool write_in_flight_ = false;
    std::function<void()> shutdown_waiting_;
    std::shared_ptr<std::atomic<uint64_t>> writes_;
};

// The library writes with `boost::asio::async_write(stream, buffers,
// handler)`; declared before its headers, this overload is the one it
// finds for our stream (the stream has no `async_write_some`, so the
// generic one would not compile).
namespace boost {
namespace asio {
template <class Handler>
void async_write(ws_tls_stream_t& s, const std::vector<const_buffer>& buffers, Handler&& handler)
{
    s.async_write_batch(buffers, std::forward<Handler>(handler));
}
}  // namespace asio
}  // namespace boost

#include <websocketpp/common/asio.hpp>
#include <websocketpp/common/asio_ssl.hpp>
#include <websocketpp/common/connection_hdl.hpp>
#include <websocketpp/common/functional.hpp>
#include <websocketpp/common/memory.hpp>
#include <websocketpp/config/core_client.hpp>
#include <websocketpp/transport/asio/base.hpp>
#include <websocketpp/transport/asio/security/base.hpp>
#include <websocketpp/uri.hpp>

// The library's TLS socket policy (websocketpp/transport/asio/security/
// tls.hpp) with our stream as its socket, client side only.
namespace ws_tls_policy {

namespace wlib = websocketpp::lib;
namespace wsock = websocketpp::transport::asio::socket;

using tls_init_handler = wlib::function<wlib::shared_ptr<boost::asio::ssl::context>(websocketpp::connection_hdl)>;

class connection : public wlib::enable_shared_from_this<connection> {
public:
    using type = connection;
    using ptr = wlib::shared_ptr<type>;
    using socket_type = ws_tls_stream_t;
    using socket_ptr = wlib::shared_ptr<socket_type>;
    using io_service_ptr = boost::asio::io_context*;
    using strand_ptr = wlib::shared_ptr<boost::asio::io_context::strand>;
    using context_ptr = wlib::shared_ptr<boost::asio::ssl::context>;

    ptr get_shared() { return shared_from_this(); }
    bool is_secure() const { return true; }
    socket_type::lowest_layer_type& get_raw_socket() { return m_socket->lowest_layer(); }
    socket_type::next_layer_type& get_next_layer() { return m_socket->next_layer(); }
    socket_type& get_socket() { return *m_socket; }
    void set_tls_init_handler(tls_init_handler h) { m_tls_init_handler = std::move(h); }
    void set_write_counter(std::shared_ptr<std::atomic<uint64_t>> c) { m_writes = std::move(c); }

    std::string get_remote_endpoint(wlib::error_code& ec) const
    {
        std::stringstream s;
        boost::system::error_code aec;
        const auto ep = m_socket->lowest_layer().remote_endpoint(aec);
        if (aec) {
            ec = websocketpp::transport::asio::error::make_error_code(websocketpp::transport::asio::error::pass_through);
            s << "Error getting remote endpoint: " << aec << " (" << aec.message() << ")";
            return s.str();
        }
        ec = wlib::error_code();
        s << ep;
        return s.str();
    }

protected:
    wlib::error_code init_asio(io_service_ptr service, strand_ptr strand, bool is_server)
    {
        if (!m_tls_init_handler) return wsock::make_error_code(wsock::error::missing_tls_init_handler);
        m_context = m_tls_init_handler(m_hdl);
        if (!m_context) return wsock::make_error_code(wsock::error::invalid_tls_context);
        m_socket = wlib::make_shared<socket_type>(*service, *m_context, m_writes);
        m_strand = strand;
        m_is_server = is_server;
        return wlib::error_code();
    }
    void set_uri(websocketpp::uri_ptr u) { m_uri = u; }
    void pre_init(websocketpp::transport::init_handler callback)
    {
        if (!m_is_server && SSL_set_tlsext_host_name(get_socket().native_handle(), m_uri->get_host().c_str()) != 1) {
            callback(wsock::make_error_code(wsock::error::tls_failed_sni_hostname));
            return;
        }
        callback(wlib::error_code());
    }
    void post_init(websocketpp::transport::init_handler callback)
    {
        m_ec = wsock::make_error_code(wsock::error::tls_handshake_timeout);
        auto done = wlib::bind(&type::handle_init, get_shared(), callback, wlib::placeholders::_1);
        if (m_strand) {
            m_socket->async_handshake(boost::asio::ssl::stream_base::client, m_strand->wrap(done));
        } else {
            m_socket->async_handshake(boost::asio::ssl::stream_base::client, done);
        }
    }
    void set_handle(websocketpp::connection_hdl hdl) { m_hdl = hdl; }
    void handle_init(websocketpp::transport::init_handler callback, const boost::system::error_code& ec)
    {
        m_ec = ec ? wsock::make_error_code(wsock::error::tls_handshake_failed) : wlib::error_code();
        callback(m_ec);
    }
    wlib::error_code get_ec() const { return m_ec; }
    boost::system::error_code cancel_socket()
    {
        boost::system::error_code ec;
        get_raw_socket().cancel(ec);
        return ec;
    }
    void async_shutdown(wsock::shutdown_handler callback)
    {
        if (m_strand) {
            m_socket->async_shutdown(m_strand->wrap(callback));
        } else {
            m_socket->async_shutdown(callback);
        }
    }

public:
    template <typename ErrorCodeType>
    static wlib::error_code translate_ec(ErrorCodeType ec)
    {
        if (ec.category() == boost::asio::error::get_ssl_category())
            return websocketpp::transport::error::make_error_code(websocketpp::transport::error::tls_error);
        return websocketpp::transport::error::make_error_code(websocketpp::transport::error::pass_through);
    }
    static wlib::error_code translate_ec(wlib::error_code ec) { return ec; }

private:
    strand_ptr m_strand;
    context_ptr m_context;
    socket_ptr m_socket;
    websocketpp::uri_ptr m_uri;
    bool m_is_server = false;
    wlib::error_code m_ec;
    websocketpp::connection_hdl m_hdl;
    tls_init_handler m_tls_init_handler;
    std::shared_ptr<std::atomic<uint64_t>> m_writes;
};

class endpoint {
public:
    using type = endpoint;
    using socket_con_type = connection;
    using socket_con_ptr = socket_con_type::ptr;

    bool is_secure() const { return true; }
    void set_tls_init_handler(tls_init_handler h) { m_tls_init_handler = std::move(h); }
    // Socket writes of batches on every connection of the endpoint.
    const std::shared_ptr<std::atomic<uint64_t>>& write_counter() const { return m_writes; }

protected:
    wlib::error_code init(socket_con_ptr scon)
    {
        scon->set_tls_init_handler(m_tls_init_handler);
        scon->set_write_counter(m_writes);
        return wlib::error_code();
    }

private:
    tls_init_handler m_tls_init_handler;
    std::shared_ptr<std::atomic<uint64_t>> m_writes = std::make_shared<std::atomic<uint64_t>>(0);
};

}  // namespace ws_tls_policy

#include <websocketpp/transport/asio/endpoint.hpp>

// The library's TLS client configuration with the socket policy above.
struct ws_tls_client_config_t : public websocketpp::config::core_client {
    using type = ws_tls_client_config_t;
    using base = websocketpp::config::core_client;
    using concurrency_type = base::concurrency_type;
    using request_type = base::request_type;
    using response_type = base::response_type;
    using message_type = base::message_type;
    using con_msg_manager_type = base::con_msg_manager_type;
    using endpoint_msg_manager_type = base::endpoint_msg_manager_type;
    using alog_type = base::alog_type;
    using elog_type = base::elog_type;
    using rng_type = base::rng_type;

    // The library reads into a buffer of this size in each connection; a
    // 128-channel PCM block (about 100 KB) fits whole, so it takes one read
    // and one pass of the frame parser, not one per 16 KB.
    static const size_t connection_read_buffer_size = 128 * 1024;
    // The library's default (32,000,000 bytes) would let a peer make the
    // client buffer and parse 32 MB messages; see ws_max_message_bytes.
    static const size_t max_message_size = 16 * 1024 * 1024;

    struct transport_config : public base::transport_config {
        using concurrency_type = type::concurrency_type;
        using alog_type = type::alog_type;
        using elog_type = type::elog_type;
        using request_type = type::request_type;
        using response_type = type::response_type;
        using socket_type = ws_tls_policy::endpoint;
    };

    using transport_type = websocketpp::transport::asio::endpoint<transport_config>;
};
