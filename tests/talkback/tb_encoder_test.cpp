// The talkback endpoint against a scripted transport, coordinator and clock.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>

#include "support/alloc_probe.h"
#include "support/captured_log.h"
#include "talkback/tb_encoder.h"
#include "tb_fakes.h"

using nlohmann::json;
using tb_test::fake_world_t;

namespace {

struct recording_sink_t final : tb_encoder_sink_it {
    void status_changed(int) override { ++statuses; }
    void audio_sent(int, const float* const* ch, int count, int frames) override
    {
        last_sent.assign(ch[0], ch[0] + frames);
        sent_count = count;
    }
    void audio_received(int, float* const*, int, int) override {}
    void message_received(int, const json& m) override { messages.push_back(m); }
    int statuses = 0;
    int sent_count = 0;
    std::vector<float> last_sent;
    std::vector<json> messages;
};

// An endpoint with its fakes, brought as far as a test needs.
struct tb_encoder : ::testing::Test {
    fake_world_t world;
    std::shared_ptr<recording_sink_t> sink = std::make_shared<recording_sink_t>();
    std::unique_ptr<tb_encoder_t> enc = std::make_unique<tb_encoder_t>(0, world.env(), sink);

    void connect_and_discover()
    {
        enc->connect("https://coord.example", "abc", "u1");
        world.clock->run();
        ASSERT_EQ(world.discoveries.size(), 1u);
        world.answer(fake_world_t::good_server());
        ASSERT_EQ(world.transports.size(), 1u);
    }
    // Discovery, transport start and open, as the transport reports it.
    void open()
    {
        connect_and_discover();
        world.last().connected = true;
        world.last().the_sink()->on_open();
        world.clock->run();
    }
    std::vector<json> sent_json()
    {
        std::vector<json> out;
        for (auto& t : world.last().texts) out.push_back(json::parse(t));
        return out;
    }
    // The server's echo of the newest request, answered `rtt_ms` after it was sent.
    void echo_last_after(int64_t rtt_ms)
    {
        world.clock->advance_ms(rtt_ms);
        json req = json::parse(world.last().texts.back());
        ASSERT_EQ(req["message_type"], "tb2s_measure_latency");
        req["message_type"] = "s2tb_measure_latency";
        world.last().the_sink()->on_text(req.dump());
        world.clock->run();
    }
    // Steps the clock 1 ms at a time until the next request goes out;
    // returns the milliseconds that took (-1: none within 200 ms).
    int wait_next_request()
    {
        size_t before = world.last().texts.size();
        for (int ms = 1; ms <= 200; ++ms) {
            world.clock->advance_ms(1);
            if (world.last().texts.size() > before) return ms;
        }
        return -1;
    }
    // A whole series of round trips, each request echoed `rtts_ms[i]` after it went out.
    void run_series(const std::vector<int64_t>& rtts_ms)
    {
        for (size_t i = 0; i < rtts_ms.size(); ++i) {
            if (i > 0) {
                ASSERT_GT(wait_next_request(), 0);
            }
            echo_last_after(rtts_ms[i]);
        }
    }
    // Two good round trips, then the third request's reply, answered
    // `rtt_ms` after it went out and spoilt by `spoil`: nothing more is
    // asked at once, and 1 s later the series starts again from 0.
    void expect_spoilt_reply_restarts(const std::function<void(json&)>& spoil, int64_t rtt_ms)
    {
        run_series({40, 40});
        ASSERT_GT(wait_next_request(), 0);
        world.clock->advance_ms(rtt_ms);
        json req = json::parse(world.last().texts.back());
        ASSERT_EQ(req["iteration"], 2);
        req["message_type"] = "s2tb_measure_latency";
        spoil(req);
        const size_t sent = world.last().texts.size();
        world.last().the_sink()->on_text(req.dump());
        world.clock->advance_ms(999);
        EXPECT_EQ(world.last().texts.size(), sent) << "nothing more at once";
        world.clock->advance_ms(1);
        ASSERT_EQ(world.last().texts.size(), sent + 1) << "the series starts again";
        EXPECT_EQ(json::parse(world.last().texts.back())["iteration"], 0);
        EXPECT_FALSE(enc->spread_valid());
    }
    int count_type(const std::string& type)
    {
        int n = 0;
        for (auto& j : sent_json())
            if (j.value("message_type", "") == type) ++n;
        return n;
    }
};

std::vector<int64_t> equal_rtts(int64_t ms) { return std::vector<int64_t>(30, ms); }

// `count` voice packets of 10 ms from a second endpoint (so that the
// sequence goes on), packet i made of `sample(i, k)` for its 480 frames.
std::vector<std::vector<uint8_t>> voice_packets(int count, const std::function<float(int, int)>& sample)
{
    fake_world_t other;
    tb_encoder_t sender(1, other.env());
    sender.set_audio_format(48000, 1, 480, 48000, 1, 256);
    sender.connect("https://c", "s", "u");
    other.clock->run();
    other.answer(fake_world_t::good_server());
    other.last().connected = true;
    std::vector<float> block(480);
    for (int i = 0; i < count; ++i) {
        for (int k = 0; k < 480; ++k) block[size_t(k)] = sample(i, k);
        const float* ch[] = {block.data()};
        sender.push_audio(ch, 1, 480);
    }
    return other.last().datagrams;
}

}  // namespace

// ------------------------------------------------------------------ control

