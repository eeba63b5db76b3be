// Datagrams of the HTTP/3 client against our peer: byte-exact both ways,
// refused sizes, malformed arrivals, the unsent count under a stalled peer,
// the end of the connection, and the audio-thread calls.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "h3_client_fixture.h"
#include "h3_peer.h"
#include "platform/http3/quic_common.h"
#include "support/alloc_probe.h"
#include "support/captured_log.h"
#include "support/child_process.h"
#include "support/test_seed.h"

namespace {

std::string pattern(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

std::string to_hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

class h3_datagram_test : public ::testing::Test {
protected:
    static void SetUpTestSuite() { peer_ = std::make_unique<test::h3_peer_t>(); }
    static void TearDownTestSuite() { peer_.reset(); }

    void SetUp() override {
        ASSERT_TRUE(peer_->running()) << peer_->error_text();
        ASSERT_TRUE(peer_->set({{"status", 200}, {"datagrams", true}, {"h3_datagram", true}, {"silent", false},
                                {"close_before_answer", false}, {"delay_ms", 0}, {"jitter_ms", 0}, {"loss", 0},
                                {"reorder", 0}, {"relay", false}}));
        peer_->command({{"cmd", "resume"}});
        // An earlier test's client may have gone with its closing still on
        // the way: the peer drops that connection here, so the counts its
        // commands answer are of this test's client alone.
        peer_->command({{"cmd", "close"}});
        peer_->take_events("datagram");
        peer_->take_events("request");
        peer_->take_events("settings");
        peer_->take_events("refused");
    }

    // A client whose query succeeded.
    void connect(kf_http3_client_config_t config = test::h3_config("127.0.0.1", peer_->port_text())) {
        config.h3_port = peer_->port_text();
        client = kf_http3_make_client(config, &sink, &runner);
        test::query_waiter_t waiter;
        client->get_query_async(waiter.callback(), test::h3_url(config, "/tb/voice"), {});
        ASSERT_TRUE(waiter.wait());
        ASSERT_EQ(waiter.result().libuv_err, 0) << waiter.result().reason;
        ASSERT_EQ(waiter.result().http_status, 200);
    }

    test::h3_peer_t& peer() { return *peer_; }

    test::scoped_env_t trust{"SSL_CERT_FILE", peer_ ? peer_->ca_file() : std::string()};
    kf_http3::kf_uv_runner_t runner{"h3_test_uv", false};
    test::recording_h3_sink_t sink;
    std::unique_ptr<kf_http3_client_t> client;
    static std::unique_ptr<test::h3_peer_t> peer_;
};
std::unique_ptr<test::h3_peer_t> h3_datagram_test::peer_;

TEST_F(h3_datagram_test, datagrams_travel_byte_exact_both_ways) {
    connect();
    const uint32_t seed = test::random_seed("h3 datagram echo");
    const std::vector<size_t> sizes = {1, 2, 63, 64, 88, 500, 1024, 1100};
    size_t expected = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE("size " + std::to_string(sizes[i]));
        const std::string bytes = pattern(sizes[i], seed + static_cast<uint32_t>(i));
        ASSERT_TRUE(client->send_datagram(bytes.data(), bytes.size()));
        const auto logged = peer().wait_event("datagram");
        EXPECT_EQ(logged.value("length", 0u), sizes[i]);
        EXPECT_EQ(logged.value("digest", ""),
                  kf_http3::fnv1a_hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        ++expected;
        ASSERT_TRUE(sink.wait([&](auto& s) { return s.datagrams_.size() >= expected; }));
        EXPECT_EQ(sink.datagrams().back(), bytes) << "the echo comes back unchanged";

        // And from the server: the peer's own bytes, unchanged.
        ASSERT_EQ(peer().command({{"cmd", "send"}, {"hex", to_hex(bytes)}}), 1);
        ++expected;
        ASSERT_TRUE(sink.wait([&](auto& s) { return s.datagrams_.size() >= expected; }));
        EXPECT_EQ(sink.datagrams().back(), bytes);
    }
    EXPECT_EQ(client->num_of_malformed_datagrams(), 0u);
    EXPECT_TRUE(test::poll_until([&] { return client->num_of_unsent_bytes() == 0; }));
}

// The peer is as strict as RFC 9297 lets a server be. Our client announces
// SETTINGS_H3_DATAGRAM and its datagrams are echoed; a client that does not
// announce it gets no datagram and is closed at its first one.
TEST_F(h3_datagram_test, a_strict_peer_takes_datagrams_only_from_a_client_that_announced_the_setting) {
    struct row_t {
        const char* name;
        bool announce;
    };
    for (const row_t row : {row_t{"our client", true}, row_t{"a client without the setting", false}}) {
        SCOPED_TRACE(row.name);
        sink.reset_counts();
        auto config = test::h3_config("127.0.0.1", peer().port_text());
        config.announce_h3_datagram = row.announce;
        connect(config);
        EXPECT_EQ(peer().wait_event("settings").value("h3_datagram", !row.announce), row.announce);
        EXPECT_EQ(peer().command({{"cmd", "send"}, {"size", 20}}), row.announce ? 1 : 0);
        ASSERT_TRUE(client->send_datagram("voice", 5));
        if (row.announce) {
            ASSERT_TRUE(sink.wait([](auto& s) { return s.datagrams_.size() >= 2; })) << "the echo and the sent one";
            EXPECT_TRUE(peer().take_events("refused").empty());
            EXPECT_EQ(sink.closed(), 0);
        } else {
            EXPECT_EQ(peer().wait_event("refused").value("reason", ""), "not announced");
            ASSERT_TRUE(sink.wait([](auto& s) { return s.closed_ > 0; })) << "the peer closes the connection";
            EXPECT_TRUE(sink.datagrams().empty());
        }
        client.reset();
    }
}

TEST_F(h3_datagram_test, a_lossy_reordering_peer_loses_and_swaps_echoes_but_never_changes_one) {
    ASSERT_TRUE(peer().set({{"loss", 0.3}, {"reorder", 0.3}}));
    connect();
    const int count = 100;  // well within the peer's socket buffer on a loaded machine
    for (int i = 0; i < count; ++i) {
        const std::string packet = "voice " + std::to_string(i);
        ASSERT_TRUE(client->send_datagram(packet.data(), packet.size()));
    }
    // A last datagram on a clean path comes back after every echo before it.
    size_t logged = 0;
    for (int round = 0; round < 1000 && logged < count; ++round) logged += peer().take_events("datagram").size();
    ASSERT_EQ(logged, size_t{count}) << "the peer saw every datagram (loss is on its way back)";
    ASSERT_TRUE(peer().set({{"loss", 0}, {"reorder", 0}}));
    ASSERT_TRUE(client->send_datagram("end", 3));
    ASSERT_TRUE(sink.wait([](auto& s) { return !s.datagrams_.empty() && s.datagrams_.back() == "end"; }));
    auto got = sink.datagrams();
    got.pop_back();
    std::vector<int> order;
    for (const auto& d : got) {
        ASSERT_EQ(d.rfind("voice ", 0), 0u) << d;
        order.push_back(std::stoi(d.substr(6)));
    }
    EXPECT_LT(got.size(), size_t{count}) << "some are lost";
    EXPECT_GT(got.size(), size_t{count / 3});
    EXPECT_FALSE(std::is_sorted(order.begin(), order.end())) << "some are swapped";
    std::sort(order.begin(), order.end());
    EXPECT_EQ(std::adjacent_find(order.begin(), order.end()), order.end()) << "none comes twice";
}

TEST_F(h3_datagram_test, sizes_out_of_range_are_refused_with_one_log_line_and_nothing_queued) {
    connect();
    test::captured_log_t log;
    const std::string big(kf_http3_max_datagram_payload + 1, 'x');
    EXPECT_FALSE(client->send_datagram(big.data(), big.size()));
    EXPECT_FALSE(client->send_datagram(big.data(), 0));
    EXPECT_FALSE(client->send_datagram(big.data(), 65536));
    EXPECT_EQ(client->num_of_unsent_bytes(), 0);
    EXPECT_EQ(log.count("refused"), 1u) << "at most once a minute: " << log.text();
    const std::string ok(kf_http3_max_datagram_payload, 'y');
    EXPECT_TRUE(client->send_datagram(ok.data(), ok.size()));
    EXPECT_EQ(peer().wait_event("datagram").value("length", 0u), ok.size());
}

TEST_F(h3_datagram_test, malformed_datagrams_are_dropped_counted_and_logged_once_and_the_connection_stays) {
    connect();
    test::captured_log_t log;
    // The GET was the client's first request stream (id 0): quarter id 0.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},                   // no stream varint at all
        {"cut varint", "40"},            // a two-byte varint with one byte
        {"another stream", "01" "aabb"}, // quarter id 1
        {"header only", "00"},           // our stream, no bytes
    };
    for (const auto& [name, hex] : cases) {
        SCOPED_TRACE(name);
        ASSERT_EQ(peer().command({{"cmd", "send_raw"}, {"hex", hex}}), 1) << peer().error_text();
    }
    EXPECT_TRUE(test::poll_until([&] { return client->num_of_malformed_datagrams() == cases.size(); }))
        << client->num_of_malformed_datagrams();
    EXPECT_TRUE(sink.datagrams().empty());
    EXPECT_EQ(log.count("malformed datagram"), 1u) << log.text();
    EXPECT_EQ(sink.closed(), 0);
    // Still up: an echo goes through.
    ASSERT_TRUE(client->send_datagram("ok", 2));
    ASSERT_TRUE(sink.wait([](auto& s) { return !s.datagrams_.empty(); }));
    EXPECT_EQ(sink.datagrams().front(), "ok");
}

TEST_F(h3_datagram_test, a_stalled_peer_makes_the_unsent_count_grow_then_drain) {
    connect();
    ASSERT_EQ(peer().command({{"cmd", "stall"}}), true);
    const std::string block(1000, 's');
    const int count = 300;
    for (int i = 0; i < count; ++i) ASSERT_TRUE(client->send_datagram(block.data(), block.size()));
    // The loop writes what the congestion window allows, then waits for
    // acknowledgements that do not come.
    ASSERT_TRUE(test::poll_until([&] { return client->num_of_unsent_bytes() < count * 1000; }));
    EXPECT_GE(client->num_of_unsent_bytes(), 250 * 1000);
    ASSERT_EQ(peer().command({{"cmd", "resume"}}), true);
    EXPECT_TRUE(test::poll_until([&] { return client->num_of_unsent_bytes() == 0; }, std::chrono::seconds(30)))
        << client->num_of_unsent_bytes();
    EXPECT_EQ(sink.closed(), 0);
}

TEST_F(h3_datagram_test, a_peer_close_gives_one_connection_closed_and_stops_sending) {
    connect();
    ASSERT_EQ(peer().command({{"cmd", "close"}}), 1);
    ASSERT_TRUE(sink.wait([](auto& s) { return s.closed_ > 0; }));
    EXPECT_FALSE(client->send_datagram("x", 1));
    client.reset();
    runner.stop();
    EXPECT_EQ(sink.closed(), 1);
    EXPECT_TRUE(sink.errors().empty());
}

TEST_F(h3_datagram_test, the_idle_limit_gives_one_connection_closed) {
    auto config = test::h3_config("127.0.0.1", "");
    config.idle_limit = std::chrono::milliseconds(400);
    connect(config);
    test::captured_log_t log;
    ASSERT_TRUE(sink.wait([](auto& s) { return s.closed_ > 0; }));
    client.reset();
    runner.stop();
    EXPECT_EQ(sink.closed(), 1);
    EXPECT_EQ(log.count("idle limit"), 1u) << log.text();
}

TEST_F(h3_datagram_test, the_audio_thread_calls_allocate_nothing) {
    connect();
    test::alloc_probe_t probe;
    std::thread audio([&] {
        test::realtime_scope_t rt;
        char packet[88] = {};
        for (int i = 0; i < 2000; ++i) {
            packet[0] = static_cast<char>(i);
            client->send_datagram(packet, sizeof packet);
            (void)client->num_of_unsent_bytes();
        }
    });
    audio.join();
    EXPECT_EQ(probe.count(), 0u) << probe.report();
    EXPECT_TRUE(test::poll_until([&] { return client->num_of_unsent_bytes() == 0; }, std::chrono::seconds(10)))
        << client->num_of_unsent_bytes() << " closed " << sink.closed() << " errors " << sink.errors().size() << " got "
        << sink.datagrams().size();
}

TEST_F(h3_datagram_test, destruction_while_datagrams_flow_ends_every_sink_call) {
    ASSERT_TRUE(peer().set({{"delay_ms", 30}, {"jitter_ms", 20}}));
    connect();
    std::atomic<bool> go{true};
    std::thread audio([&] {
        char packet[88] = {};
        while (go.load()) {
            client->send_datagram(packet, sizeof packet);
            std::this_thread::yield();
        }
    });
    ASSERT_TRUE(sink.wait([](auto& s) { return s.datagrams_.size() >= 50; }));
    go = false;
    audio.join();
    client.reset();  // echoes are still on their way
    const size_t seen = sink.datagrams().size();
    test::captured_log_t log;
    runner.stop();
    EXPECT_EQ(sink.datagrams().size(), seen) << "no sink call after the destructor returned";
    EXPECT_EQ(runner.close_result(), 0);
    EXPECT_EQ(log.count("UV_EBUSY"), 0u);
}

}  // namespace

