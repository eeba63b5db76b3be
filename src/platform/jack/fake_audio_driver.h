// A scripted audio driver for tests, driven block by block.
//
// A `fake_driver_script_t` describes one installed driver (channels, sample
// formats, rates, buffer sizes, latencies, which calls fail) and records what
// was done with it (loads, releases, calls, the host and buffers it was
// given). The test thread plays the driver's thread: `deliver_block` writes
// the inputs of the current half, calls the host and reads the outputs back;
// `send_message` and `announce_rate` call the host's other operations. A
// driver that "stops delivering" is simply one the test no longer drives.
//
// `fake_driver_registry_t` lists the scripts it holds and loads drivers from
// them; a driver answers while the registry holds its script and the script
// is loadable.
//
// Threads: the script's fields are set by the test before the code under test
// runs; its counters are atomics or guarded by its mutex, so they may be read
// while a driver runs on another thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/jack/audio_driver.h"

struct fake_driver_script_t {
    // Configuration.
    bool loadable = true;       // load() fails with `load_error` when false
    int load_error = drv_not_present;
    bool init_ok = true;
    int num_inputs = 2;
    int num_outputs = 2;
    int sample_type = 19;       // every channel's format (float, little-endian)
    int sample_bytes = 4;       // bytes per sample of that format
    std::vector<double> rates = {44100, 48000};
    double rate = 48000;
    int min_size = 64, max_size = 2048, preferred_size = 256, granularity = -1;
    int input_latency = 300, output_latency = 400;
    // Calls that fail, by name ("get_channels", "get_sample_rate",
    // "get_buffer_size", "get_latencies", "get_channel_info",
    // "create_buffers", "start", "stop", "set_sample_rate").
    std::vector<std::string> failing;
    // What the driver drives went away (a server's shutdown): `gone()`.
    std::atomic<bool> gone{false};

    // Record.
    std::atomic<int> loads{0};
    std::atomic<int> releases{0};
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<bool> running{false};
    // Held for the whole of a delivered block and by `dispose_buffers`, so
    // buffers never vanish under a block (as a real driver's stop waits for
    // its running callback).
    std::mutex delivery;
    mutable std::mutex mutex;  // guards what follows
    std::vector<std::string> calls;
    audio_driver_host_it* host = nullptr;  // set while buffers exist
    int buffer_size = 0;                   // of the current buffers
    std::vector<drv_buffer_info_t> infos;  // of the current buffers
    std::vector<std::vector<unsigned char>> storage;  // two halves per channel
    int index = 0;                         // the half the next block uses
    uint64_t position = 0;
    // The delivering thread's raw blocks for `deliver_float_block`.
    std::vector<std::vector<unsigned char>> float_inputs, float_outputs;

    bool fails(const std::string& call) const;
    void record(const std::string& call);
    std::vector<std::string> call_log() const;
    bool has_buffers() const;

    // Drives one block on the calling thread: copies `inputs` (one vector of
    // raw sample bytes per input channel, shorter ones padded with zeros)
    // into the current half, calls the host (with time info when `time` is
    // given, else plain `buffer_switch`), and returns the output halves as
    // raw bytes, filled in place. Returns false when no buffers exist. Once
    // the sizes stand, a block allocates nothing.
    bool deliver_block(const drv_time_info_t* time, const std::vector<std::vector<unsigned char>>& inputs,
                       std::vector<std::vector<unsigned char>>* outputs);
    // A block with float inputs (every input channel filled with `value`) and
    // the standard time info (rate, position, system time `now_ns`). Outputs
    // as floats. Only for 4-byte float channels.
    bool deliver_float_block(float value, uint64_t now_ns, std::vector<std::vector<float>>* outputs);
    long send_message(int selector, int value);
    void announce_rate(double rate);
};

class fake_audio_driver_t final : public audio_driver_it {
public:
    explicit fake_audio_driver_t(std::shared_ptr<fake_driver_script_t> script);
    ~fake_audio_driver_t() override;

    bool init() override;
    int get_channels(int& inputs, int& outputs) override;
    int can_sample_rate(double rate) override;
    int get_sample_rate(double& rate) override;
    int set_sample_rate(double rate) override;
    int get_buffer_size(int& min, int& max, int& preferred, int& granularity) override;
    int get_latencies(int& input, int& output) override;
    int get_channel_info(drv_channel_info_t& info) override;
    int create_buffers(drv_buffer_info_t* infos, int count, int buffer_size, audio_driver_host_it* host) override;
    int dispose_buffers() override;
    int start() override;
    int stop() override;
    bool gone() const override;

private:
    std::shared_ptr<fake_driver_script_t> script_;
    bool owns_buffers_ = false;
};

class fake_driver_registry_t final : public audio_driver_registry_it {
public:
    // Adds or replaces the driver `id`.
    void add(const std::string& id, const std::string& name, std::shared_ptr<fake_driver_script_t> script);
    void remove(const std::string& id);

    std::vector<drv_entry_t> list_drivers() override;
    std::unique_ptr<audio_driver_it> load(const std::string& id, int& error) override;
    bool answers(const std::string& id) override;

    // Called at the start of every `answers`, on its thread (a test may hold
    // the look there, as a server that does not answer does). Set before
    // the code under test runs.
    std::function<void()> on_answers;

private:
    struct entry_t {
        std::string name;
        std::shared_ptr<fake_driver_script_t> script;
    };
    std::mutex mutex_;
    std::map<std::string, entry_t> entries_;
};
