// The driver-model back-end on a JACK server of the test's own.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <jack/jack.h>
#include <jack/thread.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "asio_fixture.h"
#include "support/captured_log.h"
#include "support/hang_watch.h"
#include "support/jack_server.h"
#include "support/jack_slowdown.h"
#include "support/temp_dir.h"
#include "platform/jack/audio_driver.h"
#include "platform/jack/jack_cancel_guard.h"
#include "platform/jack/jack_thread_start.h"

extern char** environ;

namespace {

using asio_test::manual_loop_t;
using asio_test::recording_client_t;
using asio_test::recording_sink_t;

// The sink's notices less overload notices: on a loaded machine (or under a
// sanitizer) blocks may come late enough for one at any point of a run, and
// the tests here look at other notices.
std::vector<unsigned> notices(recording_sink_t& sink) {
    auto whats = sink.whats();
    whats.erase(std::remove(whats.begin(), whats.end(), unsigned(adcf_overload)), whats.end());
    return whats;
}

// What the process writes to its stderr for the life of the object.
class captured_stderr_t {
public:
    captured_stderr_t() {
        fflush(stderr);
        file_ = tmpfile();
        saved_ = dup(STDERR_FILENO);
        if (file_ != nullptr) dup2(fileno(file_), STDERR_FILENO);
    }
    ~captured_stderr_t() {
        restore();
        if (file_ != nullptr) fclose(file_);
    }
    std::string text() {
        restore();
        std::string s;
        if (file_ == nullptr) return s;
        rewind(file_);
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, file_)) > 0) s.append(buf, n);
        return s;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    FILE* file_ = nullptr;
    int saved_ = -1;
};

// Without a server, libjack's own complaints go to the log, not to the
// terminal of a user who has no JACK.
TEST(asio_jack, no_server_gives_an_empty_list) {
    test::scoped_env_t env("JACK_DEFAULT_SERVER", "veltrano-asio-nobody-" + std::to_string(getpid()));
    test::captured_log_t log;
    captured_stderr_t err;
    manual_loop_t loop;
    auto adm = asio_test::jack_manager(loop);
    EXPECT_TRUE(asio::list_devices(adm).empty());
    EXPECT_EQ(asio::default_device(adm, false), nullptr);
    const std::string written = err.text();
    EXPECT_EQ(written.find("Cannot connect"), std::string::npos) << written;
    EXPECT_EQ(written.find("jack server is not running"), std::string::npos) << written;
    EXPECT_NE(log.text().find("libjack - "), std::string::npos) << log.text();
}

// libjack gives the message thread it starts at a process's first client
// open about a second to run; on a machine too busy for that it gives up and
// frees what the thread was started on while the thread is still to run,
// and the thread then crashed the process in libjack when it got its turn
// (a device list while the tests' servers came and went, on a loaded
// machine). The test's spawn holds each thread libjack starts as such a
// machine does: until the device list has returned, or for 1.5 s at most
// (past libjack's wait, which is real time and cannot be given a clock).
namespace late_start {

std::mutex mutex;
std::condition_variable go;
bool released = false;
std::atomic<int> spawned{0}, ended{0};

struct start_t {
    void* (*routine)(void*);
    void* arg;
};

void* late(void* p) {
    const start_t start = *static_cast<start_t*>(p);
    delete static_cast<start_t*>(p);
    {
        std::unique_lock<std::mutex> lock(mutex);
        go.wait_for(lock, std::chrono::milliseconds(1500), [] { return released; });
    }
    // libjack's threads end in pthread_exit, which unwinds through here.
    struct count_end_t {
        ~count_end_t() { ++ended; }
    } count_end;
    return start.routine(start.arg);
}

int spawn(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg) {
    ++spawned;
    return pthread_create(thread, attr, &late, new start_t{routine, arg});
}

}  // namespace late_start

