// Four sessions at once on the receiver: the transmitter's PCM 24 through
// the relay beside three sessions the test scripts into the local test
// service (AAC coded by FFmpeg, Opus by libopus, PCM 16 written by the
// test), each on receive channels of its own; a fifth link is refused. The
// coded sessions are judged by frequency, level and correlation with
// FFmpeg's and libopus's own decodes of the frames sent; the receive
// recording holds what every session delivered, a session whose
// transmitter disabled remote recording silent there but heard. And the
// transmitter's own Opus and AAC streams against the libraries' decodes of
// the frames the relay passed on.
#include <opus/opus_multistream.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include <cstring>
#include <fstream>
#include <iterator>
#include <tuple>

#include "mixer/rc_audio_media.h"
#include "rc_e2e_fixture.h"
#include "receiver/rc_service_fixture.h"
#include "support/temp_dir.h"

// A namespace of its own: the folder's files are compiled as one unit.
namespace rc_e2e_sessions {

using namespace rc_e2e;
using rc_test::binary_frame;
using rc_test::text_frame;

constexpr int channels = 2;
constexpr double amplitude = 0.5;
constexpr int max_opus_frame = 5760;  // 120 ms, the longest libopus returns

// A scripted session's channel `c` at stream frame `n`: a tone that starts
// at its peak.
float signal(double hz, int64_t n) {
    return static_cast<float>(amplitude * std::cos(2.0 * std::numbers::pi * hz * static_cast<double>(n) / rate));
}

// One scripted session: its packets (with the stream frames each ends at)
// and the reference decode of them by the codec's own library.
struct scripted_t {
    std::string sess;
    audio_codec_e codec = audio_codec_raw;
    const char* name = "";
    double hz[channels] = {};
    std::vector<std::vector<uint8_t>> packets;
    std::vector<int64_t> ends;  // stream frames after each packet
    std::vector<std::vector<float>> reference = std::vector<std::vector<float>>(channels);
    size_t sent = 0;  // packets sent so far
};

std::vector<float> planar_tone(const scripted_t& s, int c, int64_t from, int frames) {
    std::vector<float> x(static_cast<size_t>(frames));
    for (int f = 0; f < frames; ++f) x[size_t(f)] = signal(s.hz[c], from + f);
    return x;
}

// PCM 16 written by the test: planar, little-endian, 960 frames a packet.
// Its reference is the 16-bit values themselves.
void make_pcm16(scripted_t& s, int64_t frames) {
    constexpr int n = 960;
    for (int64_t at = 0; at + n <= frames; at += n) {
        std::vector<uint8_t> p;
        for (int c = 0; c < channels; ++c) {
            const std::vector<float> x = planar_tone(s, c, at, n);
            for (float v : x) {
                const auto q = static_cast<int16_t>(std::lrint(v * 32767.0f));
                p.push_back(static_cast<uint8_t>(q & 0xff));
                p.push_back(static_cast<uint8_t>((q >> 8) & 0xff));
                s.reference[size_t(c)].push_back(static_cast<float>(q) / 32768.0f);
            }
        }
        s.packets.push_back(std::move(p));
        s.ends.push_back(at + n);
    }
}

// Opus by libopus: each channel its own mono stream, 20 ms packets without
// a header, decoded again by libopus for the reference.
void make_opus(scripted_t& s, int64_t frames) {
    constexpr int n = 960;
    const unsigned char mapping[channels] = {0, 1};
    int err = 0;
    OpusMSEncoder* enc =
        opus_multistream_encoder_create(48000, channels, channels, 0, mapping, OPUS_APPLICATION_AUDIO, &err);
    ASSERT_EQ(err, OPUS_OK);
    opus_multistream_encoder_ctl(enc, OPUS_SET_BITRATE(192000));
    OpusMSDecoder* dec = opus_multistream_decoder_create(48000, channels, channels, 0, mapping, &err);
    ASSERT_EQ(err, OPUS_OK);
    std::vector<float> in(size_t(n) * channels), out(size_t(max_opus_frame) * channels);
    std::vector<uint8_t> packet(4000);
    for (int64_t at = 0; at + n <= frames; at += n) {
        for (int c = 0; c < channels; ++c)
            for (int f = 0; f < n; ++f) in[size_t(f * channels + c)] = signal(s.hz[c], at + f);
        const int bytes = opus_multistream_encode_float(enc, in.data(), n, packet.data(), int(packet.size()));
        ASSERT_GT(bytes, 0);
        s.packets.emplace_back(packet.begin(), packet.begin() + bytes);
        s.ends.push_back(at + n);
        const int got = opus_multistream_decode_float(dec, packet.data(), bytes, out.data(), max_opus_frame, 0);
        ASSERT_EQ(got, n);
        for (int c = 0; c < channels; ++c)
            for (int f = 0; f < got; ++f) s.reference[size_t(c)].push_back(out[size_t(f * channels + c)]);
    }
    opus_multistream_encoder_destroy(enc);
    opus_multistream_decoder_destroy(dec);
}

// The 7-byte ADTS header of one AAC-LC frame of `payload` bytes, 48 kHz.
std::vector<uint8_t> adts_header(size_t payload, int channel_config) {
    const size_t length = payload + 7;
    const int profile = 1;  // AAC-LC, object type 2
    const int rate_index = 3;  // 48000
    return {0xFF, 0xF1, static_cast<uint8_t>(profile << 6 | rate_index << 2 | channel_config >> 2),
            static_cast<uint8_t>((channel_config & 3) << 6 | static_cast<int>(length >> 11)),
            static_cast<uint8_t>((length >> 3) & 0xFF), static_cast<uint8_t>((length & 7) << 5 | 0x1F), 0xFC};
}

// AAC by FFmpeg's encoder: one ADTS stereo frame a packet (the form the
// receiver reads for two channels), decoded again by FFmpeg's decoder for
// the reference.
void make_aac(scripted_t& s, int64_t frames) {
    av_log_set_level(AV_LOG_ERROR);
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    ASSERT_NE(codec, nullptr);
    AVCodecContext* enc = avcodec_alloc_context3(codec);
    enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    enc->sample_rate = 48000;
    enc->bit_rate = 192000;
    enc->profile = FF_PROFILE_AAC_LOW;
    av_channel_layout_default(&enc->ch_layout, channels);
    ASSERT_EQ(avcodec_open2(enc, codec, nullptr), 0);
    const AVCodec* dcodec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    AVCodecContext* dec = avcodec_alloc_context3(dcodec);
    ASSERT_EQ(avcodec_open2(dec, dcodec, nullptr), 0);
    AVFrame* frame = av_frame_alloc();
    AVFrame* decoded = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    AVPacket* dpkt = av_packet_alloc();
    const int n = enc->frame_size;
    int64_t encoded = 0;
    for (int64_t at = 0; at + n <= frames; at += n) {
        frame->nb_samples = n;
        frame->format = AV_SAMPLE_FMT_FLTP;
        frame->sample_rate = 48000;
        av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout);
        frame->pts = at;
        ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
        for (int c = 0; c < channels; ++c) {
            const std::vector<float> x = planar_tone(s, c, at, n);
            std::memcpy(frame->data[c], x.data(), x.size() * sizeof(float));
        }
        ASSERT_EQ(avcodec_send_frame(enc, frame), 0);
        av_frame_unref(frame);
        while (avcodec_receive_packet(enc, pkt) == 0) {
            std::vector<uint8_t> p = adts_header(size_t(pkt->size), channels);
            p.insert(p.end(), pkt->data, pkt->data + pkt->size);
            av_packet_unref(pkt);
            encoded += n;
            s.ends.push_back(encoded);
            ASSERT_EQ(av_new_packet(dpkt, int(p.size())), 0);
            std::memcpy(dpkt->data, p.data(), p.size());
            ASSERT_EQ(avcodec_send_packet(dec, dpkt), 0);
            av_packet_unref(dpkt);
            while (avcodec_receive_frame(dec, decoded) == 0) {
                for (int c = 0; c < channels; ++c) {
                    const auto* d = reinterpret_cast<const float*>(decoded->extended_data[c]);
                    s.reference[size_t(c)].insert(s.reference[size_t(c)].end(), d, d + decoded->nb_samples);
                }
                av_frame_unref(decoded);
            }
            s.packets.push_back(std::move(p));
        }
    }
    av_packet_free(&pkt);
    av_packet_free(&dpkt);
    av_frame_free(&frame);
    av_frame_free(&decoded);
    avcodec_free_context(&enc);
    avcodec_free_context(&dec);
}

