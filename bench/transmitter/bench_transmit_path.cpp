// The whole sending road of one input block, as the input device's audio
// thread runs it: `transmitter_processor_t::process_block` with the real
// channel mixer (routing of 128 device inputs to 128 transmit channels with
// streaming solo and mute and their level store), the clock messages
// ("p2s_clock", "p2s_sync"), the session's encoder, the WebSocket framing
// and the send on an open TLS connection to a loopback peer that only
// drains it; 256-frame blocks at 48 kHz, PCM 24 and Opus 128 kbit/s per
// channel. Beside it, the same encoder alone on the same block.
//
// The figure to read is the CPU time of this process per block (every
// thread: the audio thread's routing, encoding and framing and the I/O
// thread's TLS and socket writes); the peer runs in a child process and is
// not counted. "x_realtime" is seconds of audio per second of that CPU time
// (one block is 5.33 ms of audio). Blocks are offered at most 10 times
// faster than real time, so that the peer can keep the connection's queue
// short; a PCM block the flow limit still drops is offered again after a
// short sleep and counted in "retries" (its routing and clock messages are
// counted in the time, so retries make the figure worse, never better).
//
// The "_worst" cases offer blocks paced like the input device (one per
// 5.33 ms) for 10 s and give the audio thread's worst block beside its mean
// (support/paced_blocks.h), the encoder alone on the same block interleaved
// with the path in the same run; PCM 24, Opus 128 kbit/s and AAC 128 kbit/s.
// Opus and AAC are coded by the client's encode workers (other threads), so
// the path's figures are the audio thread's alone; "encoder" is the same
// coding done on the calling thread, as it was before the workers.
// "path_process_cpu_us" is the CPU time of every thread of the process per
// block over the paced run, without the encoder case's; "thread_cpu_us_*"
// split it by thread name. A "control" case of fixed arithmetic runs in
// turn with the others: a slow block of the path beside an equally slow
// control block is the machine's doing.
#include <glib.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codecs/codec_factory.h"
#include "codecs/encoder.h"
#include "foundation/config.h"
#include "foundation/thread_helpers.h"
#include "foundation/ui_event_loop.h"
#include "mixer/channels_mixer.h"
#include "mixer/mixer_fakes.h"
#include "platform/shm/fake_shared_segment.h"
#include "support/draining_peer.h"
#include "support/paced_blocks.h"
#include "transmitter/transmitter_processor.h"

namespace {

using namespace std::chrono_literals;

constexpr int32_t channels = 128;
constexpr int32_t frames = 256;
constexpr double rate = 48000.0;
constexpr auto block_period = std::chrono::nanoseconds(static_cast<int64_t>(frames * 1e9 / rate));
constexpr int pace = 10;  // blocks offered at most this many times faster than real time

// CPU time so far of each thread of this process by name (threads of one
// name summed), in µs, from the scheduler's own count.
std::map<std::string, double> thread_cpu_us_by_name() {
    std::map<std::string, double> out;
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(t.path() / "comm"), sched(t.path() / "schedstat");
        std::string name;
        double ns = 0;
        if (!std::getline(comm, name) || !(sched >> ns)) continue;
        out[name] += ns / 1e3;
    }
    return out;
}

double process_cpu_us() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

void set_realtime(benchmark::State& state) {
    state.counters["x_realtime"] = benchmark::Counter(frames / rate, benchmark::Counter::kIsIterationInvariantRate);
}

