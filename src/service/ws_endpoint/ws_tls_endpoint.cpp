// The one source file of the program that includes websocketpp, Boost.Asio
// and OpenSSL's TLS headers (see ws_tls_endpoint.h).
#include "service/ws_endpoint/ws_tls_endpoint.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <thread>

// Before any websocketpp header: the stream's write overload must be seen
// first.
#include "service/ws_endpoint/ws_tls_stream.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <websocketpp/client.hpp>

static_assert(ws_tls_client_config_t::max_message_size == ws_max_message_bytes);

#include "foundation/logger.h"
#include "foundation/thread_helpers.h"

namespace {

using wspp_client_t = websocketpp::client<ws_tls_client_config_t>;
using wspp_con_ptr = wspp_client_t::connection_ptr;
using wspp_message_ptr = wspp_client_t::message_ptr;
using wspp_message_t = ws_tls_client_config_t::message_type;
using ssl_context_t = boost::asio::ssl::context;

// Collects the library's log output into whole lines for the program log.
// The library's logger holds its own lock while writing, so one buffer per
// logger needs none.
class log_line_buf_t : public std::streambuf {
public:
    explicit log_line_buf_t(const char* origin) : origin_(origin) {}

protected:
    int overflow(int c) override
    {
        if (c == traits_type::eof()) return 0;
        put(static_cast<char>(c));
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        for (std::streamsize i = 0; i < n; ++i) put(s[i]);
        return n;
    }

private:
    void put(char c)
    {
        if (c != '\n') {
            if (line_.size() < 4096) line_.push_back(c);
            return;
        }
        if (!line_.empty()) lgr_debug(lgr_area_websocket, "%s: %s\n", origin_, line_.c_str());
        // The library refuses a message over its limit from the frame
        // header, before reading it, and closes the connection (1009); this
        // line is its only word of it.
        if (line_.find("consume error: ") != std::string::npos &&
            line_.find("(A message was too large)") != std::string::npos) {
            lgr_error(lgr_area_websocket,
                      "ws_tls_endpoint_t - a message from the peer is over the limit of %zu bytes, refused; the "
                      "connection is closed (1009)\n",
                      ws_max_message_bytes);
        }
        line_.clear();
    }

    const char* origin_;
    std::string line_;
};

// What the endpoint keeps of one connection: its state as the handlers saw
// it (the library reads its own without a lock), and why a certificate
// check failed, written by the verify callback during the handshake (I/O
// thread) and read in the fail handler.
struct conn_rec_t {
    std::atomic<ws_state_e> state{ws_state_e::connecting};
    std::mutex mutex;
    std::string reason;

    void note(std::string text)
    {
        std::lock_guard lock(mutex);
        if (reason.empty()) reason = std::move(text);
    }
    std::string get()
    {
        std::lock_guard lock(mutex);
        return reason;
    }
};

std::string subject_of(X509_STORE_CTX* store)
{
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    if (cert == nullptr) return {};
    char buf[256] = {};
    X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
    return buf;
}

class timer_impl_t : public ws_timer_t {
public:
    explicit timer_impl_t(boost::asio::io_context& io) : timer(io) {}
    void cancel() override
    {
        cancelled = true;
        // The callback checks `cancelled`; the wait need not end early, so a
        // failure to cancel it (which would throw) is of no consequence.
        try {
            timer.cancel();
        } catch (const std::exception&) {
        }
    }
    boost::asio::steady_timer timer;
    bool cancelled = false;
};

template <typename F>
void run_guarded(const char* what, F&& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        lgr_error(lgr_area_websocket, "ws_tls_endpoint_t - %s threw: %s\n", what, e.what());
    } catch (...) {
        lgr_error(lgr_area_websocket, "ws_tls_endpoint_t - %s threw an unknown exception\n", what);
    }
}

// The messages of outgoing binary frames, used again and again. The
// library would allocate two payload buffers per frame, zero one, copy the
// payload twice and mask it byte by byte, all under the connection's write
// lock; a frame made here is masked in one pass into a buffer that keeps
// its size from the last frame, and handed to the library ready to write.
// Messages come back when the library drops them (after the write, or with
// the connection); the pool keeps a few and frees the rest.
class frame_pool_t : public std::enable_shared_from_this<frame_pool_t> {
public:
    frame_pool_t() { free_.reserve(kept_messages); }

