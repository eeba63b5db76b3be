// The receiver's binary frames as the service delivers them, into the real
// receive path of one session (recv_audio_path_t): audio packets of the
// announced codec into its decoder, video packets (the frame's trailer says
// which) into the video tag processor, and between them the output device's
// pulls with their block start times, which release what playback reached.
// The clocks are the input's; the owner is the tests' stand-in, which writes
// down what the path reports.
//
// Making a decoder for the largest formats (128 channels, rings for 10 s at
// 384 kHz, an AAC decoder per channel) takes the sanitizers up to seconds,
// mostly in zeroing and poisoning what it allocates and frees. So a path
// that an input left with the format it began with is kept for the next
// input that begins with the same format bytes (a few are kept, within a
// bound on their rings): that input finds it as after a restart of the
// output device at the same rate (`reset_decoder`, the buffer empty, the
// pre-roll again) with its clocks going on from where the last one left
// them, unmuted. An input that changes latency, rate or format, or drops
// the decoder, leaves its path to go. A finding that needs what an earlier
// input left behind shows in the log as an input that does not fail alone.
//
// Input: three bytes of format, then operations, each an opcode byte and
// its operand:
//   format  codec, channels, rates (stream and output), latency: see
//           format_from; only formats the client accepts from the service
//   0 frame        u16 length, the frame's bytes (audio, or video with its
//                  trailer)
//   1 pull         u8: the block size and channels pulled
//   2 advance      u16: milliseconds both clocks move on
//   3 time tag     8 bytes: the stream time (a double) of the next audio
//   4 transport    u8: playing or stopped
//   5 video message u16 length, JSON text
//   6 input time   8 bytes: the sender-clock time of the next audio
//   7 change       u8 (and format bytes): latency, output rate, reset,
//                  connection end, new run of arrivals, new format; each
//                  input makes at most `max_remakes` decoders this way, and
//                  none once the decoders it replaced held more than
//                  `max_remade_channels` channels (made a thousand times an
//                  input, decoders would drown everything else in page
//                  faults; 128 AAC channels take a sanitized build a second)
// A reset (op 7's reset, or an input time that jumps beyond the buffer)
// builds the decoder's resampling tables anew, a millisecond or more under
// the sanitizers: each input makes at most `max_resets` of them, the
// operations beyond are skipped.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "codecs/audio_format.h"
#include "codecs/decoder.h"
#include "fuzz/fuzz_support.h"
#include "service/midi_json.h"
#include "service/rx_client/recv_audio_path.h"
#include "service/rx_client/recording_recv_events.h"

