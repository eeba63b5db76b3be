// The transmitter's send path: `ws_client_t::send_audio` for 128 channels ×
// 256-frame blocks at 48 kHz, PCM 24 and Opus, over an open TLS WebSocket on
// loopback whose peer only drains it, beside the same encoder alone.
//
// The figure to read is the CPU time of this process per block (all its
// threads: the caller's encoding and framing and the I/O thread's TLS and
// socket writes); the peer runs in a child process and is not counted. The
// loop runs faster than real time, so the connection's queue reaches the
// flow limit: a dropped block is offered again after a short sleep (which
// costs no CPU) until it goes out, so every block is counted as sent.
// "retries" says how often that happened.
//
// The floor beside PCM 24: the same block coded by the same encoder, made
// one masked WebSocket frame and written with one socket write per block
// through OpenSSL on the calling thread alone (same peer, same TLS 1.3
// cipher), with no queue, no I/O thread and no library in between: what a
// single-threaded sender could not do with less work.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codecs/codec_factory.h"
#include "support/draining_peer.h"
#include "service/tx_client/ws_client.h"

namespace {

constexpr int channels = 128;
constexpr int block = 256;

struct block_t {
    block_t() : data(channels, std::vector<float>(block)), ptrs(channels) {
        for (int c = 0; c < channels; ++c) {
            for (int f = 0; f < block; ++f) data[size_t(c)][size_t(f)] = 0.5f * std::sin(0.01f * float(f) * float(c + 1));
            ptrs[size_t(c)] = data[size_t(c)].data();
        }
    }
    std::vector<std::vector<float>> data;
    std::vector<float*> ptrs;
};

audio_format_t pcm24() { return {48000.0, 24, false, channels, audio_codec_raw, 0.0, 0}; }
audio_format_t opus() { return {48000.0, 16, false, channels, audio_codec_opus, 64000.0, 0}; }

class bench_config_t : public auth_config_it {
public:
    std::string login_url() const override { return {}; }
    std::string agents_url() const override { return {}; }
    std::string machine_id() const override { return "000000000000"; }
    std::string additional_server() const override { return {}; }
    std::string login_path() const override { return {}; }
};

// Answers the queries with fixed values; ignores the notifications.
class quiet_owner_t : public ws_client_commands {
public:
    explicit quiet_owner_t(int port) {
        con.proto = "wss";
        con.host = "127.0.0.1:" + std::to_string(port);
        con.access_token = "bench";
        con.code = access_granged;
        con.local_token_expires_at = 4102444800;
    }
    con_info_t con;
    void output_changed() override {}
    void connection_status_changed() override {}
    void audio_format_changed(const audio_format_t&) override {}
    void mute_changed(bool) override {}
    void latency_changed(double) override {}
    void connected_clients_changed(double) override {}
    void toggle_transport_start() override {}
    void set_transport_position(double) override {}
    transport_state_t get_transport_state() override { return {}; }
    con_info_t get_con_info() override { return con; }
    void token_prolonged(const token_info_t&) override {}
    void show_warning(const std::string&) override {}
    void show_marketing_message(const std::string&) override {}
    std::string get_session_id() override { return "bench"; }
    shared::output_t get_output() override { return {"out", "bench", 0, channels, 0}; }
    void set_output(const shared::output_t&, bool) override {}
    std::string get_session_password() override { return {}; }
    void session_password_changed(const std::string&) override {}
    bool get_disable_remote_recorder() override { return false; }
    bool is_streaming() override { return true; }
    void forward_to_app(const nlohmann::json&) override {}
    void request_authorization_changed(bool) override {}
    void disable_remote_recorder_changed(bool) override {}
    chat_state_t get_chat_state() override { return {}; }
    std::string get_session_name() override { return "bench"; }
    double get_latency() override { return 0.25; }
    void clients_user_limit_changed(int32_t) override {}
    int32_t get_clients_user_limit() override { return 0; }
};

void encoder_alone(benchmark::State& state, audio_format_t format) {
    block_t b;
    auto enc = encoder_create(format);
    for (auto _ : state) {
        enc->encode_samples(b.ptrs.data(), block);
        benchmark::DoNotOptimize(enc->packet_bytes.data());
        enc->packet_sizes.clear();
    }
}

// The "_paced" cases offer one block per 5.33 ms, as a device would: the
// I/O thread looks at the send queue once per block, so a path offered
// blocks faster than that fills its queue and drops (and retries) far more
// than it would in use.
constexpr auto block_period = std::chrono::nanoseconds(int64_t(block * 1e9 / 48000.0));

void send_audio(benchmark::State& state, audio_format_t format, bool paced = false) {
    static bench::draining_peer_t peer;  // one child for the whole run
    if (peer.port() == 0) {
        state.SkipWithError("the draining peer did not start");
        return;
    }
    bench_config_t config;
    quiet_owner_t owner(peer.port());
    ws_client_options_t options;
    options.reconnect_wait = std::chrono::milliseconds(100);
    auto client = std::make_shared<ws_client_t>(config, &owner, options);
    client->start_io_thread();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!client->connected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!client->connected) {
        state.SkipWithError("no connection to the peer");
        return;
    }
    client->send_format_info(format, {});
    block_t b;
    int64_t retries = 0;
    int64_t bytes = 0;
    auto next = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (paced) {
            next = std::max(next + block_period, std::chrono::steady_clock::now());
            std::this_thread::sleep_until(next);
        }
        int n = client->send_audio(b.ptrs.data(), block);
        // Only PCM says for sure that a 0 is a drop: the Opus encoder keeps
        // samples until a whole 960-frame frame is there.
        while (n == 0 && format.codec == audio_codec_raw) {
            ++retries;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            n = client->send_audio(b.ptrs.data(), block);
        }
        bytes += n;
    }
    state.counters["retries"] = double(retries);
    state.SetBytesProcessed(bytes);
}

