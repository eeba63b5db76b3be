#include "foundation/logger.h"

#include <atomic>
#include <cinttypes>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

namespace {

lgr_t g_lgr;
// Any thread reads it while a test swaps it for a capture: one atomic word,
// released after the new logger's fields are set.
std::atomic<lgr_t*> g_current{&g_lgr};

// A swapped-out logger (a test's capture, whose file is closed next) must
// not be written to once the swap returns, yet writers take no lock: each
// one counts itself in one of two slots, chosen by the phase's low bit. The
// swap flips the phase, so new writers count in the other slot, and waits
// for the old slot to empty. A writer that counted itself in a slot after
// the flip sees the phase moved and counts itself again in the new one.
std::atomic<uint32_t> g_phase{0};
std::atomic<uint32_t> g_writers[2] = {0, 0};
std::mutex g_swap_mutex;

// Holds the current logger for the life of one write.
class current_ref_t {
public:
    current_ref_t() {
        for (;;) {
            slot_ = g_phase.load(std::memory_order_seq_cst) & 1u;
            g_writers[slot_].fetch_add(1, std::memory_order_seq_cst);
            if ((g_phase.load(std::memory_order_seq_cst) & 1u) == slot_) break;
            g_writers[slot_].fetch_sub(1, std::memory_order_release);
        }
        lgr_ = g_current.load(std::memory_order_seq_cst);
    }
    ~current_ref_t() { g_writers[slot_].fetch_sub(1, std::memory_order_release); }
    current_ref_t(const current_ref_t&) = delete;
    current_ref_t& operator=(const current_ref_t&) = delete;

    const lgr_t& operator*() const { return *lgr_; }

private:
    uint32_t slot_ = 0;
    const lgr_t* lgr_ = nullptr;
};

unsigned long long now_ms_since_epoch() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<unsigned long long>(ts.tv_sec) * 1000ull +
           static_cast<unsigned long long>(ts.tv_nsec) / 1000000ull;
}

bool is_std_stream(FILE* f) { return f == stderr || f == stdout; }

void close_output(FILE*& f) {
    if (f != nullptr && !is_std_stream(f)) fclose(f);
    f = nullptr;
}

void write_line(const lgr_t& lgr, uint32_t area, int32_t level, const char* text) {
    if ((area & lgr.area_mask) == 0 || level > lgr.lod) return;
    if (lgr.output1 != nullptr)
        fprintf(lgr.output1, "%04x %s %016llu: %s\n", area, lgr_level_name(level), now_ms_since_epoch(), text);
    if (level == lgr_lod_dth || level == lgr_lod_err) {
        if (lgr.output1 != nullptr) fflush(lgr.output1);
        if (lgr.output2 != nullptr) fflush(lgr.output2);
    }
}

}  // namespace

lgr_t* lgr_instance() { return &g_lgr; }

