// How the endpoint reads a TLS WebSocket stream: against a TLS peer of the
// test's own on loopback, which decides where its records and socket writes
// end, sends a key update, and closes with or without its closing alert.
// Every message must arrive whole and in order however the bytes were cut,
// and the connection must end the way the peer ended it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/ws_endpoint/ws_tls_endpoint.h"
#include "support/captured_log.h"
#include "support/temp_dir.h"
#include "support/ws_upgrade_answer.h"

namespace ws_read_test {
namespace {

using namespace std::chrono_literals;

// The header of a server-to-client frame (unmasked) of `size` bytes.
std::string frame_header(uint8_t opcode, uint64_t size, bool fin = true) {
    std::string f(1, char((fin ? 0x80 : 0) | opcode));
    if (size < 126) {
        f.push_back(char(size));
    } else if (size < 65536) {
        f.push_back(char(126));
        for (int i = 1; i >= 0; --i) f.push_back(char(size >> (8 * i)));
    } else {
        f.push_back(char(127));
        for (int i = 7; i >= 0; --i) f.push_back(char(size >> (8 * i)));
    }
    return f;
}

// One server-to-client frame (unmasked).
std::string frame(uint8_t opcode, const std::string& payload, bool fin = true) {
    return frame_header(opcode, payload.size(), fin) + payload;
}

std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char(i * 131 + (i >> 9) + seed);
    return s;
}

// A TLS WebSocket server for one connection, on a thread of its own: the
// handshake and upgrade, then the case's script, then (unless the script
// ended the connection) it answers each text frame with "got:<text>" and a
// close frame with its own close, its closing alert and the end of the
// connection. Its certificate is made for the test and is the only one
// the client trusts meanwhile.
class tls_peer_t {
public:
    using script_t = std::function<bool(SSL*, int fd)>;  // false: the connection is over

    tls_peer_t() {
        const std::string cmd = "cd '" + dir_.path().string() +
                                "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                                "-keyout key.pem -out cert.pem -days 1 -subj /CN=127.0.0.1 "
                                "-addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) return;
        trust_ = std::make_unique<test::scoped_env_t>("SSL_CERT_FILE", dir_.file("cert.pem"));
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener_, 1) != 0) return;
        socklen_t len = sizeof addr;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~tls_peer_t() {
        if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) close(listener_);
    }
    int port() const { return port_; }

    void serve(script_t script) {
        thread_ = std::thread([this, script = std::move(script)] { run(script); });
    }

    // Writes `bytes` in TLS writes of the given sizes (the rest in one),
    // each in a socket write of its own.
    static bool write_cut(SSL* ssl, const std::string& bytes, const std::vector<size_t>& cuts) {
        size_t at = 0;
        for (size_t i = 0; at < bytes.size(); ++i) {
            const size_t n = i < cuts.size() ? std::min(cuts[i], bytes.size() - at) : bytes.size() - at;
            if (SSL_write(ssl, bytes.data() + at, int(n)) != int(n)) return false;
            at += n;
        }
        return true;
    }

private:
    void run(const script_t& script) {
        const int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(ctx, dir_.file("cert.pem").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx, dir_.file("key.pem").c_str(), SSL_FILETYPE_PEM);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1 && test::answer_ws_upgrade(ssl) && script(ssl, fd)) answer(ssl);
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        close(fd);
    }

    static bool read_exact(SSL* ssl, uint8_t* p, size_t n) {
        for (size_t got = 0; got < n;) {
            const int r = SSL_read(ssl, p + got, int(n - got));
            if (r <= 0) return false;
            got += size_t(r);
        }
        return true;
    }

    // The client's frames (masked, short): texts echoed, a close answered.
    static void answer(SSL* ssl) {
        for (;;) {
            uint8_t head[2];
            if (!read_exact(ssl, head, 2)) return;
            const size_t len = head[1] & 0x7f;
            uint8_t mask[4];
            std::string payload(len, '\0');
            if (len >= 126 || !read_exact(ssl, mask, 4) ||
                !read_exact(ssl, reinterpret_cast<uint8_t*>(payload.data()), len))
                return;
            for (size_t i = 0; i < len; ++i) payload[i] = char(payload[i] ^ mask[i % 4]);
            const uint8_t opcode = head[0] & 0x0f;
            if (opcode == 0x1) {
                const std::string reply = frame(0x1, "got:" + payload);
                if (SSL_write(ssl, reply.data(), int(reply.size())) != int(reply.size())) return;
            } else if (opcode == 0x8) {
                const std::string reply = frame(0x8, payload);
                SSL_write(ssl, reply.data(), int(reply.size()));
                SSL_shutdown(ssl);
                return;
            }
        }
    }

    test::temp_dir_t dir_;
    std::unique_ptr<test::scoped_env_t> trust_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// The endpoint under test, with what reached its handlers.
class ws_tls_read : public ::testing::Test {
protected:
    void SetUp() override { fresh(); }
    void TearDown() override { end(); }

