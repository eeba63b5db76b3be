/*
 * Codes planar float audio to AAC with FFmpeg's "aac" encoder and frames every coded frame with a
 * 7-byte ADTS header. Input is resampled when needed to a coded rate of 44100 or 48000. The
 * channels are split among codec instances, each with its own FFmpeg context, frame and packet:
 * one instance for the first one or two channels and one mono instance for each further channel.
 * `encode_samples` resamples, appends to one ring per instance and codes every whole 1024-sample
 * frame with all instances, joining their ADTS frames into one packet entry. `encode_group`
 * instead codes one instance's share of a whole frame handed in by the caller.
 */
#include "codecs/encoder_aac.h"

#include "codecs/encode_converter.h"
#include "codecs/ffmpeg_support.h"
#include "codecs/encoder_pcm.h"
#include "foundation/log_once.h"
#include "foundation/logger.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

// Every instance codes this many samples per channel at a time; the FIFO capacity is a multiple of
// it, so a frame read at `read_pos` never wraps past the ring's end.
constexpr int aac_frame = 1024;
// Bytes kept per instance for one frame's ADTS output; it sizes `packet_bytes` and bounds each
// group's output in `encode_group`.
constexpr size_t packet_room_per_instance = 16384;

// Logs the text as an audio error, then throws it as std::runtime_error.
[[noreturn]] void fail(const std::string& text)
{
    lgr_error(lgr_area_audio, "%s", text.c_str());
    throw std::runtime_error(text);
}

// Logs the line the first time only; encoders on several threads share the flags.
void log_once(lgr_once_t& once, const char* fmt, int channel, int code)
{
    if (once.first())
        lgr_error(lgr_area_audio, fmt, channel, code);
}

// One flag per kind of failure (sending a frame, receiving or framing a packet, instances out of
// step), shared by every encoder in the process.
lgr_once_t logged_send;
lgr_once_t logged_receive;
lgr_once_t logged_step;

}  // namespace

int adts_sample_rate(double rate)
{
    // Only these five rates have an ADTS frequency index here; any other rate throws. The
    // constructor passes the coded rate, which is 44100 or 48000.
    switch (sample_rate_as_int(rate)) {
    case 96000:
        return 0;
    case 88200:
        return 1;
    case 48000:
        return 3;
    case 44100:
        return 4;
    case 22050:
        return 7;
    default: {
        const char* fmt = "adts_sample_rate - cannot map sample rate to AAC ADTS value. Sample Rate is: %f";
        // A first snprintf with no buffer measures the text; writing size + 1 lets the second one
        // put its terminator on the string's own closing null.
        std::string text(size_t(std::snprintf(nullptr, 0, fmt, rate)), '\0');
        std::snprintf(text.data(), text.size() + 1, fmt, rate);
        throw std::runtime_error(text);
    }
    }
}

// The header is always 7 bytes, and its 13-bit length field counts them with the payload.
void adts_write_header(uint8_t* out, int frequency_index, int channel_config, size_t payload_length) noexcept
{
    // For a 393-byte payload the length is 400: byte 3 takes 400 >> 11 = 0 in its low bits, byte 4
    // takes 400 >> 3 = 50, byte 5 takes (400 & 7) << 5 = 0.
    const size_t length = payload_length + 7;
    out[0] = 0xFF;
    out[1] = 0xF1;
    // The 3-bit channel configuration is split: its top bit ends byte 2, its low two bits start
    // byte 3.
    out[2] = uint8_t(1 << 6 | (frequency_index & 0xF) << 2 | (channel_config >> 2 & 1));
    out[3] = uint8_t((channel_config & 3) << 6 | (length >> 11 & 3));
    out[4] = uint8_t(length >> 3 & 0xFF);
    out[5] = uint8_t((length & 7) << 5);
    out[6] = 0x00;
}

// --- encoder_aac_common ---------------------------------------------------

encoder_aac_common::encoder_aac_common(const audio_format_t& fmt)
    : encoder(fmt), input_rate_(sample_rate_as_int(fmt.sample_rate))
{
    // Input rates up to 44100 are coded at 44100 and higher ones at 48000, so 32000 is resampled
    // up to 44100 and 96000 down to 48000.
    format.sample_rate = input_rate_ <= 44100 ? 44100 : 48000;
}

