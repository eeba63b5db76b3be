#include "codecs/encoder_opus.h"

#include "codecs/encode_converter.h"
#include "foundation/logger.h"

#include <opus/opus.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>

struct encoder_opus::impl_t {
    std::vector<OpusEncoder*> streams;
    std::unique_ptr<encode_converter_t> converter;  // another input rate than 48000

    ~impl_t()
    {
        for (OpusEncoder* e : streams)
            opus_encoder_destroy(e);
    }
};

namespace {

[[noreturn]] void throw_opus(const char* prefix, int code)
{
    throw std::runtime_error(std::string(prefix) + opus_strerror(code));
}

// The most one stream's packet may take: libopus never writes more than it
// is given; the self-delimiting form adds a length for each frame.
constexpr int stream_code_limit = opus_max_packet_bytes_per_channel - 100;
// Room for self-delimiting framing beside a stream's packet.
constexpr int stream_framing_room = 100;

// The most one stream's packet of `frame_size` samples at 48 kHz takes:
// libopus codes a packet as 20 ms frames (one for shorter ones) of at most
// 1276 bytes each, with a few bytes of framing; so a frame's slot in the
// encode workers holds its real size rather than that of 120 ms.
int stream_limit_for(int frame_size) noexcept
{
    const int frames = std::max(1, frame_size / 960);
    return std::min(stream_code_limit, frames * 1280);
}

// A frame length as Opus codes it: one byte below 252, else two.
size_t write_length(uint8_t* p, int n) noexcept
{
    if (n < 252) {
        p[0] = uint8_t(n);
        return 1;
    }
    p[0] = uint8_t(252 + (n & 3));
    p[1] = uint8_t((n - p[0]) >> 2);
    return 2;
}

// Rewrites one stream's packet in self-delimiting framing (the form of
// every stream but the last inside a multistream packet); returns its size,
// or -1 when the packet does not parse.
int self_delimit(const uint8_t* packet, int length, uint8_t* out) noexcept
{
    unsigned char toc = 0;
    const unsigned char* frames[48];
    opus_int16 sizes[48];
    int payload = 0;
    const int count = opus_packet_parse(packet, length, &toc, frames, sizes, &payload);
    if (count <= 0)
        return -1;
    uint8_t* p = out;
    const uint8_t config = uint8_t(toc & 0xFC);
    if (count == 1) {
        *p++ = config;
        p += write_length(p, sizes[0]);
    } else if (count == 2 && sizes[0] == sizes[1]) {
        *p++ = config | 1;
        p += write_length(p, sizes[0]);
    } else if (count == 2) {
        *p++ = config | 2;
        p += write_length(p, sizes[0]);
        p += write_length(p, sizes[1]);
    } else {
        // Variable sizes, no padding: every frame's length.
        *p++ = config | 3;
        *p++ = uint8_t(0x80 | count);
        for (int i = 0; i < count; ++i)
            p += write_length(p, sizes[i]);
    }
    for (int i = 0; i < count; ++i) {
        std::memmove(p, frames[i], size_t(sizes[i]));
        p += sizes[i];
    }
    return int(p - out);
}

}  // namespace

encoder_opus::encoder_opus(const audio_format_t& fmt, int frame_size, int flags)
    : encoder(fmt),
      frame_size_(frame_size),
      stream_limit_(stream_limit_for(frame_size)),
      stream_room_(stream_limit_ + stream_framing_room),
      packets_per_call_(frame_size > 0 ? 9012 / frame_size + 1 : 1),
      input_rate_(sample_rate_as_int(fmt.sample_rate)),
      impl_(std::make_unique<impl_t>()),
      flags_(flags)
{
    const int channels = fmt.num_channels;
    // libopus accepts only these durations; any other would fail every
    // frame while the queue kept growing.
    static constexpr int frame_sizes[] = {120, 240, 480, 960, 1920, 2880, 3840, 4800, 5760};
    if (channels <= 0 || channels > 255 || std::find(std::begin(frame_sizes), std::end(frame_sizes), frame_size) == std::end(frame_sizes))
        throw_opus("Couldn't create opus encoder: ", OPUS_BAD_ARG);

    // Computed wide and bounded: a large rate times many channels overflows
    // int, and a double outside int (or NaN) has no defined conversion.
    const double per_channel = fmt.bitrate >= double(INT32_MIN) && fmt.bitrate <= double(INT32_MAX) ? fmt.bitrate
                               : fmt.bitrate > 0                                                     ? double(INT32_MAX)
                                                                                                     : double(INT32_MIN);
    // The stream's total, shared equally by its streams.
    const auto total = std::clamp<int64_t>(int64_t(per_channel) * channels, INT32_MIN, INT32_MAX);
    const auto bitrate = int(total > 0 ? total / channels : total);
    for (int c = 0; c < channels; ++c) {
        int err = OPUS_OK;
        OpusEncoder* e = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &err);
        if (!e || err != OPUS_OK)
            throw_opus("Couldn't create opus encoder: ", err);
        impl_->streams.push_back(e);
        if (flags & opus_flag_fec) {
            if ((err = opus_encoder_ctl(e, OPUS_SET_INBAND_FEC(1))) != OPUS_OK)
                throw_opus("opus_multistream_encoder_ctl - Failed OPUS_SET_INBAND_FEC: ", err);
            if ((err = opus_encoder_ctl(e, OPUS_SET_PACKET_LOSS_PERC(5))) != OPUS_OK)
                throw_opus("opus_multistream_encoder_ctl - Failed OPUS_SET_PACKET_LOSS_PERC: ", err);
        }
        if ((err = opus_encoder_ctl(e, OPUS_SET_BITRATE(bitrate))) != OPUS_OK)
            throw_opus("Failed to set opus encoder bitrate: ", err);
        if ((err = opus_encoder_ctl(e, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC))) != OPUS_OK)
            throw_opus("Failed to set opus signal type: ", err);
        if (!(flags & opus_flag_fec)) {
            if ((err = opus_encoder_ctl(e, OPUS_SET_INBAND_FEC(0))) != OPUS_OK)
                throw_opus("Failed to set opus encoder in-band FEC: ", err);
        }
    }

    packet_bytes.resize(size_t(channels) * size_t(packets_per_call_) * opus_max_packet_bytes_per_channel);
    frame_.assign(size_t(frame_size) * size_t(channels), 0.0f);
    frame_ptrs_.resize(size_t(channels));
    for (int c = 0; c < channels; ++c)
        frame_ptrs_[size_t(c)] = frame_.data() + size_t(c) * size_t(frame_size);
    scratch_.assign(size_t(group_count()), std::vector<uint8_t>(size_t(opus_max_packet_bytes_per_channel)));

    if (input_rate_ != 48000) {
        // Without a working resampler the stream would carry audio at the
        // wrong speed, so a rate libsoxr refuses fails the construction.
        impl_->converter = std::make_unique<encode_converter_t>(input_rate_, 48000.0, channels,
                                                                max_block_size.load(std::memory_order_relaxed),
                                                                "Couldn't create opus resampler: ");
    }
    format.sample_rate = 48000;
}

