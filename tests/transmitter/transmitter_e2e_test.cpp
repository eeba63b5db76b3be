// End to end: a scripted input device, the channel mixer, the transmitter
// processor and its connection, against the local test service. The test
// thread is the device's clock: it delivers every block and moves the
// injected wall and monotonic clocks by one block's time before it does.
// The service keeps every binary frame, which the test decodes itself.
#include <gtest/gtest.h>

#include <opus/opus_multistream.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "devices/frontend/frontend_fixture.h"
#include "mixer/channels_mixer.h"
#include "platform/alsa_seq/fake_midi_ports.h"
#include "service/midi_json.h"
#include "support/alloc_probe.h"
#include "support/temp_dir.h"
#include "support/test_service.h"
#include "tr_file_fakes.h"
#include "tr_e2e_support.h"
#include "tr_test_support.h"
#include "tr_video_decode.h"
#include "transmitter/transmitter_processor.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int32_t block = 256;
constexpr double rate = 48000.0;
constexpr double start_wall = 1'800'000'000.25;

// The audio file's tone at its frame `i`.
float file_tone(uint64_t i) {
    return static_cast<float>(0.4 * std::sin(2.0 * std::numbers::pi * 600.0 * static_cast<double>(i) / rate));
}

// Device input `input`'s tone at device frame `g`.
float tone(int input, uint64_t g) {
    const double hz = input == 0 ? 440.0 : input == 2 ? 1000.0 : 0.0;
    return static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(g) / rate));
}

