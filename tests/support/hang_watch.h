// A watch for the tests that drive libjack, whose threads can wait forever
// on a lock left held.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace test {

// Turns a hang of the test's thread into a failure: when `beat` has not been
// called for `limit`, it prints where the test was, what `report` gives and
// the stacks of the process's threads (when gdb is there and may look), and
// ends the process (a thread stuck inside libjack cannot be unwound, and a
// test that waits for it would only hang the run).
class hang_watch_t {
public:
    hang_watch_t(std::chrono::seconds limit, std::function<std::string()> report)
        : limit_(limit), report_(std::move(report)), thread_([this] { watch(); }) {}
    ~hang_watch_t() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void beat(std::string where) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            where_ = std::move(where);
            ++beats_;
        }
        cv_.notify_all();
    }

private:
    void watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            const uint64_t seen = beats_;
            if (cv_.wait_for(lock, limit_, [&] { return done_ || beats_ != seen; })) {
                if (done_) return;
                continue;
            }
            std::fprintf(stderr, "hang_watch_t: no progress for %lld s after %s\n%s\n%s\n",
                         static_cast<long long>(limit_.count()), where_.c_str(), report_().c_str(),
                         stacks().c_str());
            std::fflush(stderr);
            std::_Exit(3);
        }
    }

    static std::string stacks() {
        temp_dir_t dir;
        child_spec_t spec;
        spec.argv = {"gdb", "-p", std::to_string(getpid()), "-batch", "-ex", "thread apply all bt 30"};
        spec.stdout_path = spec.stderr_path = dir.file("stacks.txt");
        child_process_t gdb(spec);
        gdb.wait(std::chrono::seconds(120));
        return read_file(dir.file("stacks.txt"));
    }

    const std::chrono::seconds limit_;
    const std::function<std::string()> report_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    uint64_t beats_ = 0;
    std::string where_ = "the start";
    std::thread thread_;
};

}  // namespace test
