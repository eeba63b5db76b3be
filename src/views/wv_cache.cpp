/*
 * Maintains the waveform cache: it finds the cache folder from environment values and derives each
 * file's name from the media file's absolute path, size and modification time. It also reads a
 * file back into a wv_data_t, writes one by renaming a finished temporary file over it, and
 * deletes stale files. Load and save both build the header with make_header, so a file is accepted
 * only when its bytes equal a header rebuilt from the current points per second and a count
 * derived from the file's size. Loading resets the file's time to now, which keeps files in use
 * out of the age-based clean-up that wv_cleanup_due paces.
 */
#include "views/wv_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "foundation/file_helpers.h"
#include "foundation/logger.h"
#include "views/wv_data.h"

namespace fs = std::filesystem;

namespace {

constexpr unsigned char magic[4] = {'k', 'f', 'w', 0x02};
// Four bytes of magic, four zero bytes, an 8-byte double and an 8-byte count.
constexpr size_t header_size = 24;

bool is_set(const char* v) { return v != nullptr && v[0] != '\0'; }

// Writes least significant byte first whatever the host order; for example 0x0102 gives bytes 02
// 01 followed by six zeros.
void put_u64(unsigned char* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// The double's bit pattern is copied, not converted, so a different resolution always gives a
// different header and the cached file is refused.
void make_header(unsigned char (&h)[header_size], double points_per_second, uint64_t n) {
    std::memcpy(h, magic, 4);
    std::memset(h + 4, 0, 4);
    uint64_t bits;
    std::memcpy(&bits, &points_per_second, 8);
    put_u64(h + 8, bits);
    put_u64(h + 16, n);
}

void delete_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

}  // namespace

std::string wv_cache_folder_from(const char* xdg_cache_home, const char* home, const std::string& app_folder_name) {
    // Refusing ".", ".." and any slash keeps the name a single folder inside the cache home.
    if (app_folder_name.empty() || app_folder_name == "." || app_folder_name == ".." ||
        app_folder_name.find('/') != std::string::npos)
        return {};
    fs::path base;
    // A relative XDG_CACHE_HOME is ignored and HOME is tried instead.
    if (is_set(xdg_cache_home) && xdg_cache_home[0] == '/') {
        base = xdg_cache_home;
    } else if (is_set(home) && home[0] == '/') {
        base = fs::path(home) / ".cache";
    } else {
        return {};
    }
    return (base / app_folder_name / "waveforms").string();
}

std::string wv_cache_folder(const std::string& app_folder_name) {
    return wv_cache_folder_from(std::getenv("XDG_CACHE_HOME"), std::getenv("HOME"), app_folder_name);
}

bool wv_create_cache_dir(const std::string& folder) {
    if (folder.empty()) return false;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder, ec)) {
        if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
        lgr_error(lgr_area_fs,
                  "wv_create_cache_dir failed to create directory: %s, errror %d says: %s likely all waveforms won't be "
                  "displayed",
                  folder.c_str(), ec.value(), ec.message().c_str());
        return false;
    }
    return true;
}

uint32_t wv_path_hash(const std::string& text) noexcept {
    uint32_t h = 0x811C9DC5u;
    for (const char c : text) {
        // Each char is sign-extended, so byte 0xE9 is XORed in as 0xFFFFFFE9; bytes of non-ASCII
        // paths therefore hash differently than they would as unsigned bytes.
        h ^= static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
        h *= 16777619u;
    }
    return h;
}

uint64_t wv_file_time_field(int64_t t) noexcept {
    // (t - 2^63) in signed 64 bits: t + INT64_MIN never overflows for t >= 0;
    // for negative t the subtraction wraps as the original did.
    const int64_t shifted = static_cast<int64_t>(static_cast<uint64_t>(t) - (uint64_t{1} << 63));
    // Division truncates toward zero. For t = 0, shifted is INT64_MIN and the result is
    // -922337203685477580, returned as its unsigned pattern.
    return static_cast<uint64_t>(shifted / 10);
}

std::string wv_format_cache_name(const std::string& stem, uint32_t hash, uint64_t size, uint64_t time_field) {
    char tail[64];
    std::snprintf(tail, sizeof tail, "_%" PRIx32 "_%" PRIx64 "_%" PRIx64 ".kfwd", hash, size, time_field);
    return stem + tail;
}

fs::path wv_cache_file_name(const std::string& folder, const std::string& media_path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(fs::path(media_path), ec);
    // If the absolute path cannot be formed, the text as given is hashed instead.
    if (ec) absolute = media_path;
    const uint64_t size = fs::file_size(media_path, ec);
    if (ec) throw fs::filesystem_error("file_size", fs::path(media_path), ec);
    struct stat st {};
    if (::stat(media_path.c_str(), &st) != 0)
        throw fs::filesystem_error("last_write_time", fs::path(media_path), std::error_code(errno, std::generic_category()));
    // 100-ns units since 1601-01-01 UTC.
    constexpr int64_t seconds_1601_to_1970 = 11644473600;
    // The 1970-based stat time is moved to the 1601 epoch. For example, 150 ns after 1970-01-01
    // gives 11644473600·10⁷ + 1.
    const int64_t t = (static_cast<int64_t>(st.st_mtim.tv_sec) + seconds_1601_to_1970) * 10000000 +
                      static_cast<int64_t>(st.st_mtim.tv_nsec) / 100;
    const std::string stem = fs::path(media_path).stem().string();
    return fs::path(folder) / wv_format_cache_name(stem, wv_path_hash(absolute.string()), size, wv_file_time_field(t));
}

