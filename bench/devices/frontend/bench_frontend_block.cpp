// What the front-end adds to one audio block: the adapter's call (manager
// lock, shared handle look-up, block copy, handle reference) beside the same
// callback called directly by a back-end, for both back-ends. The device
// handle already exists, as it does once the device has been listed.

#include <benchmark/benchmark.h>

#include <functional>
#include <type_traits>
#include <vector>

#include "devices/frontend/audio_devices.h"
#include "devices/frontend/audio_devices_records.h"
#include "foundation/ui_event_loop.h"
#include "platform/jack/fake_audio_driver.h"
#include "platform/pipewire/fake_audio_endpoints.h"

namespace {

// A GUI loop that never runs: nothing in these blocks posts to it.
class idle_loop_t final : public evl::access_base_it {
public:
    bool is_loop_thread() override { return true; }
    void post(std::function<void()>&&) override {}
    void post(const std::function<void()>&) override {}
};

constexpr int frames = 256;
constexpr int channels = 2;

// Touches what a consumer reads first: the device and one sample per side.
template <class Block>
void consume(const Block* b) {
    benchmark::DoNotOptimize(b->device.get());
    benchmark::DoNotOptimize(b->inputs[0][0]);
    b->outputs[0][0] = 0.0f;
}

struct front_client_t final : audio_callback_it {
    void process_block(const ad_block_t* b) override { consume(b); }
};
struct asio_client_t final : asio::audio_callback_it {
    void process_block(const asio::ad_block_t* b) override { consume(b); }
};
struct wasapi_client_t final : wasapi::audio_callback_it {
    void process_block(const wasapi::ad_block_t* b) override { consume(b); }
};

struct rig_t {
    rig_t() {
        auto registry = std::make_shared<fake_driver_registry_t>();
        registry->add("drv", "Driver", std::make_shared<fake_driver_script_t>());
        asio::adm_env_t env;
        env.registry = registry;
        env.loop = &loop;
        asio_adm = asio::adm_create(std::move(env));
        auto endpoints = std::make_shared<fake_audio_endpoints_t>();
        fake_endpoint_spec_t spec;
        spec.id = "out";
        spec.name = "Out";
        endpoints->add_endpoint(spec, false);
        wasapi_adm = wasapi::adm_create(endpoints, &loop);
        adm = adm_create(asio_adm, wasapi_adm);
        adm_devices(adm, false);  // makes the handles
        asio_device = asio::list_devices(asio_adm).at(0);
        wasapi_device = wasapi::adm_devices(wasapi_adm, false).at(0);
        for (int c = 0; c < channels; ++c) {
            in_ptrs.push_back(storage[c].data());
            out_ptrs.push_back(storage[channels + c].data());
        }
    }

    template <class Block, class Device>
    Block block(const std::shared_ptr<Device>& device) {
        Block b;
        b.inputs = in_ptrs.data();
        b.outputs = out_ptrs.data();
        b.num_inputs = channels;
        b.num_outputs = channels;
        b.num_frames = frames;
        b.device = device;
        b.input_time.position_num = 1000000;
        b.input_time.position_den = 48;
        b.output_time = b.input_time;
        return b;
    }

    idle_loop_t loop;
    std::shared_ptr<asio::adm_cx_t> asio_adm;
    std::shared_ptr<wasapi::adm_cx_t> wasapi_adm;
    std::shared_ptr<adm_cx_t> adm;
    std::shared_ptr<asio::ad_cx_t> asio_device;
    std::shared_ptr<wasapi::ad_cx_t> wasapi_device;
    std::vector<float> storage[2 * channels] = {std::vector<float>(frames), std::vector<float>(frames),
                                                std::vector<float>(frames), std::vector<float>(frames)};
    std::vector<float*> in_ptrs, out_ptrs;
};

// One block per iteration into a client of one back-end, either directly or
// through the front-end's adapter.
template <typename block_t, typename callback_it, typename direct_client_t, bool through_adapter>
void bm_block(benchmark::State& state) {
    rig_t rig;
    direct_client_t direct;
    front_client_t front;
    std::shared_ptr<ad_cx_t> handle;
    if constexpr (std::is_same_v<block_t, asio::ad_block_t>)
        handle = adm_handle_of(rig.adm, rig.asio_device);
    else
        handle = adm_handle_of(rig.adm, rig.wasapi_device);
    comp_audio_callback_t adapter(rig.adm, &front, handle);
    callback_it* callback = &direct;
    if constexpr (through_adapter) callback = &adapter;
    block_t b;
    if constexpr (std::is_same_v<block_t, asio::ad_block_t>)
        b = rig.block<block_t>(rig.asio_device);
    else
        b = rig.block<block_t>(rig.wasapi_device);
    benchmark::DoNotOptimize(callback);  // a real back-end calls through a pointer it cannot see through
    for (auto _ : state) callback->process_block(&b);
}

void BM_asio_direct_callback(benchmark::State& state) {
    bm_block<asio::ad_block_t, asio::audio_callback_it, asio_client_t, false>(state);
}
BENCHMARK(BM_asio_direct_callback);

void BM_asio_through_front_end_adapter(benchmark::State& state) {
    bm_block<asio::ad_block_t, asio::audio_callback_it, asio_client_t, true>(state);
}
BENCHMARK(BM_asio_through_front_end_adapter);

void BM_wasapi_direct_callback(benchmark::State& state) {
    bm_block<wasapi::ad_block_t, wasapi::audio_callback_it, wasapi_client_t, false>(state);
}
BENCHMARK(BM_wasapi_direct_callback);

void BM_wasapi_through_front_end_adapter(benchmark::State& state) {
    bm_block<wasapi::ad_block_t, wasapi::audio_callback_it, wasapi_client_t, true>(state);
}
BENCHMARK(BM_wasapi_through_front_end_adapter);

// The adapter holds the handle it was started with, so the number of handles
// in the manager's map costs nothing: the same call among 64 driver handles.
void BM_asio_adapter_among_many_handles(benchmark::State& state) {
    rig_t rig;
    std::vector<std::shared_ptr<asio::ad_cx_t>> others;
    for (int i = 0; i < state.range(0); ++i) {
        others.push_back(std::make_shared<asio::ad_cx_t>("x" + std::to_string(i), "X", rig.asio_adm, rig.asio_adm->clock));
        adm_handle_of(rig.adm, others.back());
    }
    front_client_t client;
    comp_audio_callback_t adapter(rig.adm, &client, adm_handle_of(rig.adm, rig.asio_device));
    asio::audio_callback_it* callback = &adapter;
    const auto b = rig.block<asio::ad_block_t>(rig.asio_device);
    benchmark::DoNotOptimize(callback);  // a real back-end calls through a pointer it cannot see through
    for (auto _ : state) callback->process_block(&b);
}
BENCHMARK(BM_asio_adapter_among_many_handles)->Arg(64);

}  // namespace