    // A message for a masked frame of `data` (text or binary); null when
    // no masking key could be drawn. `pending`, when given, is lowered by
    // `size` when the library lets the returned message go (not when this
    // returns null or throws).
    wspp_message_ptr make_frame(websocketpp::frame::opcode::value op, const void* data, size_t size,
                                std::shared_ptr<std::atomic<size_t>> pending = nullptr)
    {
        websocketpp::frame::masking_key_type key;
        if (RAND_bytes(key.c, sizeof key.c) != 1) return nullptr;
        wspp_message_t* m = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                m = free_.back().release();
                free_.pop_back();
                free_bytes_ -= m->get_raw_payload().capacity();
            }
        }
        if (m == nullptr) m = new wspp_message_t(wspp_message_t::con_msg_man_ptr(), op, size);
        wspp_message_ptr msg(m, deleter_t{shared_from_this(), nullptr, size});

        using namespace websocketpp::frame;
        msg->set_opcode(op);
        msg->set_fin(true);
        msg->set_compressed(false);
        msg->set_terminal(false);
        std::string& out = msg->get_raw_payload();
        out.resize(size);  // no work when the last frame had this size
        mask_copy(static_cast<const unsigned char*>(data), reinterpret_cast<unsigned char*>(out.data()), size, key);
        msg->set_header(prepare_header(basic_header(op, size, true, true), extended_header(size, key.i)));
        msg->set_prepared(true);
        // Counted out by the message only once nothing can throw any more:
        // a caller that sees null or an exception lowers the count itself.
        std::get_deleter<deleter_t>(msg)->pending = std::move(pending);
        return msg;
    }

    // XOR with the key repeated from the first byte (RFC 6455, 5.3), eight
    // bytes at a time.
    static void mask_copy(const unsigned char* in, unsigned char* out, size_t size,
                          const websocketpp::frame::masking_key_type& key) noexcept
    {
        uint64_t wide = 0;
        for (size_t i = 0; i < 8; ++i) reinterpret_cast<unsigned char*>(&wide)[i] = key.c[i % 4];
        size_t i = 0;
        for (; i + 8 <= size; i += 8) {
            uint64_t v;
            std::memcpy(&v, in + i, 8);
            v ^= wide;
            std::memcpy(out + i, &v, 8);
        }
        for (; i < size; ++i) out[i] = in[i] ^ key.c[i % 4];
    }

private:
    struct deleter_t {
        std::shared_ptr<frame_pool_t> pool;
        std::shared_ptr<std::atomic<size_t>> pending;
        size_t size;
        void operator()(wspp_message_t* done) const noexcept
        {
            if (pending) pending->fetch_sub(size);
            pool->give_back(done);
        }
    };

    // Enough messages for a block of one frame per channel, so a stream
    // without an encoder does not make and free its frames every block;
    // the buffers kept stay within `kept_total_bytes`.
    static constexpr size_t kept_messages = 256;
    static constexpr size_t kept_bytes = size_t(1) << 20;        // larger buffers are freed
    static constexpr size_t kept_total_bytes = size_t(8) << 20;  // all kept buffers together

    void give_back(wspp_message_t* m) noexcept
    {
        std::unique_ptr<wspp_message_t> owned(m);
        const size_t bytes = owned->get_raw_payload().capacity();
        if (bytes > kept_bytes) return;
        std::lock_guard lock(mutex_);
        if (free_.size() < kept_messages && free_bytes_ + bytes <= kept_total_bytes) {
            free_.push_back(std::move(owned));  // room reserved at construction
            free_bytes_ += bytes;
        }
    }

    std::mutex mutex_;
    size_t free_bytes_ = 0;  // payload capacity of the kept messages
    std::vector<std::unique_ptr<wspp_message_t>> free_;
};

// The lane's frame buffers coded in place (see the header). Each buffer is
// a message of the library's kept for good, its payload always as long as
// the buffer while it is free, so the producer writes inside the string.
// A slot's state says who may touch it: free (taken with a
// compare-exchange by the producer, or by the I/O thread to grow it), taken
// (the producer's, then the queue's and the library's until it lets the
// message go), empty (no buffer yet, or one being made; the I/O thread's).
class lane_slots_t : public std::enable_shared_from_this<lane_slots_t> {
public:
    static constexpr int max_slots = 8;
    enum state_e : int { empty = 0, free_slot = 1, taken = 2 };

    struct slot_t {
        std::atomic<int> state{empty};
        std::unique_ptr<wspp_message_t> msg;
        std::atomic<size_t> capacity{0};  // read by the producer before it takes the slot
        websocketpp::frame::masking_key_type key{};
    };

    explicit lane_slots_t(size_t lane_capacity) : lane_capacity_(lane_capacity) {}

    // Producer.
    int take(size_t size) noexcept
    {
        for (int i = 0; i < max_slots; ++i) {
            slot_t& sl = slots_[i];
            int expected = free_slot;
            if (sl.state.load(std::memory_order_acquire) == free_slot &&
                sl.capacity.load(std::memory_order_relaxed) >= size &&
                sl.state.compare_exchange_strong(expected, taken, std::memory_order_acquire))
                return i;
        }
        if (wanted_.load(std::memory_order_relaxed) < size) wanted_.store(size, std::memory_order_relaxed);
        return -1;
    }
    slot_t& at(int i) noexcept { return slots_[i]; }
    void give_back(int i) noexcept { slots_[i].state.store(free_slot, std::memory_order_release); }

