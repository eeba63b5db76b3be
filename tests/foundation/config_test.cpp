/*
 * Tests config_t: its defaults, how read_from_text turns each JSON key into a field, and how
 * read_from_file finds, creates and checks its file under HOME. Every failure shows as one "Config
 * read error!" box on a scoped test presenter, and the config keeps what was read before the
 * failing key. read_config wraps a single text read and returns the config with the box count and
 * the first box's text. The table test compares six fields plus the box flag and app_id for each
 * JSON text. The file tests point HOME at a temporary directory so the reader works under
 * .config/<app_identifier>.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/odd_files.h"
#include "support/recording_presenter.h"
#include "support/temp_dir.h"
#include "foundation/config.h"

namespace {

// Result of one text read: the config, how many boxes the presenter received during that read, and
// the first box's text when there is one.
struct read_t {
    config_t cfg;
    size_t boxes = 0;
    std::string box_text;
};

read_t read_config(const std::string& text) {
    // The presenter lives only for this call, so each read starts with no boxes shown and earlier
    // reads cannot add to the count.
    test::scoped_presenter_t presenter;
    read_t r;
    // The path is never opened here; it only appears in the error text, which
    // type_error_text_reaches_the_box checks.
    r.cfg = config_t::read_from_text(app_identifier, text, "/x/config.json");
    r.boxes = presenter.p->shown.size();
    if (r.boxes > 0) {
        EXPECT_EQ(presenter.p->shown[0].title, "Config read error!");
        r.box_text = presenter.p->shown[0].text;
    }
    return r;
}

TEST(config, defaults) {
    const config_t c;
    EXPECT_EQ(c.host, default_service_host);
    EXPECT_EQ(c.port, 443);
    EXPECT_TRUE(c.use_https);
    EXPECT_TRUE(c.always_keep_signed_in);
    EXPECT_DOUBLE_EQ(c.midi_latency, 0.1);
    EXPECT_TRUE(c.gather_telemetry);
    EXPECT_TRUE(c.asio_enum_device_validation);
    EXPECT_FALSE(c.audio_clock_drift_compensation);
    EXPECT_EQ(c.lgr_area, 0xffffffffu);
    EXPECT_EQ(c.lgr_lod, 1);
    EXPECT_EQ(c.lgr_file, "");
}

// Worked rows: use_https false with no port gives port 80, but an explicit port wins. When both
// host and hostname are present, hostname's value is used. lgr_lod accepts names ("debug" gives 3,
// "loud" gives 4) and numbers, and true leaves 1 with no box. For lgr_area, "0x8" gives 8, "audio"
// gives 0, 8.9 is cut to 8, true gives 1, and 4294967304 = 2^32 + 8 gives 8. A port of 4294967376
// = 2^32 + 80 is refused instead.
TEST(config, key_reading_table) {
    struct case_t {
        const char* json;
        std::string host;
        int32_t port;
        bool https;
        uint32_t area;
        int32_t lod;
        std::string lgr_file;
        bool box;
    };
    const std::string dh = default_service_host;
    const case_t cases[] = {
        {"", dh, 443, true, 0xffffffffu, 1, "", false},
        {"{}", dh, 443, true, 0xffffffffu, 1, "", false},
        {R"({"use_https": false})", dh, 80, false, 0xffffffffu, 1, "", false},
        {R"({"use_https": false, "port": 8080})", dh, 8080, false, 0xffffffffu, 1, "", false},
        {R"({"host": "a.example", "hostname": "b.example"})", "b.example", 443, true, 0xffffffffu, 1, "", false},
        {R"({"host": "a.example"})", "a.example", 443, true, 0xffffffffu, 1, "", false},
        {R"({"lgr_lod": "debug"})", dh, 443, true, 0xffffffffu, 3, "", false},
        {R"({"lgr_lod": 2})", dh, 443, true, 0xffffffffu, 2, "", false},
        {R"({"lgr_lod": "loud"})", dh, 443, true, 0xffffffffu, 4, "", false},
        {R"({"lgr_lod": true})", dh, 443, true, 0xffffffffu, 1, "", false},
        {R"({"lgr_area": "0x8"})", dh, 443, true, 8, 1, "", false},
        {R"({"lgr_area": "audio"})", dh, 443, true, 0, 1, "", false},
        {R"({"lgr_area": 8.9})", dh, 443, true, 8, 1, "", false},
        {R"({"lgr_area": -1.5})", dh, 443, true, 0xffffffffu, 1, "", false},
        {R"({"lgr_area": true})", dh, 443, true, 1, 1, "", false},
        {R"({"lgr_area": 4294967304})", dh, 443, true, 8, 1, "", false},
        // A type error keeps what was read before the failing key.
        {R"({"lgr_file": "/tmp/l.txt", "lgr_area": null})", dh, 443, true, 0xffffffffu, 1, "/tmp/l.txt", true},
        {R"({"host": "h.example", "use_https": false, "port": "8080"})", "h.example", 443, false, 0xffffffffu, 1, "",
         true},
        {R"({"port": 8080.9, "lgr_lod": 2.5})", dh, 8080, true, 0xffffffffu, 2, "", false},
        // Numbers no integer holds: reported, what was read before them kept.
        {R"({"host": "n.example", "port": 1e300})", "n.example", 443, true, 0xffffffffu, 1, "", true},
        {R"({"lgr_file": "stderr", "lgr_lod": -1e300})", dh, 443, true, 0xffffffffu, 1, "stderr", true},
        // An integer beyond 32 bits is refused, not cut to its low bits (4294967376 would be port 80).
        {R"({"host": "w.example", "port": 4294967376})", "w.example", 443, true, 0xffffffffu, 1, "", true},
        {R"({"lgr_file": "stderr", "lgr_lod": -4294967294})", dh, 443, true, 0xffffffffu, 1, "stderr", true},
        {R"([1, 2])", dh, 443, true, 0xffffffffu, 1, "", true},
        {R"({"host": )", dh, 443, true, 0xffffffffu, 1, "", true},
        {R"({"host": "x" /* comment */})", dh, 443, true, 0xffffffffu, 1, "", true},
    };
    // Each row also checks that app_id is the identifier passed in, even for malformed JSON, a
    // top-level array or text with a comment.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const read_t r = read_config(c.json);
        EXPECT_EQ(r.cfg.host, c.host);
        EXPECT_EQ(r.cfg.port, c.port);
        EXPECT_EQ(r.cfg.use_https, c.https);
        EXPECT_EQ(r.cfg.lgr_area, c.area);
        EXPECT_EQ(r.cfg.lgr_lod, c.lod);
        EXPECT_EQ(r.cfg.lgr_file, c.lgr_file);
        EXPECT_EQ(r.boxes, c.box ? 1u : 0u);
        EXPECT_EQ(r.cfg.app_id, app_identifier);
    }
}