encoder_aac_common::~encoder_aac_common() = default;

void encoder_aac_common::create_resampler()
{
    // When the rates agree there is no converter, and `resample` hands back the caller's channels
    // unchanged.
    if (input_rate_ == int(format.sample_rate))
        return;
    try {
        // The converter is sized from the largest block known at this moment.
        converter_ = std::make_unique<encode_converter_t>(input_rate_, format.sample_rate, format.num_channels,
                                                          max_block_size.load(std::memory_order_relaxed),
                                                          "encoder_aac - cannot create the resampler: ");
    } catch (const std::runtime_error& e) {
        fail(e.what());
    }
}

float* const* encoder_aac_common::resample(float** channels, int frames, size_t& out_frames)
{
    if (!converter_) {
        // A negative frame count passes as 0 frames.
        out_frames = size_t(std::max(frames, 0));
        return channels;
    }
    return converter_->convert(channels, frames, out_frames);
}

// --- encoder_aac_ffmpeg ---------------------------------------------------

struct encoder_aac_ffmpeg::instance_t {
    std::unique_ptr<AVCodecContext, ffmpeg_context_deleter_t> context;
    std::unique_ptr<AVFrame, ffmpeg_frame_deleter_t> frame;
    std::unique_ptr<AVPacket, ffmpeg_packet_deleter_t> packet;
    int channels = 1;
    int64_t coded = 0;  // frames sent in the group form
};

encoder_aac_ffmpeg::encoder_aac_ffmpeg(const audio_format_t& fmt)
    : encoder_aac_common(fmt),
      instance_count_(fmt.num_channels < 3 ? 1 : fmt.num_channels - 1),
      frequency_index_(adts_sample_rate(format.sample_rate))
{
    if (fmt.num_channels < 1)
        fail("encoder_aac_ffmpeg - cannot create AAC codec for " + std::to_string(fmt.num_channels) + " channels");

    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec)
        fail("encoder_aac_ffmpeg - cannot create AAC codec; FFmpeg has no \"aac\" encoder");

    // The bit rate is the format's per-channel rate for every instance,
    // whatever its channel count.
    // (Bounded first: a double outside uint32, or NaN, has no defined conversion.)
    const double byte_rate = fmt.bitrate > 0 ? std::min(fmt.bitrate * 0.125, 4294967295.0) : 0.0;
    // The byte rate is truncated before multiplying by 8, so the bit rate rounds down to a
    // multiple of 8: 128001 gives 16000 bytes and 128000 bits.
    const int64_t bit_rate = int64_t(uint32_t(byte_rate)) * 8;
    for (int i = 0; i < instance_count_; ++i) {
        auto inst = std::make_unique<instance_t>();
        inst->channels = get_codec_channels_num(i);
        inst->context.reset(avcodec_alloc_context3(codec));
        inst->frame.reset(av_frame_alloc());
        inst->packet.reset(av_packet_alloc());
        if (!inst->context || !inst->frame || !inst->packet)
            fail("encoder_aac_ffmpeg - cannot create AAC codec; out of memory");
        AVCodecContext* ctx = inst->context.get();
        ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
        ctx->sample_rate = int(format.sample_rate);
        ctx->time_base = AVRational{1, ctx->sample_rate};
        ctx->bit_rate = bit_rate;
        ctx->profile = FF_PROFILE_AAC_LOW;
        // The fast coder: about a third of the default (two-loop) coder's
        // time at the same rate, with the same waveform fidelity at
        // 128 kbit/s, so that 128 channels code in real time.
        av_opt_set(ctx->priv_data, "aac_coder", "fast", 0);
        // The instance's layout is the default one for its channel count, 2 or 1.
        av_channel_layout_default(&ctx->ch_layout, inst->channels);
        int err = avcodec_open2(ctx, codec, nullptr);
        if (err < 0)
            fail("encoder_aac_ffmpeg - cannot open AAC codec, error: " + ffmpeg_error_text(err));
        // Each pass overwrites this, so the padding of the last instance opened is the one
        // `latency` uses.
        priming_ = ctx->initial_padding;

        AVFrame* frame = inst->frame.get();
        frame->format = AV_SAMPLE_FMT_FLTP;
        frame->nb_samples = aac_frame;
        frame->sample_rate = ctx->sample_rate;
        av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
        err = av_frame_get_buffer(frame, 0);
        if (err < 0)
            fail("encoder_aac_ffmpeg - cannot allocate AAC input frame, error: " + ffmpeg_error_text(err));
        instances_.push_back(std::move(inst));
    }

    // Room for one frame of every instance; `encode_frame` doubles it when a frame needs more.
    packet_bytes.resize(size_t(instance_count_) * packet_room_per_instance);

    // The input FIFO, sized from the largest block at this moment.
    aac_fifo.capacity = uint32_t((std::max(max_block_size.load(std::memory_order_relaxed), 0) / aac_frame + 1) * aac_frame * 8);
    aac_fifo.buffers.resize(size_t(instance_count_));
    aac_fifo.group_channels.resize(size_t(instance_count_));
    for (int i = 0; i < instance_count_; ++i) {
        aac_fifo.group_channels[size_t(i)] = instances_[size_t(i)]->channels;
        aac_fifo.buffers[size_t(i)].assign(size_t(aac_fifo.capacity) * size_t(instances_[size_t(i)]->channels), 0.0f);
    }

    // Holds the channel pointers moved forward by the part of the block already appended.
    shifted_.resize(size_t(fmt.num_channels));
    create_resampler();
}

