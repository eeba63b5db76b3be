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
// With `opus_decode_flag_jitter` as well (talkback's voice), the sequence
// numbers drive a small jitter buffer instead: a packet that comes early is
// held until the ones before it arrive, at most `jitter_depth` packets and
// only while one packet's worth is left to read (packets that arrive out of
// order within that depth are played in order);
// a packet still missing then is concealed (in-band FEC of the next packet
// when its header says it has some, libopus's packet-loss concealment
// otherwise), and only a gap of over `jitter_max_conceal` packets becomes
// silence. A packet that comes after its place was concealed, or twice, is
// dropped without a log line; neither counts as lost. A packet far behind
// the expected one (a sender that started its numbers again) restarts the
// buffer there.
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
// Decoder flag: reorder and conceal by the header's sequence numbers.
inline constexpr int opus_decode_flag_jitter = 4;
// Packets the jitter buffer holds back at most while it waits for a late one.
inline constexpr int jitter_depth = 2;
// Longer gaps are filled with silence, not concealment.
inline constexpr int jitter_max_conceal = 25;

class decoder_opus_t final : public decoder_t {
public:
    // `flags` bit 0: packets carry the 4-byte header; `opus_decode_flag_jitter`
    // (with bit 0): the jitter buffer above.
    decoder_opus_t(const audio_format_t& format, double output_rate, double buffer_seconds, int flags);
    ~decoder_opus_t() override;

    uint16_t last_sequence() const noexcept { return last_sequence_; }
    // Packets the sequence numbers say never arrived (any thread); with the
    // jitter buffer, the packets concealed or silenced.
    uint64_t lost_packets() const noexcept { return lost_.load(std::memory_order_relaxed); }
    // Jitter buffer: packets dropped because they came after their place was
    // concealed, or came twice (any thread).
    uint64_t late_packets() const noexcept { return late_.load(std::memory_order_relaxed); }
    // Tests: the monotonic ms clock of the bad-packet log limit (steady
    // clock by default). Before the first write.
    void set_log_clock(uint64_t (*now_ms)()) noexcept { log_clock_ = now_ms; }

protected:
    void decode_impl(const uint8_t* data, size_t size) override;

private:
    struct impl_t;
    struct held_t {
        bool valid = false;
        uint16_t sequence = 0;
        std::vector<uint8_t> bytes;  // the whole packet, header included
    };

    // Jitter buffer steps (writer thread).
    void jitter_write(const uint8_t* data, size_t size, uint16_t sequence);
    held_t* held_at(uint16_t sequence);
    // Decodes one packet's payload (FEC of the packet before it when `fec`)
    // into the ring; false when it cannot be decoded.
    bool play(const uint8_t* data, size_t size, bool fec, int frames);
    void conceal_expected();

    std::unique_ptr<impl_t> impl_;
    std::vector<unsigned char> mapping_;
    std::vector<float> scratch_;  // interleaved decoder output, channels × 5760
    int last_error_ = 0;
    int flags_;
    uint16_t last_sequence_ = 65535;
    std::atomic<uint64_t> lost_{0};
    std::atomic<uint64_t> late_{0};
    bool jitter_started_ = false;
    uint16_t expected_ = 0;     // the next sequence number to play
    int last_frames_ = 480;      // frames of the last packet played
    held_t held_[jitter_depth + 1];
    uint64_t (*log_clock_)();
    // One limit per kind of bad packet: short, empty, too long, undecodable.
    lgr_every_t short_log_{60000}, empty_log_{60000}, long_log_{60000}, undecodable_log_{60000};
};