TEST_F(tb_encoder, OpenSendsHelloBufferSizeAndFirstRequestInOrder)
{
    enc->set_audio_format(96000, 1, 256, 48000, 1, 256);
    open();
    auto& texts = world.last().texts;
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], R"({"message_type":"tb2s_hello","plugin_version":867,"supports_latency_spread":true})");
    EXPECT_EQ(texts[1], R"({"buffer_size":512,"message_type":"tb2s_buffer_size"})");
    json req = json::parse(texts[2]);
    EXPECT_EQ(req["message_type"], "tb2s_measure_latency");
    EXPECT_EQ(req["iteration"], 0);
    auto now = world.clock->now();
    EXPECT_EQ(req["sec"], now.sec);
    EXPECT_EQ(req["nsec"], now.nsec);
    EXPECT_EQ(enc->status_text(), "Connected");
}

TEST_F(tb_encoder, OpenWithoutAudioFormatSkipsBufferSize)
{
    open();
    auto msgs = sent_json();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0]["message_type"], "tb2s_hello");
    EXPECT_EQ(msgs[1]["message_type"], "tb2s_measure_latency");
}

TEST_F(tb_encoder, SeriesCarriesIterationsAndEndsWithOneSpread)
{
    open();
    std::vector<int64_t> rtts = equal_rtts(40);
    rtts[17] = 100;
    for (int n = 0; n < 30; ++n) {
        if (n > 0) {
            // The next request comes 17 to 76 ms after the reply.
            int delay = wait_next_request();
            EXPECT_GE(delay, 17) << n;
            EXPECT_LE(delay, 76) << n;
        }
        json req = json::parse(world.last().texts.back());
        ASSERT_EQ(req["message_type"], "tb2s_measure_latency");
        EXPECT_EQ(req["iteration"], n);
        std::string payload = req["random_payload"];
        EXPECT_GE(payload.size(), 22u);
        EXPECT_LE(payload.size(), 26u);
        EXPECT_EQ(payload.find_first_not_of("0123456789"), std::string::npos) << payload;
        echo_last_after(rtts[size_t(n)]);
    }
    world.clock->advance_ms(1000);
    EXPECT_EQ(count_type("tb2s_latency_spread"), 1);
    EXPECT_EQ(count_type("tb2s_measure_latency"), 30);
    auto msgs = sent_json();
    EXPECT_EQ(msgs.back()["message_type"], "tb2s_latency_spread");
    EXPECT_NEAR(msgs.back()["value_sec"].get<double>(), 0.012256, 1e-6);
    EXPECT_TRUE(enc->spread_valid());

    // A reply after the 30th is ignored: nothing stored, nothing sent.
    size_t before = world.last().texts.size();
    json late = json::parse(world.last().texts[2]);
    late["message_type"] = "s2tb_measure_latency";
    world.last().the_sink()->on_text(late.dump());
    world.clock->advance_ms(1000);
    EXPECT_EQ(world.last().texts.size(), before);
    EXPECT_TRUE(enc->spread_valid());
}

TEST(tb_spread, WorkedExamples)
{
    struct case_t {
        const char* name;
        std::vector<float> rtts;
        float spread;
    };
    std::vector<float> one_slow(30, 0.040f);
    one_slow[3] = 0.100f;
    const case_t cases[] = {
        {"29 of 40 ms and one of 100 ms", one_slow, 0.012256f},
        {"30 equal", std::vector<float>(30, 0.040f), 0.0f},
    };
    for (const auto& c : cases) {
        float rtt[30];
        std::copy(c.rtts.begin(), c.rtts.end(), rtt);
        auto r = tb_compute_spread(rtt);
        EXPECT_NEAR(r.spread, c.spread, 1e-6) << c.name;
    }
    float rtt[30];
    std::copy(one_slow.begin(), one_slow.end(), rtt);
    auto r = tb_compute_spread(rtt);
    EXPECT_NEAR(r.max_diff, 0.030f, 1e-6);
    EXPECT_NEAR(r.std_dev, 0.0055709f, 1e-6);
}

TEST_F(tb_encoder, BadTextsAreLoggedOnceAndTheConnectionGoesOn)
{
    open();
    struct case_t {
        const char* name;
        std::string text;
        bool logged;
    };
    json good = json::parse(world.last().texts.back());
    good["message_type"] = "s2tb_measure_latency";
    json no_sec = good;
    no_sec.erase("sec");
    json text_nsec = good;
    text_nsec["nsec"] = "12";
    const case_t cases[] = {
        {"not JSON", "{not json", true},
        // Shown cut and on one line.
        {"not JSON, long, with a line break", "{not json\nforged line" + std::string(100000, 'x'), true},
        {"missing sec", no_sec.dump(), true},
        {"nsec a string", text_nsec.dump(), true},
        {"unknown type", R"({"message_type":"s2tb_something"})", false},
        {"no type", R"({"x":1})", false},
    };
    for (const auto& c : cases) {
        test::captured_log_t log;
        size_t sent = world.last().texts.size();
        world.last().the_sink()->on_text(c.text);
        world.clock->advance_ms(200);
        EXPECT_EQ(log.count("bad message received on a connection to: wss://tb.example/connections/talkback/abc/"),
                  c.logged ? 1u : 0u)
            << c.name << "\n"
            << log.text().substr(0, 2000);
        EXPECT_LT(log.longest_line(), 1000u) << c.name;
        EXPECT_EQ(log.count("\nforged line"), 0u) << c.name;
        if (!c.logged) {
            EXPECT_EQ(log.text(), "") << c.name;
        }
        // A bad reply stores nothing and asks for nothing more at once.
        EXPECT_EQ(world.last().texts.size(), sent) << c.name;
        if (c.logged && std::string(c.name).rfind("not JSON", 0) != 0) {
            // A bad echo starts the series again a second later.
            world.clock->advance_ms(800);
            ASSERT_EQ(world.last().texts.size(), sent + 1) << c.name;
            EXPECT_EQ(json::parse(world.last().texts.back())["iteration"], 0) << c.name;
        }
    }
    // The unhandled objects went to the observer, unchanged.
    ASSERT_EQ(sink->messages.size(), 2u);
    EXPECT_EQ(sink->messages[0]["message_type"], "s2tb_something");
    // The connection goes on: the good reply still counts.
    world.last().the_sink()->on_text(good.dump());
    world.clock->advance_ms(100);
    EXPECT_EQ(json::parse(world.last().texts.back())["iteration"], 1);
}

