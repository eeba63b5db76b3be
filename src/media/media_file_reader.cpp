#include "media/media_file_reader.h"

#include "foundation/logger.h"
#include "foundation/text.h"
#include "foundation/thread_helpers.h"
#include "media/ffmpeg_compat.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <regex>
#include <vector>

#include <nlohmann/json.hpp>

namespace md {

namespace {

constexpr int32_t error_no_video_decoder = 0xff0001;
constexpr int32_t default_output_rate = 48000;
// A stream whose packets nobody takes (the video of a file whose audio is
// played alone) would otherwise keep every packet of the file in memory.
constexpr size_t max_queued_packets = 1024;
// A picture larger than the views can show is refused by the decoder before
// it allocates the picture.
constexpr int64_t max_video_pixels = int64_t(8192) * 8192;
// The sample rate comes from the file: one that claims a few hertz makes
// every frame of a few thousand samples minutes long at the output rate
// (gigabytes of samples, and seconds to convert each). No audio format in use
// goes below 4000 Hz; a stream under this rate is not opened.
constexpr int32_t min_audio_sample_rate = 1000;
// At the other end, one that claims a gigahertz makes the converter build a
// filter of millions of taps for each output phase (tens of seconds and
// gigabytes before the first sample). No audio format in use goes above
// 768 kHz; a stream over this rate is not opened.
constexpr int32_t max_audio_sample_rate = 768000;
// Likewise the longest decoded frame converted: no codec makes frames of more
// than a few seconds.
constexpr int64_t max_audio_frame_seconds = 10;

// Decoding threads for a file's pictures: the process's cores less one (the
// audio thread's), at least one, at most four.
int video_decode_threads() { return std::clamp(shared::usable_cores() - 1, 1, 4); }

// FFmpeg's name, or "unknown" for a value it has no name for.
std::string name_or_unknown(const char* name) { return name != nullptr ? std::string(name) : std::string("unknown"); }

// The first "h:m:s" with an optional ":f", ";f" or ".f" in the text, written
// back as "HH:MM:SS:FF" (or ';', or ".mmm"); empty when there is none.
std::string normalised_timecode(const std::string& text)
{
    static const std::regex pattern(R"((\d{1,2}):(\d{1,2}):(\d{1,2})(([:;.])(\d{1,3}))?)");
    std::smatch m;
    if (!std::regex_search(text, m, pattern)) return std::string();
    const char separator = m[5].matched ? m[5].str()[0] : ':';
    const int frames = m[6].matched ? std::stoi(m[6].str()) : 0;
    char out[32];
    std::snprintf(out, sizeof out, separator == '.' ? "%02d:%02d:%02d%c%03d" : "%02d:%02d:%02d%c%02d",
                  std::stoi(m[1].str()), std::stoi(m[2].str()), std::stoi(m[3].str()), separator, frames);
    return out;
}

}  // namespace

struct stream_t {
    explicit stream_t(int32_t index) : stream_index(index) {}
    virtual ~stream_t()
    {
        decode_frame.reset();
        avcodec_free_context(&codec_context);
    }
    stream_t(const stream_t&) = delete;
    stream_t& operator=(const stream_t&) = delete;

    int32_t stream_index;
    const AVCodec* decoder = nullptr;
    AVCodecContext* codec_context = nullptr;
    std::shared_ptr<frame_t> decode_frame = std::make_shared<frame_t>();
    // The blank end-of-file packet that drains the decoder was handed out.
    bool end_packet_given = false;
};

struct audio_stream_t final : stream_t {
    using stream_t::stream_t;
    ~audio_stream_t() override
    {
        if (!channel_pointers.empty()) av_freep(&channel_pointers[0]);
        swr_free(&resampler);
    }

    SwrContext* resampler = nullptr;
    // What the resampler was set up for; a decoded frame that differs sets it up again.
    int32_t resampler_in_format = -1;
    int32_t resampler_in_rate = 0;
    int32_t available_bytes = 0;  // per channel, in the current buffer
    int32_t read_offset = 0;      // per channel, already handed out
    int32_t capacity_frames = 0;  // of the buffer behind channel_pointers
    std::vector<uint8_t*> channel_pointers;  // the first one owns the one allocation
};

struct video_stream_t final : stream_t {
    using stream_t::stream_t;

    std::shared_ptr<frame_t> presented_frame = std::make_shared<frame_t>();
    std::shared_ptr<video_view_parameters_t> view_parameters = std::make_shared<video_view_parameters_t>();
};

struct media_file_reader_impl_t {
    ~media_file_reader_impl_t()
    {
        queues.clear();
        audio.reset();
        video.reset();
        streams.clear();
        avformat_close_input(&format);
    }

    bool in_error() const { return error_code != 0 || last_error != 0; }
    bool is_active(int32_t index) const { return std::find(active.begin(), active.end(), index) != active.end(); }

