// A receiver processor against the local test service (one per test
// program, reset before each test), with the recording GUI attached.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "codecs/codec_factory.h"
#include "codecs/codec_test_support.h"
#include "foundation/text.h"
#include "rc_fixture.h"
#include "service/service_fixture.h"

namespace rc_test {


using nlohmann::json;
using service_test::run_loop_until;


inline json text_frame(const json& message) { return {{"text", message}}; }

inline json binary_frame(const std::vector<uint8_t>& bytes) {
    return {{"binary", shared::base64_encode(bytes.data(), int32_t(bytes.size()))}};
}

inline const json pcm_format = {{"message_type", "p2s_audio_format"}, {"sample_rate", 48000}, {"bit_depth", 24},
                         {"is_float", false},  {"num_channels", 2},    {"codec", "raw"},
                         {"bitrate", 0},       {"channel_names", {"L", "R"}}, {"output_id", "out2"}};
inline const json one_output = {{"message_type", "s2a_outputs"},
                         {"outputs", {{{"id", "out2"}, {"name", "Main"}, {"base_num", 0}, {"num_channels", 2}}}}};


// Packets of a PCM 24 stream of `channels` channels, channel k at the
// constant level (k + first) / 16.
inline std::vector<std::vector<uint8_t>> pcm_packets(int channels, double seconds, int first = 1) {
    audio_format_t f;
    f.sample_rate = 48000;
    f.bit_depth = 24;
    f.num_channels = channels;
    f.codec = audio_codec_raw;
    std::shared_ptr<encoder> enc = encoder_create(f);
    EXPECT_NE(enc, nullptr);
    std::vector<std::vector<uint8_t>> packets;
    const int block = 960;
    std::vector<std::vector<float>> data(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(block)));
    std::vector<float*> ptrs;
    for (int k = 0; k < channels; ++k) {
        std::fill(data[size_t(k)].begin(), data[size_t(k)].end(), float(k + first) / 16.0f);
        ptrs.push_back(data[size_t(k)].data());
    }
    for (int b = 0; b < int(seconds * 48000 / block); ++b) {
        enc->encode_samples(ptrs.data(), block);
        for (auto& p : codec_test::packets_of(*enc)) packets.push_back(std::move(p));
        enc->packet_sizes.clear();
    }
    return packets;
}

// The service sends frames to the connections of session `sess` (all when
// empty), in commands of at most ~40 KB (the command channel reads lines of
// up to 64 KB).
inline bool send_frames_to(test::test_service_t& service, const json& frames, const std::string& sess = "") {
    json chunk = json::array();
    size_t size = 0;
    auto flush = [&] {
        json cmd = {{"cmd", "b2s_send"}, {"frames", chunk}};
        if (!sess.empty()) cmd["session"] = sess;
        const bool ok = service.command(cmd) == 1;
        chunk = json::array();
        size = 0;
        return ok;
    };
    for (const json& f : frames) {
        const size_t n = f.dump().size();
        if (!chunk.empty() && size + n > 40000 && !flush()) return false;
        chunk.push_back(f);
        size += n;
    }
    return chunk.empty() || flush();
}

class rc_service_fixture_t : public service_test::service_test_t {
protected:
    void SetUp() override {
        service_test_t::SetUp();
        ASSERT_TRUE(service().reset({{"sessions", {{"s1", json::object()}, {"s2", json::object()}}}}));
        env_ = std::make_unique<rc_env_t>();
        env_->config = config_;
        rp_ = make_processor();
        rp_->attach_gui(&gui_);
    }
    // A suite that watches the processor's own slots makes a subclass.
    virtual std::unique_ptr<receiver_processor_t> make_processor() {
        return std::make_unique<receiver_processor_t>(env_->setup(), env_->clocks());
    }
    void TearDown() override {
        if (rp_) {
            rp_->detach_gui(&gui_);
            rp_.reset();
        }
        drain_gui();
        env_.reset();
        service_test_t::TearDown();
    }

    std::string link(const std::string& sess = "s1", const std::string& out = "out1") {
        return service().base_url() + "/sessions/?sess_id=" + sess + "#" + out;
    }
    bool wait_for(const std::function<bool()>& done) { return run_loop_until(done, std::chrono::seconds(20)); }
    uint32_t status(int32_t id) {
        auto c = rp_->session_client(id);
        return c ? c->get_status() : 0;
    }
    // Joins the session and waits for its connection.
    int32_t join(const std::string& sess = "s1") {
        rp_->connect_to_link(link(sess));
        const auto ids = rp_->session_ids();
        EXPECT_FALSE(ids.empty());
        if (ids.empty()) return 0;
        const int32_t id = ids.back();
        EXPECT_TRUE(wait_for([&] { return status(id) & ws_client_recv_t::status_connected; }));
        return id;
    }
    // Sends frames between two mute-off sentinels and waits until the
    // second one has been reported.
    void exchange(int32_t id, const json& frames) {
        ASSERT_TRUE(frames.is_array());
        const json sentinel = text_frame({{"message_type", "s2b_mute"}, {"is_muted", false}});
        const std::string line = "mute " + std::to_string(id) + " 0";
        const size_t before = gui_.count(line);
        json all = json::array({sentinel});
        for (const json& f : frames) all.push_back(f);
        all.push_back(sentinel);
        ASSERT_EQ(service().command({{"cmd", "b2s_send"}, {"frames", all}}), 1);
        ASSERT_TRUE(wait_for([&] { return gui_.count(line) >= before + 2; }));
    }
    bool send_frames(const json& frames, const std::string& sess = "") {
        return send_frames_to(service(), frames, sess);
    }
    // A PCM 24 session of `channels` constant channels: format, one output
    // and `seconds` of audio.
    bool stream_pcm(const std::string& sess, int channels, double seconds) {
        return announce_pcm(sess, channels) && send_pcm(sess, channels, seconds);
    }
    bool announce_pcm(const std::string& sess, int channels) {
        json format = pcm_format;
        format["num_channels"] = channels;
        json names = json::array();
        for (int k = 0; k < channels; ++k) names.push_back("c" + std::to_string(k));
        format["channel_names"] = names;
        return send_frames(json::array({text_frame(format), text_frame(one_output)}), sess);
    }
    bool send_pcm(const std::string& sess, int channels, double seconds, int first = 1) {
        json frames = json::array();
        for (const auto& p : pcm_packets(channels, seconds, first)) frames.push_back(binary_frame(p));
        return send_frames(frames, sess);
    }
    // Runs the GUI tick until every retired client and record is released
    // (another thread may hold one for a moment, inside an event).
    bool release_retired() {
        return wait_for([&] {
            env_->tick();
            return rp_->retired_count() == 0;
        });
    }
    std::vector<json> sent_chats() {
        std::vector<json> out;
        for (const json& r : service().log_of("b2s"))
            if (r.contains("json") && r["json"].is_object() &&
                r["json"].value("message_type", "") == "b2s_chat_introduce")
                out.push_back(r);
        return out;
    }

    std::unique_ptr<rc_env_t> env_;
    recording_gui_t gui_;
    std::unique_ptr<receiver_processor_t> rp_;
};

}  // namespace rc_test
