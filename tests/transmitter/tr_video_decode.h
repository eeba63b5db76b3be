// The video side of the end-to-end tests: a test file made by the `ffmpeg`
// program, the MD5 of each of its pictures as that program computes them,
// an independent libavcodec decode of the packets the service received, and
// a transmitter's player on frame ticks and a clock the test moves.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
}

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "media/video_player.h"
#include "support/run_program.h"
#include "video/video_player.h"

namespace tr_test {

// Frame ticks fired by the test.
class hand_ticks_t : public md::frame_tick_driver_it {
public:
    void start(double, std::function<void()> tick) override { tick_ = std::move(tick); }
    void stop() override { tick_ = nullptr; }
    void fire() {
        if (auto t = tick_) t();
    }

private:
    std::function<void()> tick_;
};

// The player's clock, moved by the test while the player's threads read it.
struct hand_video_clock_t : md::default_time_provider_t {
    std::atomic<double> now{50.0};
    double now_sec() override { return now.load(); }
};

// A transmitter's video player whose file player runs on `*ticks` (made
// here, owned by the player) and `clock`.
inline std::unique_ptr<video_player_t> hand_driven_video_player(hand_ticks_t** ticks, hand_video_clock_t* clock) {
    *ticks = new hand_ticks_t;
    auto md_player = std::make_unique<md::video_file_player_t>(std::unique_ptr<md::frame_tick_driver_it>(*ticks),
                                                               [](std::function<void()>) {});
    md_player->set_time_provider(clock);
    return std::make_unique<video_player_t>(std::move(md_player));
}

// H.264 in MPEG-TS, 25 pictures a second, a key frame every 25, no
// B-frames, with a stereo tone; empty when ffmpeg failed.
inline bool make_video_file(const std::string& path, double seconds) {
    const std::string d = std::to_string(seconds);
    return test::run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                              "testsrc=size=160x120:rate=25:duration=" + d, "-f", "lavfi", "-i",
                              "sine=frequency=440:sample_rate=48000:duration=" + d, "-c:v", "libx264", "-pix_fmt",
                              "yuv420p", "-g", "25", "-bf", "0", "-c:a", "aac", "-shortest", path})
               .status == 0;
}

// The MD5 of every picture of the file's video, in order, as `ffmpeg -f
// framemd5` gives them.
inline std::vector<std::string> program_frame_md5s(const std::string& path) {
    const test::program_result_t r = test::run_program(
        {"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:v", "-fps_mode", "passthrough", "-f", "framemd5", "-"});
    std::vector<std::string> out;
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        const size_t comma = line.rfind(',');
        if (comma == std::string::npos) continue;
        std::string md5 = line.substr(comma + 1);
        md5.erase(0, md5.find_first_not_of(' '));
        out.push_back(md5);
    }
    return out;
}

// Decodes H.264 packets (Annex B) with libavcodec alone; the MD5 of each
// picture packed as the framemd5 muxer packs it, and the number of packets
// the decoder refused.
struct independent_decode_t {
    std::vector<std::string> md5s;
    int refused = 0;
};

inline independent_decode_t decode_h264_packets(const std::vector<std::vector<uint8_t>>& packets) {
    independent_decode_t out;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        out.refused = -1;
        return out;
    }
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const auto drain = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            const auto fmt = static_cast<AVPixelFormat>(frame->format);
            const int size = av_image_get_buffer_size(fmt, frame->width, frame->height, 1);
            std::vector<uint8_t> packed(static_cast<size_t>(size));
            av_image_copy_to_buffer(packed.data(), size, frame->data, frame->linesize, fmt, frame->width, frame->height, 1);
            uint8_t digest[16];
            av_md5_sum(digest, packed.data(), size);
            char hex[33];
            for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
            out.md5s.emplace_back(hex);
            av_frame_unref(frame);
        }
    };
    for (const auto& p : packets) {
        av_new_packet(pkt, static_cast<int>(p.size()));
        std::copy(p.begin(), p.end(), pkt->data);
        if (avcodec_send_packet(ctx, pkt) < 0) ++out.refused;
        av_packet_unref(pkt);
        drain();
    }
    avcodec_send_packet(ctx, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return out;
}

}  // namespace tr_test