// The libraries' own decodes of packets as a transmitter sends them: Opus
// by libopus (every channel its own mono stream, no header), AAC by
// FFmpeg (ADTS frames). Planar, from the first packet on.
std::vector<std::vector<float>> decode_opus(const std::vector<std::vector<uint8_t>>& packets) {
    const unsigned char mapping[channels] = {0, 1};
    int err = 0;
    OpusMSDecoder* dec = opus_multistream_decoder_create(48000, channels, channels, 0, mapping, &err);
    std::vector<std::vector<float>> out(channels);
    if (err != OPUS_OK) return out;
    std::vector<float> pcm(size_t(max_opus_frame) * channels);
    for (const auto& p : packets) {
        const int got = opus_multistream_decode_float(dec, p.data(), int(p.size()), pcm.data(), max_opus_frame, 0);
        for (int c = 0; c < channels; ++c)
            for (int f = 0; f < got; ++f) out[size_t(c)].push_back(pcm[size_t(f * channels + c)]);
    }
    opus_multistream_decoder_destroy(dec);
    return out;
}

std::vector<std::vector<float>> decode_aac(const std::vector<std::vector<uint8_t>>& packets) {
    std::vector<std::vector<float>> out(channels);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    AVCodecContext* dec = avcodec_alloc_context3(codec);
    if (avcodec_open2(dec, codec, nullptr) != 0) {
        avcodec_free_context(&dec);
        return out;
    }
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    for (const auto& p : packets) {
        if (av_new_packet(pkt, int(p.size())) != 0) break;
        std::memcpy(pkt->data, p.data(), p.size());
        const int sent = avcodec_send_packet(dec, pkt);
        av_packet_unref(pkt);
        if (sent != 0) continue;
        while (avcodec_receive_frame(dec, frame) == 0) {
            for (int c = 0; c < channels && c < frame->ch_layout.nb_channels; ++c) {
                const auto* d = reinterpret_cast<const float*>(frame->extended_data[c]);
                out[size_t(c)].insert(out[size_t(c)].end(), d, d + frame->nb_samples);
            }
            av_frame_unref(frame);
        }
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    return out;
}

// Normalised correlation of `a` and `b` over their common length.
double correlation(const float* a, const float* b, size_t n) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < n; ++i) {
        ab += double(a[i]) * b[i];
        aa += double(a[i]) * a[i];
        bb += double(b[i]) * b[i];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

// The channels of a float WAV file the receive recorder wrote.
std::vector<std::vector<float>> read_float_wav(const std::string& path, int count) {
    std::ifstream f(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<std::vector<float>> out(static_cast<size_t>(count));
    auto u32 = [&](size_t at) {
        return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
               uint32_t(bytes[at + 3]) << 24;
    };
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0) return out;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        const uint32_t size = u32(at + 4);
        if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
            const size_t end = std::min(bytes.size(), at + 8 + size);
            for (size_t p = at + 8, k = 0; p + 4 <= end; p += 4, ++k) {
                float v;
                std::memcpy(&v, bytes.data() + p, 4);
                out[k % size_t(count)].push_back(v);
            }
            break;
        }
        at += 8 + size + (size & 1);
    }
    return out;
}

