// A/V sync on the receiving side: a session's receive path
// (`recv_audio_path_t`) is fed a PCM 24 stereo stream in 256-frame packets
// with the pictures of a 1080p30 H.264 file (a frame counter burnt in, a
// click every second) between them, as the network thread would put them
// there, and pulled block by block at 48 kHz by a paced "audio thread". The
// pull hands each picture, when playback reaches it, with its due time to
// the receiver's video player, whose worker decodes it and shows it on a
// view that notes when it came against its due time. A second path with
// the same audio and no video is pulled in the same periods.
//
// Counters: display time minus due time per picture (p50, p95, max, and the
// earliest, in ms: negative would be early), the worker's CPU time per
// picture (its decode, p50, p95, max in ms), pictures shown and dropped, and
// the pull's cost with video and without (support/paced_blocks.h: wall
// mean, p99.9 and max, CPU mean, in µs) with the ratio of the CPU means;
// a third path takes the same video and keeps it instead of handing it to a
// worker (the pull's own video work, without waking one).
// 60 s of file (VELTRANO_BENCH_SECONDS changes that); one iteration, real
// time. Pin it with `taskset -c 0,1` for two cores.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "codecs/codec_factory.h"
#include "codecs/encoder.h"
#include "foundation/time_utils.h"
#include "media/media_file_reader.h"
#include "media/video_view_it.h"
#include "service/rx_client/recv_audio_path.h"
#include "service/rx_client/ws_client_events_recv.h"
#include "support/paced_blocks.h"
#include "video/video_receiver.h"

#include "av_bench_file.h"

