// The talkback endpoint's voice path beside libopus alone.
//
// Per 10 ms packet (480 frames at 48 kHz):
// - BM_tb_push_audio: push_audio of two talkback channels (mix to mono,
//   Opus encode, header, copy into the transport's ring), beside
//   BM_opus_encode_floor: libopus encoding the same frames, same settings.
// - BM_tb_receive: one received packet written to the decoder (as on the
//   task thread) plus pull_audio of 480 frames, beside BM_opus_decode_floor:
//   libopus decoding the same packet.
// - BM_tb_paced_worst: the four, one block each per 10 ms period for a run of
//   device time (VELTRANO_BENCH_SECONDS, 10 s by default): mean, p99.9 and
//   worst block, wall and CPU.
//
// End to end (BM_tb_click_latency/<case>): two endpoints of one session as
// the program makes them (real transport, discovery) through the local test
// service's talkback server and its HTTP/3 relay on loopback, blocks paced
// at 10 ms: a click pushed into one endpoint is timed until it comes out of
// the other (mouth to ear, without the devices' own buffers): median and
// 95th percentile. Cases: the relay passes at once, or after 10 + U(0, 20) ms
// (20 ± 10 ms jitter, in order, as a queue's; the control leg's echoes
// delayed alike), with 0 % or 5 % of the datagrams lost; 10 % of the
// datagrams swapped with the next one (reordered by 10 ms, up to 20 ms with
// the jitter of case 5); a clean link that stalls for 500 ms after 4 s
// (latency of the clicks 2 s and 10 s after it). "lost_pct" is the share of
// the datagrams the ear concealed or missed. Needs the right to bind port
// 443 on loopback (the service's talkback leg), as the tests do.
//
// At rest (BM_tb_link_cpu/idle, /talking): one endpoint's link up against
// the same server for 20 s (VELTRANO_BENCH_SECONDS), sending encoded silence
// (Talk off) or a tone (Talk on) every 10 ms; "cpu_pct" is the CPU the
// talkback threads used, in per cent of one core; "uv_wakes_per_s" how often
// the HTTP/3 loop thread was put on a core, "wakes_per_s" the talkback
// threads together, "us_per_wake" their CPU per wake-up; "ref_us" how long
// a fixed piece of arithmetic took on the bench's thread (median of one a
// block), a gauge of how slow the cores were during the run.
#include <glib.h>
#include <opus/opus.h>
#include <opus/opus_multistream.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../support/paced_blocks.h"
#include "codecs/encoder_opus.h"
#include "foundation/config.h"
#include "foundation/ui_event_loop.h"
#include "service/http/http_request.h"
#include "support/test_service.h"
#include "talkback/tb_encoder.h"
#include "talkback/tb_program.h"