// The box text holds a fixed prefix with the path handed to read_from_text, followed by the JSON
// library's own type-error message.
TEST(config, type_error_text_reaches_the_box) {
    const read_t r = read_config(R"({"lgr_area": null})");
    ASSERT_EQ(r.boxes, 1u);
    EXPECT_NE(r.box_text.find("config_t::read_from_file exception during reading file : /x/config.json and parsing "
                              "JSON, it says : "),
              std::string::npos);
    EXPECT_NE(r.box_text.find("type must be number, but is null"), std::string::npos) << r.box_text;
}

// Covers the keys the table leaves out. All of them read together must produce no box.
TEST(config, every_key_is_read) {
    const read_t r = read_config(R"({"always_keep_signed_in": false, "additional_server": "s.example", "sync": true,
        "expose_latency_to_daw": true, "midi_latency": 0.25, "gather_telemetry": false, "mtc_daw_out": true,
        "mtc_averaging": true, "video_player_loop_button": true, "asio_enum_device_validation": false,
        "audio_clock_drift_compensation": true, "lgr_file_folder": "/logs/"})");
    EXPECT_EQ(r.boxes, 0u);
    EXPECT_FALSE(r.cfg.always_keep_signed_in);
    EXPECT_EQ(r.cfg.additional_server, "s.example");
    EXPECT_TRUE(r.cfg.sync);
    EXPECT_TRUE(r.cfg.expose_latency_to_daw);
    EXPECT_DOUBLE_EQ(r.cfg.midi_latency, 0.25);
    EXPECT_FALSE(r.cfg.gather_telemetry);
    EXPECT_TRUE(r.cfg.mtc_daw_out);
    EXPECT_TRUE(r.cfg.mtc_averaging);
    EXPECT_TRUE(r.cfg.video_player_loop_button);
    EXPECT_FALSE(r.cfg.asio_enum_device_validation);
    EXPECT_TRUE(r.cfg.audio_clock_drift_compensation);
    EXPECT_EQ(r.cfg.lgr_file_folder, "/logs/");
}

