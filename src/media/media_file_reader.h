// The media file reader: one file opened with FFmpeg, its first usable video
// stream and its first usable audio stream over one demuxer.
//
// Clients:
// - audio players and the waveform analysis pull decoded audio as planar
//   32-bit float at a chosen output rate (`read_audio`);
// - the video file player pulls raw video packets (`next_video_packet`),
//   decodes them in software (`decode_packet`), seeks and reads the
//   stream's time facts.
// A packet read while looking for one stream waits in a per-stream queue
// until the other stream asks for it.
//
// State: the facade is empty until the first `open`; every `open` replaces
// the file. The reader is in its error state when it is empty, when a video
// stream could not be set up (no decoder, "No supported video codecs
// found"), or after an FFmpeg failure while opening, demuxing or decoding
// video; the state lasts until the next `open`. In the error state the time
// facts answer 0 / {0, 0} / false and seeks are refused, even when an audio
// stream is open and readable. An empty facade answers every query with
// nothing (false, 0, {0, 0}, an empty packet, an empty text).
//
// Threads: `read_audio`, `decode_packet` and `next_video_packet` hold the
// reader's mutex for their whole run, so an audio thread reading samples and
// a video thread decoding the same file do not interleave on the demuxer.
// `open`, `reset`, the seeks, `next_audio_packet` and the queries take no
// lock: the owner must not run them at the same time as another operation
// on the same reader (the players call them under their own locks).
//
// Failures: logged with the file's path and FFmpeg's code and text; `open`
// and the seeks answer false; reads answer fewer frames or an empty packet.
#pragma once

#include "media/media_common.h"
#include "media/video_player.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace md {

struct media_file_reader_impl_t;

// What `decode_packet` did with a packet.
enum class decode_status_e : int32_t {
    picture = 0,     // a picture; the packet was consumed
    need_more = 1,   // no picture yet; the packet was consumed, send the next
    send_again = 2,  // the decoder holds output and refused the packet: send the same packet again
                     // (a picture may come with this status)
    drained = 3,     // the decoder is drained; the frame is the last picture, unchanged
    error = 4,
};

struct decode_result_t {
    decode_status_e status = decode_status_e::picture;
    std::shared_ptr<frame_t> frame;
};

class file_reader_t {
public:
    file_reader_t() = default;
    ~file_reader_t() = default;
    file_reader_t(const file_reader_t&) = delete;
    file_reader_t& operator=(const file_reader_t&) = delete;

    // Opens `path` (UTF-8) in place of the current file; true when at least
    // one stream opened. `output_rate` is the rate `read_audio` delivers;
    // 0 keeps the audio stream's own rate. A failed open keeps the failed
    // file: `has_error` is then true.
    bool open(const std::string& path, int32_t output_rate);
    // Releases the file; the facade becomes empty.
    void reset();

    // A file was opened (the facade is not empty), whether or not it failed.
    bool is_open() const { return impl_ != nullptr; }
    std::string path() const;
    bool has_audio() const;
    bool has_video() const;
    bool has_error() const;
    // The reader's own error text when it has one, else FFmpeg's text of the
    // last recorded failure (empty when there was none).
    std::string error_text() const;
    // The demuxer reached the end of the file (cleared by a seek).
    bool is_at_end() const;
    // The video decoder has given its last picture (cleared by a seek).
    bool video_decoder_at_end() const;

    // Audio.
    // The decoder's channel count / the file's own rate; 0 without audio.
    int32_t num_channels() const;
    int32_t sample_rate() const;
    // Copies up to `frames` frames of planar float into channels[0 ..
    // min(channel_count, num_channels) - 1] and returns how many it wrote:
    // fewer at the end of the file or after a decode problem. Channels past
    // the file's and the rest of a short block are left as they were; a
    // null channel pointer is skipped. Takes the reader's mutex; decodes
    // and reads the file as it goes.
    int32_t read_audio(float** channels, int32_t frames, int32_t channel_count);
    // Where the next delivered sample lies, in ticks of the audio time base;
    // 0 without audio, in the error state and once the file is exhausted.
    int64_t audio_position() const;
    time_base_t audio_time_base() const;
    int64_t audio_duration() const;
    bool audio_has_duration() const;
    double audio_duration_sec() const;
    // Seeks the audio stream to the key frame up to one second before
    // `seconds`, counted from the stream's start time (positions stay raw
    // timestamps); the first frame there is decoded at once.
    bool seek_audio_sec(double seconds);
    // The next raw packet of the audio stream (video packets read on the way
    // wait for the video stream); an empty packet without audio or at the end.
    std::shared_ptr<packet_t> next_audio_packet();

    // Video.
    // Under the mutex, the next raw packet of the video stream; packets of
    // the audio stream read on the way are dropped when asked, else queued.
    // At the end of the file one blank packet (no bytes) is handed out,
    // which drains the decoder; then empty packets.
    std::shared_ptr<packet_t> next_video_packet(bool drop_other_streams);
    // Sends the packet to the video decoder (an empty packet starts draining)
    // and receives a picture. {picture, null} without video.
    decode_result_t decode_packet(const std::shared_ptr<packet_t>& packet);
    // {width, height} after the display matrix; {0, 0} without video.
    std::pair<int32_t, int32_t> video_display_size() const;
    // The length of one frame as a fraction of a second (the stream's frame
    // rate turned over).
    time_base_t video_frame_duration() const;
    time_base_t video_time_base() const;
    int64_t video_duration() const;
    bool video_has_duration() const;
    double video_duration_sec() const;
    int64_t video_start_time() const;
    bool video_has_start_time() const;
    // Seeks the video stream as `seek_audio_sec` does the audio stream.
    bool seek_video_sec(double seconds);
    // Null without video.
    std::shared_ptr<video_view_parameters_t> video_view_parameters() const;

    // The audio duration when there is audio, else the video duration, else 0.
    double duration_sec() const;

    // What a receiver needs to open a decoder for the video stream: codec,
    // time base, picture size and format, colours, profile and level, frame
    // rate, and when known the duration, start time, start timecode,
    // extradata (base64) and the coded side data of the kinds a listener
    // takes (`is_streamable_side_data`). JSON null in the error state
    // and without video. The key "container" is never written: the stream
    // is sent as the file's own codec packets.
    nlohmann::json video_format_description() const;
    // The container's "timecode" entry (any case) exists; false in the error state.
    bool has_start_timecode() const;
    // That entry as "HH:MM:SS:FF" (';' kept for drop-frame notation);
    // "00:00:00:00" in the error state, without the entry or when it holds
    // no timecode.
    std::string start_timecode() const;

    // The cooked-packet queue, first in first out: the video file player
    // pushes every video packet it has decoded and hands the queue on to its
    // packet sink. Both need an open file; no lock (the player's lock).
    // A packet without data is not queued.
    void push_cooked_packet(const std::shared_ptr<packet_t>& packet);
    // The oldest queued packet; null when the queue is empty.
    std::shared_ptr<cooked_packet_t> pop_cooked_packet();

private:
    std::shared_ptr<media_file_reader_impl_t> impl_;
};

}  // namespace md
