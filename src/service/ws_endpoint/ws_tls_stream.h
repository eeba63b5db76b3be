// The TLS stream under the endpoint's WebSocket connections, and the
// library configuration that uses it. Include only from ws_tls_endpoint.cpp,
// before any websocketpp header.
//
// Why a stream of our own: the library writes a batch of frames (a whole
// block of audio, often 100 KB) with one `async_write` on its stream. On
// Boost's TLS stream that becomes a socket write per TLS record (at most
// 16 KB each, and one more for the bytes the stream copies together to
// make up its first 8 KB), each after a copy out of the TLS library's
// buffer pair and a trip through the I/O loop. Here, once the handshake is
// done, the TLS library writes its records straight into a buffer of ours
// (a BIO of our own as its write side), and a batch goes to the socket in
// one write. The handshake, reads and the closing alert stay Boost's own.
//
// Threads: the stream is used on the endpoint's I/O thread only, as the
// library does. One batch is written at a time (the library waits for each
// write's handler before the next). Records the TLS library writes outside
// a batch (an answer it owes the server after a read, such as a key
// update) wait in the buffer and go out with the next batch.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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

    // `writes`, when given, counts the socket writes of batches.
    ws_tls_stream_t(boost::asio::io_context& io, boost::asio::ssl::context& ctx,
                    std::shared_ptr<std::atomic<uint64_t>> writes = nullptr)
        : ssl_(io, ctx), writes_(std::move(writes))
    {
    }
    ~ws_tls_stream_t()
    {
        if (boost_wbio_ != nullptr) BIO_free(boost_wbio_);
    }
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
            if (!ec) take_write_side();
            handler(ec);
        });
    }

    template <class Buffers, class Handler>
    auto async_read_some(const Buffers& buffers, Handler&& handler)
    {
        return ssl_.async_read_some(buffers, std::forward<Handler>(handler));
    }

    // Writes the batch: every buffer through the TLS library into our
    // buffer, then one socket write; `handler(ec, bytes of the batch)` runs
    // once that write is done. Before the handshake (never, with the
    // library) it falls back to Boost's stream.
    template <class Handler>
    void async_write_batch(const std::vector<boost::asio::const_buffer>& buffers, Handler handler)
    {
        if (own_bio_ == nullptr) {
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

    // The closing alert goes through Boost's stream again, after whatever
    // our buffer still holds.
    template <class Handler>
    void async_shutdown(Handler handler)
    {
        if (write_in_flight_) {
            shutdown_waiting_ = [this, handler = std::move(handler)]() mutable { async_shutdown(std::move(handler)); };
            return;
        }
        if (own_bio_ == nullptr) {
            ssl_.async_shutdown(std::move(handler));
            return;
        }
        give_back_write_side();
        if (pending_.empty()) {
            ssl_.async_shutdown(std::move(handler));
            return;
        }
        writing_.swap(pending_);
        pending_.clear();
        boost::asio::async_write(
            ssl_.next_layer(), boost::asio::buffer(writing_),
            [this, handler = std::move(handler)](const boost::system::error_code&, size_t) mutable {
                writing_.clear();
                ssl_.async_shutdown(std::move(handler));
            });
    }

private:
    static BIO_METHOD* method()
    {
        static BIO_METHOD* const m = [] {
            BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "veltrano tls batch");
            if (bm == nullptr) return bm;
            BIO_meth_set_write(bm, [](BIO* b, const char* data, int len) -> int {
                auto* self = static_cast<ws_tls_stream_t*>(BIO_get_data(b));
                if (self == nullptr || len < 0) return -1;
                self->pending_.insert(self->pending_.end(), data, data + len);
                return len;
            });
            BIO_meth_set_ctrl(bm, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
            BIO_meth_set_create(bm, [](BIO* b) -> int {
                BIO_set_init(b, 1);
                return 1;
            });
            return bm;
        }();
        return m;
    }

    // After the handshake: the TLS library writes into our buffer. Without
    // a BIO of our own (no memory) Boost's stream goes on writing.
    void take_write_side()
    {
        BIO_METHOD* m = method();
        BIO* b = m != nullptr ? BIO_new(m) : nullptr;
        if (b == nullptr) return;
        BIO_set_data(b, this);
        SSL* ssl = ssl_.native_handle();
        boost_wbio_ = SSL_get_wbio(ssl);
        BIO_up_ref(boost_wbio_);
        SSL_set0_wbio(ssl, b);  // drops the library's reference to Boost's BIO
        own_bio_ = b;
    }

    void give_back_write_side()
    {
        SSL_set0_wbio(ssl_.native_handle(), boost_wbio_);  // frees ours, takes our reference
        boost_wbio_ = nullptr;
        own_bio_ = nullptr;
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
    BIO* own_bio_ = nullptr;     // the TLS library's write side once ours (it owns it)
    BIO* boost_wbio_ = nullptr;  // Boost's write side, kept for the closing alert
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