// A server's echo is not trusted: a time that is not a whole number, is
// negative, or gives a round trip from the future or of over 10 s is
// ignored, logged once for all, and the series starts again a second later,
// so talkback is never left silent; a good series then completes.
TEST_F(tb_encoder, BadEchoTimesAreIgnoredLoggedOnceAndTheSeriesStartsAgain)
{
    open();
    struct case_t {
        const char* name;
        std::function<void(json&)> spoil;
        int64_t rtt_ms;
    };
    const case_t cases[] = {
        {"fraction of a second", [](json& j) { j["sec"] = j["sec"].get<double>() + 0.5; }, 40},
        {"fraction of a nanosecond", [](json& j) { j["nsec"] = 12.25; }, 40},
        {"negative sec", [](json& j) { j["sec"] = -1; }, 40},
        {"negative nsec", [](json& j) { j["nsec"] = -5; }, 40},
        {"nsec of a second", [](json& j) { j["nsec"] = 1000000000; }, 40},
        {"from the future", [](json& j) { j["sec"] = j["sec"].get<int64_t>() + 5; }, 40},
        {"ancient", [](json& j) { j["sec"] = 0; }, 40},
        {"huge", [](json& j) { j["sec"] = 1e300; }, 40},
        {"round trip over 10 s", [](json&) {}, 10001},
    };
    test::captured_log_t log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_spoilt_reply_restarts(c.spoil, c.rtt_ms);
    }
    EXPECT_EQ(log.count("echoed time ignored"), 1u) << log.text();
    EXPECT_EQ(log.count("bad message received"), 0u) << log.text();
    // A good series completes from there: 10 s itself is still a round trip.
    std::vector<int64_t> rtts = equal_rtts(40);
    rtts[3] = 10000;
    run_series(rtts);
    EXPECT_TRUE(enc->spread_valid());
}

// The echoed iteration numbers the next request: one that is missing, no
// whole number, negative, beyond a series, or not the one of the request
// awaited (an earlier or a later one's) is ignored like a bad time, logged
// once for all, and the series starts again a second later; a good series
// then completes.
TEST_F(tb_encoder, BadEchoIterationsAreIgnoredLoggedOnceAndTheSeriesStartsAgain)
{
    open();
    struct case_t {
        const char* name;
        std::function<void(json&)> spoil;
    };
    const case_t cases[] = {
        {"missing", [](json& j) { j.erase("iteration"); }},
        {"text", [](json& j) { j["iteration"] = "2"; }},
        {"boolean", [](json& j) { j["iteration"] = true; }},
        {"null", [](json& j) { j["iteration"] = nullptr; }},
        {"fraction", [](json& j) { j["iteration"] = 2.5; }},
        {"negative", [](json& j) { j["iteration"] = -2; }},
        {"beyond a series", [](json& j) { j["iteration"] = 30; }},
        {"huge", [](json& j) { j["iteration"] = 1e300; }},
        {"an earlier request's", [](json& j) { j["iteration"] = 1; }},
        {"a later request's", [](json& j) { j["iteration"] = 3; }},
    };
    test::captured_log_t log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_spoilt_reply_restarts(c.spoil, 40);
    }
    EXPECT_EQ(log.count("echoed iteration ignored"), 1u) << log.text();
    EXPECT_EQ(log.count("bad message received"), 0u) << log.text();
    // A whole number written as 2.0 is the iteration 2, and the series
    // completes from there.
    run_series({40, 40});
    ASSERT_GT(wait_next_request(), 0);
    world.clock->advance_ms(40);
    json req = json::parse(world.last().texts.back());
    req["message_type"] = "s2tb_measure_latency";
    req["iteration"] = 2.0;
    world.last().the_sink()->on_text(req.dump());
    ASSERT_GT(wait_next_request(), 0);
    EXPECT_EQ(json::parse(world.last().texts.back())["iteration"], 3);
    run_series(std::vector<int64_t>(27, 40));
    EXPECT_TRUE(enc->spread_valid());
}

// A reply that comes twice counts once: the second answers no request.
TEST_F(tb_encoder, ADuplicatedReplyStartsTheSeriesAgain)
{
    open();
    world.clock->advance_ms(40);
    json reply = json::parse(world.last().texts.back());
    reply["message_type"] = "s2tb_measure_latency";
    world.last().the_sink()->on_text(reply.dump());
    world.last().the_sink()->on_text(reply.dump());
    world.clock->advance_ms(999);
    EXPECT_EQ(count_type("tb2s_measure_latency"), 1) << "no request for the duplicate";
    world.clock->advance_ms(1);
    ASSERT_EQ(count_type("tb2s_measure_latency"), 2);
    EXPECT_EQ(json::parse(world.last().texts.back())["iteration"], 0);
}

