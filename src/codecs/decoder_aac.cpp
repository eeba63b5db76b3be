/*
 * Decodes AAC packets that carry one ADTS frame per channel group, each group through its own
 * FFmpeg AAC decoder. The constructor opens one decoder per group: stereo for group 0 of a stream
 * with two or more channels, and mono for every other group. decode_impl walks the packet group by
 * group, checks each ADTS header against the bytes left, decodes the frame and writes its planar
 * samples into the group's rings at a shared write position. commit_frames runs only after the
 * last group, so the reader sees all channels of a packet together.
 */
#include "codecs/decoder_aac.h"

#include "codecs/ffmpeg_support.h"
#include "foundation/logger.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

constexpr size_t adts_header_size = 7;
constexpr size_t adts_max_frame = 8191;  // 13-bit length field

}  // namespace

struct decoder_aac_t::instance_t {
    std::unique_ptr<AVCodecContext, ffmpeg_context_deleter_t> context;
    std::unique_ptr<AVFrame, ffmpeg_frame_deleter_t> frame;
    std::unique_ptr<AVPacket, ffmpeg_packet_deleter_t> packet;
    // One ADTS frame with the zeroed tail FFmpeg's parser may read.
    uint8_t input[adts_max_frame + AV_INPUT_BUFFER_PADDING_SIZE] = {};
    int channels = 1;
};

decoder_aac_t::decoder_aac_t(const audio_format_t& format, double output_rate, double buffer_seconds)
    : decoder_t(format, output_rate, buffer_seconds),
      // A stream without channels has nowhere to put audio: no instance at all.
      instance_count_(format.num_channels < 1 ? 0 : format.num_channels < 3 ? 1 : format.num_channels - 1)
{
    // With 6 channels instance_count_ is 5: group 0 is stereo and groups 1 to 4 are mono, so 2 + 4
    // = 6 rings. A throw frees the instances already made along with instances_.
    for (int i = 0; i < instance_count_; ++i) {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
        if (!codec)
            throw std::runtime_error("decoder_aac_t::decoder_aac_t (ffmpeg) - cannot create AAC decoder");
        auto inst = std::make_unique<instance_t>();
        inst->context.reset(avcodec_alloc_context3(codec));
        if (!inst->context)
            throw std::runtime_error("decoder_aac_t::decoder_aac_t (ffmpeg) - cannot create AAC decoder");
        inst->channels = (format.num_channels >= 2 && i == 0) ? 2 : 1;
        // The group's channel count is set before avcodec_open2, so the decoder opens with that
        // layout.
        av_channel_layout_uninit(&inst->context->ch_layout);
        av_channel_layout_default(&inst->context->ch_layout, inst->channels);
        if (avcodec_open2(inst->context.get(), codec, nullptr) < 0)
            throw std::runtime_error("decoder_aac_t::decoder_aac_t (ffmpeg) - cannot open AAC decoder");
        inst->packet.reset(av_packet_alloc());
        inst->frame.reset(av_frame_alloc());
        if (!inst->packet || !inst->frame)
            throw std::runtime_error("decoder_aac_t::decoder_aac_t (ffmpeg) - cannot open AAC decoder");
        instances_.push_back(std::move(inst));
    }
}

decoder_aac_t::~decoder_aac_t() = default;