class rc_e2e_sessions_t : public rc_e2e_t {
protected:
    void SetUp() override {
        rc_e2e_t::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(service().reset({{"accounts", {{"ann", "pw"}}},
                                     {"sessions", {{"s1", json::object()}, {"s2", json::object()},
                                                   {"s3", json::object()}, {"s4", json::object()}}}}));
        heard_.resize(8);
        const int64_t frames = static_cast<int64_t>(6 * rate);
        scripted_.resize(3);
        const std::tuple<const char*, audio_codec_e, const char*, double, double> rows[] = {
            {"s1", audio_codec_aac, "aac", 550.0, 1320.0},
            {"s2", audio_codec_opus, "opus", 660.0, 1540.0},
            {"s3", audio_codec_raw, "raw", 770.0, 1760.0}};
        for (size_t k = 0; k < 3; ++k) {
            scripted_t& s = scripted_[k];
            std::tie(s.sess, s.codec, s.name, s.hz[0], s.hz[1]) = rows[k];
        }
        ASSERT_NO_FATAL_FAILURE(make_aac(scripted_[0], frames));
        ASSERT_NO_FATAL_FAILURE(make_opus(scripted_[1], frames));
        make_pcm16(scripted_[2], frames);
    }

    std::string link(const std::string& sess) {
        return service().base_url() + "/sessions/?sess_id=" + sess + "#out2";
    }