namespace {

constexpr int frames = 480;
constexpr double pi = 3.14159265358979323846;

// --------------------------------------------------------------- stand-ins

// Everything runs on the benchmark's thread; timers fire when told.
class bench_clock_t final : public tb_task_clock_it {
public:
    struct timer_t final : tb_timer_it {
        std::function<void()> fn;
        void start(std::chrono::microseconds, std::function<void()> f) override { fn = std::move(f); }
        void cancel() override { fn = nullptr; }
    };
    struct signal_t final : tb_signal_it {
        void raise() noexcept override {}
    };
    void post(std::function<void()> fn) override { queue_.push_back(std::move(fn)); }
    bool on_task_thread() const override { return true; }
    std::shared_ptr<tb_timer_it> make_timer() override
    {
        auto t = std::make_shared<timer_t>();
        timers_.push_back(t);
        return t;
    }
    std::shared_ptr<tb_signal_it> make_signal(std::function<void()>) override { return std::make_shared<signal_t>(); }
    shared::time_pair_t now() const noexcept override { return {1'700'000'000, 0}; }
    void run()
    {
        while (!queue_.empty()) {
            auto fn = std::move(queue_.front());
            queue_.pop_front();
            fn();
        }
    }
    // Fires every armed timer once.
    void fire()
    {
        for (auto& w : timers_)
            if (auto t = w.lock(); t && t->fn) {
                auto fn = std::move(t->fn);
                t->fn = nullptr;
                fn();
            }
        run();
    }

private:
    std::deque<std::function<void()>> queue_;
    std::vector<std::weak_ptr<timer_t>> timers_;
};

// Connected at once; datagrams are copied into a ring, as the HTTP/3
// client's send does.
class ring_transport_t final : public tb_transport_it {
public:
    void start(const std::string&, const std::string&, int, std::weak_ptr<tb_websocket_client_sink_it> s) override
    {
        sink = std::move(s);
    }
    void reset_sink() override { sink.reset(); }
    bool is_connected() const override { return connected; }
    void send_text(const std::string& t) override { last_text = t; }
    void send_datagram(const uint8_t* data, size_t size) override
    {
        if (pos_ + size > ring_.size()) pos_ = 0;
        std::memcpy(ring_.data() + pos_, data, size);
        pos_ += size;
        ++sent;
    }
    size_t num_of_unsent_bytes() const override { return 0; }
    std::string address() const override { return "wss://bench"; }

    std::weak_ptr<tb_websocket_client_sink_it> sink;
    bool connected = false;
    std::string last_text;
    uint64_t sent = 0;

private:
    std::vector<uint8_t> ring_ = std::vector<uint8_t>(1 << 20);
    size_t pos_ = 0;
};

// An endpoint connected to a ring transport, its latency series done (so
// its decoder exists) and its formats 48 kHz, 480 frames.
struct bench_endpoint_t {
    std::shared_ptr<bench_clock_t> clock = std::make_shared<bench_clock_t>();
    std::shared_ptr<ring_transport_t> transport = std::make_shared<ring_transport_t>();
    std::unique_ptr<tb_encoder_t> endpoint;

    bench_endpoint_t()
    {
        tb_encoder_env_t env;
        env.clock = clock;
        env.make_transport = [this] { return transport; };
        env.discover = [](const std::string&, const std::string&, std::function<void(const con_recv_t&)> done) {
            con_recv_t r;
            r.proto = "wss";
            r.host = "bench.example:443";
            r.completed = true;
            done(r);
        };
        endpoint = std::make_unique<tb_encoder_t>(0, env);
        endpoint->set_audio_format(48000, 1, frames, 48000, 1, frames);
        endpoint->connect("https://coord.example", "bench", "u");
        clock->run();
        transport->connected = true;
        auto sink = transport->sink.lock();
        sink->on_open();
        clock->run();
        for (int i = 0; i < 30 && !endpoint->spread_valid(); ++i) {
            auto request = nlohmann::json::parse(transport->last_text);
            request["message_type"] = "s2tb_measure_latency";
            sink->on_text(request.dump());
            clock->run();
            clock->fire();
        }
    }
};

std::vector<float> tone(int n, double f, float level, int64_t start = 0)
{
    std::vector<float> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[size_t(i)] = level * float(std::sin(2 * pi * f * double(start + i) / 48000.0));
    return v;
}

// Talkback packets of a voice-like tone, with the 4-byte header.
std::vector<std::vector<uint8_t>> make_packets(int count)
{
    audio_format_t fmt;
    fmt.sample_rate = 48000;
    fmt.num_channels = 1;
    fmt.codec = audio_codec_opus;
    fmt.bitrate = 64000;
    encoder_opus enc(fmt, frames, opus_flag_header | opus_flag_fec);
    std::vector<std::vector<uint8_t>> packets;
    for (int p = 0; p < count; ++p) {
        auto in = tone(frames, 220.0, 0.3f, int64_t(p) * frames);
        float* ch = in.data();
        enc.encode_samples(&ch, frames);
        size_t offset = 0;
        for (int size : enc.packet_sizes) {
            packets.emplace_back(enc.packet_bytes.begin() + long(offset), enc.packet_bytes.begin() + long(offset + size_t(size)));
            offset += size_t(size);
        }
        enc.packet_sizes.clear();
    }
    return packets;
}

// libopus alone, with the endpoint's encoder settings.
struct opus_floor_t {
    OpusEncoder* enc = nullptr;
    OpusDecoder* dec = nullptr;
    std::vector<unsigned char> out = std::vector<unsigned char>(4000);
    std::vector<float> pcm = std::vector<float>(5760);
    opus_floor_t()
    {
        int err = 0;
        enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &err);
        opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
        opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(5));
        opus_encoder_ctl(enc, OPUS_SET_BITRATE(64000));
        opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC));
        dec = opus_decoder_create(48000, 1, &err);
    }
    ~opus_floor_t()
    {
        opus_encoder_destroy(enc);
        opus_decoder_destroy(dec);
    }
    int encode(const float* in) { return opus_encode_float(enc, in, frames, out.data(), int(out.size())); }
    int decode(const std::vector<uint8_t>& packet)
    {
        return opus_decode_float(dec, packet.data() + 4, int(packet.size() - 4), pcm.data(), 5760, 0);
    }
};

