// Waveform cache files: the folder, the name, the byte format read and
// written, damaged and foreign files, the clean-up and its cadence.
#include "views/wv_cache.h"

#include <sys/stat.h>
#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "views/wv_data.h"

namespace fs = std::filesystem;

namespace {

using bytes_t = std::vector<int8_t>;

// Sets both the access and modification times of p to the given seconds and nanoseconds, failing
// the test if utimensat reports an error.
void set_mtime(const fs::path& p, int64_t seconds, long nsec = 0) {
    const struct timespec t[2] = {{seconds, nsec}, {seconds, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
}

// Returns only the whole-second part of the modification time, so the nanosecond changes made by
// set_mtime are not visible here.
int64_t mtime_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mtim.tv_sec;
}

// Builds a waveform of n points at the given points per second, where point i has min -(i % 128)
// and max i % 100, so point 5 is (-5, 5).
std::shared_ptr<wv_data_t> data_with(size_t n, double pps = 20.0) {
    auto d = std::make_shared<wv_data_t>("/m/song.flac", pps);
    for (size_t i = 0; i < n; ++i) d->append(static_cast<int8_t>(-(int)(i % 128)), static_cast<int8_t>(i % 100));
    return d;
}

std::string bytes_of(const fs::path& p) {
    return test::read_file(p.string());
}

// Seconds in a day, used to age files and step the cleanup clock.
constexpr int64_t a_day = 86400;
constexpr int64_t now_2026 = 1797000000;

}  // namespace

// The expected hashes and time fields are fixed vectors, so any change to the hash or time
// encoding breaks these checks. In the name, the size 1000 appears as lowercase hex "3e8" between
// the path hash and the time field.
TEST(wv_cache, name_vectors) {
    EXPECT_EQ(wv_path_hash("abc"), 0x1a47e90bu);
    EXPECT_EQ(wv_path_hash("\xC3\xA9"), 0x3cfa68c1u);  // bytes enter sign-extended
    EXPECT_EQ(wv_path_hash("/a/b.wav"), 0x9b11ecf0u);
    EXPECT_EQ(wv_file_time_field(0), 0xf333333333333334ull);
    EXPECT_EQ(wv_format_cache_name("b", wv_path_hash("/a/b.wav"), 1000, wv_file_time_field(133500000000000000)),
              "b_9b11ecf0_3e8_f362a0f44af39334.kfwd");
}

TEST(wv_cache, name_of_a_media_file_from_its_size_and_time) {
    test::temp_dir_t dir;
    const fs::path media = dir.path() / "b.wav";
    test::write_file(media.string(), std::string(1000, 'x'));
    // 133500000000000000 in 100-ns units since 1601.
    set_mtime(media, 13350000000 - 11644473600);
    const fs::path name = wv_cache_file_name("/cache/w", media.string());
    EXPECT_EQ(name.parent_path(), fs::path("/cache/w"));
    char hash[16];
    // The hash is formatted as lowercase hex with no zero padding, matching the form the name
    // uses.
    std::snprintf(hash, sizeof hash, "%x", wv_path_hash(media.string()));
    EXPECT_EQ(name.filename().string(), std::string("b_") + hash + "_3e8_f362a0f44af39334.kfwd");
    // A modification moves the name.
    set_mtime(media, 13350000000 - 11644473600, 1000);
    EXPECT_NE(wv_cache_file_name("/cache/w", media.string()), name);

    try {
        wv_cache_file_name("/cache/w", (dir.path() / "missing.wav").string());
        ADD_FAILURE() << "no error for a missing file";
    } catch (const fs::filesystem_error& e) {
        // The error comes from std::filesystem, and its message names file_size, which shows the
        // size lookup is the step that fails for a missing media file.
        EXPECT_NE(std::string(e.what()).find("file_size"), std::string::npos) << e.what();
    }
}

TEST(wv_cache, folder_from_the_environment) {
    const struct {
        const char* xdg;
        const char* home;
        const char* app;
        const char* folder;
    } cases[] = {
        {"/x/cache", "/home/u", "com.kf.v", "/x/cache/com.kf.v/waveforms"},
        {nullptr, "/home/u", "com.kf.v", "/home/u/.cache/com.kf.v/waveforms"},
        {"", "/home/u", "com.kf.v", "/home/u/.cache/com.kf.v/waveforms"},
        {"rel/cache", "/home/u", "com.kf.v", "/home/u/.cache/com.kf.v/waveforms"},  // a relative value is ignored
        {nullptr, nullptr, "com.kf.v", ""},                                          // no cache: never the working folder
        {"rel", "also/rel", "com.kf.v", ""},
        {"/x", "/home/u", "..", ""},
        {"/x", "/home/u", "a/b", ""},
        {"/x", "/home/u", "", ""},
    };
    for (const auto& c : cases) {
        // An XDG value is used only when it is absolute; otherwise the HOME/.cache fallback
        // applies. An empty result means no cache, and it also covers app names that are empty,
        // "..", or contain a slash.
        EXPECT_EQ(wv_cache_folder_from(c.xdg, c.home, c.app), c.folder)
            << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)") << " " << c.app;
    }
    // An empty folder name means no cache, so creating it must fail rather than touch the working
    // folder.
    EXPECT_FALSE(wv_create_cache_dir(""));
}