TEST(tb_encoder_unknown, UnknownMessagesWithoutObserverAreDroppedSilently)
{
    fake_world_t world;
    tb_encoder_t enc(3, world.env());
    EXPECT_EQ(enc.status_text(), "");
    enc.connect("https://coord.example", "abc", "u1");
    world.clock->run();
    world.answer(fake_world_t::good_server());
    world.last().connected = true;
    world.last().the_sink()->on_open();
    world.clock->run();
    test::captured_log_t log;
    world.last().the_sink()->on_text(R"({"message_type":"s2tb_hello_back","x":[1,2]})");
    world.clock->run();
    EXPECT_EQ(log.text(), "");
}

// ------------------------------------------------------------------ audio

TEST(tb_encoder_format, BufferSizeScalesTheBlockByTheRate)
{
    struct case_t {
        double rate;
        int block;
        int expected;
    };
    for (auto c : {case_t{44100, 512, 471}, case_t{48000, 480, 480}, case_t{96000, 256, 512}}) {
        fake_world_t world;
        tb_encoder_t enc(0, world.env());
        EXPECT_EQ(enc.announced_buffer_size(), -1);
        enc.set_audio_format(c.rate, 1, c.block, 48000, 1, 256);
        EXPECT_EQ(enc.announced_buffer_size(), c.expected) << c.rate << " " << c.block;
    }
}

TEST_F(tb_encoder, SetAudioFormatAnnouncesWhileConnected)
{
    open();
    enc->set_audio_format(44100, 1, 512, 48000, 1, 256);
    EXPECT_EQ(world.last().texts.back(), R"({"buffer_size":471,"message_type":"tb2s_buffer_size"})");
}

TEST_F(tb_encoder, TwoChannelsAreMixedToMono)
{
    enc->set_audio_format(48000, 1, 480, 48000, 1, 256);
    open();
    std::vector<float> a(480, 0.2f), b(480, 0.4f);
    const float* ch[] = {a.data(), b.data()};
    enc->push_audio(ch, 2, 480);
    ASSERT_EQ(sink->last_sent.size(), 480u);
    EXPECT_EQ(sink->sent_count, 1);
    for (float v : sink->last_sent) ASSERT_NEAR(v, 0.3f, 1e-6);
    EXPECT_EQ(world.last().datagrams.size(), 1u);
}

TEST_F(tb_encoder, DatagramsCarryHeaderAndSequenceRestartingWithFormat)
{
    enc->set_audio_format(48000, 1, 480, 48000, 1, 256);
    open();
    std::vector<float> a(480, 0.1f);
    const float* ch[] = {a.data()};
    for (int i = 0; i < 3; ++i) enc->push_audio(ch, 1, 480);
    enc->set_audio_format(48000, 1, 480, 48000, 1, 256);
    for (int i = 0; i < 2; ++i) enc->push_audio(ch, 1, 480);
    auto& d = world.last().datagrams;
    ASSERT_EQ(d.size(), 5u);
    const int expected_seq[] = {0, 1, 2, 0, 1};
    for (size_t i = 0; i < d.size(); ++i) {
        ASSERT_GT(d[i].size(), 4u);
        EXPECT_EQ(d[i][0], 1) << i;
        EXPECT_EQ(d[i][1], 1) << i;
        EXPECT_EQ(d[i][2] | (d[i][3] << 8), expected_seq[i]) << i;
    }
}

TEST_F(tb_encoder, PacketsDropAtTheUnsentLimitOnePacketAtATime)
{
    enc->set_audio_format(48000, 1, 960, 48000, 1, 256);
    open();
    std::vector<float> a(960, 0.1f);
    const float* ch[] = {a.data()};
    struct case_t {
        size_t first, second;
        std::vector<int> sent_seq;
    };
    // Each push makes two packets; their sequence numbers go on either way.
    const case_t cases[] = {
        {524287, 524288, {0}},
        {524288, 0, {3}},
        {0, 0, {4, 5}},
        {600000, 600000, {}},
    };
    for (const auto& c : cases) {
        world.last().datagrams.clear();
        world.last().unsent_script = {c.first, c.second};
        enc->push_audio(ch, 1, 960);
        std::vector<int> seq;
        for (auto& d : world.last().datagrams) seq.push_back(d[2] | (d[3] << 8));
        EXPECT_EQ(seq, c.sent_seq) << c.first << "/" << c.second;
        EXPECT_TRUE(world.last().unsent_script.empty());
    }
}

TEST_F(tb_encoder, NothingIsEncodedWhileDisconnected)
{
    enc->set_audio_format(48000, 1, 480, 48000, 1, 256);
    std::vector<float> a(480, 0.1f);
    const float* ch[] = {a.data()};
    enc->push_audio(ch, 1, 480);  // no transport yet
    connect_and_discover();
    enc->push_audio(ch, 1, 480);  // transport not open
    EXPECT_TRUE(world.last().datagrams.empty());
    world.last().connected = true;
    enc->push_audio(ch, 1, 480);
    ASSERT_EQ(world.last().datagrams.size(), 1u);
    // The encoder never saw the skipped blocks: the first packet is number 0.
    EXPECT_EQ(world.last().datagrams[0][2] | (world.last().datagrams[0][3] << 8), 0);
}