// A packet with its sequence number set to `seq`.
void stamp(std::vector<uint8_t>& into, const std::vector<uint8_t>& packet, uint16_t seq)
{
    into.assign(packet.begin(), packet.end());
    into[2] = uint8_t(seq & 0xFF);
    into[3] = uint8_t(seq >> 8);
}

// An endpoint's receive side fed the recorded packets in turn, one per
// block, already past its pre-roll.
struct receive_feed_t {
    explicit receive_feed_t(bench_endpoint_t& b) : b(b), sink(b.transport->sink.lock())
    {
        for (int i = 0; i < 4; ++i) deliver();
    }
    void deliver()
    {
        stamp(p, packets[seq % packets.size()], seq);
        ++seq;
        sink->on_binary(reinterpret_cast<const char*>(p.data()), p.size());
    }
    // One packet in, one block out; the frames played.
    int64_t block()
    {
        deliver();
        return b.endpoint->pull_audio_frames(&op, 1, frames);
    }

    bench_endpoint_t& b;
    const std::vector<std::vector<uint8_t>> packets = make_packets(200);
    std::shared_ptr<tb_websocket_client_sink_it> sink;
    std::vector<uint8_t> p;
    std::vector<float> out = std::vector<float>(frames);
    float* op = out.data();
    uint16_t seq = 0;
};

// --------------------------------------------------------------- per packet

void BM_tb_push_audio(benchmark::State& state)
{
    bench_endpoint_t b;
    auto left = tone(frames, 220.0, 0.3f), right = tone(frames, 330.0, 0.3f);
    const float* ch[2] = {left.data(), right.data()};
    for (auto _ : state) b.endpoint->push_audio(ch, 2, frames);
    state.counters["datagrams"] = double(b.transport->sent);
}
BENCHMARK(BM_tb_push_audio)->Unit(benchmark::kMicrosecond);

void BM_opus_encode_floor(benchmark::State& state)
{
    opus_floor_t f;
    auto in = tone(frames, 220.0, 0.3f);
    for (auto _ : state) benchmark::DoNotOptimize(f.encode(in.data()));
}
BENCHMARK(BM_opus_encode_floor)->Unit(benchmark::kMicrosecond);

void BM_tb_receive(benchmark::State& state)
{
    bench_endpoint_t b;
    receive_feed_t feed(b);
    int64_t played = 0;
    for (auto _ : state) played += feed.block();
    state.counters["played_blocks"] = double(played) / frames;
}
BENCHMARK(BM_tb_receive)->Unit(benchmark::kMicrosecond);

void BM_opus_decode_floor(benchmark::State& state)
{
    opus_floor_t f;
    const auto packets = make_packets(200);
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(f.decode(packets[i++ % packets.size()]));
}
BENCHMARK(BM_opus_decode_floor)->Unit(benchmark::kMicrosecond);

// The same packets through libopus's multistream decoder (one stream), as
// the endpoint's decoder calls it.
void BM_opus_multistream_decode(benchmark::State& state)
{
    const auto packets = make_packets(200);
    const unsigned char mapping[1] = {0};
    int err = 0;
    OpusMSDecoder* dec = opus_multistream_decoder_create(48000, 1, 1, 0, mapping, &err);
    std::vector<float> pcm(5760);
    size_t i = 0;
    for (auto _ : state) {
        const auto& p = packets[i++ % packets.size()];
        benchmark::DoNotOptimize(opus_multistream_decode_float(dec, p.data() + 4, int(p.size() - 4), pcm.data(), frames, 0));
    }
    opus_multistream_decoder_destroy(dec);
}
BENCHMARK(BM_opus_multistream_decode)->Unit(benchmark::kMicrosecond);

void BM_tb_paced_worst(benchmark::State& state)
{
    bench_endpoint_t push_side, receive_side;
    opus_floor_t encode_floor, decode_floor;
    auto left = tone(frames, 220.0, 0.3f), right = tone(frames, 330.0, 0.3f);
    const float* ch[2] = {left.data(), right.data()};
    receive_feed_t feed(receive_side);
    const auto& packets = feed.packets;
    size_t d = 0;
    for (auto _ : state) {
        bench::paced_blocks_t paced(std::chrono::milliseconds(10));
        paced.add("push", [&] { push_side.endpoint->push_audio(ch, 2, frames); });
        paced.add("encode_floor", [&] { benchmark::DoNotOptimize(encode_floor.encode(left.data())); });
        paced.add("receive", [&] { feed.block(); });
        paced.add("decode_floor", [&] { benchmark::DoNotOptimize(decode_floor.decode(packets[d++ % packets.size()])); });
        paced.run();
        paced.report(state);
    }
}
BENCHMARK(BM_tb_paced_worst)->Iterations(1)->Unit(benchmark::kMillisecond);