void lgr_set_current(lgr_t* lgr) {
    const std::lock_guard<std::mutex> lock(g_swap_mutex);
    g_current.store(lgr != nullptr ? lgr : &g_lgr, std::memory_order_seq_cst);
    // Every writer that may hold the previous logger counted itself in the
    // slot of the phase before this flip.
    const uint32_t old_slot = g_phase.fetch_add(1, std::memory_order_seq_cst) & 1u;
    while (g_writers[old_slot].load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

FILE* lgr_open_output(const std::string& name) {
    if (name.empty()) return nullptr;
    if (name == "stderr") return stderr;
    if (name == "stdout") return stdout;
    return fopen(name.c_str(), "w");
}

void lgr_configure(const lgr_config_t& cfg) {
    close_output(g_lgr.output1);
    close_output(g_lgr.output2);
    g_lgr.output1 = lgr_open_output(cfg.output);
    g_lgr.output2 = lgr_open_output(cfg.output2);
    g_lgr.lod = cfg.lod;
    g_lgr.area_mask = cfg.area_mask;
    if (cfg.write_creation_line) {
        lgr_log(lgr_area_all, lgr_lod_dth, "Logger created: area: %x, lod: %s, time: %llu", g_lgr.area_mask,
                lgr_level_name(g_lgr.lod), now_ms_since_epoch());
    }
}

void lgr_vlog(uint32_t area, int32_t level, const char* fmt, va_list args) {
    const current_ref_t ref;
    const lgr_t& lgr = *ref;
    if ((area & lgr.area_mask) == 0 || level > lgr.lod) return;  // skip the formatting too
    char stack_buf[1024];
    va_list copy;
    va_copy(copy, args);
    const int needed = vsnprintf(stack_buf, sizeof stack_buf, fmt, args);
    if (needed < 0) {
        va_end(copy);
        return;
    }
    if (static_cast<size_t>(needed) >= sizeof stack_buf - 1) {
        std::unique_ptr<char[]> big(new char[static_cast<size_t>(needed) + 1]);
        vsnprintf(big.get(), static_cast<size_t>(needed) + 1, fmt, copy);
        va_end(copy);
        write_line(lgr, area, level, big.get());
        return;
    }
    va_end(copy);
    write_line(lgr, area, level, stack_buf);
}

void lgr_log(uint32_t area, int32_t level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    lgr_vlog(area, level, fmt, args);
    va_end(args);
}

#define VELTRANO_LGR_AT(fn, level)                   \
    void fn(uint32_t area, const char* fmt, ...) {   \
        va_list args;                                \
        va_start(args, fmt);                         \
        lgr_vlog(area, level, fmt, args);            \
        va_end(args);                                \
    }
VELTRANO_LGR_AT(lgr_error, lgr_lod_err)
VELTRANO_LGR_AT(lgr_message, lgr_lod_msg)
VELTRANO_LGR_AT(lgr_debug, lgr_lod_dbg)
#undef VELTRANO_LGR_AT

bool lgr_enabled(uint32_t area, int32_t level) {
    const current_ref_t ref;
    const lgr_t& lgr = *ref;
    return (area & lgr.area_mask) != 0 && level <= lgr.lod;
}

void lgr_flush() {
    const current_ref_t ref;
    const lgr_t& lgr = *ref;
    if (lgr.output1 != nullptr) fflush(lgr.output1);
    if (lgr.output2 != nullptr) fflush(lgr.output2);
}

int32_t lgr_level_from_text(const std::string& text) {
    if (text == "no") return lgr_lod_no;
    if (text == "dth" || text == "death") return lgr_lod_dth;
    if (text == "err" || text == "error") return lgr_lod_err;
    if (text == "msg" || text == "message") return lgr_lod_msg;
    if (text == "dbg" || text == "debug") return lgr_lod_dbg;
    return 4;
}

const char* lgr_level_name(int32_t level) {
    switch (level) {
        case lgr_lod_no: return "no";
        case lgr_lod_dth: return "dth";
        case lgr_lod_err: return "err";
        case lgr_lod_msg: return "msg";
        case lgr_lod_dbg: return "dbg";
        default: return "";
    }
}

uint32_t lgr_area_from_text(const std::string& text) {
    unsigned int value = 0;
    if (text.size() > 2 && text.compare(0, 2, "0x") == 0 && sscanf(text.c_str(), "0x%x", &value) == 1) return value;
    return 0;
}

std::string lgr_area_to_text(uint32_t mask) {
    char buf[16];
    snprintf(buf, sizeof buf, "0x%08x", mask);
    return buf;
}

const std::map<std::string, uint32_t>& lgr_area_names() {
    static const std::map<std::string, uint32_t> names = {
        {"info", 0x1},          {"curl", 0x2},         {"websocket", 0x4},      {"audio", 0x8},
        {"ui", 0x10},           {"posix", 0x20},       {"exception", 0x40},     {"fcgi", 0x80},
        {"coord", 0x100},       {"server", 0x200},     {"broadcaster", 0x400},  {"balancer", 0x800},
        {"geoip", 0x1000},      {"fs", 0x2000},        {"db", 0x4000},          {"chat", 0x10000},
        {"br_console", 0x20000}, {"br_js_error", 0x40000}, {"global_event", 0x80000}, {"midi", 0x100000},
        {"sync", 0x200000},     {"user_auth", 0x400000}, {"api_auth", 0x800000}, {"rpc", 0x1000000},
        {"win_service", 0x2000000}, {"talkback", 0x4000000}, {"video", 0x8000000}, {"udp", 0x10000000},
        {"all", 0xffffffff},    {"av", 0x8000008},
    };
    return names;
}
