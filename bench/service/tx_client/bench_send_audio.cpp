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
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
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

void send_audio(benchmark::State& state, audio_format_t format) {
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
    for (auto _ : state) {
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

void BM_pcm24_encoder(benchmark::State& s) { encoder_alone(s, pcm24()); }
void BM_pcm24_send_audio(benchmark::State& s) { send_audio(s, pcm24()); }
void BM_opus_encoder(benchmark::State& s) { encoder_alone(s, opus()); }
void BM_opus_send_audio(benchmark::State& s) { send_audio(s, opus()); }

}  // namespace

BENCHMARK(BM_pcm24_encoder)->MeasureProcessCPUTime();
BENCHMARK(BM_pcm24_send_audio)->MeasureProcessCPUTime();
BENCHMARK(BM_opus_encoder)->MeasureProcessCPUTime();
BENCHMARK(BM_opus_send_audio)->MeasureProcessCPUTime();