// CPU seconds (user and system) of this process's thread named `name`.
double thread_cpu_seconds(const std::string& name) {
    double ticks = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(entry.path() / "stat");
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || text.substr(open + 1, close - open - 1) != name)
            continue;
        std::istringstream rest(text.substr(close + 2));
        std::string field;
        for (int f = 3; f <= 15 && rest >> field; ++f)
            if (f == 14 || f == 15) ticks += std::atof(field.c_str());
    }
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// The audio thread queues datagrams on the core where the loop thread, at
// real-time priority, is woken: the loop preempts it the moment it is woken.
// A wake-up that left the sender halfway (as uv_async_send does) made the
// loop spin until the kernel's real-time throttling let the sender finish:
// 95 % of a core while datagrams flowed, and the sender held up. The loop
// must use a small share of the core (it used 95 % before).
namespace {

// The calling thread and a runner's loop thread on the caller's core, the
// loop at real-time priority, until the object goes: `realtime` is false
// (and nothing is pinned) where the loop got no real-time priority.
class same_core_t {
public:
    explicit same_core_t(kf_http3::kf_uv_runner_t& rt_runner) {
        const int cpu = sched_getcpu();
        if (cpu < 0 || pthread_getaffinity_np(pthread_self(), sizeof before_, &before_) != 0) return;
        CPU_ZERO(&one_);
        CPU_SET(cpu, &one_);
        std::atomic<int> policy{-1};
        rt_runner.post([&] {
            pthread_setaffinity_np(pthread_self(), sizeof one_, &one_);
            sched_param p{};
            int pol = -1;
            pthread_getschedparam(pthread_self(), &pol, &p);
            policy = pol;
        });
        if (!test::poll_until([&] { return policy.load() != -1; })) return;
        pinned_ = pthread_setaffinity_np(pthread_self(), sizeof one_, &one_) == 0;
        realtime = pinned_ && policy.load() == SCHED_FIFO;
    }
    ~same_core_t() { release(); }
    void release() {
        if (pinned_) pthread_setaffinity_np(pthread_self(), sizeof before_, &before_);
        pinned_ = false;
    }
    // Calls `step` `steps` times, one every `period`, and returns the share
    // of the core the loop thread (named `thread`) used meanwhile; unpins.
    double loop_share(const std::string& thread, int steps, std::chrono::milliseconds period,
                      const std::function<void()>& step) {
        const double cpu_before = thread_cpu_seconds(thread);
        const auto start = std::chrono::steady_clock::now();
        auto next = start;
        for (int i = 0; i < steps; ++i) {
            step();
            next += period;
            std::this_thread::sleep_until(next);
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double share = (thread_cpu_seconds(thread) - cpu_before) / wall;
        release();
        return share;
    }
    bool realtime = false;

private:
    cpu_set_t one_, before_;
    bool pinned_ = false;
};

}  // namespace

TEST_F(h3_datagram_test, a_realtime_loop_woken_on_the_senders_core_does_not_wait_for_the_sender) {
    kf_http3::kf_uv_runner_t rt_runner("h3_rt_uv", true);
    same_core_t pin(rt_runner);
    if (!pin.realtime) GTEST_SKIP() << "no real-time priority for the loop thread here";

    auto config = test::h3_config("127.0.0.1", peer().port_text());
    client = kf_http3_make_client(config, &sink, &rt_runner);
    test::query_waiter_t waiter;
    client->get_query_async(waiter.callback(), test::h3_url(config, "/tb/voice"), {});
    ASSERT_TRUE(waiter.wait());
    ASSERT_EQ(waiter.result().http_status, 200) << waiter.result().reason;

    // 2 s of voice packets at the audio pace, as the device thread sends them.
    const std::string bytes = pattern(120, 5);
    const double share = pin.loop_share("h3_rt_uv", 200, std::chrono::milliseconds(10),
                                        [&] { EXPECT_TRUE(client->send_datagram(bytes.data(), bytes.size())); });
    EXPECT_LT(share, 0.3) << "the loop thread used " << 100 * share << " % of the core";
    EXPECT_TRUE(sink.wait([](auto& s) { return s.datagrams_.size() >= 150; })) << "the echoes did not come back";
    client.reset();
}

// The GUI thread posts connect, disconnect and query work to the talkback
// loop, which, at real-time priority, is woken on the GUI thread's core.
// With uv_async_send the loop spun until the kernel's real-time throttling
// let the GUI thread finish posting, close to a second a post, the window
// frozen meanwhile. Ten posts at the pace of GUI events: the loop must use
// a small share of the core (it used about 90 % before).
TEST(h3_uv_runner, a_realtime_loop_woken_on_the_posters_core_does_not_wait_for_the_poster) {
    kf_http3::kf_uv_runner_t rt_runner("h3_rt_post", true);
    same_core_t pin(rt_runner);
    if (!pin.realtime) GTEST_SKIP() << "no real-time priority for the loop thread here";

    std::atomic<int> ran{0};
    const double share = pin.loop_share("h3_rt_post", 10, std::chrono::milliseconds(20),
                                        [&] { EXPECT_TRUE(rt_runner.post([&] { ++ran; })); });
    EXPECT_LT(share, 0.3) << "the loop thread used " << 100 * share << " % of the core";
    EXPECT_TRUE(test::poll_until([&] { return ran.load() == 10; })) << ran.load() << " of 10 posts ran";
}

// The connection timer's delay: the time left rounded up, at once when due,
// but never at once again for an expiry its own callback just handled.
TEST(h3_expiry_delay, a_due_expiry_that_handling_did_not_move_waits_a_millisecond) {
    constexpr ngtcp2_tstamp ms = NGTCP2_MILLISECONDS, now = 1000 * NGTCP2_SECONDS, none = UINT64_MAX;
    struct case_t {
        ngtcp2_tstamp expiry, handled;
        uint64_t delay;
    };
    const case_t cases[] = {
        {now + 5 * ms, none, 5},       {now + 1, none, 1},           {now + 5 * ms + 1, none, 6},
        {now, none, 0},                {now - 3 * ms, none, 0},      // due: at once
        {now - 3 * ms, now - 3 * ms, 1}, {now, now, 1},               // still due after handling: sleep
        {now - 3 * ms, now - 4 * ms, 0},                                // moved, still due: at once
        {now + 2 * ms, now + 2 * ms, 2},                                // moved into the future
    };
    for (const auto& c : cases)
        EXPECT_EQ(kf_http3::expiry_delay_ms(c.expiry, now, c.handled), c.delay)
            << "expiry " << int64_t(c.expiry - now) << " ns from now, handled " << int64_t(c.handled - now);
}

// An open talkback link sends a voice datagram every 10 ms, encoded silence
// included, and the server acknowledges each. Here the peer relays to a
// session nobody else is in, so what it sends back is only its ACKs (now and
// then asking for one of ours, which goes in our next datagram's packet).
// The loop thread should wake once a datagram: its send pass reads what
// waits on the socket, rather than waking again for each ACK (2 a datagram
// before), and neither a pacing time nor a delayed ACK of ours fires a timer
// of its own. Counted as the thread's voluntary context switches (each
// wake-up follows one), which preemption on a loaded machine does not add to.
TEST_F(h3_datagram_test, an_open_link_whose_peer_only_acknowledges_wakes_its_loop_once_a_datagram) {
    ASSERT_TRUE(peer().set({{"relay", true}, {"log_datagrams", false}}));
    connect();
    std::promise<long> tid;
    runner.post([&] { tid.set_value(long(syscall(SYS_gettid))); });
    const std::string status = "/proc/self/task/" + std::to_string(tid.get_future().get()) + "/status";
    auto sleeps = [&] {
        std::ifstream in(status);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atof(line.c_str() + 24);
        return -1.0;
    };
    const std::string bytes = pattern(12, 9);  // the size of an encoded silence packet
    constexpr int datagrams = 150;
    const double before = sleeps();
    ASSERT_GE(before, 0);
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < datagrams; ++i) {
        ASSERT_TRUE(client->send_datagram(bytes.data(), bytes.size()));
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
    }
    ASSERT_TRUE(test::poll_until([&] { return peer().command({{"cmd", "stats"}}).value("datagrams", 0) >= datagrams; }))
        << "the peer did not get them all";
    const double per_datagram = (sleeps() - before) / datagrams;
    EXPECT_LE(per_datagram, 1.5) << "the loop thread woke " << per_datagram << " times a datagram";
    EXPECT_GE(per_datagram, 0.9) << "the count is not the loop thread's";
}