TEST(wv_cache, round_trip_and_read_refreshes_the_file) {
    test::temp_dir_t dir;
    const fs::path file = dir.path() / "w.kfwd";
    auto written = data_with(100);
    ASSERT_TRUE(wv_save_data_to_cache(*written, file));
    const std::string raw = bytes_of(file);
    // 224 bytes is a 24-byte header plus 100 min bytes and 100 max bytes.
    ASSERT_EQ(raw.size(), 224u);
    EXPECT_EQ(raw.substr(0, 8), std::string("kfw\x02\0\0\0\0", 8));
    const double pps = 20.0;
    // Bytes 8 to 15 hold the points-per-second double in the machine's own byte order, and bytes
    // 16 to 23 hold the point count, 100 as 0x64.
    EXPECT_EQ(raw.substr(8, 8), std::string(reinterpret_cast<const char*>(&pps), 8));
    EXPECT_EQ(raw.substr(16, 8), std::string("\x64\0\0\0\0\0\0\0", 8));
    // Mins start at offset 24 and maxs at 24 + 100, so point 5 reads -5 and 5.
    EXPECT_EQ(static_cast<int8_t>(raw[24 + 5]), -5);
    EXPECT_EQ(static_cast<int8_t>(raw[124 + 5]), 5);
    // Only the file itself is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    // The file is aged first so that the load's refresh of its time can be seen.
    set_mtime(file, now_2026 - 50 * a_day);
    auto read = std::make_shared<wv_data_t>("/m/song.flac", 20.0);
    ASSERT_TRUE(wv_load_data_from_cache(*read, file, now_2026));
    EXPECT_EQ(read->mins, written->mins);
    EXPECT_EQ(read->maxs, written->maxs);
    // A successful load sets the file's time to the given now, which keeps files in use from being
    // cleaned up.
    EXPECT_EQ(mtime_of(file), now_2026);

    // An extra trailing byte is ignored.
    { std::ofstream(file, std::ios::app | std::ios::binary) << 'z'; }
    auto again = std::make_shared<wv_data_t>("/m/song.flac", 20.0);
    ASSERT_TRUE(wv_load_data_from_cache(*again, file, now_2026));
    EXPECT_EQ(again->maxs, written->maxs);

    // A missing file is only a miss.
    auto none = std::make_shared<wv_data_t>("/m/song.flac", 20.0);
    EXPECT_FALSE(wv_load_data_from_cache(*none, dir.path() / "other.kfwd", now_2026));
}

TEST(wv_cache, a_waveform_without_points_is_a_valid_file) {
    test::temp_dir_t dir;
    const fs::path file = dir.path() / "e.kfwd";
    ASSERT_TRUE(wv_save_data_to_cache(*data_with(0), file));
    // With no points, only the 24-byte header is written, and it still loads as a valid file.
    EXPECT_EQ(fs::file_size(file), 24u);
    auto read = std::make_shared<wv_data_t>("/m/song.flac", 20.0);
    EXPECT_TRUE(wv_load_data_from_cache(*read, file, now_2026));
    EXPECT_EQ(read->size(), 0u);
    EXPECT_TRUE(fs::exists(file));
}