    // I/O thread, at each look: buffers for the size the producer last
    // asked for, as many as the lane's capacity holds (2 to 8).
    void grow()
    {
        const size_t want = wanted_.load(std::memory_order_relaxed);
        if (want == 0) return;
        if (want == made_for_ && !made_for_dirty_.load(std::memory_order_relaxed)) return;
        made_for_dirty_.store(false, std::memory_order_relaxed);
        const size_t bytes = want < 64 ? 64 : want;
        const int count = static_cast<int>(std::clamp<size_t>(lane_capacity_ / bytes, 2, max_slots));
        bool all = true;
        for (int i = 0; i < max_slots; ++i) {
            slot_t& sl = slots_[i];
            int st = sl.state.load(std::memory_order_acquire);
            if (i >= count || (st == free_slot && sl.capacity.load(std::memory_order_relaxed) >= bytes)) continue;
            if (st == free_slot && sl.state.compare_exchange_strong(st, empty, std::memory_order_acquire)) st = empty;
            if (st != empty) {
                all = false;  // in use: grown at a later look
                continue;
            }
            if (!sl.msg)
                sl.msg = std::make_unique<wspp_message_t>(wspp_message_t::con_msg_man_ptr(),
                                                          websocketpp::frame::opcode::binary, bytes);
            sl.msg->get_raw_payload().resize(bytes);  // touched here, not on the producer's thread
            sl.capacity.store(bytes, std::memory_order_relaxed);
            if (RAND_bytes(sl.key.c, sizeof sl.key.c) != 1) {
                all = false;
                continue;  // no key: stays empty until a later look
            }
            sl.state.store(free_slot, std::memory_order_release);
        }
        if (all) made_for_ = want;
    }

    // The library's message for slot `i`, ready to send `size` bytes; its
    // release frees the slot with a fresh key and lowers `pending`.
    // I/O thread. The slot is freed (and `pending` lowered) even when this
    // throws.
    wspp_message_ptr message(int i, size_t size, std::shared_ptr<std::atomic<size_t>> pending)
    {
        slot_t& sl = slots_[i];
        wspp_message_t* m = sl.msg.get();
        m->get_raw_payload().resize(size);  // shorter: no work
        wspp_message_ptr msg(m, deleter_t{shared_from_this(), i, std::move(pending), size});
        using namespace websocketpp::frame;
        msg->set_opcode(opcode::binary);
        msg->set_fin(true);
        msg->set_compressed(false);
        msg->set_terminal(false);
        msg->set_header(prepare_header(basic_header(opcode::binary, size, true, true), extended_header(size, sl.key.i)));
        msg->set_prepared(true);
        return msg;
    }

private:
    struct deleter_t {
        std::shared_ptr<lane_slots_t> slots;
        int i;
        std::shared_ptr<std::atomic<size_t>> pending;
        size_t size;
        void operator()(wspp_message_t*) const noexcept
        {
            if (pending) pending->fetch_sub(size);
            slot_t& sl = slots->slots_[i];
            try {
                sl.msg->get_raw_payload().resize(sl.capacity.load(std::memory_order_relaxed));  // within its capacity: no allocation
            } catch (...) {
            }
            // A key is used for one frame only; without a fresh one the
            // slot waits for the I/O thread to make it again.
            if (RAND_bytes(sl.key.c, sizeof sl.key.c) != 1) {
                sl.state.store(empty, std::memory_order_release);
                slots->made_for_dirty_.store(true, std::memory_order_relaxed);
                return;
            }
            sl.state.store(free_slot, std::memory_order_release);
        }
    };

    size_t lane_capacity_;
    slot_t slots_[max_slots];
    std::atomic<size_t> wanted_{0};  // the largest size the producer asked for
    size_t made_for_ = 0;            // I/O thread: every slot has a buffer for this size
    std::atomic<bool> made_for_dirty_{false};  // a slot went empty since: grow again
};

}  // namespace

struct ws_tls_endpoint_t::impl_t {
    explicit impl_t(ws_endpoint_handlers_t h) : handlers(std::move(h)) {}

    ws_endpoint_handlers_t handlers;
    log_line_buf_t alog_buf{"websocketpp access"};
    log_line_buf_t elog_buf{"websocketpp error"};
    std::ostream alog_stream{&alog_buf};
    std::ostream elog_stream{&elog_buf};
    // Declared before the client: the client's resolver and connections
    // belong to it and must go first.
    boost::asio::io_context io;
    wspp_client_t client;
    std::thread io_thread;
    std::atomic<std::thread::id> io_thread_id{};
    std::atomic<bool> stopped{false};

    // Every connection made here; a record whose connection is gone is
    // dropped at the next `connect`.
    mutable std::mutex conns_mutex;
    std::map<ws_hdl_t, std::shared_ptr<conn_rec_t>, std::owner_less<ws_hdl_t>> conns;

    // Lives on while the library still holds one of its messages.
    std::shared_ptr<frame_pool_t> frames = std::make_shared<frame_pool_t>();

