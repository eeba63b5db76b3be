// The front-end with a JACK server of the test's own as its driver device,
// beside scripted endpoints and beside a private PipeWire session: listed
// first, started with a counting callback whose blocks carry the front-end
// handle, and stopped.

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "frontend_fixture.h"
#include "support/pipewire_session.h"
#include "support/jack_server.h"
#include "support/temp_dir.h"
#include "platform/jack/audio_driver.h"

namespace {

using frontend_test::counting_client_t;
using frontend_test::gui_loop_t;

// A JACK server of the test's own as the default server, the front-end over
// it and a shared-mode manager; the PipeWire session, when one was started,
// and the server go after the managers.
class frontend_jack : public frontend_test::frontend_managers_t {
protected:
    // Starts a private PipeWire session and points the process at it.
    void start_pipewire_session() {
        session.emplace();
        ASSERT_TRUE(session->ok()) << session->error() << "\n" << session->log_text();
        for (auto& [k, v] : session->env()) session_env.push_back(std::make_unique<test::scoped_env_t>(k.c_str(), v));
    }

    // Starts the server, then the managers, the shared-mode one on `endpoints`.
    void start(std::shared_ptr<ae_endpoints_it> endpoints) {
        server.emplace("veltrano-frontend");
        ASSERT_TRUE(server->running());
        server_env.emplace("JACK_DEFAULT_SERVER", server->name());
        asio::adm_env_t e;
        e.registry = jack_driver_registry();
        e.loop = gui.access();
        asio_adm = asio::adm_create(std::move(e));
        wasapi_adm = wasapi::adm_create(std::move(endpoints), gui.access());
        make_front_end();
    }

    std::optional<test::pipewire_session_t> session;
    std::vector<std::unique_ptr<test::scoped_env_t>> session_env;
    std::optional<test::jack_server_t> server;
    std::optional<test::scoped_env_t> server_env;
};

// Starts `device` with a counting client, waits for `blocks` blocks, stops
// it, and checks that the blocks carried the handle and that none came after
// the stop.
void run_blocks(gui_loop_t& gui, test::captured_log_t& log, const std::shared_ptr<ad_cx_t>& device, int blocks,
                counting_client_t& client) {
    ASSERT_TRUE(ad_start(device, &client)) << log.text();
    EXPECT_FALSE(ad_start(device, &client));
    ASSERT_TRUE(gui.run_until([&] { return client.count() >= blocks; })) << client.count() << "\n" << log.text();
    {
        std::lock_guard lock(client.mutex);
        EXPECT_EQ(client.device, device);
    }
    ad_stop_sync(device, &client);
    const int after_stop = client.count();
    // A stopped callback is called no more, however long the server runs on.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gui.run_ready();
    EXPECT_EQ(client.count(), after_stop);
    EXPECT_TRUE(device->callbacks.empty());
}

TEST_F(frontend_jack, a_jack_server_is_listed_started_and_stopped_through_the_front_end) {
    auto endpoints = std::make_shared<fake_audio_endpoints_t>();
    endpoints->add_endpoint(frontend_test::endpoint("out-a", ae_flow_e::render), false);
    start(endpoints);
    if (HasFatalFailure()) return;

    // The server takes a moment to accept clients.
    std::vector<std::shared_ptr<ad_cx_t>> list;
    ASSERT_TRUE(gui.run_until([&] {
        list = adm_devices(adm, false);
        return list.size() == 2;
    }, test::server_start_limit)) << server->log();
    const auto jack = list[0];
    EXPECT_EQ(ad_name(jack), "JACK: " + server->name());
    EXPECT_EQ(ad_name(list[1]), "PipeWire: Name of out-a");
    EXPECT_EQ(ad_device_api(jack), ad_api_asio);
    EXPECT_EQ(adm_devices(adm, true)[0], jack);
    EXPECT_EQ(adm_device_by_id(adm, ad_device_id(jack)), jack);
    EXPECT_EQ(ad_num_output_channels(jack), 2);
    EXPECT_EQ(ad_sample_rate(jack), 48000.0);
    EXPECT_EQ(ad_buffer_size(jack), 256);

    // From its fifth block on, a block on the server's thread allocates
    // nothing, in the driver, the front-end or the client.
    counting_client_t client;
    client.realtime_from = 5;
    client.realtime_to = 25;
    test::alloc_probe_t probe;
    run_blocks(gui, log, jack, 25, client);
    EXPECT_EQ(probe.count(), 0u) << probe.report();
    {
        std::lock_guard lock(client.mutex);
        EXPECT_EQ(client.num_frames, 256);
        EXPECT_EQ(client.num_inputs, 2u);
        EXPECT_EQ(client.num_outputs, 2u);
        EXPECT_EQ(client.input_time.host_den, 1u);
    }

}

TEST_F(frontend_jack, a_jack_server_is_listed_beside_a_pipewire_session) {
    start_pipewire_session();
    if (HasFatalFailure()) return;
    start(ae_create_pipewire_endpoints());
    if (HasFatalFailure()) return;

    ASSERT_EQ(session->run({"pw-cli", "create-node", "adapter",
                           "{ factory.name=support.null-audio-sink node.name=veltrano_frontend_sink "
                           "node.description=\"Front-end Sink\" media.class=Audio/Sink object.linger=true "
                           "audio.position=[FL FR] }"}),
              0)
        << session->log_text();

    std::vector<std::shared_ptr<ad_cx_t>> list;
    ASSERT_TRUE(gui.run_until([&] {
        list = adm_devices(adm, false);
        return list.size() >= 2 && ad_device_api(list[0]) == ad_api_asio &&
               std::any_of(list.begin(), list.end(), [](auto& d) { return ad_name(d) == "PipeWire: Front-end Sink"; });
    }, test::server_start_limit)) << server->log() << "\n" << log.text();
    EXPECT_EQ(ad_name(list[0]), "JACK: " + server->name());
    for (size_t i = 1; i < list.size(); ++i) EXPECT_EQ(ad_device_api(list[i]), ad_api_wasapi) << ad_name(list[i]);
    EXPECT_TRUE(sink.count() > 0);  // the session's nodes were announced
    const auto pw_sink = *std::find_if(list.begin(), list.end(),
                                       [](auto& d) { return ad_name(d) == "PipeWire: Front-end Sink"; });
    EXPECT_EQ(adm_device_by_id(adm, ad_device_id(pw_sink)), pw_sink);
    EXPECT_EQ(adm_device_by_id(adm, ad_device_id(list[0])), list[0]);

    counting_client_t jack_client, pw_client;
    run_blocks(gui, log, list[0], 10, jack_client);
    run_blocks(gui, log, pw_sink, 10, pw_client);
    {
        std::lock_guard lock(pw_client.mutex);
        EXPECT_TRUE(pw_client.inputs_null);
        EXPECT_EQ(pw_client.num_outputs, 2u);
    }

}

}  // namespace
