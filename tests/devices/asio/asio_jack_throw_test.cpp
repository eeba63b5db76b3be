// A client that throws on the JACK process thread: the block is lost, the
// process and the stream live on, and the failure is logged once. A block
// still running when the driver stops: JACK cancels its process thread, and
// the cancel waits until the block has returned instead of ending the
// process.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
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

using asio_jack_server = asio_test::jack_fixture_t;

TEST_F(asio_jack_server, a_throwing_client_does_not_end_the_process) {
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

// A host that stays `hold` in its fifth block, long past the server's next
// cycles, and notes when that block has ended.
class lingering_host_t final : public audio_driver_host_it {
public:
    void buffer_switch(int, bool) override {}
    void sample_rate_did_change(double) override {}
    long driver_message(int, int, void*, double*) override { return 0; }
    drv_time_info_t* buffer_switch_time_info(drv_time_info_t*, int, bool) override {
        if (++blocks != 5) return nullptr;
        {
            std::lock_guard lock(mutex);
            entered = true;
        }
        wake.notify_all();
        std::this_thread::sleep_for(hold);
        finished = true;
        return nullptr;
    }

    static constexpr std::chrono::milliseconds hold{300};
    std::atomic<int> blocks{0};
    std::atomic<bool> finished{false};
    std::mutex mutex;
    std::condition_variable wake;
    bool entered = false;
};

TEST(asio_jack, stopping_the_driver_in_a_block_lets_the_block_end) {
    test::jack_server_t server("veltrano-asio");
    ASSERT_TRUE(server.running());
    auto registry = jack_driver_registry();
    int error = 0;
    auto driver = registry->load(server.name(), error);
    ASSERT_TRUE(driver);
    // The server takes a moment to accept clients.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!driver->init()) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << server.log();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    int min = 0, max = 0, preferred = 0, granularity = 0;
    ASSERT_EQ(driver->get_buffer_size(min, max, preferred, granularity), drv_ok);
    drv_buffer_info_t infos[2];
    infos[0].is_input = true;
    infos[1].is_input = false;
    lingering_host_t host;
    ASSERT_EQ(driver->create_buffers(infos, 2, preferred, &host), drv_ok);
    ASSERT_EQ(driver->start(), drv_ok);
    {
        std::unique_lock lock(host.mutex);
        ASSERT_TRUE(host.wake.wait_for(lock, std::chrono::seconds(10), [&] { return host.entered; })) << server.log();
    }
    // Deactivating ends the process thread while the block still runs.
    EXPECT_EQ(driver->stop(), drv_ok);
    EXPECT_TRUE(host.finished);
    EXPECT_EQ(driver->dispose_buffers(), drv_ok);
    driver.reset();
}

}  // namespace
