// Encode and decode of 128 channels × 256-frame blocks at 48 kHz, each codec
// beside the floor it stands on: a plain memcpy of the same bytes for PCM,
// bare libopus calls for Opus. Also the audio thread's read of a PCM stream,
// paced like a device, with and without rate conversion.
#include "codecs/decoder_opus.h"
#include "codecs/decoder_pcm.h"
#include "codecs/encode_pipeline.h"
#include "codecs/encoder_opus.h"
#include "codecs/encoder_pcm.h"

#include <benchmark/benchmark.h>
#include <opus/opus_multistream.h>

#include "support/paced_blocks.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

namespace {

constexpr int channels = 128;
constexpr int block = 256;
constexpr int opus_frame = 960;

struct block_t {
    block_t() : data(channels, std::vector<float>(block)), ptrs(channels)
    {
        for (int c = 0; c < channels; ++c) {
            for (int f = 0; f < block; ++f)
                data[size_t(c)][size_t(f)] = 0.5f * std::sin(0.01f * float(f) * float(c + 1));
            ptrs[size_t(c)] = data[size_t(c)].data();
        }
    }
    std::vector<std::vector<float>> data;
    std::vector<float*> ptrs;
};

audio_format_t fmt(audio_codec_e codec, int bits)
{
    audio_format_t f;
    f.codec = codec;
    f.num_channels = channels;
    f.sample_rate = 48000;
    f.bit_depth = bits;
    f.bitrate = 64000;
    return f;
}

void set_bytes(benchmark::State& state, size_t bytes_per_iteration)
{
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes_per_iteration));
}

// --- PCM ---------------------------------------------------------------

template <typename encoder_type, int bytes>
void pcm_encode(benchmark::State& state)
{
    block_t in;
    encoder_type enc(fmt(audio_codec_raw, bytes * 8));
    for (auto _ : state) {
        enc.encode_samples(in.ptrs.data(), block);
        benchmark::DoNotOptimize(enc.packet_bytes.data());
    }
    set_bytes(state, size_t(channels) * block * bytes);
}

template <typename decoder_type, int bytes>
void pcm_decode(benchmark::State& state)
{
    std::vector<uint8_t> packet(size_t(channels) * block * bytes);
    for (size_t i = 0; i < packet.size(); ++i)
        packet[i] = uint8_t(i * 7);
    decoder_type dec(fmt(audio_codec_raw, bytes * 8), 48000, 0.1);
    for (auto _ : state) {
        dec.write(packet.data(), packet.size());
        benchmark::ClobberMemory();
    }
    set_bytes(state, packet.size());
}

template <int bytes>
void pcm_memcpy_floor(benchmark::State& state)
{
    std::vector<uint8_t> src(size_t(channels) * block * bytes, 1), dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    set_bytes(state, src.size());
}

// What every decode must do at least: put 128 × 256 floats into 128 rings
// of the size a 0.1 s buffer gets, moving on by a block each time. The rings
// do not fit in the cache, so this, not the conversion, bounds the decoders.
void pcm_ring_write_floor(benchmark::State& state)
{
    const size_t ring = 16384;
    std::vector<std::vector<float>> rings(channels, std::vector<float>(ring));
    std::vector<float> src(block, 0.25f);
    size_t pos = 0;
    for (auto _ : state) {
        for (auto& r : rings)
            std::memcpy(r.data() + pos, src.data(), block * sizeof(float));
        pos = (pos + block) % ring;
        benchmark::ClobberMemory();
    }
    set_bytes(state, size_t(channels) * block * sizeof(float));
}

BENCHMARK(pcm_ring_write_floor)->Name("pcm/ring_write_floor");
BENCHMARK(pcm_memcpy_floor<2>)->Name("pcm16/memcpy_floor");
BENCHMARK(pcm_encode<encoder_pcm16, 2>)->Name("pcm16/encode");
BENCHMARK(pcm_decode<decoder_pcm_16_t, 2>)->Name("pcm16/decode");
BENCHMARK(pcm_memcpy_floor<3>)->Name("pcm24/memcpy_floor");
BENCHMARK(pcm_encode<encoder_pcm24, 3>)->Name("pcm24/encode");
BENCHMARK(pcm_decode<decoder_pcm_24_t, 3>)->Name("pcm24/decode");