TEST(asio_jack, a_thread_libjack_starts_late_runs_while_what_it_was_started_on_lives) {
    test::scoped_env_t env("JACK_DEFAULT_SERVER", "veltrano-asio-nobody-" + std::to_string(getpid()));
    test::captured_log_t log;
    manual_loop_t loop;
    auto adm = asio_test::jack_manager(loop);
    // The spawn both under the driver's creator and as libjack's own, as
    // though the driver had chosen none.
    jack_set_spawn_for_tests(&late_start::spawn);
    jack_set_thread_creator(&late_start::spawn);
    EXPECT_TRUE(asio::list_devices(adm).empty());
    {
        std::lock_guard<std::mutex> lock(late_start::mutex);
        late_start::released = true;
    }
    late_start::go.notify_all();
    jack_set_spawn_for_tests(nullptr);
    jack_set_thread_creator(&pthread_create);
    // A thread libjack gave up on would run now, on freed memory. The
    // list's client is closed: libjack has ended every thread it started.
    EXPECT_GE(late_start::spawned.load(), 1);
    EXPECT_EQ(late_start::ended.load(), late_start::spawned.load());
    EXPECT_EQ(log.count("cannot start thread"), 0u) << log.text();
}

using asio_jack_server = asio_test::jack_fixture_t;