namespace {

constexpr int32_t frames = 256;
constexpr double rate = 48000.0;
constexpr double fps = 30.0;

using av_bench::bench_seconds;
using av_bench::make_file;

double thread_cpu_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The monotonic clock; each wait (the worker's last step before an item
// takes effect) notes the item's due time and the worker's CPU time since
// the previous wait ended: the decode of a packet.
class noting_clock_t : public video_worker_clock_it {
public:
    uint64_t now_us() override { return real_->now_us(); }
    void sleep_until_us(uint64_t due_us) override
    {
        const double cpu = thread_cpu_ms();
        if (last_cpu_ms_ >= 0.0) cpu_ms.push_back(cpu - last_cpu_ms_);
        due_.store(due_us);
        real_->sleep_until_us(due_us);
        last_cpu_ms_ = thread_cpu_ms();
    }
    void interrupt() override { real_->interrupt(); }
    uint64_t last_due() const { return due_.load(); }
    std::vector<double> cpu_ms;  // the worker's alone until it stops

private:
    std::shared_ptr<video_worker_clock_it> real_ = make_monotonic_worker_clock();
    std::atomic<uint64_t> due_{0};
    double last_cpu_ms_ = -1.0;
};

struct sync_view_t : md::video_view_it {
    noting_clock_t* clock = nullptr;
    std::mutex m;
    std::vector<double> late_ms;
    void set_stream_parameters(std::shared_ptr<md::video_view_parameters_t>) override {}
    void display_frame(const std::shared_ptr<md::frame_t>&) override
    {
        const double late = (static_cast<double>(clock->now_us()) - static_cast<double>(clock->last_due())) / 1000.0;
        std::lock_guard<std::mutex> l(m);
        late_ms.push_back(late);
    }
    void clear() override {}
};

// The receiver's hand-over: due video to the player's queue.
class video_events_t : public ws_client_events_recv_t {
public:
    explicit video_events_t(video_receiver_player_t* player) : player_(player) {}
    void connection_status_changed(uint32_t) override {}
    void push_error(uint32_t, const std::string&) override {}
    void outputs_changed(uint32_t, const std::vector<std::shared_ptr<shared::output_t>>&) override {}
    void mute_changed(uint32_t, bool) override {}
    void audio_format_changed(uint32_t, const std::string&, const std::vector<channel_name_t>&) override {}
    void midi_output_changed(uint32_t, const std::string&) override {}
    void password_required(uint32_t) override {}
    void latency_changed(uint32_t, double) override {}
    void session_time_changed(uint32_t, double, const std::optional<frame_rate_t>&) override {}
    void app_message(uint32_t, const nlohmann::json&) override {}
    void disable_remote_recorder_changed(uint32_t, bool) override {}
    void channel_names_changed(uint32_t, const std::vector<channel_name_t>&) override {}
    void video_message_due(uint32_t session, nlohmann::json&& message, uint64_t due_us) override
    {
        if (player_ != nullptr) player_->queue_video_message(int32_t(session), std::move(message), due_us);
    }
    void video_packet_due(uint32_t session, std::vector<uint8_t>&& packet, uint64_t due_us) override
    {
        if (player_ != nullptr) player_->queue_video_packet(int32_t(session), std::move(packet), due_us);
    }

private:
    video_receiver_player_t* player_;
};

// Takes the due packets and keeps them, handing its buffer back to the
// path as the player's queue does: the pull's own video work without the
// hand-over to a worker.
class keeping_events_t : public video_events_t {
public:
    keeping_events_t() : video_events_t(nullptr) {}
    void video_message_due(uint32_t, nlohmann::json&& message, uint64_t) override { kept_message.swap(message); }
    void video_packet_due(uint32_t, std::vector<uint8_t>&& packet, uint64_t) override { kept.swap(packet); }
    nlohmann::json kept_message;
    std::vector<uint8_t> kept;
};

// Never ticks: the player's local file stays closed.
class no_ticks_t : public md::frame_tick_driver_it {
public:
    void start(double, std::function<void()>) override {}
    void stop() override {}
};

// One second of PCM 24 stereo packets of 256 frames.
std::vector<std::vector<uint8_t>> pcm_second(const audio_format_t& f)
{
    std::shared_ptr<encoder> enc = encoder_create(f);
    std::vector<float> l(frames), r(frames);
    float* ch[2] = {l.data(), r.data()};
    std::vector<std::vector<uint8_t>> packets;
    for (int b = 0; b < int(rate) / frames; ++b) {
        for (int i = 0; i < frames; ++i) {
            const double t = double(b * frames + i) / rate;
            l[size_t(i)] = float(0.25 * std::sin(2.0 * M_PI * 440.0 * t));
            r[size_t(i)] = float(0.25 * std::sin(2.0 * M_PI * 1000.0 * t));
        }
        enc->encode_samples(ch, frames);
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

double percentile(std::vector<double> v, double q)
{
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(std::min<double>(double(v.size() - 1), q * double(v.size() - 1)))];
}

void BM_av_sync_receive(benchmark::State& state)
{
    const int seconds = bench_seconds();
    const std::string path = make_file(seconds);
    if (path.empty()) {
        state.SkipWithError("ffmpeg could not make the file");
        return;
    }
    nlohmann::json format;
    std::vector<std::vector<uint8_t>> pictures;
    {
        md::file_reader_t reader;
        if (!reader.open(path, 0)) {
            state.SkipWithError("the file does not open");
            return;
        }
        format = reader.video_format_description();
        format["message_type"] = "s2b_video_format";
        for (;;) {
            const auto p = reader.next_video_packet(true);
            if (!p || !p->has_data) break;
            reader.push_cooked_packet(p);
            while (auto c = reader.pop_cooked_packet()) pictures.push_back(c->bytes);
        }
    }
    audio_format_t af;
    af.sample_rate = rate;
    af.bit_depth = 24;
    af.num_channels = 2;
    af.codec = audio_codec_raw;
    const std::vector<std::vector<uint8_t>> audio = pcm_second(af);

    for (auto _ : state) {
        auto clock = std::make_shared<noting_clock_t>();
        auto view = std::make_shared<sync_view_t>();
        view->clock = clock.get();
        video_receiver_player_t::options_t o;
        o.file_player = std::make_unique<md::video_file_player_t>(std::make_unique<no_ticks_t>(),
                                                                  [](std::function<void()>) {});
        o.clock = clock;
        auto player = std::make_unique<video_receiver_player_t>(std::move(o));
        player->set_video_view(view);
        video_events_t with_video(player.get());
        video_events_t without_video(nullptr);
        keeping_events_t keeping;
        recv_audio_path_t video_path(1, &with_video, rate);
        recv_audio_path_t audio_path(2, &without_video, rate);
        recv_audio_path_t kept_path(3, &keeping, rate);
        for (recv_audio_path_t* p : {&video_path, &audio_path, &kept_path}) {
            p->store_latency(0.2);
            p->install_format(af);
        }

        std::vector<float> l(frames), r(frames);
        float* out[2] = {l.data(), r.data()};
        size_t next_audio[3] = {0, 0, 0};
        uint64_t written = 0;  // frames put into the video path
        size_t next_picture = 0;
        uint64_t kept_written = 0;
        size_t kept_next_picture = 0;
        const auto pull = [&](recv_audio_path_t& p) {
            const uint64_t now = shared::qpc_time_us();
            p.pull(out, 2, frames, {now, now});
            benchmark::DoNotOptimize(l.data());
        };
        bench::paced_blocks_t run(std::chrono::nanoseconds(int64_t(frames * 1e9 / rate)));
        run.add(
            "pull_video", [&] { pull(video_path); },
            [&] {
                // The pictures sent since the last packet, then the packet.
                if (written == 0) video_path.push_video_message(format);
                while (next_picture < pictures.size() && double(next_picture) / fps * rate <= double(written)) {
                    const auto& b = pictures[next_picture++];
                    video_path.push_video_packet(b.data(), b.size());
                }
                const auto& a = audio[next_audio[0]++ % audio.size()];
                video_path.packet(a.data(), a.size());
                written += frames;
            });
        run.add(
            "pull_audio", [&] { pull(audio_path); },
            [&] {
                const auto& a = audio[next_audio[1]++ % audio.size()];
                audio_path.packet(a.data(), a.size());
            });
        run.add(
            "pull_video_no_worker", [&] { pull(kept_path); },
            [&] {
                if (kept_written == 0) kept_path.push_video_message(format);
                while (kept_next_picture < pictures.size() &&
                       double(kept_next_picture) / fps * rate <= double(kept_written)) {
                    const auto& b = pictures[kept_next_picture++];
                    kept_path.push_video_packet(b.data(), b.size());
                }
                const auto& a = audio[next_audio[2]++ % audio.size()];
                kept_path.packet(a.data(), a.size());
                kept_written += frames;
            });
        run.run(seconds + 0.5);
        player->wait_until_idle();
        const double dropped = double(player->dropped_items());
        player.reset();  // the worker stops: its CPU notes are complete

        std::lock_guard<std::mutex> lk(view->m);
        const std::vector<double>& late = view->late_ms;
        state.counters["late_p50_ms"] = percentile(late, 0.50);
        state.counters["late_p95_ms"] = percentile(late, 0.95);
        state.counters["late_max_ms"] = late.empty() ? 0.0 : *std::max_element(late.begin(), late.end());
        state.counters["earliest_ms"] = late.empty() ? 0.0 : *std::min_element(late.begin(), late.end());
        state.counters["decode_cpu_p50_ms"] = percentile(clock->cpu_ms, 0.50);
        state.counters["decode_cpu_p95_ms"] = percentile(clock->cpu_ms, 0.95);
        state.counters["decode_cpu_max_ms"] =
            clock->cpu_ms.empty() ? 0.0 : *std::max_element(clock->cpu_ms.begin(), clock->cpu_ms.end());
        state.counters["shown"] = double(late.size());
        state.counters["sent"] = double(next_picture);
        state.counters["dropped"] = dropped;
        run.report(state);
        state.counters["pull_cpu_ratio"] =
            state.counters["pull_audio_cpu_mean_us"] > 0.0
                ? double(state.counters["pull_video_cpu_mean_us"]) / double(state.counters["pull_audio_cpu_mean_us"])
                : 0.0;
    }
}
BENCHMARK(BM_av_sync_receive)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