// --- The audio thread's read, paced like a device -----------------------
//
// A 128-channel PCM 24 stream read in 256-frame blocks by a 48 kHz device,
// sent at 48 kHz (the read copies out of the rings) and at 44.1 kHz (the
// read converts, with libsoxr): the worst block beside the mean
// (support/paced_blocks.h). Packets of 256 stream frames reach the decoder
// outside the timing, as the network thread hands them, keeping about four
// packets buffered.
struct read_rig_t {
    explicit read_rig_t(double stream_rate)
        : rate(stream_rate), dec(format(stream_rate), 48000, 0.1), packet(size_t(channels) * block * 3)
    {
        for (size_t i = 0; i < packet.size(); ++i)
            packet[i] = uint8_t(i * 7);
        for (int k = 0; k < 4; ++k)
            dec.write(packet.data(), packet.size());
    }
    static audio_format_t format(double stream_rate)
    {
        audio_format_t f = fmt(audio_codec_raw, 24);
        f.sample_rate = stream_rate;
        return f;
    }
    void arrive()
    {
        owed += block * rate / 48000.0;
        for (; owed >= block; owed -= block)
            dec.write(packet.data(), packet.size());
    }
    void read()
    {
        float* ptrs[channels];
        for (int c = 0; c < channels; ++c)
            ptrs[c] = out.data[size_t(c)].data();
        benchmark::DoNotOptimize(dec.read(ptrs, channels, block));
    }
    double rate;
    decoder_pcm_24_t dec;
    std::vector<uint8_t> packet;
    block_t out;
    double owed = 0;
};

void pcm24_read_worst(benchmark::State& state)
{
    read_rig_t same(48000), converted(44100);
    bench::paced_blocks_t run(std::chrono::nanoseconds(int64_t(block * 1e9 / 48000)));
    run.add("same_rate", [&] { same.read(); }, [&] { same.arrive(); });
    run.add("from_44k1", [&] { converted.read(); }, [&] { converted.arrive(); });
    for (auto _ : state)
        run.run();
    run.report(state);
}

BENCHMARK(pcm24_read_worst)->Name("pcm24/read_128_worst")->Iterations(1)->Unit(benchmark::kMillisecond);

// --- Opus --------------------------------------------------------------

std::vector<unsigned char> identity_mapping()
{
    std::vector<unsigned char> m(channels);
    std::iota(m.begin(), m.end(), 0);
    return m;
}

void opus_encode(benchmark::State& state)
{
    block_t in;
    encoder_opus enc(fmt(audio_codec_opus, 16), opus_frame, 0);
    for (auto _ : state) {
        enc.encode_samples(in.ptrs.data(), block);
        enc.packet_sizes.clear();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * block);
}

// The same work with nothing but libopus: gather blocks interleaved and
// encode each whole frame.
void opus_encode_floor(benchmark::State& state)
{
    block_t in;
    const auto mapping = identity_mapping();
    int err = 0;
    OpusMSEncoder* enc = opus_multistream_encoder_create(48000, channels, channels, 0, mapping.data(),
                                                         OPUS_APPLICATION_AUDIO, &err);
    opus_multistream_encoder_ctl(enc, OPUS_SET_BITRATE(64000 * channels));
    opus_multistream_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC));
    opus_multistream_encoder_ctl(enc, OPUS_SET_INBAND_FEC(0));
    std::vector<float> queue(size_t(channels) * opus_frame * 2);
    std::vector<uint8_t> out(size_t(channels) * 9011);
    size_t queued = 0;
    for (auto _ : state) {
        float* dst = queue.data() + queued * channels;
        for (int f = 0; f < block; ++f)
            for (int c = 0; c < channels; ++c)
                *dst++ = in.data[size_t(c)][size_t(f)];
        queued += block;
        if (queued >= opus_frame) {
            benchmark::DoNotOptimize(
                opus_multistream_encode_float(enc, queue.data(), opus_frame, out.data(), int(out.size())));
            queued -= opus_frame;
            std::memmove(queue.data(), queue.data() + size_t(opus_frame) * channels, queued * channels * sizeof(float));
        }
    }
    opus_multistream_encoder_destroy(enc);
    state.SetItemsProcessed(int64_t(state.iterations()) * block);
}

std::vector<uint8_t> one_opus_packet()
{
    encoder_opus enc(fmt(audio_codec_opus, 16), opus_frame, 0);
    block_t in;
    while (enc.packet_sizes.empty())
        enc.encode_samples(in.ptrs.data(), block);
    return {enc.packet_bytes.begin(), enc.packet_bytes.begin() + enc.packet_sizes[0]};
}

