// The receiving road's TLS WebSocket read: 128 channels of PCM 24 in
// 256-frame blocks (one 98 KB binary frame per block, as the service sends
// them) read by the endpoint the receive clients use (`ws_tls_endpoint_t`:
// TLS records, WebSocket framing, the whole message handed to the
// client's handler on its I/O thread), beside the floor: the same bytes
// read with plain OpenSSL reads on one thread, frame by frame, into one
// buffer.
//
// A peer in a child process sends the frame again and again as fast as the
// connection takes it; the figure to read is the CPU time of this process
// per block (every thread), the peer not counted. `reader_cpu_us` is the
// CPU time per block of the thread that reads alone: the endpoint's I/O
// thread, without the benchmark's own thread waiting for each message (a
// receive client handles its messages on the I/O thread itself), beside
// the floor's one thread.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "service/ws_endpoint/ws_tls_endpoint.h"
#include "support/draining_peer.h"

namespace {

constexpr size_t block_bytes = 128 * 256 * 3;

// One server-to-client binary frame (unmasked) of a PCM 24 block.
std::vector<char> pcm24_frame() {
    std::vector<char> f;
    f.push_back(char(0x82));
    f.push_back(char(127));
    for (int i = 7; i >= 0; --i) f.push_back(char(uint64_t(block_bytes) >> (8 * i)));
    for (size_t i = 0; i < block_bytes; ++i) f.push_back(char(i * 131 + (i >> 9)));
    return f;
}

// The benchmark's thread sleeps in the kernel at once while it waits for
// a message: a wait that spins first (std::atomic::wait yields in a loop)
// would add its own CPU time to the endpoint's and take a core from it.
void futex_wait(std::atomic<uint32_t>& word, uint32_t seen) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}
void futex_wake(std::atomic<uint32_t>& word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

double cpu_seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

bench::draining_peer_t& peer() {
    static bench::draining_peer_t p(pcm24_frame());
    return p;
}

void endpoint_read(benchmark::State& state) {
    if (peer().port() == 0) {
        state.SkipWithError("the peer did not start");
        return;
    }
    std::atomic<uint32_t> received{0};
    std::atomic<bool> open{false};
    clockid_t io_clock{};
    ws_endpoint_handlers_t h;
    h.on_open = [&](const ws_hdl_t&) {
        pthread_getcpuclockid(pthread_self(), &io_clock);
        open = true;
    };
    h.on_message = [&](const ws_hdl_t&, bool, const std::string& payload) {
        benchmark::DoNotOptimize(payload.data());
        received.fetch_add(1);
        futex_wake(received);
    };
    ws_tls_endpoint_t ep(std::move(h));
    ws_hdl_t hdl;
    if (ep.connect("wss://127.0.0.1:" + std::to_string(peer().port()) + "/bench", {}, hdl)) {
        state.SkipWithError("no connection");
        return;
    }
    ep.start_io_thread("ws_bench");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!open && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!open) {
        state.SkipWithError("no connection");
        return;
    }
    uint32_t seen = received.load();
    const double io_start = cpu_seconds(io_clock);
    for (auto _ : state) {
        // Sleeps until the I/O thread has handed the next message over.
        while (received.load() == seen) futex_wait(received, seen);
        seen = received.load();
    }
    state.counters["reader_cpu_us"] = (cpu_seconds(io_clock) - io_start) * 1e6 / double(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(block_bytes));
    ep.stop();
    ep.join_io_thread();
}

void plain_tls_read(benchmark::State& state) {
    if (peer().port() == 0) {
        state.SkipWithError("the peer did not start");
        return;
    }
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(peer().port()));
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL* ssl = SSL_new(ctx);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    SSL_set_fd(ssl, fd);
    ok = ok && SSL_connect(ssl) == 1;
    const std::string upgrade =
        "GET /bench HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ok = ok && SSL_write(ssl, upgrade.data(), int(upgrade.size())) == int(upgrade.size());
    std::string reply;
    char c;
    while (ok && reply.find("\r\n\r\n") == std::string::npos && SSL_read(ssl, &c, 1) == 1) reply.push_back(c);
    if (!ok || reply.rfind("HTTP/1.1 101", 0) != 0) {
        state.SkipWithError("no connection");
    } else {
        std::vector<char> frame(10 + block_bytes);
        const double start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        for (auto _ : state) {
            size_t got = 0;
            while (got < frame.size()) {
                const int n = SSL_read(ssl, frame.data() + got, int(frame.size() - got));
                if (n <= 0) break;
                got += size_t(n);
            }
            if (got < frame.size()) {
                state.SkipWithError("the read failed");
                break;
            }
            benchmark::DoNotOptimize(frame.data());
        }
        state.counters["reader_cpu_us"] = (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - start) * 1e6 / double(state.iterations());
        state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(block_bytes));
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
}

void BM_pcm24_endpoint_read(benchmark::State& s) { endpoint_read(s); }
void BM_pcm24_plain_tls_read_floor(benchmark::State& s) { plain_tls_read(s); }

}  // namespace

BENCHMARK(BM_pcm24_endpoint_read)->MeasureProcessCPUTime()->Iterations(4000);
BENCHMARK(BM_pcm24_plain_tls_read_floor)->MeasureProcessCPUTime()->Iterations(4000);
