// The scripted HTTP/3 client that unit tests of its users take instead of the
// real one: it behaves as the contract says.
#include <gtest/gtest.h>

#include <thread>

#include "h3_client_fixture.h"
#include "platform/http3/fake_http3_client.h"
#include "support/alloc_probe.h"

namespace {

TEST(fake_client_test, it_keeps_the_contract_of_the_real_client) {
    kf_http3::fake_http3_clients_t fakes;
    test::recording_h3_sink_t sink;
    test::query_waiter_t first, second;
    // The factory builds the client and registers its fake, which last() returns until the client
    // goes.
    auto client = fakes.factory()(test::h3_config("example.test", "4433"), &sink, nullptr);
    auto* fake = fakes.last();
    ASSERT_NE(fake, nullptr);
    EXPECT_FALSE(client->send_datagram("x", 1)) << "nothing flows before the answer";
    client->get_query_async(first.callback(), "https://example.test:4433/tb", {});
    client->get_query_async(second.callback(), "https://example.test:4433/tb", {});
    // A second query while the first is pending fails at once with a nonzero libuv error.
    ASSERT_EQ(second.results.size(), 1u);
    EXPECT_NE(second.result().libuv_err, 0);
    EXPECT_EQ(fake->url(), "https://example.test:4433/tb");
    // Completing with 204 answers the first query, and from then on datagrams flow.
    fake->complete({0, 204, ""});
    EXPECT_EQ(first.result().http_status, 204);

    test::alloc_probe_t probe;
    std::thread audio([&] {
        test::realtime_scope_t rt;
        // 100 sends run in a realtime scope, during which the probe must count no allocation.
        for (int i = 0; i < 100; ++i) client->send_datagram("voice", 5);
        EXPECT_FALSE(client->send_datagram("", 0));
    });
    audio.join();
    EXPECT_EQ(probe.count(), 0u) << probe.report();
    EXPECT_EQ(fake->sent().size(), 100u);
    EXPECT_EQ(fake->sent().front(), "voice");

    // deliver and close reach the sink as one datagram and one closed call.
    fake->deliver("abc", 3);
    fake->close();
    EXPECT_EQ(sink.datagrams(), std::vector<std::string>{"abc"});
    EXPECT_EQ(sink.closed(), 1);
    EXPECT_FALSE(client->send_datagram("x", 1)) << "nothing flows after the close";
    client.reset();
    // Destroying the client unregisters its fake.
    EXPECT_EQ(fakes.last(), nullptr);
}

}  // namespace
