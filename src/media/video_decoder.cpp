/*
 * Decodes a video stream, chunk by chunk, from a JSON description that takes one of two forms.
 * With a "container", the chunks are queued and an allowed demuxer reads them through custom I/O
 * that can open nothing else; the video stream and its decoder are found once enough bytes have
 * arrived. Without one, the description names the codec and its parameters, the decoder is opened
 * at once, and each chunk is a packet. `decoder_t` is a facade over one `decoder_impl_t`, which it
 * replaces on each `init`. The impl reuses one packet holder and one output frame, fills the view
 * parameters once the codec context is ready, and records failures as either its own code or an
 * FFmpeg one.
 */
#include "media/video_decoder.h"

#include "foundation/json_integer.h"
#include "foundation/log_excerpt.h"
#include "foundation/logger.h"
#include "foundation/text.h"
#include "media/ffmpeg_compat.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

namespace md {

namespace {

// The decoder's own error codes; `error_code` reports them in preference to an FFmpeg code in
// `last_error`.
constexpr int32_t error_no_video_track = 0xff0000;
constexpr int32_t error_no_decoder = 0xff0001;
constexpr int32_t error_no_codec_context = 0xff0002;
constexpr int32_t error_wrong_description = 0xff0003;
constexpr int32_t error_no_demuxer = 0xff0005;
// Size of the AVIO buffer through which the demuxer pulls queued bytes from `read_cb`.
constexpr int io_buffer_size = 65536;
constexpr const char* wrong_description_text = "md::decoder_t::decoder_t - wrong format description for the decoder";

// Standard alphabet, length a multiple of 4, '=' only as the last one or
// two characters. The foundation's decoder stops silently at a bad byte,
// which would hand a truncated record to FFmpeg.
bool is_strict_base64(const std::string& text)
{
    // "QQ==" passes, with padding 2. "Q=Q=" fails at the second 'Q' because it follows a '='.
    // "Q===" has padding 3. "QQ=" fails the length check.
    if (text.size() % 4 != 0) return false;
    size_t padding = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '=') {
            ++padding;
            continue;
        }
        if (padding > 0) return false;
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '/';
        if (!ok) return false;
    }
    return padding <= 2;
}

// Exact, case-sensitive match against `allowed_containers`; only a listed name is ever passed to
// `av_find_input_format`.
bool is_allowed_container(const std::string& name)
{
    return std::any_of(std::begin(allowed_containers), std::end(allowed_containers),
                       [&](const char* a) { return name == a; });
}

// The demuxer reads only the bytes it is given: no URL, no file.
int refuse_io_open(AVFormatContext*, AVIOContext**, const char* url, int, AVDictionary**)
{
    // Set as the format context's io_open, so a demuxer's attempt to open any further resource
    // named in the stream fails with EPERM. The URL is logged only as an excerpt.
    lgr_log(lgr_area_video, lgr_lod_err, "md::decoder_t, the demuxer asked to open %s; refused",
            url != nullptr ? shared::log_excerpt(url).c_str() : "(null)");
    return AVERROR(EPERM);
}

// The whole numbers of a description and their ranges; a number outside
// its range, or not a number, makes the description wrong.
struct number_range_t {
    const char* key;
    int64_t min;
    int64_t max;
};
constexpr int64_t int32_max = std::numeric_limits<int32_t>::max();
constexpr int64_t int64_max = std::numeric_limits<int64_t>::max();
constexpr int64_t profile_or_level_max = 0xffff;  // beyond every codec's profiles and levels with their flags
// Each key is checked only when present; the keys a bare codec description must have are required
// separately in `description_problem`.
constexpr number_range_t number_ranges[] = {
    {"ffmpeg_codec_id", 1, int32_max},
    {"codec_tag", 0, std::numeric_limits<uint32_t>::max()},
    {"bitrate", 0, int64_max},
    {"profile", -99, profile_or_level_max},  // -99: FFmpeg's unknown profile and level
    {"level", -99, profile_or_level_max},
    {"width", 0, max_picture_side},
    {"height", 0, max_picture_side},
    {"bits_per_coded_sample", 0, 255},
    {"nb_frames", 0, int64_max},
    {"duration_ts", 0, int64_max},
    {"start_time_ts", std::numeric_limits<int64_t>::min(), int64_max},
};
// The fractions ({"num", "den"}); a zero part means unknown.
constexpr const char* fraction_keys[] = {"time_base", "sample_aspect_ratio", "framerate"};