class transmitter_e2e : public frontend_test::frontend_fixture_t {
protected:
    static void SetUpTestSuite() {
        // The session's GUI thread work runs on the default context; the
        // device fixture's own loop (a private context) must not capture it.
        tr_test::drain_gui();
        service_ = new test::test_service_t();
    }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }

    void SetUp() override {
        frontend_fixture_t::SetUp();
        ASSERT_TRUE(service_->running()) << service_->error_text();
        ASSERT_TRUE(service_->reset({{"accounts", {{"ann", "pw"}}}}));
        ASSERT_TRUE(service_->set("p2s_keep_data", true));
        ASSERT_TRUE(service_->clear_log());
        env.config.host = service_->host();
        env.config.port = service_->port();
        env.config.use_https = true;
        tr_session_setup_t setup = env.setup();
        setup.login = {};
        setup.start_http = true;
        setup.client_options.reconnect_wait = 100ms;
        // One encode worker: it codes the frames in order, so its start on a
        // frame tells that every frame before it is coded (`pace_to_encoder`).
        setup.client_options.encode_workers = 1;
        setup.client_options.encode_before_group = [this](int group, uint64_t frame) {
            if (group == 0) coding_frame = static_cast<int64_t>(frame);
        };
        midi_ports->plug_input("Keys:Port 1", midi_keys_device);
        mdm_gui_hooks_t midi_hooks;
        midi_hooks.post = [](std::function<void()> work) { work(); };
        setup.midi_manager = mdm_create(midi_ports, midi_hooks);
        tr_clocks_t clocks;
        clocks.wall_seconds = [this] { return wall.load(); };
        clocks.monotonic_ns = [this] { return mono.load(); };
        tp = std::make_unique<transmitter_processor_t>(std::move(setup), clocks);
        mixer = std::make_unique<channels_mixer_t>(*tp, rc, adm);
    }

    void TearDown() override {
        if (device && started_here) ad_stop_sync(device, tp->audio_callback());
        if (mixer) mixer->stop_audio();
        mixer.reset();
        tp.reset();
        frontend_fixture_t::TearDown();
    }

    // Device inputs 2 and 0 on transmit channels 0 and 1; the device runs.
    void start_devices() {
        device = listed("{drv-a}", true);
        ASSERT_TRUE(device);
        ASSERT_TRUE(ad_set_buffer_size(device, block));
        mixer->input_device = device;
        mixer->refresh_device_state();
        mixer->add_tr_channels(2);
        const int32_t inputs[2] = {2, 0};
        for (int32_t i = 0; i < 2; ++i) {
            auto ch = mixer->get_channel(0, i);
            ASSERT_TRUE(ch);
            ch->assigned_input = inputs[i];
            ch->actual_input = inputs[i];
        }
        mixer->start_audio();
        if (!alpha->running.load()) {
            ASSERT_TRUE(ad_start(device, tp->audio_callback()));
            started_here = true;
        }
        ASSERT_TRUE(alpha->running.load());
    }

    // Logs in, waits for the connection and the announced two-channel format
    // of `codec`, then switches streaming on.
    void connect_and_stream(int32_t quality, const std::string& codec) {
        tp->set_quality_index(quality);
        tp->set_session_name("Show");
        tp->login("ann", "pw", true, true, false, {});
        ASSERT_TRUE(tr_test::run_gui_until([&] { return tp->is_connected(); }, 60));
        tp->prepare(block, rate);
        ASSERT_TRUE(tr_test::run_gui_until(
            [&] {
                for (const json& f : received("p2s_audio_format"))
                    if (f.value("num_channels", 0) == 2 && f.value("codec", "") == codec) return true;
                return false;
            },
            30));
        tp->set_streaming(true);
    }

    // The devices run and the session streams the quality of `codec`
    // (`bit_depth` 0: any), announced as `name`.
    void start_streaming(int32_t codec, int32_t bit_depth, const std::string& name) {
        ASSERT_NO_FATAL_FAILURE(start_devices());
        const int32_t quality = tr_test::quality_of(codec, bit_depth);
        ASSERT_GE(quality, 0);
        ASSERT_NO_FATAL_FAILURE(connect_and_stream(quality, name));
    }

    // One block of the tones; the clocks move by one block first. With
    // `pace_to_encoder` (a stream of 20 ms Opus frames), the block waits
    // until every frame but the last one completed before it is coded: its
    // own drain then takes them, and the encoder's frame slots are never
    // all busy, however fast the test delivers, so no frame is dropped.
    void deliver() {
        if (pace_to_encoder) {
            const int64_t completed = static_cast<int64_t>(blocks_delivered * block / 960);
            ASSERT_TRUE(tr_test::run_gui_until([&] { return coding_frame.load() >= completed - 1; }, 30))
                << "the encode worker did not start frame " << completed - 1;
        }
        ++blocks_delivered;
        wall = start_wall + static_cast<double>(blocks_delivered * block) / rate;
        mono = mono.load() + block_ns;
        std::vector<std::vector<unsigned char>> in(4, std::vector<unsigned char>(block * 4));
        for (int c = 0; c < 4; ++c)
            for (int32_t f = 0; f < block; ++f) {
                const float v = tone(c, frame + static_cast<uint64_t>(f));
                std::memcpy(in[c].data() + f * 4, &v, 4);
            }
        frame += block;
        {
            // Only the block itself runs as the device's real-time thread.
            std::optional<test::realtime_scope_t> rt;
            if (blocks_are_realtime) rt.emplace();
            const int32_t before = tp->bytes_sent();
            ASSERT_TRUE(alpha->deliver_block(nullptr, in, nullptr));
            // The speed display's one-second timer clears the count, but
            // only while the loop runs, never within the block.
            counted_bytes += std::max(0, tp->bytes_sent() - before);
        }
        tr_test::drain_gui();
    }

    // Runs `warm_up` blocks, then `probed` blocks under the allocation
    // probe: none of them may allocate on the thread that runs them.
    void deliver_probed(int warm_up, int probed) {
        for (int i = 0; i < warm_up; ++i) ASSERT_NO_FATAL_FAILURE(deliver());
        test::alloc_probe_t probe;
        blocks_are_realtime = true;
        for (int i = 0; i < probed; ++i) ASSERT_NO_FATAL_FAILURE(deliver());
        blocks_are_realtime = false;
        EXPECT_EQ(probe.count(), 0u) << probe.report();
    }

    // The clock messages of every block arrived, parsed, one block apart.
    void check_clocks(size_t blocks) {
        const std::vector<json> clocks = received("p2s_clock");
        ASSERT_EQ(clocks.size(), blocks);
        for (size_t i = 0; i < clocks.size(); ++i) {
            EXPECT_EQ(clocks[i]["smp"].get<uint64_t>(), i * block);
            EXPECT_EQ(clocks[i]["bs"], block);
            EXPECT_EQ(clocks[i]["daw"], tp->daw_id());
        }
        const std::vector<json> syncs = received("p2s_sync");
        ASSERT_EQ(syncs.size(), blocks);
        for (size_t i = 0; i < syncs.size(); ++i)
            EXPECT_EQ(syncs[i]["sec"].get<double>(), static_cast<double>(i * block_ns / 1000000) / 1000.0);
        ASSERT_EQ(received("p2s_clock_rst_time").size(), 1u);
    }

    std::vector<json> p2s_log() { return service_->log_of("p2s"); }
    std::vector<json> received(const std::string& type) { return tr_test::received(*service_, type); }
    bool wait_for_count(const std::string& type, size_t n) {
        return tr_test::run_gui_until([&] { return received(type).size() >= n; }, 30);
    }

    using frame_t = tr_test::frame_t;
    std::vector<frame_t> frames_after_clocks() { return tr_test::frames_after_clocks(*service_); }

    // At least `blocks` frames were kept, each PCM 24 of two channels
    // (channel 0, then 1, little-endian) holding expected(channel, stream
    // sample) within `tolerance`.
    void check_pcm24_frames(int blocks, const std::function<float(int, uint64_t)>& expected, double tolerance) {
        const std::vector<frame_t> frames = frames_after_clocks();
        ASSERT_GE(frames.size(), static_cast<size_t>(blocks));
        for (const frame_t& fr : frames) {
            ASSERT_EQ(fr.bytes.size(), static_cast<size_t>(2 * block * 3));
            for (int c = 0; c < 2; ++c)
                for (int32_t f = 0; f < block; f += 17) {
                    const uint8_t* p = fr.bytes.data() + (c * block + f) * 3;
                    int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
                    if (v & 0x800000) v -= 0x1000000;
                    ASSERT_NEAR(v / 8388608.0, expected(c, fr.smp + static_cast<uint64_t>(f)), tolerance)
                        << "smp " << fr.smp << " frame " << f << " channel " << c;
                }
        }
    }

    static test::test_service_t* service_;
    tr_test::session_env_t env;
    mixer_rc_processor_it rc;
    std::unique_ptr<transmitter_processor_t> tp;
    std::unique_ptr<channels_mixer_t> mixer;
    std::shared_ptr<ad_cx_t> device;
    bool started_here = false;
    std::atomic<double> wall{start_wall};
    std::atomic<int64_t> mono{5'000'000'000};
    uint64_t frame = 0;
    // What the speed count rose by over the blocks delivered.
    int64_t counted_bytes = 0;
    uint64_t blocks_delivered = 0;
    bool pace_to_encoder = false;
    // The frame the encode worker began last (-1: none yet).
    std::atomic<int64_t> coding_frame{-1};
    bool blocks_are_realtime = false;
    std::shared_ptr<fake_midi_ports_t> midi_ports = std::make_shared<fake_midi_ports_t>();
    static constexpr uint32_t midi_keys_device = 0x1400;
    static constexpr int64_t block_ns = static_cast<int64_t>(block * 1e9 / rate);  // 5,333,333
};

