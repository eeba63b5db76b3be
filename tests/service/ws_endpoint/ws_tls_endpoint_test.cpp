// The TLS WebSocket endpoint itself against the local test service: the
// connection state it reports from any thread, and its real-time lane
// (frames in order, frames of a connection that is gone, the count of bytes
// not yet written, a batch in one socket write).
#include "service/tx_fixture.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "foundation/text.h"
#include "service/ws_endpoint/ws_tls_endpoint.h"
#include "support/alloc_probe.h"

namespace tx_test {
namespace {

// The service got a text of type `first`, the binary `bin`, then a text of
// type `second`, in that order.
void expect_text_binary_text(test::test_service_t& service, const std::vector<uint8_t>& bin,
                             const std::string& first = "first", const std::string& second = "second") {
    ASSERT_TRUE(wait_log(service, [](const std::vector<json>& r) { return text_types(r).size() >= 2; }));
    const auto records = p2s_log(service);
    std::vector<std::string> kinds;
    for (const auto& r : records)
        if (r["kind"] == "ws_text" || r["kind"] == "ws_binary") kinds.push_back(r["kind"]);
    EXPECT_EQ(kinds, (std::vector<std::string>{"ws_text", "ws_binary", "ws_text"}));
    EXPECT_EQ(text_types(records), (std::vector<std::string>{first, second}));
    for (const auto& r : records)
        if (r["kind"] == "ws_binary") { EXPECT_EQ(shared::base64_decode_bytes(r["data_b64"]), bin); }
}

// An endpoint with handlers that record the open and close and let the test
// wait for them.
class endpoint_test : public tx_client_test_t {
protected:
    void SetUp() override {
        tx_client_test_t::SetUp();
        ws_endpoint_handlers_t h;
        h.on_open = [this](const ws_hdl_t& hdl) { note("open", hdl); };
        h.on_close = [this](const ws_hdl_t& hdl) { note("close", hdl); };
        h.on_fail = [this](const ws_hdl_t& hdl) { note("fail", hdl); };
        endpoint_ = std::make_unique<ws_tls_endpoint_t>(std::move(h));
    }
    void TearDown() override {
        endpoint_.reset();
        tx_client_test_t::TearDown();
    }

    std::string url() const {
        return "wss://" + p2s_service().host_port() + "/connections/p2s/sess0123456789abcdef/out0123456789";
    }
    ws_headers_t headers() const {
        return {{"Authorization", "Bearer " + good_token},
                {"VT-Plugin-Version", "867"},
                {"VT-Machine-Id", "m"},
                {"VT-Pid", "1"},
                {"VT-Can-Video", "1"}};
    }
    bool wait_event(const std::string& what) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 20s, [&] { return std::find(events_.begin(), events_.end(), what) != events_.end(); });
    }
    // The state the endpoint reported inside each handler.
    std::vector<std::pair<std::string, ws_state_e>> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    std::unique_ptr<ws_tls_endpoint_t> endpoint_;

private:
    void note(const std::string& what, const ws_hdl_t& hdl) {
        const ws_state_e s = endpoint_->state(hdl);
        {
            std::lock_guard lock(mutex_);
            events_.push_back(what);
            seen_.emplace_back(what, s);
        }
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
    std::vector<std::pair<std::string, ws_state_e>> seen_;
};

TEST_F(endpoint_test, state_follows_the_connection_from_any_thread) {
    ws_hdl_t none;
    EXPECT_EQ(endpoint_->state(none), ws_state_e::none);
    ws_hdl_t hdl;
    ASSERT_FALSE(endpoint_->connect(url(), headers(), hdl));
    EXPECT_EQ(endpoint_->state(hdl), ws_state_e::connecting);  // nothing runs before the I/O thread
    endpoint_->start_io_thread("ws_test");
    ASSERT_TRUE(wait_event("open"));
    EXPECT_EQ(endpoint_->state(hdl), ws_state_e::open);
    EXPECT_FALSE(endpoint_->close(hdl, 1000, "done"));
    // The I/O thread may finish the closing handshake before this looks.
    const ws_state_e after_close = endpoint_->state(hdl);
    EXPECT_TRUE(after_close == ws_state_e::closing || after_close == ws_state_e::closed)
        << static_cast<int>(after_close);
    ASSERT_TRUE(wait_event("close"));
    EXPECT_EQ(endpoint_->state(hdl), ws_state_e::closed);
    const auto s = seen();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0], std::make_pair(std::string("open"), ws_state_e::open));
    EXPECT_EQ(s[1], std::make_pair(std::string("close"), ws_state_e::closed));

    // A refused upgrade: connecting, then closed in the fail handler.
    ASSERT_TRUE(service().set("p2s_refuse_token", true));
    ws_hdl_t refused;
    ASSERT_FALSE(endpoint_->connect(url(), headers(), refused));
    ASSERT_TRUE(wait_event("fail"));
    EXPECT_EQ(endpoint_->state(refused), ws_state_e::closed);
    EXPECT_EQ(seen().back(), std::make_pair(std::string("fail"), ws_state_e::closed));
}

