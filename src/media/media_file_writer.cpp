/*
 * Records planar float audio to a file through FFmpeg without making the audio thread wait on the
 * disk. `open_audio_file` sets up the muxer, the encoder and a fixed-size ring of interleaved
 * frames, then starts a writer thread. `write_audio_samples` copies each block into the ring and
 * counts the frames that do not fit as lost. The writer thread takes chunks of up to 4096 frames,
 * encodes them and writes the packets. The ring's two positions are atomics paired
 * acquire/release, and `lock_` lets open and close swap the implementation while the audio side
 * only tries the lock. `close` joins the thread once the ring is empty, writes the trailer and,
 * for WAV output, rewrites the format chunk in place.
 */
#include "media/media_file_writer.h"

#include "foundation/logger.h"
#include "foundation/thread_helpers.h"
#include "media/ffmpeg_compat.h"
#include "media/media_common.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace md {

// Callers pass this constant as a plain int, and `open_audio_file` casts it straight to
// `AVCodecID`, so the two values must match.
static_assert(codec_id_pcm_f32le == AV_CODEC_ID_PCM_F32LE);

namespace {

// Upper bound on the channel count accepted by `open_audio_file`.
constexpr int32_t max_channels = 1024;
// Frames per encoded chunk; it is also the sample count the frame buffer is allocated for.
constexpr int32_t writer_chunk_frames = 4096;
// The default FIFO holds 4 s of audio but at most 64 MiB. At 48000 Hz and 2 channels that is
// 192000 frames. At 1024 channels the byte cap wins: 64 MiB / (4 * 1024) = 16384 frames, about
// 0.34 s.
constexpr double default_fifo_seconds = 4.0;
constexpr int64_t max_default_fifo_bytes = int64_t(64) << 20;
// How long the writer thread sleeps when the FIFO is empty: the audio thread
// never signals it, so the writer looks again at this pace.
constexpr auto idle_wait = std::chrono::milliseconds(5);

// Reads a little-endian 32-bit word, the byte order of RIFF sizes.
uint32_t read_le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void write_le32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// A finished WAV file's format chunk as readers of the extensible header
// expect it when its samples are not integer PCM (float): the 40 bytes of
// WAVE_FORMAT_EXTENSIBLE followed by the size word a plain float header
// carries (0). FFmpeg writes the 40 bytes after a 28-byte JUNK chunk kept
// for an RF64 upgrade; a file that stayed RIFF gives two of those bytes to
// the format chunk, so nothing after it moves. Any other layout (an RF64
// file, integer PCM, another container) is left as written. False only
// when the file could not be read or written.
bool complete_extensible_float_header(const std::string& path)
{
    // The whole header is 48 + 8 + 40 = 96 bytes. The JUNK chunk starts at byte 12 and the format
    // chunk at byte 48.
    constexpr size_t junk_at = 12, fmt_at = 48, fmt_size = 40, header = fmt_at + 8 + fmt_size;
    // "r+b" reads and overwrites in place without truncating the sample data.
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    if (f == nullptr) return false;
    uint8_t h[header];
    // A file shorter than 96 bytes fails the read and makes the result false.
    bool ok = std::fread(h, 1, header, f) == header;
    // Patches only the exact layout described above: RIFF/WAVE, a 28-byte JUNK, then a 40-byte
    // format chunk whose tag and extension size are the extensible ones and whose sub-format's
    // first word is not 1 (integer PCM).
    if (ok && std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WAVE", 4) == 0 &&
        std::memcmp(h + junk_at, "JUNK", 4) == 0 && read_le32(h + junk_at + 4) == 28 &&
        std::memcmp(h + fmt_at, "fmt ", 4) == 0 && read_le32(h + fmt_at + 4) == fmt_size &&
        h[fmt_at + 8] == 0xFE && h[fmt_at + 9] == 0xFF && h[fmt_at + 8 + 16] == 22 && h[fmt_at + 8 + 17] == 0 &&
        !(h[fmt_at + 8 + 24] == 1 && h[fmt_at + 8 + 25] == 0)) {
        // Covers bytes 12..95. Zero-initialised, so the trailing two bytes become the size word 0.
        uint8_t out[header - junk_at] = {};
        std::memcpy(out, "JUNK", 4);
        write_le32(out + 4, 26);
        // The new JUNK payload is 26 bytes, so the format chunk starts at 12 + 8 + 26 = 46. With
        // its 42-byte body it ends at 46 + 8 + 42 = 96, the same end as before.
        uint8_t* fmt = out + 8 + 26;
        std::memcpy(fmt, "fmt ", 4);
        write_le32(fmt + 4, fmt_size + 2);
        std::memcpy(fmt + 8, h + fmt_at + 8, fmt_size);  // the size word after it stays 0
        // Overwrites bytes 12..95 in one write, through the same handle that did the read.
        ok = std::fseek(f, long(junk_at), SEEK_SET) == 0 && std::fwrite(out, 1, sizeof out, f) == sizeof out;
    }
    // Closes the file on every path; a failed close also makes the result false.
    return std::fclose(f) == 0 && ok;
}

}  // namespace