TEST(tb_preroll, ThresholdsAndSteps)
{
    struct case_t {
        int underruns;
        float spread;
        int64_t frames;  // at 48 kHz with 256-frame blocks
    };
    const case_t cases[] = {
        {0, 0.0f, 960},                                    // the 20 ms floor
        {0, 0.1f, 5312},
        {1, 0.1f, int64_t((512.0 / 48000 + 1.2 * double(0.1f)) * 48000)},
        {2, 0.1f, int64_t((512.0 / 48000 + 1.44 * double(0.1f)) * 48000)},
        {4, 0.1f, int64_t((512.0 / 48000 + 2.0736 * double(0.1f)) * 48000)},
        {7, 0.1f, int64_t((512.0 / 48000 + 2.0736 * double(0.1f)) * 48000)},  // capped at the fourth
    };
    for (const auto& c : cases)
        EXPECT_EQ(int64_t(tb_preroll_seconds(c.underruns, 256, 48000, c.spread) * 48000), c.frames)
            << c.underruns << " " << c.spread;
    EXPECT_EQ(int64_t(tb_preroll_seconds(1, 256, 48000, 0.1f) * 48000), 6272);
}

// The received path: a decoder fed with real Opus packets of this endpoint's
// own encoder, played at 48 kHz in 256-frame blocks.
struct tb_encoder_receive : tb_encoder {
    std::vector<std::vector<uint8_t>> packets;  // 10 ms each
    size_t next_packet = 0;
    std::vector<float> left = std::vector<float>(256), right = std::vector<float>(256);

    void SetUp() override
    {
        packets = voice_packets(400, [](int i, int k) { return 0.5f * std::sin(float(i * 480 + k) * 0.0576f); });
        ASSERT_EQ(packets.size(), 400u);

        enc->set_audio_format(48000, 1, 256, 48000, 1, 256);
        open();
        run_series(equal_rtts(40));  // spread 0
        ASSERT_TRUE(enc->spread_valid());
    }
    void deliver(int n)
    {
        for (int i = 0; i < n; ++i) {
            auto& p = packets.at(next_packet++);
            world.last().the_sink()->on_binary(reinterpret_cast<const char*>(p.data()), p.size());
        }
        world.clock->run();
    }
    int pull(int channels = 1)
    {
        float* ch[] = {left.data(), right.data()};
        return enc->pull_audio_frames(ch, channels, 256);
    }
};

TEST_F(tb_encoder_receive, PlaybackWaitsForMoreThanThePreroll)
{
    deliver(2);  // 960 frames: not more than 960
    EXPECT_EQ(pull(), 0);
    for (float v : left) ASSERT_EQ(v, 0.0f);
    deliver(1);
    EXPECT_EQ(pull(), 256);
}

TEST(tb_playout, TheBufferHoldsTheLargestPrerollAndAMarginNeverMoreThanThreeSeconds)
{
    struct case_t {
        float spread;
        double seconds;
    };
    const case_t cases[] = {
        {0.0f, 0.52},                                         // the 20 ms floor + 0.5
        {0.1f, 512.0 / 48000 + 2.0736 * double(0.1f) + 0.5},  // the fourth underrun's pre-roll + 0.5
        {2.0f, 3.0},                                          // capped
        {1e6f, 3.0},
    };
    for (const auto& c : cases) EXPECT_NEAR(tb_playout_seconds(256, 48000, c.spread), c.seconds, 1e-6) << c.spread;
    EXPECT_EQ(tb_preroll_seconds(0, 256, 48000, 1e6f), tb_max_preroll_seconds);
}

// A large spread (a series with one 10 s round trip) and a player that fell
// behind: what is buffered beyond the largest pre-roll and its margin is
// dropped, oldest first.
TEST_F(tb_encoder, PlayoutBufferDropsTheOldestBeyondItsCap)
{
    const auto voice = voice_packets(500, [](int, int) { return 0.25f; });
    ASSERT_EQ(voice.size(), 500u);  // 5 s

    enc->set_audio_format(48000, 1, 256, 48000, 1, 256);
    open();
    std::vector<int64_t> rtts = equal_rtts(0);
    rtts[0] = 10000;
    run_series(rtts);
    ASSERT_TRUE(enc->spread_valid());
    ASSERT_GT(enc->spread(), 2.0f);
    for (auto& p : voice)
        world.last().the_sink()->on_binary(reinterpret_cast<const char*>(p.data()), p.size());
    world.clock->run();
    std::vector<float> out(256);
    float* ch[] = {out.data()};
    int64_t played = 0;
    for (int n = 0; n < 2000 && enc->pull_audio_frames(ch, 1, 256) == 256; ++n) played += 256;
    EXPECT_GT(played, int64_t(2.5 * 48000)) << "the pre-roll plays";
    EXPECT_LE(played, int64_t(3.0 * 48000) + 256) << "5 s were buffered; at most 3 s are kept";
}