    // The real-time lane (see the header). `lane`, `slots` and the two
    // functions are set once before the I/O thread starts.
    std::unique_ptr<ws_frame_queue_t> lane;
    std::shared_ptr<lane_slots_t> slots;  // lives on while the library holds one of its messages
    std::function<ws_hdl_t(uint64_t)> lane_resolve;
    std::function<void()> lane_on_wake;
    // Shared with the messages the library holds, which may outlive this.
    std::shared_ptr<std::atomic<size_t>> lane_pending = std::make_shared<std::atomic<size_t>>(0);
    // An eventfd read by the I/O thread, written only while it is parked
    // (not watching the queue on its timer); the producer that clears
    // `parked` makes the one write. Declared after the io_context: closed
    // before it.
    std::atomic<bool> parked{true};
    std::atomic<uint64_t> wake_count{0};
    std::unique_ptr<boost::asio::posix::stream_descriptor> wake_desc;
    int wake_fd = -1;
    uint64_t wake_value = 0;  // I/O thread
    bool wake_error_logged = false;  // I/O thread
    // The I/O thread's look at the queue while frames come (I/O thread).
    ws_lane_timing_t lane_timing;
    std::atomic<int64_t> lane_pace_ns{0};  // the producer's block; 0 until told
    std::unique_ptr<boost::asio::steady_timer> poll_timer;
    bool polling = false;
    std::chrono::steady_clock::time_point last_frame_at;

    wspp_con_ptr con_of(const ws_hdl_t& hdl) const
    {
        websocketpp::lib::error_code ec;
        return const_cast<wspp_client_t&>(client).get_con_from_hdl(hdl, ec);
    }

    std::shared_ptr<conn_rec_t> rec_of(const ws_hdl_t& hdl) const
    {
        std::lock_guard lock(conns_mutex);
        auto it = conns.find(hdl);
        return it == conns.end() ? nullptr : it->second;
    }
    void set_state(const ws_hdl_t& hdl, ws_state_e state)
    {
        if (auto rec = rec_of(hdl)) rec->state = state;
    }

    // I/O thread: waits for the next wake.
    void arm_wake()
    {
        wake_desc->async_read_some(boost::asio::buffer(&wake_value, sizeof wake_value),
                                   [this](const boost::system::error_code& ec, size_t) { on_wake(ec); });
    }

    void on_wake(const boost::system::error_code& ec)
    {
        if (ec == boost::asio::error::operation_aborted) return;
        if (ec && !wake_error_logged) {
            wake_error_logged = true;
            lgr_error(lgr_area_websocket, "ws_tls_endpoint_t - the lane's wake failed: %s\n", ec.message().c_str());
        }
        // The producer that woke us cleared `parked`: from here on it
        // counts on the timer.
        if (!polling && !stopped.load()) {
            polling = true;
            last_frame_at = std::chrono::steady_clock::now();
            arm_poll();
        }
        if (lane_on_wake) run_guarded("lane wake handler", lane_on_wake);
        grow_slots();
        drain_lane();
        if (!stopped.load()) arm_wake();
    }

    void arm_poll()
    {
        const int64_t pace = lane_pace_ns.load(std::memory_order_relaxed);
        poll_timer->expires_after(pace > 0 ? std::chrono::nanoseconds(pace)
                                           : std::chrono::nanoseconds(lane_timing.poll_period));
        poll_timer->async_wait([this](const boost::system::error_code& ec) { on_poll(ec); });
    }

    // I/O thread: the timer's look at the queue; after a quiet spell the
    // thread parks and leaves the next frame to a wake.
    void on_poll(const boost::system::error_code& ec)
    {
        if (ec == boost::asio::error::operation_aborted || stopped.load()) return;
        if (lane_on_wake) run_guarded("lane wake handler", lane_on_wake);
        grow_slots();
        const auto now = std::chrono::steady_clock::now();
        if (drain_lane()) last_frame_at = now;
        if (now - last_frame_at >= lane_timing.quiet_before_parking) {
            // Set before the queue is read once more, and both sequentially
            // consistent, as the producer's push and its read of the flag:
            // either it sees the flag and wakes us, or we see its frame here.
            parked.store(true);
            // A wake asked for since the handler's run above found us still
            // looking and wrote nothing: its work (a warning due, a socket to
            // look at) is done now, or it would wait for the next wake.
            if (lane_on_wake) run_guarded("lane wake handler", lane_on_wake);
            if (!drain_lane()) {
                polling = false;
                return;
            }
            // A frame came after all: we go on looking. A producer that
            // cleared the flag first has written the eventfd as well, which
            // finds us looking.
            parked.exchange(false);
            last_frame_at = now;
        }
        arm_poll();
    }

    void grow_slots()
    {
        if (slots) run_guarded("lane frame buffers", [&] { slots->grow(); });
    }

    // What a record of a frame coded in place holds.
    struct slot_record_t {
        int32_t slot;
        uint32_t unused;
        uint64_t size;
    };

