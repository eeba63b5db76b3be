// Subscriptions through the front-end: notices of both back-ends reach the
// sink with front-end handles on the threads they arrive on; stale handles
// are purged before a list notice; subscribing is idempotent; unsubscribing
// is safe from inside a notice and waits for one running elsewhere.

#include <pthread.h>

#include <atomic>
#include <thread>

#include "frontend_fixture.h"

namespace {

using frontend_test::counting_client_t;
using frontend_test::frontend_fixture_t;
using frontend_test::notice_t;

using notices_test = frontend_fixture_t;

std::shared_ptr<ad_cx_t> by_uid(const std::shared_ptr<adm_cx_t>& adm, bool input, const std::string& uid) {
    for (auto& d : adm_devices(adm, input))
        if (ad_instance_uid(d) == uid) return d;
    return {};
}

// Runs `fn` on a thread of its own (as a system notification thread) and
// gives that thread's id.
std::thread::id on_other_thread(const std::function<void()>& fn) {
    std::thread::id id;
    std::thread t([&] {
        id = std::this_thread::get_id();
        fn();
    });
    t.join();
    return id;
}

// Records the name of the thread each device notice came on.
class naming_sink_t : public audio_device_change_it {
public:
    void audio_device_list_changed(const std::shared_ptr<adm_cx_t>&) override {}
    void audio_device_changed(const std::shared_ptr<adm_cx_t>&, const std::shared_ptr<ad_cx_t>&,
                              unsigned what) override {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard lock(mutex);
        names.emplace_back(what, name);
    }
    std::mutex mutex;
    std::vector<std::pair<unsigned, std::string>> names;
};

bool has(const std::vector<notice_t>& notices, const std::shared_ptr<ad_cx_t>& device, unsigned what,
         std::thread::id thread) {
    for (const auto& n : notices)
        if (!n.list && n.device == device && (n.what & what) == what && n.thread == thread) return true;
    return false;
}

TEST_F(notices_test, endpoint_notices_come_with_handles_on_the_threads_they_arrive_on) {
    const auto gui_thread = std::this_thread::get_id();
    const auto out_a = by_uid(adm, false, "out-a");
    ASSERT_TRUE(out_a);
    naming_sink_t names;
    adm_subscribe(adm, &names);

    // Added: on the notification thread, and listed afterwards.
    const auto added_on = on_other_thread([&] {
        endpoints->add_endpoint(frontend_test::endpoint("out-c", ae_flow_e::render));
    });
    ASSERT_EQ(sink.count(), 1u);
    EXPECT_TRUE(sink.notices()[0].list);
    EXPECT_EQ(sink.notices()[0].thread, added_on);
    EXPECT_TRUE(by_uid(adm, false, "out-c"));

    // Default changed: on the notification thread, with the listed handle.
    sink.clear();
    const auto default_on =
        on_other_thread([&] { endpoints->set_default(ae_flow_e::render, ae_role_e::multimedia, "out-a"); });
    EXPECT_TRUE(has(sink.notices(), out_a, adcf_default_device, default_on));
    EXPECT_TRUE(ad_is_default(out_a, false));
    // No default any more: the notice names no device.
    sink.clear();
    endpoints->set_default(ae_flow_e::capture, ae_role_e::multimedia, "");
    ASSERT_EQ(sink.count(), 1u);
    EXPECT_EQ(sink.notices()[0].device, nullptr);
    EXPECT_EQ(sink.notices()[0].what, unsigned(adcf_default_device));

    // Volume: on the volume notification thread.
    sink.clear();
    ad_subscribe_volume(out_a);
    const auto volume_on = on_other_thread([&] { endpoints->set_volume("out-a", 0.5f, false); });
    EXPECT_TRUE(has(sink.notices(), out_a, adcf_output_volume, volume_on)) << log.text();
    ad_unsubscribe_volume(out_a);

    // A buffer size: on the thread that set it.
    sink.clear();
    const auto sizes = ad_buffer_sizes(out_a, 0);
    const int current = ad_buffer_size(out_a);
    auto other = std::find_if(sizes.begin(), sizes.end(), [&](int s) { return s != current; });
    ASSERT_NE(other, sizes.end());
    bool accepted = false;
    const auto size_on = on_other_thread([&] { accepted = ad_set_buffer_size(out_a, *other); });
    EXPECT_TRUE(accepted) << log.text();
    EXPECT_TRUE(has(sink.notices(), out_a, adcf_buffer_size, size_on));

    // A format change: on the back-end's dispatch worker.
    sink.clear();
    endpoints->change_format("out-a", ae_float_format(2, 44100), {{2, 44100, 48000}});
    ASSERT_TRUE(sink.wait_for(1));
    const auto n = sink.notices()[0];
    EXPECT_EQ(n.device, out_a);
    EXPECT_NE(n.what & adcf_sample_rate, 0u);
    EXPECT_NE(n.thread, gui_thread);
    // The naming sink is told after `sink`, so its record may still be on the way.
    const auto from_worker = [&] {
        std::lock_guard lock(names.mutex);
        for (auto& [what, name] : names.names)
            if (what == n.what && name == "adm.dispatch_t") return true;
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!from_worker() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(from_worker());

    // Removed: on the GUI thread, once it runs its loop.
    sink.clear();
    on_other_thread([&] { endpoints->remove_endpoint("out-c"); });
    EXPECT_EQ(sink.count(), 0u);
    ASSERT_TRUE(gui.run_until([&] { return sink.count() > 0; }));
    EXPECT_TRUE(sink.notices()[0].list);
    EXPECT_EQ(sink.notices()[0].thread, gui_thread);
    adm_unsubscribe(adm, &names);
}

TEST_F(notices_test, driver_notices_come_on_the_gui_thread_or_the_setting_thread) {
    const auto beta_h = by_uid(adm, false, "{drv-b}");
    ASSERT_TRUE(beta_h);
    // The first probe finds the driver usable: told on the GUI thread.
    EXPECT_EQ(ad_num_input_channels(beta_h), 2);
    EXPECT_EQ(sink.count(), 0u);
    ASSERT_TRUE(gui.run_until([&] { return sink.count() > 0; }));
    EXPECT_TRUE(has(sink.notices(), beta_h, adcf_availability, std::this_thread::get_id()));

    // A running driver restarted at another size: told on the setting thread.
    counting_client_t client;
    ASSERT_TRUE(ad_start(beta_h, &client));
    gui.run_ready();
    sink.clear();
    bool accepted = false;
    const auto size_on = on_other_thread([&] { accepted = ad_set_buffer_size(beta_h, 512); });
    EXPECT_TRUE(accepted) << log.text();
    EXPECT_TRUE(has(sink.notices(), beta_h, adcf_buffer_size, size_on));
    EXPECT_EQ(ad_buffer_size(beta_h), 512);
    ad_stop_sync(beta_h, &client);
}

TEST_F(notices_test, stale_handles_are_purged_before_the_list_notice) {
    const auto in = by_uid(adm, true, "in-a");
    ASSERT_TRUE(in);
    const ad_cx_t* raw = in.get();
    std::vector<bool> held_at_notice;
    class probe_sink_t : public audio_device_change_it {
    public:
        std::function<void()> on_list;
        void audio_device_list_changed(const std::shared_ptr<adm_cx_t>&) override { on_list(); }
        void audio_device_changed(const std::shared_ptr<adm_cx_t>&, const std::shared_ptr<ad_cx_t>&,
                                  unsigned) override {}
    } probe;
    probe.on_list = [&] { held_at_notice.push_back(holds_handle(raw)); };
    adm_subscribe(adm, &probe);
    endpoints->remove_endpoint("in-a");
    ASSERT_TRUE(gui.run_until([&] { return !held_at_notice.empty(); }));
    EXPECT_FALSE(held_at_notice[0]);
    EXPECT_EQ(adm->wasapi_handles.count(in->wasapi_device), 0u);
    EXPECT_EQ(ad_instance_uid(in), "unknown_instance_uid");
    adm_unsubscribe(adm, &probe);
}

TEST_F(notices_test, adm_run_ui_dispatch_runs_both_back_ends_pending_notices) {
    const auto beta_h = by_uid(adm, false, "{drv-b}");
    ad_num_output_channels(beta_h);       // the driver's availability notice waits for the GUI thread
    endpoints->remove_endpoint("out-a");  // and so does the removal
    EXPECT_EQ(sink.count(), 0u);
    adm_run_ui_dispatch(adm);
    const auto notices = sink.notices();
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_TRUE(notices[0].list);
    EXPECT_EQ(notices[1].device, beta_h);
    EXPECT_EQ(notices[1].what, adcf_availability);
}

TEST_F(notices_test, a_sink_subscribed_twice_is_told_once) {
    adm_subscribe(adm, &sink);
    EXPECT_EQ(adm->subscriptions.size(), 1u);
    EXPECT_EQ(asio_adm->subscribers.size(), 1u);
    EXPECT_EQ(wasapi_adm->subscribers.size(), 1u);
    endpoints->add_endpoint(frontend_test::endpoint("out-c", ae_flow_e::render));
    EXPECT_EQ(sink.count(), 1u);

    adm_unsubscribe(adm, &sink);
    EXPECT_EQ(asio_adm->subscribers.size(), 0u);
    EXPECT_EQ(wasapi_adm->subscribers.size(), 0u);
    endpoints->add_endpoint(frontend_test::endpoint("out-d", ae_flow_e::render));
    EXPECT_EQ(sink.count(), 1u);
    adm_unsubscribe(adm, &sink);  // not subscribed: nothing
}

TEST_F(notices_test, a_sink_that_unsubscribes_inside_its_notice_is_safe_and_not_told_again) {
    class leaving_sink_t : public audio_device_change_it {
    public:
        std::shared_ptr<adm_cx_t> adm;
        int lists = 0;
        void audio_device_list_changed(const std::shared_ptr<adm_cx_t>& m) override {
            ++lists;
            EXPECT_EQ(m, adm);
            adm_unsubscribe(adm, this);
        }
        void audio_device_changed(const std::shared_ptr<adm_cx_t>&, const std::shared_ptr<ad_cx_t>&,
                                  unsigned) override {}
    } leaving;
    leaving.adm = adm;
    adm_subscribe(adm, &leaving);
    endpoints->add_endpoint(frontend_test::endpoint("out-c", ae_flow_e::render));
    EXPECT_EQ(leaving.lists, 1);
    endpoints->add_endpoint(frontend_test::endpoint("out-d", ae_flow_e::render));
    EXPECT_EQ(leaving.lists, 1);
    EXPECT_EQ(sink.count(), 2u);  // the other sink hears both
    EXPECT_EQ(adm->subscriptions.size(), 1u);
    EXPECT_EQ(wasapi_adm->subscribers.size(), 1u);
    EXPECT_EQ(asio_adm->subscribers.size(), 1u);
}

TEST_F(notices_test, unsubscribing_from_another_thread_waits_for_the_running_notice) {
    class held_sink_t : public audio_device_change_it {
    public:
        void audio_device_list_changed(const std::shared_ptr<adm_cx_t>&) override {
            std::unique_lock lock(mutex);
            entered = true;
            cv.notify_all();
            cv.wait(lock, [&] { return released; });
            left = true;
        }
        void audio_device_changed(const std::shared_ptr<adm_cx_t>&, const std::shared_ptr<ad_cx_t>&,
                                  unsigned) override {}
        std::mutex mutex;
        std::condition_variable cv;
        bool entered = false, released = false;
        std::atomic<bool> left{false};
    } held;
    adm_subscribe(adm, &held);
    std::thread notifier([&] { endpoints->add_endpoint(frontend_test::endpoint("out-c", ae_flow_e::render)); });
    {
        std::unique_lock lock(held.mutex);
        ASSERT_TRUE(held.cv.wait_for(lock, std::chrono::seconds(10), [&] { return held.entered; }));
    }
    std::atomic<bool> done{false};
    bool notice_had_left = false;
    std::thread leaver([&] {
        adm_unsubscribe(adm, &held);
        notice_had_left = held.left.load();
        done = true;
    });
    // Time for the leaver to reach the list; the check below holds whatever
    // the pace.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    {
        std::lock_guard lock(held.mutex);
        held.released = true;
        held.cv.notify_all();
    }
    leaver.join();
    notifier.join();
    EXPECT_TRUE(notice_had_left);
}

TEST_F(notices_test, a_destroyed_manager_leaves_no_adapter_on_the_back_end_lists) {
    EXPECT_EQ(asio_adm->subscribers.size(), 1u);
    adm.reset();  // still subscribed
    EXPECT_EQ(asio_adm->subscribers.size(), 0u);
    EXPECT_EQ(wasapi_adm->subscribers.size(), 0u);
    endpoints->add_endpoint(frontend_test::endpoint("out-c", ae_flow_e::render));
    EXPECT_EQ(sink.count(), 0u);
}

}  // namespace
