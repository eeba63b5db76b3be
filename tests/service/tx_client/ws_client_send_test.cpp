// The transmitter client's send path against the local test service: audio
// frames decoded by an independent decoder, the flow limit, video packets
// and the JSON senders.
#include "service/tx_fixture.h"

#include <opus/opus_multistream.h>

#include <cmath>
#include <cstring>
#include <regex>

#include "foundation/text.h"
#include "service/midi_json.h"
#include "service/ws_endpoint/ws_tls_endpoint.h"
#include "support/alloc_probe.h"
#include "support/captured_log.h"

namespace tx_test {
namespace {

constexpr double pi = 3.14159265358979323846;

// Planar blocks of one sine per channel: channel c at 300 * (c + 1) Hz.
class tone_t {
public:
    tone_t(int channels, int frames, double rate) : data_(size_t(channels), std::vector<float>(size_t(frames))), rate_(rate) {
        for (auto& ch : data_) ptrs_.push_back(ch.data());
    }
    double frequency(int c) const { return 300.0 * (c + 1); }
    // The next block, continuing each sine.
    float** next() {
        for (size_t c = 0; c < data_.size(); ++c)
            for (size_t f = 0; f < data_[c].size(); ++f)
                data_[c][f] = float(0.5 * std::sin(2 * pi * frequency(int(c)) * double(pos_ + f) / rate_));
        pos_ += data_[0].size();
        return ptrs_.data();
    }
    const std::vector<float>& channel(int c) const { return data_[size_t(c)]; }

private:
    std::vector<std::vector<float>> data_;
    std::vector<float*> ptrs_;
    double rate_;
    size_t pos_ = 0;
};

// Power of `x` at `freq` (Goertzel), normalised by the length.
double power_at(const std::vector<float>& x, double freq, double rate) {
    const double w = 2 * pi * freq / rate;
    const double k = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float v : x) {
        const double s0 = v + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / double(x.size() * x.size());
}

std::vector<std::vector<uint8_t>> binary_frames(test::test_service_t& service) {
    std::vector<std::vector<uint8_t>> frames;
    for (const auto& r : p2s_log(service, "ws_binary")) frames.push_back(shared::base64_decode_bytes(r["data_b64"]));
    return frames;
}

class send_test : public tx_client_test_t {
protected:
    void SetUp() override {
        tx_client_test_t::SetUp();
        ASSERT_TRUE(service().set("p2s_keep_data", true));
    }
    void connect_with(const audio_format_t& format) { connect_with(format, options()); }
    void connect_with(const audio_format_t& format, ws_client_options_t o) {
        connect(std::move(o));
        client_->send_format_info(format, {});
        ASSERT_TRUE(wait_log(service(), [](const auto& r) {
            const auto t = text_types(r);
            return std::find(t.begin(), t.end(), "p2s_audio_format") != t.end();
        }));
    }
    // Waits until the service logged `n` binary frames.
    bool wait_binary(size_t n, std::chrono::milliseconds limit = 20s) {
        return wait_log(service(), [n](const auto& r) { return count_kind(r, "ws_binary") >= n; }, limit);
    }
};

TEST_F(send_test, pcm24_frames_carry_each_channel_planar_as_sent) {
    const audio_format_t format{48000.0, 24, false, 3, audio_codec_raw, 0.0, 7};
    connect_with(format);
    tone_t tone(3, 256, 48000.0);
    for (int b = 0; b < 4; ++b) EXPECT_EQ(client_->send_audio(tone.next(), 256), 3 * 256 * 3);
    ASSERT_TRUE(wait_binary(4));
    const auto frames = binary_frames(service());
    ASSERT_EQ(frames.size(), 4u);
    // The last block, read back by hand: channel after channel, 3 bytes a
    // sample, least significant first.
    const auto& packet = frames[3];
    ASSERT_EQ(packet.size(), 3u * 256u * 3u);
    for (int c = 0; c < 3; ++c)
        for (int f = 0; f < 256; ++f) {
            const uint8_t* p = &packet[size_t((c * 256 + f) * 3)];
            int32_t v = int32_t(p[0]) | (int32_t(p[1]) << 8) | (int32_t(p[2]) << 16);
            if (v & 0x800000) v -= 0x1000000;
            ASSERT_NEAR(double(v) / 8388608.0, tone.channel(c)[size_t(f)], 1.0 / 8388608.0) << c << " " << f;
        }
}

// Opus goes through the encode workers: what reaches the service decodes,
// with libopus itself as a listener would, to each channel's own tone.
TEST_F(send_test, opus_frames_decode_to_the_tone_of_each_channel) {
    struct case_t {
        double rate;
        int channels;
    };
    // Asked at 44.1 kHz, the encoder codes at 48 kHz and that is announced.
    const case_t cases[] = {{44100.0, 4}, {48000.0, 1}, {48000.0, 8}, {48000.0, 128}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channels);
        ASSERT_TRUE(service().clear_log());
        commands_.clear();
        const int channels = c.channels;
        const audio_format_t format{c.rate, 16, false, channels, audio_codec_opus, 96000.0, 0xf};
        connect_with(format);
        EXPECT_EQ(commands_.count("audio_format_changed 48000 " + std::to_string(channels) + " 3"), 1u);
        const auto texts = p2s_log(service(), "ws_text");
        const json& announced = texts.back()["json"];
        EXPECT_EQ(announced["codec"], "opus");
        EXPECT_EQ(announced["sample_rate"], 48000.0);

        tone_t tone(channels, 256, c.rate);
        int sent = 0;
        for (int b = 0; b < 60; ++b) sent += client_->send_audio(tone.next(), 256);
        // Frames the workers finish go out with later blocks: blocks go on
        // until twelve frames have reached the service.
        for (int b = 0; b < 1000 && p2s_log(service(), "ws_binary").size() < 12; ++b) {
            std::this_thread::sleep_for(5ms);
            sent += client_->send_audio(tone.next(), 256);
        }
        ASSERT_GT(sent, 0);
        ASSERT_TRUE(wait_log(service(), [sent](const std::vector<json>& r) {
            int64_t n = 0;
            for (const auto& x : r)
                if (x["kind"] == "ws_binary") n += x["length"].get<int64_t>();
            return n >= sent;
        }));

        // libopus itself, as a listener would decode it: N mono streams.
        int err = 0;
        std::vector<unsigned char> mapping(static_cast<size_t>(channels));
        for (int ch = 0; ch < channels; ++ch) mapping[size_t(ch)] = uint8_t(ch);
        OpusMSDecoder* dec = opus_multistream_decoder_create(48000, channels, channels, 0, mapping.data(), &err);
        ASSERT_EQ(err, OPUS_OK);
        std::vector<std::vector<float>> out(static_cast<size_t>(channels));
        std::vector<float> pcm(size_t(5760 * channels));
        for (const auto& packet : binary_frames(service())) {
            const int n = opus_multistream_decode_float(dec, packet.data(), opus_int32(packet.size()), pcm.data(), 5760, 0);
            ASSERT_GT(n, 0);
            for (int f = 0; f < n; ++f)
                for (int ch = 0; ch < channels; ++ch) out[size_t(ch)].push_back(pcm[size_t(f * channels + ch)]);
        }
        opus_multistream_decoder_destroy(dec);
        ASSERT_GE(out[0].size(), 9600u);

        // Neighbouring channels, and the first against the last, where the
        // tones lie well inside the codec's band (to 12 kHz).
        const auto in_band = [&](int ch) { return tone.frequency(ch) <= 12000.0; };
        for (int ch = 0; ch < channels; ++ch) {
            if (!in_band(ch)) continue;
            // Skip the codec's start-up; look at the steady part.
            std::vector<float> tail(out[size_t(ch)].end() - 4800, out[size_t(ch)].end());
            const double own = power_at(tail, tone.frequency(ch), 48000.0);
            for (int o : {ch - 1, ch + 1, channels - 1 - ch}) {
                if (o == ch || o < 0 || o >= channels || !in_band(o)) continue;
                EXPECT_GT(own, 100 * power_at(tail, tone.frequency(o), 48000.0)) << "channel " << ch << " vs " << o;
            }
            EXPECT_GT(own, 0.01) << "channel " << ch;  // a 0.5 sine has power 0.0625
        }
        client_.reset();
    }
}

// Holds the encode workers in their hook until released. The hook keeps the
// flag alive (the workers call it for every group, also after the test body
// has returned and until the client is gone), and leaving the scope by any
// path, a failed assertion too, releases the workers so that the client's
// teardown can join them.
class worker_stall_t {
public:
    worker_stall_t() = default;
    worker_stall_t(const worker_stall_t&) = delete;
    worker_stall_t& operator=(const worker_stall_t&) = delete;
    ~worker_stall_t() { release(); }
    std::function<void(int, uint64_t)> hook() const {
        return [flag = flag_](int, uint64_t) {
            while (flag->load()) flag->wait(true);
        };
    }
    void release() {
        flag_->store(false);
        flag_->notify_all();
    }

private:
    std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(true);
};

// Encode workers held off the CPU (a busy machine) while the audio thread
// goes on: the frames wait in the workers' slots for as long as the session
// latency, as the listeners play that far behind, so a hold shorter than it
// loses nothing and warns of nothing. A longer one drops whole frames
// without holding the audio thread or allocating, and the user hears of a
// CPU overload, not of the connection; the log line names the cause with
// its count. The latency is the one announced on the open, or one the
// service tells after the format went out (the workers are remade for it).
// With four frame slots a hold of 80 ms dropped frames and warned of the
// connection.
TEST_F(send_test, held_encode_workers_have_the_session_latency_before_frames_drop) {
    const std::string network = "show_warning Internet connection unstable, not enough bandwith to send all channels";
    const std::string overload = "show_warning A CPU overload error detected. Increase audio device buffer size in Settings";
    struct case_t {
        const char* name;
        double announced;  // on the open
        double heard;      // told by the service after the format; 0: not
        int held_ms;       // audio fed while the workers are held
        int dropped;       // frames of 20 ms: the latency's 25 and two more wait
    };
    const case_t cases[] = {
        {"200 ms in a session of 0.5 s", 0.5, 0.0, 200, 0},
        {"400 ms in a session of 0.5 s told after the format", 0.25, 0.5, 400, 0},
        {"700 ms in a session of 0.5 s", 0.5, 0.0, 700, 8},
    };
    const audio_format_t format{48000.0, 16, false, 2, audio_codec_opus, 128000.0, 3};
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(service().clear_log());
        commands_.clear();
        commands_.latency = c.announced;
        worker_stall_t stall;
        ws_client_options_t o = options();
        o.encode_workers = 2;
        o.encode_before_group = stall.hook();
        connect_with(format, std::move(o));
        if (c.heard > 0.0) {
            ASSERT_TRUE(server_sends({{"message_type", "s2p_latency"}, {"latency", c.heard}}));
            ASSERT_TRUE(commands_.wait_count("latency_changed", 1));
        }
        test::captured_log_t log;
        tone_t tone(2, 480, 48000.0);
        const int blocks = c.held_ms * 48 / 480;
        for (int b = 0; b < 4; ++b) EXPECT_EQ(client_->send_audio(tone.next(), 480), 0);  // warm-up
        {
            test::alloc_probe_t probe;
            for (int b = 4; b < blocks; ++b) {
                float** channels = tone.next();
                test::realtime_scope_t rt;
                EXPECT_EQ(client_->send_audio(channels, 480), 0);
            }
            EXPECT_EQ(probe.count(), 0u) << probe.report();
        }
        const int frames = c.held_ms / 20;
        if (c.dropped > 0) {
            ASSERT_TRUE(commands_.wait_count("show_warning", 1));
            EXPECT_EQ(commands_.count(overload), 1u);
            // The line is written at the first drop, while the audio thread
            // may still drop more: at least the first, at most all.
            const std::string text = log.text();
            std::smatch m;
            ASSERT_TRUE(std::regex_search(text, m,
                                          std::regex(R"(dropping audio frames \(encode workers full; dropped so far: )"
                                                     R"(encode workers full (\d+), flow limit 0, connection queue 0\))")))
                << text;
            EXPECT_GE(std::stoi(m[1]), 1);
            EXPECT_LE(std::stoi(m[1]), c.dropped);
        }
        stall.release();
        // The frames the workers held go out, whole, and audio flows again.
        for (int b = 0; b < 4000 && !wait_binary(size_t(frames - c.dropped + 1), 0ms); ++b) {
            client_->send_audio(tone.next(), 480);
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_TRUE(wait_binary(size_t(frames - c.dropped + 1), 0ms));
        EXPECT_EQ(commands_.count(network), 0u);
        EXPECT_EQ(log.count("Too slow connection"), 0u);
        EXPECT_EQ(commands_.count("show_warning"), c.dropped > 0 ? 1u : 0u);
        EXPECT_EQ(log.count("dropping audio"), c.dropped > 0 ? 1u : 0u);
        client_.reset();
    }
}

TEST_F(send_test, float_format_without_encoder_sends_one_frame_per_channel) {
    const audio_format_t format{48000.0, 32, true, 2, audio_codec_raw, 0.0, 3};
    connect_with(format);
    tone_t tone(2, 128, 48000.0);
    EXPECT_EQ(client_->send_audio(tone.next(), 128), 2 * 128 * 4);
    ASSERT_TRUE(wait_binary(2));
    const auto frames = binary_frames(service());
    ASSERT_EQ(frames.size(), 2u);
    for (int c = 0; c < 2; ++c) {
        ASSERT_EQ(frames[size_t(c)].size(), 128u * 4u);
        EXPECT_EQ(std::memcmp(frames[size_t(c)].data(), tone.channel(c).data(), 128 * 4), 0);
    }
}

TEST_F(send_test, a_codec_that_refuses_its_format_announces_float) {
    // libopus takes at most 255 channels: the encoder cannot be made.
    const audio_format_t format{48000.0, 16, false, 300, audio_codec_opus, 64000.0, 0};
    test::captured_log_t log;
    connect_with(format);
    const json announced = p2s_log(service(), "ws_text").back()["json"];
    EXPECT_EQ(announced["codec"], "raw");
    EXPECT_EQ(announced["bit_depth"], 32);
    EXPECT_EQ(announced["is_float"], true);
    EXPECT_EQ(log.count("ws_client_t::create_encoder - "), 1u);
}

TEST_F(send_test, nothing_goes_out_before_the_format_or_without_a_connection) {
    test::captured_log_t log;
    tone_t tone(1, 64, 48000.0);
    std::vector<uint8_t> video = {1, 2, 3};
    {
        // Never connected (no token).
        recording_commands_t idle;
        auto client = std::make_shared<ws_client_t>(config_, &idle, options());
        client->start_io_thread();
        client->send_format_info({48000.0, 16, false, 1, audio_codec_raw, 0.0, 1}, {});
        EXPECT_EQ(client->send_audio(tone.next(), 64), 0);
        EXPECT_TRUE(idle.calls().empty());  // no audio_format_changed while disconnected
        // Senders that need a connection stay silent; the others fail quietly.
        client->send_p2s_mute(true);
        client->send_transport_state({});
        client->send_session_name("x");
        client->send_json({{"message_type", "p2s_clock"}});
    }
    EXPECT_EQ(log.count("error, code"), 0u) << log.text();

    connect();
    EXPECT_EQ(client_->send_audio(tone.next(), 64), 0);  // connected, no format yet
    client_->send_video(video, true);
    EXPECT_EQ(video.size(), 3u);  // not even tagged
    client_->send_video_format({{"codec", "h264"}});  // the video format alone does not open the gate
    client_->send_video(video, true);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(count_kind(p2s_log(service()), "ws_binary"), 0u);
    EXPECT_EQ(commands_.count("show_warning"), 0u);
}

TEST_F(send_test, video_packets_carry_their_trailer) {
    connect_with({48000.0, 16, false, 1, audio_codec_raw, 0.0, 1});
    std::vector<uint8_t> key = {0xde, 0xad};
    std::vector<uint8_t> delta = {0xbe, 0xef, 0x01};
    client_->send_video(key, true);
    client_->send_video(delta, false);
    EXPECT_EQ(key, (std::vector<uint8_t>{0xde, 0xad, '!', 'v', 'i', 'd', 'e', 'k'}));
    ASSERT_TRUE(wait_binary(2));
    const auto frames = binary_frames(service());
    EXPECT_EQ(frames[0], key);
    EXPECT_EQ(frames[1], (std::vector<uint8_t>{0xbe, 0xef, 0x01, '!', 'v', 'i', 'd', 'e', 'o'}));

    // A frame the listeners would refuse is not sent, and the next goes out.
    test::captured_log_t log;
    std::vector<uint8_t> huge(ws_max_message_bytes - video_tag_size() + 1, 0x11);
    client_->send_video(huge, true);
    EXPECT_EQ(huge.size(), ws_max_message_bytes - video_tag_size() + 1);  // not tagged
    client_->send_video(delta, false);
    ASSERT_TRUE(wait_binary(3));
    EXPECT_EQ(binary_frames(service()).size(), 3u);
    EXPECT_EQ(log.count("ws_client_t::send_video - a video frame of 16777211 bytes is over the limit of 16777210"),
              1u) << log.text();
}

TEST_F(send_test, blocks_are_dropped_whole_at_the_flow_limit_and_flow_again_after) {
    ASSERT_TRUE(service().set("p2s_keep_data", false));
    // 128 channels of 24-bit PCM: 98,304 bytes a block.
    const int channels = 128;
    const int block_bytes = channels * 256 * 3;
    connect_with({48000.0, 24, false, channels, audio_codec_raw, 0.0, 0});
    ASSERT_TRUE(send_command({{"cmd", "p2s_pause_reading"}}));

    tone_t tone(channels, 256, 48000.0);
    int sent_blocks = 0;
    // Offers blocks until one is dropped. The kernel may still take a little
    // now and then, so a block may go out before the next drop.
    auto until_dropped = [&] {
        for (int b = 0; b < 4000; ++b) {
            const int n = client_->send_audio(tone.next(), 256);
            if (n == 0) return true;
            EXPECT_EQ(n, block_bytes);
            ++sent_blocks;
        }
        return false;
    };
    test::captured_log_t log;
    const std::string too_slow = "Too slow connection to the server, dropping audio packets";
    // The service's socket takes some in first; then what waits in the
    // client's queue and its socket reaches the limit.
    ASSERT_TRUE(until_dropped()) << "the queue never reached the limit";
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(until_dropped());
    // The warning is given on the I/O thread.
    ASSERT_TRUE(commands_.wait_count("show_warning", 1));
    EXPECT_EQ(commands_.count("show_warning Internet connection unstable, not enough bandwith to send all channels"),
              1u);
    EXPECT_EQ(log.count(too_slow), 1u) << "one line, not one per dropped block";
    {
        // The line names the cause, with what each cause dropped so far:
        // the first drop at least, the five at most.
        const std::string text = log.text();
        std::smatch m;
        ASSERT_TRUE(std::regex_search(text, m,
                                      std::regex(too_slow + R"( \(flow limit; dropped so far: encode workers full 0, )"
                                                            R"(flow limit (\d+), connection queue 0\))")))
            << text;
        EXPECT_GE(std::stoi(m[1]), 1);
        EXPECT_LE(std::stoi(m[1]), 5);
    }

    clock_.now += 30;
    ASSERT_TRUE(until_dropped());
    EXPECT_EQ(commands_.count("show_warning"), 1u);  // 30 s after the first: no second warning
    clock_.now += 31;
    ASSERT_TRUE(until_dropped());
    ASSERT_TRUE(commands_.wait_count("show_warning", 2));  // 61 s after the first

    ASSERT_TRUE(send_command({{"cmd", "p2s_resume_reading"}}));
    bool flowing = false;
    for (int i = 0; i < 4000 && !flowing; ++i) {
        const int n = client_->send_audio(tone.next(), 256);
        if (n > 0) {
            ++sent_blocks;
            flowing = true;
        } else {
            std::this_thread::sleep_for(2ms);
        }
    }
    ASSERT_TRUE(flowing);
    // Every block that was sent arrived whole; no partial block went out.
    ASSERT_TRUE(wait_binary(size_t(sent_blocks)));
    const auto frames = p2s_log(service(), "ws_binary");
    EXPECT_EQ(frames.size(), size_t(sent_blocks));
    for (const auto& f : frames) EXPECT_EQ(f["length"], block_bytes);
    // A warning due before those blocks were queued has been given before
    // they went out: the 30 s step gave none.
    EXPECT_EQ(commands_.count("show_warning"), 2u);
    EXPECT_EQ(log.count(too_slow), 2u);
}

// The flow limit is the session latency of the stream as it goes out, at
// least a quarter second and never less than 256 KiB: at 64 channels of PCM
// 24, 256 KiB would be 27 ms, and a network thread held off the CPU longer
// than that dropped audio the receivers would still have played in time.
struct flow_limit_case_t {
    const char* what;
    audio_format_t format;
    size_t limit;
    double latency = 0.0;
};

TEST(ws_flow_limit, is_the_session_latency_of_the_stream_at_least_a_quarter_second_and_256_kib) {
    const double nan = std::nan("");
    const audio_format_t pcm24x64{48000.0, 24, false, 64, audio_codec_raw, 0.0, 0};
    const flow_limit_case_t cases[] = {
        {"Opus stereo at 128 kbit/s a channel", {48000.0, 16, false, 2, audio_codec_opus, 128000.0, 0}, 262144},
        {"PCM 16 stereo: 48,000 bytes in 250 ms", {48000.0, 16, false, 2, audio_codec_raw, 0.0, 0}, 262144},
        {"AAC, 64 channels at 192 kbit/s: 384,000 bytes", {48000.0, 16, false, 64, audio_codec_aac, 192000.0, 0},
         384000},
        {"PCM 24, 64 channels", pcm24x64, 64 * 3 * 12000},
        {"PCM 24, 128 channels", {48000.0, 24, false, 128, audio_codec_raw, 0.0, 0}, 128 * 3 * 12000},
        {"PCM 16, 128 channels at 96 kHz", {96000.0, 16, false, 128, audio_codec_raw, 0.0, 0}, 128 * 2 * 24000},
        {"32-bit float, 128 channels", {48000.0, 32, true, 128, audio_codec_raw, 0.0, 0}, 128 * 4 * 12000},
        {"wider than the queue holds", {384000.0, 32, true, 128, audio_codec_raw, 0.0, 0}, ws_send_queue_bytes},
        {"no rate", {0.0, 24, false, 64, audio_codec_raw, 0.0, 0}, 262144},
        {"a rate that is not a number", {nan, 24, false, 64, audio_codec_raw, 0.0, 0}, 262144},
        {"a negative bitrate", {48000.0, 16, false, 64, audio_codec_opus, -1e9, 0}, 262144},
        // The session latency, where it is longer than a quarter second.
        {"PCM 24, 64 channels, latency 0.5 s", pcm24x64, 64 * 3 * 24000, 0.5},
        {"PCM 24, 64 channels, latency 0.75 s", pcm24x64, 64 * 3 * 36000, 0.75},
        {"PCM 24, 64 channels, latency 0.1 s: a quarter second", pcm24x64, 64 * 3 * 12000, 0.1},
        {"PCM 24, 64 channels, latency an hour: the queue's room", pcm24x64, ws_send_queue_bytes, 3600.0},
        {"Opus stereo, latency 2 s: 64,000 bytes", {48000.0, 16, false, 2, audio_codec_opus, 128000.0, 0}, 262144,
         2.0},
        {"AAC, 64 channels, latency 1 s", {48000.0, 16, false, 64, audio_codec_aac, 192000.0, 0}, 1536000, 1.0},
        {"no rate, latency 0.5 s", {0.0, 24, false, 64, audio_codec_raw, 0.0, 0}, 262144, 0.5},
        {"a latency that is not a number", pcm24x64, 64 * 3 * 12000, nan},
        {"a negative latency", pcm24x64, 64 * 3 * 12000, -1.0},
        {"an endless latency", pcm24x64, ws_send_queue_bytes, HUGE_VAL},
    };
    for (const auto& c : cases) EXPECT_EQ(ws_flow_limit_for(c.format, c.latency), c.limit) << c.what;
}

TEST_F(send_test, the_flow_limit_follows_each_format_as_it_goes_out) {
    // At a session latency of a quarter second the limits are the formats'
    // own; the client announces the latency when it connects.
    commands_.latency = 0.25;
    client_ = make_client();
    EXPECT_EQ(client_->flow_limit_bytes(), ws_flow_limit_bytes) << "before any format";
    const flow_limit_case_t steps[] = {
        {"PCM 24, 64 channels", {48000.0, 24, false, 64, audio_codec_raw, 0.0, 0}, 2304000},
        {"then Opus stereo", {48000.0, 16, false, 2, audio_codec_opus, 128000.0, 0}, ws_flow_limit_bytes},
        {"then PCM 24, 128 channels", {48000.0, 24, false, 128, audio_codec_raw, 0.0, 0}, 4608000},
        // No encoder codes MP3: the channels go out as 32-bit floats.
        {"then MP3, 16 channels", {48000.0, 16, false, 16, audio_codec_mp3, 128000.0, 0}, 16 * 4 * 12000},
    };
    for (const auto& st : steps) {
        client_->send_format_info(st.format, {});
        EXPECT_EQ(client_->flow_limit_bytes(), st.limit) << st.what;
    }
}

// The session latency as the client announces it and as the service tells
// it, whichever came last, sets the limit with the format, in either order.
TEST_F(send_test, the_flow_limit_follows_the_session_latency_announced_and_heard) {
    commands_.latency = 0.5;
    connect_with({48000.0, 24, false, 64, audio_codec_raw, 0.0, 0});
    EXPECT_EQ(client_->flow_limit_bytes(), 4608000u) << "announced on the open: 0.5 s";
    ASSERT_TRUE(server_sends({{"message_type", "s2p_latency"}, {"latency", 0.75}}));
    ASSERT_TRUE(commands_.wait_count("latency_changed 0.75", 1));
    EXPECT_EQ(client_->flow_limit_bytes(), 6912000u) << "heard: 0.75 s";
    client_->send_latency(0.1);
    EXPECT_EQ(client_->flow_limit_bytes(), 2304000u) << "announced: 0.1 s, the quarter second";
    client_->send_latency(1.0);
    client_->send_format_info({48000.0, 24, false, 32, audio_codec_raw, 0.0, 0}, {});
    EXPECT_EQ(client_->flow_limit_bytes(), 4608000u) << "a new format in a session of 1 s";
}

// The network thread held off the CPU (a busy machine): the blocks wait for
// it until the session latency of the stream waits (a quarter second at
// least), and only the blocks after that are dropped, with the warning. At
// 64 channels of PCM 24 the limit was 256 KiB, 27 ms, and then a quarter
// second whatever the latency: a stall of 0.3 s in a session of 0.5 s
// dropped audio the receivers would have played.
TEST_F(send_test, a_held_network_thread_has_the_session_latency_before_blocks_drop) {
    ASSERT_TRUE(service().set("p2s_keep_data", false));
    struct case_t {
        double latency;
        const char* line;  // the owner hears it on the I/O thread, and holds that thread there
        int accepted;      // blocks of 49,152 bytes until the limit is reached
    };
    const case_t cases[] = {
        {0.1, "latency_changed 0.1", 47},    // 2,304,000 bytes: a quarter second
        {0.5, "latency_changed 0.5", 94},    // 4,608,000 bytes
        {0.75, "latency_changed 0.75", 141}, // 6,912,000 bytes
    };
    // Shared with the owner's hook, which the client may still call after a
    // failed case returned.
    struct hold_t {
        std::mutex m;
        std::condition_variable cv;
        std::string line;
        bool held = false, released = false;
        void release() {
            std::lock_guard lock(m);
            released = true;
            cv.notify_all();
        }
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(service().clear_log());
        commands_.clear();
        auto hold = std::make_shared<hold_t>();
        hold->line = c.line;
        commands_.on_record = [hold](const std::string& line) {
            if (line != hold->line) return;
            std::unique_lock lock(hold->m);
            hold->held = true;
            hold->cv.notify_all();
            hold->cv.wait(lock, [&] { return hold->released; });
        };
        struct release_at_end_t {
            std::shared_ptr<hold_t> hold;
            ~release_at_end_t() { hold->release(); }
        } release_at_end{hold};

        const int channels = 64;
        const int block_bytes = channels * 256 * 3;
        // Announced on the open: a quarter second, so that only the service's word sets the latency.
        commands_.latency = 0.25;
        connect_with({48000.0, 24, false, channels, audio_codec_raw, 0.0, 0});
        ASSERT_TRUE(server_sends({{"message_type", "s2p_latency"}, {"latency", c.latency}}));
        {
            std::unique_lock lock(hold->m);
            ASSERT_TRUE(hold->cv.wait_for(lock, 20s, [&] { return hold->held; }));
        }

        tone_t tone(channels, 256, 48000.0);
        int accepted = 0;
        while (accepted < 200) {
            const int n = client_->send_audio(tone.next(), 256);
            if (n == 0) break;
            EXPECT_EQ(n, block_bytes);
            ++accepted;
        }
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(client_->send_audio(tone.next(), 256), 0);

        hold->release();
        ASSERT_TRUE(commands_.wait_count("show_warning", 1));
        EXPECT_EQ(
            commands_.count("show_warning Internet connection unstable, not enough bandwith to send all channels"), 1u);
        ASSERT_TRUE(wait_binary(size_t(accepted)));
        bool flowing = false;
        for (int i = 0; i < 4000 && !flowing; ++i) {
            flowing = client_->send_audio(tone.next(), 256) == block_bytes;
            if (!flowing) std::this_thread::sleep_for(2ms);
        }
        EXPECT_TRUE(flowing);
        client_.reset();
        commands_.on_record = nullptr;
    }
}

// What the socket holds unsent is part of what waits: once the I/O thread
// has read it at the limit the next block drops and warns, and when it has
// gone the blocks flow again, though none was queued to wake that thread.
TEST_F(send_test, the_sockets_unsent_bytes_count_toward_the_flow_limit) {
    auto unsent = std::make_shared<std::atomic<size_t>>(0);
    auto looks = std::make_shared<std::atomic<int>>(0);
    ws_client_options_t o = options();
    o.socket_unsent_bytes = [unsent, looks](int fd) {
        EXPECT_GE(fd, 0);
        looks->fetch_add(1);
        return unsent->load();
    };
    connect_with({48000.0, 16, false, 2, audio_codec_raw, 0.0, 3}, o);
    tone_t tone(2, 256, 48000.0);
    ASSERT_EQ(client_->send_audio(tone.next(), 256), 2 * 256 * 2);

    unsent->store(client_->flow_limit_bytes());
    // Blocks may go out until two looks began after the store (the second
    // finds the first's count stored); each block sent wakes the I/O
    // thread. The block after them drops at the latest.
    const int seen = looks->load();
    bool dropped = false;
    for (int i = 0; i < 4000 && !dropped && looks->load() < seen + 2; ++i) {
        dropped = client_->send_audio(tone.next(), 256) == 0;
        if (!dropped) std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(looks->load(), seen + 1);
    if (!dropped) dropped = client_->send_audio(tone.next(), 256) == 0;
    EXPECT_TRUE(dropped) << "a block went out after the socket was read at the limit";
    ASSERT_TRUE(commands_.wait_count("show_warning", 1));
    EXPECT_EQ(commands_.count("show_warning Internet connection unstable, not enough bandwith to send all channels"),
              1u);

    unsent->store(0);
    bool flowing = false;
    for (int i = 0; i < 4000 && !flowing; ++i) {
        flowing = client_->send_audio(tone.next(), 256) > 0;
        if (!flowing) std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(flowing);
}

// A link slower than the stream: the kernel's send buffer grows to
// megabytes, and while it fills the program's own queue stays short. Its
// unsent bytes count toward the flow limit, so the warning comes within a
// second or so of the stream, not after the many seconds the kernel takes
// to fill (a compressed stream of 16 channels warned after 6 to 12 s). The
// service stops reading; the stream is counted in blocks, not wall time.
TEST_F(send_test, a_link_slower_than_the_stream_warns_within_two_seconds_of_it) {
    ASSERT_TRUE(service().set("p2s_keep_data", false));
    ws_client_options_t o = options();
    o.encode_workers = -1;  // each block's packets are handed on in its own call
    // Opus at 256 kbit/s for 32 channels: 1,024,000 bytes a second, in a
    // session of half a second a flow limit of 512,000 bytes. What the
    // service's own socket takes in before the link holds back (some 400 KB
    // here) comes on top: the rate keeps that well inside the two seconds.
    commands_.latency = 0.5;
    connect_with({48000.0, 16, false, 32, audio_codec_opus, 256000.0, 0}, o);
    ASSERT_EQ(client_->flow_limit_bytes(), 512000u);

    // Noise, so that the encoder spends its bitrate, in blocks of one Opus
    // frame, so that every block sent yields its packets.
    const int channels = 32, frames = 960;
    std::vector<std::vector<float>> data(channels, std::vector<float>(frames));
    std::vector<float*> ptrs;
    for (auto& ch : data) ptrs.push_back(ch.data());
    uint32_t seed = 12345;
    auto noise = [&] {
        for (auto& ch : data)
            for (float& v : ch) {
                seed = seed * 1664525u + 1013904223u;
                v = float(int32_t(seed >> 8) - (1 << 23)) / float(1 << 24);
            }
        return ptrs.data();
    };

    ASSERT_TRUE(send_command({{"cmd", "p2s_pause_reading"}}));
    const int blocks_in_two_seconds = 2 * 48000 / frames;
    int blocks = 0;
    size_t bytes = 0;
    for (; blocks < 20 * blocks_in_two_seconds; ++blocks) {
        const int n = client_->send_audio(noise(), frames);
        if (n == 0) break;
        bytes += size_t(n);
    }
    EXPECT_LE(blocks, blocks_in_two_seconds) << bytes << " bytes went out before the first drop";
    ASSERT_TRUE(commands_.wait_count("show_warning", 1));
    EXPECT_EQ(commands_.count("show_warning Internet connection unstable, not enough bandwith to send all channels"),
              1u);

    // Once the link takes the stream again, the blocks flow: the socket's
    // count is read afresh though nothing was queued meanwhile.
    ASSERT_TRUE(send_command({{"cmd", "p2s_resume_reading"}}));
    bool flowing = false;
    for (int i = 0; i < 4000 && !flowing; ++i) {
        flowing = client_->send_audio(noise(), frames) > 0;
        if (!flowing) std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(flowing);
}

TEST_F(send_test, clock_texts_and_audio_go_out_in_the_order_queued_and_allocate_nothing) {
    // PCM 16 and Opus, each on its own connection.
    const audio_format_t formats[] = {{48000.0, 16, false, 2, audio_codec_raw, 0.0, 3},
                                      {48000.0, 16, false, 2, audio_codec_opus, 128000.0, 3}};
    for (const audio_format_t& format : formats) {
        SCOPED_TRACE(format.codec == audio_codec_opus ? "opus" : "pcm");
        ASSERT_TRUE(service().clear_log());
        commands_.clear();
        connect_with(format);
        tone_t tone(2, 256, 48000.0);
        constexpr int warm_up = 20, blocks = 100;
        std::string text;
        const auto block = [&](int b) {
            text = R"({"message_type":"p2s_clock","smp":)" + std::to_string(b) + "}";
            EXPECT_TRUE(client_->send_clock_text(text));
            float** channels = tone.next();
            test::realtime_scope_t rt;
            return client_->send_audio(channels, 256);
        };
        int sent = 0;
        for (int b = 0; b < warm_up; ++b) sent += block(b);
        test::alloc_probe_t probe;
        for (int b = warm_up; b < warm_up + blocks; ++b) {
            text = R"({"message_type":"p2s_clock","smp":)" + std::to_string(b) + "}";
            float** channels = tone.next();
            test::realtime_scope_t rt;
            EXPECT_TRUE(client_->send_clock_text(text));
            sent += client_->send_audio(channels, 256);
        }
        EXPECT_EQ(probe.count(), 0u) << probe.report();
        // On a loaded machine the encode workers may not have finished a
        // frame within those blocks: blocks, each with its clock, go on
        // until one has gone out.
        int total = warm_up + blocks;
        for (int i = 0; i < 4000 && sent == 0; ++i) {
            std::this_thread::sleep_for(2ms);
            sent += block(total++);
        }
        ASSERT_GT(sent, 0);
        ASSERT_TRUE(wait_log(service(), [&](const std::vector<json>& r) {
            const auto t = text_types(r);
            return std::count(t.begin(), t.end(), "p2s_clock") == total;
        }));
        // Each block's clock text, then its frames: the binary frames that
        // follow clock b are the bytes of block b.
        int64_t smp = -1;
        int64_t bytes = 0;
        std::vector<int64_t> clocks;
        for (const auto& r : p2s_log(service())) {
            if (r["kind"] == "ws_text" && r["json"].value("message_type", "") == "p2s_clock") {
                ASSERT_EQ(r["json"]["smp"].get<int64_t>(), smp + 1);
                smp = r["json"]["smp"].get<int64_t>();
                clocks.push_back(smp);
            } else if (r["kind"] == "ws_binary") {
                ASSERT_GE(smp, 0) << "a frame before the first clock";
                bytes += r["length"].get<int64_t>();
            }
        }
        EXPECT_EQ(bytes, sent);
        if (format.codec == audio_codec_raw) {
            // PCM: exactly one frame after each clock.
            int64_t current = -1;
            int per_clock = 0;
            for (const auto& r : p2s_log(service())) {
                if (r["kind"] == "ws_text" && r["json"].value("message_type", "") == "p2s_clock") {
                    if (current >= 0) { EXPECT_EQ(per_clock, 1) << "after clock " << current; }
                    current = r["json"]["smp"].get<int64_t>();
                    per_clock = 0;
                } else if (r["kind"] == "ws_binary") {
                    ++per_clock;
                }
            }
        }
        client_.reset();
    }
}

TEST_F(send_test, json_senders_write_their_messages) {
    connect();
    ASSERT_TRUE(service().clear_log());
    const uint8_t note[] = {0x90, 0x40, 0x7f};
    client_->send_midi(note, 3, 12.25);
    client_->send_midi_bytes(note, 3);
    client_->send_p2s_channel_names({});  // nothing for an empty list
    client_->send_p2s_channel_names({{0, "Kick"}, {5, "Snare"}});
    client_->send_clients_user_limit(10);
    client_->send_clients_user_limit(0);
    client_->send_stream_name("Stage");
    client_->send_chat_message(R"({"message_type":"p2s_chat_authorize_user","user_id":"u1"})");
    client_->send_json({{"message_type", "p2s_clock"}, {"t", 1.5}});
    client_->send_video_was_sought();
    client_->send_chat_list_users();
    client_->send_output({"o2", "Second", 3, 4, 0xff});
    ASSERT_TRUE(wait_log(service(), [](const auto& r) { return text_types(r).size() >= 11; }));
    const auto records = p2s_log(service(), "ws_text");
    std::vector<std::string> raw;
    for (const auto& r : records) raw.push_back(r["text"]);
    ASSERT_EQ(raw.size(), 11u);
    EXPECT_EQ(raw[0], R"({"bytes":"90407f","message_type":"p2s_midi","nsec":250000000,"sec":12})");
    EXPECT_EQ(raw[1], R"({"bytes":"90407f","message_type":"p2s_midi"})");
    EXPECT_EQ(records[2]["json"], json::parse(R"({"message_type":"p2s_channel_names","channel_names":
        [{"index":0,"name":"Kick"},{"index":5,"name":"Snare"}]})"));
    EXPECT_NE(raw[2].find("\n    \"channel_names\""), std::string::npos);  // indented
    EXPECT_EQ(records[3]["json"], json({{"message_type", "p2s_clines_user_limit"}, {"command", "set"}, {"limit", 10}}));
    EXPECT_EQ(records[4]["json"], json({{"message_type", "p2s_clines_user_limit"}, {"command", "default"}}));
    EXPECT_EQ(raw[5], R"({"message_type":"p2s_stream_name","stream_name":"Stage"})");
    EXPECT_EQ(raw[6], R"({"message_type":"p2s_chat_authorize_user","user_id":"u1"})");
    EXPECT_EQ(raw[7], R"({"message_type":"p2s_clock","t":1.5})");
    EXPECT_EQ(raw[8], R"({"message_type":"p2s_video_was_sought"})");
    EXPECT_EQ(raw[9], R"({"message_type":"a2s_chat_list_users"})");
    EXPECT_EQ(raw[10],
              R"({"message_type":"p2s_output","output":{"base_num":3,"flags":"0xff","id":"o2","name":"Second","num_channels":4}})");
}

}  // namespace
}  // namespace tx_test
