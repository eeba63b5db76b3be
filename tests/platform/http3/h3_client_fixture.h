// What the HTTP/3 client tests share: a loop runner, a sink that records
// every call and lets the test wait for one, and a query helper.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http3/kf_http3_client.h"
#include "platform/http3/kf_uv_runner.h"

namespace test {

// Each callback appends under mutex_ and wakes every waiter, so wait() can block on any condition
// over what was recorded.
class recording_h3_sink_t final : public kf_http3_client_sink_it {
public:
    struct error_t {
        int libuv_err;
        int lib_err;
        std::string message;
    };

    void on_error(int libuv_err, int lib_err, const char* message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        errors_.push_back({libuv_err, lib_err, message});
        cv_.notify_all();
    }
    void on_handshake_done() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++handshakes_;
        cv_.notify_all();
    }
    void on_connection_closed() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++closed_;
        cv_.notify_all();
    }
    void on_datagram(const char* data, size_t size) override {
        std::lock_guard<std::mutex> lock(mutex_);
        datagrams_.emplace_back(data, size);
        cv_.notify_all();
    }

    template <class Pred>
    bool wait(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return pred(*this); });
    }
    // The getters return copies taken under the lock.
    std::vector<error_t> errors() {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }
    std::vector<std::string> datagrams() {
        std::lock_guard<std::mutex> lock(mutex_);
        return datagrams_;
    }
    int closed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_;
    }
    // Forgets what earlier clients reported.
    void reset_counts() {
        std::lock_guard<std::mutex> lock(mutex_);
        errors_.clear();
        datagrams_.clear();
        closed_ = 0;
        handshakes_ = 0;
    }

    // Read under the lock inside `wait` predicates.
    std::vector<error_t> errors_;
    std::vector<std::string> datagrams_;
    int closed_ = 0;
    int handshakes_ = 0;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
};

// One query's result, waited for.
struct query_waiter_t {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<kf_http3_query_result_t> results;
    std::thread::id thread;

    // The callback records the result and the thread it ran on, so a test can check where
    // completion was delivered.
    kf_http3_query_done_t callback() {
        return [this](kf_http3_query_result_t&& r) {
            std::lock_guard<std::mutex> lock(mutex);
            results.push_back(std::move(r));
            thread = std::this_thread::get_id();
            cv.notify_all();
        };
    }
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, limit, [&] { return !results.empty(); });
    }
    kf_http3_query_result_t result() {
        std::lock_guard<std::mutex> lock(mutex);
        // Before any result arrives this returns {-1, -1, "none"} instead of failing. Once results
        // exist, only the first is returned.
        return results.empty() ? kf_http3_query_result_t{-1, -1, "none"} : results.front();
    }
};

inline kf_http3_client_config_t h3_config(const std::string& host, const std::string& port) {
    kf_http3_client_config_t c;
    c.host = host;
    c.h3_port = port;
    // A ten-second handshake limit; the other fields keep their defaults.
    c.handshake_limit = std::chrono::seconds(10);
    return c;
}

inline std::string h3_url(const kf_http3_client_config_t& c, const std::string& resource) {
    return "https://" + c.host + ":" + c.h3_port + resource;
}

}  // namespace test