// After a stall the voice that piled up is shed while it plays: a second
// that arrives at once is down to about the pre-roll within two seconds of
// playing, with no jump in the waveform (crossfaded, never cut).
TEST_F(tb_encoder_receive, LatencyPiledUpByAStallIsShedWithinTwoSecondsWithoutClicks)
{
    deliver(3);
    ASSERT_EQ(pull(), 256);
    deliver(100);  // the stall's second of voice, at once
    std::vector<float> heard;
    int64_t pulled = 0, delivered = 0;
    for (int block = 0; block < 2 * 48000 / 256; ++block) {
        ASSERT_EQ(pull(), 256) << block;
        heard.insert(heard.end(), left.begin(), left.end());
        pulled += 256;
        // The sender goes on at its pace: one packet every 480 frames.
        while (delivered + 480 <= pulled && next_packet < packets.size()) {
            deliver(1);
            delivered += 480;
        }
    }
    // What is left plays out, then the buffer runs dry.
    int left_blocks = 0;
    while (pull() == 256 && ++left_blocks < 1000) heard.insert(heard.end(), left.begin(), left.end());
    EXPECT_LE(left_blocks * 256, 960 + 256 + 480 + 480) << "the pre-roll, a block and 20 ms are left, not a second";
    // The endpoint's record says what was shed: most of the 0.52 s the
    // buffer kept of the stall's second (the rest went as its oldest).
    EXPECT_GT(enc->playout_state().shed_frames_total, uint64_t(0.4 * 48000));
    EXPECT_LT(enc->playout_state().shed_frames_total, uint64_t(0.52 * 48000));
    float jump = 0;
    for (size_t i = 1; i < heard.size(); ++i) jump = std::max(jump, std::fabs(heard[i] - heard[i - 1]));
    EXPECT_LT(jump, 0.15f) << "a click";
}

TEST_F(tb_encoder_receive, TwoOutputChannelsGetTheSameVoice)
{
    deliver(6);
    std::fill(right.begin(), right.end(), 7.0f);
    ASSERT_EQ(pull(2), 256);
    EXPECT_EQ(left, right);
    float peak = 0;
    for (float v : left) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.01f);
}

// The playout's record counts underruns twice: within the series (which sets
// the pre-roll and ends at the fifth, with the decoder) and in all (never
// reset, also without a decoder).
TEST_F(tb_encoder_receive, FifthUnderrunDropsTheDecoderAndMeasuresAgain)
{
    size_t requests = size_t(count_type("tb2s_measure_latency"));
    for (int underrun = 1; underrun <= 5; ++underrun) {
        deliver(3);
        ASSERT_EQ(pull(), 256) << underrun;
        // Play until less than a block is left: the next pull is an underrun.
        int guard = 0;
        while (pull() == 256 && ++guard < 100) {
        }
        EXPECT_EQ(count_type("tb2s_measure_latency"), int(requests)) << underrun;
        world.clock->run();
        const auto s = enc->playout_state();
        EXPECT_EQ(s.has_decoder, underrun < 5) << underrun;
        EXPECT_EQ(s.underruns, underrun < 5 ? underrun : 0) << underrun;
        EXPECT_EQ(s.underruns_total, uint64_t(underrun)) << underrun;
        EXPECT_FALSE(s.playing) << underrun;
    }
    EXPECT_EQ(enc->playout_state().underruns_total, 5u);
    EXPECT_EQ(enc->playout_state().shed_frames_total, 0u);
    // The task thread released the decoder and started a new series.
    world.clock->run();
    EXPECT_FALSE(enc->spread_valid());
    EXPECT_EQ(count_type("tb2s_measure_latency"), int(requests) + 1);
    EXPECT_EQ(json::parse(world.last().texts.back())["iteration"], 0);
    deliver(6);
    EXPECT_EQ(pull(), 0);
}

TEST_F(tb_encoder, NoPlaybackBeforeTheFirstSeries)
{
    enc->set_audio_format(48000, 1, 256, 48000, 1, 256);
    open();
    std::vector<float> out(256, 3.0f);
    float* ch[] = {out.data()};
    EXPECT_EQ(enc->pull_audio_frames(ch, 1, 256), 0);
    for (float v : out) ASSERT_EQ(v, 0.0f);
    const auto s = enc->playout_state();
    EXPECT_FALSE(s.has_decoder);
    EXPECT_EQ(s.buffered_seconds, 0.0);
    EXPECT_EQ(s.underruns_total, 0u);
}

TEST_F(tb_encoder_receive, CloseSilencesUntilANewSeries)
{
    deliver(6);
    ASSERT_EQ(pull(), 256);
    world.last().the_sink()->on_closed(1006, "gone");
    world.clock->run();
    EXPECT_EQ(pull(), 0);
    EXPECT_EQ(enc->status_text(), "Trying to reconnect");
}

TEST_F(tb_encoder_receive, AudioThreadsAllocateNothing)
{
    deliver(20);
    std::vector<float> mic(256, 0.1f), mic2(256, 0.2f);
    const float* in[] = {mic.data(), mic2.data()};
    world.last().record_datagrams = false;
    for (int i = 0; i < 4; ++i) {
        enc->push_audio(in, 2, 256);
        pull();
    }
    test::alloc_probe_t probe;
    int with_decoder = 0;
    {
        test::realtime_scope_t rt;
        for (int i = 0; i < 20; ++i) {
            enc->push_audio(in, 2, 256);
            enc->push_audio(in, 1, 256);
            pull(2);
            with_decoder += enc->playout_state().has_decoder;
        }
    }
    EXPECT_EQ(probe.count(), 0u) << probe.report();
    EXPECT_EQ(with_decoder, 20);
    EXPECT_GT(world.last().datagram_count, 0u);
}

// ------------------------------------------------------------------ connection