    bool open(const std::string& file, int32_t output_rate);
    bool open_video_stream(AVStream* st);
    bool open_audio_stream(AVStream* st, int32_t rate);
    bool configure_resampler(audio_stream_t& a, const AVChannelLayout& layout, int32_t format, int32_t rate);
    std::shared_ptr<packet_t> next_raw_packet(stream_t& stream, bool drop_other_streams);
    std::shared_ptr<packet_t> end_of_file_packet(stream_t& stream, std::shared_ptr<packet_t> blank);
    void read_next_audio_frame();
    int32_t read_audio(float** channels, int32_t frames, int32_t channel_count);
    decode_result_t decode_packet(const std::shared_ptr<packet_t>& packet);
    int64_t audio_position() const;
    bool seek(int64_t ticks, stream_t& stream);
    void land_on_key_frame(int64_t ticks, stream_t& stream, int64_t one_second);
    bool seek_sec(double seconds, stream_t& stream);

    time_base_t stream_time_base(const stream_t& s) const
    {
        const AVRational tb = format->streams[s.stream_index]->time_base;
        return {tb.num, tb.den};
    }
    // The stream's value when known, else the container's (in AV_TIME_BASE
    // units) turned into the stream's time base, else 0.
    int64_t stream_or_container(const stream_t& s, int64_t stream_value, int64_t container_value) const
    {
        if (in_error()) return 0;
        if (stream_value != AV_NOPTS_VALUE) return stream_value;
        const AVRational tb = format->streams[s.stream_index]->time_base;
        if (container_value != AV_NOPTS_VALUE && tb.num > 0)
            return av_rescale_rnd(container_value, tb.den, int64_t(tb.num) * AV_TIME_BASE, AV_ROUND_DOWN);
        return 0;
    }
    int64_t stream_duration(const stream_t& s) const
    {
        return stream_or_container(s, format->streams[s.stream_index]->duration, format->duration);
    }
    bool stream_has_duration(const stream_t& s) const
    {
        return !in_error() &&
               (format->streams[s.stream_index]->duration != AV_NOPTS_VALUE || format->duration != AV_NOPTS_VALUE);
    }
    int64_t stream_start_time(const stream_t& s) const
    {
        return stream_or_container(s, format->streams[s.stream_index]->start_time, format->start_time);
    }
    bool stream_has_start_time(const stream_t& s) const
    {
        return !in_error() &&
               (format->streams[s.stream_index]->start_time != AV_NOPTS_VALUE || format->start_time != AV_NOPTS_VALUE);
    }