    // Frames to the receivers of one scripted session.
    bool send(const std::string& sess, const json& frames) { return rc_test::send_frames_to(service(), frames, sess); }

    // The session's format and its one output: it is streaming.
    bool announce(const scripted_t& s) {
        json format = rc_test::pcm_format;
        format["codec"] = s.name;
        format["bit_depth"] = 16;
        format["bitrate"] = s.codec == audio_codec_raw ? 0 : 192000;
        return send(s.sess, json::array({text_frame(format), text_frame(rc_test::one_output)}));
    }

    // Sends each scripted session's packets up to 0.4 s of stream ahead of
    // what its channels have played so far (its pre-roll is 0.5 s, its
    // buffer about twice that).
    bool feed() {
        const int64_t lead = static_cast<int64_t>(0.4 * rate);
        for (size_t k = 0; k < scripted_.size(); ++k) {
            scripted_t& s = scripted_[k];
            const int64_t at = first_heard_on(2 * int(k + 1));
            const int64_t played = at < 0 ? 0 : static_cast<int64_t>(heard_[2 * (k + 1)].size()) - at;
            json frames_out = json::array();
            while (s.sent < s.packets.size() && (s.sent == 0 || s.ends[s.sent - 1] < played + lead))
                frames_out.push_back(binary_frame(s.packets[s.sent++]));
            if (!frames_out.empty() && !send(s.sess, frames_out)) return false;
        }
        return true;
    }

    // `blocks` blocks paced like a device, as `run_blocks`, the scripted
    // sessions fed as they play.
    void run_all(int blocks) {
        ASSERT_TRUE(feed());
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < blocks; ++i) {
            const auto due = start + std::chrono::nanoseconds(int64_t(i) * block_ns);
            ASSERT_TRUE(wait_for([&] { return std::chrono::steady_clock::now() >= due; }));
            transmit();
            ASSERT_TRUE(wait_for([&] { return rp_->received.load() >= sent_bytes(); })) << "block " << i;
            play();
            if (i % 16 == 15) {
                ASSERT_TRUE(feed());
            }
        }
    }

    // The first heard sample of receive channel `c`, -1 when none.
    int64_t first_heard_on(int c) const {
        for (size_t i = 0; i < heard_[size_t(c)].size(); ++i)
            if (std::fabs(heard_[size_t(c)][i]) > 1e-4f) return static_cast<int64_t>(i);
        return -1;
    }

    std::vector<scripted_t> scripted_;
};