TEST(tb_encoder_connect, DiscoveryResultsSetStatusAndRetryAfterFourSeconds)
{
    struct case_t {
        const char* name;
        con_recv_t result;
        const char* status;
        bool started;
        const char* logged;
    };
    auto with = [](bool failed, bool waiting, const char* proto = "wss") {
        auto r = fake_world_t::good_server(proto);
        r.failed = failed;
        r.waiting_for_transmitter = waiting;
        return r;
    };
    const case_t cases[] = {
        {"error and waiting", with(true, true), "No active session. Waiting for it", false, nullptr},
        {"error", with(true, false), "Trying to reconnect", false, nullptr},
        {"waiting", with(false, true), "No active session. Waiting for it", false, nullptr},
        {"ws", with(false, false, "ws"), "Trying to reconnect", false, "unsupported protocol: ws only encrypted"},
        {"http", with(false, false, "http"), "Trying to reconnect", false, "unsupported protocol: http only"},
        {"wss", with(false, false, "wss"), "Connecting", true, nullptr},
        {"WSS", with(false, false, "WSS"), "Connecting", true, nullptr},
        {"https", with(false, false, "HtTpS"), "Connecting", true, nullptr},
    };
    for (const auto& c : cases) {
        fake_world_t world;
        auto sink = std::make_shared<recording_sink_t>();
        tb_encoder_t enc(0, world.env(), sink);
        EXPECT_EQ(enc.status_text(), "Not connected");
        EXPECT_EQ(sink->statuses, 0);
        enc.connect("https://coord.example", "abc", "u1");
        world.clock->run();
        ASSERT_EQ(world.discoveries.size(), 1u) << c.name;
        EXPECT_EQ(world.discoveries[0].coord_url, "https://coord.example");
        EXPECT_EQ(world.discoveries[0].sess_id, "abc");
        test::captured_log_t log;
        world.answer(c.result);
        EXPECT_EQ(enc.status_text(), c.status) << c.name;
        EXPECT_EQ(world.transports.size(), c.started ? 1u : 0u) << c.name;
        if (c.logged) {
            EXPECT_EQ(log.count(c.logged), 1u) << c.name << "\n" << log.text();
        }
        EXPECT_TRUE(enc.is_connecting()) << c.name;
        EXPECT_FALSE(enc.is_connected()) << c.name;
        // A failed discovery asks again 4 s later, and again after that.
        world.clock->advance_us(3'999'999);
        EXPECT_EQ(world.discoveries.size(), 1u) << c.name;
        world.clock->advance_us(1);
        EXPECT_EQ(world.discoveries.size(), c.started ? 1u : 2u) << c.name;
        if (!c.started) {
            world.answer(c.result);
            world.clock->advance_ms(4000);
            EXPECT_EQ(world.discoveries.size(), 3u) << c.name;
        }
    }
}

TEST(tb_encoder_connect, HostIsCutAtItsLastColon)
{
    const std::pair<const char*, const char*> cases[] = {
        {"name:8443", "name"}, {"name", "name"}, {"a:b:443", "a:b"}, {"127.0.0.9:443", "127.0.0.9"}};
    for (const auto& [host, cut] : cases) EXPECT_EQ(tb_cut_host(host), cut) << host;

    fake_world_t world;
    tb_encoder_t enc(0, world.env());
    enc.connect("https://coord.example", "abc", "u1");
    world.clock->run();
    world.answer(fake_world_t::good_server("wss", "tb.example:8443"));
    ASSERT_EQ(world.transports.size(), 1u);
    EXPECT_EQ(world.last().host, "tb.example");
    EXPECT_EQ(world.last().h3_port, 7240);
    EXPECT_EQ(world.last().resource,
              "/connections/talkback/abc/?user_web_id=u1&binding_uid=" + enc.binding_uid());
}

TEST(tb_encoder_connect, ResourceEscapesTheIds)
{
    struct case_t {
        const char *sess, *user, *binding, *expected;
    };
    const case_t cases[] = {
        {"abc", "u1", "b2", "/connections/talkback/abc/?user_web_id=u1&binding_uid=b2"},
        {"a b/?&", "x-y_z.~9", "b2", "/connections/talkback/a%20b%2F%3F%26/?user_web_id=x-y_z.~9&binding_uid=b2"},
        {"s", "a b/?&", "b2", "/connections/talkback/s/?user_web_id=a%20b%2F%3F%26&binding_uid=b2"},
        {"\xC3\xA9", "u", "b", "/connections/talkback/%C3%A9/?user_web_id=u&binding_uid=b"},
    };
    for (const auto& c : cases) EXPECT_EQ(tb_talkback_resource(c.sess, c.user, c.binding), c.expected) << c.sess;
}