TEST(wv_cache, damaged_and_foreign_files_are_deleted_on_read) {
    test::temp_dir_t dir;
    const fs::path good = dir.path() / "good.kfwd";
    ASSERT_TRUE(wv_save_data_to_cache(*data_with(10), good));
    const std::string raw = bytes_of(good);
    std::string other_magic = raw;
    // Changing the fourth byte alters the magic, and byte 5 lies inside the zero padding of bytes
    // 4 to 7.
    other_magic[3] = 0x01;
    std::string nonzero_pad = raw;
    nonzero_pad[5] = 1;
    const struct {
        const char* what;
        std::string bytes;
        double pps;
    } cases[] = {
        {"another resolution", raw, 10.0},
        {"truncated point bytes", raw.substr(0, raw.size() - 1), 20.0},
        {"truncated header", raw.substr(0, 20), 20.0},
        {"empty", "", 20.0},
        {"other magic", other_magic, 20.0},
        {"non-zero padding", nonzero_pad, 20.0},
    };
    for (const auto& c : cases) {
        const fs::path file = dir.path() / "case.kfwd";
        test::write_file(file.string(), c.bytes);
        auto read = std::make_shared<wv_data_t>("/m/song.flac", c.pps);
        // Each rejected file must leave the waveform empty and be removed from disk.
        EXPECT_FALSE(wv_load_data_from_cache(*read, file, now_2026)) << c.what;
        EXPECT_EQ(read->size(), 0u) << c.what;
        EXPECT_FALSE(fs::exists(file)) << c.what;
    }
}

TEST(wv_cache, a_failed_write_leaves_no_file) {
    test::temp_dir_t dir;
    // The save does not create a missing parent folder.
    EXPECT_FALSE(wv_save_data_to_cache(*data_with(3), dir.path() / "missing-folder" / "x.kfwd"));
    EXPECT_FALSE(fs::exists(dir.path() / "missing-folder"));
}

TEST(wv_cache, cleanup_cadence) {
    std::atomic<int64_t> last{0};
    // A stored time of zero is always due; each due check stores the given now in last.
    EXPECT_TRUE(wv_cleanup_due(last, now_2026));  // the first check after start-up cleans
    EXPECT_EQ(last.load(), now_2026);
    EXPECT_FALSE(wv_cleanup_due(last, now_2026 + 3 * a_day - 1));
    EXPECT_TRUE(wv_cleanup_due(last, now_2026 + 3 * a_day));
    // Not due, because the due check at now + 3 days stored that time, and only one day has passed
    // since.
    EXPECT_FALSE(wv_cleanup_due(last, now_2026 + 4 * a_day));
    // A now earlier than the stored time counts as due, and the stored time moves back to it.
    EXPECT_TRUE(wv_cleanup_due(last, now_2026 - a_day));  // a clock set back cleans at once
    EXPECT_EQ(last.load(), now_2026 - a_day);
}

TEST(wv_cache, cleanup_deletes_only_old_cache_files_in_the_folder) {
    test::temp_dir_t dir;
    const fs::path cache = dir.path() / "waveforms";
    fs::create_directories(cache / "sub");
    const struct {
        fs::path path;
        int64_t age_days;
        bool stays;
    } files[] = {
        {cache / "old_1_2_3.kfwd", 94, false},
        {cache / "OLD_UPPER.KFWD", 94, false},
        {cache / "fresh_1_2_3.kfwd", 92, true},
        {cache / "old.txt", 400, true},
        {cache / "sub" / "old_1_2_3.kfwd", 400, true},
        {dir.path() / "outside_1_2_3.kfwd", 400, true},
    };
    for (const auto& f : files) {
        test::write_file(f.path.string(), "x");
        set_mtime(f.path, now_2026 - f.age_days * a_day);
    }
    wv_clean_cache_folder(cache.string(), now_2026);
    // An empty folder name must delete nothing, not even in the working folder.
    wv_clean_cache_folder("", now_2026);  // no cache folder: nothing anywhere
    for (const auto& f : files) EXPECT_EQ(fs::exists(f.path), f.stays) << f.path;
}