TEST_F(rc_e2e_sessions_t, four_sessions_play_on_their_own_channels_a_fifth_is_refused_and_the_recording_holds_them) {
    // The transmitter's session first, then the three scripted ones.
    ASSERT_NO_FATAL_FAILURE(stream(audio_codec_raw, 24, "raw"));
    rp_->counted_session = static_cast<uint32_t>(id_);
    std::vector<int32_t> ids = {id_};
    for (const scripted_t& s : scripted_) {
        rp_->connect_to_link(link(s.sess));
        ids.push_back(rp_->session_ids().back());
        const int32_t id = ids.back();
        ASSERT_TRUE(wait_for([&] {
            auto c = rp_->session_client(id);
            return c && (c->get_status() & ws_client_recv_t::status_connected);
        })) << s.sess;
        ASSERT_TRUE(announce(s));
        ASSERT_TRUE(wait_for([&] {
            auto c = rp_->session_client(id);
            return rp_->is_session_streaming(id) && c && c->get_audio_format().first.codec == s.codec;
        })) << s.sess << ": " << rp_->session_status(id).status_text;
    }
    ASSERT_EQ(rp_->session_ids(), ids);

    // A fifth link: nothing joins, no connection is made.
    rp_->connect_to_link(link("s4"));
    EXPECT_EQ(rp_->session_ids(), ids);
    EXPECT_EQ(rp_->sessions_list_json(false).size(), 4u);

    // Each session's channels, in the order joined: two each.
    for (size_t k = 0; k < ids.size(); ++k) {
        rp_->update_rc_stream_channels_list(static_cast<uint32_t>(ids[k]));
        EXPECT_EQ(mixer_->count_rc_channels_of_session(static_cast<uint32_t>(ids[k])), 2);
    }
    for (size_t k = 0; k < ids.size(); ++k)
        EXPECT_EQ(mixer_->first_rc_channel_of_session(static_cast<uint32_t>(ids[k])), int32_t(2 * k));
    EXPECT_EQ(mixer_->channel_count(current_tab_receive), 8);

    // The PCM 16 session's transmitter disables remote recording: heard,
    // not recorded.
    const int32_t unrecorded = ids[3];
    ASSERT_TRUE(send("s3", json::array({text_frame({{"message_type", "s2a_disable_remote_recorder"}, {"value", true}})})));
    ASSERT_TRUE(wait_for([&] { return rp_->session_status(unrecorded).remote_recorder_disabled; }));
    auto media_timer = std::make_unique<rc_test::fake_timer_t>();
    mixer_->rc_audio_media().set_timer(std::move(media_timer));
    test::temp_dir_t dir;
    mixer_->start_recording_audio_file(dir.file("recordings"));
    ASSERT_TRUE(mixer_->rc_audio_recording);
    const std::string recording = mixer_->rc_audio_media().file_path();

    const double latency = rp_->session_status(id_).latency;
    const int blocks = static_cast<int>((std::max(latency, 0.5) + 2.0) * rate / block);
    ASSERT_NO_FATAL_FAILURE(run_all(blocks));
    mixer_->stop_rc_audio_recording();

    // The transmitter's channels: its tones, to the 24-bit step.
    const int64_t tx_start = first_heard();
    ASSERT_GE(tx_start, 0) << "the transmitter's session was not heard";
    EXPECT_GE(check_pcm24(static_cast<size_t>(tx_start), 0), 4800 / block);

    // The scripted ones: each on its two channels, at its tones.
    const double want_db = 20.0 * std::log10(amplitude / std::sqrt(2.0));
    for (size_t k = 0; k < scripted_.size(); ++k) {
        const scripted_t& s = scripted_[k];
        SCOPED_TRACE(s.sess + " " + s.name);
        const int first = 2 * int(k + 1);
        const int64_t heard_at = first_heard_on(first);
        ASSERT_GE(heard_at, 0) << "not heard";
        // The block the session's first frame came in (a pull gives whole
        // blocks; an AAC stream starts with the encoder's near-silent
        // priming).
        const int64_t start = heard_at - heard_at % block;
        if (s.codec == audio_codec_raw) {
            EXPECT_EQ(heard_at, start);
        }
        // The session's stream as played, without the gaps a stalled feed
        // leaves on a loaded machine (frames silent on both channels: a
        // tone at this level never is).
        std::vector<float> x[channels];
        for (size_t i = static_cast<size_t>(start); i < heard_[size_t(first)].size(); ++i) {
            if (heard_[size_t(first)][i] == 0.0f && heard_[size_t(first + 1)][i] == 0.0f) continue;
            for (int c = 0; c < channels; ++c) x[c].push_back(heard_[size_t(first + c)][i]);
        }
        ASSERT_GT(x[0].size(), size_t(rate));
        // Past the codec's start-up (whose silent frames are gone too, hence
        // the lags looked at against the reference).
        const size_t from = 20 * block, n = static_cast<size_t>(0.5 * rate);
        for (int c = 0; c < channels; ++c) {
            const std::vector<float> part(x[c].begin() + std::ptrdiff_t(from), x[c].begin() + std::ptrdiff_t(from + n));
            int crossings = 0;
            double sum = 0;
            for (size_t i = 1; i < part.size(); ++i) crossings += (part[i - 1] < 0) != (part[i] < 0);
            for (float v : part) sum += double(v) * v;
            EXPECT_NEAR(crossings / 2.0 / 0.5, s.hz[c], s.hz[c] * 0.02) << "channel " << first + c;
            EXPECT_NEAR(10.0 * std::log10(sum / double(n)), want_db, 1.0) << "channel " << first + c;
            // Against the library's own decode of the same frames: the
            // same audio, frame for frame.
            const auto& ref = s.reference[size_t(c)];
            double best = -1.0;
            for (int64_t lag = 0; lag <= 2048; ++lag)
                if (from + size_t(lag) + n <= ref.size())
                    best = std::max(best, correlation(part.data(), ref.data() + from + size_t(lag), n));
            EXPECT_GT(best, 0.999) << "channel " << first + c;
        }
        if (s.codec == audio_codec_raw) {
            // PCM 16: every frame, as written.
            for (size_t i = 0; i < x[0].size() && i < s.reference[0].size(); ++i)
                for (int c = 0; c < channels; ++c)
                    if (x[c][i] != s.reference[size_t(c)][i]) {
                        ADD_FAILURE() << "channel " << first + c << " stream frame " << i << ": " << x[c][i]
                                      << " heard, " << s.reference[size_t(c)][i] << " sent";
                        i = x[0].size();
                        break;
                    }
        }
    }

    // Seconds after the fifth link: still no connection to its session.
    EXPECT_EQ(service().command({{"cmd", "b2s_count"}, {"session", "s4"}}), json(0));
    EXPECT_EQ(service().command({{"cmd", "b2s_count"}}), json(4));

    // The recording: what each session delivered, block for block as
    // heard, the unrecorded session's channels silent.
    ASSERT_FALSE(recording.empty());
    const auto recorded = read_float_wav(recording, 8);
    ASSERT_GE(recorded[0].size(), heard_[0].size() - 2 * block) << recording;
    for (int c = 0; c < 8; ++c) {
        SCOPED_TRACE("channel " + std::to_string(c));
        const auto& r = recorded[size_t(c)];
        const bool silent = c >= 6;
        const size_t n = std::min(r.size(), heard_[size_t(c)].size());
        size_t differing = 0;
        for (size_t i = 0; i < n; ++i) differing += r[i] != (silent ? 0.0f : heard_[size_t(c)][i]);
        EXPECT_EQ(differing, 0u) << (silent ? "recorded though disabled" : "differs from what was heard");
        if (silent) {
            EXPECT_TRUE(std::any_of(heard_[size_t(c)].begin(), heard_[size_t(c)].end(), [](float v) { return v != 0; }))
                << "the unrecorded session is heard";
        }
    }
}