bool wv_load_data_from_cache(wv_data_t& data, const fs::path& cache_path, int64_t now_seconds) {
    std::error_code ec;
    if (!fs::exists(cache_path, ec)) return false;
    const uint64_t file_size = fs::file_size(cache_path, ec);
    if (ec) return false;
    FILE* f = std::fopen(cache_path.c_str(), "rb");
    if (f == nullptr) return false;
    auto reject = [&] {
        std::fclose(f);
        delete_quietly(cache_path);
        return false;
    };
    unsigned char got[header_size];
    // A short file, or one whose read fails, is closed and deleted.
    if (file_size < header_size || std::fread(got, 1, header_size, f) != header_size) return reject();
    // n comes from the size, and the header must carry that same n. A header claiming 5 points
    // matches a body of 10 or 11 bytes; a 12-byte body gives n = 6, so the comparison fails and
    // the file is deleted.
    const uint64_t n = (file_size - header_size) / 2;
    unsigned char want[header_size];
    make_header(want, data.points_per_second(), n);
    if (std::memcmp(got, want, header_size) != 0) return reject();
    {
        // The data's mutex is held while both vectors are resized and filled, so no reader sees a
        // partly filled waveform.
        std::lock_guard lock(data.mutex);
        data.mins.resize(n);
        data.maxs.resize(n);
        // On a short read both vectors are cleared, so `data` is left with no points.
        if (n > 0 && (std::fread(data.mins.data(), 1, n, f) != n || std::fread(data.maxs.data(), 1, n, f) != n)) {
            data.mins.clear();
            data.maxs.clear();
            return reject();
        }
    }
    std::fclose(f);
    // Access and modification times are both set to now; a failure here is ignored.
    const struct timespec times[2] = {{now_seconds, 0}, {now_seconds, 0}};
    (void)::utimensat(AT_FDCWD, cache_path.c_str(), times, 0);
    return true;
}

bool wv_save_data_to_cache(wv_data_t& data, const fs::path& cache_path) {
    std::vector<int8_t> mins, maxs;
    // The points are copied out so that the writes below work on the copies.
    data.copy_points(mins, maxs);
    unsigned char header[header_size];
    make_header(header, data.points_per_second(), mins.size());

    // A hidden sibling that the clean-up still recognises if it is ever left.
    static std::atomic<uint64_t> serial{0};
    // The leading dot, process id and per-process serial keep concurrent writers on separate
    // temporaries. The ".kfwd" ending matches wv_cache_file_pattern, so a temporary left behind is
    // eventually removed by the clean-up.
    const fs::path temp = cache_path.parent_path() / ("." + cache_path.filename().string() + "." +
                                                      std::to_string(::getpid()) + "-" +
                                                      std::to_string(serial.fetch_add(1)) + ".kfwd");
    FILE* f = std::fopen(temp.c_str(), "wb");
    if (f == nullptr) return false;
    const void* items[3] = {header, mins.data(), maxs.data()};
    const size_t sizes[3] = {header_size, mins.size(), maxs.size()};
    bool ok = true;
    for (int i = 0; i < 3 && ok; ++i) {
        // fwrite with a zero size returns 0, which would otherwise look like a failure.
        if (sizes[i] == 0) continue;  // an empty waveform is the header alone
        if (std::fwrite(items[i], sizes[i], 1, f) != 1) {
            lgr_error(lgr_area_fs, "wv_storage, save_data_to_cache: fwrite number: %d failed, errno: %d", i, errno);
            ok = false;
        }
    }
    // fclose can report a failure to flush buffered data, so its result also decides success.
    if (std::fclose(f) != 0 && ok) {
        lgr_error(lgr_area_fs, "wv_storage, save_data_to_cache: fclose failed, errno: %d", errno);
        ok = false;
    }
    std::error_code ec;
    if (ok) {
        fs::rename(temp, cache_path, ec);
        if (ec) lgr_error(lgr_area_fs, "wv_storage, save_data_to_cache: rename failed, errno: %d", ec.value());
    }
    if (!ok || ec) {
        delete_quietly(temp);
        return false;
    }
    return true;
}

bool wv_cleanup_due(std::atomic<int64_t>& last_cleanup, int64_t now_seconds) noexcept {
    int64_t last = last_cleanup.load();
    while (true) {
        // The difference is unsigned, so now = 500 with last = 1000 wraps to a huge value and
        // counts as due. A failed exchange reloads `last` and the test repeats.
        if (static_cast<uint64_t>(now_seconds) - static_cast<uint64_t>(last) < static_cast<uint64_t>(wv_cleanup_interval_seconds))
            return false;
        // Two tasks finishing together clean once.
        if (last_cleanup.compare_exchange_weak(last, now_seconds)) return true;
    }
}

void wv_clean_cache_folder(const std::string& folder, int64_t now_seconds) {
    if (folder.empty()) return;
    // Any exception from the clean-up is swallowed here, so the caller never sees one.
    try {
        shared::clean_files_older_than(folder, wv_cache_file_pattern, wv_cache_max_age_seconds, true, now_seconds,
                                       [](const fs::path& p) {
                                           std::error_code ec;
                                           // A remove that finds nothing reports "no such file"
                                           // rather than success.
                                           if (!fs::remove(p, ec) && !ec)
                                               ec = std::make_error_code(std::errc::no_such_file_or_directory);
                                           return ec;
                                       });
    } catch (...) {
    }
}
