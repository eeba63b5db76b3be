// The video a transmitting peer sends, as the service delivers it to every
// listener of the session: text frames (the video format message, the seek
// notice) and binary frames ending in the video trailer, into the
// receiver's stream of that session (video_receiver_stream_t) and its
// decoder (md::decoder_t), decoding in software. The stream is active and
// playing on a view that only counts the pictures it is given (no display),
// as the receiver's player leaves it once it selects the session.
//
// Input: operations, each an opcode byte and its operand:
//   0 text frame    u16 length, the text: parsed and told apart by its
//                   "message_type" as ws_client_recv_t::on_text does; the
//                   video format and seek notices go to the stream
//   1 binary frame  u16 length, the frame's bytes: with the video trailer
//                   (as ws_client_recv_t::on_binary tells them apart) the
//                   packet without it is decoded and shown; an audio frame
//                   is not this target's
//   2 view          u8: bit 0 deactivates the stream and activates it again
//                   (its decoder is made anew from the stored format), bit 1
//                   pauses it, bit 2 plays it
// At most `max_formats` format messages and `max_packets` packets an input:
// each format makes a decoder, and a few packets reach every decoder's
// set-up and first pictures.
// tests/fuzz/fuzz_rx_video/fuzz_rx_video_seeds makes the seeds: a tiny clip
// of every codec streams carry, sent as the transmitter sends it.
extern "C" {
#include <libavutil/log.h>
}

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "media/media_common.h"
#include "media/video_view_it.h"
#include "service/midi_json.h"
#include "video/video_receiver.h"

namespace {

constexpr int max_formats = 4;
constexpr int max_packets = 64;

// Counts the pictures; a picture without data or beyond the largest side
// decoded would be a fault of the decoder's checks.
struct counting_view_t : md::video_view_it {
    int parameters = 0;
    int pictures = 0;
    void set_stream_parameters(std::shared_ptr<md::video_view_parameters_t> p) override
    {
        if (!p) {
            std::fprintf(stderr, "fuzz_rx_video: the view was given no stream parameters\n");
            std::abort();
        }
        ++parameters;
    }
    void display_frame(const std::shared_ptr<md::frame_t>& frame) override
    {
        const auto size = md::frame_size(frame);
        if (!md::frame_has_data(frame) || size.first > md::max_picture_side || size.second > md::max_picture_side) {
            std::fprintf(stderr, "fuzz_rx_video: the view was given a picture of %d x %d px\n", size.second,
                         size.first);
            std::abort();
        }
        ++pictures;
    }
    void clear() override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    av_log_set_level(AV_LOG_QUIET);
    fuzz::log_everything_nowhere();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::reader_t in{data, size};
    counting_view_t view;
    video_receiver_stream_t stream;
    stream.activate(&view);
    int formats = 0;
    int packets = 0;
    unsigned op;
    while (in.u8(op)) {
        const uint8_t* bytes;
        size_t len;
        switch (op % 3) {
        case 0: {
            if (!in.chunk(bytes, len)) return 0;
            nlohmann::json m = nlohmann::json::parse(bytes, bytes + len, nullptr, false);
            if (m.is_discarded() || !m.is_object()) break;
            const auto type = m.find("message_type");
            if (type == m.end() || !type->is_string()) break;
            const std::string name = type->get<std::string>();
            if (name == "s2b_video_format" && ++formats > max_formats) return 0;
            if (name == "s2b_video_format" || name == "s2b_video_was_sought") stream.apply_video_message(std::move(m));
            break;
        }
        case 1:
            if (!in.chunk(bytes, len)) return 0;
            if (!has_video_tag(bytes, len, nullptr)) break;
            if (++packets > max_packets) return 0;
            stream.play_video_packet(std::vector<uint8_t>(bytes, bytes + len - video_tag_size()));
            break;
        default: {
            unsigned v;
            if (!in.u8(v)) return 0;
            if (v & 1) {
                stream.deactivate();
                if (++formats > max_formats) return 0;
                stream.activate(&view);
            }
            if (v & 2) stream.stop();
            if (v & 4) stream.play();
            break;
        }
        }
    }
    (void)stream.video_size();
    (void)stream.is_ready();
    stream.deactivate();
    return 0;
}