// Owns the FFmpeg objects of one open file plus the ring shared by the audio thread and the writer
// thread. The destructor frees whatever open managed to create.
struct media_file_writer_t::impl_t {
    ~impl_t()
    {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec_context);
        if (output != nullptr) {
            // `avformat_free_context` does not close the I/O context, so the output file is closed
            // here first.
            avio_closep(&output->pb);
            avformat_free_context(output);
        }
    }

    void run();
    void encode_chunk(uint64_t start, int32_t frames);
    void send(const AVFrame* f);

    std::string path;
    const AVCodec* encoder = nullptr;
    AVCodecContext* codec_context = nullptr;
    AVFormatContext* output = nullptr;
    AVStream* stream = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    int32_t channels = 0;
    // Presentation time of the next chunk, counted in frames (codec time base 1/rate).
    int64_t next_pts = 0;
    // Gates the trailer and the header patch in `close`.
    bool packets_written = false;
    // Touched only by the writer thread until `close` has joined it.
    int64_t failed_writes = 0;
    std::function<void()> before_write;

    // Single producer (the audio thread), single consumer (the writer
    // thread); interleaved frames; positions count frames and never wrap.
    std::vector<float> fifo;
    int64_t capacity = 0;
    std::atomic<uint64_t> write_pos{0};
    std::atomic<uint64_t> read_pos{0};
    // Frames `write_audio_samples` dropped because the ring was full.
    std::atomic<int64_t> lost{0};
    // Frames handed to the encoder, counted by the writer thread.
    std::atomic<int64_t> written_frames{0};

    std::mutex wake_mutex;
    std::condition_variable wake;
    // Guarded by `wake_mutex`; set only by `close`.
    bool stop = false;
    std::thread thread;
};

// Sends one frame, or null to start draining, then writes every packet the encoder has ready.
void media_file_writer_t::impl_t::send(const AVFrame* f)
{
    int r = avcodec_send_frame(codec_context, f);
    if (r < 0) {
        lgr_log(lgr_area_audio, lgr_lod_msg,
                "media_file_writer_t:write_audio_samples failure to send frame, error code: %d, error message: %s", r,
                av_error_text(r).c_str());
        return;
    }
    for (;;) {
        r = avcodec_receive_packet(codec_context, packet);
        // EAGAIN means the encoder wants more input; EOF comes after draining.
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
        if (r < 0) {
            lgr_log(lgr_area_audio, lgr_lod_msg,
                    "media_file_writer_t:write_audio_samples failure to receive packet, error code: %d, error "
                    "message: %s",
                    r, av_error_text(r).c_str());
            break;
        }
        // The muxer may replace the stream's time base while writing the header, so timestamps are
        // moved from 1/rate to the stream's own base.
        av_packet_rescale_ts(packet, codec_context->time_base, stream->time_base);
        packet->stream_index = stream->index;
        r = av_write_frame(output, packet);
        av_packet_unref(packet);
        if (r < 0) {
            // A full disk fails every block: the first failure is logged, the count at the end.
            if (failed_writes++ == 0)
                lgr_log(lgr_area_audio, lgr_lod_err,
                        "media_file_writer_t:write_audio_samples av_write_frame failed for %s, error code: %d, error "
                        "message: %s",
                        path.c_str(), r, av_error_text(r).c_str());
            break;
        }
        packets_written = true;
    }
}

// Copies `frames` frames starting at absolute position `start` out of the ring, wrapping at its
// end, and encodes them.
void media_file_writer_t::impl_t::encode_chunk(uint64_t start, int32_t frames)
{
    frame->nb_samples = writer_chunk_frames;  // the size the buffer was made for, should it be copied
    int r = av_frame_make_writable(frame);
    if (r < 0) {
        lgr_log(lgr_area_audio, lgr_lod_msg,
                "media_file_writer_t:write_audio_samples failure to make frame writable, error code: %d, error "
                "message: %s",
                r, av_error_text(r).c_str());
        return;
    }
    frame->nb_samples = frames;
    float* dst = reinterpret_cast<float*>(frame->data[0]);
    // Example: capacity 10, start 27, frames 6. Offset is 7 and first is 3, so ring frames 7..9
    // are copied, then 0..2.
    const int64_t offset = int64_t(start % uint64_t(capacity));
    const int64_t first = std::min<int64_t>(frames, capacity - offset);
    std::copy_n(fifo.data() + offset * channels, first * channels, dst);
    std::copy_n(fifo.data(), (frames - first) * channels, dst + first * channels);
    frame->pts = next_pts;
    next_pts += frames;
    send(frame);
}