// --------------------------------------------------------------- end to end

// The local test service with its talkback server; empty with the reason
// given to `state` when it did not start.
std::unique_ptr<test::test_service_t> talkback_service(benchmark::State& state)
{
    test::test_service_options_t o;
    o.talkback = true;
    o.talkback_peer = TB_H3_PEER_PATH;
    auto service = std::make_unique<test::test_service_t>(o);
    if (!service->running() || service->talkback_host().empty()) {
        state.SkipWithError(("no talkback service: " + service->error_text()).c_str());
        return nullptr;
    }
    return service;
}

// The program's talkback set-up against `service` (shared task threads,
// HTTP client, GUI loop), for endpoints of its session "S1".
struct program_side_t {
    explicit program_side_t(const test::test_service_t& service)
    {
        evl::get_ui_event_loop();
        http_set_limits({5000, 2});
        http = std::make_unique<async_request_auto_init_t>();
        config.host = service.host();
        config.port = service.port();
        config.use_https = true;
        evl::access_base_it* gui = evl::get_ui_event_loop().get_access();
        env = tb_program_env(config, tb_shared_task_thread_cx(),
                             [gui](std::function<void()> f) { gui->post(std::move(f)); });
        url = service.base_url();
    }
    // Drains what the endpoints left on the GUI loop, then the HTTP client.
    ~program_side_t()
    {
        env = {};
        const auto drain = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        while (std::chrono::steady_clock::now() < drain) {
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        http.reset();
    }
    std::shared_ptr<tb_encoder_t> endpoint(int local_id, const std::string& user)
    {
        auto e = std::make_shared<tb_encoder_t>(local_id, env);
        e->set_audio_format(48000, 1, frames, 48000, 1, frames);
        e->connect(url, "S1", user);
        return e;
    }
    // Runs the GUI loop until every endpoint is connected with its spread
    // measured (at most a minute).
    static bool wait_connected(const std::vector<tb_encoder_t*>& endpoints)
    {
        auto up = [&] {
            return std::all_of(endpoints.begin(), endpoints.end(),
                               [](tb_encoder_t* e) { return e->spread_valid() && e->is_connected(); });
        };
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!up() && std::chrono::steady_clock::now() < give_up) {
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return up();
    }

    std::unique_ptr<async_request_auto_init_t> http;
    config_t config;  // the environment keeps a reference to it
    tb_encoder_env_t env;
    std::string url;
};

struct latency_case_t {
    double delay_ms, jitter_ms, loss, reorder;
    bool stall;
};
const latency_case_t latency_cases[] = {{0, 0, 0, 0, false},    {10, 20, 0, 0, false}, {0, 0, 0.05, 0, false},
                                        {10, 20, 0.05, 0, false}, {0, 0, 0, 0.1, false}, {0, 10, 0, 0.1, false},
                                        {0, 0, 0, 0, true}};

void BM_tb_click_latency(benchmark::State& state)
{
    const latency_case_t c = latency_cases[state.range(0)];
    const auto service_owner = talkback_service(state);
    if (!service_owner) return;
    test::test_service_t& service = *service_owner;
    // The control leg's echoes wait as long as a round trip on the path would.
    std::mt19937 rng(7);
    nlohmann::json delays = nlohmann::json::array();
    for (int i = 0; i < 30; ++i)
        delays.push_back(2 * (c.delay_ms + std::uniform_real_distribution<double>(0, c.jitter_ms)(rng)));
    service.reset({{"sessions", {{"S1", nlohmann::json::object()}}}, {"tb_latency_delays_ms", delays}});
    service.command({{"cmd", "tb_h3"},
                     {"peer",
                      {{"cmd", "set"}, {"delay_ms", c.delay_ms}, {"jitter_ms", c.jitter_ms}, {"loss", c.loss},
                       {"reorder", c.reorder}, {"keep_order", c.reorder == 0}, {"log_datagrams", false}}}});

    program_side_t program(service);
    auto ear = program.endpoint(0, "ear");
    auto mouth = program.endpoint(1, "mouth");
    if (!program_side_t::wait_connected({ear.get(), mouth.get()})) {
        state.SkipWithError("the endpoints did not connect");
        return;
    }

    const int clicks = c.stall ? 40 : 30;
    constexpr int spacing_blocks = 40;
    constexpr int64_t stall_at_block = 400, stall_blocks = 50;  // 4 s in, 500 ms
    const auto burst = tone(96, 2000.0, 0.8f);
    std::vector<double> latency_ms;
    std::vector<std::pair<int64_t, double>> latency_at;  // (block the click was sent, ms)
    int missed = 0;
    for (auto _ : state) {
        std::vector<float> in(frames), out(frames);
        const float* ip = in.data();
        float* op = out.data();
        int64_t block = 0, click_at = -1;
        int sent_clicks = 0;
        auto next = std::chrono::steady_clock::now();
        while (sent_clicks < clicks || click_at >= 0) {
            if (c.stall && (block == stall_at_block || block == stall_at_block + stall_blocks))
                service.command({{"cmd", "tb_h3"}, {"peer", {{"cmd", block == stall_at_block ? "stall" : "resume"}}}});
            std::fill(in.begin(), in.end(), 0.0f);
            if (click_at < 0 && block % spacing_blocks == spacing_blocks / 2 && sent_clicks < clicks) {
                std::copy(burst.begin(), burst.end(), in.begin());
                click_at = block * frames;
                ++sent_clicks;
            }
            mouth->push_audio(&ip, 1, frames);
            ear->pull_audio_frames(&op, 1, frames);
            if (click_at >= 0) {
                for (int i = 0; i < frames; ++i)
                    if (std::fabs(out[size_t(i)]) > 0.2f) {
                        latency_ms.push_back(double(block * frames + i - click_at) / 48.0);
                        latency_at.emplace_back(click_at / frames, latency_ms.back());
                        click_at = -1;
                        break;
                    }
                if (click_at >= 0 && block * frames - click_at > 48000) {
                    ++missed;  // lost on the way, or concealed below the threshold
                    click_at = -1;
                }
            }
            ++block;
            next += std::chrono::milliseconds(10);
            g_main_context_iteration(nullptr, FALSE);
            const auto now = std::chrono::steady_clock::now();
            if (now > next) next = now;
            std::this_thread::sleep_until(next);
        }
    }
    const auto stats = service.command({{"cmd", "tb_h3"}, {"peer", {{"cmd", "stats"}}}});
    const double datagrams = stats.is_object() ? stats.value("datagrams", 0.0) : 0.0;
    if (c.stall) {
        // The click sent nearest 2 s and 10 s after the stall ended.
        auto after = [&](int64_t blocks) {
            double best = -1;
            int64_t best_d = INT64_MAX;
            for (const auto& [at, ms] : latency_at) {
                const int64_t d = std::llabs(at - (stall_at_block + stall_blocks + blocks));
                if (d < best_d) {
                    best_d = d;
                    best = ms;
                }
            }
            return best;
        };
        state.counters["after_2s_ms"] = after(200);
        state.counters["after_10s_ms"] = after(1000);
        state.counters["before_ms"] = after(-100);
    }
    std::sort(latency_ms.begin(), latency_ms.end());
    if (!latency_ms.empty()) {
        state.counters["median_ms"] = latency_ms[latency_ms.size() / 2];
        state.counters["p95_ms"] = latency_ms[std::min(latency_ms.size() - 1, latency_ms.size() * 95 / 100)];
        state.counters["min_ms"] = latency_ms.front();
        state.counters["max_ms"] = latency_ms.back();
    }
    state.counters["clicks_heard"] = double(latency_ms.size());
    state.counters["clicks_missed"] = missed;
    state.counters["spread_ms"] = double(ear->spread()) * 1000.0;
    state.counters["lost_pct"] = datagrams > 0 ? 100.0 * double(ear->playout_state().lost_packets) / datagrams : 0.0;
    mouth.reset();
    ear.reset();
}
BENCHMARK(BM_tb_click_latency)->DenseRange(0, 6)->Iterations(1)->Unit(benchmark::kMillisecond);

// CPU time (seconds) of this process's threads whose names begin with
// `prefix` (`exact`: are `prefix`): "kf_tb_task" takes both talkback
// threads, "kf_tb_task_uv" and "kf_tb_task". From the scheduler's own
// nanosecond count (/proc/.../schedstat), not the tick-sampled utime and
// stime, which miss or double-count a thread that wakes for microseconds
// hundreds of times a second. `slices`: how often they were put on a core,
// their wake-ups.
double threads_cpu_seconds(const std::string& prefix, bool exact, double* slices = nullptr)
{
    double ns = 0, runs = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (exact ? name != prefix : name.compare(0, prefix.size(), prefix) != 0) continue;
        std::ifstream stat(entry.path() / "schedstat");
        double on_cpu = 0, waited = 0, count = 0;
        if (stat >> on_cpu >> waited >> count) {
            ns += on_cpu;
            runs += count;
        }
    }
    if (slices != nullptr) *slices = runs;
    return ns / 1e9;
}