// A TLS WebSocket connection to the peer, written by hand: one frame, one
// TLS write and one socket write per block.
class one_write_sender_t {
public:
    explicit one_write_sender_t(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        if (SSL_connect(ssl_) != 1) return;
        const std::string upgrade =
            "GET /bench HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        if (SSL_write(ssl_, upgrade.data(), int(upgrade.size())) != int(upgrade.size())) return;
        std::string reply;
        char c;
        while (reply.find("\r\n\r\n") == std::string::npos && SSL_read(ssl_, &c, 1) == 1) reply.push_back(c);
        if (reply.rfind("HTTP/1.1 101", 0) != 0) return;
        // From here the records go into `out_`, and out in one write.
        static BIO_METHOD* const method = [] {
            BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "bench out");
            BIO_meth_set_write(m, [](BIO* b, const char* d, int n) -> int {
                auto* v = static_cast<std::vector<uint8_t>*>(BIO_get_data(b));
                v->insert(v->end(), d, d + n);
                return n;
            });
            BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
            BIO_meth_set_create(m, [](BIO* b) -> int {
                BIO_set_init(b, 1);
                return 1;
            });
            return m;
        }();
        BIO* out = BIO_new(method);
        BIO_set_data(out, &out_);
        SSL_set0_wbio(ssl_, out);
        ok_ = true;
    }
    ~one_write_sender_t() {
        if (ssl_ != nullptr) SSL_free(ssl_);
        if (ctx_ != nullptr) SSL_CTX_free(ctx_);
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return ok_; }

    bool send_binary(const uint8_t* data, size_t size) {
        frame_.resize(14 + size);
        size_t at = 0;
        frame_[at++] = 0x82;
        frame_[at++] = 0x80 | 127;
        for (int i = 7; i >= 0; --i) frame_[at++] = static_cast<uint8_t>(uint64_t(size) >> (8 * i));
        uint8_t key[4];
        RAND_bytes(key, 4);
        for (uint8_t k : key) frame_[at++] = k;
        uint64_t wide = 0;
        for (size_t i = 0; i < 8; ++i) reinterpret_cast<uint8_t*>(&wide)[i] = key[i % 4];
        size_t i = 0;
        for (; i + 8 <= size; i += 8) {
            uint64_t v;
            std::memcpy(&v, data + i, 8);
            v ^= wide;
            std::memcpy(frame_.data() + at + i, &v, 8);
        }
        for (; i < size; ++i) frame_[at + i] = data[i] ^ key[i % 4];
        size_t written = 0;
        if (SSL_write_ex(ssl_, frame_.data(), frame_.size(), &written) != 1 || written != frame_.size()) return false;
        size_t sent = 0;
        while (sent < out_.size()) {
            const ssize_t n = ::send(fd_, out_.data() + sent, out_.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += size_t(n);
            ++socket_writes_;
        }
        out_.clear();
        return true;
    }
    int64_t socket_writes_ = 0;

private:
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    bool ok_ = false;
    std::vector<uint8_t> frame_;
    std::vector<uint8_t> out_;
};

void one_write_floor(benchmark::State& state, audio_format_t format, bool paced = false) {
    static bench::draining_peer_t peer;
    one_write_sender_t sender(peer.port());
    if (peer.port() == 0 || !sender.ok()) {
        state.SkipWithError("no connection to the draining peer");
        return;
    }
    auto enc = encoder_create(format);
    block_t b;
    int64_t bytes = 0;
    auto next = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (paced) {
            next = std::max(next + block_period, std::chrono::steady_clock::now());
            std::this_thread::sleep_until(next);
        }
        enc->encode_samples(b.ptrs.data(), block);
        size_t at = 0;
        for (const int size : enc->packet_sizes) {
            if (!sender.send_binary(enc->packet_bytes.data() + at, size_t(size))) {
                state.SkipWithError("the send failed");
                return;
            }
            at += size_t(size);
            bytes += size;
        }
        enc->packet_sizes.clear();
    }
    state.counters["socket_writes_per_block"] =
        benchmark::Counter(double(sender.socket_writes_), benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(bytes);
}

void BM_pcm24_encoder(benchmark::State& s) { encoder_alone(s, pcm24()); }
void BM_pcm24_one_write_floor(benchmark::State& s) { one_write_floor(s, pcm24()); }
void BM_pcm24_send_audio_paced(benchmark::State& s) { send_audio(s, pcm24(), true); }
void BM_pcm24_one_write_floor_paced(benchmark::State& s) { one_write_floor(s, pcm24(), true); }
void BM_pcm24_send_audio(benchmark::State& s) { send_audio(s, pcm24()); }
void BM_opus_encoder(benchmark::State& s) { encoder_alone(s, opus()); }
void BM_opus_send_audio(benchmark::State& s) { send_audio(s, opus()); }

}  // namespace

BENCHMARK(BM_pcm24_encoder)->MeasureProcessCPUTime();
BENCHMARK(BM_pcm24_send_audio)->MeasureProcessCPUTime();
BENCHMARK(BM_pcm24_one_write_floor)->MeasureProcessCPUTime();
BENCHMARK(BM_pcm24_send_audio_paced)->MeasureProcessCPUTime()->Iterations(1500);
BENCHMARK(BM_pcm24_one_write_floor_paced)->MeasureProcessCPUTime()->Iterations(1500);
BENCHMARK(BM_opus_encoder)->MeasureProcessCPUTime();
BENCHMARK(BM_opus_send_audio)->MeasureProcessCPUTime();