test::test_service_t* transmitter_e2e::service_ = nullptr;

// Without a connection (which would refresh it on its own), `prepare` alone
// brings the announced output's channel count and the encoders' block size up
// to date with the transmit list and the devices.
TEST_F(transmitter_e2e, prepare_refreshes_the_output_channel_count_and_the_encoders_block_size) {
    ASSERT_NO_FATAL_FAILURE(start_devices());
    const int saved_block = ::max_block_size.load();
    struct case_t {
        int32_t add;
        int32_t block;
        int32_t channels;
    };
    for (const case_t c : {case_t{0, block, 2}, case_t{3, block * 2, 5}, case_t{0, 64, 5}}) {
        SCOPED_TRACE(c.channels);
        if (c.add > 0) mixer->add_tr_channels(c.add);
        tp->prepare(c.block, rate);
        EXPECT_EQ(tp->get_output().num_channels, c.channels);
        EXPECT_EQ(::max_block_size.load(), c.block);
    }
    ::max_block_size.store(saved_block);
}

TEST_F(transmitter_e2e, pcm24_clock_messages_reconnect_and_tones_on_their_channels) {
    ASSERT_NO_FATAL_FAILURE(start_devices());
    const int32_t pcm24 = tr_test::quality_of(audio_codec_raw, 24);
    ASSERT_GE(pcm24, 0);
    ASSERT_NO_FATAL_FAILURE(connect_and_stream(pcm24, "raw"));

    constexpr int first_blocks = 12;
    for (int i = 0; i < first_blocks; ++i) ASSERT_NO_FATAL_FAILURE(deliver());
    ASSERT_TRUE(wait_for_count("p2s_sync", first_blocks));

    std::vector<json> rst = received("p2s_clock_rst_time");
    ASSERT_EQ(rst.size(), 1u);
    EXPECT_EQ(rst[0]["smp"], 0);
    EXPECT_EQ(rst[0]["is_playing"], true);
    EXPECT_EQ(rst[0]["sr"].get<double>(), rate);
    EXPECT_EQ(rst[0]["daw"], tp->daw_id());
    // Sample 0 is the first block's wall time (plus the device's latency).
    const double latency = ad_latency(device, false) / rate;
    const double start = start_wall + block / rate + latency;
    EXPECT_EQ(rst[0]["sec"].get<int64_t>(), static_cast<int64_t>(start));
    EXPECT_NEAR(rst[0]["nsec"].get<int64_t>(), (start - std::trunc(start)) * 1e9, 1000.0);

    std::vector<json> clocks = received("p2s_clock");
    ASSERT_EQ(clocks.size(), static_cast<size_t>(first_blocks));
    for (size_t i = 0; i < clocks.size(); ++i) {
        EXPECT_EQ(clocks[i]["smp"].get<uint64_t>(), i * block);
        EXPECT_EQ(clocks[i]["bs"], block);
    }
    std::vector<json> syncs = received("p2s_sync");
    EXPECT_EQ(syncs[0]["sec"].get<double>(), 0.0);
    EXPECT_EQ(syncs[0]["ppq"], 0);
    EXPECT_EQ(syncs[0]["frate"], json({{"b", 1000.0}, {"d", 0}, {"p", 0}}));
    // Three blocks later, in whole milliseconds of the monotonic clock.
    EXPECT_EQ(syncs[3]["sec"].get<double>(), static_cast<double>(3 * block_ns / 1000000) / 1000.0);

    // The connection drops; blocks go on while it comes back.
    const size_t clocks_before = clocks.size();
    ASSERT_EQ(service_->command({{"cmd", "p2s_drop"}}), true);
    ASSERT_TRUE(tr_test::run_gui_until([&] { return !tp->is_connected(); }, 30));
    // A block counts as unsent only when the connection is still down after
    // it: one delivered while the connection comes back may go out live.
    int delivered = 0;
    int offline = 0;
    ASSERT_TRUE(tr_test::run_gui_until(
        [&] {
            if (tp->is_connected() && delivered > 0) return true;
            deliver();
            ++delivered;
            if (!tp->is_connected()) ++offline;
            return false;
        },
        60));
    ASSERT_GT(offline, 0) << "the connection came back before a block went unsent";
    ASSERT_TRUE(tr_test::run_gui_until(
        [&] {
            for (const json& f : received("p2s_audio_format"))
                if (f.value("num_channels", 0) == 2) return service_->command({{"cmd", "p2s_connections"}}) == 1;
            return false;
        },
        30));
    for (int i = 0; i < 6; ++i) ASSERT_NO_FATAL_FAILURE(deliver());
    ASSERT_TRUE(tr_test::run_gui_until([&] { return received("p2s_clock_rst_time").size() == 2; }, 30));
    ASSERT_TRUE(wait_for_count("p2s_sync", first_blocks + 6));

    rst = received("p2s_clock_rst_time");
    // PCM has no encoder delay: the same start again.
    EXPECT_EQ(rst[1]["sec"], rst[0]["sec"]);
    EXPECT_EQ(rst[1]["nsec"], rst[0]["nsec"]);
    clocks = received("p2s_clock");
    ASSERT_GT(clocks.size(), clocks_before);
    const uint64_t resumed = clocks[clocks_before]["smp"].get<uint64_t>();
    // The sample clock counted the blocks that were not sent.
    EXPECT_GE(resumed, (clocks_before + static_cast<size_t>(offline)) * block);
    EXPECT_EQ(resumed % block, 0u);
    for (size_t i = clocks_before + 1; i < clocks.size(); ++i)
        EXPECT_EQ(clocks[i]["smp"].get<uint64_t>(), clocks[i - 1]["smp"].get<uint64_t>() + block);
    syncs = received("p2s_sync");
    EXPECT_EQ(syncs[clocks_before]["sec"].get<double>(), 0.0);
    // The wall time of a block follows its sample position.
    const double t_last = clocks.back()["sec"].get<int64_t>() + clocks.back()["nsec"].get<int64_t>() / 1e9;
    EXPECT_NEAR(t_last - start, static_cast<double>(clocks.back()["smp"].get<uint64_t>()) / rate, 1e-6);

    // Channel 0 is device input 2, channel 1 input 0.
    ASSERT_NO_FATAL_FAILURE(check_pcm24_frames(
        first_blocks, [](int c, uint64_t g) { return tone(c == 0 ? 2 : 0, g); }, 2.0 / 8388608.0));
    EXPECT_GT(counted_bytes, 0);
}

