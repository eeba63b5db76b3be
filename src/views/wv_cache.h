// Waveform cache files: every finished waveform is written to a small file
// so that the next analysis of the same, unchanged media file reads it back
// instead of decoding the file again.
//
// The cache folder is "<cache home>/<application folder>/waveforms", the
// cache home being $XDG_CACHE_HOME when it is an absolute path, else
// $HOME/.cache. Without either there is no cache folder (empty text): then
// nothing is read, written or cleaned, and analyses run without a cache.
//
// A media file is identified by its path, size and modification time, all
// folded into the cache file's name "<stem>_<hash>_<size>_<time>.kfwd"
// (lower-case hexadecimal without leading zeros): the stem of the path; the
// FNV-1a hash of the absolute path's bytes, each byte sign-extended; the size
// in bytes; and (t - 2^63) / 10 as an unsigned 64-bit pattern, t being the
// modification time in 100-ns units since 1601-01-01 UTC.
//
// File format, little-endian, no gaps: "kfw" 0x02; four zero bytes; points
// per second (IEEE double); n (unsigned 64-bit); n minima; n maxima. A file
// is valid when its header matches and it holds at least 24 + 2n bytes; a
// zero-point waveform is a valid 24-byte file.
//
// Reading a file moves its modification time to now; a clean-up run at most
// every three days deletes cache files unused for 93 days.
//
// Threads: any thread (analysis tasks, the caller of a recording's store).
// Failures: logged where the comments say; nothing throws except
// `wv_cache_file_name` (std::filesystem::filesystem_error).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

class wv_data_t;

inline constexpr int64_t wv_cleanup_interval_seconds = 259200;  // three days
inline constexpr int64_t wv_cache_max_age_seconds = 8035200;    // 93 days
inline constexpr const char* wv_cache_file_pattern = ".*\\.kfwd";

// The cache folder for the application folder name, from the given values
// of XDG_CACHE_HOME and HOME (null or empty: unset). Empty when neither gives
// an absolute folder, or when the name is not a single folder name.
std::string wv_cache_folder_from(const char* xdg_cache_home, const char* home, const std::string& app_folder_name);
// The same from the process environment.
std::string wv_cache_folder(const std::string& app_folder_name);

// Makes the folder and its parents; an existing folder is fine. False (and a
// log line) on failure; an empty folder is refused without a line.
bool wv_create_cache_dir(const std::string& folder);

// FNV-1a over the bytes of `text`, each byte sign-extended to 32 bits.
uint32_t wv_path_hash(const std::string& text) noexcept;
// The name's time field from a time in 100-ns units since 1601.
uint64_t wv_file_time_field(int64_t time_100ns_since_1601) noexcept;
// The name from its four parts.
std::string wv_format_cache_name(const std::string& stem, uint32_t hash, uint64_t size, uint64_t time_field);

// The cache file of the media file `media_path` (UTF-8) in `folder`. Throws
// std::filesystem::filesystem_error ("file_size", "last_write_time") when
// the media file's size or time cannot be read.
std::filesystem::path wv_cache_file_name(const std::string& folder, const std::string& media_path);

// Fills `data` (with no points yet) from the cache file; true on success.
// A short, damaged or foreign file (another resolution, format or size) is
// deleted. On success the file's modification time becomes `now_seconds`.
bool wv_load_data_from_cache(wv_data_t& data, const std::filesystem::path& cache_path, int64_t now_seconds);

// Writes the complete waveform to the cache file, through a temporary file
// in the same folder renamed over it, so a reader never sees half a file.
// A failed write is logged ("wv_storage, save_data_to_cache: fwrite number:
// %d failed, errno: %d") and leaves no file. False when nothing was written.
bool wv_save_data_to_cache(wv_data_t& data, const std::filesystem::path& cache_path);

// The clean-up's cadence: true (and `last_cleanup` set to now) when at least
// three days passed since `last_cleanup`, the difference taken unsigned, so
// a clock set back cleans at once. `last_cleanup` starts at 0.
bool wv_cleanup_due(std::atomic<int64_t>& last_cleanup, int64_t now_seconds) noexcept;

// Deletes the cache files in `folder` (never in its subfolders) unused for
// 93 days at `now_seconds`. An empty folder is left alone. Never throws;
// errors go to the log.
void wv_clean_cache_folder(const std::string& folder, int64_t now_seconds);