    // I/O thread: hands every queued frame to its connection, in order.
    // True when there was one.
    bool drain_lane()
    {
        uint64_t last_tag = 0;
        wspp_con_ptr con;
        bool logged = false;
        bool handed = false;  // the frame's count went with its message
        const auto send_one = [&](const ws_frame_view_t& f) {
            if (f.tag != last_tag) {
                last_tag = f.tag;
                websocketpp::lib::error_code ec;
                const ws_hdl_t hdl = lane_resolve ? lane_resolve(f.tag) : ws_hdl_t();
                con = hdl.expired() ? nullptr : client.get_con_from_hdl(hdl, ec);
            }
            if (f.kind == ws_frame_kind_e::coded_in_place) {
                slot_record_t r;
                std::memcpy(&r, f.data, sizeof r);
                // From here the slot and its count go with the message, or
                // back at once.
                handed = true;
                if (!con) {
                    lane_pending->fetch_sub(r.size);
                    slots->give_back(r.slot);
                    return;
                }
                const std::error_code ec = con->send(slots->message(r.slot, r.size, lane_pending));
                if (ec && !logged) {
                    logged = true;
                    lgr_error(lgr_area_websocket, "ws_tls_endpoint_t - a queued frame was not sent: %s\n",
                              ec.message().c_str());
                }
                return;
            }
            if (!con) {
                lane_pending->fetch_sub(f.size);
                return;
            }
            const auto op = f.kind == ws_frame_kind_e::text ? websocketpp::frame::opcode::text
                                                            : websocketpp::frame::opcode::binary;
            std::error_code ec;
            if (wspp_message_ptr msg = frames->make_frame(op, f.data, f.size, lane_pending)) {
                handed = true;
                ec = con->send(msg);
            } else {
                lane_pending->fetch_sub(f.size);
                handed = true;
                ec = con->send(f.data, f.size, op);  // without a masking key the library frames it
            }
            if (ec && !logged) {
                logged = true;
                lgr_error(lgr_area_websocket, "ws_tls_endpoint_t - a queued frame was not sent: %s\n",
                          ec.message().c_str());
            }
        };
        bool any = false;
        while (lane->pop([&](const ws_frame_view_t& f) {
            handed = false;
            try {
                send_one(f);
            } catch (const std::exception& e) {
                if (!handed) lane_pending->fetch_sub(f.size);
                lgr_error(lgr_area_websocket, "ws_tls_endpoint_t - a queued frame threw: %s\n", e.what());
            }
        })) {
            any = true;
        }
        return any;
    }

    void run_io()
    {
        for (;;) {
            try {
                client.run();
                return;
            } catch (const std::exception& e) {
                lgr_error(lgr_area_websocket, "ws_tls_endpoint_t::run_io - the I/O loop threw: %s\n", e.what());
            } catch (...) {
                lgr_error(lgr_area_websocket, "ws_tls_endpoint_t::run_io - the I/O loop threw an unknown exception\n");
            }
            if (stopped.load() || io.stopped()) return;
        }
    }
};

ws_tls_endpoint_t::ws_tls_endpoint_t(ws_endpoint_handlers_t handlers)
    : impl_(std::make_unique<impl_t>(std::move(handlers)))
{
    using alevel = websocketpp::log::alevel;
    auto& c = impl_->client;
    impl_t* self = impl_.get();

    c.get_alog().set_ostream(&impl_->alog_stream);
    c.get_elog().set_ostream(&impl_->elog_stream);
    // Control frames and frame headers and payloads are noise; the connect
    // and fail lines print the resource path, which carries session ids.
    c.clear_access_channels(alevel::control | alevel::frame_header | alevel::frame_payload | alevel::connect |
                            alevel::fail);

    c.set_tls_init_handler([](websocketpp::connection_hdl) {
        auto ctx = std::make_shared<ssl_context_t>(ssl_context_t::tlsv13_client);
        boost::system::error_code ec;
        ctx->set_default_verify_paths(ec);
        if (ec) {
            lgr_error(lgr_area_websocket, "ws_tls_endpoint_t - cannot load the system's trusted certificates: %s\n",
                      ec.message().c_str());
        }
        return ctx;
    });

    c.set_open_handler([self](websocketpp::connection_hdl hdl) {
        self->set_state(hdl, ws_state_e::open);
        run_guarded("open handler", [&] {
            if (self->handlers.on_open) self->handlers.on_open(hdl);
        });
    });
    c.set_fail_handler([self](websocketpp::connection_hdl hdl) {
        self->set_state(hdl, ws_state_e::closed);
        run_guarded("fail handler", [&] {
            if (self->handlers.on_fail) self->handlers.on_fail(hdl);
        });
    });
    c.set_close_handler([self](websocketpp::connection_hdl hdl) {
        self->set_state(hdl, ws_state_e::closed);
        run_guarded("close handler", [&] {
            if (self->handlers.on_close) self->handlers.on_close(hdl);
        });
    });
    c.set_message_handler([this, self](websocketpp::connection_hdl hdl, wspp_message_ptr msg) {
        run_guarded("message handler", [&] {
            if (!self->handlers.on_message || !msg) return;
            const bool is_text = msg->get_opcode() == websocketpp::frame::opcode::text;
            if (is_text && msg->get_payload().size() > ws_max_text_message_bytes) {
                lgr_error(lgr_area_websocket,
                          "ws_tls_endpoint_t - a text message of %zu bytes is over the limit of %zu, refused; the "
                          "connection is closed (1009)\n",
                          msg->get_payload().size(), ws_max_text_message_bytes);
                close_here(hdl, ws_close_message_too_big, "A message was too large");
                return;
            }
            self->handlers.on_message(hdl, is_text, msg->get_payload());
        });
    });
    c.set_ping_handler([self](websocketpp::connection_hdl hdl, std::string payload) {
        bool pong = true;
        run_guarded("ping handler", [&] {
            if (self->handlers.on_ping) pong = self->handlers.on_ping(hdl, payload);
        });
        return pong;
    });
    c.set_pong_handler([self](websocketpp::connection_hdl hdl, std::string payload) {
        run_guarded("pong handler", [&] {
            if (self->handlers.on_pong) self->handlers.on_pong(hdl, payload);
        });
    });

    websocketpp::lib::error_code ec;
    c.init_asio(&impl_->io, ec);
    if (ec) lgr_error(lgr_area_websocket, "ws_tls_endpoint_t - init_asio failed: %s\n", ec.message().c_str());
    c.start_perpetual();
}

