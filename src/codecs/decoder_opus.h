// Opus decoder: one Opus multistream packet (every channel its own mono
// stream, as encoder_opus writes) per call, optionally behind the 4-byte
// header of encoder_opus.h.
//
// With the header, the sequence number finds lost and late packets: a packet
// older than the last one (more than 64000 behind) is logged and dropped; a
// gap is filled with silence of the missing duration, less what in-band FEC
// of the arriving packet restores (when its header says FEC is present).
// A packet the ring cannot hold, a header cut short, an empty payload or an
// undecodable one is dropped; nothing of it is committed. Each of these kinds
// is logged at most once a minute per decoder, with the count of such packets
// since its last line, so a stream of bad packets cannot flood the log.
//
// Threads and failures: see decoder.h. The constructor throws
// "Couldn't create opus decoder: <library text>".
#pragma once

#include "codecs/decoder.h"
#include "foundation/log_once.h"

#include <atomic>
#include <memory>
#include <vector>

// The largest frame libopus returns: 120 ms at 48 kHz.
inline constexpr int opus_max_frame_samples = 5760;

class decoder_opus_t final : public decoder_t {
public:
    // `flags` bit 0: packets carry the 4-byte header.
    decoder_opus_t(const audio_format_t& format, double output_rate, double buffer_seconds, int flags);
    ~decoder_opus_t() override;

    uint16_t last_sequence() const noexcept { return last_sequence_; }
    // Packets the sequence numbers say never arrived (any thread).
    uint64_t lost_packets() const noexcept { return lost_.load(std::memory_order_relaxed); }
    // Tests: the monotonic ms clock of the bad-packet log limit (steady
    // clock by default). Before the first write.
    void set_log_clock(uint64_t (*now_ms)()) noexcept { log_clock_ = now_ms; }

protected:
    void decode_impl(const uint8_t* data, size_t size) override;

private:
    struct impl_t;

    std::unique_ptr<impl_t> impl_;
    std::vector<unsigned char> mapping_;
    std::vector<float> scratch_;  // interleaved decoder output, channels × 5760
    int last_error_ = 0;
    int flags_;
    uint16_t last_sequence_ = 65535;
    std::atomic<uint64_t> lost_{0};
    uint64_t (*log_clock_)();
    // One limit per kind of bad packet: short, empty, too long, undecodable.
    lgr_every_t short_log_{60000}, empty_log_{60000}, long_log_{60000}, undecodable_log_{60000};
};