TEST_F(transmitter_e2e, pcm24_blocks_allocate_nothing_on_the_device_thread_and_arrive_whole) {
    ASSERT_NO_FATAL_FAILURE(start_streaming(audio_codec_raw, 24, "raw"));
    constexpr int warm_up = 16, probed = 64;
    ASSERT_NO_FATAL_FAILURE(deliver_probed(warm_up, probed));
    ASSERT_TRUE(wait_for_count("p2s_sync", warm_up + probed));
    ASSERT_NO_FATAL_FAILURE(check_clocks(warm_up + probed));
    ASSERT_TRUE(tr_test::run_gui_until([&] { return frames_after_clocks().size() >= warm_up + probed; }, 30));
    ASSERT_EQ(frames_after_clocks().size(), static_cast<size_t>(warm_up + probed));
    ASSERT_NO_FATAL_FAILURE(check_pcm24_frames(
        warm_up + probed, [](int c, uint64_t g) { return tone(c == 0 ? 2 : 0, g); }, 2.0 / 8388608.0));
}

TEST_F(transmitter_e2e, opus_frames_decode_to_the_tones_on_their_channels) {
    ASSERT_NO_FATAL_FAILURE(start_streaming(audio_codec_opus, 0, "opus"));
    pace_to_encoder = true;
    // After the encoder has warmed up, the device's blocks allocate nothing.
    constexpr int warm_up = 20, blocks = 60;
    ASSERT_NO_FATAL_FAILURE(deliver_probed(warm_up, blocks - warm_up));
    ASSERT_TRUE(wait_for_count("p2s_sync", blocks));
    ASSERT_NO_FATAL_FAILURE(check_clocks(blocks));

    // Two mono streams; each packet may carry a 4-byte header (version 1).
    // The packets arrive after the blocks' clock messages: the test waits
    // until those its last block took have arrived (every whole frame but
    // the last two). Decoded anew from the first packet each time; false
    // when a packet does not decode.
    std::vector<float> pcm;
    const auto decode_all = [&pcm] {
        pcm.clear();
        int err = 0;
        const unsigned char mapping[2] = {0, 1};
        OpusMSDecoder* dec = opus_multistream_decoder_create(48000, 2, 2, 0, mapping, &err);
        if (err != OPUS_OK) return false;
        std::vector<float> out(2 * 5760);
        bool decoded = true;
        for (const frame_t& fr : tr_test::frames_after_clocks(*service_)) {
            const uint8_t* data = fr.bytes.data();
            int size = static_cast<int>(fr.bytes.size());
            if (size > 4 && data[0] == 1 && (data[1] & ~1) == 0) {
                data += 4;
                size -= 4;
            }
            const int n = opus_multistream_decode_float(dec, data, size, out.data(), 5760, 0);
            if (n <= 0) {
                decoded = false;
                break;
            }
            pcm.insert(pcm.end(), out.begin(), out.begin() + 2 * n);
        }
        opus_multistream_decoder_destroy(dec);
        return decoded;
    };
    constexpr size_t taken_frames = (blocks * block / 960 - 2) * 960;
    ASSERT_TRUE(tr_test::run_gui_until([&] { return !decode_all() || pcm.size() / 2 >= taken_frames; }, 30))
        << pcm.size() / 2 << " frames decoded";
    ASSERT_TRUE(decode_all()) << "a packet did not decode";
    // Find each channel's frequency by zero crossings over the decoded tail.
    const size_t total = pcm.size() / 2;
    ASSERT_GT(total, 4800u);
    for (int c = 0; c < 2; ++c) {
        int crossings = 0;
        const size_t from = total / 4;
        for (size_t i = from + 1; i < total; ++i)
            if ((pcm[2 * (i - 1) + c] < 0) != (pcm[2 * i + c] < 0)) ++crossings;
        const double hz = crossings / 2.0 / (static_cast<double>(total - from) / rate);
        EXPECT_NEAR(hz, c == 0 ? 1000.0 : 440.0, c == 0 ? 20.0 : 10.0) << "channel " << c;
    }
}