// While reads wait for the send pass, what the peer sends is still read: a
// datagram at the next pass, after which reads follow arrivals again (the
// voice of the other end plays without waiting for our pace); a pass that
// does not come (our datagrams stop) brings reads on arrival back too. The
// client tells the changes through the test hook; each is waited for as an
// event while our datagrams go at a voice pace.
TEST_F(h3_datagram_test, a_peer_datagram_while_reads_wait_is_read_and_reads_follow_arrivals_again) {
    ASSERT_TRUE(peer().set({{"relay", true}, {"log_datagrams", false}}));
    std::mutex mutex;
    std::vector<bool> changes;  // what the hook told, in order
    auto config = test::h3_config("127.0.0.1", peer().port_text());
    config.on_reads_deferred = [&](bool deferred) {
        std::lock_guard<std::mutex> lock(mutex);
        changes.push_back(deferred);
    };
    connect(config);
    auto told = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return changes;
    };
    const std::string bytes = pattern(12, 9);
    auto next = std::chrono::steady_clock::now();
    // Our datagrams at 10 ms until `done` (at most 3 s of them).
    auto send_until = [&](auto done) {
        for (int i = 0; i < 300; ++i) {
            if (done()) return true;
            if (!client->send_datagram(bytes.data(), bytes.size())) return false;
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
        return done();
    };

    // A loaded machine may hold a pass back past its time, which brings reads
    // on arrival back early: each step waits for the state it needs.
    auto waiting = [&] {
        const auto t = told();
        return !t.empty() && t.back();
    };
    ASSERT_TRUE(send_until(waiting)) << "reads never waited for the send pass";
    const size_t before_send = told().size();
    const std::string from_peer = pattern(40, 11);
    ASSERT_EQ(peer().command({{"cmd", "send"}, {"hex", to_hex(from_peer)}}), 1);
    ASSERT_TRUE(send_until([&] { return !sink.datagrams().empty(); })) << "the peer's datagram was not read at a send pass";
    EXPECT_EQ(sink.datagrams(), std::vector<std::string>{from_peer});
    const auto after_read = told();
    ASSERT_GT(after_read.size(), before_send);
    EXPECT_FALSE(after_read[before_send]) << "reads did not follow arrivals again after the datagram";

    ASSERT_TRUE(send_until(waiting)) << "reads did not wait again once only ACKs came";
    // No pass comes now: the read timer takes reads back to arrivals.
    ASSERT_TRUE(test::poll_until([&] { return !waiting(); })) << "reads kept waiting for a pass that never came";
    ASSERT_EQ(peer().command({{"cmd", "send"}, {"hex", to_hex(from_peer)}}), 1);
    EXPECT_TRUE(sink.wait([](test::recording_h3_sink_t& s) { return s.datagrams_.size() == 2; }))
        << "a datagram with no send pass was not read";
    EXPECT_FALSE(waiting()) << "reads waited with no datagram of ours going";
}