void opus_decode(benchmark::State& state)
{
    const auto packet = one_opus_packet();
    decoder_opus_t dec(fmt(audio_codec_opus, 16), 48000, 0.1, 0);
    for (auto _ : state)
        dec.write(packet.data(), packet.size());
    state.SetItemsProcessed(int64_t(state.iterations()) * opus_frame);
}

void opus_decode_floor(benchmark::State& state)
{
    const auto packet = one_opus_packet();
    const auto mapping = identity_mapping();
    int err = 0;
    OpusMSDecoder* dec = opus_multistream_decoder_create(48000, channels, channels, 0, mapping.data(), &err);
    std::vector<float> pcm(size_t(channels) * 5760);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            opus_multistream_decode_float(dec, packet.data(), int(packet.size()), pcm.data(), 5760, 0));
    opus_multistream_decoder_destroy(dec);
    state.SetItemsProcessed(int64_t(state.iterations()) * opus_frame);
}

// The audio thread's feed that completes a frame while every encode worker
// sleeps (a stream starting, or one after a pause): the wake is what it
// costs. Three workers, 128 channels; the figure is the feed call alone
// (wall time; "CPU" is the calling thread's).
void opus_pipeline_feed_wakes_sleepers(benchmark::State& state)
{
    encode_pipeline_options_t o;
    o.workers = 3;
    o.quiet_before_sleeping = std::chrono::milliseconds(0);
    encode_pipeline_t p(std::make_shared<encoder_opus>(fmt(audio_codec_opus, 16), 960, 0), std::move(o));
    std::vector<std::vector<float>> data(size_t(channels), std::vector<float>(opus_frame, 0.25f));
    std::vector<float*> ptrs;
    for (auto& ch : data) ptrs.push_back(ch.data());
    const uint64_t wakes0 = p.worker_wakes();
    for (auto _ : state) {
        state.PauseTiming();
        while (p.sleeping_workers() < p.workers()) std::this_thread::yield();
        state.ResumeTiming();
        p.feed(ptrs.data(), opus_frame);
        state.PauseTiming();
        while (p.drain([](const uint8_t*, size_t) {}) == 0) std::this_thread::yield();
        state.ResumeTiming();
    }
    state.counters["wakes_per_feed"] =
        benchmark::Counter(double(p.worker_wakes() - wakes0), benchmark::Counter::kAvgIterations);
}

// The audio thread's part of a 128-channel Opus stream on the encode
// workers, as the transmitter runs it: each 256-frame block fed and the
// finished frames taken, paced like a 48 kHz device, the workers with the
// frame slots of a session of 0.5 s. The worst block beside the mean
// (support/paced_blocks.h).
void opus_pipeline_feed_worst(benchmark::State& state)
{
    auto enc = std::make_shared<encoder_opus>(fmt(audio_codec_opus, 16), 960, 0);
    encode_pipeline_options_t o;
    o.frames_in_flight = encode_pipeline_frames_for(*enc, 0.5);
    encode_pipeline_t p(enc, std::move(o));
    block_t in;
    bench::paced_blocks_t run(std::chrono::nanoseconds(int64_t(block * 1e9 / 48000)));
    run.add("feed_drain", [&] {
        benchmark::DoNotOptimize(p.feed(in.ptrs.data(), block));
        benchmark::DoNotOptimize(p.drain([](const uint8_t*, size_t) {}));
    });
    for (auto _ : state)
        run.run();
    run.report(state);
    state.counters["frame_slots"] = double(p.frames_in_flight());
}

BENCHMARK(opus_pipeline_feed_worst)->Name("opus/pipeline_feed_128_worst")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(opus_pipeline_feed_wakes_sleepers)
    ->Name("opus/pipeline_feed_wakes_sleepers")
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(300)
    ->UseRealTime();
BENCHMARK(opus_encode_floor)->Name("opus/encode_floor")->Unit(benchmark::kMicrosecond);
BENCHMARK(opus_encode)->Name("opus/encode")->Unit(benchmark::kMicrosecond);
BENCHMARK(opus_decode_floor)->Name("opus/decode_floor")->Unit(benchmark::kMicrosecond);
BENCHMARK(opus_decode)->Name("opus/decode")->Unit(benchmark::kMicrosecond);

}  // namespace