// libjack cannot start a thread (a machine too loaded to give it one in
// time): a client open fails as it does on a server too busy to answer.
int refuse_thread(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

TEST_F(asio_jack_server, server_as_a_device_from_start_to_shutdown) {
    recording_sink_t sink;
    adm->subscribers.subscribe(&sink);

    const auto list = wait_for_list();
    ASSERT_EQ(list.size(), 1u) << server.log();
    auto d = list[0];
    EXPECT_EQ(asio::ad_name(d), server.name());
    EXPECT_EQ(asio::ad_num_input_channels(d), 2);
    EXPECT_EQ(asio::ad_num_output_channels(d), 2);
    EXPECT_TRUE(asio::ad_is_available(d));
    EXPECT_EQ(asio::ad_sample_rate(d), 48000);
    EXPECT_EQ(asio::ad_sample_rates(d), (std::vector<double>{48000}));
    EXPECT_EQ(asio::ad_buffer_sizes(d), (std::vector<int>{256}));
    EXPECT_EQ(asio::ad_buffer_size(d), 256);
    EXPECT_TRUE(asio::ad_set_sample_rate(d, 48000));

    // From its fifth block on, a block on the server's thread allocates
    // nothing, in the driver, the back-end or the client.
    recording_client_t client(0.125f);
    client.realtime_from = 5;
    client.realtime_to = 25;
    {
        test::alloc_probe_t probe;
        ASSERT_TRUE(asio::ad_start(d, &client));
        EXPECT_FALSE(asio::ad_set_sample_rate(d, 44100));  // the server has one rate
        ASSERT_TRUE(wait_for([&] { return client.count() >= 25; })) << client.count();
        EXPECT_EQ(probe.count(), 0u) << probe.report();
    }
    {
        std::lock_guard<std::mutex> lock(client.mutex);
        EXPECT_EQ(client.last_frames, 256);
        EXPECT_EQ(client.last_inputs, 2u);
        EXPECT_EQ(client.last_outputs, 2u);
        EXPECT_GT(client.input_time.host_time, 0u);
        EXPECT_EQ(client.input_time.host_den, 1u);
        EXPECT_EQ(client.input_time.position_num, 1000000u);
        EXPECT_EQ(client.input_time.position_den, 48u);
        EXPECT_GT(client.input_time.position, 0u);
        EXPECT_EQ(client.output_time.position, client.input_time.position);
    }
    loop.run();
    sink.clear();

    // Another client changes the server's buffer size: the driver tells the
    // subscribers that size and list changed.
    {
        jack_status_t status{};
        const auto options = static_cast<jack_options_t>(JackNoStartServer | JackServerName);
        jack_client_t* other = jack_client_open("veltrano-test", options, &status, server.name().c_str());
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(jack_set_buffer_size(other, 128), 0);
        jack_client_close(other);
    }
    ASSERT_TRUE(wait_for([&] { return !notices(sink).empty(); }));
    EXPECT_EQ(notices(sink)[0], static_cast<unsigned>(adcf_buffer_size | adcf_buffer_sizes));
    EXPECT_TRUE(asio::ad_set_buffer_size(d, 128));  // what a subscriber does: restart with the new size
    EXPECT_EQ(asio::ad_buffer_size(d), 128);
    const int before = client.count();
    ASSERT_TRUE(wait_for([&] { return client.count() >= before + 10; }));
    {
        std::lock_guard<std::mutex> lock(client.mutex);
        EXPECT_EQ(client.last_frames, 128);
    }
    loop.run();
    sink.clear();

    // A list that misses the server while the device runs on it (its client
    // was not taken in time) lets the device be: the driver runs on.
    jack_set_spawn_for_tests(&refuse_thread);
    const auto missed = asio::list_devices(adm);
    jack_set_spawn_for_tests(nullptr);
    EXPECT_EQ(missed, list);
    EXPECT_EQ(log.count("list_devices - the driver list missed the running device {" + server.name() + "}"), 1u)
        << log.text();
    {
        const int before = client.count();
        ASSERT_TRUE(wait_for([&] { return client.count() >= before + 10; }));
    }
    EXPECT_EQ(asio::list_devices(adm), list);

    // The server goes away: the driver asks for a reset, the restart on the
    // GUI loop fails and the device is reported unavailable. A list before
    // the restart ran lets the device go, and the client it opens does not
    // leave the driver's client to libjack (which frees it at that open, and
    // the restart then stopped a freed client).
    server.stop();
    ASSERT_TRUE(test::poll_until([&] { return log.count("on_shutdown - server " + server.name() + " went away") > 0; },
                                 std::chrono::seconds(10)))
        << log.text();
    EXPECT_TRUE(asio::list_devices(adm).empty());
    ASSERT_TRUE(wait_for([&] { return !asio::ad_is_available(d); }));
    ASSERT_TRUE(wait_for([&] { return !notices(sink).empty(); }));
    EXPECT_EQ(notices(sink)[0], adcf_availability);
    EXPECT_FALSE(d->started);
    asio::ad_stop_sync(d, &client);
    EXPECT_TRUE(asio::list_devices(adm).empty());
    adm->subscribers.unsubscribe(&sink);
    loop.run();
}

// The server is killed under a started device and started again under its
// name: the device stays listed while the server is gone, and takes up its
// waiting client again by itself once the server is back, with no list or
// probe of anyone's. Its look for the server, once a second, keeps libjack's
// complaints at debug level.
// A driver is let go while other programs' clients come and go on its
// server (a script that asks the server what runs, a patchbay): the client
// is closed at once after a burst of such notices that its notification
// thread, slowed as on a busy machine, is still handling. libjack's close
// cancels that thread, and a cancel inside its handling of a client's coming
// or going left a libjack mutex locked for good: the close waited on it
// forever (the program hung after a restart of its server, in the mixer's
// restart of the device that was found again).
TEST_F(asio_jack_server, a_client_closed_while_other_clients_come_and_go_is_closed_in_a_safe_place) {
#if defined(__SANITIZE_THREAD__)
    // The notices of clients coming and going are read from shared memory
    // the server wrote before it sent them, an order the race detector
    // cannot see: it reports libjack's reads as races.
    GTEST_SKIP() << "libjack's shared memory is invisible to ThreadSanitizer";
#endif
    constexpr int rounds = 40;
    ASSERT_FALSE(wait_for_list().empty()) << server.log();
    const test::jack_threads_noted_t noted;
    test::hang_watch_t watch(std::chrono::seconds(60), [&] { return log.text(); });
    std::atomic<int> comings{0};  // other clients that came and went
    std::jthread churn([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            server.tool({"jack_lsp"});
            ++comings;
        }
    });
    auto registry = jack_driver_registry();
    for (int round = 1; round <= rounds; ++round) {
        watch.beat("round " + std::to_string(round));
        int error = 0;
        auto driver = registry->load(server.name(), error);
        ASSERT_TRUE(driver);
        ASSERT_TRUE(driver->init()) << log.text() << server.log();
        {
            // More clients come and go while the thread is slowed.
            const test::jack_slowdown_t slowdown;
            const int from = comings.load();
            ASSERT_TRUE(test::poll_until([&] { return comings.load() >= from + 4; })) << server.log();
        }
        driver.reset();
    }
    EXPECT_EQ(log.count("still busy after"), 0u) << log.text();
}