// CPU time (microseconds) this thread takes for a fixed piece of
// arithmetic. On a virtual machine a thread's CPU time also counts the time
// the host held its virtual core (this guest reports no steal), so the same
// work costs from 1 to several times its least: the median over a run says
// how slow the cores were while the link was measured.
double reference_work_us()
{
    const double start = bench::thread_cpu_us();
    uint64_t x = 1;
    for (int i = 0; i < 20000; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    benchmark::DoNotOptimize(x);
    return bench::thread_cpu_us() - start;
}

// One talkback link up against the local service's peer for 20 s
// (VELTRANO_BENCH_SECONDS), blocks paced at 10 ms as a capture device gives
// them: with Talk off the endpoint still sends (encoded silence), with Talk
// on a tone. "cpu_pct": the CPU of the talkback threads over the run, in
// per cent of one core; "uv_cpu_pct": the HTTP/3 loop thread's part;
// "us_per_wake": the talkback threads' CPU per wake-up. Not counted: the
// peer (another process), though on loopback our send runs the kernel's
// delivery of each packet to it and its wake-up. "ref_min_us": the least
// reference_work_us of the run, beside its median "ref_us".
void BM_tb_link_cpu(benchmark::State& state, bool talking)
{
    const auto service = talkback_service(state);
    if (!service) return;
    service->reset({{"sessions", {{"S1", nlohmann::json::object()}}}});
    program_side_t program(*service);
    auto link = program.endpoint(1, "mouth");
    if (!program_side_t::wait_connected({link.get()})) {
        state.SkipWithError("the endpoint did not connect");
        return;
    }
    const char* s = std::getenv("VELTRANO_BENCH_SECONDS");
    const double seconds = s != nullptr && std::atof(s) > 0 ? std::atof(s) : 20.0;
    const auto blocks = int64_t(seconds * 48000 / frames);
    std::vector<float> in(frames, 0.0f), out(frames);
    std::vector<double> reference;
    reference.reserve(size_t(blocks));
    for (auto _ : state) {
        double runs_before = 0, runs_after = 0;
        const double cpu_before = threads_cpu_seconds("kf_tb_task", false, &runs_before);
        double uv_runs_before = 0, uv_runs_after = 0;
        const double uv_before = threads_cpu_seconds("kf_tb_task_uv", true, &uv_runs_before);
        const auto start = std::chrono::steady_clock::now();
        auto next = start;
        for (int64_t block = 0; block < blocks; ++block) {
            if (talking) in = tone(frames, 220.0, 0.3f, block * frames);
            const float* ip = in.data();
            float* op = out.data();
            link->push_audio(&ip, 1, frames);
            link->pull_audio_frames(&op, 1, frames);
            g_main_context_iteration(nullptr, FALSE);
            reference.push_back(reference_work_us());
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cpu = threads_cpu_seconds("kf_tb_task", false, &runs_after) - cpu_before;
        state.counters["cpu_pct"] = 100.0 * cpu / wall;
        state.counters["wakes_per_s"] = (runs_after - runs_before) / wall;
        state.counters["us_per_wake"] = runs_after > runs_before ? 1e6 * cpu / (runs_after - runs_before) : 0.0;
        state.counters["uv_cpu_pct"] =
            100.0 * (threads_cpu_seconds("kf_tb_task_uv", true, &uv_runs_after) - uv_before) / wall;
        state.counters["uv_wakes_per_s"] = (uv_runs_after - uv_runs_before) / wall;
        state.counters["connected"] = link->is_connected() ? 1 : 0;
        std::sort(reference.begin(), reference.end());
        if (!reference.empty()) {
            state.counters["ref_us"] = reference[reference.size() / 2];
            state.counters["ref_min_us"] = reference.front();
        }
    }
    link.reset();
}
BENCHMARK_CAPTURE(BM_tb_link_cpu, idle, false)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_tb_link_cpu, talking, true)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
