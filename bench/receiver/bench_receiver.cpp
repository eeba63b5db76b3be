// The receiver's output block (`receiver_processor_t::process_block`) for
// 128 receive channels of PCM 24 at 48 kHz in 256-frame blocks, as four
// sessions of 32 channels and as one of 128, beside its two floors timed in
// turn with it on the same rig: the same clients' `pull_audio` alone, and
// the mixer's part alone (preparing the receive block, then mixing and
// writing the outputs).
//
// The sessions are joined for real against the local test service
// (tests/service/test_service.py, started here on loopback), which announces
// their formats and outputs; their audio is then written straight into each
// client's decoder by this thread, outside the timing, as the network thread
// would (no packet takes the connection, so no pre-roll holds the pull).
// The counter "x_realtime" is seconds of audio handled per second of one
// core. The "_worst" cases run the three paced like a device for 10 s
// (support/paced_blocks.h) and give the worst block beside the mean.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "codecs/codec_factory.h"
#include "codecs/decoder.h"
#include "mixer/mixer_fakes.h"
#include "receiver/rc_fixture.h"
#include "receiver/receiver_processor.h"
#include "support/paced_blocks.h"
#include "support/test_service.h"

namespace {

using json = nlohmann::json;

constexpr int32_t frames = 256;
constexpr double rate = 48000.0;
constexpr int total_channels = 128;
// Blocks between two untimed loads of the decoders (a third of a second).
constexpr int load_every = 64;

// One second of PCM 24 packets of 256 frames, a different tone per channel.
std::vector<std::vector<uint8_t>> pcm_second(int channels) {
    audio_format_t f;
    f.sample_rate = rate;
    f.bit_depth = 24;
    f.num_channels = channels;
    f.codec = audio_codec_raw;
    std::shared_ptr<encoder> enc = encoder_create(f);
    std::vector<std::vector<float>> data(static_cast<size_t>(channels), std::vector<float>(frames));
    std::vector<float*> ptrs(static_cast<size_t>(channels));
    std::vector<std::vector<uint8_t>> packets;
    for (int b = 0; b < int(rate) / frames; ++b) {
        for (int c = 0; c < channels; ++c) {
            for (int i = 0; i < frames; ++i)
                data[size_t(c)][size_t(i)] =
                    0.25f * std::sin(2.0f * float(M_PI) * float(200 + 10 * c) * float(b * frames + i) / float(rate));
            ptrs[size_t(c)] = data[size_t(c)].data();
        }
        enc->encode_samples(ptrs.data(), frames);
        size_t at = 0;
        for (int size : enc->packet_sizes) {
            packets.emplace_back(enc->packet_bytes.begin() + std::ptrdiff_t(at),
                                 enc->packet_bytes.begin() + std::ptrdiff_t(at + size_t(size)));
            at += size_t(size);
        }
        enc->packet_sizes.clear();
    }
    return packets;
}

// The test service, a receiver with `sessions` streaming sessions that share
// the 128 channels, and its mixer with a stereo output device.
class rig_t {
public:
    explicit rig_t(int sessions) : width_(total_channels / sessions), packets_(pcm_second(width_)) {
        if (!service_.running()) return;
        json listed = json::object();
        for (int s = 1; s <= sessions; ++s) listed["s" + std::to_string(s)] = json::object();
        if (!service_.reset({{"sessions", listed}})) return;
        env_.config.host = service_.host();
        env_.config.port = service_.port();
        env_.config.use_https = true;
        rc_session_setup_t setup = env_.setup();
        setup.start_http = true;
        rp_ = std::make_unique<receiver_processor_t>(std::move(setup), env_.clocks());
        mixer_ = std::make_unique<channels_mixer_t>(tr_, *rp_, nullptr);
        mixer_->output_device = out_dev_;
        mixer_->refresh_device_state();
        mixer_->master_output_left = 0;
        mixer_->master_output_right = 1;
        mixer_->running = true;
        for (int s = 1; s <= sessions; ++s)
            if (!join("s" + std::to_string(s))) return;
        load(int(0.2 * rate / frames));
        // The sessions are heard on their channels (a silent rig would time
        // nothing of the pull).
        process_block();
        ok_ = true;
        for (int32_t c = 0; c < total_channels; c += width_) {
            const float* x = mixer_->rc_buffers.at(size_t(c));
            ok_ = ok_ && std::any_of(x, x + frames, [](float v) { return v != 0.0f; });
        }
    }
    ~rig_t() {
        if (mixer_) mixer_->running = false;
        // The processor stops its clients while it is destroyed: no copy may
        // keep one (and its I/O thread calling into it) alive past that.
        decoders_.clear();
        clients_.clear();
        rp_.reset();
        rc_test::drain_gui();
        mixer_.reset();
    }

