// Makes a private logger at debug level current for the life of the object
// and hands back every line written meanwhile. At its end it waits for the
// detached release jobs still running, which may log, and for every write
// under way, before it closes its file.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>

#include "foundation/logger.h"
#include "foundation/thread_helpers.h"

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
        shared::wait_for_detached_jobs();
        lgr_set_current(nullptr);
        if (file_ != nullptr) fclose(file_);
    }
    captured_log_t(const captured_log_t&) = delete;
    captured_log_t& operator=(const captured_log_t&) = delete;

    std::string text() {
        if (file_ == nullptr) return std::string();
        // Other threads may log while this reads: holding the stream's own
        // lock keeps their lines from landing at the read position.
        flockfile(file_);
        fflush(file_);
        rewind(file_);
        std::string s;
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, file_)) > 0) s.append(buf, n);
        // An update stream must be repositioned between a read and the next write.
        fseek(file_, 0, SEEK_END);
        funlockfile(file_);
        return s;
    }

    // How often `needle` occurs in what was written so far.
    size_t count(const std::string& needle) {
        const std::string all = text();
        size_t n = 0;
        if (needle.empty()) return 0;
        for (size_t pos = all.find(needle); pos != std::string::npos; pos = all.find(needle, pos + needle.size())) ++n;
        return n;
    }

    // The length of the longest line written so far, without its line feed.
    size_t longest_line() {
        const std::string all = text();
        size_t longest = 0;
        size_t start = 0;
        for (size_t end = all.find('\n'); end != std::string::npos; start = end + 1, end = all.find('\n', start))
            longest = std::max(longest, end - start);
        return std::max(longest, all.size() - start);
    }

private:
    FILE* file_ = nullptr;
    lgr_t lgr_;
};

}  // namespace test
