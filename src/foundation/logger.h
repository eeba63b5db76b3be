// The process-wide log sink.
//
// One C-style logger for the whole process. A call names one or more areas
// (bits of a 32-bit mask), a level of detail and a printf-style format; one
// line "%04x %s %016llu: %s\n" (area, level name, milliseconds since 1970,
// text) is written when the area meets the configured mask and the level is
// at most the configured level. Levels dth and err flush the outputs.
//
// Threads: any thread may log. Configuration (`lgr_configure`) runs once on
// the GUI thread before other threads exist; afterwards mask and level are
// only read. Each line is a single stdio write, which the C library
// serialises per stream, so lines never interleave. Writers take no lock of
// the logger's own; only swapping the current logger waits for them.
//
// Failures: none are reported. An output file that cannot be opened leaves
// the logger silent.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

enum lgr_level_e : int32_t {
    lgr_lod_no = -1,
    lgr_lod_dth = 0,
    lgr_lod_err = 1,
    lgr_lod_msg = 2,
    lgr_lod_dbg = 3,
};

enum lgr_area_e : uint32_t {
    lgr_area_info = 0x1,
    lgr_area_curl = 0x2,
    lgr_area_websocket = 0x4,
    lgr_area_audio = 0x8,
    lgr_area_ui = 0x10,
    lgr_area_posix = 0x20,
    lgr_area_exception = 0x40,
    lgr_area_fcgi = 0x80,
    lgr_area_coord = 0x100,
    lgr_area_server = 0x200,
    lgr_area_broadcaster = 0x400,
    lgr_area_balancer = 0x800,
    lgr_area_geoip = 0x1000,
    lgr_area_fs = 0x2000,
    lgr_area_db = 0x4000,
    lgr_area_chat = 0x10000,
    lgr_area_br_console = 0x20000,
    lgr_area_br_js_error = 0x40000,
    lgr_area_global_event = 0x80000,
    lgr_area_midi = 0x100000,
    lgr_area_sync = 0x200000,
    lgr_area_user_auth = 0x400000,
    lgr_area_api_auth = 0x800000,
    lgr_area_rpc = 0x1000000,
    lgr_area_win_service = 0x2000000,
    lgr_area_talkback = 0x4000000,
    lgr_area_video = 0x8000000,
    lgr_area_udp = 0x10000000,
    lgr_area_av = 0x8000008,
    lgr_area_all = 0xffffffff,
};

// The logger state. Output 2 is opened, flushed and closed like output 1
// but never written to; the program leaves it unset.
struct lgr_t {
    FILE* output1 = nullptr;
    FILE* output2 = nullptr;
    uint32_t area_mask = 0xffffffffu;
    int32_t lod = lgr_lod_dbg;
};

// What `main` fills to set the logger up.
struct lgr_config_t {
    std::string output;         // "stderr", "stdout", a file path, or empty (no log)
    std::string output2;        // always empty in the program
    int32_t lod = lgr_lod_err;
    uint32_t area_mask = 0xffffffffu;
    bool write_creation_line = true;
};

// Applies `cfg` to the static instance: closes the previous file outputs
// (never stderr or stdout), opens the new ones, sets level and mask, and
// writes "Logger created: ..." at level dth when asked. GUI thread, once.
void lgr_configure(const lgr_config_t& cfg);

void lgr_log(uint32_t area, int32_t level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void lgr_error(uint32_t area, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void lgr_message(uint32_t area, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void lgr_debug(uint32_t area, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void lgr_vlog(uint32_t area, int32_t level, const char* fmt, va_list args) __attribute__((format(printf, 3, 0)));

// True when (area & mask) != 0 and level <= lod of the current logger.
bool lgr_enabled(uint32_t area, int32_t level);
void lgr_flush();

lgr_t* lgr_instance();
// Makes `lgr` (nullptr: the static instance) the logger that writing and
// `lgr_enabled` use. Configuration always applies to the static instance.
// Any thread; other threads may be writing meanwhile and see either logger.
// Returns once no thread is still writing to the previous logger, which the
// caller may then close or destroy: a write that began before the swap is
// waited for (never call it from inside a write).
void lgr_set_current(lgr_t* lgr);

// "stderr" and "stdout" give the standard streams; any other non-empty name
// is a file opened with mode "w" (truncated); nullptr when it cannot be
// opened or the name is empty.
FILE* lgr_open_output(const std::string& name);

// "no", "dth"/"death", "err"/"error", "msg"/"message", "dbg"/"debug"; any
// other text gives 4, which lets every message through.
int32_t lgr_level_from_text(const std::string& text);
// The name written in a line; "" for a level outside the table.
const char* lgr_level_name(int32_t level);
// "0x" followed by hex digits gives that value; anything else gives 0.
uint32_t lgr_area_from_text(const std::string& text);
// "0x%08x".
std::string lgr_area_to_text(uint32_t mask);
// Area names to values, built once on first use.
const std::map<std::string, uint32_t>& lgr_area_names();