// `value` as a whole number within [min, max]; empty `why` when it is one.
int64_t bounded_number(const nlohmann::json& value, const std::string& key, int64_t min, int64_t max, std::string& why)
{
    // A value that does not fit int64_t throws out_of_range inside `json_integer` and gets the
    // same out-of-range message as one outside [min, max]. Callers go by `why`, not by the
    // returned 0.
    if (!value.is_number()) {
        why = "\"" + key + "\" is not a number";
        return 0;
    }
    try {
        const int64_t v = shared::json_integer<int64_t>(value, key.c_str());
        if (v >= min && v <= max) return v;
    } catch (const std::out_of_range&) {
    }
    why = "\"" + key + "\" is out of range: " + value.dump();
    return 0;
}

// The size of the bytes a base64 text of valid form holds.
size_t base64_size(const std::string& text)
{
    // Valid only for text that passed `is_strict_base64`. "QUI=" gives 4 / 4 × 3 − 1 = 2 bytes,
    // and "QQ==" gives 1.
    size_t padding = 0;
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
    return text.size() / 4 * 3 - padding;
}

// Why a description cannot be used; empty when its keys have their types,
// sizes and ranges. `bare_codec`: the keys of a codec description are
// required.
std::string description_problem(const nlohmann::json& d, bool bare_codec)
{
    // `open_codec_from_description` reads these four keys unconditionally, so a bare codec
    // description without them is refused here.
    if (bare_codec) {
        for (const char* key : {"codec_tag", "bitrate", "profile", "level"}) {
            const auto it = d.find(key);
            if (it == d.end() || !it->is_number()) return std::string("\"") + key + "\" is missing or not a number";
        }
    }
    std::string why;
    // The first failing check's reason is returned; later keys are not examined.
    for (const number_range_t& r : number_ranges) {
        if (const auto it = d.find(r.key); it != d.end()) {
            bounded_number(*it, r.key, r.min, r.max, why);
            if (!why.empty()) return why;
        }
    }
    for (const char* key : fraction_keys) {
        const auto it = d.find(key);
        if (it == d.end()) continue;
        if (!it->is_object()) return std::string("\"") + key + "\" is not an object";
        for (const char* part : {"num", "den"}) {
            if (const auto p = it->find(part); p != it->end()) {
                // Both parts may be 0 (unknown), and neither may be negative or exceed int32.
                bounded_number(*p, std::string(key) + "." + part, 0, int32_max, why);
                if (!why.empty()) return why;
            }
        }
    }
    if (const auto it = d.find("extradata"); it != d.end()) {
        if (!it->is_string()) return "\"extradata\" is not a string";
        const std::string& text = it->get_ref<const std::string&>();
        if (!is_strict_base64(text)) return "\"extradata\" is not base64";
        if (base64_size(text) > max_extradata_bytes) return "\"extradata\" is larger than 1 MiB";
    }
    if (const auto it = d.find("coded_side_data"); it != d.end()) {
        if (!it->is_array()) return "\"coded_side_data\" is not an array";
        if (it->size() > max_side_data_entries) return "\"coded_side_data\" has more than 16 entries";
        // Sizes are computed from the text, not decoded, and the running total stops the loop at
        // the first entry that crosses the limit.
        size_t total = 0;
        for (const auto& e : *it) {
            if (!e.is_object()) return "\"coded_side_data\" holds a non-object";
            const auto data = e.find("data");
            const auto type = e.find("type");
            if (data == e.end() || !data->is_string()) return "a side-data entry has no string \"data\"";
            if (type == e.end() || !type->is_number()) return "a side-data entry has no number \"type\"";
            const std::string& text = data->get_ref<const std::string&>();
            if (!is_strict_base64(text)) return "a side-data entry is not base64";
            total += base64_size(text);
            if (total > max_side_data_bytes) return "the side data are larger than 1 MiB together";
            const int64_t t = bounded_number(*type, "coded_side_data.type", 0, int32_max, why);
            if (!why.empty()) return why;
            // Only side-data types accepted by `is_streamable_side_data` reach the codec context.
            if (!is_streamable_side_data(int32_t(t))) return "a side-data entry has a type not sent with video: " + type->dump();
        }
    }
    return std::string();
}

}  // namespace