    // A new peer and endpoint, nothing seen yet.
    void fresh() {
        end();
        peer_ = std::make_unique<tls_peer_t>();
        messages_.clear();
        ended_ = false;
        end_ = {};
        ASSERT_NE(peer_->port(), 0) << "the test's TLS peer did not start";
        ws_endpoint_handlers_t h;
        h.on_fail = [this](const ws_hdl_t& hdl) {
            const auto info = endpoint_->connection_info(hdl);
            note([&] {
                ended_ = true;
                end_ = info;
            });
        };
        h.on_close = h.on_fail;
        h.on_message = [this](const ws_hdl_t&, bool is_text, const std::string& payload) {
            note([&] { messages_.emplace_back(is_text, payload); });
        };
        endpoint_ = std::make_unique<ws_tls_endpoint_t>(std::move(h));
    }
    void end() {
        if (endpoint_) {
            endpoint_->stop();
            endpoint_->join_io_thread();
        }
        endpoint_.reset();
        peer_.reset();
    }

    void start(tls_peer_t::script_t script) {
        peer_->serve(std::move(script));
        ASSERT_FALSE(endpoint_->connect("wss://127.0.0.1:" + std::to_string(peer_->port()) + "/read", {}, hdl_));
        endpoint_->start_io_thread("ws_read_test");
    }
    bool wait(const std::function<bool()>& done) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 20s, done);
    }
    bool wait_messages(size_t n) {
        return wait([&] { return messages_.size() >= n || ended_; });
    }
    std::vector<std::pair<bool, std::string>> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }

    std::unique_ptr<tls_peer_t> peer_;
    std::unique_ptr<ws_tls_endpoint_t> endpoint_;
    ws_hdl_t hdl_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool ended_ = false;
    ws_conn_info_t end_;
    std::vector<std::pair<bool, std::string>> messages_;

private:
    void note(const std::function<void()>& change) {
        {
            std::lock_guard lock(mutex_);
            change();
        }
        cv_.notify_all();
    }
};

TEST_F(ws_tls_read, messages_arrive_whole_and_in_order_however_records_and_reads_cut_them) {
    // A block-sized binary frame, frames larger than the library's read
    // buffer and than one TLS record, and many small frames sharing records.
    std::vector<std::string> sent;
    std::string stream;
    sent.push_back(pattern(128 * 256 * 3, 1));
    sent.push_back(pattern(300 * 1024, 2));
    for (unsigned i = 0; i < 200; ++i) sent.push_back("t" + std::to_string(i));
    sent.push_back(pattern(16384 - 10, 3));
    sent.push_back(pattern(16385, 4));
    for (size_t i = 0; i < sent.size(); ++i) stream += frame(i < 2 || i >= 202 ? 0x2 : 0x1, sent[i]);
    // Cuts inside a frame header, across records and at odd places.
    const std::vector<size_t> cuts = {1, 1, 7, 5000, 16384, 16383, 3, 70000, 1, 9, 65536, 12345, 2, 16384};

    start([&](SSL* ssl, int) { return tls_peer_t::write_cut(ssl, stream, cuts); });
    ASSERT_TRUE(wait_messages(sent.size()));
    const auto got = messages();
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(got[i].first, i >= 2 && i < 202) << "message " << i;
        EXPECT_TRUE(got[i].second == sent[i]) << "message " << i << " differs (" << got[i].second.size() << " bytes)";
    }
}

TEST_F(ws_tls_read, a_key_update_from_the_peer_keeps_both_directions_going) {
    const std::string before = pattern(40000, 5), after = pattern(40000, 6);
    start([&](SSL* ssl, int) {
        const std::string a = frame(0x2, before), b = frame(0x2, after);
        // The update (asking for ours in return) goes out between the two.
        return SSL_write(ssl, a.data(), int(a.size())) == int(a.size()) &&
               SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) == 1 && SSL_do_handshake(ssl) == 1 &&
               SSL_write(ssl, b.data(), int(b.size())) == int(b.size());
    });
    ASSERT_TRUE(wait_messages(2));
    // The client's answer goes out with its next frame; the peer must read
    // that frame with the client's new keys.
    ASSERT_FALSE(endpoint_->send_text(hdl_, "hello"));
    ASSERT_TRUE(wait_messages(3));
    const auto got = messages();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(got[0].second == before);
    EXPECT_TRUE(got[1].second == after);
    EXPECT_EQ(got[2], std::make_pair(true, std::string("got:hello")));
}

