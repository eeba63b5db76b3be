// A receiver-client owner that writes every call down as a short text
// ("status", "format:out2:L,R", "mute:1", ...) for tests to compare, and
// keeps the audio-thread reports apart.
#pragma once

#include "service/midi_json.h"
#include "service/rx_client/ws_client_events_recv.h"
#include "foundation/text.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace service_test {

class recording_recv_events_t : public ws_client_events_recv_t {
public:
    struct due_t {
        bool packet = false;
        std::string text;  // the packet's bytes or the message's type
        uint64_t due_us = 0;
    };

    std::vector<std::string> events() const
    {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    // Drops everything written down so far (an owner kept for long).
    void forget()
    {
        std::lock_guard lock(mutex_);
        events_.clear();
        dues_.clear();
        status_threads_.clear();
    }
    size_t count(const std::string& e) const
    {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const auto& x : events_)
            n += x == e;
        return n;
    }
    // Events between the first two `sentinel`s; false until both came.
    bool between(const std::string& sentinel, std::vector<std::string>& out) const
    {
        std::lock_guard lock(mutex_);
        const auto first = std::find(events_.begin(), events_.end(), sentinel);
        if (first == events_.end())
            return false;
        const auto second = std::find(first + 1, events_.end(), sentinel);
        if (second == events_.end())
            return false;
        out.assign(first + 1, second);
        return true;
    }
    uint64_t audio_bytes() const { return audio_bytes_.load(); }
    std::vector<due_t> dues() const
    {
        std::lock_guard lock(mutex_);
        return dues_;
    }
    // Threads that reported a status change.
    std::vector<std::thread::id> status_threads() const
    {
        std::lock_guard lock(mutex_);
        return status_threads_;
    }

    void connection_status_changed(uint32_t s) override
    {
        {
            std::lock_guard lock(mutex_);
            status_threads_.push_back(std::this_thread::get_id());
            add_locked(s, "status");
        }
        if (on_status)
            on_status();
    }
    // Runs after each status change is recorded (a test may drop the client
    // there, as an owner may).
    std::function<void()> on_status;
    void push_error(uint32_t s, const std::string& t) override { add(s, "error:" + t); }
    void outputs_changed(uint32_t s, const std::vector<std::shared_ptr<shared::output_t>>& outputs) override
    {
        std::string t = "outputs:";
        for (size_t i = 0; i < outputs.size(); ++i)
            t += (i ? "," : "") + outputs[i]->id;
        add(s, t);
    }
    void mute_changed(uint32_t s, bool m) override { add(s, std::string("mute:") + (m ? "1" : "0")); }
    void audio_format_changed(uint32_t s, const std::string& output, const std::vector<channel_name_t>& names) override
    {
        add(s, "format:" + output + ":" + join(names));
    }
    void midi_output_changed(uint32_t s, const std::string& id) override { add(s, "midi_output:" + id); }
    void password_required(uint32_t s) override { add(s, "password_required"); }
    void latency_changed(uint32_t s, double x) override { add(s, "latency:" + number(x)); }
    void session_time_changed(uint32_t s, double, const std::optional<frame_rate_t>&) override { add(s, "time"); }
    void app_message(uint32_t s, const nlohmann::json& m) override
    {
        add(s, "app:" + m.value("message_type", std::string()));
    }
    void disable_remote_recorder_changed(uint32_t s, bool v) override
    {
        add(s, std::string("recorder:") + (v ? "1" : "0"));
    }
    void channel_names_changed(uint32_t s, const std::vector<channel_name_t>& names) override
    {
        add(s, "names:" + join(names));
    }
    void received_midi_data(uint32_t s, const midi_message_t& m, const clock_reset_t&, double) override
    {
        std::string hex;
        char b[3];
        for (uint8_t x : m.bytes) {
            std::snprintf(b, sizeof b, "%02x", x);
            hex += b;
        }
        add(s, "midi:" + hex);
    }
    void video_packet_received(uint32_t s) override { add(s, "video_packet"); }
    void audio_bytes_received(uint32_t s, uint64_t n) override { audio_bytes_ += n; }
    void show_warning(uint32_t s, const std::string& t) override { add(s, "warning:" + t); }
    void sync_received(uint32_t s, double eo) override { add(s, "sync:" + number(eo)); }
    void frame_rate_changed(uint32_t s, const std::optional<frame_rate_t>& r) override
    {
        add(s, "frame_rate:" + (r ? number(r->rate) : std::string("none")));
    }
    void stream_position(uint32_t s, double t, double) override { add(s, "position:" + number(t)); }
    void stream_clock_reset(uint32_t s, bool, bool playing, double, double, double offset) override
    {
        add(s, std::string("transport:") + (playing ? "1" : "0") + "@" + number(offset));
    }
    void video_message_due(uint32_t s, nlohmann::json&& m, uint64_t due) override
    {
        std::lock_guard lock(mutex_);
        dues_.push_back({false, m.value("message_type", std::string()), due});
    }
    void video_packet_due(uint32_t s, std::vector<uint8_t>&& p, uint64_t due) override
    {
        std::lock_guard lock(mutex_);
        dues_.push_back({true, std::string(p.begin(), p.end()), due});
    }

    uint32_t expected_session = 7;
    bool wrong_session = false;

private:
    static std::string number(double x)
    {
        char b[32];
        std::snprintf(b, sizeof b, "%g", x);
        return b;
    }
    static std::string join(const std::vector<channel_name_t>& names)
    {
        std::string t;
        for (size_t i = 0; i < names.size(); ++i)
            t += (i ? "," : "") + names[i].name;
        return t;
    }
    void add(uint32_t s, std::string e)
    {
        std::lock_guard lock(mutex_);
        add_locked(s, std::move(e));
    }
    void add_locked(uint32_t s, std::string e)
    {
        if (s != expected_session)
            wrong_session = true;
        events_.push_back(std::move(e));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    std::vector<due_t> dues_;
    std::vector<std::thread::id> status_threads_;
    std::atomic<uint64_t> audio_bytes_{0};
};

}  // namespace service_test