TEST(tb_encoder_connect, ErrorThenCloseRetriesOnceWithTheSameBinding)
{
    fake_world_t world;
    tb_encoder_t enc(0, world.env());
    enc.connect("https://coord.example", "abc", "u1");
    world.clock->run();
    const std::string binding = enc.binding_uid();
    EXPECT_EQ(binding.size(), 36u);
    world.answer(fake_world_t::good_server());
    world.last().connected = true;
    world.last().the_sink()->on_open();
    world.clock->run();
    EXPECT_TRUE(enc.is_connected());
    EXPECT_FALSE(enc.is_connecting());

    world.last().connected = false;
    world.last().the_sink()->on_error(10054, "reset");
    world.clock->advance_ms(1500);
    world.last().the_sink()->on_closed(1006, "");
    world.clock->run();
    EXPECT_EQ(enc.status_text(), "Trying to reconnect");
    world.clock->advance_us(3'999'000);
    EXPECT_EQ(world.discoveries.size(), 1u);
    world.clock->advance_ms(1);
    EXPECT_EQ(world.discoveries.size(), 2u);
    world.clock->advance_ms(10'000);
    EXPECT_EQ(world.discoveries.size(), 2u);

    // The new transport replaces the old one, which is detached first: its
    // late callbacks reach nobody.
    world.answer(fake_world_t::good_server());
    ASSERT_EQ(world.transports.size(), 2u);
    EXPECT_EQ(world.transports[0]->resets, 1);
    EXPECT_EQ(world.transports[0]->the_sink(), nullptr);
    EXPECT_NE(world.last().resource.find("binding_uid=" + binding), std::string::npos);

    // A new connect makes a new binding.
    enc.connect("https://coord.example", "abc", "u1");
    world.clock->run();
    EXPECT_NE(enc.binding_uid(), binding);
    EXPECT_EQ(enc.status_text(), "Connecting");
}

// A transport's failure reason follows "Trying to reconnect" and is the
// endpoint's problem text until the next status, whatever that is.
TEST(tb_encoder_connect, AFailuresReasonFollowsTheStatusUntilTheNextOne)
{
    const std::string why = "the talkback server does not accept HTTP/3 datagrams, which carry the voice";
    struct case_t {
        const char* name;
        std::function<void(fake_world_t&, tb_encoder_t&)> next;
        const char* status;
    };
    const case_t cases[] = {
        {"open", [](fake_world_t& w, tb_encoder_t&) { w.last().the_sink()->on_open(); }, "Connected"},
        {"error without a reason", [](fake_world_t& w, tb_encoder_t&) { w.last().the_sink()->on_error(1, ""); },
         "Trying to reconnect"},
        {"close", [](fake_world_t& w, tb_encoder_t&) { w.last().the_sink()->on_closed(1006, ""); },
         "Trying to reconnect"},
        {"connect", [](fake_world_t&, tb_encoder_t& e) { e.connect("https://coord.example", "abc", "u1"); },
         "Connecting"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_world_t world;
        tb_encoder_t enc(0, world.env());
        enc.connect("https://coord.example", "abc", "u1");
        world.clock->run();
        world.answer(fake_world_t::good_server());
        world.last().the_sink()->on_error(1, why);
        world.clock->run();
        EXPECT_EQ(enc.status_text(), "Trying to reconnect: " + why);
        EXPECT_EQ(enc.problem_text(), why);
        c.next(world, enc);
        world.clock->run();
        EXPECT_EQ(enc.status_text(), c.status);
        EXPECT_EQ(enc.problem_text(), "");
    }
}

TEST(tb_encoder_connect, OnErrorAloneKeepsTheSpread)
{
    fake_world_t world;
    tb_encoder_t enc(0, world.env());
    enc.connect("https://coord.example", "abc", "u1");
    world.clock->run();
    world.answer(fake_world_t::good_server());
    world.last().connected = true;
    world.last().the_sink()->on_open();
    world.clock->run();
    for (int n = 0; n < 30; ++n) {
        json req = json::parse(world.last().texts.back());
        req["message_type"] = "s2tb_measure_latency";
        world.clock->advance_ms(40);
        world.last().the_sink()->on_text(req.dump());
        world.clock->advance_ms(80);
    }
    ASSERT_TRUE(enc.spread_valid());
    world.last().the_sink()->on_error(1, "x");
    world.clock->run();
    EXPECT_TRUE(enc.spread_valid());
    world.last().the_sink()->on_closed(1000, "bye");
    world.clock->run();
    EXPECT_FALSE(enc.spread_valid());
}

TEST(tb_encoder_connect, DestroyedWithARetryPendingAsksNoMore)
{
    fake_world_t world;
    auto enc = std::make_unique<tb_encoder_t>(0, world.env());
    enc->connect("https://coord.example", "abc", "u1");
    world.clock->run();
    world.answer(fake_world_t::good_server());
    auto transport = world.transports.back();
    transport->the_sink()->on_error(1, "refused");
    world.clock->run();
    EXPECT_EQ(world.clock->armed_timers(), 1);
    // A callback already on its way when the endpoint goes.
    transport->sink.lock()->on_closed(1006, "");
    enc.reset();
    EXPECT_EQ(transport->resets, 1);
    world.clock->advance_ms(20'000);
    EXPECT_EQ(world.discoveries.size(), 1u);
    // A discovery answer that comes after the end is dropped too.
    fake_world_t world2;
    auto enc2 = std::make_unique<tb_encoder_t>(0, world2.env());
    enc2->connect("https://coord.example", "abc", "u1");
    world2.clock->run();
    auto done = world2.discoveries.back().done;
    enc2.reset();
    done(fake_world_t::good_server());
    world2.clock->run();
    EXPECT_TRUE(world2.transports.empty());
}

TEST(tb_encoder_connect, EmptySessionIdIsNeitherConnectingNorConnected)
{
    fake_world_t world;
    tb_encoder_t enc(0, world.env());
    EXPECT_FALSE(enc.is_connecting());
    enc.connect("https://coord.example", "", "u1");
    world.clock->run();
    EXPECT_FALSE(enc.is_connecting());
    EXPECT_FALSE(enc.is_connected());
}