// The transmitter's coded stream as the receiver plays it is the stream the
// codec's own library decodes from the frames the relay passed on.
class rc_e2e_relayed_t : public rc_e2e_t,
                         public ::testing::WithParamInterface<std::pair<audio_codec_e, const char*>> {};

TEST_P(rc_e2e_relayed_t, matches_the_library_decode_of_the_relayed_frames) {
    const auto [codec, name] = GetParam();
    ASSERT_TRUE(service().set("p2s_keep_data", true));
    ASSERT_NO_FATAL_FAILURE(stream(codec, 0, name));
    const double latency = rp_->session_status(id_).latency;
    ASSERT_NO_FATAL_FAILURE(run_blocks(static_cast<int>((latency + 0.8) * rate / block)));

    std::vector<std::vector<uint8_t>> packets;
    for (auto& f : tr_test::frames_after_clocks(service())) packets.push_back(std::move(f.bytes));
    ASSERT_FALSE(packets.empty());
    const auto reference = codec == audio_codec_opus ? decode_opus(packets) : decode_aac(packets);
    const int64_t heard_at = first_heard();
    ASSERT_GE(heard_at, 0) << "nothing was heard";
    const size_t start = static_cast<size_t>(heard_at - heard_at % block);
    // Past the codec's start-up; the frames a clock message preceded may
    // begin a packet or two after the stream's start, hence the lags.
    const size_t from = 20 * block, n = static_cast<size_t>(0.25 * rate);
    const int max_lag = 2048;
    for (int c = 0; c < channels; ++c) {
        SCOPED_TRACE("channel " + std::to_string(c));
        const std::vector<float> x = sounding(c, start);
        ASSERT_GE(x.size(), from + n);
        double best = -1.0;
        int best_lag = 0;
        for (int lag = -max_lag; lag <= max_lag; ++lag) {
            const int64_t at = int64_t(from) + lag;
            if (at < 0 || size_t(at) + n > reference[size_t(c)].size()) continue;
            const double r = correlation(x.data() + from, reference[size_t(c)].data() + at, n);
            if (r > best) {
                best = r;
                best_lag = lag;
            }
        }
        EXPECT_GT(best, 0.999) << "best at lag " << best_lag;
        std::printf("%s channel %d: correlation %.6f at lag %d\n", name, c, best, best_lag);
    }
}

INSTANTIATE_TEST_SUITE_P(codecs, rc_e2e_relayed_t,
                         ::testing::Values(std::make_pair(audio_codec_opus, "opus"), std::make_pair(audio_codec_aac, "aac")),
                         [](const auto& info) { return std::string(info.param.second); });

}  // namespace rc_e2e_sessions