TEST_F(transmitter_e2e, a_file_slot_on_a_channel_arrives_as_the_files_tone) {
    ASSERT_NO_FATAL_FAILURE(start_devices());
    test::temp_dir_t dir;
    const std::string path = dir.file("tone.wav");
    tr_test::write_wav(path, 1, 2.0, [](int32_t, uint32_t i) { return file_tone(i); });
    tp->load_audio_file(path, 0);
    ASSERT_EQ(tp->audio_player_channel_count(), 1);
    // Transmit channel 1 takes the file's channel 1 instead of device input 0.
    mixer->get_channel(0, 1)->assigned_input = 1000;
    mixer->apply_tr_stream_channel_count();
    ASSERT_EQ(mixer->get_channel(0, 1)->actual_input, 1000);
    tp->start_audio_playback();
    const int32_t pcm24 = tr_test::quality_of(audio_codec_raw, 24);
    ASSERT_GE(pcm24, 0);
    ASSERT_NO_FATAL_FAILURE(connect_and_stream(pcm24, "raw"));

    constexpr int blocks = 12;
    for (int i = 0; i < blocks; ++i) ASSERT_NO_FATAL_FAILURE(deliver());
    ASSERT_TRUE(wait_for_count("p2s_sync", blocks));
    // The file started with the first block, which is stream sample 0.
    ASSERT_NO_FATAL_FAILURE(check_pcm24_frames(
        blocks, [](int c, uint64_t g) { return c == 0 ? tone(2, g) : file_tone(g); }, 1e-5));
    EXPECT_NEAR(tp->audio_position(), static_cast<double>(blocks * block) / rate, 1e-6);
}