// While voice datagrams flow, an expiry before the next one is expected waits
// for it (and so does an ACK the peer asked for), never longer than
// max_expiry_deferral; due expiries, later ones, and any while datagrams do
// not flow (none yet, or a pace slower than max_datagram_period) stay.
TEST(h3_expiry_delay, an_expiry_before_the_next_datagram_waits_for_it) {
    constexpr ngtcp2_tstamp ms = NGTCP2_MILLISECONDS, now = 1000 * NGTCP2_SECONDS, none = UINT64_MAX;
    const ngtcp2_duration margin = kf_http3::datagram_margin, most = kf_http3::max_expiry_deferral;
    struct case_t {
        ngtcp2_tstamp expiry, last_sent;
        ngtcp2_duration period;
        ngtcp2_tstamp result;
    };
    const case_t cases[] = {
        {now + ms / 4, now - 8 * ms, 10 * ms, now + 2 * ms + margin},  // an ACK's delay: waits for the next datagram
        {now + ms, now - 8 * ms, 10 * ms, now + 2 * ms + margin},
        {now + ms / 4, now - ms, 20 * ms, now + ms / 4 + most},      // a slow pace: at most the bound
        {now + 9 * ms + margin, now - ms, 10 * ms, now + 9 * ms + margin},  // not before the next datagram
        {now, now - ms, 10 * ms, now},                                 // due
        {now - 2 * ms, now - ms, 10 * ms, now - 2 * ms},               // overdue
        {now + ms / 4, now - 10 * ms - margin, 10 * ms, now + ms / 4},  // the next datagram is late: no waiting for it
        {now + ms / 4, now - ms, 0, now + ms / 4},                     // one datagram so far: no pace yet
        {now + ms / 4, now - ms, kf_http3::max_datagram_period + 1, now + ms / 4},  // not a voice pace
        {none, now - ms, 10 * ms, none},                               // no expiry
    };
    for (const auto& c : cases)
        EXPECT_EQ(kf_http3::deferred_expiry(c.expiry, now, c.last_sent, c.period), c.result)
            << "expiry " << int64_t(c.expiry - now) << " ns from now, last datagram " << int64_t(c.last_sent - now)
            << " ns, period " << c.period;
}