// Runs the GUI work queued so far (this thread is the GUI thread).
void drain_gui() {
    evl::get_ui_event_loop();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

template <class Pred>
bool gui_until(Pred done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        drain_gui();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The quality choice of PCM 24, -1 when there is none.
int32_t pcm24_quality() {
    quality_options_set_t all;
    all.rebuild(channels);
    for (size_t i = 0; i < all.options.size(); ++i)
        if (all.options[i].codec == audio_codec_raw && all.options[i].bit_depth == 24) return static_cast<int32_t>(i);
    return -1;
}

// A 128-input block of distinct tones.
struct tones_t {
    tones_t() : data(channels, 0, frames) {
        for (int32_t c = 0; c < channels; ++c)
            for (int32_t f = 0; f < frames; ++f)
                data.in[static_cast<size_t>(c)][static_cast<size_t>(f)] =
                    0.5f * std::sin(0.01f * static_cast<float>(f) * static_cast<float>(c + 1));
    }
    mixer_test::block_data_t data;
};

// The transmitter, its mixer with a stand-in input device, logged in to the
// draining peer, streaming 128 channels in the chosen quality.
class transmit_rig_t {
public:
    transmit_rig_t(int port, int32_t quality) {
        dir = std::filesystem::temp_directory_path() / ("veltrano_bench_tx_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        drain_gui();  // the GUI loop belongs to this thread
        tr_session_setup_t setup;
        setup.config = &config;
        setup.settings_path = (dir / "settings").string();
        setup.registry_opener = segments.opener();
        setup.registry_name = "bench_tb";
        setup.start_http = false;
        setup.client_options.reconnect_wait = 100ms;
        setup.login = [port](const std::string&, const std::string&, const std::string&,
                             std::function<void(const con_info_t&)> done) {
            con_info_t ci;
            ci.proto = "wss";
            ci.host = "127.0.0.1:" + std::to_string(port);
            ci.access_token = "bench";
            ci.code = access_granged;
            ci.local_token_expires_at = 4102444800;
            done(ci);
        };
        tp = std::make_unique<transmitter_processor_t>(std::move(setup));
        mixer = std::make_unique<channels_mixer_t>(*tp, rc, nullptr);
        mixer->input_device = device;
        mixer->refresh_device_state();
        mixer->input_channel_count = channels;
        mixer->add_tr_channels(channels);
        mixer->tr_channels[3]->streaming_muted = true;
        tones.data.block.device = device;

        tp->set_quality_index(quality);
        tp->login("bench", "bench", false, false, false, {});
        if (!gui_until([&] { return tp->is_connected(); }, 20s)) {
            error = "no connection to the peer";
            return;
        }
        mixer->running = true;
        tp->prepare(frames, rate);
        drain_gui();
        const audio_format_t f = tp->stream_format();
        if (f.num_channels != channels) {
            error = "the stream format has " + std::to_string(f.num_channels) + " channels";
            return;
        }
        pcm = f.codec == audio_codec_raw;
        tp->set_streaming(true);
        // Until the format is out on the connection, nothing is sent.
        if (!gui_until(
                [&] {
                    tp->process_block(&tones.data.block);
                    return tp->bytes_sent() > 0;
                },
                20s)) {
            error = "no audio went out";
            return;
        }
        // A fresh connection starts slowly (the socket buffers grow with
        // the traffic): the figures are taken in the steady state.
        for (int i = 0; i < warm_up_blocks; ++i) offer_block();
    }
    ~transmit_rig_t() {
        if (tp) tp->set_streaming(false);
        if (mixer) mixer->running = false;
        mixer.reset();
        tp.reset();
        drain_gui();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Waits for the block's slot, then runs one block. A PCM block that went
    // nowhere was dropped by the flow limit and is offered again.
    void offer_block() {
        // Late blocks are not made up for with a burst.
        next_slot = std::max(next_slot + block_period / pace, std::chrono::steady_clock::now());
        std::this_thread::sleep_until(next_slot);
        const int32_t before = tp->bytes_sent();
        tp->process_block(&tones.data.block);
        while (pcm && tp->bytes_sent() == before) {
            ++retries;
            std::this_thread::sleep_for(50us);
            tp->process_block(&tones.data.block);
        }
    }

    static constexpr int warm_up_blocks = 200;
    std::string error;
    // Only PCM says for sure that no bytes means a drop: the Opus encoder
    // keeps samples until a whole frame is there.
    bool pcm = false;
    int64_t retries = 0;
    std::chrono::steady_clock::time_point next_slot = std::chrono::steady_clock::now();
    config_t config;
    shm::fake_shared_segments_t segments;
    std::filesystem::path dir;
    mixer_test::fake_rc_t rc;
    std::shared_ptr<ad_cx_t> device = mixer_test::detached_handle();
    std::unique_ptr<transmitter_processor_t> tp;
    std::unique_ptr<channels_mixer_t> mixer;
    tones_t tones;
};

bench::draining_peer_t& peer() {
    static bench::draining_peer_t p;  // one child for the whole run
    return p;
}

void transmit_path(benchmark::State& state, int32_t quality) {
    if (peer().port() == 0) {
        state.SkipWithError("the draining peer did not start");
        return;
    }
    transmit_rig_t rig(peer().port(), quality);
    if (quality < 0 || !rig.error.empty()) {
        state.SkipWithError(quality < 0 ? "no such quality" : rig.error.c_str());
        return;
    }
    rig.retries = 0;
    for (auto _ : state) rig.offer_block();
    state.counters["retries"] = static_cast<double>(rig.retries);
    set_realtime(state);
}

// The session's encoder for the same format, alone on the same block.
void encoder_alone(benchmark::State& state, int32_t q) {
    quality_options_set_t all;
    all.rebuild(channels);
    if (q < 0) {
        state.SkipWithError("no such quality");
        return;
    }
    const audio_format_t format = quality_stream_format(all.options[static_cast<size_t>(q)], rate, channels);
    ::max_block_size.store(frames);
    auto enc = encoder_create(format);
    if (!enc) {
        state.SkipWithError("no encoder");
        return;
    }
    tones_t tones;
    for (auto _ : state) {
        enc->encode_samples(tones.data.in_ptrs.data(), frames);
        benchmark::DoNotOptimize(enc->packet_bytes.data());
        enc->packet_sizes.clear();
    }
    set_realtime(state);
}

int32_t aac128_quality() {
    quality_options_set_t all;
    all.rebuild(channels);
    for (size_t i = 0; i < all.options.size(); ++i)
        if (all.options[i].codec == audio_codec_aac && all.options[i].bitrate == 128000) return static_cast<int32_t>(i);
    return -1;
}

// The path's audio thread, block by block at the device's pace, beside the
// encoder alone.
void transmit_path_worst(benchmark::State& state, int32_t quality) {
    if (peer().port() == 0) {
        state.SkipWithError("the draining peer did not start");
        return;
    }
    transmit_rig_t rig(peer().port(), quality);
    if (quality < 0 || !rig.error.empty()) {
        state.SkipWithError(quality < 0 ? "no such quality" : rig.error.c_str());
        return;
    }
    quality_options_set_t all;
    all.rebuild(channels);
    const audio_format_t format = quality_stream_format(all.options[static_cast<size_t>(quality)], rate, channels);
    auto enc = encoder_create(format);
    tones_t tones;
    const int64_t sent_before = rig.tp->bytes_sent();
    // As a device's audio thread: real-time scheduling where allowed (the
    // encode workers ask for it too).
    shared::mmcss_pro_audio();
    bench::paced_blocks_t run(block_period);
    run.add("path", [&] { rig.tp->process_block(&rig.tones.data.block); });
    run.add("encoder", [&] {
        enc->encode_samples(tones.data.in_ptrs.data(), frames);
        benchmark::DoNotOptimize(enc->packet_bytes.data());
        enc->packet_sizes.clear();
    });
    // A fixed piece of arithmetic on data in the cache, no memory, no
    // system call: whatever makes its slowest block slow is the machine's
    // (another process, a virtual machine's host), not the path's code.
    std::vector<float> control_data(4096, 1.0f);
    run.add("control", [&] {
        float acc = 0.0f;
        for (int k = 0; k < 8; ++k)
            for (float& x : control_data) acc += x * 1.0001f;
        benchmark::DoNotOptimize(acc);
    });
    const double cpu0 = process_cpu_us();
    const auto threads0 = thread_cpu_us_by_name();
    for (auto _ : state) run.run();
    const double cpu = process_cpu_us() - cpu0 - run.cpu_total_us("encoder") - run.cpu_total_us("control");
    const auto threads1 = thread_cpu_us_by_name();
    run.report(state);
    // Every thread of this process at the device's pace (the I/O thread's
    // TLS and socket writes and the encode workers included), the encoder
    // case left out.
    const double blocks = std::max(1.0, state.counters["blocks"].value);
    state.counters["path_process_cpu_us"] = cpu / blocks;
    // The same split by thread (the calling thread's name is the
    // program's; its share includes the encoder and control cases): where the process's
    // time goes besides the audio thread, such as the I/O thread's TLS and
    // socket writes.
    for (const auto& [name, us] : threads1) {
        const auto before = threads0.find(name);
        const double d = us - (before != threads0.end() ? before->second : 0.0);
        std::string key = "thread_cpu_us_" + name;
        std::replace(key.begin(), key.end(), ' ', '_');
        if (d / blocks >= 0.5) state.counters[key] = d / blocks;
    }
    state.counters["sent_MiB"] = static_cast<double>(rig.tp->bytes_sent() - sent_before) / (1 << 20);
}

void bm_pcm24_transmit_worst(benchmark::State& s) { transmit_path_worst(s, pcm24_quality()); }
void bm_opus_transmit_worst(benchmark::State& s) { transmit_path_worst(s, default_quality_index()); }
void bm_aac_transmit_worst(benchmark::State& s) { transmit_path_worst(s, aac128_quality()); }

void bm_pcm24_encoder(benchmark::State& s) { encoder_alone(s, pcm24_quality()); }
void bm_pcm24_transmit_path(benchmark::State& s) { transmit_path(s, pcm24_quality()); }
// The default choice, Opus 128 kbit/s per channel.
void bm_opus_encoder(benchmark::State& s) { encoder_alone(s, default_quality_index()); }
void bm_opus_transmit_path(benchmark::State& s) { transmit_path(s, default_quality_index()); }

}  // namespace

BENCHMARK(bm_pcm24_encoder)->MeasureProcessCPUTime();
// One connection per benchmark: a fixed count of blocks, so that it is made
// once. Each path is measured twice: the whole process, and (without
// "process_time") the calling thread alone, which is the input device's
// audio thread's share.
BENCHMARK(bm_pcm24_transmit_path)->MeasureProcessCPUTime()->Iterations(4000);
BENCHMARK(bm_pcm24_transmit_path)->Iterations(4000);
BENCHMARK(bm_opus_encoder)->MeasureProcessCPUTime();
BENCHMARK(bm_opus_transmit_path)->MeasureProcessCPUTime()->Iterations(400);
BENCHMARK(bm_opus_transmit_path)->Iterations(400);
BENCHMARK(bm_pcm24_transmit_worst)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_opus_transmit_worst)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_aac_transmit_worst)->Iterations(1)->Unit(benchmark::kMillisecond);
