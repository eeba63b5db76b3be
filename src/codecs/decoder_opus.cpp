/*
 * Decodes Opus packets at 48 kHz into the rings: a plain Opus decoder handles one channel, and a
 * multistream decoder with one mono stream per channel handles more. With opus_flag_header each
 * packet starts with four bytes: byte 0 must be 1, bit 1 of byte 1 drops the packet, bit 0 of byte
 * 1 allows an FEC decode, and bytes 2–3 hold a little-endian sequence number. Without
 * opus_decode_flag_jitter, decode_impl fills sequence gaps at once with silence and FEC ahead of
 * the packet. With it, jitter_write reorders packets through held_ and conceals the ones it gives
 * up, decoding each through play.
 */
#include "codecs/decoder_opus.h"

#include "codecs/encoder_opus.h"
#include "foundation/log_once.h"
#include "foundation/logger.h"

#include <atomic>
#include <opus/opus_multistream.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

namespace {

// Monotonic milliseconds fed to the rate-limited log lines, so wall-clock changes do not alter how
// often they appear.
uint64_t steady_ms()
{
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

}  // namespace

// The constructor makes at most one of the two decoders. decode uses whichever exists and returns
// frames per channel interleaved in out, or a negative libopus error.
struct decoder_opus_t::impl_t {
    OpusMSDecoder* opus = nullptr;
    // A one-channel stream is a plain Opus stream: libopus's own decoder
    // takes half the time of its multistream path for the same samples.
    OpusDecoder* mono = nullptr;

