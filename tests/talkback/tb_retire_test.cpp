// Parts an endpoint swaps out (its transport on a reconnection) while an
// audio thread still holds a copy are let go on the task thread once the
// audio thread is done, never by the audio thread.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "talkback/tb_encoder.h"
#include "tb_fakes.h"

namespace tb_retire_test {

// A transport whose first datagram send waits until the test lets it go,
// and which notes the thread it is destroyed on.
class held_transport_t final : public tb_transport_it {
public:
    explicit held_transport_t(std::thread::id* died_on) : died_on_(died_on) {}
    ~held_transport_t() override { *died_on_ = std::this_thread::get_id(); }
    void start(const std::string&, const std::string&, int, std::weak_ptr<tb_websocket_client_sink_it> s) override
    {
        sink = std::move(s);
    }
    void reset_sink() override { sink.reset(); }
    bool is_connected() const override { return connected.load(); }
    void send_text(const std::string&) override {}
    void send_datagram(const uint8_t*, size_t) override
    {
        std::unique_lock<std::mutex> l(mutex);
        in_send = true;
        cv.notify_all();
        cv.wait(l, [&] { return released; });
    }
    size_t num_of_unsent_bytes() const override { return 0; }
    std::string address() const override { return "wss://held"; }

    std::weak_ptr<tb_websocket_client_sink_it> sink;
    std::atomic<bool> connected{false};
    std::mutex mutex;
    std::condition_variable cv;
    bool in_send = false, released = false;

private:
    std::thread::id* died_on_;
};

TEST(tb_encoder_retire, a_transport_replaced_while_the_capture_thread_sends_is_freed_on_the_task_thread)
{
    tb_test::fake_world_t world;
    std::vector<std::thread::id> died(4);
    std::vector<std::weak_ptr<held_transport_t>> made;
    tb_encoder_env_t env = world.env();
    env.make_transport = [&]() -> std::shared_ptr<tb_transport_it> {
        auto t = std::make_shared<held_transport_t>(&died[made.size()]);
        made.push_back(t);
        return t;
    };
    auto enc = std::make_shared<tb_encoder_t>(1, env);
    enc->set_audio_format(48000, 1, 480, 48000, 1, 480);
    enc->connect("https://coord.example", "abc", "u1");
    world.clock->run();
    world.answer(tb_test::fake_world_t::good_server());
    auto first = made[0].lock();
    ASSERT_TRUE(first);
    first->connected = true;
    first->sink.lock()->on_open();
    world.clock->run();

    // The capture thread is inside the first transport's send.
    std::vector<float> tone(480, 0.25f);
    const float* p = tone.data();
    std::thread capture([&] { enc->push_audio(&p, 1, 480); });
    {
        std::unique_lock<std::mutex> l(first->mutex);
        first->cv.wait(l, [&] { return first->in_send; });
    }
    // Meanwhile the connection is lost and replaced after the retry.
    first->sink.lock()->on_closed(1006, "");
    world.clock->run();
    world.clock->advance_ms(4000);
    world.answer(tb_test::fake_world_t::good_server());
    ASSERT_EQ(made.size(), 2u);
    auto* raw = first.get();
    first.reset();
    EXPECT_FALSE(made[0].expired()) << "the capture thread still holds it";

    {
        std::lock_guard<std::mutex> l(raw->mutex);
        raw->released = true;
        raw->cv.notify_all();
    }
    const std::thread::id capture_id = capture.get_id();
    capture.join();
    EXPECT_FALSE(made[0].expired()) << "the capture thread's copy was not the last";
    world.clock->advance_ms(100);
    EXPECT_TRUE(made[0].expired());
    EXPECT_EQ(died[0], std::this_thread::get_id()) << "freed on the task thread";
    EXPECT_NE(died[0], capture_id);
}

}  // namespace tb_retire_test