// Holds either a container path (format and I/O contexts, byte queue) or a bare codec path (codec
// context only). `initialised` and the two error codes decide what `parse_packet` does next.
struct decoder_impl_t {
    ~decoder_impl_t()
    {
        // With AVFMT_FLAG_CUSTOM_IO, closing the input leaves `pb` alone. The I/O context and its
        // buffer are freed next, through the context, which holds the buffer currently in use.
        if (format_context != nullptr) {
            // With custom I/O the context leaves pb to its owner.
            avformat_close_input(&format_context);
        }
        if (io_context != nullptr) {
            av_freep(&io_context->buffer);
            avio_context_free(&io_context);
        }
        avcodec_free_context(&codec_context);
    }

    bool init(const nlohmann::json& d);
    bool open_codec_from_description();
    void delayed_init();
    int32_t parse_packet(const uint8_t* bytes, size_t size);
    int32_t decode(AVPacket* p);
    void fill_view_parameters();
    void prepare_codec_context();
    time_base_t time_base() const;
    bool in_error() const { return last_error != 0 || own_error != 0; }
    // Records an error of the decoder's own with its message; `error_text` then returns this text
    // rather than FFmpeg's.
    void fail(int32_t code, std::string text)
    {
        own_error = code;
        error_text = std::move(text);
        lgr_log(lgr_area_video, lgr_lod_err, "%s", error_text.c_str());
    }
    void refuse_description(const std::string& why)
    {
        own_error = error_wrong_description;
        error_text = wrong_description_text;
        lgr_log(lgr_area_video, lgr_lod_err, "%s: %s", wrong_description_text, why.c_str());
    }

    static int read_cb(void* opaque, uint8_t* buffer, int size);
    static AVPixelFormat get_format_cb(AVCodecContext* context, const AVPixelFormat* formats);
    static int get_buffer_cb(AVCodecContext* context, AVFrame* frame, int flags);

    nlohmann::json description;
    const AVInputFormat* input_format = nullptr;
    AVFormatContext* format_context = nullptr;
    AVIOContext* io_context = nullptr;
    int32_t video_stream_index = -1;
    const AVCodec* codec = nullptr;
    AVCodecContext* codec_context = nullptr;
    std::shared_ptr<packet_t> packet;
    std::shared_ptr<frame_t> frame;
    std::shared_ptr<video_view_parameters_t> view_parameters;
    int32_t last_error = 0;
    int32_t own_error = 0;
    std::string error_text;
    // Container bytes received and not yet read by the demuxer; `read_cb` takes them from the
    // front.
    std::vector<uint8_t> byte_queue;
    // Set up for decoding, or given up on; a container whose video stream
    // is not known yet is not.
    bool initialised = false;
    bool input_opened = false;
    // The container's bytes given while its video stream was looked for.
    size_t searched_bytes = 0;
    bool display_matrix_applied = false;
    bool oversize_logged = false;
};

int decoder_impl_t::read_cb(void* opaque, uint8_t* buffer, int size)
{
    auto* self = static_cast<decoder_impl_t*>(opaque);
    // Example: with 100000 bytes queued and a request for 65536, it copies 65536 and leaves 34464.
    // An empty queue answers AVERROR_EOF, which the callers clear so the next chunk can be read.
    const size_t n = std::min(size_t(std::max(size, 0)), self->byte_queue.size());
    if (n == 0) return AVERROR_EOF;
    std::memcpy(buffer, self->byte_queue.data(), n);
    self->byte_queue.erase(self->byte_queue.begin(), self->byte_queue.begin() + std::ptrdiff_t(n));
    return int(n);
}

AVPixelFormat decoder_impl_t::get_format_cb(AVCodecContext*, const AVPixelFormat* formats)
{
    // Decoding is in software: the first format that is not a hardware one.
    for (const AVPixelFormat* f = formats; f != nullptr && *f != AV_PIX_FMT_NONE; ++f) {
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(*f);
        if (d != nullptr && (d->flags & AV_PIX_FMT_FLAG_HWACCEL) == 0) return *f;
    }
    lgr_log(lgr_area_video, lgr_lod_err, "md::decoder_t, get_format: the decoder offers no software format");
    // When every offered format is a hardware one, the first is returned anyway and decoding is
    // left to fail in FFmpeg.
    return formats != nullptr ? formats[0] : AV_PIX_FMT_NONE;
}

int decoder_impl_t::get_buffer_cb(AVCodecContext* context, AVFrame* frame, int flags)
{
    // Runs before a picture's buffers are allocated, so an oversized picture costs no memory. The
    // log is written once per decoder, and the error keeps that picture from being decoded.
    if (frame->width > max_picture_side || frame->height > max_picture_side) {
        auto* self = static_cast<decoder_impl_t*>(context->opaque);
        if (self != nullptr && !self->oversize_logged) {
            self->oversize_logged = true;
            lgr_log(lgr_area_video, lgr_lod_err,
                    "md::decoder_t, a picture of %d x %d px is larger than %d px on a side; it is not decoded",
                    frame->width, frame->height, max_picture_side);
        }
        return AVERROR(EINVAL);
    }
    return avcodec_default_get_buffer2(context, frame, flags);
}

void decoder_impl_t::prepare_codec_context()
{
    codec_context->opaque = this;
    codec_context->get_format = get_format_cb;
    codec_context->get_buffer2 = get_buffer_cb;
    // FFmpeg's own pixel-count limit, side × side, backs up the per-side check in `get_buffer_cb`.
    codec_context->max_pixels = int64_t(max_picture_side) * max_picture_side;
    // One decoding thread: pictures come out in step with the chunks, and
    // the size check above runs on the caller's thread only.
    codec_context->thread_count = 1;
    // Not frame threading either: FFmpeg warns about a custom get_buffer2 on
    // the threading type asked for, whatever the thread count.
    codec_context->thread_type = 0;
}

bool decoder_impl_t::init(const nlohmann::json& d)
{
    description = d;
    // Created before any check, so `view_parameters()` is non-null even after a failed init.
    view_parameters = std::make_shared<video_view_parameters_t>();
    if (!d.is_object()) {
        refuse_description("not a JSON object");
        return false;
    }
    if (const auto it = d.find("container"); it != d.end()) {
        if (!it->is_string()) {
            refuse_description("\"container\" is not a string");
            return false;
        }
        if (const std::string why = description_problem(d, false); !why.empty()) {
            refuse_description(why);
            return false;
        }
        const std::string name = it->get<std::string>();
        input_format = is_allowed_container(name) ? av_find_input_format(name.c_str()) : nullptr;
        if (input_format == nullptr) {
            lgr_log(lgr_area_video, lgr_lod_err,
                    "md::decoder_t::decoder_t, av_find_input_format failed, cannot find input format for container: %s",
                    shared::log_excerpt(name).c_str());
            own_error = error_no_demuxer;
            error_text = "No demuxer for container: " + shared::log_excerpt(name);
            return false;
        }
        auto* buffer = static_cast<uint8_t*>(av_mallocz(io_buffer_size));
        // Read-only, with no seek callback: the demuxer can only read forward through what
        // `read_cb` hands it.
        io_context = buffer != nullptr ? avio_alloc_context(buffer, io_buffer_size, 0, this, read_cb, nullptr, nullptr)
                                       : nullptr;
        // On success the I/O context owns the buffer, and the destructor frees it; only a failed
        // allocation frees it here.
        if (io_context == nullptr) av_free(buffer);
        format_context = avformat_alloc_context();
        if (io_context == nullptr || format_context == nullptr) {
            last_error = AVERROR(ENOMEM);
            lgr_log(lgr_area_video, lgr_lod_err, "md::decoder_t::decoder_t, out of memory for the demuxer");
            return false;
        }
        format_context->pb = io_context;
        format_context->flags |= AVFMT_FLAG_CUSTOM_IO;
        format_context->io_open = refuse_io_open;
        // An empty protocol whitelist and a format whitelist holding only the chosen name keep the
        // demuxer to this one format and to no protocol.
        format_context->protocol_whitelist = av_strdup("");
        format_context->format_whitelist = av_strdup(name.c_str());
    } else {
        if (const std::string why = description_problem(d, true); !why.empty()) {
            refuse_description(why);
            return false;
        }
        if (!open_codec_from_description()) return false;
    }
    packet = packet_t::make_read();
    frame = std::make_shared<frame_t>();
    if (!packet->has_data || frame->frame == nullptr) {
        last_error = AVERROR(ENOMEM);
        return false;
    }
    // The holder is reused for every chunk; it owns no data between them.
    packet->has_data = false;
    return true;
}

bool decoder_impl_t::open_codec_from_description()
{
    const nlohmann::json& d = description;
    std::string name;
    if (const auto it = d.find("codec_name"); it != d.end() && it->is_string()) name = it->get<std::string>();
    // The sender's name as the log lines show it.
    const std::string shown_name = shared::log_excerpt(name);
    int32_t id = 0;
    // A numeric id wins over the name; the name is only looked up to find an id when none is
    // given.
    if (const auto it = d.find("ffmpeg_codec_id"); it != d.end()) {
        // In range: `description_problem` checked it.
        id = shared::json_integer<int32_t>(*it, "ffmpeg_codec_id");
        if (find_video_decoder(id) == nullptr) {
            fail(error_no_decoder,
                 "md::decoder_t::decoder_t - no codec with id: " + std::to_string(id) + " and name: " + shown_name);
            return false;
        }
    } else if (!name.empty()) {
        const AVCodec* named = avcodec_find_decoder_by_name(name.c_str());
        if (named == nullptr) {
            fail(error_no_decoder, "md::decoder_t::decoder_t - no codec with name: " + shown_name);
            return false;
        }
        id = int32_t(named->id);
    } else {
        fail(error_wrong_description, "md::decoder_t::decoder_t wrong format description for the decoder, it's unspecified");
        return false;
    }
    // The listener picks the decoder of a codec it decodes; the sender only
    // names the codec.
    if (!is_streamable_video_codec(id)) {
        fail(error_no_decoder, "md::decoder_t::decoder_t - the stream's codec " + video_codec_name(id) + " (id " +
                                   std::to_string(id) + ", name: " + shown_name + ") is not one listeners decode");
        return false;
    }
    codec = find_video_decoder(id);
    if (codec == nullptr || codec->type != AVMEDIA_TYPE_VIDEO) {
        fail(error_no_decoder, "md::decoder_t::decoder_t - no codec with name: " + shown_name);
        return false;
    }
    codec_context = avcodec_alloc_context3(codec);
    if (codec_context == nullptr) {
        fail(error_no_codec_context,
             std::string("md::decoder_t::decoder_t failure to create codec context for codec: ") + codec->name);
        return false;
    }
    if (const auto it = d.find("extradata"); it != d.end()) {
        // av_mallocz adds zeroed padding of AV_INPUT_BUFFER_PADDING_SIZE past the data, as
        // FFmpeg's bitstream readers require. The codec context owns the buffer from here on and
        // frees it with the context.
        const std::vector<uint8_t> bytes = shared::base64_decode_bytes(it->get<std::string>());
        auto* buffer = static_cast<uint8_t*>(av_mallocz(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (buffer == nullptr) {
            last_error = AVERROR(ENOMEM);
            return false;
        }
        if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
        codec_context->extradata = buffer;
        codec_context->extradata_size = int(bytes.size());
    }
    if (const auto it = d.find("coded_side_data"); it != d.end()) {
        for (const auto& e : *it) {
            const std::vector<uint8_t> bytes = shared::base64_decode_bytes(e["data"].get<std::string>());
            // At least one byte is allocated, so an empty entry still gets a buffer to hand over.
            void* buffer = av_malloc(std::max<size_t>(bytes.size(), 1));
            if (buffer == nullptr) {
                last_error = AVERROR(ENOMEM);
                return false;
            }
            if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
            const int32_t type = shared::json_integer<int32_t>(e["type"], "type");
            // On success the context's side-data list owns the buffer; on failure it is freed
            // here.
            if (compat::packet_side_data_add(&codec_context->coded_side_data, &codec_context->nb_coded_side_data, type,
                                             buffer, bytes.size()) == nullptr) {
                av_free(buffer);
                last_error = AVERROR(ENOMEM);
                return false;
            }
        }
    }
    // Within their ranges: `description_problem` checked them.
    codec_context->codec_tag = shared::json_integer<uint32_t>(d["codec_tag"], "codec_tag");
    codec_context->bit_rate = shared::json_integer<int64_t>(d["bitrate"], "bitrate");
    codec_context->profile = shared::json_integer<int32_t>(d["profile"], "profile");
    codec_context->level = shared::json_integer<int32_t>(d["level"], "level");
    // The callbacks and limits must be in place before `avcodec_open2`.
    prepare_codec_context();
    const int r = avcodec_open2(codec_context, codec, nullptr);
    if (r < 0) {
        last_error = r;
        lgr_log(lgr_area_video, lgr_lod_err,
                "md::decoder_t::decoder_t avcodec_open2 failed with error: %d, which says: %s, codec is: %s", r,
                av_error_text(r).c_str(), codec->name);
        return false;
    }
    fill_view_parameters();
    return true;
}

void decoder_impl_t::delayed_init()
{
    // A bare codec description was opened in `init`, so there is nothing left to set up.
    if (format_context == nullptr) {
        initialised = true;
        return;
    }
    int r = 0;
    if (!input_opened) {
        // The empty URL is read through the custom `pb` from the bytes queued so far. When this
        // open fails, FFmpeg frees the context and nulls `format_context`, so the destructor frees
        // only the I/O context.
        r = avformat_open_input(&format_context, "", input_format, nullptr);
        if (r < 0) {
            initialised = true;
            last_error = r;
            lgr_log(lgr_area_video, lgr_lod_err,
                    "md::decoder_t::delayed_init avformat_open_input failed with error: %d, which says: %s", r,
                    av_error_text(r).c_str());
            return;
        }
        input_opened = true;
        // The open read every byte there was; the chunks to come go on.
        format_context->pb->eof_reached = 0;
    }
    const AVStream* stream = nullptr;
    // The first video stream is taken; packets of every other stream are dropped in
    // `parse_packet`.
    for (unsigned i = 0; i < format_context->nb_streams; ++i) {
        if (format_context->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            stream = format_context->streams[i];
            break;
        }
    }
    if (stream == nullptr) {
        // A listener may join mid-way, between the tables that name the
        // streams, or get a first chunk too short to hold them: the demuxer
        // reads on and the streams are looked for again after every
        // packet and chunk, up to `max_stream_search_bytes` of the stream.
        if (searched_bytes <= max_stream_search_bytes) return;
        initialised = true;
        own_error = error_no_video_track;
        lgr_log(lgr_area_video, lgr_lod_err, "md::decoder_t::delayed_init video track not found in the stream");
        return;
    }
    // Set before the steps that can fail, so `delayed_init` is not run again; from here on,
    // failures show only through the error codes.
    initialised = true;
    video_stream_index = stream->index;
    if (!is_streamable_video_codec(stream->codecpar->codec_id)) {
        fail(error_no_decoder, "md::decoder_t::delayed_init - the stream's codec " +
                                   video_codec_name(stream->codecpar->codec_id) + " is not one listeners decode");
        return;
    }
    codec = find_video_decoder(stream->codecpar->codec_id);
    if (codec == nullptr) {
        fail(error_no_decoder,
             "md::decoder_t::delayed_init - no codec with id: " + std::to_string(int(stream->codecpar->codec_id)));
        return;
    }
    codec_context = avcodec_alloc_context3(codec);
    if (codec_context == nullptr) {
        fail(error_no_codec_context,
             std::string("md::decoder_t::delayed_init failure to create codec context for codec: ") + codec->name);
        return;
    }
    r = avcodec_parameters_to_context(codec_context, stream->codecpar);
    // The stream's side data go to the codec context as well; a failed copy counts as ENOMEM.
    if (r >= 0 && !compat::copy_stream_side_data(codec_context, stream)) r = AVERROR(ENOMEM);
    if (r < 0) {
        last_error = r;
        lgr_log(lgr_area_video, lgr_lod_msg,
                "md::decoder_t::delayed_init, avcodec_parameters_to_context failed, error code: %d, error message: %s",
                r, av_error_text(r).c_str());
        return;
    }
    // Packet timestamps are in the stream's time base, and the decoder is told so.
    codec_context->pkt_timebase = stream->time_base;
    prepare_codec_context();
    r = avcodec_open2(codec_context, codec, nullptr);
    if (r < 0) {
        last_error = r;
        lgr_log(lgr_area_video, lgr_lod_err,
                "md::decoder_t::delayed_init avcodec_open2 failed with error: %d, which says: %s, codec is: %s", r,
                av_error_text(r).c_str(), codec->name);
    }
    fill_view_parameters();
}

int32_t decoder_impl_t::parse_packet(const uint8_t* bytes, size_t size)
{
    // Once an error is recorded, every later call returns `decoder_error` until `init` builds a
    // new impl.
    if (in_error()) return decoder_error;
    const bool container = format_context != nullptr;
    // Container bytes are copied because the demuxer reads them later through `read_cb`; bare
    // packets are decoded straight from the caller's bytes during this call.
    if (container && size > 0) byte_queue.insert(byte_queue.end(), bytes, bytes + size);
    if (!initialised) {
        // Only bytes given before the video stream is found count toward the search limit.
        searched_bytes += size;
        delayed_init();
        if (in_error()) return decoder_error;
    }
    if (!container) {
        // AVPacket sizes are int, so a larger chunk is refused.
        if (size > size_t(INT32_MAX)) return decoder_error;
        AVPacket* p = packet->packet;
        // The packet borrows the caller's bytes with no buffer reference; the fields are cleared
        // afterwards, so the reused holder never points at them.
        p->data = const_cast<uint8_t*>(bytes);
        p->size = int(size);
        const int32_t status = decode(p);
        p->data = nullptr;
        p->size = 0;
        return status;
    }
    // A container chunk may complete several packets: they are decoded until
    // a picture comes out or the bytes hold no whole packet, so the pictures
    // do not fall ever further behind the bytes.
    for (;;) {
        AVPacket* p = packet->packet;
        // Reads through `read_cb` from the queued bytes and fills the reused packet holder.
        const int r = av_read_frame(format_context, p);
        if (r == AVERROR_EOF) {
            // The bytes so far hold no whole packet; the next chunk goes on.
            format_context->pb->eof_reached = 0;
            return decoder_need_more;
        }
        if (r < 0) {
            lgr_log(lgr_area_video, lgr_lod_msg, "md::decoder_t::parse_packet, av_read_frame returned: %d what means: %s",
                    r, av_error_text(r).c_str());
            // The flag is cleared here too, so a later chunk can still be read after a demuxer
            // error.
            format_context->pb->eof_reached = 0;
            return decoder_error;
        }
        if (!initialised) {
            // The packet may have come after the tables that name the video.
            delayed_init();
            if (in_error()) {
                av_packet_unref(p);
                return decoder_error;
            }
        }
        // `video_stream_index` is -1 until the stream is found, so every packet read while
        // searching is dropped.
        if (p->stream_index != video_stream_index) {
            av_packet_unref(p);  // another stream of the container
            continue;
        }
        const int32_t status = decode(p);
        av_packet_unref(p);
        // Example: a chunk that completes three packets, where the decoder yields a picture after
        // the second, returns after two. The third stays with the demuxer for the next call.
        if (status != decoder_need_more) return status;
    }
}

int32_t decoder_impl_t::decode(AVPacket* p)
{
    // The previous picture is released, so the frame returned by `current_frame` is valid only
    // until the next chunk.
    if (frame->has_data) av_frame_unref(frame->frame);
    frame->has_data = false;
    const int s = avcodec_send_packet(codec_context, p);
    // EAGAIN from sending is not treated as an error; the receive below still runs.
    if (s != 0 && s != AVERROR(EAGAIN)) {
        lgr_log(lgr_area_video, lgr_lod_msg, "md::decoder_t::parse_packet, avcodec_send_packet returned: %d what means: %s",
                s, av_error_text(s).c_str());
        return decoder_error;
    }
    // One receive per packet; a second picture ready in the decoder waits for the next call.
    const int r = avcodec_receive_frame(codec_context, frame->frame);
    if (r == AVERROR(EAGAIN)) return decoder_need_more;
    if (r == 0) {
        // The display matrix is applied to the view parameters only once, at the first decoded
        // picture.
        if (!display_matrix_applied) {
            display_matrix_applied = true;
            apply_display_matrix(*view_parameters, codec_context);
        }
        frame->has_data = true;
        return decoder_frame_ready;
    }
    lgr_log(lgr_area_video, lgr_lod_msg, "md::decoder_t::parse_packet, avcodec_receive_frame returned: %d what means: %s",
            r, av_error_text(r).c_str());
    // Any other receive result flushes the decoder, dropping the pictures it holds, and counts as
    // an error for this chunk.
    avcodec_flush_buffers(codec_context);
    return decoder_error;
}

void decoder_impl_t::fill_view_parameters()
{
    // The codec parameters are copied only when the view parameters have a block for them; the
    // time base is always set.
    if (view_parameters->codec_parameters != nullptr)
        avcodec_parameters_from_context(view_parameters->codec_parameters, codec_context);
    view_parameters->time_base = time_base();
}

time_base_t decoder_impl_t::time_base() const
{
    // Order: the container stream's time base, then the description's "time_base" when both parts
    // are positive int32 values (e.g. {"num": 1, "den": 90000} gives 1/90000), else 1/1000000 with
    // a log line.
    if (format_context != nullptr && video_stream_index >= 0) {
        const AVRational tb = format_context->streams[video_stream_index]->time_base;
        return {tb.num, tb.den};
    }
    if (const auto it = description.find("time_base"); it != description.end() && it->is_object()) {
        const auto num = it->find("num");
        const auto den = it->find("den");
        if (num != it->end() && den != it->end() && num->is_number_integer() && den->is_number_integer()) {
            const int64_t n = num->get<int64_t>();
            const int64_t m = den->get<int64_t>();
            if (n > 0 && m > 0 && n <= INT32_MAX && m <= INT32_MAX) return {int32_t(n), int32_t(m)};
        }
    }
    lgr_log(lgr_area_video, lgr_lod_err,
            "video_decoder, time_base is unknown we will assume ffmpeg internal deafault i.e. AV_TIME_BASE_Q == "
            "1/1000000");
    return {1, 1000000};
}

// The facade.

decoder_t::decoder_t(const nlohmann::json& description) { init(description); }

bool decoder_t::init(const nlohmann::json& description)
{
    // The old impl and its FFmpeg contexts are released before the new one is built. Every failing
    // path of the new init sets `own_error` or `last_error`, so `has_error` reports it; the
    // constructor ignores the result.
    impl_.reset();
    impl_ = std::make_shared<decoder_impl_t>();
    return impl_->init(description);
}

// With no impl, `parse_packet` answers `decoder_error`, while `has_error` is false and
// `error_code` is 0.
void decoder_t::reset() { impl_.reset(); }

int32_t decoder_t::parse_packet(const uint8_t* bytes, size_t size)
{
    if (!impl_) return decoder_error;
    return impl_->parse_packet(bytes, size);
}

// The same frame object is returned for every picture; its contents change with each
// `parse_packet` call.
std::shared_ptr<frame_t> decoder_t::current_frame() const { return impl_ ? impl_->frame : nullptr; }

std::shared_ptr<video_view_parameters_t> decoder_t::view_parameters() const
{
    return impl_ ? impl_->view_parameters : nullptr;
}

void decoder_t::flush()
{
    if (impl_ && impl_->codec_context != nullptr) avcodec_flush_buffers(impl_->codec_context);
}

bool decoder_t::is_open() const
{
    // Open only with no recorded error and a codec context FFmpeg reports as opened.
    return impl_ && !impl_->in_error() && impl_->codec_context != nullptr && avcodec_is_open(impl_->codec_context) != 0;
}

bool decoder_t::has_error() const { return impl_ && impl_->in_error(); }

int32_t decoder_t::error_code() const
{
    if (!impl_) return 0;
    // The decoder's own code takes precedence over an FFmpeg one.
    return impl_->own_error != 0 ? impl_->own_error : impl_->last_error;
}

std::string decoder_t::error_text() const
{
    if (!impl_) return std::string();
    if (!impl_->error_text.empty()) return impl_->error_text;
    // The stored text comes first; otherwise the FFmpeg code's description, or empty when there is
    // no error.
    return impl_->last_error != 0 ? av_error_text(impl_->last_error) : std::string();
}

}  // namespace md