TEST_F(transmitter_e2e, video_packets_reach_the_service_and_a_new_connection_hears_the_format_again) {
    ASSERT_NO_FATAL_FAILURE(start_devices());
    auto owned = std::make_unique<tr_test::fake_video_player_t>();
    tr_test::fake_video_player_t& video = *owned;
    tp->set_video_player(std::move(owned));
    tp->load_video_file("good.mp4");
    const int32_t pcm24 = tr_test::quality_of(audio_codec_raw, 24);
    ASSERT_NO_FATAL_FAILURE(connect_and_stream(pcm24, "raw"));
    // The connection made by the login was told the loaded file's format.
    ASSERT_TRUE(tr_test::run_gui_until([&] { return received("p2s_video_format").size() == 1; }, 30));

    // What the video player's thread hands over.
    tp->on_video_format(video.video_description());
    auto packet = std::make_shared<md::cooked_packet_t>();
    packet->bytes = {1, 2, 3, 4};
    packet->key_frame = true;
    tp->on_cooked_packet(packet);
    EXPECT_EQ(packet->bytes, (std::vector<uint8_t>{1, 2, 3, 4})) << "the player's packet stays as it was";
    tp->on_video_was_sought();
    const std::vector<uint8_t> tagged = {1, 2, 3, 4, '!', 'v', 'i', 'd', 'e', 'k'};
    const auto packet_arrived = [&] {
        for (const json& r : p2s_log())
            if (r.value("kind", "") == "ws_binary" && tr_test::from_base64(r.value("data_b64", "")) == tagged)
                return true;
        return false;
    };
    ASSERT_TRUE(tr_test::run_gui_until([&] { return received("p2s_video_was_sought").size() == 1 && packet_arrived(); }, 30));
    const std::vector<json> formats = received("p2s_video_format");
    ASSERT_EQ(formats.size(), 2u);
    EXPECT_EQ(formats[1].value("codec", ""), "h264");

    // A new connection is told the loaded file's format again.
    tp->recreate_ws_client();
    ASSERT_TRUE(tr_test::run_gui_until([&] { return received("p2s_video_format").size() == 3; }, 30));
    EXPECT_EQ(received("p2s_video_format")[2].value("width", 0), 640);

    // So is every listener who joins later (the service keeps no format for
    // it); without a video nobody is.
    tp->on_chat_new_user({{"user_web_id", "late-listener"}});
    ASSERT_TRUE(tr_test::run_gui_until([&] { return received("p2s_video_format").size() == 4; }, 30));
    EXPECT_EQ(received("p2s_video_format")[3], received("p2s_video_format")[2]);
    tp->unload_video_file();
    tp->on_chat_new_user({{"user_web_id", "later-listener"}});
    // A message sent after it on the same connection marks the point.
    tp->on_video_was_sought();
    ASSERT_TRUE(tr_test::run_gui_until([&] { return received("p2s_video_was_sought").size() == 2; }, 30));
    EXPECT_EQ(received("p2s_video_format").size(), 4u);
}