TEST_F(endpoint_test, lane_frames_go_out_in_order_and_are_counted_until_written) {
    ASSERT_TRUE(service().set("p2s_keep_data", true));
    ws_hdl_t hdl;
    std::atomic<uint64_t> live_tag{1};
    std::atomic<int> wakes{0};
    endpoint_->open_lane(
        1 << 20, [&](uint64_t tag) { return tag == live_tag.load() ? hdl : ws_hdl_t(); },
        [&] { wakes.fetch_add(1); });
    ASSERT_FALSE(endpoint_->connect(url(), headers(), hdl));
    endpoint_->start_io_thread("ws_test");
    ASSERT_TRUE(wait_event("open"));

    // Frames of a tag the owner no longer knows are dropped, and their
    // bytes leave the count.
    const std::string stale = "stale";
    ASSERT_TRUE(endpoint_->lane_push(7, ws_frame_kind_e::text, stale.data(), stale.size()));
    EXPECT_EQ(endpoint_->lane_pending_bytes(), stale.size());

    test::alloc_probe_t probe;
    std::vector<uint8_t> bin(3000);
    for (size_t i = 0; i < bin.size(); ++i) bin[i] = static_cast<uint8_t>(i * 7);
    const std::string first = R"({"message_type":"first"})", second = R"({"message_type":"second"})";
    {
        test::realtime_scope_t rt;
        ws_frame_batch_t batch;
        batch.add(first.size());
        batch.add(bin.size());
        batch.add(second.size());
        EXPECT_TRUE(endpoint_->lane_fits(batch));
        EXPECT_TRUE(endpoint_->lane_push(1, ws_frame_kind_e::text, first.data(), first.size()));
        EXPECT_TRUE(endpoint_->lane_push(1, ws_frame_kind_e::binary, bin.data(), bin.size()));
        EXPECT_TRUE(endpoint_->lane_push(1, ws_frame_kind_e::text, second.data(), second.size()));
        endpoint_->lane_wake();
        endpoint_->lane_wake();  // one wake outstanding is enough
    }
    EXPECT_EQ(probe.count(), 0u) << probe.report();

    ASSERT_NO_FATAL_FAILURE(expect_text_binary_text(service(), bin));
    // Written: nothing is counted any more (the stale frame included).
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (endpoint_->lane_pending_bytes() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    EXPECT_EQ(endpoint_->lane_pending_bytes(), 0u);
    EXPECT_GE(wakes.load(), 1);

    // Without a lane nothing is taken.
    ws_tls_endpoint_t bare{ws_endpoint_handlers_t{}};
    EXPECT_FALSE(bare.lane_push(1, ws_frame_kind_e::text, first.data(), first.size()));
    EXPECT_FALSE(bare.lane_fits(ws_frame_batch_t{}));
    bare.lane_wake();
    EXPECT_EQ(bare.lane_pending_bytes(), 0u);
}


// A frame coded in place goes out between the copied frames pushed around
// it, unmasked by the service into the bytes the producer meant, counted
// until written; the producer's calls allocate nothing; a frame of a
// connection that is gone and a frame given back return their buffer, and
// a buffer comes back from each use with a fresh masking key.
TEST_F(endpoint_test, frames_coded_in_place_go_out_in_order_and_come_back) {
    ASSERT_TRUE(service().set("p2s_keep_data", true));
    ws_hdl_t hdl;
    endpoint_->open_lane(1 << 20, [&](uint64_t tag) { return tag == 1 ? hdl : ws_hdl_t(); }, {});
    ASSERT_FALSE(endpoint_->connect(url(), headers(), hdl));
    endpoint_->start_io_thread("ws_test");
    ASSERT_TRUE(wait_event("open"));

    std::vector<uint8_t> bin(3001);
    for (size_t i = 0; i < bin.size(); ++i) bin[i] = static_cast<uint8_t>(i * 13 + (i >> 8));
    const size_t room = bin.size() + 16;
    // The first ask only tells the I/O thread the size; it makes the
    // buffers at its next look.
    ws_lane_frame_t f;
    EXPECT_FALSE(endpoint_->lane_take_frame(room, f));
    EXPECT_EQ(f.slot, -1);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The I/O thread makes the buffers one after another once asked for the
    // size: wait until the two taken below at once are there.
    std::vector<ws_lane_frame_t> held;
    while (held.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        ws_lane_frame_t one;
        if (endpoint_->lane_take_frame(room, one)) {
            held.push_back(one);
            continue;
        }
        endpoint_->lane_wake();
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(held.size(), 2u);
    for (auto& h : held) {
        ASSERT_GE(h.capacity, room);
        endpoint_->lane_give_back(h);
        EXPECT_EQ(h.slot, -1);
    }

    const std::string first = R"({"message_type":"first"})", second = R"({"message_type":"second"})";
    uint8_t used_mask[4] = {};
    test::alloc_probe_t probe;
    {
        test::realtime_scope_t rt;
        EXPECT_TRUE(endpoint_->lane_push(1, ws_frame_kind_e::text, first.data(), first.size()));
        ASSERT_TRUE(endpoint_->lane_take_frame(room, f));
        std::memcpy(used_mask, f.mask, 4);
        for (size_t i = 0; i < bin.size(); ++i) f.data[i] = bin[i] ^ f.mask[i % 4];
        EXPECT_TRUE(endpoint_->lane_push_frame(1, f, bin.size()));
        EXPECT_EQ(f.slot, -1);
        EXPECT_TRUE(endpoint_->lane_push(1, ws_frame_kind_e::text, second.data(), second.size()));
        // A frame whose connection is gone is dropped.
        ASSERT_TRUE(endpoint_->lane_take_frame(room, f));
        EXPECT_TRUE(endpoint_->lane_push_frame(7, f, 100));
        EXPECT_EQ(endpoint_->lane_pending_bytes(), first.size() + bin.size() + second.size() + 100);
        endpoint_->lane_wake();
    }
    EXPECT_EQ(probe.count(), 0u) << probe.report();

    ASSERT_NO_FATAL_FAILURE(expect_text_binary_text(service(), bin));
    while (endpoint_->lane_pending_bytes() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    EXPECT_EQ(endpoint_->lane_pending_bytes(), 0u);

    // Every buffer is back (a lane of 1 MiB keeps eight of this size), none
    // with the key the sent frame used.
    std::vector<ws_lane_frame_t> all;
    while (std::chrono::steady_clock::now() < deadline) {
        ws_lane_frame_t one;
        if (!endpoint_->lane_take_frame(room, one)) {
            if (all.size() == 8) break;
            std::this_thread::sleep_for(2ms);  // a buffer the library is still letting go
            continue;
        }
        all.push_back(one);
    }
    ASSERT_EQ(all.size(), 8u);
    for (auto& one : all) {
        EXPECT_NE(std::memcmp(one.mask, used_mask, 4), 0);
        endpoint_->lane_give_back(one);
    }

    // Without a lane nothing is taken.
    ws_tls_endpoint_t bare{ws_endpoint_handlers_t{}};
    EXPECT_FALSE(bare.lane_take_frame(16, f));
    EXPECT_FALSE(bare.lane_push_frame(1, f, 16));
    bare.lane_give_back(f);
}

// While frames keep coming the I/O thread watches the lane on its own timer,
// so the producer's wakes cost nothing; once parked, a wake brings it back.
// Either way no frame is lost or reordered, however the wakes and the
// parking cross.
TEST_F(endpoint_test, lane_producer_wakes_only_a_parked_io_thread) {
    struct case_t {
        const char* name;
        ws_lane_timing_t timing;
        bool watched;  // never parks while the test runs
    };
    const case_t cases[] = {
        {"watching", {std::chrono::microseconds(500), std::chrono::hours(1)}, true},
        {"parking at once", {std::chrono::microseconds(500), std::chrono::milliseconds(0)}, false},
    };
    constexpr int blocks = 20;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> open{false};
        ws_endpoint_handlers_t h;
        h.on_open = [&](const ws_hdl_t&) { open = true; };
        ws_tls_endpoint_t ep(std::move(h));
        ws_hdl_t hdl;
        ep.open_lane(1 << 20, [&](uint64_t) { return hdl; }, {}, c.timing);
        ASSERT_FALSE(ep.connect(url(), headers(), hdl));
        ep.start_io_thread("ws_test");
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!open && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
        ASSERT_TRUE(open);

        std::vector<std::string> expected;
        for (int b = 0; b < blocks; ++b) {
            const std::string text = R"({"message_type":")" + std::string(c.name) + " " + std::to_string(b) + "\"}";
            expected.push_back(std::string(c.name) + " " + std::to_string(b));
            ASSERT_TRUE(ep.lane_push(1, ws_frame_kind_e::text, text.data(), text.size()));
            ep.lane_wake();
            // Each block written before the next: the parking case parks
            // in between whenever its timer gets there first.
            while (ep.lane_pending_bytes() != 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(wait_log(service(), [&](const std::vector<json>& r) {
            std::vector<std::string> mine;
            for (const auto& t : text_types(r))
                if (t.rfind(c.name, 0) == 0) mine.push_back(t);
            return mine.size() >= expected.size();
        }));
        std::vector<std::string> seen;
        for (const auto& t : text_types(p2s_log(service())))
            if (t.rfind(c.name, 0) == 0) seen.push_back(t);
        EXPECT_EQ(seen, expected);
        if (c.watched) {
            EXPECT_EQ(ep.lane_wake_count(), 1u);
        }
        ep.stop();
        ep.join_io_thread();
    }
}

// A wake asked for while the I/O thread takes its last look before parking
// finds it still looking, so nothing is written to wake it: the wake handler
// must still run once more, or what the wake was for (the transmitter's drop
// warning) waits for a wake that may never come.
TEST_F(endpoint_test, a_wake_asked_for_during_the_last_look_before_parking_runs_the_handler) {
    std::atomic<int> calls{0};
    std::atomic<int> due{0};
    std::atomic<int> handled{0};
    ws_tls_endpoint_t ep{ws_endpoint_handlers_t{}};
    // Parks at the first look with nothing queued. The handler's second run
    // is that look; it asks for a wake there, as a producer on another
    // thread may at that moment.
    ep.open_lane(
        1 << 16, [](uint64_t) { return ws_hdl_t{}; },
        [&] {
            const int n = ++calls;
            if (due.exchange(0) > 0) ++handled;
            if (n == 2) {
                due = 1;
                ep.lane_wake();
            }
        },
        {std::chrono::microseconds(500), std::chrono::milliseconds(0)});
    ep.start_io_thread("ws_test");
    ep.lane_wake();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (handled.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(handled.load(), 1) << "the wake asked for before parking was lost";
    EXPECT_GE(calls.load(), 2);
    ep.stop();
    ep.join_io_thread();
}

// What the lane hands on at once goes to the socket in one write: a PCM
// block's worth of frame (several TLS records) with the texts around it,
// arriving whole and in order.
TEST_F(endpoint_test, lane_batch_goes_out_in_one_socket_write) {
    ASSERT_TRUE(service().set("p2s_keep_data", true));
    ws_hdl_t hdl;
    endpoint_->open_lane(1 << 20, [&](uint64_t) { return hdl; }, {});
    ASSERT_FALSE(endpoint_->connect(url(), headers(), hdl));
    endpoint_->start_io_thread("ws_test");
    ASSERT_TRUE(wait_event("open"));
    const uint64_t before = endpoint_->socket_write_count();
    EXPECT_GE(before, 1u);  // the upgrade request

    std::vector<uint8_t> block(128 * 256 * 3);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
    const std::string clock = R"({"message_type":"clock"})", sync = R"({"message_type":"sync"})";
    // Pushed before any wake: the I/O thread takes the three at once.
    ASSERT_TRUE(endpoint_->lane_push(1, ws_frame_kind_e::text, clock.data(), clock.size()));
    ASSERT_TRUE(endpoint_->lane_push(1, ws_frame_kind_e::binary, block.data(), block.size()));
    ASSERT_TRUE(endpoint_->lane_push(1, ws_frame_kind_e::text, sync.data(), sync.size()));
    endpoint_->lane_wake();

    ASSERT_NO_FATAL_FAILURE(expect_text_binary_text(service(), block, "clock", "sync"));
    EXPECT_EQ(endpoint_->socket_write_count(), before + 1);
}

}  // namespace
}  // namespace tx_test