void decoder_aac_t::decode_impl(const uint8_t* data, size_t size)
{
    // offset walks the packet and target is the first ring of the current group. offset never
    // passes size, because each step adds a length already checked against what was left.
    size_t offset = 0;
    int target = 0;
    for (int k = 0; k < instance_count_; ++k) {
        instance_t& inst = *instances_[size_t(k)];
        // ADTS sync: the first byte is all ones, then the last four sync bits are set and both
        // layer bits are clear; the version and protection bits are not checked. A bad group drops
        // the rest of the packet before any commit.
        if (size - offset < adts_header_size || data[offset] != 0xFF || (data[offset + 1] & 0xF6) != 0xF0) {
            lgr_error(lgr_area_audio, "decoder_aac_t::decode_impl - no ADTS header for channel group %d at %zu of %zu bytes, packet dropped",
                      k, offset, size);
            return;
        }
        const uint8_t* h = data + offset;
        // The 13-bit frame length, header included, is the low two bits of byte 3, all of byte 4
        // and the top three bits of byte 5; bytes 0x00, 0x10, 0x20 give 128 + 1 = 129 bytes.
        const size_t length = size_t(h[3] & 3) << 11 | size_t(h[4]) << 3 | size_t(h[5]) >> 5;
        if (length < adts_header_size || length > size - offset) {
            lgr_error(lgr_area_audio, "decoder_aac_t::decode_impl - ADTS frame of %zu bytes does not fit the %zu bytes left, packet dropped",
                      length, size - offset);
            return;
        }
        std::memcpy(inst.input, h, length);
        std::memset(inst.input + length, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        AVPacket* pkt = inst.packet.get();
        pkt->data = inst.input;
        pkt->size = int(length);

        const int c = inst.channels;
        // One frame is taken per packet sent. EAGAIN is passed over silently, and a send failure
        // flushes the context so that its next frame starts without old state.
        int err = avcodec_send_packet(inst.context.get(), pkt);
        if (err < 0) {
            std::fprintf(stderr, "decoder_aac_t::decode_imp (ffmpeg) avcodec_receive_packet error: code: %d\n", err);
            avcodec_flush_buffers(inst.context.get());
        } else {
            AVFrame* frame = inst.frame.get();
            err = avcodec_receive_frame(inst.context.get(), frame);
            if (err == 0) {
                const int n = frame->nb_samples;
                const auto sample_format = AVSampleFormat(frame->format);
                if (frame->ch_layout.nb_channels != c) {
                    lgr_error(lgr_area_audio, "decoder_aac_t::decode_impl - ADTS frame of %d channels for a group of %d, packet dropped",
                              frame->ch_layout.nb_channels, c);
                    av_frame_unref(frame);
                    return;
                }
                // A frame longer than the ring would wrap over its own samples.
                if (n < 0 || uint64_t(n) > ring_size() ||
                    (sample_format != AV_SAMPLE_FMT_FLTP && sample_format != AV_SAMPLE_FMT_S32P)) {
                    lgr_error(lgr_area_audio, "decoder_aac_t::decode_impl - frame of %d samples in format %d cannot be buffered, packet dropped",
                              n, frame->format);
                    av_frame_unref(frame);
                    return;
                }
                // Every group writes at this same position, since nothing moves it until the last
                // group commits.
                const uint64_t w = ring_write_position();
                for (int ch = 0; ch < c; ++ch) {
                    if (sample_format == AV_SAMPLE_FMT_S32P) {
                        const auto* src = reinterpret_cast<const int32_t*>(frame->extended_data[ch]);
                        float* ring_data = ring(target + ch);
                        for (int f = 0; f < n; ++f) {
                            const int32_t v = src[f];
                            // Negative values scale by 1/2^31 and positive ones by 1/(2^31 − 1),
                            // so INT32_MIN gives −1.0 and INT32_MAX gives exactly 1.0.
                            ring_data[(w + uint64_t(f)) & ring_mask()] =
                                v < 0 ? float(v) * (1.0f / 2147483648.0f) : float(double(v) / 2147483647.0);
                        }
                    } else {
                        write_ring(target + ch, w, reinterpret_cast<const float*>(frame->extended_data[ch]), size_t(n));
                    }
                }
                av_frame_unref(frame);
                // One commit covers all groups, counting the last group's n frames.
                if (k == instance_count_ - 1)
                    commit_frames(uint64_t(n));
            } else if (err != AVERROR(EAGAIN)) {
                std::fprintf(stderr, "decoder_aac_t::decode_imp (ffmpeg) avcodec_receive_frame error code: %d\n", err);
            }
        }
        target += c;
        offset += length;
    }
}