TEST_F(transmitter_e2e, file_slots_change_while_blocks_run) {
    ASSERT_NO_FATAL_FAILURE(start_devices());
    test::temp_dir_t dir;
    const std::string two = dir.file("two.wav"), six = dir.file("six.wav");
    tr_test::write_wav(two, 2, 0.5);
    tr_test::write_wav(six, 6, 0.3);
    mixer->get_channel(0, 1)->assigned_input = 1001;
    tp->set_audio_repeat_mode(true);
    // The device's thread plays blocks without pause while this thread
    // (the GUI thread) opens, swaps, seeks and closes the slots under it.
    std::atomic<bool> stop{false};
    std::atomic<int> delivered{0};
    std::thread device_thread([&] {
        const std::vector<std::vector<unsigned char>> in(4, std::vector<unsigned char>(block * 4));
        while (!stop.load()) {
            if (!alpha->deliver_block(nullptr, in, nullptr)) break;
            delivered.fetch_add(1);
        }
    });
    for (int i = 0; i < 24; ++i) {
        const int32_t slot = i % 4;
        tp->load_audio_file(i % 3 == 0 ? six : two, slot);
        mixer->apply_tr_stream_channel_count();
        tp->start_audio_playback();
        tp->select_audio_file((slot + 1) % 4);
        tp->seek_audio_files(0.5);
        tp->skip_audio_file(i % 2 == 0 ? 1 : -1);
        if (i % 5 == 4) tp->prepare(block * 2, rate);
        if (i % 3 == 2) tp->unload_audio_file((slot + 2) % 4);
        const int before = delivered.load();
        ASSERT_TRUE(tr_test::run_gui_until([&] { return delivered.load() > before + 2; }, 30));
    }
    tp->unload_all_audio_files();
    stop = true;
    device_thread.join();
    EXPECT_FALSE(tp->any_audio_file_loaded());
}

TEST_F(transmitter_e2e, a_midi_note_before_the_clock_start_is_not_sent_and_one_after_is_stamped_on_the_stream_clock) {
    tp->set_midi_input(md_name_key("Keys:Port 1"));
    ASSERT_EQ(tp->midi_input_name(), "Keys:Port 1");
    ASSERT_NO_FATAL_FAILURE(start_devices());
    const int32_t pcm24 = tr_test::quality_of(audio_codec_raw, 24);
    ASSERT_GE(pcm24, 0);
    ASSERT_NO_FATAL_FAILURE(connect_and_stream(pcm24, "raw"));

    // Live and connected, but no block has announced the clock start yet.
    ASSERT_TRUE(midi_ports->feed(midi_keys_device, {0x90, 60, 100}, 0));
    ASSERT_NO_FATAL_FAILURE(deliver());
    ASSERT_TRUE(wait_for_count("p2s_clock_rst_time", 1));

    // Two seconds after the block that started the clock.
    wall = wall.load() + 2.0;
    ASSERT_TRUE(midi_ports->feed(midi_keys_device, {0x80, 60, 0}, 2000));
    ASSERT_NO_FATAL_FAILURE(deliver());
    // The service keeps the connection's order: the clock of the block after
    // the note shows everything sent before it has arrived.
    ASSERT_TRUE(wait_for_count("p2s_clock", 2));

    const std::vector<json> midi = received("p2s_midi");
    ASSERT_EQ(midi.size(), 1u);
    EXPECT_EQ(midi_bytes_from_json(midi[0]), (std::vector<uint8_t>{0x80, 60, 0}));
    // Sample 0 is heard the device's latency after the block that started
    // the clock; the note two seconds after that block is that much earlier.
    const double stamped = midi[0]["sec"].get<int64_t>() + midi[0]["nsec"].get<int64_t>() / 1e9;
    EXPECT_NEAR(stamped, 2.0 - ad_latency(device, false) / rate, 1e-6);
}

