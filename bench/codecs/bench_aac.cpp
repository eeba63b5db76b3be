// AAC encode and decode of 128 channels at 48 kHz, one 1024-frame frame per
// iteration, beside the same work done with bare FFmpeg calls.
#include "codecs/decoder_aac.h"
#include "codecs/encoder_aac.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Every buffer in this file holds one frame of this many channels, and every benchmark counts its
// items in sample frames of this length, not in samples times channels.
constexpr int channels = 128;
constexpr int frame = 1024;
constexpr int groups = channels - 1;  // a stereo pair and 126 mono channels

// Builds one frame of planar input: channel c holds a sine whose step grows with c + 1, so no two
// channels carry the same signal. The pointers in ptrs point into data's own buffers, so they stay
// valid only while this object lives.
struct block_t {
    block_t() : data(channels, std::vector<float>(frame)), ptrs(channels)
    {
        for (int c = 0; c < channels; ++c) {
            // The 0.5 amplitude keeps every sample well inside [-1, 1], so the 16-bit scaling
            // below never clips.
            for (int f = 0; f < frame; ++f)
                data[size_t(c)][size_t(f)] = 0.5f * std::sin(0.01f * float(f) * float(c + 1));
            ptrs[size_t(c)] = data[size_t(c)].data();
        }
    }
    std::vector<std::vector<float>> data;
    std::vector<float*> ptrs;
};

audio_format_t fmt()
{
    audio_format_t f;
    f.codec = audio_codec_aac;
    f.num_channels = channels;
    f.sample_rate = 48000;
    f.bit_depth = 16;
    f.bitrate = 128000;
    return f;
}

