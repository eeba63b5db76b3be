// A/V sync on the transmitting side: the video file player plays a 1080p30
// H.264 file (a frame counter burnt in, a click every second) on its real
// frame timer and monotonic clock, while a paced "audio thread" reads the
// file's audio in 256-frame blocks at 48 kHz, as the transmitter's blocks
// do. At each picture shown, the picture's time minus the audio position
// read so far is noted.
//
// Counters: p50, p95 and max of |picture − audio| in ms, the drift (mean
// offset of the last 10 s minus that of the first 10 s, in ms), pictures
// shown and dropped. 60 s of file (VELTRANO_BENCH_SECONDS changes that);
// one iteration, real time. Pin it with `taskset -c 0,1` for two cores.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/video_player.h"
#include "media/video_view_it.h"

#include "av_bench_file.h"

namespace {

using av_bench::bench_seconds;
using av_bench::make_file;

// Notes each shown picture against the audio read so far.
struct sync_view_t : md::video_view_it {
    std::atomic<int64_t>* audio_frames = nullptr;
    // The time of the file's first picture (the still one shown at open):
    // the audio starts there too.
    double first_pts_sec = 0.0;
    md::time_base_t time_base{1, 1};
    std::mutex m;
    std::vector<double> offsets_ms;
    std::vector<double> picture_sec;
    std::vector<int64_t> pts;
    // Wall time since `play_file` minus the picture's time.
    std::chrono::steady_clock::time_point play_start;
    std::vector<double> late_ms;
    void set_stream_parameters(std::shared_ptr<md::video_view_parameters_t>) override {}
    void display_frame(const std::shared_ptr<md::frame_t>& f) override {
        const double audio = static_cast<double>(audio_frames->load()) / 48000.0;
        const int64_t p = md::frame_pts(f);
        std::lock_guard<std::mutex> l(m);
        const double t = md::ticks_to_sec(p, time_base);
        offsets_ms.push_back((t - first_pts_sec - audio) * 1000.0);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - play_start).count();
        late_ms.push_back((wall - (t - first_pts_sec)) * 1000.0);
        picture_sec.push_back(t - first_pts_sec);
        pts.push_back(p);
    }
    void clear() override {}
};

double percentile(std::vector<double> v, double q)
{
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(std::min<double>(v.size() - 1, q * (v.size() - 1)))];
}

void BM_av_sync_transmit(benchmark::State& state)
{
    const int seconds = bench_seconds();
    const std::string path = make_file(seconds);
    if (path.empty()) {
        state.SkipWithError("ffmpeg could not make the file");
        return;
    }
    for (auto _ : state) {
        std::atomic<int64_t> audio_frames{0};
        sync_view_t view;
        view.audio_frames = &audio_frames;
        md::video_file_player_t player(nullptr, [](std::function<void()>) {});
        player.set_video_view(&view);
        player.open_file(path, 48000);
        view.time_base = player.video_time_base();
        {
            std::lock_guard<std::mutex> l(view.m);
            view.offsets_ms.clear();
            view.late_ms.clear();
            view.picture_sec.clear();
            view.pts.clear();
            view.first_pts_sec = md::ticks_to_sec(player.position(), view.time_base);
        }
        std::atomic<bool> stop{false};
        // Audio and pictures start together.
        std::thread audio([&] {
            std::vector<float> l(256), r(256);
            float* ch[2] = {l.data(), r.data()};
            // Block k is due k × 256 / 48000 s after the start, in exact
            // nanoseconds: whole microseconds (5333 a block) ran the audio
            // 3.75 ms a minute ahead of the pictures' clock.
            const auto start = std::chrono::steady_clock::now();
            for (int64_t block = 1; !stop.load(); ++block) {
                const int32_t n = player.read_samples(ch, 256, 2);
                audio_frames.fetch_add(n);
                if (n < 256) break;
                std::this_thread::sleep_until(start + std::chrono::nanoseconds(block * 256 * 1'000'000'000LL / 48000));
            }
        });
        view.play_start = std::chrono::steady_clock::now();
        player.play_file();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds + 2);
        while (player.is_playing() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop = true;
        audio.join();
        player.stop();

        std::lock_guard<std::mutex> l(view.m);
        // Every picture shown while playing, measured from the file's first
        // picture. (Counting from the first picture played, as before, put
        // every picture one frame late and one frame behind the audio.)
        std::vector<double> abs_ms, first10, last10;
        for (size_t i = 0; i < view.offsets_ms.size(); ++i) {
            abs_ms.push_back(std::fabs(view.offsets_ms[i]));
            if (view.picture_sec[i] < 10.0) first10.push_back(view.offsets_ms[i]);
            if (view.picture_sec[i] >= seconds - 10.0) last10.push_back(view.offsets_ms[i]);
        }
        const auto mean = [](const std::vector<double>& v) {
            double s = 0;
            for (double x : v) s += x;
            return v.empty() ? 0.0 : s / static_cast<double>(v.size());
        };
        const std::vector<double>& signed_ms = view.offsets_ms;
        state.counters["median_signed_ms"] = percentile(signed_ms, 0.50);
        // How late pictures are against the wall clock since play started
        // (the frame timer's share of the offset).
        const std::vector<double>& late = view.late_ms;
        state.counters["picture_late_p50_ms"] = percentile(late, 0.50);
        state.counters["p50_ms"] = percentile(abs_ms, 0.50);
        state.counters["p95_ms"] = percentile(abs_ms, 0.95);
        state.counters["max_ms"] = abs_ms.empty() ? 0.0 : *std::max_element(abs_ms.begin(), abs_ms.end());
        state.counters["drift_ms"] = mean(last10) - mean(first10);
        state.counters["shown"] = static_cast<double>(view.pts.size());
        // The file's first picture was shown at open, before play.
        state.counters["dropped"] = static_cast<double>(30 * seconds - 1) - static_cast<double>(view.pts.size());
    }
}
BENCHMARK(BM_av_sync_transmit)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace


