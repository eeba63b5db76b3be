// The reader's video format description and cooked packets, and the
// receiving side's video decoder fed from them, on files the ffmpeg program
// makes: codec and container streams, hostile descriptions, damaged
// packets, a size change mid-stream, an oversized picture and a fuzz run.
#include "media/media_file_reader.h"
#include "media/video_decoder.h"
#include "media_test_files.h"
#include "support/captured_log.h"
#include "support/test_seed.h"
#include "foundation/text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <limits>
#include <iterator>
#include <random>

#include <sys/inotify.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/display.h>
}

using namespace media_test;
using nlohmann::json;

namespace {

// Makes an H.264 file from the testsrc pattern at 25 frames a second. It has a key frame every 5
// frames (-g 5) and yuv420p pixels; `extra` arguments are appended to the ffmpeg command. One
// second gives 25 packets.
std::string make_h264_mp4(const std::string& name, const std::string& size = "64x48", double seconds = 1.0,
                          const std::vector<std::string>& extra = {})
{
    return make_file(name, lavfi("testsrc=size=" + size + ":rate=25:duration=" + std::to_string(seconds)) +
                               std::vector<std::string>{"-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "5"} + extra);
}

// The same pattern and encoding, written as an MPEG transport stream whose raw bytes can be fed to
// a decoder as a network stream would be.
std::string make_h264_ts(const std::string& name, const std::string& size, double seconds = 1.0)
{
    return make_file(name, lavfi("testsrc=size=" + size + ":rate=25:duration=" + std::to_string(seconds)) +
                               std::vector<std::string>{"-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "5", "-f",
                                                        "mpegts"});
}

std::vector<uint8_t> file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as no bytes, which callers check with empty().
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The file's video packets as the transmitter would send them.
std::vector<std::shared_ptr<md::cooked_packet_t>> cooked_packets_of(md::file_reader_t& reader)
{
    std::vector<std::shared_ptr<md::cooked_packet_t>> out;
    for (;;) {
        // A packet without data, or one of size zero, marks the end of the file's video.
        auto p = reader.next_video_packet(true);
        if (!p->has_data || p->packet->size == 0) break;
        // Each packet pushed is popped back out right away, so the cooked packets keep the file's
        // order.
        reader.push_cooked_packet(p);
        while (auto c = reader.pop_cooked_packet()) out.push_back(c);
    }
    return out;
}

// Feeds every packet (then empty chunks to drain what the decoder holds
// back) and counts the pictures and errors.
struct feed_result_t {
    int frames = 0;
    int errors = 0;
    // Filled only when a status says a picture is ready, so sizes.size() equals frames.
    std::vector<std::pair<int, int>> sizes;  // {width, height} of each picture
};

// Only one status is taken per chunk, so at most one picture per chunk is counted; pictures the
// decoder still holds after the last chunk are not counted.
feed_result_t feed(md::decoder_t& d, const std::vector<std::vector<uint8_t>>& chunks)
{
    feed_result_t r;
    auto take = [&](int32_t status) {
        if (status == md::decoder_frame_ready) {
            ++r.frames;
            const auto f = d.current_frame();
            r.sizes.emplace_back(f->frame->width, f->frame->height);
        } else if (status == md::decoder_error) {
            ++r.errors;
        }
    };
    // Each chunk's status is handled before the next chunk is fed, since current_frame describes
    // only the latest picture.
    for (const auto& c : chunks) take(d.parse_packet(c.data(), c.size()));
    return r;
}

// Feeds the chunks of a container stream, taking out every picture each
// one completes (an empty chunk takes out what the bytes so far hold).
struct drained_t {
    int pictures = 0;
    int errors = 0;  // chunks whose last status was an error
};

// After a chunk completes a picture, it asks again with an empty chunk until no picture is ready,
// so several pictures finished by one chunk are all counted. The guard of 100 stops a decoder that
// keeps answering ready.
drained_t drain(md::decoder_t& d, const std::vector<std::vector<uint8_t>>& chunks)
{
    drained_t r;
    for (const auto& c : chunks) {
        int32_t s = d.parse_packet(c.data(), c.size());
        for (int guard = 0; s == md::decoder_frame_ready && guard < 100; ++guard) {
            ++r.pictures;
            s = d.parse_packet(nullptr, 0);
        }
        // Only the final status of a chunk counts as an error, so an error in the middle of
        // draining is not counted.
        if (s == md::decoder_error) ++r.errors;
    }
    return r;
}

std::vector<std::vector<uint8_t>> data_of(const std::vector<std::shared_ptr<md::cooked_packet_t>>& packets)
{
    std::vector<std::vector<uint8_t>> out;
    for (const auto& p : packets) out.push_back(p->bytes);
    return out;
}

// Splits bytes into pieces of `chunk` bytes, with the last one shorter. For example, 2000 bytes at
// 188·7 = 1316 give 1316 and 684; no bytes give no pieces.
std::vector<std::vector<uint8_t>> chunks_of(const std::vector<uint8_t>& bytes, size_t chunk)
{
    std::vector<std::vector<uint8_t>> out;
    for (size_t i = 0; i < bytes.size(); i += chunk)
        out.emplace_back(bytes.begin() + std::ptrdiff_t(i), bytes.begin() + std::ptrdiff_t(std::min(bytes.size(), i + chunk)));
    return out;
}

// The smallest H.264 description a listener accepts, naming the codec by id and by name with a
// 1/90000 time base and no size or extradata. The tests below add keys to it or take keys out.
json h264_description()
{
    return json{{"ffmpeg_codec_id", int(AV_CODEC_ID_H264)},
                {"codec_name", "h264"},
                {"codec_tag", 0},
                {"bitrate", 0},
                {"profile", 100},
                {"level", 40},
                {"time_base", {{"num", 1}, {"den", 90000}}}};
}

}  // namespace

TEST(video_description, an_h264_file_describes_its_codec_time_base_and_extradata)
{
    md::file_reader_t reader;
    // The track timescale becomes the stream's time base, and the description must pass it on as
    // 1/12800.
    ASSERT_TRUE(reader.open(make_h264_mp4("desc.mp4", "64x48", 1.0, {"-video_track_timescale", "12800"}), 0));
    const json d = reader.video_format_description();
    ASSERT_TRUE(d.is_object());
    EXPECT_EQ(d["ffmpeg_codec_id"], 27);
    EXPECT_EQ(d["codec_name"], "h264");
    EXPECT_EQ(d["time_base"], (json{{"num", 1}, {"den", 12800}}));
    EXPECT_EQ(d["width"], 64);
    EXPECT_EQ(d["height"], 48);
    EXPECT_EQ(d["pixel_format"], "yuv420p");
    EXPECT_EQ(d["framerate"], (json{{"num", 25}, {"den", 1}}));
    // A plain file has no timecode tag, and a file reader describes a codec stream, not a
    // container.
    EXPECT_FALSE(d.contains("start_timecode"));
    EXPECT_FALSE(d.contains("container"));
    // The avcC record: version 1, then the profile byte of the SPS.
    ASSERT_TRUE(d["extradata"].is_string());
    const std::string extradata = shared::base64_decode(d["extradata"].get<std::string>());
    ASSERT_GT(extradata.size(), 6u);
    EXPECT_EQ(uint8_t(extradata[0]), 1);
    // Byte 1 of the avcC record is the SPS profile, so it must equal the description's own profile
    // field.
    EXPECT_EQ(uint8_t(extradata[1]), uint8_t(d["profile"].get<int>()));
    // These keys must be present even when their values say nothing is known.
    for (const char* key : {"codec_long_name", "codec_tag", "bitrate", "colorspace", "transfer_function",
                            "bits_per_coded_sample", "sample_aspect_ratio", "level", "nb_frames"})
        EXPECT_TRUE(d.contains(key)) << key;
    EXPECT_TRUE(d.contains("duration_ts"));
}

TEST(video_description, a_timecode_entry_of_any_case_is_kept_with_its_separator)
{
    // Matroska writes the tag as "TIMECODE".
    md::file_reader_t reader;
    ASSERT_TRUE(reader.open(make_h264_mp4("tc.mkv", "64x48", 1.0, {"-metadata", "timecode=01:00:00;00"}), 0));
    EXPECT_TRUE(reader.has_start_timecode());
    // The separator is kept as written; a ";" is not normalised to ":".
    EXPECT_EQ(reader.start_timecode(), "01:00:00;00");
    EXPECT_EQ(reader.video_format_description()["start_timecode"], "01:00:00;00");

    md::file_reader_t plain;
    ASSERT_TRUE(plain.open(make_h264_mp4("plain.mp4"), 0));
    EXPECT_FALSE(plain.has_start_timecode());
    // Without a tag, has_start_timecode is false while start_timecode still gives an all-zero
    // timecode.
    EXPECT_EQ(plain.start_timecode(), "00:00:00:00");
}

TEST(video_description, a_file_without_video_and_an_empty_reader_describe_nothing)
{
    md::file_reader_t audio;
    ASSERT_TRUE(audio.open(make_file("audio_only.wav", lavfi(tone_source(440, 48000, 1, 0.5))), 0));
    // A file without video and a reader never opened both give a null description rather than an
    // empty object.
    EXPECT_TRUE(audio.video_format_description().is_null());
    md::file_reader_t empty;
    EXPECT_TRUE(empty.video_format_description().is_null());
    EXPECT_EQ(empty.pop_cooked_packet(), nullptr);
}

TEST(video_description, cooked_packets_come_back_in_order_with_their_bytes_and_key_flag)
{
    md::file_reader_t reader;
    ASSERT_TRUE(reader.open(make_h264_mp4("cooked.mp4"), 0));
    // The queue starts empty, before any packet is pushed.
    EXPECT_EQ(reader.pop_cooked_packet(), nullptr);
    auto first = reader.next_video_packet(true);
    auto second = reader.next_video_packet(true);
    ASSERT_TRUE(first->has_data && second->has_data);
    reader.push_cooked_packet(first);
    reader.push_cooked_packet(second);
    reader.push_cooked_packet(std::make_shared<md::packet_t>());  // no data: not queued
    auto a = reader.pop_cooked_packet();
    auto b = reader.pop_cooked_packet();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(reader.pop_cooked_packet(), nullptr);
    // The cooked bytes equal the packet's payload, in push order.
    EXPECT_EQ(a->bytes, std::vector<uint8_t>(first->packet->data, first->packet->data + first->packet->size));
    EXPECT_EQ(b->bytes, std::vector<uint8_t>(second->packet->data, second->packet->data + second->packet->size));
    // With a key frame every 5 frames, the first packet is a key frame and the second is not.
    EXPECT_TRUE(a->key_frame);
    EXPECT_FALSE(b->key_frame);
}

TEST(video_decoder, a_sent_description_and_its_packets_decode_every_picture)
{
    md::file_reader_t reader;
    // -bf 0 turns off B-frames, so the decoder holds nothing back and each packet gives its
    // picture at once.
    ASSERT_TRUE(reader.open(make_h264_mp4("send.mp4", "64x48", 1.0, {"-bf", "0"}), 0));
    const json d = reader.video_format_description();
    const auto packets = cooked_packets_of(reader);
    ASSERT_EQ(packets.size(), 25u);

    md::decoder_t decoder(d);
    ASSERT_TRUE(decoder.is_valid());
    ASSERT_FALSE(decoder.has_error()) << decoder.error_text();
    // A codec description opens the decoder during construction; a container description waits for
    // the stream's bytes.
    EXPECT_TRUE(decoder.is_open()) << "a codec's decoder opens with its description";
    const auto r = feed(decoder, data_of(packets));
    EXPECT_EQ(r.errors, 0);
    EXPECT_EQ(r.frames, 25);  // without B-frames nothing is held back
    EXPECT_EQ(r.sizes.front(), std::make_pair(64, 48));
    const auto vp = decoder.view_parameters();
    // The view's time base is taken from the description, not from the decoded pictures.
    EXPECT_EQ(vp->time_base.num, d["time_base"]["num"].get<int>());
    EXPECT_EQ(vp->time_base.den, d["time_base"]["den"].get<int>());
    // The display size comes from the decoded 64x48 picture.
    EXPECT_EQ(vp->display_width, 64.0f);
    EXPECT_EQ(vp->display_height, 48.0f);
}

// Without time_base in the description, the decoder falls back to 1/1000000 and logs the gap
// exactly once.
TEST(video_decoder, the_time_base_comes_from_the_description_or_falls_back_with_a_log_line)
{
    {
        md::decoder_t d(h264_description());
        ASSERT_FALSE(d.has_error()) << d.error_text();
        EXPECT_EQ(d.view_parameters()->time_base.num, 1);
        EXPECT_EQ(d.view_parameters()->time_base.den, 90000);
    }
    test::captured_log_t log;
    json no_tb = h264_description();
    no_tb.erase("time_base");
    md::decoder_t d(no_tb);
    ASSERT_FALSE(d.has_error());
    EXPECT_EQ(d.view_parameters()->time_base.den, 1000000);
    EXPECT_EQ(log.count("time_base is unknown"), 1u);
}

TEST(video_decoder, a_container_stream_opens_with_its_first_bytes_and_decodes_in_pieces)
{
    const auto bytes = file_bytes(make_h264_ts("stream.ts", "64x48"));
    ASSERT_FALSE(bytes.empty());
    md::decoder_t decoder(json{{"container", "mpegts"}});
    ASSERT_FALSE(decoder.has_error()) << decoder.error_text();
    // A container decoder cannot open until the stream's own tables name its video.
    EXPECT_FALSE(decoder.is_open()) << "open before its video was found";
    // The first chunk must hold the stream's tables; then seven transport
    // packets a chunk, as on the network. An empty chunk takes out what the
    // bytes so far hold.
    auto chunks = chunks_of(std::vector<uint8_t>(bytes.begin() + 188 * 14, bytes.end()), 188 * 7);
    chunks.insert(chunks.begin(), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 188 * 14));
    // Draining the first chunk alone is enough to open, since it holds the tables.
    drained_t r = drain(decoder, {chunks.front()});
    EXPECT_TRUE(decoder.is_open()) << "its tables name the video";
    const drained_t rest = drain(decoder, std::vector<std::vector<uint8_t>>(chunks.begin() + 1, chunks.end()));
    r.pictures += rest.pictures;
    r.errors += rest.errors;
    EXPECT_EQ(r.errors, 0);
    // The last packet waits for bytes that never come.
    EXPECT_GE(r.pictures, 23);
    // The time base comes from the transport stream itself, 1/90000, because no codec description
    // gave one.
    EXPECT_EQ(decoder.view_parameters()->time_base.den, 90000);
}

// A listener that joins a container stream may get first bytes that do not
// name its streams: none at all, too few, or bytes from between two of the
// tables that name them. The stream is read on for them, as a player joining
// a broadcast does, and its pictures come: as many as when the first chunk
// holds the tables, or one group of pictures fewer for a listener that
// joined later.
TEST(video_decoder, a_container_stream_whose_first_chunk_names_no_stream_is_read_on_for_it)
{
    const auto bytes = file_bytes(make_h264_ts("join.ts", "64x48"));
    // Enough bytes for every join point below, up to 188·3 plus a chunk of 188·7.
    ASSERT_GT(bytes.size(), 188u * 20);
    // Seven transport packets a chunk from where the listener joined, the
    // first chunk cut to `first` bytes (and the rest of it sent next).
    const auto pictures_of = [&](size_t from, size_t first) {
        // A fresh decoder for each join, so no state carries from one case to the next.
        md::decoder_t decoder(json{{"container", "mpegts"}});
        const auto at = bytes.begin() + std::ptrdiff_t(from);
        auto chunks = chunks_of(std::vector<uint8_t>(at, bytes.end()), 188 * 7);
        // The first `first` bytes become a chunk of their own and the rest of that chunk follows.
        // With first = 100 the chunks run 100, 1216, 1316 and so on. With first = 188·7 an empty
        // chunk follows, which just asks for more pictures.
        chunks.front().erase(chunks.front().begin(), chunks.front().begin() + std::ptrdiff_t(first));
        chunks.insert(chunks.begin(), std::vector<uint8_t>(at, at + std::ptrdiff_t(first)));
        const int pictures = drain(decoder, chunks).pictures;
        EXPECT_FALSE(decoder.has_error()) << decoder.error_text();
        return pictures;
    };
    const int with_tables = pictures_of(0, 188 * 7);
    // This baseline bounds every later case, so it must itself give most of the 25 pictures.
    ASSERT_GE(with_tables, 15);
    struct case_t {
        const char* what;
        size_t from;  // where in the stream the listener joined
        size_t first;
        // One group of pictures is 5 frames, the most a listener joining 3 transport packets late
        // may miss.
        int fewer;  // pictures fewer than with the tables first, at most
    };
    const std::vector<case_t> cases = {
        {"an empty first chunk", 0, 0, 0},
        {"less than a transport packet", 0, 100, 0},
        {"one transport packet, no table", 0, 188, 0},
        {"joined after the first tables", 188 * 3, 188 * 7, 5},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        test::captured_log_t log;
        EXPECT_GE(pictures_of(c.from, c.first), with_tables - c.fewer);
        // Reading on for the tables must not reach the give-up path or its log line.
        EXPECT_EQ(log.count("video track not found"), 0u) << log.text();
    }
}

// Bytes that never name a video stream are read up to the bound, then given
// up with one log line; every later chunk is refused.
TEST(video_decoder, a_container_stream_that_names_no_video_is_given_up_after_the_bound)
{
    test::captured_log_t log;
    md::decoder_t decoder(json{{"container", "mpegts"}});
    // Zeros carry no transport packet sync, so no table is ever found in them.
    const std::vector<uint8_t> chunk(64 * 1024, 0);
    size_t fed = 0;
    // Feeds whole chunks while the total stays within max_stream_search_bytes. Inside the bound
    // the decoder neither errors nor opens.
    while (fed + chunk.size() <= md::max_stream_search_bytes) {
        decoder.parse_packet(chunk.data(), chunk.size());
        fed += chunk.size();
        ASSERT_FALSE(decoder.has_error()) << fed;
        ASSERT_FALSE(decoder.is_open()) << fed;
    }
    // The next chunk takes the total past the bound, and the decoder gives up with an error.
    EXPECT_EQ(decoder.parse_packet(chunk.data(), chunk.size()), md::decoder_error);
    EXPECT_TRUE(decoder.has_error());
    EXPECT_FALSE(decoder.is_open());
    // 0xff0000 is the code for a stream whose video was never found; the same code appears for the
    // playlist bytes further down.
    EXPECT_EQ(decoder.error_code(), 0xff0000);
    EXPECT_EQ(decoder.parse_packet(chunk.data(), chunk.size()), md::decoder_error);
    // The second refused chunk logs nothing more: one line for the give-up only.
    EXPECT_EQ(log.count("video track not found in the stream"), 1u);
}

TEST(video_decoder, a_size_change_mid_stream_gives_pictures_of_both_sizes)
{
    auto bytes = file_bytes(make_h264_ts("small.ts", "320x240"));
    const auto large = file_bytes(make_h264_ts("large.ts", "640x360"));
    ASSERT_FALSE(bytes.empty() || large.empty());
    bytes.insert(bytes.end(), large.begin(), large.end());
    md::decoder_t decoder(json{{"container", "mpegts"}});
    // feed, not drain, so the last picture of each part may go uncounted; only the presence of
    // both sizes is checked, and the last one counted must be large.
    const auto r = feed(decoder, chunks_of(bytes, 188 * 7));
    bool small_seen = false, large_seen = false;
    for (auto s : r.sizes) {
        small_seen = small_seen || s == std::make_pair(320, 240);
        large_seen = large_seen || s == std::make_pair(640, 360);
    }
    EXPECT_TRUE(small_seen);
    EXPECT_TRUE(large_seen);
    EXPECT_EQ(r.sizes.back(), std::make_pair(640, 360));
}

TEST(video_decoder, flipped_bytes_give_statuses_only_and_a_later_key_frame_decodes_again)
{
    md::file_reader_t reader;
    // Two seconds at 25 frames a second give 50 packets, with key frames at 0, 5, 10 and onwards.
    ASSERT_TRUE(reader.open(make_h264_mp4("flip.mp4", "64x48", 2.0, {"-bf", "0"}), 0));
    const json d = reader.video_format_description();
    const auto packets = cooked_packets_of(reader);
    ASSERT_EQ(packets.size(), 50u);
    // The seed comes from test::random_seed under this name, so the damaged bytes are fixed for a
    // given seed.
    std::mt19937 rng(test::random_seed("flipped bytes"));
    auto chunks = data_of(packets);
    // Packets 12 to 22 are damaged; 25 is a key frame (a group of 5).
    for (size_t i = 12; i <= 22; ++i)
        for (int k = 0; k < 8; ++k) chunks[i][rng() % chunks[i].size()] ^= uint8_t(1 + rng() % 255);
    md::decoder_t decoder(d);
    std::vector<int32_t> statuses;
    for (const auto& c : chunks) {
        const int32_t s = decoder.parse_packet(c.data(), c.size());
        // Only these three status values may come back, whatever the damage.
        EXPECT_TRUE(s == 0 || s == 1 || s == 4) << s;
        statuses.push_back(s);
    }
    // Damaged packets change statuses only; they leave the decoder out of its error state.
    EXPECT_FALSE(decoder.has_error());
    // From the key frame at 25 on, every packet must give a picture, so decoding recovers without
    // a reset.
    for (size_t i = 25; i < statuses.size(); ++i) EXPECT_EQ(statuses[i], md::decoder_frame_ready) << i;
}

TEST(video_decoder, a_picture_larger_than_the_limit_is_refused_before_it_is_made)
{
    // Motion JPEG pictures, one a frame: the codec of the streams that
    // most easily names any size.
    const std::string jpeg = make_file("huge.mjpeg", lavfi("color=c=red:size=8x8:duration=0.04") +
                                                         std::vector<std::string>{"-frames:v", "1", "-c:v", "mjpeg",
                                                                                  "-pix_fmt", "yuvj420p", "-f", "mjpeg"});
    auto bytes = file_bytes(jpeg);
    // The baseline frame header's height and width, big-endian: 60000 x 60000.
    size_t sof = 0;
    // Searches for the 0xFF 0xC0 frame header marker. The i + 9 bound keeps every byte written
    // below, up to sof + 8, inside the file.
    for (size_t i = 0; i + 9 < bytes.size() && sof == 0; ++i)
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) sof = i;
    ASSERT_GT(sof, 0u);
    // Height is at sof+5..6 and width at sof+7..8, each big-endian; 0xEA60 is written into both.
    for (size_t at : {sof + 5, sof + 7}) {
        bytes[at] = 0xEA;
        bytes[at + 1] = 0x60;
    }
    // An MJPEG description with no size, so the only size the decoder learns is the one in the
    // picture's header.
    json d{{"ffmpeg_codec_id", int(AV_CODEC_ID_MJPEG)}, {"codec_tag", 0}, {"bitrate", 0}, {"profile", 0}, {"level", 0}};
    md::decoder_t decoder(d);
    ASSERT_FALSE(decoder.has_error()) << decoder.error_text();
    // Refused during decoding, and no picture data is left behind.
    EXPECT_EQ(decoder.parse_packet(bytes.data(), bytes.size()), md::decoder_error);
    EXPECT_FALSE(decoder.current_frame()->has_data);

    // A picture that is wide but small in area is refused too.
    const std::string wide = make_file("wide.mjpeg", lavfi("color=c=red:size=9000x2:duration=0.04") +
                                                         std::vector<std::string>{"-frames:v", "1", "-c:v", "mjpeg",
                                                                                  "-pix_fmt", "yuvj420p", "-f", "mjpeg"});
    const auto wide_bytes = file_bytes(wide);
    ASSERT_FALSE(wide_bytes.empty());
    test::captured_log_t log;
    md::decoder_t second(d);
    EXPECT_EQ(second.parse_packet(wide_bytes.data(), wide_bytes.size()), md::decoder_error);
    // 9000 × 2 is only 18000 pixels, but one side passes 8192, so it is refused by the side limit
    // and logged once.
    EXPECT_EQ(log.count("larger than 8192 px on a side"), 1u);
}

TEST(video_decoder, a_turned_stream_swaps_the_display_size_with_its_first_picture)
{
    md::file_reader_t reader;
    ASSERT_TRUE(reader.open(make_h264_mp4("turn.mp4", "64x48", 0.4, {"-bf", "0"}), 0));
    json d = reader.video_format_description();
    int32_t matrix[9];
    // A 90-degree rotation as a 3x3 matrix of int32, 36 bytes, sent base64 in coded_side_data as a
    // sender would.
    av_display_rotation_set(matrix, 90);
    d["coded_side_data"] = json::array({{{"data", shared::base64_encode(matrix, 36)}, {"type", int(AV_PKT_DATA_DISPLAYMATRIX)}}});
    md::decoder_t decoder(d);
    ASSERT_FALSE(decoder.has_error()) << decoder.error_text();
    const auto r = feed(decoder, data_of(cooked_packets_of(reader)));
    ASSERT_GT(r.frames, 0);
    // The coded 64x48 picture is shown as 48x64 once the first picture has come.
    EXPECT_EQ(decoder.view_parameters()->display_width, 48.0f);
    EXPECT_EQ(decoder.view_parameters()->display_height, 64.0f);
}

namespace {

// A refused description, with the error code and the exact error text it must give.
struct hostile_case_t {
    const char* name;
    json description;
    int32_t code;
    std::string text;
};

std::vector<hostile_case_t> hostile_cases()
{
    // Shared text of every description refused as malformed (code 0xff0003).
    const std::string wrong = "md::decoder_t::decoder_t - wrong format description for the decoder";
    // Start from the valid H.264 description so that each case differs from it in one key only.
    auto with = [](const char* key, json value) {
        json d = h264_description();
        d[key] = std::move(value);
        return d;
    };
    auto without = [](const char* key) {
        json d = h264_description();
        d.erase(key);
        return d;
    };
    // The codec named only by its name, with the numeric id removed.
    auto named = [](const char* name) {
        json d = h264_description();
        d.erase("ffmpeg_codec_id");
        d["codec_name"] = name;
        return d;
    };
    // Seventeen entries of 3 bytes each: the count alone makes the description refused, not their
    // size.
    json many = json::array();
    for (int i = 0; i < 17; ++i) many.push_back({{"data", "AAAA"}, {"type", int(AV_PKT_DATA_DISPLAYMATRIX)}});
    // 800000 base64 characters decode to 600000 bytes: one such entry is under 1 MiB, two together
    // are over it.
    const json big_matrix = {{"data", std::string(800000, 'A')}, {"type", int(AV_PKT_DATA_DISPLAYMATRIX)}};
    // Codes seen below: 0xff0005 for containers without an allowed demuxer, 0xff0001 for a codec
    // not found or not streamed, and 0xff0003 for malformed or out-of-range fields. The extradata
    // case of (2^20)/3·4+8 base64 characters decodes to 1048581 bytes, just past 1 MiB.
    return {
        {"hls", {{"container", "hls"}}, 0xff0005, "No demuxer for container: hls"},
        {"concat", {{"container", "concat"}}, 0xff0005, "No demuxer for container: concat"},
        {"image2", {{"container", "image2"}}, 0xff0005, "No demuxer for container: image2"},
        {"unknown container", {{"container", "nosuchformat"}}, 0xff0005, "No demuxer for container: nosuchformat"},
        {"container not a string", {{"container", 5}}, 0xff0003, wrong},
        {"not an object", json::array({1, 2}), 0xff0003, wrong},
        {"no codec_tag", without("codec_tag"), 0xff0003, wrong},
        {"profile a string", with("profile", "100"), 0xff0003, wrong},
        {"extradata a number", with("extradata", 12), 0xff0003, wrong},
        {"extradata over 1 MiB", with("extradata", std::string((size_t(1) << 20) / 3 * 4 + 8, 'A')), 0xff0003, wrong},
        {"extradata bad base64", with("extradata", "AB$D"), 0xff0003, wrong},
        {"extradata cut base64", with("extradata", "ABCDE"), 0xff0003, wrong},
        {"side data not an array", with("coded_side_data", json::object()), 0xff0003, wrong},
        {"side data bad base64", with("coded_side_data", json::array({{{"data", "A=BC"}, {"type", 5}}})), 0xff0003,
         wrong},
        {"side data type a string", with("coded_side_data", json::array({{{"data", "AAAA"}, {"type", "5"}}})),
         0xff0003, wrong},
        {"17 side data entries", with("coded_side_data", many), 0xff0003, wrong},
        {"no codec id, no name",
         json{{"ffmpeg_codec_id", 999999}, {"codec_tag", 0}, {"bitrate", 0}, {"profile", 0}, {"level", 0}}, 0xff0001,
         "md::decoder_t::decoder_t - no codec with id: 999999 and name: "},
        {"unknown codec name",
         json{{"codec_name", "nosuchcodec"}, {"codec_tag", 0}, {"bitrate", 0}, {"profile", 0}, {"level", 0}}, 0xff0001,
         "md::decoder_t::decoder_t - no codec with name: nosuchcodec"},
        {"codec unspecified", json{{"codec_tag", 0}, {"bitrate", 0}, {"profile", 0}, {"level", 0}}, 0xff0003,
         "md::decoder_t::decoder_t wrong format description for the decoder, it's unspecified"},
        // Codecs FFmpeg decodes but streams do not carry, by id or by name.
        {"ffv1 by id", with("ffmpeg_codec_id", int(AV_CODEC_ID_FFV1)), 0xff0001,
         "md::decoder_t::decoder_t - the stream's codec ffv1 (id " + std::to_string(int(AV_CODEC_ID_FFV1)) +
             ", name: h264) is not one listeners decode"},
        {"png by id", with("ffmpeg_codec_id", int(AV_CODEC_ID_PNG)), 0xff0001,
         "md::decoder_t::decoder_t - the stream's codec png (id " + std::to_string(int(AV_CODEC_ID_PNG)) +
             ", name: h264) is not one listeners decode"},
        {"theora by name", named("theora"), 0xff0001,
         "md::decoder_t::decoder_t - the stream's codec theora (id " + std::to_string(int(AV_CODEC_ID_THEORA)) +
             ", name: theora) is not one listeners decode"},
        // Numbers outside their fields' ranges.
        {"bitrate 1e300", with("bitrate", 1e300), 0xff0003, wrong},
        {"bitrate negative", with("bitrate", -1), 0xff0003, wrong},
        {"profile 1e20", with("profile", 1e20), 0xff0003, wrong},
        {"level past int", with("level", 4294967296LL), 0xff0003, wrong},
        {"codec_tag 1e20", with("codec_tag", 1e20), 0xff0003, wrong},
        {"codec_tag past 32 bits", with("codec_tag", 4294967296LL), 0xff0003, wrong},
        {"codec_tag negative", with("codec_tag", -5), 0xff0003, wrong},
        {"codec id 1e300", with("ffmpeg_codec_id", 1e300), 0xff0003, wrong},
        {"codec id a string", with("ffmpeg_codec_id", "27"), 0xff0003, wrong},
        {"width over the largest picture", with("width", 8193), 0xff0003, wrong},
        {"height negative", with("height", -1), 0xff0003, wrong},
        {"height NaN-like text", with("height", "nan"), 0xff0003, wrong},
        {"time base denominator 1e300", with("time_base", {{"num", 1}, {"den", 1e300}}), 0xff0003, wrong},
        {"time base numerator negative", with("time_base", {{"num", -1}, {"den", 25}}), 0xff0003, wrong},
        {"time base not an object", with("time_base", 90000), 0xff0003, wrong},
        {"frame rate past int", with("framerate", {{"num", 4294967296LL}, {"den", 1}}), 0xff0003, wrong},
        {"aspect ratio 1e300", with("sample_aspect_ratio", {{"num", 1e300}, {"den", 1}}), 0xff0003, wrong},
        {"frame count negative", with("nb_frames", -2), 0xff0003, wrong},
        {"duration 1e300", with("duration_ts", 1e300), 0xff0003, wrong},
        {"bits per sample 1e9", with("bits_per_coded_sample", 1e9), 0xff0003, wrong},
        // Side data of kinds streams do not carry, or too much of it.
        {"side data type 1e300", with("coded_side_data", json::array({{{"data", "AAAA"}, {"type", 1e300}}})),
         0xff0003, wrong},
        {"side data type new extradata",
         with("coded_side_data", json::array({{{"data", "AAAA"}, {"type", int(AV_PKT_DATA_NEW_EXTRADATA)}}})), 0xff0003,
         wrong},
        {"side data type palette",
         with("coded_side_data", json::array({{{"data", "AAAA"}, {"type", int(AV_PKT_DATA_PALETTE)}}})), 0xff0003,
         wrong},
        {"side data over 1 MiB together", with("coded_side_data", json::array({big_matrix, big_matrix})), 0xff0003,
         wrong},
        // Past the side-data enumeration's range.
        {"side data type 64", with("coded_side_data", json::array({{{"data", "AAAA"}, {"type", 64}}})), 0xff0003,
         wrong},
        {"side data type 1000", with("coded_side_data", json::array({{{"data", "AAAA"}, {"type", 1000}}})), 0xff0003,
         wrong},
        {"side data type int32 max",
         with("coded_side_data", json::array({{{"data", "AAAA"}, {"type", std::numeric_limits<int32_t>::max()}}})),
         0xff0003, wrong},
    };
}

// Opens of anything in `dir` seen through inotify.
class open_watch_t {
public:
    // Non-blocking, so any() returns at once instead of waiting for an event.
    explicit open_watch_t(const std::string& dir) : fd_(inotify_init1(IN_NONBLOCK))
    {
        if (fd_ >= 0) inotify_add_watch(fd_, dir.c_str(), IN_OPEN | IN_ACCESS);
    }
    ~open_watch_t()
    {
        if (fd_ >= 0) close(fd_);
    }
    bool any()
    {
        char buffer[4096];
        // A read returns bytes only when an open or access event is queued; with nothing queued,
        // the non-blocking read returns −1.
        return read(fd_, buffer, sizeof buffer) > 0;
    }

private:
    int fd_;
};

}  // namespace

TEST(video_decoder, hostile_descriptions_are_refused_with_their_code_and_text_and_open_nothing)
{
    // A playlist and a concat script naming a file beside them: a demuxer
    // that followed them would open it.
    test::temp_dir_t dir;
    // A real file beside the inputs, so any demuxer that followed the playlist or the script would
    // show up as an open in the watched directory.
    const std::string target = dir.file("secret.ts");
    std::ofstream(target) << "secret";
    const std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nfile:" + target + "\n#EXT-X-ENDLIST\n";
    const std::string script = "ffconcat version 1.0\nfile '" + target + "'\n";
    for (const auto& c : hostile_cases()) {
        SCOPED_TRACE(c.name);
        test::captured_log_t log;
        // The watch starts before init, so opens during init as well as during parsing are seen.
        open_watch_t watch(dir.path());
        md::decoder_t d;
        EXPECT_FALSE(d.init(c.description));
        // A failed init still leaves a valid decoder object that reports its error.
        ASSERT_TRUE(d.is_valid());
        EXPECT_TRUE(d.has_error());
        EXPECT_EQ(d.error_code(), c.code);
        EXPECT_EQ(d.error_text(), c.text);
        EXPECT_GE(log.count("md::decoder_t"), 1u);
        // The playlist and concat script bytes are fed after the refusal; they must be refused
        // without being parsed.
        for (const std::string* input : {&playlist, &script})
            EXPECT_EQ(d.parse_packet(reinterpret_cast<const uint8_t*>(input->data()), input->size()), md::decoder_error);
        EXPECT_FALSE(watch.any());
    }
}

// The sender's names reach the log and the error text as bounded excerpts
// that show a NUL or a line break rather than ending or breaking the line.
TEST(video_decoder, a_senders_names_are_logged_as_bounded_excerpts)
{
    const std::string huge(1000000, 'x');
    // The excerpt keeps the first 200 characters and adds the full length in bytes.
    const std::string huge_shown = std::string(200, 'x') + "... (1000000 bytes)";
    auto codec = [](json fields) {
        json d{{"codec_tag", 0}, {"bitrate", 0}, {"profile", 0}, {"level", 0}};
        // update overwrites the base keys with the case's fields, so a case can replace codec_name
        // or add a codec id.
        d.update(fields);
        return d;
    };
    const struct {
        const char* name;
        json description;
        std::string shown;
    } cases[] = {
        {"huge unknown codec name", codec({{"codec_name", huge}}), "no codec with name: " + huge_shown},
        {"huge name beside an unknown id", codec({{"ffmpeg_codec_id", 999999}, {"codec_name", huge}}),
         "and name: " + huge_shown},
        {"huge name beside an id not streamed", codec({{"ffmpeg_codec_id", int(AV_CODEC_ID_FFV1)}, {"codec_name", huge}}),
         "name: " + huge_shown + ") is not one listeners decode"},
        {"codec name with a line break", codec({{"codec_name", "h264\nforged line"}}),
         "no codec with name: h264\\nforged line"},
        {"huge container", json{{"container", huge}}, "for container: " + huge_shown},
        {"container with a NUL", json{{"container", std::string("mpegts\0hls", 10)}}, "for container: mpegts\\0hls"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::captured_log_t log;
        md::decoder_t d;
        EXPECT_FALSE(d.init(c.description));
        const std::string text = log.text();
        // The full name must not reach the log: the excerpt appears in the log and the whole log
        // stays under 2000 characters.
        EXPECT_NE(text.find(c.shown), std::string::npos) << text.substr(0, 1000);
        EXPECT_LT(text.size(), 2000u);
        // An escaped line break adds no log line: there are exactly as many newlines as log lines
        // that name the decoder.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), log.count("md::decoder_t")) << text.substr(0, 1000);
        EXPECT_LT(d.error_text().size(), 400u);
    }
}

// What a sender may send: the listener opens its own software decoder for
// a codec streams carry, whichever decoder the sender names, and takes
// numbers at the edges of their ranges.
TEST(video_decoder, descriptions_within_the_limits_open_a_decoder_of_the_listeners_choice)
{
    struct good_case_t {
        const char* name;
        json description;
    };
    auto with = [](json d, const char* key, json value) {
        d[key] = std::move(value);
        return d;
    };
    json by_name = h264_description();
    by_name.erase("ffmpeg_codec_id");
    // 48 'A' characters decode to 36 zero bytes, the size of a 3x3 int32 display matrix.
    const json matrix = {{"data", std::string(48, 'A')}, {"type", int(AV_PKT_DATA_DISPLAYMATRIX)}};
    const std::vector<good_case_t> cases = {
        {"by id", h264_description()},
        {"by name", by_name},
        {"a hardware decoder's name", with(by_name, "codec_name", "h264_v4l2m2m")},
        {"another decoder's name", with(by_name, "codec_name", "h264_cuvid")},
        {"unknown profile and level", with(with(h264_description(), "profile", -99), "level", -99)},
        {"the largest numbers",
         with(with(with(h264_description(), "codec_tag", 4294967295LL), "bitrate", 1e18), "width", 8192)},
        {"whole numbers written as decimals", with(with(h264_description(), "bitrate", 64000.0), "profile", 100.0)},
        {"a display matrix", with(h264_description(), "coded_side_data", json::array({matrix}))},
        {"unknown fractions", with(h264_description(), "sample_aspect_ratio", {{"num", 0}, {"den", 1}})},
    };
    for (const good_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        md::decoder_t d;
        EXPECT_TRUE(d.init(c.description)) << d.error_text();
        EXPECT_FALSE(d.has_error());
    }
}

TEST(video_decoder, a_container_whose_codec_streams_do_not_carry_is_refused_with_its_first_bytes)
{
    // The vc2 encoder gives a Dirac stream in a transport stream, a codec the listener refuses
    // only once it has read the stream.
    const std::string path = make_file("vc2.ts", lavfi("testsrc=size=64x48:rate=25:duration=0.2") +
                                                     std::vector<std::string>{"-c:v", "vc2", "-f", "mpegts"});
    ASSERT_FALSE(path.empty());
    const auto bytes = file_bytes(path);
    test::captured_log_t log;
    md::decoder_t d(json{{"container", "mpegts"}});
    ASSERT_FALSE(d.has_error());
    // The whole file as one chunk, so the stream's tables arrive in the first parse.
    feed(d, chunks_of(bytes, bytes.size()));
    EXPECT_TRUE(d.has_error());
    EXPECT_EQ(d.error_code(), 0xff0001);
    // Reported from delayed_init, with the codec's name as found in the stream.
    EXPECT_EQ(d.error_text(), "md::decoder_t::delayed_init - the stream's codec dirac is not one listeners decode");
    EXPECT_EQ(log.count("is not one listeners decode"), 1u) << log.text();
}

TEST(video_decoder, an_allowed_container_follows_no_reference_in_its_bytes)
{
    // An mpegts stream whose bytes are HLS playlists: the demuxer finds no
    // stream in them, however many it reads, and nothing is opened.
    test::temp_dir_t dir;
    const std::string target = dir.file("other.ts");
    std::ofstream(target) << "other";
    const std::string playlist = "#EXTM3U\n#EXTINF:1,\nfile:" + target + "\n#EXT-X-ENDLIST\n";
    open_watch_t watch(dir.path());
    md::decoder_t d(json{{"container", "mpegts"}});
    ASSERT_FALSE(d.has_error());
    std::string chunk;
    while (chunk.size() < 64 * 1024) chunk += playlist;
    // Feeds chunks while the total so far is within the bound, which takes the total just past it.
    for (size_t fed = 0; fed <= md::max_stream_search_bytes; fed += chunk.size())
        d.parse_packet(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
    EXPECT_EQ(d.parse_packet(reinterpret_cast<const uint8_t*>(playlist.data()), playlist.size()), md::decoder_error);
    EXPECT_TRUE(d.has_error());
    // The same give-up code as for zeros: playlist text in an mpegts stream is only unnamed bytes.
    EXPECT_EQ(d.error_code(), 0xff0000);
    EXPECT_FALSE(watch.any());
}

TEST(video_decoder, after_an_error_every_chunk_is_refused_and_an_empty_decoder_refuses_too)
{
    // A description with only codec_tag fails during construction, leaving the decoder in its
    // error state.
    md::decoder_t d(json{{"codec_tag", 0}});
    ASSERT_TRUE(d.has_error());
    const uint8_t bytes[4] = {0, 0, 0, 1};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(d.parse_packet(bytes, sizeof bytes), md::decoder_error);
    EXPECT_FALSE(d.is_open());
    // A default decoder was never initialised, so it refuses every chunk and has no current frame.
    md::decoder_t empty;
    EXPECT_FALSE(empty.is_valid());
    EXPECT_FALSE(empty.is_open());
    EXPECT_EQ(empty.parse_packet(bytes, sizeof bytes), md::decoder_error);
    EXPECT_EQ(empty.current_frame(), nullptr);
    // reset returns an initialised decoder to the state of a default one.
    d.reset();
    EXPECT_FALSE(d.is_valid());
}

// Mutated descriptions and packets, a fixed number of rounds: whatever
// comes in, the decoder answers with a status and never crashes (the
// sanitizers watch).
TEST(video_decoder_fuzz, mutated_descriptions_and_packets_give_statuses_only)
{
    md::file_reader_t reader;
    ASSERT_TRUE(reader.open(make_h264_mp4("fuzz.mp4", "64x48", 1.0), 0));
    const json base = reader.video_format_description();
    const auto packets = data_of(cooked_packets_of(reader));
    const auto ts = file_bytes(make_h264_ts("fuzz.ts", "64x48", 0.4));
    ASSERT_FALSE(packets.empty() || ts.empty());
    std::mt19937 rng(test::random_seed("video decoder fuzz"));
    auto flip = [&](std::vector<uint8_t>& bytes, int count) {
        for (int k = 0; k < count && !bytes.empty(); ++k) bytes[rng() % bytes.size()] ^= uint8_t(1u << (rng() % 8));
    };
    // Values of wrong types and extreme sizes, put in place of any key.
    const std::vector<json> odd_values{nullptr, -1, 1e300, "x", json::array(), json::object(), INT64_MAX, true};
    // Every third round uses an mpegts container description with transport stream bytes; the rest
    // use the mp4's description with its packets.
    for (int round = 0; round < 150; ++round) {
        json d = base;
        if (round % 3 == 0) d = json{{"container", "mpegts"}};
        // Zero to two mutations: drop a key, replace its value with an odd one, or change one
        // character of a string value to a random 7-bit character.
        for (int m = int(rng() % 3); m > 0; --m) {
            auto it = d.begin();
            std::advance(it, std::ptrdiff_t(rng() % d.size()));
            const std::string key = it.key();
            switch (rng() % 3) {
            case 0: d.erase(key); break;
            case 1: d[key] = odd_values[rng() % odd_values.size()]; break;
            default:
                if (it->is_string()) {
                    std::string s = *it;
                    if (!s.empty()) s[rng() % s.size()] = char(rng() % 128);
                    d[key] = s;
                }
            }
            // An empty description would make the next rng() % d.size() a division by zero.
            if (d.empty()) break;
        }
        md::decoder_t decoder;
        // init's result is ignored; a refused description must still answer every chunk with a
        // status.
        decoder.init(d);
        if (round % 3 == 0) {
            auto bytes = ts;
            flip(bytes, int(rng() % 20));
            // Chunk sizes of 100 to 2099 bytes, not aligned to 188-byte transport packets.
            for (const auto& c : chunks_of(bytes, 100 + rng() % 2000)) {
                const int32_t s = decoder.parse_packet(c.data(), c.size());
                ASSERT_TRUE(s == 0 || s == 1 || s == 4);
            }
        } else {
            // Each packet is taken by value, so the damage does not carry into later rounds.
            for (auto p : packets) {
                flip(p, int(rng() % 4));
                // One packet in eight is cut to a random length, which may be zero.
                if (rng() % 8 == 0) p.resize(rng() % (p.size() + 1));
                const int32_t s = decoder.parse_packet(p.data(), p.size());
                ASSERT_TRUE(s == 0 || s == 1 || s == 4);
            }
        }
    }
}