// Writer thread loop. It stops only when the ring is empty and `stop` is set, so every frame
// queued before `close` reaches the encoder.
void media_file_writer_t::impl_t::run()
{
    shared::set_thread_name("md file writer");
    for (;;) {
        // Only this thread stores `read_pos`, so a relaxed load is enough.
        const uint64_t r = read_pos.load(std::memory_order_relaxed);
        // Acquire pairs with the release in `write_audio_samples`, so the copied samples are
        // visible here.
        const uint64_t w = write_pos.load(std::memory_order_acquire);
        if (w == r) {
            std::unique_lock lock(wake_mutex);
            if (stop) break;  // everything queued before the stop is written
            // Sleeps at most `idle_wait`; `close` cuts the wait short with `notify_one`.
            wake.wait_for(lock, idle_wait);
            continue;
        }
        if (before_write) before_write();
        // Takes at most one chunk per pass, so the frame buffer never overflows.
        const int32_t n = int32_t(std::min<uint64_t>(w - r, uint64_t(writer_chunk_frames)));
        encode_chunk(r, n);
        written_frames.fetch_add(n, std::memory_order_relaxed);
        // Release publishes the freed room only after the copy out of the ring is done.
        read_pos.store(r + uint64_t(n), std::memory_order_release);
    }
    // Null frame: flushes packets the encoder still holds.
    send(nullptr);  // drains the encoder
}

media_file_writer_t::media_file_writer_t() = default;

media_file_writer_t::media_file_writer_t(media_file_writer_options_t options) : options_(std::move(options)) {}

media_file_writer_t::~media_file_writer_t() { close(); }