ws_tls_endpoint_t::~ws_tls_endpoint_t()
{
    stop();
    join_io_thread();
}

void ws_tls_endpoint_t::start_io_thread(const std::string& name)
{
    if (impl_->io_thread.joinable()) return;
    impl_->io_thread = std::thread([this, name] {
        shared::set_thread_name(name.c_str());
        impl_->io_thread_id = std::this_thread::get_id();
        impl_->run_io();
    });
}

void ws_tls_endpoint_t::stop()
{
    if (impl_->stopped.exchange(true)) return;
    impl_->client.stop_perpetual();
    impl_->client.stop();
}

bool ws_tls_endpoint_t::is_stopped() const
{
    return impl_->stopped.load();
}

void ws_tls_endpoint_t::join_io_thread()
{
    if (impl_->io_thread.joinable() && impl_->io_thread.get_id() != std::this_thread::get_id()) impl_->io_thread.join();
}

bool ws_tls_endpoint_t::on_io_thread() const
{
    return impl_->io_thread_id.load() == std::this_thread::get_id();
}

std::error_code ws_tls_endpoint_t::connect(const std::string& url, const ws_headers_t& headers, ws_hdl_t& hdl,
                                           const std::function<void(const ws_hdl_t&)>& made)
{
    hdl.reset();
    websocketpp::lib::error_code ec;
    try {
        wspp_con_ptr con = impl_->client.get_connection(url, ec);
        if (ec) return ec;
        if (!con) return websocketpp::error::make_error_code(websocketpp::error::con_creation_failed);
        for (const auto& [name, value] : headers) con->append_header(name, value);

        // The peer's chain against the trust store, then its name against
        // the host we asked for; the first refusal is kept for the log.
        auto check = std::make_shared<conn_rec_t>();
        const std::string host = con->get_host();
        auto& stream = con->get_socket();
        stream.set_verify_mode(boost::asio::ssl::verify_peer);
        stream.set_verify_callback([check, host](bool preverified, boost::asio::ssl::verify_context& vctx) {
            X509_STORE_CTX* store = vctx.native_handle();
            const int depth = X509_STORE_CTX_get_error_depth(store);
            if (!preverified) {
                const int err = X509_STORE_CTX_get_error(store);
                check->note("certificate verify failed at depth " + std::to_string(depth) + " (" + subject_of(store) +
                            "): " + X509_verify_cert_error_string(err));
                return false;
            }
            const bool ok = boost::asio::ssl::host_name_verification(host)(preverified, vctx);
            if (!ok) check->note("certificate (" + subject_of(store) + ") does not match the host name " + host);
            return ok;
        });

        hdl = con->get_handle();
        {
            std::lock_guard lock(impl_->conns_mutex);
            std::erase_if(impl_->conns, [](const auto& entry) { return entry.first.expired(); });
            impl_->conns[hdl] = check;
        }
        if (made) made(hdl);
        impl_->client.connect(con);
    } catch (const std::exception& e) {
        lgr_error(lgr_area_websocket, "ws_tls_endpoint_t::connect - %s\n", e.what());
        if (!ec) ec = websocketpp::error::make_error_code(websocketpp::error::con_creation_failed);
        if (!hdl.expired()) {
            std::lock_guard lock(impl_->conns_mutex);
            impl_->conns.erase(hdl);
        }
        hdl.reset();
    }
    return ec;
}

std::error_code ws_tls_endpoint_t::send_text(const ws_hdl_t& hdl, const std::string& text)
{
    websocketpp::lib::error_code ec;
    impl_->client.send(hdl, text, websocketpp::frame::opcode::text, ec);
    return ec;
}

std::error_code ws_tls_endpoint_t::send_binary(const ws_hdl_t& hdl, const void* data, size_t size)
{
    websocketpp::lib::error_code ec;
    wspp_con_ptr con = impl_->client.get_con_from_hdl(hdl, ec);
    if (ec) return ec;
    if (wspp_message_ptr msg = impl_->frames->make_frame(websocketpp::frame::opcode::binary, data, size))
        return con->send(msg);
    // Without a masking key the library frames it.
    return con->send(data, size, websocketpp::frame::opcode::binary);
}

