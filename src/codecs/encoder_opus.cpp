#include "codecs/encoder_opus.h"

#include "foundation/logger.h"

#include <opus/opus_multistream.h>
#include <soxr.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>

struct encoder_opus::impl_t {
    OpusMSEncoder* opus = nullptr;
    soxr_t resampler = nullptr;

    ~impl_t()
    {
        if (opus)
            opus_multistream_encoder_destroy(opus);
        if (resampler)
            soxr_delete(resampler);
    }
};

namespace {

[[noreturn]] void throw_opus(const char* prefix, int code)
{
    throw std::runtime_error(std::string(prefix) + opus_strerror(code));
}

}  // namespace

encoder_opus::encoder_opus(const audio_format_t& fmt, int frame_size, int flags)
    : encoder(fmt),
      frame_size_(frame_size),
      max_packet_size_(fmt.num_channels * opus_max_packet_bytes_per_channel),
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

    std::vector<unsigned char> mapping(static_cast<size_t>(channels));
    for (int c = 0; c < channels; ++c)
        mapping[size_t(c)] = static_cast<unsigned char>(c);

    int err = OPUS_OK;
    impl_->opus = opus_multistream_encoder_create(48000, channels, channels, 0, mapping.data(),
                                                  OPUS_APPLICATION_AUDIO, &err);
    if (!impl_->opus || err != OPUS_OK)
        throw_opus("Couldn't create opus encoder: ", err);

    OpusMSEncoder* opus = impl_->opus;
    if (flags & opus_flag_fec) {
        if ((err = opus_multistream_encoder_ctl(opus, OPUS_SET_INBAND_FEC(1))) != OPUS_OK)
            throw_opus("opus_multistream_encoder_ctl - Failed OPUS_SET_INBAND_FEC: ", err);
        if ((err = opus_multistream_encoder_ctl(opus, OPUS_SET_PACKET_LOSS_PERC(5))) != OPUS_OK)
            throw_opus("opus_multistream_encoder_ctl - Failed OPUS_SET_PACKET_LOSS_PERC: ", err);
    }
    // Computed wide and bounded: a large rate times many channels overflows
    // int, and a double outside int (or NaN) has no defined conversion.
    const double per_channel = fmt.bitrate >= double(INT32_MIN) && fmt.bitrate <= double(INT32_MAX) ? fmt.bitrate
                               : fmt.bitrate > 0                                                     ? double(INT32_MAX)
                                                                                                     : double(INT32_MIN);
    const auto bitrate = int(std::clamp<int64_t>(int64_t(per_channel) * channels, INT32_MIN, INT32_MAX));
    if ((err = opus_multistream_encoder_ctl(opus, OPUS_SET_BITRATE(bitrate))) != OPUS_OK)
        throw_opus("Failed to set opus encoder bitrate: ", err);
    if ((err = opus_multistream_encoder_ctl(opus, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC))) != OPUS_OK)
        throw_opus("Failed to set opus signal type: ", err);
    if (!(flags & opus_flag_fec)) {
        if ((err = opus_multistream_encoder_ctl(opus, OPUS_SET_INBAND_FEC(0))) != OPUS_OK)
            throw_opus("Failed to set opus encoder in-band FEC: ", err);
    }

    packet_bytes.resize(size_t(channels) * size_t(packets_per_call_) * opus_max_packet_bytes_per_channel);

    const size_t reserve_frames = std::bit_ceil(size_t(std::max(frame_size, 1024)) * size_t(channels));
    queue_.reserve(reserve_frames);
    channel_ptrs_.resize(size_t(channels));

    if (input_rate_ != 48000) {
        // Without a working resampler the stream would carry audio at the
        // wrong speed, so a rate libsoxr refuses fails the construction.
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
        soxr_error_t soxr_err = nullptr;
        if (input_rate_ > 0)
            impl_->resampler = soxr_create(input_rate_, 48000, unsigned(channels), &soxr_err, &io, nullptr, nullptr);
        if (!impl_->resampler)
            throw std::runtime_error(std::string("Couldn't create opus resampler: ") +
                                     (soxr_err ? soxr_err : "invalid input rate"));
        resampled_.resize(size_t(channels));
    }
    format.sample_rate = 48000;
}

encoder_opus::~encoder_opus() = default;

void encoder_opus::encode_samples(float** channels, int frames)
{
    const int num_channels = format.num_channels;
    if (frames <= 0)
        return;

    float* const* block = channels;
    size_t block_frames = size_t(frames);
    if (impl_->resampler) {
        const size_t room = 2 * size_t(double(frames) / (double(input_rate_) / 48000.0));
        for (int c = 0; c < num_channels; ++c) {
            resampled_[size_t(c)].resize(room);
            channel_ptrs_[size_t(c)] = resampled_[size_t(c)].data();
        }
        size_t done = 0;
        soxr_process(impl_->resampler, static_cast<soxr_in_t>(channels), size_t(frames), nullptr,
                     static_cast<soxr_out_t>(channel_ptrs_.data()), room, &done);
        for (auto& v : resampled_)
            v.resize(done);
        block = channel_ptrs_.data();
        block_frames = done;
    }

    // Drop what earlier calls encoded before appending, so the queue's
    // storage is reused instead of growing.
    if (queue_front_ > 0) {
        queue_.erase(queue_.begin(), queue_.begin() + std::ptrdiff_t(queue_front_));
        queue_front_ = 0;
    }
    const size_t old_size = queue_.size();
    queue_.resize(old_size + block_frames * size_t(num_channels));
    float* dst = queue_.data() + old_size;
    for (size_t f = 0; f < block_frames; ++f)
        for (int c = 0; c < num_channels; ++c)
            *dst++ = block[c][f];

    const size_t frame_samples = size_t(frame_size_) * size_t(num_channels);
    const size_t header_bytes = (flags_ & opus_flag_header) ? 4 : 0;
    size_t offset = 0;
    while (queue_.size() - queue_front_ >= frame_samples) {
        // A long block can give more packets than the buffer was sized for;
        // grow rather than let the encoder write past the end.
        const size_t needed = offset + header_bytes + size_t(max_packet_size_);
        if (packet_bytes.size() < needed)
            packet_bytes.resize(needed);

        uint8_t* out = packet_bytes.data() + offset;
        if (header_bytes) {
            out[0] = 1;
            out[1] = (flags_ & opus_flag_fec) ? 1 : 0;
            out[2] = uint8_t(sequence_);
            out[3] = uint8_t(sequence_ >> 8);
        }
        const int result = opus_multistream_encode_float(impl_->opus, queue_.data() + queue_front_, frame_size_,
                                                         out + header_bytes, max_packet_size_);
        if (result < 0) {
            lgr_error(lgr_area_audio, "%s - Failed to encode samples: %s", "encode_samples", opus_strerror(result));
            return;
        }
        if (header_bytes)
            ++sequence_;
        queue_front_ += frame_samples;
        packet_sizes.push_back(int(header_bytes) + result);
        offset += header_bytes + size_t(result);
    }
}