TEST_F(asio_jack_server, a_device_in_use_when_its_server_went_away_plays_again_when_it_is_back) {
    recording_sink_t sink;
    adm->subscribers.subscribe(&sink);
    const auto list = wait_for_list();
    ASSERT_FALSE(list.empty()) << server.log();
    auto d = list[0];
    const int id = asio::device_id(d);
    recording_client_t client(0.125f);
    ASSERT_TRUE(asio::ad_start(d, &client)) << log.text();
    ASSERT_TRUE(wait_for([&] { return client.count() >= 5; }));
    loop.run();
    sink.clear();

    server.stop();
    ASSERT_TRUE(test::poll_until([&] {
        loop.run();
        return !d->started.load() && !asio::ad_is_available(d);
    }, test::server_start_limit)) << log.text();
    // A list while the server is gone keeps the device and its id.
    ASSERT_EQ(asio::list_devices(adm), list);
    EXPECT_EQ(asio::device_by_id(adm, id), d);

    // The looks that find no server say so at debug level only: the lines of
    // libjack's at `level`.
    const auto complaints = [&](const char* level) {
        size_t n = 0;
        const std::string text = log.text();
        const std::string needle = "libjack - Cannot connect to server socket";
        for (size_t end = 0, start = 0; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            const std::string line = text.substr(start, end - start);
            const bool at_level = line.find(std::string(" ") + level + " ") != std::string::npos;
            if (at_level && line.find(needle) != std::string::npos) ++n;
        }
        return n;
    };
    const size_t loud = complaints("msg"), quiet = complaints("dbg");
    ASSERT_TRUE(test::poll_until([&] { return complaints("msg") + complaints("dbg") >= loud + quiet + 3; },
                                 test::server_start_limit))
        << log.text();
    EXPECT_EQ(complaints("msg"), loud) << log.text();

    const int before = client.count();
    ASSERT_TRUE(server.start()) << server.log();
    ASSERT_TRUE(test::poll_until([&] {
        loop.run();
        return asio::ad_is_available(d) && client.count() >= before + 10;
    }, test::server_start_limit)) << log.text() << server.log();
    EXPECT_TRUE(d->started.load());
    const auto whats = notices(sink);
    EXPECT_EQ(std::count(whats.begin(), whats.end(), unsigned(adcf_availability)), 2);
    EXPECT_EQ(log.count("resync_device - device: {" + server.name() + "}, " + server.name() + " lost while in use"), 1u)
        << log.text();
    EXPECT_EQ(log.count("find_lost_device - device: {" + server.name() + "}, " + server.name() + " found again"), 1u)
        << log.text();
    EXPECT_EQ(asio::list_devices(adm), list);
    asio::ad_stop_sync(d, &client);
    adm->subscribers.unsubscribe(&sink);
    loop.run();
}