// Closes any current file first. Each failure returns false, and the local `impl` then frees
// whatever was already created.
bool media_file_writer_t::open_audio_file(const std::string& path, int32_t codec_id, int32_t channels,
                                          double sample_rate)
{
    close();
    // The negated range test also rejects NaN rates.
    if (channels < 1 || channels > max_channels || !(sample_rate >= 1.0 && sample_rate < 2.0e9)) {
        lgr_log(lgr_area_audio, lgr_lod_msg,
                "media_file_writer_t:open_audio_file, %s: %d channels at %.1f Hz cannot be written", path.c_str(),
                channels, sample_rate);
        return false;
    }
    auto impl = std::make_unique<impl_t>();
    impl->path = path;
    impl->channels = channels;
    impl->before_write = options_.before_write;
    // The container is picked from the path's extension.
    int r = avformat_alloc_output_context2(&impl->output, nullptr, nullptr, path.c_str());
    if (r < 0 || impl->output == nullptr) {
        // A null context with a non-negative code still gets an error code for the log.
        if (r >= 0) r = AVERROR_MUXER_NOT_FOUND;
        lgr_log(lgr_area_audio, lgr_lod_msg,
                "media_file_writer_t:open_audio_file, avformat_alloc_output_context2 failed, error code: %d, error "
                "message: %s",
                r, av_error_text(r).c_str());
        return false;
    }
    r = avio_open(&impl->output->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (r < 0) {
        lgr_log(lgr_area_audio, lgr_lod_msg,
                "media_file_writer_t:open_audio_file, avio_open failed, error code: %d, error message: %s", r,
                av_error_text(r).c_str());
        return false;
    }
    impl->stream = avformat_new_stream(impl->output, nullptr);
    if (impl->stream == nullptr) {
        lgr_log(lgr_area_video, lgr_lod_err, "media_file_writer_t:open_audio_file failure to allocate the output stream");
        return false;
    }
    // A fractional rate is truncated: 44100.7 becomes 44100.
    const int rate = int(std::trunc(sample_rate));
    AVCodecParameters* par = impl->stream->codecpar;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = AVCodecID(codec_id);
    par->sample_rate = rate;
    par->format = AV_SAMPLE_FMT_FLT;
    av_channel_layout_uninit(&par->ch_layout);
    av_channel_layout_default(&par->ch_layout, channels);
    // Time bases of 1/rate make one tick equal one frame.
    impl->stream->time_base = AVRational{1, rate};
    impl->encoder = avcodec_find_encoder(AVCodecID(codec_id));
    if (impl->encoder == nullptr) {
        lgr_log(lgr_area_audio, lgr_lod_err, "media_file_writer_t:open_audio_file failure to find codec");
        return false;
    }
    impl->codec_context = avcodec_alloc_context3(impl->encoder);
    if (impl->codec_context == nullptr) {
        lgr_log(lgr_area_audio, lgr_lod_err, "media_file_writer_t:open_audio_file failure to find codec context");
        return false;
    }
    r = avcodec_parameters_to_context(impl->codec_context, par);
    if (r < 0) {
        lgr_log(lgr_area_audio, lgr_lod_err,
                "media_file_writer_t:open_audio_file failure copy codec parameters to codec context, error code: %d, "
                "error message: %s",
                r, av_error_text(r).c_str());
        return false;
    }
    impl->codec_context->time_base = AVRational{1, rate};
    r = avcodec_open2(impl->codec_context, impl->encoder, nullptr);
    if (r < 0) {
        lgr_log(lgr_area_audio, lgr_lod_err,
                "media_file_writer_t:open_audio_file failure to open audio codec, error code: %d, error message: %s", r,
                av_error_text(r).c_str());
        return false;
    }
    // A plain WAV header cannot count past 4 GB, which many channels reach
    // in minutes: such a file is finished as RF64 instead.
    AVDictionary* muxer_options = nullptr;
    // "auto" keeps a RIFF header unless the data outgrows it.
    if (std::string(impl->output->oformat->name) == "wav") av_dict_set(&muxer_options, "rf64", "auto", 0);
    r = avformat_write_header(impl->output, &muxer_options);
    av_dict_free(&muxer_options);
    if (r < 0) {
        lgr_log(lgr_area_audio, lgr_lod_err,
                "media_file_writer_t:open_audio_file failure to write header, error code: %d, error message: %s", r,
                av_error_text(r).c_str());
        return false;
    }
    impl->frame = av_frame_alloc();
    impl->packet = av_packet_alloc();
    if (impl->frame != nullptr) {
        // The format comes from the opened encoder, which may differ from the one requested.
        impl->frame->format = impl->codec_context->sample_fmt;
        impl->frame->sample_rate = rate;
        impl->frame->nb_samples = writer_chunk_frames;
        r = av_channel_layout_copy(&impl->frame->ch_layout, &impl->codec_context->ch_layout);
        if (r >= 0) r = av_frame_get_buffer(impl->frame, 0);
    } else {
        r = AVERROR(ENOMEM);
    }
    if (r < 0 || impl->packet == nullptr) {
        if (r >= 0) r = AVERROR(ENOMEM);
        lgr_log(lgr_area_audio, lgr_lod_err,
                "media_file_writer_t:write_audio_samples failure to allocate_frame buffer, error code: %d, error "
                "message: %s",
                r, av_error_text(r).c_str());
        return false;
    }
    // An explicit `fifo_frames` overrides the 4-second / 64 MiB default.
    impl->capacity = options_.fifo_frames > 0
                         ? options_.fifo_frames
                         : std::min<int64_t>(int64_t(rate * default_fifo_seconds),
                                             max_default_fifo_bytes / (int64_t(sizeof(float)) * channels));
    // A capacity of at least 1 keeps the modulo arithmetic valid.
    impl->capacity = std::max<int64_t>(impl->capacity, 1);
    impl->fifo.assign(size_t(impl->capacity * channels), 0.0f);
    impl_t* raw = impl.get();
    // The thread uses the raw pointer. `close` joins it before the impl is destroyed, and no early
    // return follows this line.
    impl->thread = std::thread([raw] { raw->run(); });
    lgr_log(lgr_area_audio, lgr_lod_msg, "media_file_writer_t:open_audio_file, %s: %d channels at %d Hz",
            path.c_str(), channels, rate);

    // The exclusive lock waits for any `write_audio_samples` in progress before the impl is
    // published.
    std::unique_lock lock(lock_);
    impl_ = std::move(impl);
    channels_.store(channels, std::memory_order_relaxed);
    return true;
}

// Never blocks. While open or close holds the lock, the block is dropped without counting it as
// lost.
void media_file_writer_t::write_audio_samples(const float* const* channels, int32_t frames) noexcept
{
    std::shared_lock lock(lock_, std::try_to_lock);
    if (!lock.owns_lock() || !impl_ || frames <= 0) return;
    impl_t& w = *impl_;
    const uint64_t wp = w.write_pos.load(std::memory_order_relaxed);
    const uint64_t rp = w.read_pos.load(std::memory_order_acquire);
    // Example: capacity 8, wp 13, rp 9 gives room 4. Six frames give n 4 and 2 lost. The offset is
    // 5, so `put(5, 0, 3)` then `put(0, 3, 1)` wraps the rest.
    const int64_t room = w.capacity - int64_t(wp - rp);
    const int64_t n = std::min<int64_t>(frames, room);
    if (n < frames) w.lost.fetch_add(frames - n, std::memory_order_relaxed);
    const int32_t ch = w.channels;
    const int64_t offset = int64_t(wp % uint64_t(w.capacity));
    const int64_t first = std::min<int64_t>(n, w.capacity - offset);
    // Interleaves source frames [from, from + count) at FIFO frame `at`.
    auto put = [&](int64_t at, int64_t from, int64_t count) {
        float* dst = w.fifo.data() + at * ch;
        for (int32_t c = 0; c < ch; ++c) {
            // A null channel array or a null channel is written as silence.
            const float* src = channels != nullptr ? channels[c] : nullptr;
            for (int64_t f = 0; f < count; ++f) dst[f * ch + c] = src != nullptr ? src[from + f] : 0.0f;
        }
    };
    put(offset, 0, first);
    put(0, first, n - first);
    // Release publishes the copied samples to the writer thread.
    w.write_pos.store(wp + uint64_t(n), std::memory_order_release);
}

// 0 when no file is open.
int32_t media_file_writer_t::num_channels() const noexcept { return channels_.load(std::memory_order_relaxed); }

int64_t media_file_writer_t::lost_frames() const noexcept
{
    std::shared_lock lock(lock_, std::try_to_lock);
    // 0 when nothing is open or the lock is busy.
    return lock.owns_lock() && impl_ ? impl_->lost.load(std::memory_order_relaxed) : 0;
}

// Returns the lost-frame count of the closed file, or 0 when nothing was open.
int64_t media_file_writer_t::close()
{
    std::unique_ptr<impl_t> impl;
    {
        std::unique_lock lock(lock_);
        // After this no new block can reach the ring. The exclusive lock waited for any write
        // still running.
        impl = std::move(impl_);
        channels_.store(0, std::memory_order_relaxed);
    }
    if (!impl) return 0;
    // The audio thread can no longer reach the file: what it queued is
    // written out, then the file is finished here.
    if (impl->thread.joinable()) {
        {
            std::lock_guard wake_lock(impl->wake_mutex);
            // Set under the mutex so `run` sees it when it next finds the ring empty.
            impl->stop = true;
        }
        impl->wake.notify_one();
        impl->thread.join();
    }
    // Without a written packet there is no trailer; the header stays as written.
    if (impl->packets_written) {
        const int r = av_write_trailer(impl->output);
        if (r < 0)
            lgr_log(lgr_area_audio, lgr_lod_err, "media_file_writer_t::close - av_write_trailer for %s failed: %s",
                    impl->path.c_str(), av_error_text_with_code(r).c_str());
    }
    // Kept before `impl.reset()` destroys the fields.
    const std::string path = impl->path;
    const bool finished = impl->packets_written && std::string(impl->output->oformat->name) == "wav";
    const int64_t lost = impl->lost.load(std::memory_order_relaxed);
    const int64_t written = impl->written_frames.load();
    const int64_t failed_writes = impl->failed_writes;
    // Destroying the impl closes the output file, so the header patch can then reopen it.
    impl.reset();  // the file is closed
    // A failed patch is logged but leaves the returned count unchanged.
    if (finished && !complete_extensible_float_header(path))
        lgr_log(lgr_area_audio, lgr_lod_err, "media_file_writer_t::close - %s: the format chunk could not be completed",
                path.c_str());
    lgr_log(lgr_area_audio, lgr_lod_msg, "media_file_writer_t::close - %s: %lld frames written, %lld lost",
            path.c_str(), static_cast<long long>(written), static_cast<long long>(lost));
    if (lost > 0)
        lgr_log(lgr_area_audio, lgr_lod_err,
                "media_file_writer_t::close - %s lost %lld frames: the disk did not keep up with the recording",
                path.c_str(), static_cast<long long>(lost));
    if (failed_writes > 0)
        lgr_log(lgr_area_audio, lgr_lod_err, "media_file_writer_t::close - %s: %lld blocks could not be written",
                path.c_str(), static_cast<long long>(failed_writes));
    return lost;
}

}  // namespace md