namespace {

// The answer of a close run on the I/O thread, for the thread that asked.
struct close_answer_t {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::error_code ec;
};

// How long a close asked from another thread waits for the I/O thread to
// run it; only a loop stopped in the meantime never does.
constexpr auto close_hand_over_limit = std::chrono::seconds(2);

}  // namespace

std::error_code ws_tls_endpoint_t::close(const ws_hdl_t& hdl, uint16_t code, const std::string& reason)
{
    if (on_io_thread() || !impl_->io_thread.joinable() || impl_->stopped.load()) return close_here(hdl, code, reason);
    // The library's connection state belongs to the I/O thread: a close from
    // another thread writes it while that thread reads a frame or ends a
    // failing attempt. So the close runs there, and this thread waits for
    // its answer.
    const auto answer = std::make_shared<close_answer_t>();
    boost::asio::post(impl_->io, [this, hdl, code, reason, answer] {
        std::error_code ec;
        run_guarded("close", [&] { ec = close_here(hdl, code, reason); });
        std::lock_guard lock(answer->mutex);
        answer->ec = ec;
        answer->done = true;
        answer->cv.notify_all();
    });
    std::unique_lock lock(answer->mutex);
    if (answer->cv.wait_for(lock, close_hand_over_limit, [&] { return answer->done; })) return answer->ec;
    lgr_error(lgr_area_websocket, "ws_tls_endpoint_t::close - the I/O thread did not run the close in time\n");
    return std::make_error_code(std::errc::timed_out);
}

std::error_code ws_tls_endpoint_t::close_here(const ws_hdl_t& hdl, uint16_t code, const std::string& reason)
{
    websocketpp::lib::error_code ec;
    impl_->client.close(hdl, code, reason, ec);
    if (!ec) {
        if (auto rec = impl_->rec_of(hdl)) {
            ws_state_e expected = ws_state_e::open;
            if (!rec->state.compare_exchange_strong(expected, ws_state_e::closing)) {
                expected = ws_state_e::connecting;
                rec->state.compare_exchange_strong(expected, ws_state_e::closing);
            }
        }
    }
    return ec;
}

std::error_code ws_tls_endpoint_t::close_and_wait(const ws_hdl_t& hdl, uint16_t code, const std::string& reason,
                                                  std::chrono::milliseconds limit)
{
    const bool was_open = state(hdl) == ws_state_e::open;
    const std::error_code ec = close(hdl, code, reason);
    // A stopped loop never ends the handshake: nothing to wait for.
    if (ec || !was_open || on_io_thread() || !impl_->io_thread.joinable() || impl_->stopped.load()) return ec;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (state(hdl) != ws_state_e::closed && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return ec;
}

std::error_code ws_tls_endpoint_t::ping(const ws_hdl_t& hdl, const std::string& payload)
{
    websocketpp::lib::error_code ec;
    impl_->client.ping(hdl, payload, ec);
    return ec;
}

ws_state_e ws_tls_endpoint_t::state(const ws_hdl_t& hdl) const
{
    const auto rec = impl_->rec_of(hdl);
    return rec ? rec->state.load() : ws_state_e::none;
}

ws_conn_info_t ws_tls_endpoint_t::connection_info(const ws_hdl_t& hdl) const
{
    ws_conn_info_t info;
    wspp_con_ptr con = impl_->con_of(hdl);
    if (!con) return info;
    info.http_status = static_cast<int>(con->get_response_code());
    info.http_reason = con->get_response_msg();
    info.remote_close_code = static_cast<int>(con->get_remote_close_code());
    info.remote_close_reason = con->get_remote_close_reason();
    info.local_close_code = static_cast<int>(con->get_local_close_code());
    info.local_close_reason = con->get_local_close_reason();
    info.error = con->get_ec();
    if (auto rec = impl_->rec_of(hdl)) info.tls_failure = rec->get();
    return info;
}

bool ws_tls_endpoint_t::set_tcp_nodelay(const ws_hdl_t& hdl)
{
    wspp_con_ptr con = impl_->con_of(hdl);
    if (!con) return false;
    boost::system::error_code ec;
    con->get_raw_socket().set_option(boost::asio::ip::tcp::no_delay(true), ec);
    return !ec;
}

size_t ws_tls_endpoint_t::buffered_amount(const ws_hdl_t& hdl) const
{
    wspp_con_ptr con = impl_->con_of(hdl);
    return con ? con->get_buffered_amount() : 0;
}

int ws_tls_endpoint_t::native_socket(const ws_hdl_t& hdl) const
{
    wspp_con_ptr con = impl_->con_of(hdl);
    if (!con) return -1;
    return con->get_raw_socket().native_handle();
}

void ws_tls_endpoint_t::open_lane(size_t capacity, std::function<ws_hdl_t(uint64_t)> resolve,
                                  std::function<void()> on_wake, ws_lane_timing_t timing)
{
    if (impl_->lane) return;
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        lgr_error(lgr_area_websocket, "ws_tls_endpoint_t::open_lane - no eventfd: %s\n", std::strerror(errno));
        return;
    }
    try {
        impl_->wake_desc = std::make_unique<boost::asio::posix::stream_descriptor>(impl_->io, fd);
    } catch (const std::exception& e) {
        ::close(fd);
        lgr_error(lgr_area_websocket, "ws_tls_endpoint_t::open_lane - %s\n", e.what());
        return;
    }
    impl_->wake_fd = fd;
    impl_->lane_timing = timing;
    impl_->poll_timer = std::make_unique<boost::asio::steady_timer>(impl_->io);
    impl_->lane_resolve = std::move(resolve);
    impl_->lane_on_wake = std::move(on_wake);
    impl_->slots = std::make_shared<lane_slots_t>(capacity);
    impl_->lane = std::make_unique<ws_frame_queue_t>(capacity);
    impl_->arm_wake();
}

