// A client that throws on the JACK process thread: the block is lost, the
// process and the stream live on, and the failure is logged once.

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "asio_fixture.h"
#include "support/captured_log.h"
#include "support/jack_server.h"
#include "support/temp_dir.h"
#include "platform/jack/audio_driver.h"

namespace {

class throwing_client_t final : public asio::audio_callback_it {
public:
    void process_block(const asio::ad_block_t*) override {
        ++blocks;
        throw std::runtime_error("client failure");
    }
    std::atomic<int> blocks{0};
};

TEST(asio_jack, a_throwing_client_does_not_end_the_process) {
    test::jack_server_t server("veltrano-asio");
    ASSERT_TRUE(server.running());
    test::scoped_env_t env("JACK_DEFAULT_SERVER", server.name());
    test::captured_log_t log;
    asio_test::manual_loop_t loop;
    asio::adm_env_t e;
    e.registry = jack_driver_registry();
    e.loop = &loop;
    auto adm = asio::adm_create(std::move(e));

    const auto wait_for = [&](const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            loop.run();
            if (done()) return true;
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    std::vector<std::shared_ptr<asio::ad_cx_t>> list;
    ASSERT_TRUE(wait_for([&] {
        list = asio::list_devices(adm);
        return !list.empty();
    })) << server.log();

    throwing_client_t client;
    ASSERT_TRUE(asio::ad_start(list[0], &client));
    ASSERT_TRUE(wait_for([&] { return client.blocks >= 10; })) << client.blocks << "\n" << log.text();
    asio::ad_stop_sync(list[0], &client);
    loop.run();
    EXPECT_EQ(log.count("jack_driver_t, on_process - the host threw; the callback carries on"), 1u) << log.text();
}

}  // namespace