    bool ok() const { return ok_; }
    // One output block of the receiver.
    void process_block() { rp_->process_block(&out_.block); }
    // The clients' pulls alone, each into its channel range.
    void pulls() {
        t_ += 5333;
        int32_t c = 0;
        for (const auto& client : clients_) {
            client->pull_audio(pull_ptrs_.data() + c, width_, frames, {t_, t_});
            c += width_;
        }
    }
    // The mixer's part of the block alone, as the block runs it: the pulls
    // write the receive channels, so they are not zeroed first here either.
    void mixer_alone() {
        std::shared_lock<std::shared_mutex> lock(mixer_->mixer_lock);
        mixer_->prepare_rc_block_unlocked(frames, false);
        mixer_->process_rc_output_unlocked(&out_.block);
    }
    // Writes `blocks` blocks of audio into every client's decoder, as its
    // network thread would.
    void load(int blocks) {
        for (size_t k = 0; k < decoders_.size(); ++k)
            for (int b = 0; b < blocks; ++b) {
                const auto& p = packets_[next_[k]];
                next_[k] = (next_[k] + 1) % packets_.size();
                decoders_[k]->write(p.data(), p.size());
            }
    }
    const float* output() const { return out_.out[0].data(); }

private:
    bool join(const std::string& sess) {
        rp_->connect_to_link(service_.base_url() + "/sessions/?sess_id=" + sess + "#out1");
        const int32_t id = rp_->session_ids().back();
        if (!rc_test::run_gui_until([&] { return rp_->session_client(id) != nullptr; }, 30)) return false;
        auto client = rp_->session_client(id);
        if (!rc_test::run_gui_until([&] { return (client->get_status() & ws_client_recv_t::status_connected) != 0; }, 30)) return false;
        json names = json::array();
        for (int c = 0; c < width_; ++c) names.push_back("c" + std::to_string(c));
        const json format = {{"message_type", "p2s_audio_format"}, {"sample_rate", rate}, {"bit_depth", 24},
                             {"is_float", false}, {"num_channels", width_}, {"codec", "raw"}, {"bitrate", 0},
                             {"channel_names", names}, {"output_id", "out1"}};
        const json outputs = {{"message_type", "s2a_outputs"},
                              {"outputs", {{{"id", "out1"}, {"name", "Main"}, {"base_num", 0}, {"num_channels", width_}}}}};
        const json cmd = {{"cmd", "b2s_send"}, {"session", sess}, {"frames", {{{"text", format}}, {{"text", outputs}}}}};
        if (service_.command(cmd) != 1) return false;
        if (!rc_test::run_gui_until([&] { return rp_->is_session_streaming(id) && client->decoder() != nullptr; }, 30))
            return false;
        rp_->update_rc_stream_channels_list(static_cast<uint32_t>(id));
        clients_.push_back(client);
        decoders_.push_back(client->decoder());
        next_.push_back(0);
        return mixer_->count_rc_channels_of_session(static_cast<uint32_t>(id)) == width_;
    }

