// The transmitter's JSON messages as written on the wire, and the URL form
// that goes to the log.
#include <gtest/gtest.h>

#include "service/tx_client/ws_tx_messages.h"
#include "service/ws_url.h"

namespace {

using json = nlohmann::json;

// The expected text shows keys in alphabetical order. The bitrate is written as 128000.0, keeping
// its fraction. A channel mask of 3 is written as the hex string "0x3".
TEST(tx_messages, audio_format_fields) {
    audio_format_t f{48000.0, 16, false, 2, audio_codec_opus, 128000.0, 3};
    EXPECT_EQ(ws_compact(p2s_audio_format_json(f, {})),
              R"({"bit_depth":16,"bitrate":128000.0,"channel_mask":"0x3","codec":"opus","is_float":false,)"
              R"("message_type":"p2s_audio_format","num_channels":2,"sample_rate":48000.0})");
    // The pairs are given as (3, "Left") then (1, "Right"), and channel_names lists the names in
    // that same order.
    const json named = p2s_audio_format_json(f, {{3, "Left"}, {1, "Right"}});
    EXPECT_EQ(named["channel_names"], json({"Left", "Right"}));
    // A codec of 9 is outside the named codecs and still comes out as "raw".
    for (auto [codec, name] : {std::pair{audio_codec_raw, "raw"}, {audio_codec_mp3, "mp3"}, {audio_codec_aac, "aac"},
                               {static_cast<audio_codec_e>(9), "raw"}}) {
        f.codec = codec;
        EXPECT_EQ(p2s_audio_format_json(f, {})["codec"], name);
    }
    // A zero mask is still written, as "0x0", rather than left out.
    f.channel_mask = 0;
    EXPECT_EQ(p2s_audio_format_json(f, {})["channel_mask"], "0x0");
}

TEST(tx_messages, layouts_and_small_messages) {
    // The indented form uses four spaces and keeps the keys in alphabetical order.
    EXPECT_EQ(ws_indented(p2s_mute_json(true)), "{\n    \"is_muted\": true,\n    \"message_type\": \"p2s_mute\"\n}");
    // A negative limit sends the "default" command with no limit field. A positive limit sends
    // "set" with the limit.
    EXPECT_EQ(p2s_clines_user_limit_json(-3), json({{"message_type", "p2s_clines_user_limit"}, {"command", "default"}}));
    EXPECT_EQ(p2s_clines_user_limit_json(5),
              json({{"message_type", "p2s_clines_user_limit"}, {"command", "set"}, {"limit", 5}}));
    // The third argument is split by millions: 1'700'000'123'456'789 becomes 1'700'000'123 whole
    // and 456'789 left over. The remainder is written times 1000 as plg_nsec 456'789'000. sec and
    // nsec pass through unchanged.
    EXPECT_EQ(p2s_measure_latency_json(10, 20, 1'700'000'123'456'789),
              json({{"message_type", "p2s_measure_latency"},
                    {"sec", 10},
                    {"nsec", 20},
                    {"plg_sec", 1'700'000'123},
                    {"plg_nsec", 456'789'000}}));
    EXPECT_EQ(ws_compact(p2s_latency_json(1.0)), R"({"latency":1.0,"message_type":"p2s_latency"})");
    // Text that is not UTF-8 does not stop the message.
    EXPECT_EQ(ws_compact(p2s_session_name_json("a\xff")), "{\"message_type\":\"p2s_session_name\",\"session_name\":\"a\xef\xbf\xbd\"}");
}

TEST(ws_url, log_form_shortens_the_ids) {
    // Only the last two path segments are shortened, to four characters and "...". Here
    // "connections" and "p2s" stay whole.
    EXPECT_EQ(ws_url_for_log("wss://h:1/connections/p2s/0123456789/abcdef"), "wss://h:1/connections/p2s/0123.../abcd...");
    // The query and the fragment are dropped. "a" and "bc" have no more than four characters, so
    // they stay whole.
    EXPECT_EQ(ws_url_for_log("wss://h/a/bc?token=secret#x"), "wss://h/a/bc");
    EXPECT_EQ(ws_url_for_log("wss://host:443"), "wss://host:443");
    // A single segment counts as the last one and is shortened too.
    EXPECT_EQ(ws_url_for_log("wss://host/onlyonesegment"), "wss://host/only...");
    EXPECT_EQ(ws_url_for_log(""), "");
}

}  // namespace