void aac_encode(benchmark::State& state)
{
    block_t in;
    encoder_aac_ffmpeg enc(fmt());
    // Each iteration encodes one 1024-frame frame through the encoder under test; reading
    // packet_bytes keeps the output from being optimised away.
    for (auto _ : state) {
        enc.encode_samples(in.ptrs.data(), frame);
        benchmark::DoNotOptimize(enc.packet_bytes.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * frame);
}

// Opens one FFmpeg AAC encoder per group: context 0 takes channels 0 and 1 as a stereo pair, and
// each later context takes a single channel. Each context gets a planar float frame of 1024
// samples, allocated once and reused on every iteration.
struct bare_encoder_t {
    bare_encoder_t()
    {
        const AVCodec* codec = avcodec_find_encoder_by_name("aac");
        for (int g = 0; g < groups; ++g) {
            AVCodecContext* ctx = avcodec_alloc_context3(codec);
            ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
            ctx->sample_rate = 48000;
            ctx->time_base = AVRational{1, 48000};
            ctx->bit_rate = 128000;
            ctx->profile = FF_PROFILE_AAC_LOW;
            av_opt_set(ctx->priv_data, "aac_coder", "fast", 0);  // as the encoder
            av_channel_layout_default(&ctx->ch_layout, g == 0 ? 2 : 1);
            avcodec_open2(ctx, codec, nullptr);
            AVFrame* f = av_frame_alloc();
            f->format = AV_SAMPLE_FMT_FLTP;
            f->nb_samples = frame;
            f->sample_rate = 48000;
            av_channel_layout_copy(&f->ch_layout, &ctx->ch_layout);
            // Allocates one plane per channel of the layout copied just above; align 0 lets FFmpeg
            // choose the alignment.
            av_frame_get_buffer(f, 0);
            contexts.push_back(ctx);
            frames.push_back(f);
        }
        packet = av_packet_alloc();
    }
    // Frees the contexts, the frames and the shared packet that the constructor allocated.
    ~bare_encoder_t()
    {
        for (auto* c : contexts)
            avcodec_free_context(&c);
        for (auto* f : frames)
            av_frame_free(&f);
        av_packet_free(&packet);
    }
    std::vector<AVCodecContext*> contexts;
    std::vector<AVFrame*> frames;
    AVPacket* packet;
};

void aac_encode_floor(benchmark::State& state)
{
    // The same samples the encoder hands the codec (16-bit precision), so
    // that both make the codec do the same work.
    block_t in;
    // Rounds each sample toward zero to 16-bit steps. For example, 0.5 becomes 16383.5, then
    // 16383, then about 0.49997.
    for (auto& ch : in.data)
        for (auto& x : ch)
            x = float(int(x * 32767.0f)) / 32768.0f;
    bare_encoder_t bare;
    // Gives each group 16384 bytes; the packets of one iteration are packed one after another from
    // offset 0.
    std::vector<uint8_t> out(size_t(groups) * 16384);
    for (auto _ : state) {
        size_t offset = 0;
        for (int g = 0; g < groups; ++g) {
            AVFrame* f = bare.frames[size_t(g)];
            // The encoder may still hold a reference to the buffers it was last sent, so this
            // gives the frame buffers it alone owns before they are overwritten.
            av_frame_make_writable(f);
            // Group 0 reads channels 0 and 1, and group g ≥ 1 reads channel g + 1. So g = 1 reads
            // channel 2, and g = 126 reads channel 127.
            const int first = g == 0 ? 0 : g + 1;
            for (int ch = 0; ch < f->ch_layout.nb_channels; ++ch)
                std::memcpy(f->extended_data[ch], in.ptrs[size_t(first + ch)], frame * sizeof(float));
            avcodec_send_frame(bare.contexts[size_t(g)], f);
            // Takes every packet that is ready. Because the encoder delays its output, the first
            // sends may return no packet at all.
            while (avcodec_receive_packet(bare.contexts[size_t(g)], bare.packet) == 0) {
                std::memcpy(out.data() + offset, bare.packet->data, size_t(bare.packet->size));
                offset += size_t(bare.packet->size);
                // Releases the packet's data so the same AVPacket can receive the next packet.
                av_packet_unref(bare.packet);
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * frame);
}

// One packet of the 128-channel stream, past the priming.
std::vector<uint8_t> one_packet()
{
    block_t in;
    encoder_aac_ffmpeg enc(fmt());
    // The first call only primes the encoder. packet_sizes.at(0) throws if the second call has
    // still produced no packet.
    enc.encode_samples(in.ptrs.data(), frame);
    enc.encode_samples(in.ptrs.data(), frame);
    return {enc.packet_bytes.begin(), enc.packet_bytes.begin() + enc.packet_sizes.at(0)};
}

void aac_decode(benchmark::State& state)
{
    const auto packet = one_packet();
    decoder_aac_t dec(fmt(), 48000, 0.1);
    for (auto _ : state)
        dec.write(packet.data(), packet.size());
    state.SetItemsProcessed(int64_t(state.iterations()) * frame);
}

void aac_decode_floor(benchmark::State& state)
{
    const auto packet = one_packet();
    // The frames of the packet, each in a padded buffer of its own.
    std::vector<std::vector<uint8_t>> inputs;
    // Splits the packet at each frame's 13-bit ADTS length field, which counts the header too. For
    // example, h[3] & 3 = 0, h[4] = 0x20 and h[5] = 0x40 give 256 + 2 = 258 bytes. The loop below
    // reads inputs[g] for each of the 127 groups, so the packet must hold at least that many
    // frames.
    for (size_t offset = 0; offset < packet.size();) {
        const uint8_t* h = packet.data() + offset;
        const size_t length = size_t(h[3] & 3) << 11 | size_t(h[4]) << 3 | size_t(h[5]) >> 5;
        // The zero-filled tail is the input padding that FFmpeg decoders require after the data.
        std::vector<uint8_t> buf(length + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        std::memcpy(buf.data(), h, length);
        buf.resize(length + AV_INPUT_BUFFER_PADDING_SIZE);
        inputs.push_back(std::move(buf));
        offset += length;
    }
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    std::vector<AVCodecContext*> contexts;
    for (int g = 0; g < groups; ++g) {
        AVCodecContext* ctx = avcodec_alloc_context3(codec);
        // Nothing is set on a context before it opens, so the decoder takes its channel count and
        // sample rate from the ADTS headers.
        avcodec_open2(ctx, codec, nullptr);
        contexts.push_back(ctx);
    }
    AVPacket* pkt = av_packet_alloc();
    AVFrame* out = av_frame_alloc();
    std::vector<std::vector<float>> sink(channels, std::vector<float>(frame));
    for (auto _ : state) {
        // target is the first sink channel for the next decoded frame. It moves on by that frame's
        // channel count, so it runs 0, 2, 3, and so on.
        int target = 0;
        for (int g = 0; g < groups; ++g) {
            pkt->data = inputs[size_t(g)].data();
            // The size leaves out the padding, so the decoder sees only the frame's bytes.
            pkt->size = int(inputs[size_t(g)].size() - AV_INPUT_BUFFER_PADDING_SIZE);
            avcodec_send_packet(contexts[size_t(g)], pkt);
            // Takes at most one frame per packet sent.
            if (avcodec_receive_frame(contexts[size_t(g)], out) == 0) {
                for (int ch = 0; ch < out->ch_layout.nb_channels; ++ch)
                    std::memcpy(sink[size_t(target + ch)].data(), out->extended_data[ch], frame * sizeof(float));
                target += out->ch_layout.nb_channels;
                // Releases the frame's buffers so the next receive can fill the same AVFrame.
                av_frame_unref(out);
            }
        }
        benchmark::DoNotOptimize(sink.data());
    }
    for (auto* c : contexts)
        avcodec_free_context(&c);
    av_packet_free(&pkt);
    av_frame_free(&out);
    state.SetItemsProcessed(int64_t(state.iterations()) * frame);
}

BENCHMARK(aac_encode_floor)->Name("aac/encode_floor")->Unit(benchmark::kMillisecond);
BENCHMARK(aac_encode)->Name("aac/encode")->Unit(benchmark::kMillisecond);
BENCHMARK(aac_decode_floor)->Name("aac/decode_floor")->Unit(benchmark::kMillisecond);
BENCHMARK(aac_decode)->Name("aac/decode")->Unit(benchmark::kMillisecond);

}  // namespace