namespace {

constexpr double stream_rates[] = {48000, 44100, 96000, 8000, 384000, 22050, 32000, 192000};
constexpr double output_rates[] = {48000, 44100, 96000, 22050, 192000, 16000, 88200, 32000};
constexpr int max_remakes = 2;
constexpr int max_remade_channels = 32;
constexpr int max_resets = 3;
constexpr unsigned blocks[] = {256, 128, 64, 512, 1024, 441, 480, 32, 2048, 1, 100, 4096, 16, 333, 960, 8192};

// The formats ws_client_recv_t::on_audio_format lets through: 1 to 128
// channels, 8 to 384 kHz, raw PCM of 16, 24 or 32 bits, AAC or Opus, a
// latency above 0 and at most 10 s, in every combination.
audio_format_t format_from(const uint8_t* b, double& output_rate, double& latency)
{
    audio_format_t f;
    switch (b[0] % 5) {
    case 0: f.codec = audio_codec_raw; f.bit_depth = 16; break;
    case 1: f.codec = audio_codec_raw; f.bit_depth = 24; break;
    case 2: f.codec = audio_codec_raw; f.bit_depth = 32; f.is_float = true; break;
    case 3: f.codec = audio_codec_aac; f.bit_depth = 16; f.bitrate = 64000; break;
    default: f.codec = audio_codec_opus; f.bit_depth = 16; f.bitrate = 64000; break;
    }
    static constexpr int32_t many[] = {16, 32, 64, 128, 127, 24, 48, 9};
    f.num_channels = b[1] < 248 ? 1 + b[1] % 8 : many[b[1] - 248];
    f.sample_rate = stream_rates[b[2] & 7];
    output_rate = output_rates[(b[2] >> 3) & 7];
    // 10 ms to 10 s.
    latency = (b[0] >> 3) == 31 ? 10.0 : 0.01 + 0.08 * double(b[0] >> 3);
    return f;
}

// A path kept for the inputs that begin with the same format bytes, with
// its owner and its clocks (which its path reads through references).
struct kept_path_t {
    uint8_t key[3] = {};
    uint64_t perf_us = 1'000'000, wall_us = 1'700'000'000'000'000;
    service_test::recording_recv_events_t owner;
    std::unique_ptr<recv_audio_path_t> path;
    uint64_t ring_bytes = 0;
    uint64_t last_use = 0;
};

constexpr size_t max_kept = 6;
constexpr uint64_t max_kept_ring_bytes = uint64_t(1) << 30;

std::vector<std::unique_ptr<kept_path_t>> kept;
uint64_t inputs_run = 0;

// The kept path for `key`, taken out of the list; a new one (without a
// decoder yet) when none is kept.
std::unique_ptr<kept_path_t> take_path(const uint8_t* key, double output_rate)
{
    for (auto it = kept.begin(); it != kept.end(); ++it) {
        if (std::memcmp((*it)->key, key, 3) == 0) {
            std::unique_ptr<kept_path_t> k = std::move(*it);
            kept.erase(it);
            return k;
        }
    }
    auto k = std::make_unique<kept_path_t>();
    std::memcpy(k->key, key, 3);
    recv_clocks_t clocks;
    clocks.perf_us = [p = k.get()] { return p->perf_us; };
    clocks.wall_us = [p = k.get()] { return int64_t(p->wall_us); };
    k->path = std::make_unique<recv_audio_path_t>(1, &k->owner, output_rate, std::move(clocks));
    return k;
}

// Keeps `k` for a later input, the least recently used going first while
// the kept rings would exceed their bound.
void keep_path(std::unique_ptr<kept_path_t> k)
{
    if (k->ring_bytes > max_kept_ring_bytes) return;
    k->last_use = inputs_run;
    k->owner.forget();
    uint64_t total = k->ring_bytes;
    for (const auto& other : kept) total += other->ring_bytes;
    while (!kept.empty() && (kept.size() >= max_kept || total > max_kept_ring_bytes)) {
        auto oldest = std::min_element(kept.begin(), kept.end(),
                                       [](const auto& a, const auto& b) { return a->last_use < b->last_use; });
        total -= (*oldest)->ring_bytes;
        kept.erase(oldest);
    }
    kept.push_back(std::move(k));
}

double read_double(const uint8_t* b)
{
    double v;
    std::memcpy(&v, b, sizeof v);
    return v;
}

uint64_t read_u64(const uint8_t* b)
{
    uint64_t v;
    std::memcpy(&v, b, sizeof v);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::log_everything_nowhere();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::reader_t in{data, size};
    const uint8_t* fb;
    if (!in.take(3, fb)) return 0;
    double output_rate = 48000, latency = 0.5;
    const audio_format_t format = format_from(fb, output_rate, latency);

    ++inputs_run;
    std::unique_ptr<kept_path_t> k = take_path(fb, output_rate);
    recv_audio_path_t& path = *k->path;
    uint64_t& perf_us = k->perf_us;
    uint64_t& wall_us = k->wall_us;
    if (path.decoder()) {
        path.reset_decoder();
        path.set_muted(false);
    } else {
        path.store_latency(latency);
        if (!path.install_format(format)) return 0;
        const auto d = path.decoder();
        k->ring_bytes = uint64_t(d->ring_size()) * sizeof(float) * uint64_t(std::max(format.num_channels, 1));
    }
    // Whether the path still has the decoder of its format at the end.
    bool keeps_format = true;

    // The output buffers, made once: 128 channels of the largest block.
    static std::vector<std::vector<float>> buffers(128, std::vector<float>(8192));
    static std::vector<float*> channels = [] {
        std::vector<float*> c;
        for (auto& b : buffers) c.push_back(b.data());
        return c;
    }();
    int remakes = 0, remade_channels = 0, resets = 0;
    uint64_t input_time = 0;
    unsigned op;
    const auto done = [&] {
        if (keeps_format) keep_path(std::move(k));
        return 0;
    };
    while (in.u8(op)) {
        unsigned n;
        size_t len;
        const uint8_t* bytes;
        switch (op & 7) {
        case 0:
            // As ws_client_recv_t::on_binary tells them apart.
            if (!in.chunk(bytes, len)) return done();
            if (has_video_tag(bytes, len, nullptr))
                path.push_video_packet(bytes, len - video_tag_size());
            else
                path.packet(bytes, len);
            break;
        case 1: {
            if (!in.u8(n)) return done();
            const unsigned frames = blocks[n & 15];
            // The announced channel count, or (a format change in between)
            // one more or fewer.
            const int count = std::max(1, std::min(128, format.num_channels + int(n >> 4 & 3) - 1));
            const shared::block_time_t time{wall_us, perf_us};
            path.pull(channels.data(), count, frames, time, (n & 0x40) != 0);
            const uint64_t us = uint64_t(double(frames) * 1e6 / path.sample_rate());
            perf_us += us;
            wall_us += us;
            break;
        }
        case 2:
            if (!in.u16(n)) return done();
            perf_us += uint64_t(n) * 1000;
            wall_us += uint64_t(n) * 1000;
            break;
        case 3:
            if (!in.take(8, bytes)) return done();
            path.put_time(read_double(bytes));
            break;
        case 4:
            if (!in.u8(n)) return done();
            path.put_transport(n & 1);
            break;
        case 5: {
            if (!in.chunk(bytes, len)) return done();
            const auto m = nlohmann::json::parse(bytes, bytes + len, nullptr, false);
            if (!m.is_discarded() && m.is_object()) path.push_video_message(m);
            break;
        }
        case 6:
            if (!in.take(8, bytes)) return done();
            if (auto d = path.decoder()) {
                // As the decoder tells a jump (its last input time is 0
                // after a reset or a new decoder).
                const uint64_t t = read_u64(bytes);
                if (double(t - input_time) > d->buffer_seconds() * 1000000.0 && ++resets > max_resets) break;
                d->note_input_time(t);
                input_time = t;
            }
            break;
        default:
            if (!in.u8(n)) return done();
            // Latency, output rate and format make a new decoder.
            if ((n & 7) < 2 || (n & 7) > 5) {
                // Channels count for what a decoder costs to make (an AAC
                // decoder per channel).
                remade_channels += path.decoder() ? path.decoder()->format().num_channels : 1;
                if (++remakes > max_remakes || remade_channels > max_remade_channels) break;
            }
            if ((n & 7) < 2 || (n & 7) == 3 || (n & 7) > 5) keeps_format = false;
            if ((n & 7) != 4 && (n & 7) != 5) input_time = 0;
            switch (n & 7) {
            case 0: path.set_latency(0.01 + 0.04 * double(n >> 3)); break;
            case 1: path.set_sample_rate(output_rates[n >> 3 & 7]); break;
            case 2:
                if (++resets <= max_resets) path.reset_decoder();
                break;
            case 3: path.drop_decoder(); break;
            case 4: path.restart_preroll(); break;
            case 5: path.set_muted(n & 8); break;
            default: {
                if (!in.take(3, fb)) return done();
                double rate_unused, new_latency;
                const audio_format_t f = format_from(fb, rate_unused, new_latency);
                path.store_latency(new_latency);
                path.install_format(f);
                path.restart_preroll();
                break;
            }
            }
            break;
        }
    }
    return done();
}
