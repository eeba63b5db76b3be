// Talkback voice datagrams: 20,000 round trips of 88-byte datagrams, client ->
// our peer's echo -> client, over HTTP/3 on loopback, beside the floor: a
// bare UDP echo on loopback in the same run. Counters p50_us and p99_us (and
// worst_us) are the round-trip times; one iteration each.
//
// BM_h3_first_datagram_at_rest: a link at rest (our datagrams every 10 ms, the
// peer relaying to nobody, so only its ACKs come back) is sent one datagram
// by the peer, 60 times, 150-250 ms apart: the time from the command to the
// peer until the datagram reaches the sink (the command's own way included),
// p50_us, p99_us and worst_us. What waiting for the send pass adds to the
// first datagram of the other end's voice.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "platform/http3/kf_http3_client.h"
#include "platform/http3/kf_uv_runner.h"
#include "platform/http3/h3_peer.h"

namespace {

constexpr int round_trips = 20000;
constexpr size_t datagram_size = 88;
using clock_type = std::chrono::steady_clock;

void report(benchmark::State& state, std::vector<double>& rtt_us) {
    std::sort(rtt_us.begin(), rtt_us.end());
    auto at = [&](double q) { return rtt_us[static_cast<size_t>(q * double(rtt_us.size() - 1))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["worst_us"] = rtt_us.back();
    state.counters["round_trips"] = double(rtt_us.size());
}

// The floor: a thread echoing UDP datagrams on loopback, a blocking client.
void BM_udp_echo_floor(benchmark::State& state) {
    const int server = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
    std::thread echo([server] {
        char buf[2048];
        for (;;) {
            sockaddr_in from{};
            socklen_t flen = sizeof from;
            const ssize_t n = recvfrom(server, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
            if (n <= 0 || (n == 1 && buf[0] == 'q')) return;
            sendto(server, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), flen);
        }
    });
    const int client = socket(AF_INET, SOCK_DGRAM, 0);
    connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    std::vector<double> rtt_us;
    rtt_us.reserve(round_trips);
    char packet[datagram_size] = {};
    char reply[2048];
    for (auto _ : state) {
        for (int i = 0; i < round_trips; ++i) {
            packet[0] = static_cast<char>(i);
            const auto t0 = clock_type::now();
            send(client, packet, sizeof packet, 0);
            recv(client, reply, sizeof reply, 0);
            rtt_us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
        }
    }
    send(client, "q", 1, 0);
    echo.join();
    close(client);
    close(server);
    report(state, rtt_us);
}

class waiting_sink_t final : public kf_http3_client_sink_it {
public:
    void on_error(int, int, const char*) override {}
    void on_connection_closed() override {}
    void on_datagram(const char*, size_t) override {
        received.fetch_add(1, std::memory_order_release);
        received.notify_one();
    }
    std::atomic<uint32_t> received{0};
};

// Our peer with `settings` and a client of it whose query succeeded; with
// the benchmark skipped and `client` null when either failed.
struct bench_link_t {
    test::h3_peer_t peer;
    kf_http3::kf_uv_runner_t runner{"bench_h3_uv", false};
    waiting_sink_t sink;
    std::unique_ptr<kf_http3_client_t> client;

    bench_link_t(benchmark::State& state, const nlohmann::json& settings) {
        if (!peer.running()) {
            state.SkipWithError(peer.error_text().c_str());
            return;
        }
        peer.set(settings);
        kf_http3_client_config_t config;
        config.host = "127.0.0.1";
        config.h3_port = peer.port_text();
        auto c = kf_http3_make_client(config, &sink, &runner);
        std::atomic<int> status{-1};
        c->get_query_async(
            [&](kf_http3_query_result_t&& r) {
                status = r.libuv_err == 0 ? r.http_status : 0;
                status.notify_one();
            },
            "https://127.0.0.1:" + peer.port_text() + "/bench", {});
        status.wait(-1);
        if (status != 200) {
            state.SkipWithError("the query failed");
            return;
        }
        client = std::move(c);
    }
    // Microseconds from `t0` until the sink has had more than `before`
    // datagrams; a datagram lost on a loaded machine is given up after 1 s.
    double wait_past(uint32_t before, clock_type::time_point t0) {
        while (sink.received.load(std::memory_order_acquire) == before) {
            if (clock_type::now() - t0 > std::chrono::seconds(1)) break;
            std::this_thread::yield();
        }
        return std::chrono::duration<double, std::micro>(clock_type::now() - t0).count();
    }
};

// Ours: the HTTP/3 client on its loop thread, our peer echoing at once.
void BM_h3_datagram_roundtrip(benchmark::State& state) {
    bench_link_t link(state, {{"log_datagrams", false}});
    if (!link.client) return;
    std::vector<double> rtt_us;
    rtt_us.reserve(round_trips);
    char packet[datagram_size] = {};
    for (auto _ : state) {
        for (int i = 0; i < round_trips; ++i) {
            packet[0] = static_cast<char>(i);
            const uint32_t before = link.sink.received.load(std::memory_order_acquire);
            const auto t0 = clock_type::now();
            link.client->send_datagram(packet, sizeof packet);
            rtt_us.push_back(link.wait_past(before, t0));
        }
    }
    report(state, rtt_us);
}

void BM_h3_first_datagram_at_rest(benchmark::State& state) {
    bench_link_t link(state, {{"log_datagrams", false}, {"relay", true}});
    if (!link.client) return;
    std::atomic<bool> pacing{true};
    std::thread voice([&] {  // the encoded silence of an open link
        const char silence[7] = {1, 1, 0, 0, 0x78, 0x00, 0x00};
        auto next = clock_type::now();
        while (pacing.load()) {
            link.client->send_datagram(silence, sizeof silence);
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    });
    std::mt19937 rng(5);
    std::vector<double> delay_us;
    for (auto _ : state) {
        for (int i = 0; i < 60; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(150000 + rng() % 100000));
            const uint32_t before = link.sink.received.load(std::memory_order_acquire);
            const auto t0 = clock_type::now();
            link.peer.command({{"cmd", "send"}, {"size", 60}});
            delay_us.push_back(link.wait_past(before, t0));
        }
    }
    pacing = false;
    voice.join();
    report(state, delay_us);
}

BENCHMARK(BM_udp_echo_floor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_h3_datagram_roundtrip)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_h3_first_datagram_at_rest)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
