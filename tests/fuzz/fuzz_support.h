// What the fuzz targets share: reading operations out of the input, and a
// log that formats every line (so that a bad argument of a log line shows)
// without writing it anywhere useful.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/logger.h"

namespace fuzz {

// Takes bytes from the front of the input; every call returns false (taking
// nothing) once too little is left.
struct reader_t {
    const uint8_t* p;
    size_t left;

    bool take(size_t n, const uint8_t*& out)
    {
        if (n > left) return false;
        out = p;
        p += n;
        left -= n;
        return true;
    }
    bool u8(unsigned& v)
    {
        const uint8_t* b;
        if (!take(1, b)) return false;
        v = b[0];
        return true;
    }
    // Little-endian.
    bool u16(unsigned& v)
    {
        const uint8_t* b;
        if (!take(2, b)) return false;
        v = unsigned(b[0]) | unsigned(b[1]) << 8;
        return true;
    }
    // A u16 length and that many bytes.
    bool chunk(const uint8_t*& out, size_t& n)
    {
        unsigned len;
        const uint8_t* saved_p = p;
        const size_t saved_left = left;
        if (!u16(len) || !take(len, out)) {
            p = saved_p;
            left = saved_left;
            return false;
        }
        n = len;
        return true;
    }
    std::string rest_as_text()
    {
        std::string s(reinterpret_cast<const char*>(p), left);
        p += left;
        left = 0;
        return s;
    }
};

// Every area at every level, into /dev/null: the log lines are formatted
// as the program formats them.
inline void log_everything_nowhere()
{
    lgr_config_t cfg;
    cfg.output = "/dev/null";
    cfg.lod = lgr_lod_dbg;
    cfg.write_creation_line = false;
    lgr_configure(cfg);
}

}  // namespace fuzz
