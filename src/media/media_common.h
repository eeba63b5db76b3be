// The media layer's common ground: owning holders of FFmpeg frames, packets
// and video stream descriptions, time-base arithmetic, FFmpeg error texts,
// the choice of video decoder, the display matrix, and the frame and colour
// classifications the video view picks its rendering path by.
//
// Video is decoded in software into frames in memory; there is no hardware
// device behind any decoder.
//
// FFmpeg's types are only named here; their headers stay inside this
// folder's .cpp files. Enumerations of FFmpeg pass as their int32 values.
//
// Threads: every function may be called from any thread. The holders have
// no lock of their own: they are shared through std::shared_ptr and guarded
// by their owners (the reader's mutex).
// Failures: `find_video_decoder` answers null; the rest cannot fail.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

struct AVBufferRef;
struct AVCodec;
struct AVCodecContext;
struct AVCodecParameters;
struct AVFrame;
struct AVPacket;

namespace md {

// A rational time base: ticks * num / den seconds. A player without a file
// holds {0, 1}; a reader's queries in its error state answer {0, 0}.
struct time_base_t {
    int32_t num = 0;
    int32_t den = 1;
};

// One decoded picture or block of samples. The AVFrame is allocated by the
// constructor (null only when memory ran out); `has_data` says it holds data
// that must be unreferenced before reuse. Always held by std::shared_ptr.
struct frame_t {
    frame_t();
    ~frame_t();
    frame_t(const frame_t&) = delete;
    frame_t& operator=(const frame_t&) = delete;

    AVFrame* frame = nullptr;
    bool has_data = false;
};

// One compressed packet. A default-constructed packet is empty (no AVPacket,
// no data): the answer whenever there is no packet. `make_read` allocates the
// AVPacket for av_read_frame.
struct packet_t {
    packet_t() = default;
    ~packet_t();
    packet_t(const packet_t&) = delete;
    packet_t& operator=(const packet_t&) = delete;

    // A packet with its AVPacket allocated and `has_data` set; an empty
    // packet when memory ran out.
    static std::shared_ptr<packet_t> make_read();

    AVPacket* packet = nullptr;
    bool has_data = false;
};

// What a video stream tells the video view and the pixel converter.
struct video_view_parameters_t {
    video_view_parameters_t();
    ~video_view_parameters_t();
    video_view_parameters_t(const video_view_parameters_t&) = delete;
    video_view_parameters_t& operator=(const video_view_parameters_t&) = delete;

    AVCodecParameters* codec_parameters = nullptr;  // owned; filled from the decoder context
    AVBufferRef* hw_device = nullptr;               // owned reference; null with software decoding
    AVBufferRef* hw_frames = nullptr;               // owned reference; null with software decoding
    time_base_t time_base{0, 0};                    // the stream's time base
    float display_matrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // row-major 3 x 3
    float display_width = 0;                        // the picture size after the display matrix
    float display_height = 0;
};

// ticks / den * num seconds; 0 for a time base with den 0.
double ticks_to_sec(int64_t ticks, time_base_t tb) noexcept;
// trunc(den * seconds / num); 0 for a time base with num 0 and for results
// outside the int64 range.
int64_t sec_to_ticks(double seconds, time_base_t tb) noexcept;

// Sends FFmpeg's own messages into our log, once per process, instead of
// stderr (the AAC encoder, for one, prints its statistics when it closes):
// errors and worse at message level (our callers report the failures that
// matter themselves), warnings and notes at debug level, FFmpeg's verbose
// and debug output not at all. Each line begins "ffmpeg - ". FFmpeg calls
// the route on whichever thread logs; the logger takes no lock of its own.
// Called by the program at start-up; cannot fail.
void route_ffmpeg_log_to_log();

// FFmpeg's text for an error code (at most 63 characters).
std::string av_error_text(int32_t code);
// "<code> : <text>"; "<code> : unkown averr" when FFmpeg has no text.
std::string av_error_text_with_code(int32_t code);

// The decoder for a video codec id (an AVCodecID): the first software
// decoder FFmpeg registers for it, else the first decoder of any kind;
// null when there is none. Hardware-only and hybrid decoders are passed
// over because decoding here is done in software.
const AVCodec* find_video_decoder(int32_t codec_id) noexcept;

// The video codecs a stream may carry to listeners (AVCodecID values):
// H.264, HEVC, VP8, VP9, AV1, MPEG-4 Part 2, MPEG-1, MPEG-2 and Motion
// JPEG. The transmitter sends no other codec and a listener decodes no
// other, so a sender never picks among the rest of FFmpeg's decoders.
bool is_streamable_video_codec(int32_t codec_id) noexcept;
// The kinds of coded side data a stream's description may carry (AV_PKT_DATA
// values): the display matrix, stereo 3D, spherical mapping, HDR mastering
// and light levels, Dolby Vision configuration, CPB properties and the ICC
// profile. The transmitter leaves out others; a listener refuses them.
bool is_streamable_side_data(int32_t type) noexcept;
// FFmpeg's short name of a codec id ("h264", "ffv1"); "unknown_codec" for
// an id it does not know.
std::string video_codec_name(int32_t codec_id);

// Sets the display size (width and height of the context) and the display
// matrix from the context's coded side data: a 36-byte display matrix is
// read as 16.16 and 2.30 fixed-point values and the size turned with it
// (a 90 degree turn swaps width and height); no matrix gives the identity.
void apply_display_matrix(video_view_parameters_t& parameters, const AVCodecContext* context) noexcept;

bool frame_has_data(const std::shared_ptr<frame_t>& frame) noexcept;
// The frame's pts / duration when it holds data, else 0.
int64_t frame_pts(const std::shared_ptr<frame_t>& frame) noexcept;
int64_t frame_duration(const std::shared_ptr<frame_t>& frame) noexcept;
// The frame's presentation time in its stream's time base (the decoder's
// best guess, else its pts); empty when the frame holds no data or its
// stream carried no timestamps (bare codec packets).
std::optional<int64_t> frame_timestamp(const std::shared_ptr<frame_t>& frame) noexcept;
// A second holder of the frame's picture or samples (av_frame_ref: the
// buffers are shared, not copied), which stays valid when the decoder reuses
// the first; null when the frame holds no data or memory ran out.
std::shared_ptr<frame_t> frame_reference(const std::shared_ptr<frame_t>& frame);
// {height, width} of the frame, in that order; {0, 0} without an AVFrame.
std::pair<int32_t, int32_t> frame_size(const std::shared_ptr<frame_t>& frame) noexcept;

// Renderer indices of the video view.
// AVColorSpace: 0 RGB, BT.709 or unspecified; 1 BT.2020; 2 any other.
int32_t color_space_kind(int32_t av_color_space) noexcept;
// AVColorTransferCharacteristic: 0 BT.709 or unspecified; 1 PQ; 2 HLG; 4 any other.
int32_t transfer_kind(int32_t av_color_transfer) noexcept;
// AVPixelFormat: 0 RGB24; 2 YUV420P, YUVJ420P, NV12; 3 YUV420P10LE;
// 4 YUV420P16LE; 5 any other.
int32_t pixel_format_kind(int32_t av_pixel_format) noexcept;
// The colour range is not the limited (MPEG) range.
bool is_full_range(const video_view_parameters_t& parameters) noexcept;
// The first component of the picture format has more than 8 bits; false
// when the format is unknown.
bool is_high_bit_depth(const video_view_parameters_t& parameters) noexcept;

}  // namespace md