    ~impl_t()
    {
        if (opus)
            opus_multistream_decoder_destroy(opus);
        if (mono)
            opus_decoder_destroy(mono);
    }
    int decode(const unsigned char* data, int length, float* out, int frames, int fec)
    {
        return mono ? opus_decode_float(mono, data, length, out, frames, fec)
                    : opus_multistream_decode_float(opus, data, length, out, frames, fec);
    }
};

decoder_opus_t::decoder_opus_t(const audio_format_t& format, double output_rate, double buffer_seconds, int flags)
    : decoder_t(format, output_rate, buffer_seconds), impl_(std::make_unique<impl_t>()), flags_(flags),
      log_clock_(steady_ms)
{
    // Without channels no decoder is made, and decode_impl then returns at once for every packet.
    const int channels = format.num_channels;
    if (channels < 1)
        return;
    // Identity mapping: output channel c comes from stream c, and each stream is mono since none
    // are coupled.
    mapping_.resize(size_t(channels));
    for (int c = 0; c < channels; ++c)
        mapping_[size_t(c)] = static_cast<unsigned char>(c);
    // The multistream API describes at most 255 channels, so more than that fails with
    // OPUS_BAD_ARG's message.
    if (channels > 255) {
        last_error_ = OPUS_BAD_ARG;
    } else if (channels == 1) {
        impl_->mono = opus_decoder_create(48000, 1, &last_error_);
    } else {
        impl_->opus = opus_multistream_decoder_create(48000, channels, channels, 0, mapping_.data(), &last_error_);
    }
    if ((!impl_->opus && !impl_->mono) || last_error_ != OPUS_OK)
        throw std::runtime_error(std::string("Couldn't create opus decoder: ") + opus_strerror(last_error_));
    // Interleaved scratch space for the largest packet, shared by FEC, concealment and normal
    // decodes.
    scratch_.resize(size_t(channels) * opus_max_frame_samples);
}

decoder_opus_t::~decoder_opus_t() = default;

void decoder_opus_t::decode_impl(const uint8_t* data, size_t size)
{
    if ((!impl_->opus && !impl_->mono) || size == 0)
        return;
    const int channels = format_.num_channels;
    const int64_t ring = ring_size();
    uint64_t p = ring_write_position();
    const uint8_t* payload = data;
    size_t length = size;
    // z counts silent frames and d counts FEC frames; both are written ahead of the packet's own
    // frames and committed with them.
    int64_t z = 0;
    int64_t d = 0;

    if (flags_ & opus_flag_header) {
        if (size < 4) {
            if (const uint64_t n = short_log_.due(log_clock_()))
                lgr_error(lgr_area_audio,
                          "decoder_opus_t::decode_impl - packet of %zu bytes is shorter than its header, dropped "
                          "(%llu such packets since the last line)",
                          size, (unsigned long long)n);
            return;
        }
        // Only header version 1 is decoded; a packet with bit 1 of byte 1 set is dropped without a
        // log line.
        if (data[0] != 1 || (data[1] & 2))
            return;
        payload = data + 4;
        length = size - 4;
    }
    if (length == 0) {
        // An empty payload would make libopus conceal a whole 120 ms.
        if (const uint64_t n = empty_log_.due(log_clock_()))
            lgr_error(lgr_area_audio,
                      "decoder_opus_t::decode_impl - packet without payload, dropped (%llu such packets since the "
                      "last line)",
                      (unsigned long long)n);
        return;
    }
    // libopus takes an int length, so a longer payload is cut to INT32_MAX.
    const int opus_length = int(std::min<size_t>(length, size_t(INT32_MAX)));
    const int frames_in_packet = opus_packet_get_nb_samples(payload, opus_length, 48000);
    if (frames_in_packet > ring) {
        if (const uint64_t n = long_log_.due(log_clock_()))
            lgr_error(lgr_area_audio,
                      "decoder_opus_t::decode_impl - packet of %d frames does not fit the %lld-frame buffer, dropped "
                      "(%llu such packets since the last line)",
                      frames_in_packet, (long long)ring, (unsigned long long)n);
        return;
    }
    // A negative frame count (an unparsable packet) passes the check above and becomes e = 0, so
    // gap filling adds no frames for it.
    const int64_t e = std::max(frames_in_packet, 0);

    // The jitter path needs the sequence number, so it runs only when packets carry the header.
    if ((flags_ & opus_flag_header) && (flags_ & opus_decode_flag_jitter)) {
        jitter_write(data, size, static_cast<uint16_t>(data[2] | data[3] << 8));
        return;
    }
    if (flags_ & opus_flag_header) {
        const auto s = static_cast<uint16_t>(data[2] | data[3] << 8);
        // gap is the 16-bit distance from the last sequence number: 1 means the next packet, and
        // 65535 followed by 0 also gives 1.
        const auto gap = static_cast<uint16_t>(s - last_sequence_);
        if (gap != 1) {
            // Above 64000 the packet counts as older than the last one; for example, 99 after 100
            // gives 65535. It is not decoded, and last_sequence_ moves back to it.
            if (gap > 64000) {
                lgr_log(lgr_area_audio, lgr_lod_msg,
                        "decoder_opus_t::decode_impl - packet reordering detected, previous seq: %u, current seq: %u\n",
                        unsigned(last_sequence_), unsigned(s));
                last_sequence_ = s;
                return;
            }
            if ((data[1] & 1) && e > 0) {
                // Ask for exactly the missing frame: FEC restores the packet
                // before this one, and a longer request would pad it with
                // concealment the silence below already accounts for.
                const int fec = impl_->decode(payload, opus_length, scratch_.data(), int(e), 1);
                // FEC output is clamped so that d + e still fit in one ring.
                d = std::min<int64_t>(std::max(fec, 0), ring - e);
            }
            lost_.fetch_add(uint64_t(gap) - 1, std::memory_order_relaxed);
            // gap − 1 packets are lost, each taken to be e frames long, and FEC has already
            // restored the last d frames. With e = 960 and gap = 3, 1920 frames are missing; d =
            // 960 leaves z = 960 zeros.
            z = e * (int64_t(gap) - 1) - d;
            if (z < 0) {
                static lgr_once_t logged;
                if (logged.first()) {
                    lgr_error(lgr_area_audio,
                              "decoder_opus_t::decode_impl num decoded samples less than 0 this has not to happen");
                }
                z = 0;
            }
            // A run of lost packets longer than the ring leaves nothing but
            // silence in it either way; more would overwrite itself.
            z = std::min(z, ring - e - d);
            for (int c = 0; c < channels; ++c)
                zero_ring(c, p, size_t(z));
            // The FEC frames must reach the ring before the normal decode below reuses scratch_.
            write_interleaved(p + uint64_t(z), scratch_.data(), size_t(d));
            p += uint64_t(z + d);
        }
        last_sequence_ = s;
    }

    // The decode is capped by what the ring has left after the silence and FEC, so one commit
    // never exceeds ring_size().
    const int limit = int(std::min<int64_t>(opus_max_frame_samples, ring - z - d));
    const int decoded = impl_->decode(payload, opus_length, scratch_.data(), limit, 0);
    if (decoded <= 0) {
        if (const uint64_t n = undecodable_log_.due(log_clock_()))
            lgr_error(lgr_area_audio, "%s - Failed to decode samples: %s (%llu such packets since the last line)",
                      "decode_impl", opus_strerror(decoded), (unsigned long long)n);
        return;
    }
    write_interleaved(p, scratch_.data(), size_t(decoded));
    // Silence, FEC and packet become readable in a single commit.
    commit_frames(uint64_t(z + d + decoded));
}

// ------------------------------------------------------------ jitter buffer

decoder_opus_t::held_t* decoder_opus_t::held_at(uint16_t sequence)
{
    // Linear search in which only valid slots count, so a slot that was played or discarded never
    // matches.
    for (auto& h : held_)
        if (h.valid && h.sequence == sequence)
            return &h;
    return nullptr;
}

bool decoder_opus_t::play(const uint8_t* data, size_t size, bool fec, int frames)
{
    const int64_t ring = ring_size();
    // FEC and concealment ask for exactly `frames` frames and a normal decode for up to the
    // largest packet, all within one ring; the 4-byte header is skipped below.
    const int limit = int(std::min<int64_t>(fec || data == nullptr ? frames : opus_max_frame_samples, ring));
    const int decoded = data == nullptr ? impl_->decode(nullptr, 0, scratch_.data(), limit, 0)
                                        : impl_->decode(data + 4, int(size - 4), scratch_.data(), limit, fec ? 1 : 0);
    if (decoded <= 0) {
        // Only normal decodes log; when an FEC decode returns false, conceal_expected falls back
        // to concealment.
        if (data != nullptr && !fec)
            if (const uint64_t n = undecodable_log_.due(log_clock_()))
                lgr_error(lgr_area_audio, "%s - Failed to decode samples: %s (%llu such packets since the last line)",
                          "decode_impl", opus_strerror(decoded), (unsigned long long)n);
        return false;
    }
    write_interleaved(ring_write_position(), scratch_.data(), size_t(decoded));
    commit_frames(uint64_t(decoded));
    // Only a real packet sets last_frames_, so concealment and silence lengths follow the last
    // packet actually decoded.
    if (!fec && data != nullptr)
        last_frames_ = decoded;
    return true;
}

// The expected packet is given up: FEC of the next one when it is held and
// carries some, else libopus's concealment of one packet's length.
void decoder_opus_t::conceal_expected()
{
    lost_.fetch_add(1, std::memory_order_relaxed);
    held_t* next = held_at(uint16_t(expected_ + 1));
    // FEC is tried only when packet expected_ + 1 is held with bit 0 of its byte 1 set.
    if (next == nullptr || !(next->bytes[1] & 1) ||
        !play(next->bytes.data(), next->bytes.size(), true, last_frames_))
        play(nullptr, 0, false, last_frames_);
    ++expected_;
}

void decoder_opus_t::jitter_write(const uint8_t* data, size_t size, uint16_t sequence)
{
    // The first packet fixes where the sequence starts.
    if (!jitter_started_) {
        jitter_started_ = true;
        expected_ = sequence;
    }
    last_sequence_ = sequence;
    // ahead is the signed 16-bit distance from the expected sequence: 5 after an expected 65534 is
    // 7 ahead, and 65534 after an expected 5 is 7 behind.
    auto ahead = static_cast<int16_t>(uint16_t(sequence - expected_));
    // Far behind the expected sequence: held packets are discarded and playback resynchronizes on
    // this packet as a restarted stream.
    if (ahead < -(jitter_depth + jitter_max_conceal)) {
        for (auto& h : held_)
            h.valid = false;
        expected_ = sequence;
        ahead = 0;
    }
    // Packets behind the expected one, or already held, are counted late and dropped.
    if (ahead < 0 || (ahead > 0 && held_at(sequence) != nullptr)) {
        late_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (ahead > jitter_depth + jitter_max_conceal) {
        // A gap too long to conceal: what is held plays, the rest is silence
        // (never more than the ring holds), and the stream goes on from here.
        const uint64_t gap = uint64_t(ahead);
        lost_.fetch_add(gap, std::memory_order_relaxed);
        for (auto& h : held_)
            h.valid = false;
        // The silence is gap × last_frames_ frames, capped so that the packet that follows still
        // fits: an expected 10 with sequence 40 and 960-frame packets gives 30 × 960 = 28800
        // frames unless the ring is smaller.
        const int64_t z = std::min<int64_t>(int64_t(gap) * last_frames_, ring_size() - opus_max_frame_samples);
        if (z > 0) {
            const uint64_t p = ring_write_position();
            for (int c = 0; c < format_.num_channels; ++c)
                zero_ring(c, p, size_t(z));
            commit_frames(uint64_t(z));
        }
        expected_ = sequence;
    }
    if (uint16_t(sequence - expected_) == 0) {
        play(data, size, false, last_frames_);
        ++expected_;
    } else {
        // Held until the packets before it come or the depth is exceeded.
        held_t* slot = nullptr;
        for (auto& h : held_)
            if (!h.valid) {
                slot = &h;
                break;
            }
        if (slot == nullptr) {
            // Cannot happen while the drain below keeps at most
            // jitter_depth packets held; dropped like a late one.
            late_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        slot->valid = true;
        slot->sequence = sequence;
        // The copy keeps the header, since play skips the first four bytes itself.
        slot->bytes.assign(data, data + size);
    }
    for (;;) {
        // Held packets play in order as soon as each becomes the expected one.
        if (held_t* h = held_at(expected_)) {
            h->valid = false;
            play(h->bytes.data(), h->bytes.size(), false, last_frames_);
            ++expected_;
            continue;
        }
        // The expected packet is missing: wait while the newest held one is
        // within the depth and the reader has a packet's worth left to
        // play; a thin buffer would run dry waiting.
        int newest = -1;
        for (auto& h : held_)
            if (h.valid)
                newest = std::max<int>(newest, int(uint16_t(h.sequence - expected_)));
        const uint64_t w = write_position(), r = read_position();
        const uint64_t buffered = w > r ? w - r : 0;
        // Waiting stops when nothing is held, or when the newest held packet is within
        // jitter_depth and at least one packet's length is still unread; otherwise the expected
        // packet is concealed. Each pass plays a held packet or moves expected_ toward them, so
        // the held packets run out and the loop ends.
        if (newest <= jitter_depth && (newest < 0 || buffered >= uint64_t(last_frames_)))
            break;
        conceal_expected();
    }
}
