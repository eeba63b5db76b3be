// Captures what the logger writes during a test into a temporary file.
#pragma once

#include <cstdio>
#include <string>

#include "foundation/logger.h"

namespace test {

class log_capture_t {
public:
    log_capture_t() {
        m_log.output1 = std::tmpfile();
        lgr_set_current(&m_log);
    }
    ~log_capture_t() {
        lgr_set_current(nullptr);
        if (m_log.output1 != nullptr) std::fclose(m_log.output1);
    }
    log_capture_t(const log_capture_t&) = delete;
    log_capture_t& operator=(const log_capture_t&) = delete;

    std::string text() const {
        std::string out;
        if (m_log.output1 == nullptr) return out;
        std::fflush(m_log.output1);
        std::rewind(m_log.output1);
        char buf[4096];
        size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, m_log.output1)) > 0) out.append(buf, n);
        std::fseek(m_log.output1, 0, SEEK_END);
        return out;
    }
    size_t count(const std::string& needle) const {
        const std::string t = text();
        size_t n = 0;
        for (size_t pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1)) ++n;
        return n;
    }

private:
    lgr_t m_log;
};

}  // namespace test