// libjack gives a client's new process thread about a second to start and
// fails jack_activate when it has not; on a loaded machine the thread starts
// later still, on whatever the client is by then. A thread creator of the
// test's holds the first threads libjack starts (as an overloaded machine
// does) until the driver is gone: a held thread must not run on the closed
// client (it did, and crashed the test process, once in about a hundred runs
// on a loaded machine), and a start whose first thread was late activates
// again rather than failing the device (it failed the device's start under
// load).
namespace held_start {

constexpr int most = 8;
std::atomic<int> to_hold{0};  // threads still to hold
std::atomic<int> held{0}, ran{0};
int gate[2] = {-1, -1};

struct start_t {
    void* (*routine)(void*);
    void* arg;
};
start_t starts[most];  // the threads held, by the order they were held

// Uninstrumented: a thread cancelled in its read leaves no poisoned frame
// for the sanitizer to find when the thread ends.
JACK_CANCELLABLE_FRAME void* hold(void* p) {
    static char c = 0;
    const start_t start = *static_cast<start_t*>(p);
    while (read(gate[0], &c, 1) < 0 && errno == EINTR) {
    }
    ++ran;
    return start.routine(start.arg);
}

int create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg) {
    if (to_hold.load() == 0 || held.load() == most) return pthread_create(thread, attr, routine, arg);
    --to_hold;
    start_t* start = &starts[held++];
    *start = start_t{routine, arg};
    return pthread_create(thread, attr, &hold, start);
}

}  // namespace held_start

TEST_F(asio_jack_server, a_process_thread_that_starts_after_the_activation_gave_up_never_runs_on_a_closed_client) {
    struct case_t {
        int late;       // process threads held (libjack's wait runs out)
        bool started;   // the driver's start succeeds
        int attempts;   // activation attempts logged as failed
    };
    // The driver tries three times: one late thread is got over, a
    // server too loaded for every attempt fails the start.
    for (const case_t c : {case_t{1, true, 1}, case_t{held_start::most, false, 3}}) {
        SCOPED_TRACE(c.late);
        held_start::held = 0;
        held_start::ran = 0;
        ASSERT_EQ(pipe(held_start::gate), 0);
        test::captured_log_t log;
        auto registry = jack_driver_registry();
        int error = 0;
        auto driver = registry->load(server.name(), error);
        ASSERT_NE(driver, nullptr);
        ASSERT_TRUE(wait_for([&] { return driver->init(); })) << server.log();
        jack_set_thread_creator(&held_start::create);
        held_start::to_hold = c.late;
        const int started = driver->start();
        held_start::to_hold = 0;
        jack_set_thread_creator(&pthread_create);
        EXPECT_EQ(started == drv_ok, c.started) << log.text();
        EXPECT_EQ(held_start::held.load(), c.attempts);
        EXPECT_EQ(log.count("jack_driver_t, activate - attempt"), size_t(c.attempts)) << log.text();
        if (started == drv_ok) {
            EXPECT_EQ(driver->stop(), drv_ok);
        }
        driver.reset();
        // The held threads may go now: on a closed client they would crash here.
        close(held_start::gate[1]);
        EXPECT_EQ(held_start::ran.load(), 0) << "a late thread was left to run";
        close(held_start::gate[0]);

        // The server is fine and a new driver starts.
        auto again = registry->load(server.name(), error);
        ASSERT_NE(again, nullptr);
        ASSERT_TRUE(again->init());
        EXPECT_EQ(again->start(), drv_ok);
        EXPECT_EQ(again->stop(), drv_ok);
    }
}

// Another program on the test's server (jack_thru, "veltrano-test-peer",
// in a process of its own), its first ports connected to the program's first
// input and first output. It lives outside the test's process on purpose: a
// client whose server went away stays allocated in libjack, and the process's
// next jack_client_open (the program reopening its device) closes and deletes
// it while that client's own threads may still be ending (a crash once in
// about a hundred runs on a loaded machine). jack_thru ends with its server.
class patch_peer_t {
public:
    explicit patch_peer_t(test::jack_server_t& server) : server_(server), process_(spec(server.name())) {}

    // True once its ports are on the server.
    bool ok() { return !gone() && !ends_of("veltrano-test-peer:output_1").empty(); }
    // True once its process ended (with its server).
    bool gone() { return process_.ended(); }
    bool connect() {
        return server_.tool({"jack_connect", "veltrano-test-peer:output_1", "veltrano:in_1"}) == 0 &&
               server_.tool({"jack_connect", "veltrano:out_1", "veltrano-test-peer:input_1"}) == 0;
    }
    bool connected() {
        const auto has = [](const std::vector<std::string>& ends, const std::string& end) {
            return std::find(ends.begin(), ends.end(), end) != ends.end();
        };
        return has(ends_of("veltrano-test-peer:output_1"), "veltrano:in_1") &&
               has(ends_of("veltrano-test-peer:input_1"), "veltrano:out_1");
    }

private:
    static test::child_spec_t spec(const std::string& server) {
        test::child_spec_t s;
        s.argv = {"jack_thru", "veltrano-test-peer", server};
        s.env["JACK_NO_START_SERVER"] = "1";
        return s;
    }