    std::string path;
    AVFormatContext* format = nullptr;
    std::mutex mutex;
    std::vector<int32_t> active;
    std::vector<std::shared_ptr<stream_t>> streams;
    std::shared_ptr<audio_stream_t> audio;
    std::shared_ptr<video_stream_t> video;
    int32_t error_code = 0;
    int32_t last_error = 0;
    std::string error_text;
    int32_t output_sample_rate = default_output_rate;
    // Read by other threads' queries while a reading thread sets them.
    std::atomic<bool> at_end{false};
    std::atomic<bool> video_drained{false};
    bool queue_overflow_logged = false;
    bool long_frame_logged = false;
    std::vector<std::deque<std::shared_ptr<packet_t>>> queues;
    std::deque<std::shared_ptr<cooked_packet_t>> cooked_packets;
};

bool media_file_reader_impl_t::open(const std::string& file, int32_t output_rate)
{
    path = file;
    format = avformat_alloc_context();
    int r = format != nullptr ? avformat_open_input(&format, path.c_str(), nullptr, nullptr) : AVERROR(ENOMEM);
    if (r < 0) {
        last_error = r;
        lgr_log(lgr_area_video, lgr_lod_msg,
                "md::file_reader_t::file_reader_t, avformat_open_input for file: %s failed, error code: %d, error "
                "message: %s",
                path.c_str(), r, av_error_text(r).c_str());
        return false;
    }
    r = avformat_find_stream_info(format, nullptr);
    if (r < 0) {
        last_error = r;
        lgr_log(lgr_area_video, lgr_lod_msg,
                "md::file_reader_t::file_reader_t, avformat_find_stream_info for file: %s failed, error code: %d, "
                "error message: %s",
                path.c_str(), r, av_error_text(r).c_str());
        return false;
    }
    streams.resize(format->nb_streams);
    queues.resize(format->nb_streams);
    bool any = false;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        AVStream* st = format->streams[i];
        const AVMediaType type = st->codecpar->codec_type;
        // An attached picture (cover art) is not a video stream: an audio
        // file with one opens as audio only.
        if (!video && type == AVMEDIA_TYPE_VIDEO && (st->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0)
            any = open_video_stream(st) || any;
        else if (!audio && type == AVMEDIA_TYPE_AUDIO)
            any = open_audio_stream(st, output_rate) || any;
    }
    // The first audio frame is decoded once every stream is open, so that
    // video packets read on the way are queued, not dropped.
    if (audio) read_next_audio_frame();
    return any;
}

bool media_file_reader_impl_t::open_video_stream(AVStream* st)
{
    auto v = std::make_shared<video_stream_t>(st->index);
    v->decoder = find_video_decoder(st->codecpar->codec_id);
    if (v->decoder == nullptr) {
        error_code = error_no_video_decoder;
        error_text = "No supported video codecs found";
        return false;
    }
    v->codec_context = avcodec_alloc_context3(v->decoder);
    int r = v->codec_context != nullptr ? avcodec_parameters_to_context(v->codec_context, st->codecpar)
                                        : AVERROR(ENOMEM);
    if (r >= 0 && !compat::copy_stream_side_data(v->codec_context, st)) r = AVERROR(ENOMEM);
    if (r < 0) {
        last_error = r;
        lgr_log(lgr_area_video, lgr_lod_msg,
                "md::media_file_reader, open_video_stream, avcodec_parameters_to_context for file: %s failed, error "
                "code: %d, error message: %s",
                path.c_str(), r, av_error_text(r).c_str());
        return false;
    }
    v->codec_context->pkt_timebase = st->time_base;
    v->codec_context->opaque = this;
    v->codec_context->max_pixels = max_video_pixels;
    // 1080p does not decode in real time on one thread of a small machine.
    // Frame threads add a few frames of delay, which the player's
    // decoding ahead hides.
    v->codec_context->thread_count = video_decode_threads();
    v->codec_context->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    r = avcodec_open2(v->codec_context, v->decoder, nullptr);
    if (r < 0) {
        last_error = r;
        lgr_log(lgr_area_video, lgr_lod_msg,
                "md::media_file_reader, open_video_stream, avcodec_open2 for file: %s failed, error code: %d, error "
                "message: %s",
                path.c_str(), r, av_error_text(r).c_str());
        return false;
    }
    video_view_parameters_t& vp = *v->view_parameters;
    if (vp.codec_parameters != nullptr) avcodec_parameters_from_context(vp.codec_parameters, v->codec_context);
    vp.time_base = {st->time_base.num, st->time_base.den};
    apply_display_matrix(vp, v->codec_context);
    if (!video) {
        video = v;
        active.push_back(st->index);
    }
    streams[size_t(st->index)] = v;
    return true;
}

bool media_file_reader_impl_t::configure_resampler(audio_stream_t& a, const AVChannelLayout& layout, int32_t fmt,
                                                   int32_t rate)
{
    swr_free(&a.resampler);
    // Channel count and order stay as they are; only rate and sample format change.
    // FFmpeg 5.1 takes the layouts as non-const pointers but only reads them.
    AVChannelLayout* l = const_cast<AVChannelLayout*>(&layout);
    int r = swr_alloc_set_opts2(&a.resampler, l, AV_SAMPLE_FMT_FLTP, output_sample_rate, l, AVSampleFormat(fmt), rate,
                                0, nullptr);
    if (r < 0 || a.resampler == nullptr) {
        lgr_log(lgr_area_audio, lgr_lod_msg, "md::file_reader_t::open_audio_stream, Failed to allocate resampler context.");
        return false;
    }
    r = swr_init(a.resampler);
    if (r < 0) {
        lgr_log(lgr_area_audio, lgr_lod_msg,
                "md::file_reader_t::open_audio_stream, swr_init for file: %s failed, error code: %d, error message: %s",
                path.c_str(), r, av_error_text(r).c_str());
        swr_free(&a.resampler);
        return false;
    }
    a.resampler_in_format = fmt;
    a.resampler_in_rate = rate;
    return true;
}

bool media_file_reader_impl_t::open_audio_stream(AVStream* st, int32_t rate)
{
    auto a = std::make_shared<audio_stream_t>(st->index);
    a->decoder = avcodec_find_decoder(st->codecpar->codec_id);
    if (a->decoder == nullptr) {
        lgr_log(lgr_area_audio, lgr_lod_msg,
                "media_file_reader, open_audio_stream, avcodec_find_decoder failed to find decoder for codec %d.",
                int(st->codecpar->codec_id));
        return false;
    }
    a->codec_context = avcodec_alloc_context3(a->decoder);
    if (a->codec_context == nullptr) {
        lgr_log(lgr_area_audio, lgr_lod_msg,
                "media_file_reader, open_audio_stream, avcodec_alloc_context3 failed to allocate decoder context.");
        return false;
    }
    int r = avcodec_parameters_to_context(a->codec_context, st->codecpar);
    if (r < 0) {
        lgr_log(lgr_area_audio, lgr_lod_msg,
                "md::media_file_reader_t::media_file_reader, Failed to copy codec parameters to context: %d, error "
                "message: %s",
                r, av_error_text(r).c_str());
        return false;
    }
    a->codec_context->pkt_timebase = st->time_base;
    r = avcodec_open2(a->codec_context, a->decoder, nullptr);
    if (r != 0) {
        lgr_log(lgr_area_audio, lgr_lod_msg,
                "media_file_reader, open_audio_stream, Failed to open codec: %d, error message: %s", r,
                av_error_text(r).c_str());
        return false;
    }
    // The resampler is set up from the opened decoder, which knows its real
    // output format; every later frame is checked against it.
    const int32_t channels = a->codec_context->ch_layout.nb_channels;
    if (channels < 1) {
        lgr_log(lgr_area_audio, lgr_lod_msg, "media_file_reader, open_audio_stream, stream %d of %s has no channels",
                st->index, path.c_str());
        return false;
    }
    if (a->codec_context->sample_rate < min_audio_sample_rate || a->codec_context->sample_rate > max_audio_sample_rate) {
        lgr_log(lgr_area_audio, lgr_lod_msg,
                "media_file_reader, open_audio_stream, stream %d of %s has a sample rate of %d Hz, outside %d to %d Hz; "
                "not opened",
                st->index, path.c_str(), a->codec_context->sample_rate, int(min_audio_sample_rate),
                int(max_audio_sample_rate));
        return false;
    }
    a->channel_pointers.assign(size_t(channels), nullptr);
    const int32_t out_rate = rate > 0 ? rate : a->codec_context->sample_rate;
    if (out_rate <= 0) return false;
    const int32_t previous_rate = output_sample_rate;
    output_sample_rate = out_rate;
    if (!configure_resampler(*a, a->codec_context->ch_layout, a->codec_context->sample_fmt,
                             a->codec_context->sample_rate)) {
        output_sample_rate = previous_rate;
        return false;
    }
    if (!audio) {
        audio = a;
        active.push_back(st->index);
    }
    streams[size_t(st->index)] = a;
    return true;
}

std::shared_ptr<packet_t> media_file_reader_impl_t::end_of_file_packet(stream_t& stream, std::shared_ptr<packet_t> blank)
{
    // One blank packet per stream drains its decoder, whichever index the
    // stream has; after it there is nothing more to give.
    if (stream.end_packet_given || !blank) return std::make_shared<packet_t>();
    stream.end_packet_given = true;
    return blank;
}

std::shared_ptr<packet_t> media_file_reader_impl_t::next_raw_packet(stream_t& stream, bool drop_other_streams)
{
    const int32_t index = stream.stream_index;
    if (!is_active(index)) {
        lgr_log(lgr_area_av, lgr_lod_msg,
                "media_file_reader_t::next_raw_packet - trying to retrieve a packet for inactive stream index: %d",
                index);
        return std::make_shared<packet_t>();
    }
    auto& queue = queues[size_t(index)];
    if (!queue.empty()) {
        auto p = std::move(queue.front());
        queue.pop_front();
        return p;
    }
    if (at_end) return end_of_file_packet(stream, packet_t::make_read());
    for (;;) {
        auto p = packet_t::make_read();
        if (!p->has_data) return std::make_shared<packet_t>();
        const int r = av_read_frame(format, p->packet);
        if (r == AVERROR_EOF) {
            at_end = true;
            return end_of_file_packet(stream, std::move(p));
        }
        if (r < 0) {
            last_error = r;
            lgr_log(lgr_area_video, lgr_lod_msg,
                    "md::file_reader_t::next_raw_packet, for file: %s av_read_frame returned: %d what means: %s",
                    path.c_str(), r, av_error_text(r).c_str());
            return std::make_shared<packet_t>();
        }
        const int32_t other = p->packet->stream_index;
        if (other == index) return p;
        if (drop_other_streams || !is_active(other)) continue;
        auto& other_queue = queues[size_t(other)];
        if (other_queue.size() >= max_queued_packets) {
            if (!queue_overflow_logged) {
                queue_overflow_logged = true;
                lgr_log(lgr_area_av, lgr_lod_msg,
                        "media_file_reader_t::next_raw_packet - stream %d of %s is not being read, its oldest packets "
                        "are dropped",
                        other, path.c_str());
            }
            other_queue.pop_front();
        }
        other_queue.push_back(std::move(p));
    }
}

void media_file_reader_impl_t::read_next_audio_frame()
{
    audio_stream_t& a = *audio;
    AVFrame* f = a.decode_frame->frame;
    if (a.decode_frame->has_data) av_frame_unref(f);
    a.decode_frame->has_data = false;
    a.available_bytes = 0;
    a.read_offset = 0;
    if (f == nullptr) return;
    // Take what the decoder holds before feeding it: one packet may give
    // several frames, and a drained decoder gives none.
    for (;;) {
        const int r = avcodec_receive_frame(a.codec_context, f);
        if (r == 0) break;
        if (r == AVERROR_EOF) return;
        if (r != AVERROR(EAGAIN)) {
            lgr_log(lgr_area_audio, lgr_lod_msg, "md::file_reader_t::read_next_audio_frame, Error receiving frame: %d\n",
                    r);
            return;
        }
        auto p = next_raw_packet(a, false);
        if (!p->has_data) {
            lgr_log(lgr_area_audio, lgr_lod_msg, "md::file_reader_t::read_next_audio_frame, Returned packet has no data\n");
            return;
        }
        const int s = avcodec_send_packet(a.codec_context, p->packet);
        if (s != 0 && s != AVERROR_EOF) {
            lgr_log(lgr_area_audio, lgr_lod_msg,
                    "md::file_reader_t::read_next_audio_frame, Error sending packet to decoder: %d\n", s);
            return;
        }
    }
    a.decode_frame->has_data = true;
    if (f->nb_samples <= 0) return;
    if (f->ch_layout.nb_channels != int(a.channel_pointers.size())) return;
    if (f->sample_rate < min_audio_sample_rate || f->sample_rate > max_audio_sample_rate ||
        int64_t(f->nb_samples) > max_audio_frame_seconds * f->sample_rate) {
        if (!long_frame_logged) {
            long_frame_logged = true;
            lgr_log(lgr_area_audio, lgr_lod_msg,
                    "md::file_reader_t::read_next_audio_frame, a frame of %d samples at %d Hz in %s is longer than "
                    "%d s or outside %d to %d Hz; the audio ends here",
                    f->nb_samples, f->sample_rate, path.c_str(), int(max_audio_frame_seconds),
                    int(min_audio_sample_rate), int(max_audio_sample_rate));
        }
        return;
    }
    if ((f->format != a.resampler_in_format || f->sample_rate != a.resampler_in_rate) &&
        !configure_resampler(a, f->ch_layout, f->format, f->sample_rate))
        return;
    const int out = swr_get_out_samples(a.resampler, f->nb_samples);
    if (out > a.capacity_frames) {
        // The buffer only grows, so a file of same-sized frames allocates once.
        if (!a.channel_pointers.empty()) av_freep(&a.channel_pointers[0]);
        a.capacity_frames = 0;
        const int r = av_samples_alloc(a.channel_pointers.data(), nullptr, int(a.channel_pointers.size()), out,
                                       AV_SAMPLE_FMT_FLTP, 1);
        if (r < 0) {
            lgr_log(lgr_area_audio, lgr_lod_msg,
                    "md::file_reader_t::read_next_audio_frame, av_samples_alloc failed, error code: %d, error message: "
                    "%s",
                    r, av_error_text(r).c_str());
            std::fill(a.channel_pointers.begin(), a.channel_pointers.end(), nullptr);
            return;
        }
        a.capacity_frames = out;
    }
    const int converted = swr_convert(a.resampler, a.channel_pointers.data(), out,
                                      const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
    if (converted < 0) {
        lgr_log(lgr_area_audio, lgr_lod_msg,
                "md::file_reader_t::read_next_audio_frame, swr_convert failed, error code: %d, error message: %s",
                converted, av_error_text(converted).c_str());
        return;
    }
    a.available_bytes = converted * 4;
}

int32_t media_file_reader_impl_t::read_audio(float** channels, int32_t frames, int32_t channel_count)
{
    std::lock_guard lock(mutex);
    if (!audio || frames <= 0) return 0;
    audio_stream_t& a = *audio;
    const int32_t n = std::min(int32_t(a.channel_pointers.size()), channel_count);
    int64_t remaining = int64_t(frames) * 4;
    int64_t written = 0;
    auto copy = [&](int64_t bytes) {
        for (int32_t i = 0; i < n; ++i) {
            if (channels == nullptr || channels[i] == nullptr || a.channel_pointers[size_t(i)] == nullptr) continue;
            std::memcpy(reinterpret_cast<uint8_t*>(channels[i]) + written,
                        a.channel_pointers[size_t(i)] + a.read_offset, size_t(bytes));
        }
    };
    while (a.decode_frame->frame != nullptr) {
        const int64_t available = a.available_bytes - a.read_offset;
        if (remaining < available) {
            copy(remaining);
            a.read_offset += int32_t(remaining);
            remaining = 0;
            break;
        }
        copy(available);
        read_next_audio_frame();
        written += available;
        remaining -= available;
        if (a.available_bytes == 0) break;
    }
    return frames - int32_t(remaining / 4);
}

int64_t media_file_reader_impl_t::audio_position() const
{
    if (!audio || in_error()) return 0;
    const audio_stream_t& a = *audio;
    int64_t pts = 0;
    if (a.decode_frame->has_data) {
        pts = a.decode_frame->frame->pts;
        if (pts == AV_NOPTS_VALUE) pts = a.decode_frame->frame->best_effort_timestamp;
        if (pts == AV_NOPTS_VALUE) pts = 0;
    }
    const time_base_t tb = stream_time_base(a);
    if (tb.num == 0 || output_sample_rate <= 0) return pts;
    const double seconds = (double(a.read_offset) / 4.0) / double(output_sample_rate);
    return pts + int64_t(std::trunc(seconds * double(tb.den) / double(tb.num)));
}

bool media_file_reader_impl_t::seek(int64_t t, stream_t& stream)
{
    if (in_error()) return false;
    std::lock_guard lock(mutex);
    for (auto& q : queues) q.clear();
    const time_base_t tb = stream_time_base(stream);
    const int64_t one_second = tb.num > 0 ? std::max<int64_t>(1, tb.den / tb.num) : 1;
    const int64_t start = stream_start_time(stream);
    const int64_t target = t - start >= one_second ? t : t - one_second;
    const int r = avformat_seek_file(format, stream.stream_index, t - one_second, target, t, AVSEEK_FLAG_BACKWARD);
    if (r < 0) return false;
    if (&stream == video.get()) land_on_key_frame(t, stream, one_second);
    for (int32_t index : active) {
        stream_t& s = *streams[size_t(index)];
        avcodec_flush_buffers(s.codec_context);
        if (s.decode_frame->has_data) av_frame_unref(s.decode_frame->frame);
        s.decode_frame->has_data = false;
        while (s.decode_frame->frame != nullptr && avcodec_receive_frame(s.codec_context, s.decode_frame->frame) >= 0)
            av_frame_unref(s.decode_frame->frame);
        s.end_packet_given = false;
    }
    // Packets queued while landing on the key frame stay (the video stream's
    // from its key frame on); any other stream's queue was already emptied.
    if (&stream != video.get())
        for (auto& q : queues) q.clear();
    // The resampler still holds input from the old place (its filter's
    // delay); set up again, it starts empty.
    if (audio && audio->resampler != nullptr && swr_init(audio->resampler) < 0) {
        lgr_log(lgr_area_audio, lgr_lod_msg, "md::file_reader_t::seek, swr_init for file: %s failed", path.c_str());
        swr_free(&audio->resampler);
        audio->resampler_in_format = -1;
    }
    // Cleared before the first frame is decoded, so that priming reads on
    // from the new place even when the end had been reached.
    video_drained = false;
    at_end = false;
    if (audio) read_next_audio_frame();
    return true;
}

// Demuxers without an index (MPEG-TS, raw streams) seek by searching for a
// timestamp and can land on a packet after the key frame before the target:
// the pictures would then start at the next key frame, past the target. So
// the packets are read on to the stream's first key frame; when that lies
// after the target, the seek goes further back, a second more each time.
// The packets read on the way are queued as reading would queue them, the
// video stream's from that key frame on (those before it cannot be decoded).
void media_file_reader_impl_t::land_on_key_frame(int64_t t, stream_t& stream, int64_t one_second)
{
    constexpr int attempts = 4;
    const int32_t index = stream.stream_index;
    const int64_t start = stream_start_time(stream);
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        for (auto& q : queues) q.clear();
        int64_t key_time = AV_NOPTS_VALUE;
        for (int guard = 0; guard < 100000 && key_time == AV_NOPTS_VALUE; ++guard) {
            auto p = packet_t::make_read();
            if (!p->has_data || av_read_frame(format, p->packet) < 0) break;
            const int32_t other = p->packet->stream_index;
            if (other != index) {
                if (is_active(other) && queues[size_t(other)].size() < max_queued_packets)
                    queues[size_t(other)].push_back(std::move(p));
                continue;
            }
            if ((p->packet->flags & AV_PKT_FLAG_KEY) == 0) continue;
            key_time = p->packet->pts != AV_NOPTS_VALUE ? p->packet->pts : p->packet->dts;
            queues[size_t(index)].push_back(std::move(p));
        }
        const int64_t back = t - int64_t(attempt) * one_second;
        if (key_time == AV_NOPTS_VALUE || key_time <= t || attempt == attempts || back + one_second <= start) {
            if (key_time == AV_NOPTS_VALUE) {
                // No key frame found (the end of the file, a read error):
                // read from where the seek put the file, as before.
                for (auto& q : queues) q.clear();
                avformat_seek_file(format, index, t - one_second, t, t, AVSEEK_FLAG_BACKWARD);
            }
            return;
        }
        if (avformat_seek_file(format, index, INT64_MIN, back, back, AVSEEK_FLAG_BACKWARD) < 0) {
            for (auto& q : queues) q.clear();
            avformat_seek_file(format, index, t - one_second, t, t, AVSEEK_FLAG_BACKWARD);
            return;
        }
    }
}

bool media_file_reader_impl_t::seek_sec(double seconds, stream_t& stream)
{
    if (in_error()) return false;
    // Seconds count from the stream's first timestamp, which need not be 0
    // (an MPEG-TS stream starts at 1.4 s): `seek` takes the raw timestamp.
    return seek(stream_start_time(stream) + sec_to_ticks(seconds, stream_time_base(stream)), stream);
}

decode_result_t media_file_reader_impl_t::decode_packet(const std::shared_ptr<packet_t>& packet)
{
    if (!video) return {decode_status_e::picture, nullptr};
    std::lock_guard lock(mutex);
    video_stream_t& v = *video;
    if (v.decode_frame->frame == nullptr) return {decode_status_e::error, nullptr};
    if (v.decode_frame->has_data) av_frame_unref(v.decode_frame->frame);
    v.decode_frame->has_data = false;
    AVPacket* pkt = packet && packet->has_data ? packet->packet : nullptr;
    const int s = avcodec_send_packet(v.codec_context, pkt);
    if (s != 0 && s != AVERROR_EOF && s != AVERROR(EAGAIN)) {
        lgr_log(lgr_area_video, lgr_lod_msg,
                "md::file_reader_t::decode_packet, for file: %s avcodec_send_packet returned: %d what means: %s",
                path.c_str(), s, av_error_text(s).c_str());
        return {decode_status_e::error, nullptr};
    }
    const int r = avcodec_receive_frame(v.codec_context, v.decode_frame->frame);
    if (r == AVERROR(EAGAIN))
        return {s == AVERROR(EAGAIN) ? decode_status_e::send_again : decode_status_e::need_more, nullptr};
    if (r == 0) {
        v.decode_frame->has_data = true;
        std::swap(v.decode_frame, v.presented_frame);
        return {s == AVERROR(EAGAIN) ? decode_status_e::send_again : decode_status_e::picture, v.presented_frame};
    }
    if (r == AVERROR_EOF) {
        video_drained = true;
        return {decode_status_e::drained, v.presented_frame};
    }
    last_error = r;
    lgr_log(lgr_area_video, lgr_lod_msg,
            "md::file_reader_t::decode_packet, for file: %s avcodec_receive_frame returned: %d what means: %s",
            path.c_str(), r, av_error_text(r).c_str());
    return {decode_status_e::error, nullptr};
}

// The facade.

bool file_reader_t::open(const std::string& path, int32_t output_rate)
{
    impl_.reset();
    impl_ = std::make_shared<media_file_reader_impl_t>();
    return impl_->open(path, output_rate);
}

void file_reader_t::reset() { impl_.reset(); }

std::string file_reader_t::path() const { return impl_ ? impl_->path : std::string(); }
bool file_reader_t::has_audio() const { return impl_ && impl_->audio; }
bool file_reader_t::has_video() const { return impl_ && impl_->video; }
bool file_reader_t::has_error() const { return impl_ && impl_->in_error(); }

std::string file_reader_t::error_text() const
{
    if (!impl_) return std::string();
    if (!impl_->error_text.empty()) return impl_->error_text;
    return impl_->last_error != 0 ? av_error_text(impl_->last_error) : std::string();
}

bool file_reader_t::is_at_end() const { return impl_ && impl_->at_end; }
bool file_reader_t::video_decoder_at_end() const { return impl_ && impl_->video_drained; }

int32_t file_reader_t::num_channels() const
{
    return has_audio() ? impl_->audio->codec_context->ch_layout.nb_channels : 0;
}

int32_t file_reader_t::sample_rate() const { return has_audio() ? impl_->audio->codec_context->sample_rate : 0; }

int32_t file_reader_t::read_audio(float** channels, int32_t frames, int32_t channel_count)
{
    return impl_ ? impl_->read_audio(channels, frames, channel_count) : 0;
}

int64_t file_reader_t::audio_position() const { return impl_ ? impl_->audio_position() : 0; }

time_base_t file_reader_t::audio_time_base() const
{
    if (!has_audio() || impl_->in_error()) return {0, 0};
    return impl_->stream_time_base(*impl_->audio);
}

int64_t file_reader_t::audio_duration() const { return has_audio() ? impl_->stream_duration(*impl_->audio) : 0; }
bool file_reader_t::audio_has_duration() const { return has_audio() && impl_->stream_has_duration(*impl_->audio); }

double file_reader_t::audio_duration_sec() const
{
    if (!has_audio() || impl_->in_error()) return 0.0;
    return ticks_to_sec(audio_duration(), audio_time_base());
}

bool file_reader_t::seek_audio_sec(double seconds) { return has_audio() && impl_->seek_sec(seconds, *impl_->audio); }

std::shared_ptr<packet_t> file_reader_t::next_audio_packet()
{
    if (!has_audio()) return std::make_shared<packet_t>();
    return impl_->next_raw_packet(*impl_->audio, false);
}

std::shared_ptr<packet_t> file_reader_t::next_video_packet(bool drop_other_streams)
{
    if (!has_video()) return std::make_shared<packet_t>();
    std::lock_guard lock(impl_->mutex);
    return impl_->next_raw_packet(*impl_->video, drop_other_streams);
}

decode_result_t file_reader_t::decode_packet(const std::shared_ptr<packet_t>& packet)
{
    if (!impl_) return {decode_status_e::picture, nullptr};
    return impl_->decode_packet(packet);
}

std::pair<int32_t, int32_t> file_reader_t::video_display_size() const
{
    if (!has_video()) return {0, 0};
    const auto& vp = *impl_->video->view_parameters;
    return {int32_t(vp.display_width), int32_t(vp.display_height)};
}

time_base_t file_reader_t::video_frame_duration() const
{
    if (!has_video() || impl_->in_error()) return {0, 0};
    const AVRational fr = impl_->format->streams[impl_->video->stream_index]->r_frame_rate;
    return {fr.den, fr.num};
}

time_base_t file_reader_t::video_time_base() const
{
    if (!has_video() || impl_->in_error()) return {0, 0};
    return impl_->stream_time_base(*impl_->video);
}

int64_t file_reader_t::video_duration() const { return has_video() ? impl_->stream_duration(*impl_->video) : 0; }
bool file_reader_t::video_has_duration() const { return has_video() && impl_->stream_has_duration(*impl_->video); }

double file_reader_t::video_duration_sec() const
{
    if (!has_video() || impl_->in_error()) return 0.0;
    return ticks_to_sec(video_duration(), video_time_base());
}

int64_t file_reader_t::video_start_time() const { return has_video() ? impl_->stream_start_time(*impl_->video) : 0; }
bool file_reader_t::video_has_start_time() const
{
    return has_video() && impl_->stream_has_start_time(*impl_->video);
}

bool file_reader_t::seek_video_sec(double seconds) { return has_video() && impl_->seek_sec(seconds, *impl_->video); }

std::shared_ptr<video_view_parameters_t> file_reader_t::video_view_parameters() const
{
    return has_video() ? impl_->video->view_parameters : nullptr;
}

nlohmann::json file_reader_t::video_format_description() const
{
    if (!has_video() || impl_->in_error()) return nullptr;
    const video_stream_t& v = *impl_->video;
    const AVStream* st = impl_->format->streams[v.stream_index];
    const AVCodecParameters* par = st->codecpar;
    auto rational = [](AVRational r) { return nlohmann::json{{"num", r.num}, {"den", r.den}}; };
    nlohmann::json d = nlohmann::json::object();
    d["ffmpeg_codec_id"] = int32_t(par->codec_id);
    d["codec_name"] = name_or_unknown(v.decoder->name);
    d["codec_long_name"] = name_or_unknown(v.decoder->long_name);
    d["time_base"] = rational(st->time_base);
    d["codec_tag"] = uint32_t(par->codec_tag);
    d["bitrate"] = int64_t(par->bit_rate);
    d["width"] = par->width;
    d["height"] = par->height;
    d["pixel_format"] = name_or_unknown(av_get_pix_fmt_name(AVPixelFormat(par->format)));
    d["colorspace"] = name_or_unknown(av_color_space_name(par->color_space));
    d["transfer_function"] = name_or_unknown(av_color_transfer_name(par->color_trc));
    d["bits_per_coded_sample"] = par->bits_per_coded_sample;
    d["sample_aspect_ratio"] = rational(par->sample_aspect_ratio);
    d["profile"] = par->profile;
    d["level"] = par->level;
    d["framerate"] = rational(st->r_frame_rate);
    d["nb_frames"] = int64_t(st->nb_frames);
    if (video_has_duration()) d["duration_ts"] = video_duration();
    if (video_has_start_time()) d["start_time_ts"] = video_start_time();
    if (has_start_timecode()) d["start_timecode"] = start_timecode();
    if (par->extradata != nullptr)
        d["extradata"] = shared::base64_encode(par->extradata, par->extradata_size);
    // The stream's side data (the display matrix among it) is what later
    // releases call the parameters' coded side data.
    // Only the kinds a listener takes (`is_streamable_side_data`).
    if (st->side_data != nullptr) {
        nlohmann::json list = nlohmann::json::array();
        for (int i = 0; i < st->nb_side_data; ++i) {
            const AVPacketSideData& sd = st->side_data[i];
            if (!is_streamable_side_data(int32_t(sd.type))) continue;
            list.push_back({{"data", shared::base64_encode(sd.data, int32_t(sd.size))}, {"type", int32_t(sd.type)}});
        }
        d["coded_side_data"] = std::move(list);
    }
    return d;
}

bool file_reader_t::has_start_timecode() const
{
    return impl_ && !impl_->in_error() && impl_->format != nullptr &&
           av_dict_get(impl_->format->metadata, "timecode", nullptr, 0) != nullptr;
}

std::string file_reader_t::start_timecode() const
{
    static const std::string zero = "00:00:00:00";
    if (!has_start_timecode()) return zero;
    const AVDictionaryEntry* e = av_dict_get(impl_->format->metadata, "timecode", nullptr, 0);
    const std::string tc = normalised_timecode(e->value != nullptr ? e->value : "");
    return tc.empty() ? zero : tc;
}

void file_reader_t::push_cooked_packet(const std::shared_ptr<packet_t>& packet)
{
    if (!impl_ || !packet || !packet->has_data || packet->packet == nullptr) return;
    const AVPacket* p = packet->packet;
    // The blank packet that drains the decoder at the end is not the file's.
    if (p->data == nullptr || p->size <= 0) return;
    auto c = std::make_shared<cooked_packet_t>();
    c->bytes.assign(p->data, p->data + p->size);
    c->key_frame = (p->flags & AV_PKT_FLAG_KEY) != 0;
    impl_->cooked_packets.push_back(std::move(c));
}

std::shared_ptr<cooked_packet_t> file_reader_t::pop_cooked_packet()
{
    if (!impl_ || impl_->cooked_packets.empty()) return nullptr;
    auto c = std::move(impl_->cooked_packets.front());
    impl_->cooked_packets.pop_front();
    return c;
}

double file_reader_t::duration_sec() const
{
    if (has_audio()) return audio_duration_sec();
    if (has_video()) return video_duration_sec();
    return 0.0;
}

}  // namespace md