bool ws_tls_endpoint_t::lane_fits(const ws_frame_batch_t& batch) const noexcept
{
    return impl_->lane && impl_->lane->fits(batch);
}

bool ws_tls_endpoint_t::lane_push(uint64_t tag, ws_frame_kind_e kind, const void* data, size_t size) noexcept
{
    if (!impl_->lane) return false;
    // Counted before the frame can be seen, so the I/O thread never lowers
    // the count below zero.
    impl_->lane_pending->fetch_add(size);
    if (impl_->lane->push(tag, kind, data, size)) return true;
    impl_->lane_pending->fetch_sub(size);
    return false;
}

bool ws_tls_endpoint_t::lane_take_frame(size_t size, ws_lane_frame_t& frame) noexcept
{
    frame = {};
    if (!impl_->lane) return false;
    ws_frame_batch_t record;
    record.add(sizeof(impl_t::slot_record_t));
    if (!impl_->lane->fits(record)) return false;
    const int i = impl_->slots->take(size);
    if (i < 0) return false;
    lane_slots_t::slot_t& sl = impl_->slots->at(i);
    frame.data = reinterpret_cast<uint8_t*>(sl.msg->get_raw_payload().data());
    frame.capacity = sl.capacity.load(std::memory_order_relaxed);
    std::memcpy(frame.mask, sl.key.c, sizeof frame.mask);
    frame.slot = i;
    return true;
}

bool ws_tls_endpoint_t::lane_push_frame(uint64_t tag, ws_lane_frame_t& frame, size_t size) noexcept
{
    if (frame.slot < 0 || !impl_->lane) return false;
    const impl_t::slot_record_t r{frame.slot, 0, std::min<uint64_t>(size, frame.capacity)};
    impl_->lane_pending->fetch_add(r.size);
    // The record's room was there when the frame was taken, and only this
    // thread pushes.
    if (!impl_->lane->push(tag, ws_frame_kind_e::coded_in_place, &r, sizeof r)) {
        impl_->lane_pending->fetch_sub(r.size);
        impl_->slots->give_back(frame.slot);
        frame = {};
        return false;
    }
    frame = {};
    return true;
}

void ws_tls_endpoint_t::lane_give_back(ws_lane_frame_t& frame) noexcept
{
    if (frame.slot >= 0 && impl_->slots) impl_->slots->give_back(frame.slot);
    frame = {};
}

void ws_tls_endpoint_t::lane_wake() noexcept
{
    // The common case, while frames flow: the I/O thread is looking.
    if (impl_->wake_fd < 0 || !impl_->parked.load() || !impl_->parked.exchange(false)) return;
    const uint64_t one = 1;
    impl_->wake_count.fetch_add(1, std::memory_order_relaxed);
    // Only a full counter (2^64 - 2 unread wakes) could refuse this.
    if (::write(impl_->wake_fd, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) impl_->parked = true;
}

void ws_tls_endpoint_t::lane_pace(std::chrono::nanoseconds block) noexcept
{
    const int64_t ns = std::clamp<int64_t>(block.count(), 500000, 10000000);
    if (impl_->lane_pace_ns.load(std::memory_order_relaxed) != ns)
        impl_->lane_pace_ns.store(ns, std::memory_order_relaxed);
}

uint64_t ws_tls_endpoint_t::lane_wake_count() const noexcept
{
    return impl_->wake_count.load(std::memory_order_relaxed);
}

uint64_t ws_tls_endpoint_t::socket_write_count() const noexcept
{
    return impl_->client.write_counter()->load(std::memory_order_relaxed);
}

size_t ws_tls_endpoint_t::lane_pending_bytes() const noexcept { return impl_->lane_pending->load(); }

void ws_tls_endpoint_t::post(std::function<void()> fn)
{
    boost::asio::post(impl_->io, [fn = std::move(fn)] { run_guarded("posted task", fn); });
}

std::shared_ptr<ws_timer_t> ws_tls_endpoint_t::start_timer(std::chrono::milliseconds delay, std::function<void()> fn)
{
    auto timer = std::make_shared<timer_impl_t>(impl_->io);
    timer->timer.expires_after(delay);
    timer->timer.async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
        if (ec || timer->cancelled) return;
        run_guarded("timer", fn);
    });
    return timer;
}