encoder_aac_ffmpeg::~encoder_aac_ffmpeg() = default;

int encoder_aac_ffmpeg::get_codec_channels_num(int i) const
{
    if (i == 0 && format.num_channels >= 2)
        return 2;
    if (i >= 0 && i < instance_count_)
        return 1;
    fail("encoder_aac_ffmpeg::get_codec_channels_num - wrong codec position: " + std::to_string(i) +
         ", format num channels: " + std::to_string(format.num_channels));
}

int encoder_aac_ffmpeg::latency(int block_frames)
{
    int framing = 0;
    // The extra delay of blocks shorter than a frame: whole blocks that fill the rest of a frame,
    // rounded down, so 256-sample blocks add 256 × (1023 / 256) = 768 and 1024-sample blocks add
    // 0.
    if (block_frames > 0 && block_frames <= aac_frame)
        framing = block_frames * ((aac_frame - block_frames + block_frames - 1) / block_frames);
    // FFmpeg's encoder looks one frame ahead: the packet of a frame leaves
    // only when the next frame is complete, on top of the priming samples it
    // puts in front of the stream.
    return priming_ + aac_frame + framing + input_sample_delay_soxr(input_rate_, int(format.sample_rate));
}

void encoder_aac_ffmpeg::append_to_fifo(float* const* block, size_t frames)
{
    const uint32_t capacity = aac_fifo.capacity;
    for (int i = 0; i < instance_count_; ++i) {
        float* buf = aac_fifo.buffers[size_t(i)].data();
        uint32_t pos = aac_fifo.write_pos;
        // A stereo group keeps left and right interleaved as pairs in one ring.
        if (aac_fifo.group_channels[size_t(i)] == 2) {
            const float* left = block[0];
            const float* right = block[1];
            for (size_t f = 0; f < frames; ++f) {
                buf[size_t(pos) * 2] = left[f];
                buf[size_t(pos) * 2 + 1] = right[f];
                if (++pos == capacity)
                    pos = 0;
            }
        } else {
            // Instance 0 of a mono stream codes channel 0; instance k ≥ 1 channel k + 1.
            const float* src = block[i == 0 ? 0 : i + 1];
            for (size_t f = 0; f < frames; ++f) {
                buf[pos] = src[f];
                if (++pos == capacity)
                    pos = 0;
            }
        }
    }
    // Every group started writing at the same `write_pos`, so the shared position moves once,
    // after all of them.
    aac_fifo.write_pos = uint32_t((aac_fifo.write_pos + frames) % capacity);
    aac_fifo.buffered += uint32_t(frames);
}

void encoder_aac_ffmpeg::encode_samples(float** channels, int frames)
{
    if (frames <= 0)
        return;
    packet_sizes.clear();
    size_t block_frames = 0;
    float* const* block = resample(channels, frames, block_frames);
    if (block_frames == 0)
        return;

    // A block longer than the FIFO's free room goes in by parts, each
    // followed by coding every whole frame, so nothing buffered is overwritten.
    size_t done = 0;
    while (done < block_frames) {
        // At most the ring's free room; `drain_frames` leaves fewer than 1024 frames buffered and
        // the capacity is at least 8192, so each pass appends something.
        const size_t n = std::min(size_t(aac_fifo.capacity - aac_fifo.buffered), block_frames - done);
        for (size_t c = 0; c < shifted_.size(); ++c)
            shifted_[c] = block[c] + done;
        append_to_fifo(shifted_.data(), n);
        done += n;
        drain_frames();
    }
}

