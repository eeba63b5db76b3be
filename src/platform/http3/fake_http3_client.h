// A scripted HTTP/3 client for unit tests of its users: no network, no loop.
// The test plays the loop thread: it completes the query, delivers
// datagrams, closes the connection or reports errors, on the thread it likes.
//
//     kf_http3::fake_http3_clients_t fakes;
//     auto client = fakes.factory()(config, &sink, nullptr);    // what the user makes
//     fakes.last()->complete({0, 200, ""});                      // the query's answer
//     fakes.last()->deliver("abc", 3);                           // sink.on_datagram
//     EXPECT_EQ(fakes.last()->sent().size(), 1u);
//
// Threads: `send_datagram` and `num_of_unsent_bytes` from one producer thread
// (they allocate nothing: the sent datagrams go to a preallocated store);
// everything else from the test's thread. Not for concurrent scripting.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http3/kf_http3_client.h"

namespace kf_http3 {

class fake_http3_client_t final : public kf_http3_client_t {
public:
    fake_http3_client_t(const kf_http3_client_config_t& config, kf_http3_client_sink_it* sink)
        : config_(config), sink_(sink) {
        store_.resize(max_kept * kf_http3_max_datagram_payload);
        sizes_.resize(max_kept);
    }
    ~fake_http3_client_t() override {
        if (on_destroyed_) on_destroyed_();
    }

    // --- kf_http3_client_t ------------------------------------------------
    void get_query_async(kf_http3_query_done_t done, const std::string& url, const kf_http3_headers_t&) override {
        url_ = url;
        if (done_) {
            done(kf_http3_query_result_t{-114 /* UV_EALREADY */, 0, "one query per client"});
            return;
        }
        done_ = std::move(done);
    }
    bool send_datagram(const void* data, size_t size) noexcept override {
        if (!ready_.load() || size == 0 || size > kf_http3_max_datagram_payload) return false;
        const size_t n = count_.load(std::memory_order_relaxed);
        if (n >= max_kept) return false;
        std::memcpy(store_.data() + n * kf_http3_max_datagram_payload, data, size);
        sizes_[n] = size;
        count_.store(n + 1, std::memory_order_release);
        return true;
    }
    int num_of_unsent_bytes() const noexcept override { return unsent_.load(); }
    uint64_t num_of_malformed_datagrams() const noexcept override { return 0; }

    // --- Scripting (the test plays the loop thread) -----------------------
    const kf_http3_client_config_t& config() const { return config_; }
    const std::string& url() const { return url_; }
    bool query_asked() const { return static_cast<bool>(done_); }
    // Completes the query; a success (0, 2xx) opens the datagram path.
    void complete(kf_http3_query_result_t result) {
        ready_ = result.libuv_err == 0 && result.http_status >= 200 && result.http_status <= 299;
        if (result.libuv_err != 0 && sink_ != nullptr) sink_->on_error(result.libuv_err, 0, result.reason.c_str());
        if (auto done = std::move(done_)) done(std::move(result));
    }
    void deliver(const char* data, size_t size) {
        if (sink_ != nullptr) sink_->on_datagram(data, size);
    }
    void close() {
        ready_ = false;
        if (sink_ != nullptr) sink_->on_connection_closed();
    }
    void error(int libuv_err, int lib_err, const char* message) {
        if (sink_ != nullptr) sink_->on_error(libuv_err, lib_err, message);
    }
    void set_unsent(int bytes) { unsent_ = bytes; }
    // The datagrams sent so far.
    std::vector<std::string> sent() const {
        std::vector<std::string> out;
        const size_t n = count_.load(std::memory_order_acquire);
        for (size_t i = 0; i < n; ++i) out.emplace_back(store_.data() + i * kf_http3_max_datagram_payload, sizes_[i]);
        return out;
    }
    void on_destroyed(std::function<void()> fn) { on_destroyed_ = std::move(fn); }

    static constexpr size_t max_kept = 4096;

private:
    kf_http3_client_config_t config_;
    kf_http3_client_sink_it* sink_;
    std::string url_;
    kf_http3_query_done_t done_;
    std::atomic<bool> ready_{false};
    std::atomic<int> unsent_{0};
    std::vector<char> store_;
    std::vector<size_t> sizes_;
    std::atomic<size_t> count_{0};
    std::function<void()> on_destroyed_;
};

// The clients a user made through `factory()`, newest last.
class fake_http3_clients_t {
public:
    // The clients must be gone before this object.
    kf_http3_client_factory_t factory() {
        return [this](const kf_http3_client_config_t& config, kf_http3_client_sink_it* sink, kf_uv_runner_t*) {
            auto client = std::make_unique<fake_http3_client_t>(config, sink);
            std::lock_guard<std::mutex> lock(mutex_);
            made_.push_back(client.get());
            const size_t index = made_.size() - 1;
            client->on_destroyed([this, index] {
                std::lock_guard<std::mutex> l(mutex_);
                made_[index] = nullptr;
            });
            return std::unique_ptr<kf_http3_client_t>(std::move(client));
        };
    }
    // The newest client still alive; null when none.
    fake_http3_client_t* last() {
        std::lock_guard<std::mutex> lock(mutex_);
        return made_.empty() ? nullptr : made_.back();
    }
    size_t made() {
        std::lock_guard<std::mutex> lock(mutex_);
        return made_.size();
    }

private:
    std::mutex mutex_;
    std::vector<fake_http3_client_t*> made_;
};

}  // namespace kf_http3
