// The receiving side's video decoder: one per received video stream, opened
// from the format description the sender published and fed every received
// video chunk. Decoding is done in software; frames come out in memory.
//
// A description either names a codec ("ffmpeg_codec_id", "codec_name"), and
// each chunk is then one packet of that codec, or names a container
// ("container"), and the chunks are consecutive pieces of a byte stream in
// that format, read by a demuxer that is opened with the first chunk; the
// stream's video is looked for in that chunk and, while not found, in the
// chunks that follow (`max_stream_search_bytes`).
//
// A description comes from the network, so it is checked before FFmpeg sees
// it: the codec, named or found in the container, must be one that streams
// carry (`is_streamable_video_codec`), and the listener picks its decoder
// (a sender cannot name one); the container must be one of
// `allowed_containers` ("mpegts"), the demuxer opens no further URL or
// file; every whole number of the description lies in its field's range
// (read with `shared::json_integer`); extradata is at most 1 MiB and valid
// base64; at most 16 side-data entries, of 1 MiB together, each of a kind
// streams carry (`is_streamable_side_data`); every key has its JSON type.
// A picture over `max_picture_side` on either side is refused before the
// decoder allocates it.
//
// Errors: own codes 0xff0000 no video track in the container, 0xff0001 no
// decoder (or a codec streams do not carry), 0xff0002 no codec context, 0xff0003 wrong description, 0xff0005
// no demuxer for the container; else the failing FFmpeg result. An error of
// set-up is kept for good (`has_error`; every `parse_packet` then answers
// 4); an error while feeding a chunk is only logged, so the next chunk is
// tried normally (a later key frame decodes again).
//
// Threads: no lock of its own; the owner serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "media/media_common.h"

namespace md {

struct decoder_impl_t;

// The containers a description may name.
inline constexpr const char* allowed_containers[] = {"mpegts"};
// Larger extradata makes a description wrong.
inline constexpr size_t max_extradata_bytes = size_t(1) << 20;
// More side-data entries, or more bytes in them together, make a
// description wrong.
inline constexpr size_t max_side_data_entries = 16;
inline constexpr size_t max_side_data_bytes = size_t(1) << 20;
// A container whose first bytes do not name its video stream is read on for
// it up to this many bytes (its tables come again and again, a few times a
// second, so that a listener may join at any point; the demuxer's own
// probing reads 5 MB), then given up with error 0xff0000.
inline constexpr size_t max_stream_search_bytes = size_t(4) << 20;
// The largest picture side decoded (also the largest texture the video view
// is sure to get).
inline constexpr int32_t max_picture_side = 8192;

// Status of `parse_packet`.
enum decoder_status_e : int32_t {
    decoder_frame_ready = 0,  // a picture is in `current_frame`
    decoder_need_more = 1,    // no picture yet
    decoder_error = 4,
};

class decoder_t {
public:
    decoder_t() = default;
    explicit decoder_t(const nlohmann::json& description);
    ~decoder_t() = default;
    decoder_t(const decoder_t&) = delete;
    decoder_t& operator=(const decoder_t&) = delete;

    // Replaces the decoder by one made from `description`; false when the
    // description cannot be used (the new decoder then stays, in error).
    bool init(const nlohmann::json& description);
    void reset();

    // Feeds one chunk (a packet, or the next bytes of the container) and
    // tries to take one picture out. The bytes of a bare codec are decoded
    // in place; a container's are copied.
    int32_t parse_packet(const uint8_t* bytes, size_t size);
    // The picture holder; its `has_data` tells whether it holds a picture.
    std::shared_ptr<frame_t> current_frame() const;
    // For the video view. The codec parameters are those of the opened
    // decoder; the display matrix and size are set by the first picture.
    std::shared_ptr<video_view_parameters_t> view_parameters() const;
    // Drops what the decoder holds (the sender jumped elsewhere).
    void flush();

    // Check before the queries below.
    bool is_valid() const { return impl_ != nullptr; }
    // Whether a decoder is open for the stream's pictures: a bare codec's
    // from a successful `init` on, a container's once its video stream was
    // found and its decoder opened. False while a container's video is
    // looked for, after an error of set-up (the search given up among
    // them) and for an empty decoder.
    bool is_open() const;
    bool has_error() const;
    int32_t error_code() const;
    std::string error_text() const;

private:
    std::shared_ptr<decoder_impl_t> impl_;
};

}  // namespace md