    // `port` (when it exists) and the ports connected to it, from jack_lsp -c.
    std::vector<std::string> ends_of(const std::string& port) {
        std::string out;
        if (server_.tool({"jack_lsp", "-c", port}, &out) != 0) return {};
        std::vector<std::string> ends;
        bool in_port = false;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            const bool indented = !line.empty() && line[0] == ' ';
            if (!indented) {
                in_port = line == port;
                if (in_port) ends.push_back(line);
            } else if (in_port) {
                ends.push_back(line.substr(line.find_first_not_of(' ')));
            }
        }
        return ends;
    }

    test::jack_server_t& server_;
    test::child_process_t process_;
};

TEST_F(asio_jack_server, connections_made_to_the_programs_ports_survive_a_restart_and_the_server_coming_back) {
    recording_sink_t sink;
    adm->subscribers.subscribe(&sink);
    auto device = [&]() -> std::shared_ptr<asio::ad_cx_t> {
        const auto list = wait_for_list();
        EXPECT_FALSE(list.empty()) << server.log();
        return list.empty() ? nullptr : list[0];
    };
    auto d = device();
    ASSERT_NE(d, nullptr);
    recording_client_t client(0.125f);
    ASSERT_TRUE(asio::ad_start(d, &client));
    ASSERT_TRUE(wait_for([&] { return client.count() >= 5; }));

    // A patchbay connects another program to the program's ports.
    auto first = std::make_unique<patch_peer_t>(server);
    {
        patch_peer_t& peer = *first;
        ASSERT_TRUE(wait_for([&] { return peer.ok(); })) << "the other program did not come up";
        ASSERT_TRUE(peer.connect());
        ASSERT_TRUE(wait_for([&] { return peer.connected(); }));

        // A buffer-size change restarts the device: the connections stay.
        loop.run();
        sink.clear();
        EXPECT_EQ(server.set_buffer_size(128), 0);
        ASSERT_TRUE(wait_for([&] { return !notices(sink).empty(); }));
        ASSERT_TRUE(asio::ad_set_buffer_size(d, 128));
        const int before = client.count();
        ASSERT_TRUE(wait_for([&] { return client.count() >= before + 5; }));
        EXPECT_TRUE(wait_for([&] { return peer.connected(); })) << "the restart dropped the other program's connections";
    }

    // The server goes and comes back; the other program is there again
    // before the device starts: its connections are made again.
    server.stop();
    ASSERT_TRUE(wait_for([&] { return !asio::ad_is_available(d); }));
    asio::ad_stop_sync(d, &client);
    ASSERT_TRUE(wait_for([&] { return first->gone(); }));
    first.reset();
    loop.run();
    ASSERT_TRUE(server.start()) << server.log();
    std::unique_ptr<patch_peer_t> peer;
    ASSERT_TRUE(wait_for([&] {
        // Started again until the new server takes it.
        if (!peer || peer->gone()) peer = std::make_unique<patch_peer_t>(server);
        return peer->ok();
    })) << server.log();
    auto again = device();
    ASSERT_NE(again, nullptr);
    recording_client_t client2(0.125f);
    ASSERT_TRUE(asio::ad_start(again, &client2));
    ASSERT_TRUE(wait_for([&] { return client2.count() >= 5; }));
    EXPECT_TRUE(wait_for([&] { return peer->connected(); })) << "the connections were not made again";
    asio::ad_stop_sync(again, &client2);
    adm->subscribers.unsubscribe(&sink);
    loop.run();
}

}  // namespace