encoder_opus::~encoder_opus() = default;

float* const* encoder_opus::group_input(float** channels, int frames, size_t& out_frames)
{
    out_frames = frames > 0 ? size_t(frames) : 0;
    if (!impl_->converter || frames <= 0)
        return channels;
    return impl_->converter->convert(channels, frames, out_frames);
}

size_t encoder_opus::group_max_bytes(int g) const
{
    const int first = g * group_channels;
    const int n = std::clamp(format.num_channels - first, 0, group_channels);
    return size_t(n) * size_t(stream_room_);
}

int encoder_opus::encode_group(int g, const float* const* frame, uint8_t* out)
{
    const int channels = format.num_channels;
    const int first = g * group_channels;
    const int last = std::min(first + group_channels, channels);
    uint8_t* scratch = scratch_[size_t(g)].data();
    uint8_t* p = out;
    for (int c = first; c < last; ++c) {
        const int n = opus_encode_float(impl_->streams[size_t(c)], frame[c], frame_size_, scratch, stream_limit_);
        if (n < 0) {
            lgr_error(lgr_area_audio, "%s - Failed to encode samples: %s", "encode_samples", opus_strerror(n));
            return -1;
        }
        if (c == channels - 1) {
            std::memcpy(p, scratch, size_t(n));
            p += n;
            continue;
        }
        const int framed = self_delimit(scratch, n, p);
        if (framed < 0) {
            lgr_error(lgr_area_audio, "%s - Failed to encode samples: %s", "encode_samples", opus_strerror(OPUS_INVALID_PACKET));
            return -1;
        }
        p += framed;
    }
    return int(p - out);
}

void encoder_opus::frame_header(uint64_t frame_index, uint8_t* out) const
{
    const auto sequence = uint16_t(frame_index);
    out[0] = 1;
    out[1] = (flags_ & opus_flag_fec) ? 1 : 0;
    out[2] = uint8_t(sequence);
    out[3] = uint8_t(sequence >> 8);
}

void encoder_opus::encode_samples(float** channels, int frames)
{
    const int num_channels = format.num_channels;
    if (frames <= 0)
        return;

    size_t block_frames = 0;
    float* const* block = group_input(channels, frames, block_frames);

    const size_t header_bytes = frame_header_bytes();
    size_t offset = 0;
    for (size_t at = 0; at < block_frames;) {
        const size_t take = std::min(block_frames - at, size_t(frame_size_) - filled_);
        for (int c = 0; c < num_channels; ++c)
            std::memcpy(frame_.data() + size_t(c) * size_t(frame_size_) + filled_, block[c] + at, take * sizeof(float));
        filled_ += take;
        at += take;
        if (filled_ < size_t(frame_size_))
            break;
        filled_ = 0;
        // A long block can give more packets than the buffer was sized for;
        // grow rather than let the encoder write past the end.
        const size_t needed = offset + header_bytes + size_t(num_channels) * size_t(opus_max_packet_bytes_per_channel);
        if (packet_bytes.size() < needed)
            packet_bytes.resize(needed);
        uint8_t* out = packet_bytes.data() + offset;
        if (header_bytes)
            frame_header(sequence_, out);
        size_t size = header_bytes;
        bool failed = false;
        for (int g = 0; g < group_count() && !failed; ++g) {
            const int n = encode_group(g, frame_ptrs_.data(), out + size);
            failed = n < 0;
            size += failed ? 0 : size_t(n);
        }
        if (failed)
            continue;  // the frame is lost; the next one codes on
        if (header_bytes)
            ++sequence_;
        packet_sizes.push_back(int(size));
        offset += size;
    }
}