// HOME is redirected, so every read goes to home/.config/<app_identifier>. The three reads cover a
// missing file, a file with keys, and an empty file.
TEST(config, file_reader_creates_folders_and_reads_the_file) {
    test::temp_dir_t home;
    test::scoped_env_t env("HOME", home.path().string());
    test::scoped_presenter_t presenter;

    // With no config.json the reader still creates the Logs folder, sets lgr_file_folder to it
    // with a trailing slash, and keeps the defaults without a box.
    const config_t missing = config_t::read_from_file(app_identifier);
    const std::filesystem::path app = home.path() / ".config" / app_identifier;
    EXPECT_TRUE(std::filesystem::is_directory(app / "Logs"));
    EXPECT_EQ(missing.lgr_file_folder, (app / "Logs").string() + "/");
    EXPECT_EQ(missing.port, 443);
    EXPECT_TRUE(presenter.p->shown.empty());

    test::write_file((app / "config.json").string(), R"({"port": 8443, "lgr_lod": "msg"})");
    const config_t read = config_t::read_from_file(app_identifier);
    EXPECT_EQ(read.port, 8443);
    // "msg" is a named level and reads as 2.
    EXPECT_EQ(read.lgr_lod, 2);

    // An empty file behaves like empty text: defaults and no box.
    test::write_file((app / "config.json").string(), "");
    EXPECT_EQ(config_t::read_from_file(app_identifier).port, 443);
    EXPECT_TRUE(presenter.p->shown.empty());
}

// A config.json that is not a regular file of a sane size keeps the
// defaults and says so; none of them holds the start (a named pipe once
// hung it, a link to /dev/zero filled the memory).
TEST(config, a_file_of_the_wrong_kind_or_size_keeps_the_defaults_with_the_error_box) {
    test::temp_dir_t home;
    test::scoped_env_t env("HOME", home.path().string());
    const std::string path = (home.path() / ".config" / app_identifier / "config.json").string();
    // Each case replaces config.json with another odd file at the same path.
    for (const auto& c : test::odd_file_cases()) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(test::make_odd_file(path, c.kind));
        // Created inside the loop so exactly one box per case can be required.
        test::scoped_presenter_t presenter;
        const config_t read = config_t::read_from_file(app_identifier);
        EXPECT_EQ(read.port, 443);
        ASSERT_EQ(presenter.p->shown.size(), 1u);
        EXPECT_EQ(presenter.p->shown[0].title, "Config read error!");
        // The oversize case gets its own reason; every other odd kind reports a file that is not
        // regular. Either way the defaults are kept.
        const std::string why = c.kind == test::odd_file_e::oversize ? "it is larger than 4194304 bytes"
                                                                      : "it is not a regular file";
        EXPECT_EQ(presenter.p->shown[0].text,
                  "config_t::read_from_file cannot read file : " + path + ", " + why + "; the defaults are kept");
    }
}

}  // namespace