void encoder_aac_ffmpeg::drain_frames()
{
    // Later packets go behind those already produced by earlier parts of the same call, since
    // `packet_sizes` is emptied only once per call.
    size_t offset = 0;
    for (const int size : packet_sizes)
        offset += size_t(size);
    while (aac_fifo.buffered >= aac_frame) {
        encode_frame(offset);
        // Whole frames only, so `read_pos` reaches exactly `capacity` before it returns to 0.
        aac_fifo.read_pos += aac_frame;
        if (aac_fifo.read_pos >= aac_fifo.capacity)
            aac_fifo.read_pos = 0;
        aac_fifo.buffered -= aac_frame;
    }
}

void encoder_aac_ffmpeg::encode_frame(size_t& offset)
{
    // Counts every frame coded here, so the pts set below starts at 0 and goes up by 1024.
    coded_frames_ += aac_frame;
    const size_t entry = packet_sizes.size();
    const size_t start_offset = offset;
    int first_count = -1;
    bool in_step = true;

    // Each instance sends the same frame time; a failing instance is skipped while the rest still
    // code their share, and the frame is dropped afterwards.
    for (int i = 0; i < instance_count_; ++i) {
        instance_t& inst = *instances_[size_t(i)];
        const int c = inst.channels;
        AVFrame* frame = inst.frame.get();
        if (av_frame_make_writable(frame) < 0) {
            log_once(logged_send, "encoder_aac_ffmpeg::encode_samples - cannot send frame channel=%d, err=%d, ", i,
                     AVERROR(ENOMEM));
            in_step = false;
            continue;
        }
        // The samples pass through 16-bit precision, the input the stream
        // has always been coded from.
        const float* src = aac_fifo.buffers[size_t(i)].data() + size_t(aac_fifo.read_pos) * size_t(c);
        for (int ch = 0; ch < c; ++ch) {
            auto* plane = reinterpret_cast<float*>(frame->extended_data[ch]);
            for (int f = 0; f < aac_frame; ++f) {
                // Scaled to 16-bit range, clamped and truncated, then scaled back: 0.5 becomes
                // 16383.5, then 16383, then about 0.49997.
                const float v = pcm_clamp_scaled(src[f * c + ch] * 32767.0f, -32767.0f, 32767.0f);
                plane[f] = float(int(v)) * (1.0f / 32768.0f);
            }
        }
        frame->pts = int64_t(coded_frames_) - aac_frame;

        int err = avcodec_send_frame(inst.context.get(), frame);
        if (err < 0) {
            log_once(logged_send, "encoder_aac_ffmpeg::encode_samples - cannot send frame channel=%d, err=%d, ", i, err);
            in_step = false;
            continue;
        }
        int count = 0;
        AVPacket* pkt = inst.packet.get();
        while ((err = avcodec_receive_packet(inst.context.get(), pkt)) == 0) {
            const size_t length = size_t(pkt->size);
            // Payload plus header must fit the 13-bit length field, at most 8191.
            if (length + 7 > 8191) {
                // The ADTS length field has 13 bits; such a frame cannot be framed.
                log_once(logged_receive, "encoder_aac_ffmpeg::encode_samples - cannot frame packet channel=%d, size=%d, ",
                         i, pkt->size);
                av_packet_unref(pkt);
                in_step = false;
                continue;
            }
            // Grows to twice the size, or to exactly what this packet needs if that is more.
            if (packet_bytes.size() < offset + length + 7) {
                lgr_error(lgr_area_audio, "encoder_aac_ffmpeg::encode_samples - m_packet_buf buffer overflow, please "
                                          "adjust it, right now it will be 2x increased");
                packet_bytes.resize(std::max(packet_bytes.size() * 2, offset + length + 7));
            }
            adts_write_header(packet_bytes.data() + offset, frequency_index_, c, length);
            std::memcpy(packet_bytes.data() + offset + 7, pkt->data, length);
            // Instance 0 opens one entry per packet; every later instance adds its packet of the
            // same index to that entry, so one entry carries all channels of one frame time.
            if (i == 0)
                packet_sizes.push_back(int(length + 7));
            else if (entry + size_t(count) < packet_sizes.size())
                packet_sizes[entry + size_t(count)] += int(length + 7);
            else
                in_step = false;
            offset += length + 7;
            ++count;
            av_packet_unref(pkt);
        }
        if (err != AVERROR(EAGAIN)) {
            log_once(logged_receive, "encoder_aac_ffmpeg::encode_samples - cannot receive packet channel=%d, err=%d, ",
                     i, err);
            in_step = false;
        }
        // Every instance must give as many packets for this frame as the first instance that sent
        // it.
        if (first_count < 0)
            first_count = count;
        else if (count != first_count)
            in_step = false;
    }

    if (!in_step) {
        // The instances no longer agree on which frame time a frame belongs
        // to; a packet mixing them would play channels out of time.
        if (logged_step.first()) {
            lgr_error(lgr_area_audio, "encoder_aac_ffmpeg::encode_samples - codec instances out of step, frame dropped");
        }
        // Removes the entries and bytes written for this frame, so earlier packets stay as they
        // were.
        packet_sizes.resize(entry);
        offset = start_offset;
    }
}