TEST_F(ws_tls_read, the_connection_ends_as_the_peer_ended_it) {
    struct case_t {
        const char* name;
        bool alert;            // the peer sends its closing alert
        bool close_frame;      // ... after a close frame of its own (1001 "away")
        bool cut_mid_message;  // the end comes in the middle of a frame
        int close_code;        // what the client reports
        const char* error;     // and the connection's error
    };
    const case_t cases[] = {
        {"close frame and alert", true, true, false, 1001, ""},
        {"alert alone", true, false, false, 1006, "End of File"},
        {"the socket closed between frames", false, false, false, 1006, "Underlying Transport Error"},
        {"the socket closed inside a frame", false, false, true, 1006, "Underlying Transport Error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        const std::string first = frame(0x2, pattern(50000, 7));
        start([&](SSL* ssl, int fd) {
            std::string out = first;
            if (c.cut_mid_message) out += frame(0x2, pattern(50000, 8)).substr(0, 30000);
            if (c.close_frame) out += frame(0x8, std::string("\x03\xe9", 2) + "away");
            if (SSL_write(ssl, out.data(), int(out.size())) != int(out.size())) return false;
            if (c.close_frame) return true;  // the client answers; the peer then ends with its alert
            if (c.alert) SSL_shutdown(ssl);
            ::shutdown(fd, SHUT_RDWR);
            return false;
        });
        ASSERT_TRUE(wait([&] { return ended_; }));
        const auto got = messages();
        ASSERT_GE(got.size(), 1u);
        EXPECT_EQ(got.size(), 1u);
        EXPECT_TRUE(got[0].second == pattern(50000, 7));
        std::lock_guard lock(mutex_);
        EXPECT_EQ(end_.remote_close_code, c.close_code);
        // An end without the peer's alert is a cut stream, not the end of
        // one (the library's own words for each).
        EXPECT_EQ(end_.error ? end_.error.message() : "", c.error);
        if (c.close_frame) {
            EXPECT_EQ(end_.remote_close_reason, "away");
        }
    }
}

// What a peer may send: the largest message passes whole; a larger one, or
// a text larger than its own bound, is refused with a log line, never
// handed on, and the connection is closed as after a protocol error
// (1009). A frame that announces too much is refused from its header, and
// a message that grows too large over its frames from the frame that
// would take it over.
TEST_F(ws_tls_read, messages_over_the_size_limits_are_refused_and_close_the_connection) {
    struct case_t {
        const char* name;
        std::function<std::string()> bytes;  // what the peer writes
        bool passes;
        bool is_text;
        size_t size;  // of the message that passes
        const char* log_line;
    };
    const std::string after = frame(0x1, "after");
    const char* refused = "a message from the peer is over the limit of 16777216 bytes, refused; the connection is "
                          "closed (1009)";
    const case_t cases[] = {
        {"the largest binary message", [] { return frame(0x2, pattern(ws_max_message_bytes, 1)); }, true, false,
         ws_max_message_bytes, nullptr},
        {"the largest text message", [] { return frame(0x1, std::string(ws_max_text_message_bytes, 'a')); }, true,
         true, ws_max_text_message_bytes, nullptr},
        {"a binary frame one byte over, refused from its header",
         [] { return frame_header(0x2, ws_max_message_bytes + 1) + "only the start"; }, false, false, 0,
         refused},
        {"a frame announcing 2^62 bytes", [] { return frame_header(0x2, uint64_t(1) << 62) + "x"; }, false, false, 0,
         refused},
        {"a binary message over the limit in two frames",
         [] {
             return frame(0x2, pattern(ws_max_message_bytes / 2, 2), false) +
                    frame_header(0x0, ws_max_message_bytes / 2 + 1) + "only the start";
         },
         false, false, 0, refused},
        {"a text one byte over its own bound",
         [] { return frame(0x1, std::string(ws_max_text_message_bytes + 1, '[')); }, false, true, 0,
         "a text message of 1048577 bytes is over the limit of 1048576, refused; the connection is closed (1009)"},
    };
    // The client drops the connection right after its close frame, as after
    // any protocol error, while the peer may still be writing: that write
    // must fail, not end the test program: its TLS writes go through
    // write(), which raises SIGPIPE on a dropped socket; ignored from here on.
    std::signal(SIGPIPE, SIG_IGN);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        test::captured_log_t log;
        const std::string bytes = c.bytes() + (c.passes ? after : std::string());
        // The peer gets its own copy: on a refusal the client ends while the
        // peer may still be writing, after this iteration's `bytes` is gone.
        start([bytes](SSL* ssl, int) { return tls_peer_t::write_cut(ssl, bytes, {}); });
        if (c.passes) {
            ASSERT_TRUE(wait_messages(2));
            const auto got = messages();
            ASSERT_EQ(got.size(), 2u);
            EXPECT_EQ(got[0].first, c.is_text);
            EXPECT_EQ(got[0].second.size(), c.size);
            EXPECT_EQ(got[1], std::make_pair(true, std::string("after")));
            EXPECT_EQ(log.count("over the limit"), 0u) << log.text();
            continue;
        }
        ASSERT_TRUE(wait([&] { return ended_; }));
        EXPECT_TRUE(messages().empty());
        {
            std::lock_guard lock(mutex_);
            EXPECT_EQ(end_.local_close_code, 1009);
            EXPECT_EQ(end_.local_close_reason, "A message was too large");
        }
        EXPECT_EQ(log.count(c.log_line), 1u) << log.text();
    }
}

}  // namespace
}  // namespace ws_read_test