TEST_F(transmitter_e2e, a_video_file_arrives_as_its_format_then_packets_that_decode_to_the_files_pictures) {
    ASSERT_NO_FATAL_FAILURE(start_devices());
    test::temp_dir_t dir;
    const std::string path = dir.file("clip.ts");
    ASSERT_TRUE(tr_test::make_video_file(path, 3.0));
    const std::vector<std::string> expected = tr_test::program_frame_md5s(path);
    ASSERT_EQ(expected.size(), 75u);

    tr_test::hand_ticks_t* ticks = nullptr;
    tr_test::hand_video_clock_t clock;
    tp->set_video_player(tr_test::hand_driven_video_player(&ticks, &clock));
    tp->load_video_file(path);
    ASSERT_TRUE(tp->video_player().is_loaded());
    const int32_t pcm24 = tr_test::quality_of(audio_codec_raw, 24);
    ASSERT_NO_FATAL_FAILURE(connect_and_stream(pcm24, "raw"));
    ASSERT_TRUE(wait_for_count("p2s_video_format", 1));

    // The video records of the log in order: "format", "sought", or a packet
    // (its bytes without the trailer, and whether the trailer says key).
    struct record_t {
        std::string kind;
        std::vector<uint8_t> bytes;
        bool key = false;
    };
    const auto video_log = [&] {
        std::vector<record_t> out;
        for (const json& r : p2s_log()) {
            if (r.value("kind", "") == "ws_text" && r["json"].is_object()) {
                const std::string type = r["json"].value("message_type", "");
                if (type == "p2s_video_format") out.push_back({"format", {}, false});
                if (type == "p2s_video_was_sought") out.push_back({"sought", {}, false});
            } else if (r.value("kind", "") == "ws_binary") {
                std::vector<uint8_t> b = tr_test::from_base64(r.value("data_b64", ""));
                bool key = false;
                if (!has_video_tag(b.data(), b.size(), &key)) continue;
                b.resize(b.size() - video_tag_size());
                out.push_back({"packet", std::move(b), key});
            }
        }
        return out;
    };
    const auto packets_after_last_seek = [&](const std::vector<record_t>& log) {
        std::vector<record_t> out;
        for (const record_t& r : log) {
            if (r.kind == "sought") out.clear();
            if (r.kind == "packet") out.push_back(r);
        }
        return out;
    };

    // From the start (as after a rewind), then played to the end on the
    // test's clock: 40 ms a tick.
    tp->rewind_video_file();
    const int64_t first_pts = tp->video_player().file_player().position();
    tp->video_player().play();
    for (int i = 0; i < 200 && tp->video_player().is_playing(); ++i) {
        clock.now = clock.now.load() + 0.04;
        ticks->fire();
    }
    EXPECT_FALSE(tp->video_player().is_playing()) << "the end of the file stops the ticks";
    ASSERT_TRUE(tr_test::run_gui_until([&] { return packets_after_last_seek(video_log()).size() >= expected.size(); }, 30));
    std::vector<record_t> log = video_log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front().kind, "format") << "the format comes before any packet";
    std::vector<record_t> packets = packets_after_last_seek(log);
    ASSERT_EQ(packets.size(), expected.size());
    EXPECT_TRUE(packets.front().key);
    std::vector<std::vector<uint8_t>> bytes;
    for (const record_t& r : packets) bytes.push_back(r.bytes);
    tr_test::independent_decode_t decoded = tr_test::decode_h264_packets(bytes);
    EXPECT_EQ(decoded.refused, 0);
    EXPECT_EQ(decoded.md5s, expected);

    // A seek to 1.5 s: the notice, then packets from a key frame at or
    // before it that a fresh decoder turns into the file's pictures from
    // there on.
    const size_t before = log.size();
    tp->seek_video_file(0.5);
    // Every packet up to the picture the player stopped at comes (3600
    // ticks a picture at 25 per second).
    const int64_t shown = (tp->video_player().file_player().position() - first_pts) / 3600;
    ASSERT_GE(shown, 35);
    ASSERT_LE(shown, 38);
    const size_t last = static_cast<size_t>(shown);
    ASSERT_TRUE(tr_test::run_gui_until(
        [&] {
            // Until the notice is logged, the packets "after the last seek"
            // are the first playing's, which would pass at once.
            const auto l = video_log();
            if (l.size() <= before || std::none_of(l.begin() + static_cast<std::ptrdiff_t>(before), l.end(),
                                                   [](const record_t& r) { return r.kind == "sought"; }))
                return false;
            const auto p = packets_after_last_seek(l);
            if (p.empty()) return false;
            const auto d = tr_test::decode_h264_packets({p.front().bytes});
            if (d.md5s.empty()) return false;
            const size_t k = static_cast<size_t>(std::find(expected.begin(), expected.end(), d.md5s.front()) - expected.begin());
            return k <= last && p.size() >= last + 1 - k;
        },
        30));
    log = video_log();
    ASSERT_GT(log.size(), before);
    ASSERT_EQ(log[before].kind, "sought");
    packets = packets_after_last_seek(log);
    ASSERT_FALSE(packets.empty());
    EXPECT_TRUE(packets.front().key);
    bytes.clear();
    for (const record_t& r : packets) bytes.push_back(r.bytes);
    decoded = tr_test::decode_h264_packets(bytes);
    EXPECT_EQ(decoded.refused, 0);
    ASSERT_FALSE(decoded.md5s.empty());
    const auto at = static_cast<size_t>(std::find(expected.begin(), expected.end(), decoded.md5s.front()) - expected.begin());
    EXPECT_EQ(at % 25, 0u) << "a key frame";
    EXPECT_LE(at, last);
    ASSERT_GE(decoded.md5s.size(), last + 1 - at) << "up to the picture shown";
    EXPECT_EQ(decoded.md5s, std::vector<std::string>(expected.begin() + static_cast<long>(at),
                                                     expected.begin() + static_cast<long>(at + decoded.md5s.size())));
}

}  // namespace