int encoder_aac_ffmpeg::group_frame_frames() const
{
    return aac_frame;
}

size_t encoder_aac_ffmpeg::group_max_bytes(int) const
{
    return packet_room_per_instance;
}

int encoder_aac_ffmpeg::encode_group(int g, const float* const* frame_channels, uint8_t* out)
{
    instance_t& inst = *instances_[size_t(g)];
    const int c = inst.channels;
    // Instance 0 codes the first one or two channels, instance k the
    // channel k + 1.
    const int first = g == 0 ? 0 : g + 1;
    AVFrame* frame = inst.frame.get();
    if (av_frame_make_writable(frame) < 0) {
        log_once(logged_send, "encoder_aac_ffmpeg::encode_samples - cannot send frame channel=%d, err=%d, ", g,
                 AVERROR(ENOMEM));
        return -1;
    }
    // The samples pass through 16-bit precision, as in `encode_frame`.
    for (int ch = 0; ch < c; ++ch) {
        auto* plane = reinterpret_cast<float*>(frame->extended_data[ch]);
        const float* src = frame_channels[first + ch];
        for (int f = 0; f < aac_frame; ++f) {
            const float v = pcm_clamp_scaled(src[f] * 32767.0f, -32767.0f, 32767.0f);
            plane[f] = float(int(v)) * (1.0f / 32768.0f);
        }
    }
    // Each instance counts its own pts here, apart from the `coded_frames_` counter of
    // `encode_samples`.
    frame->pts = inst.coded;
    inst.coded += aac_frame;
    int err = avcodec_send_frame(inst.context.get(), frame);
    if (err < 0) {
        log_once(logged_send, "encoder_aac_ffmpeg::encode_samples - cannot send frame channel=%d, err=%d, ", g, err);
        return -1;
    }
    // No packet may come out yet, since the encoder waits for the next frame; the group then
    // returns 0 bytes.
    size_t offset = 0;
    AVPacket* pkt = inst.packet.get();
    while ((err = avcodec_receive_packet(inst.context.get(), pkt)) == 0) {
        const size_t length = size_t(pkt->size);
        // A packet that does not fit the ADTS length field or the group's room fails the whole
        // group.
        if (length + 7 > 8191 || offset + length + 7 > packet_room_per_instance) {
            log_once(logged_receive, "encoder_aac_ffmpeg::encode_samples - cannot frame packet channel=%d, size=%d, ", g,
                     pkt->size);
            av_packet_unref(pkt);
            return -1;
        }
        adts_write_header(out + offset, frequency_index_, c, length);
        std::memcpy(out + offset + 7, pkt->data, length);
        offset += length + 7;
        av_packet_unref(pkt);
    }
    if (err != AVERROR(EAGAIN)) {
        log_once(logged_receive, "encoder_aac_ffmpeg::encode_samples - cannot receive packet channel=%d, err=%d, ", g,
                 err);
        return -1;
    }
    return int(offset);
}
