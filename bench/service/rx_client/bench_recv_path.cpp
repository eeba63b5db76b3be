// The receive audio path for 128 channels at 48 kHz: packet arrival and the
// pull of one 256-frame output block per iteration, for PCM 24 and Opus,
// beside the decoder alone doing the same writes and reads. The counter
// "x_realtime" is seconds of audio handled per second of one core. The
// "_worst" cases pull blocks paced like a device for 10 s, path and decoder
// interleaved, and give the pull's worst block beside its mean (the packets
// of each block arrive untimed before it, as the network thread would
// bring them).
#include "codecs/codec_factory.h"
#include "service/rx_client/recv_audio_path.h"

#include <benchmark/benchmark.h>

#include "support/paced_blocks.h"

#include <cmath>
#include <vector>

namespace {

constexpr int channels = 128;
constexpr unsigned block = 256;
constexpr double rate = 48000.0;

audio_format_t format_of(audio_codec_e codec)
{
    audio_format_t f;
    f.codec = codec;
    f.num_channels = channels;
    f.sample_rate = rate;
    f.bit_depth = codec == audio_codec_raw ? 24 : 16;
    f.bitrate = 64000;
    return f;
}

// One second of a different tone on every channel, as packets.
struct stream_t {
    explicit stream_t(audio_codec_e codec) : format(format_of(codec))
    {
        std::shared_ptr<encoder> enc = encoder_create(format);
        const int frames = 960;
        std::vector<std::vector<float>> data(channels, std::vector<float>(frames));
        std::vector<float*> ptrs(channels);
        for (int b = 0; b < 50; ++b) {
            for (int c = 0; c < channels; ++c) {
                for (int f = 0; f < frames; ++f)
                    data[size_t(c)][size_t(f)] =
                        0.25f * std::sin(2.0f * float(M_PI) * float(200 + 10 * c) * float(b * frames + f) / float(rate));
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
        frames_per_packet = 50.0 * frames / double(packets.size());
    }
    audio_format_t format;
    std::vector<std::vector<uint8_t>> packets;
    double frames_per_packet = 0;
};

struct output_t {
    output_t() : data(channels, std::vector<float>(block)), ptrs(channels)
    {
        for (int c = 0; c < channels; ++c)
            ptrs[size_t(c)] = data[size_t(c)].data();
    }
    std::vector<std::vector<float>> data;
    std::vector<float*> ptrs;
};

void report(benchmark::State& state)
{
    state.counters["x_realtime"] =
        benchmark::Counter(double(state.iterations()) * block / rate, benchmark::Counter::kIsRate);
}

void decoder_alone(benchmark::State& state, audio_codec_e codec)
{
    stream_t s(codec);
    std::shared_ptr<decoder_t> d = decoder_create(s.format, rate, 0.5);
    output_t out;
    std::vector<decoder_tag_t> tags;
    size_t next = 0;
    double owed = 0;  // frames the reads took that packets have not yet brought
    for (auto _ : state) {
        owed += block;
        while (owed > 0) {
            const auto& p = s.packets[next];
            next = (next + 1) % s.packets.size();
            d->write(p.data(), p.size());
            owed -= s.frames_per_packet;
        }
        benchmark::DoNotOptimize(d->read(out.ptrs.data(), channels, block));
        d->fetch_tags(tags);
        tags.clear();
    }
    report(state);
}

void receive_path(benchmark::State& state, audio_codec_e codec)
{
    stream_t s(codec);
    // Every clock reading is a second later: each packet starts a run of
    // arrivals that is already past its pre-roll when pulled.
    uint64_t now = 1;
    recv_clocks_t clocks;
    clocks.perf_us = [&now] { return now += 1000000; };
    clocks.wall_us = [] { return int64_t(1'700'000'000'000'000); };
    recv_audio_path_t path(1, nullptr, rate, clocks);
    path.install_format(s.format);
    output_t out;
    size_t next = 0;
    double owed = 0;
    uint64_t t = 0;
    for (auto _ : state) {
        owed += block;
        while (owed > 0) {
            const auto& p = s.packets[next];
            next = (next + 1) % s.packets.size();
            path.packet(p.data(), p.size());
            owed -= s.frames_per_packet;
        }
        t += 5333;
        benchmark::DoNotOptimize(path.pull(out.ptrs.data(), channels, block, {t, t}));
    }
    report(state);
}

void receive_worst(benchmark::State& state, audio_codec_e codec)
{
    stream_t s(codec);
    uint64_t now = 1;
    recv_clocks_t clocks;
    clocks.perf_us = [&now] { return now += 1000000; };
    clocks.wall_us = [] { return int64_t(1'700'000'000'000'000); };
    recv_audio_path_t path(1, nullptr, rate, clocks);
    path.install_format(s.format);
    std::shared_ptr<decoder_t> d = decoder_create(s.format, rate, 0.5);
    output_t out_path, out_dec;
    std::vector<decoder_tag_t> tags;
    tags.reserve(64);
    size_t next_path = 0, next_dec = 0;
    double owed_path = 0, owed_dec = 0;
    uint64_t t = 0;
    bench::paced_blocks_t run(std::chrono::nanoseconds(int64_t(block * 1e9 / rate)));
    run.add(
        "path", [&] { t += 5333; benchmark::DoNotOptimize(path.pull(out_path.ptrs.data(), channels, block, {t, t})); },
        [&] {
            owed_path += block;
            while (owed_path > 0) {
                const auto& p = s.packets[next_path];
                next_path = (next_path + 1) % s.packets.size();
                path.packet(p.data(), p.size());
                owed_path -= s.frames_per_packet;
            }
        });
    run.add(
        "decoder",
        [&] {
            benchmark::DoNotOptimize(d->read(out_dec.ptrs.data(), channels, block));
            d->fetch_tags(tags);
            tags.clear();
        },
        [&] {
            owed_dec += block;
            while (owed_dec > 0) {
                const auto& p = s.packets[next_dec];
                next_dec = (next_dec + 1) % s.packets.size();
                d->write(p.data(), p.size());
                owed_dec -= s.frames_per_packet;
            }
        });
    for (auto _ : state)
        run.run();
    run.report(state);
}

BENCHMARK_CAPTURE(receive_worst, pcm24, audio_codec_raw)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(receive_worst, opus, audio_codec_opus)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(decoder_alone, pcm24, audio_codec_raw)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(receive_path, pcm24, audio_codec_raw)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(decoder_alone, opus, audio_codec_opus)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(receive_path, opus, audio_codec_opus)->Unit(benchmark::kMicrosecond);

}  // namespace