    const int32_t width_;
    const std::vector<std::vector<uint8_t>> packets_;
    test::test_service_t service_;
    rc_test::rc_env_t env_;
    mixer_test::fake_tr_t tr_;
    std::shared_ptr<ad_cx_t> out_dev_ = mixer_test::detached_handle();
    std::unique_ptr<receiver_processor_t> rp_;
    std::unique_ptr<channels_mixer_t> mixer_;
    std::vector<std::shared_ptr<ws_client_recv_t>> clients_;
    std::vector<std::shared_ptr<decoder_t>> decoders_;
    std::vector<size_t> next_;
    mixer_test::block_data_t out_ = [this] {
        mixer_test::block_data_t b(0, 2, frames);
        b.block.device = out_dev_;
        return b;
    }();
    std::vector<std::vector<float>> pull_data_ =
        std::vector<std::vector<float>>(total_channels, std::vector<float>(frames));
    std::vector<float*> pull_ptrs_ = [this] {
        std::vector<float*> p;
        for (auto& c : pull_data_) p.push_back(c.data());
        return p;
    }();
    uint64_t t_ = 0;
    bool ok_ = false;
};

// The three parts on one rig, in turn within each iteration (the order
// rotates, so that no part always runs on a cache another has just warmed),
// each timed on its own: the floors see the same clients, the same loads and
// the same moment of the run as the block they are set against. The
// reported time is the process block's; the counters give the floors' means
// and "pull_ratio" = (process block - mixer) / pulls.
void run_parts(benchmark::State& state, int sessions) {
    rig_t rig(sessions);
    if (!rig.ok()) {
        state.SkipWithError("the sessions did not stream (test service?)");
        return;
    }
    using clock = std::chrono::steady_clock;
    // The process block and the pulls each read one block of every decoder
    // per iteration.
    constexpr int load_iterations = load_every / 2;
    int since_load = 0;
    int64_t iteration = 0;
    std::vector<double> us_of[3];
    for (auto& v : us_of) v.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        if (++since_load == load_iterations) {
            rig.load(load_every);
            since_load = 0;
        }
        double block_us = 0.0;
        for (int k = 0; k < 3; ++k) {
            const int part = int((iteration + k) % 3);
            const auto t0 = clock::now();
            switch (part) {
                case 0: rig.process_block(); break;
                case 1: rig.pulls(); break;
                default: rig.mixer_alone(); break;
            }
            benchmark::DoNotOptimize(rig.output());
            const double us = std::chrono::duration<double, std::micro>(clock::now() - t0).count();
            us_of[part].push_back(us);
            if (part == 0) block_us = us;
        }
        state.SetIterationTime(block_us * 1e-6);
        ++iteration;
    }
    auto mean = [](const std::vector<double>& v) {
        return v.empty() ? 0.0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
    };
    // The medians are what the code costs when no other process preempts it.
    auto median = [](std::vector<double> v) {
        if (v.empty()) return 0.0;
        std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    auto ratio = [](double block, double pulls, double mixer) { return pulls > 0.0 ? (block - mixer) / pulls : 0.0; };
    const double block = mean(us_of[0]), pulls = mean(us_of[1]), mixer = mean(us_of[2]);
    state.counters["x_realtime"] = frames / rate / (block * 1e-6);
    state.counters["block_us"] = block;
    state.counters["pulls_us"] = pulls;
    state.counters["mixer_us"] = mixer;
    state.counters["pull_ratio"] = ratio(block, pulls, mixer);
    state.counters["pull_ratio_median"] = ratio(median(us_of[0]), median(us_of[1]), median(us_of[2]));
    // The same ratio within each iteration, its median: the three parts of
    // one iteration share what the machine does around them then.
    std::vector<double> paired(us_of[0].size());
    for (size_t i = 0; i < paired.size(); ++i) paired[i] = ratio(us_of[0][i], us_of[1][i], us_of[2][i]);
    state.counters["pull_ratio_paired"] = median(std::move(paired));
}

void run_worst(benchmark::State& state, int sessions) {
    rig_t rig(sessions);
    if (!rig.ok()) {
        state.SkipWithError("the sessions did not stream (test service?)");
        return;
    }
    // The process block and the pulls each take a block from the decoders:
    // two are loaded before each period.
    bench::paced_blocks_t run(std::chrono::nanoseconds(int64_t(frames * 1e9 / rate)));
    run.add("process_block", [&] { rig.process_block(); }, [&] { rig.load(2); });
    run.add("pulls", [&] { rig.pulls(); });
    run.add("mixer", [&] { rig.mixer_alone(); });
    for (auto _ : state) run.run();
    run.report(state);
}

constexpr int64_t iterations = 20000;  // 107 s of audio

BENCHMARK_CAPTURE(run_parts, 4x32, 4)->Iterations(iterations)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(run_parts, 1x128, 1)->Iterations(iterations)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(run_worst, 4x32, 4)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_worst, 1x128, 1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
