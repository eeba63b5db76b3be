#include "codecs/encode_converter.h"

#include "codecs/soxr_warm.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

encode_converter_t::encode_converter_t(int input_rate, double output_rate, int channels, int max_block_frames,
                                       const std::string& error_prefix)
    : ratio_(output_rate > 0 ? double(input_rate) / output_rate : 0.0), channels_(size_t(std::max(channels, 0)))
{
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    soxr_error_t err = nullptr;
    if (input_rate > 0 && output_rate > 0 && channels > 0)
        converter_ = soxr_create(input_rate, output_rate, unsigned(channels), &err, &io, nullptr, nullptr);
    if (!converter_)
        throw std::runtime_error(error_prefix + (err ? err : "invalid input rate"));
    const size_t block = size_t(std::max(max_block_frames, 1));
    // The burst must be several times the largest block for the FIFOs to
    // outgrow what any block needs.
    const soxr_warm_t warm =
        soxr_warm_up(converter_, unsigned(channels_), ratio_, std::max(soxr_warm_burst_frames, 4 * block));
    lead_in_ = warm.lead_in;
    batch_ = warm.batch;
    out_.resize(channels_);
    result_.resize(channels_);
    grow(room_for(block));
}

encode_converter_t::~encode_converter_t()
{
    if (converter_)
        soxr_delete(converter_);
}

size_t encode_converter_t::room_for(size_t block_frames) const noexcept
{
    // A block's own output, what libsoxr held back from the last one (a
    // batch at most), and a margin: what does not fit waits inside libsoxr
    // for the next call.
    return size_t(std::ceil(double(2 * block_frames + batch_) / ratio_)) + 64;
}

void encode_converter_t::grow(size_t room)
{
    std::vector<float> storage(room * channels_, 0.0f);  // throws before anything changes
    storage_.swap(storage);
    room_ = room;
    for (size_t c = 0; c < channels_; ++c)
        out_[c] = storage_.data() + c * room_;
}

float* const* encode_converter_t::convert(float* const* channels, int frames, size_t& out_frames) noexcept
{
    out_frames = 0;
    if (frames <= 0)
        return out_.data();
    const size_t needed = room_for(size_t(frames));
    if (needed > room_) {
        // Larger than the block the encoder was made for.
        try {
            grow(needed);
        } catch (const std::bad_alloc&) {
            // The room stays as it was: libsoxr keeps what does not fit.
        }
    }
    size_t done = 0;
    soxr_process(converter_, static_cast<soxr_in_t>(channels), size_t(frames), nullptr,
                 static_cast<soxr_out_t>(out_.data()), room_, &done);
    // The warming burst's own output comes first.
    const size_t skip = std::min(lead_in_, done);
    lead_in_ -= skip;
    for (size_t c = 0; c < channels_; ++c)
        result_[c] = out_[c] + skip;
    out_frames = done - skip;
    return result_.data();
}
