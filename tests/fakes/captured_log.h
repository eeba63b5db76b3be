// Makes a private logger at debug level current for the life of the object
// and hands back every line written meanwhile.
#pragma once

#include <cstdio>
#include <string>

#include "foundation/logger.h"

namespace test {

class captured_log_t {
public:
    captured_log_t() {
        file_ = tmpfile();
        lgr_.output1 = file_;
        lgr_.lod = lgr_lod_dbg;
        lgr_set_current(&lgr_);
    }
    ~captured_log_t() {
        lgr_set_current(nullptr);
        if (file_ != nullptr) fclose(file_);
    }
    captured_log_t(const captured_log_t&) = delete;
    captured_log_t& operator=(const captured_log_t&) = delete;

    std::string text() {
        if (file_ == nullptr) return std::string();
        fflush(file_);
        rewind(file_);
        std::string s;
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, file_)) > 0) s.append(buf, n);
        return s;
    }

private:
    FILE* file_ = nullptr;
    lgr_t lgr_;
};

}  // namespace test
