// What the video player tests share: a tick driver and clocks moved by hand,
// a sink and a view that record what they hear, and small media files.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/video_player.h"
#include "media/video_view_it.h"
#include "media/media_test_clocks.h"
#include "media/media_test_files.h"
#include "video/video_player.h"

namespace video_test {

using namespace media_test;

struct recording_sink_t : video_player_sink_it, md::video_packet_sink_it {
    // Read it once the player is idle, or through `wait_for`.
    std::vector<std::string> events;
    std::vector<void*> contexts;
    std::vector<std::function<void()>> gui_jobs;
    session_sync_info_t sync_info;
    void on_started(void* c) override { note(c, "started"); }
    void on_stopped(void* c) override { note(c, "stopped"); }
    void on_location(void* c, int64_t position, md::time_base_t, bool jumped) override {
        if (jumped) note(c, "jump " + std::to_string(position));
    }
    void on_end_reached(void* c) override { note(c, "end"); }
    void on_sync_changed(void* c, int32_t session, bool on) override {
        note(c, "sync " + std::to_string(session) + (on ? " on" : " off"));
    }
    void on_offset_changed(void* c, int32_t frames) override { note(c, "offset " + std::to_string(frames)); }
    session_sync_info_t session_sync_info(void*, int32_t) override { return sync_info; }
    void call_on_gui_thread(const std::function<void()>& fn) override { gui_jobs.push_back(fn); }
    void video_source_changed(void* c, vr_source_kind_t kind, uint32_t stream) override {
        note(c, "source " + string_from_vr_source_kind(kind) + " " + std::to_string(stream));
    }
    void on_video_format(const nlohmann::json& d) override { events.push_back(d.is_object() ? "format" : "format?"); }
    void on_cooked_packet(const std::shared_ptr<md::cooked_packet_t>& p) override {
        events.push_back(p->key_frame ? "key" : "packet");
    }
    void on_video_was_sought() override { events.push_back("sought"); }
    void note(void* c, std::string e) {
        std::lock_guard<std::mutex> l(mutex);
        contexts.push_back(c);
        events.push_back(std::move(e));
        noted.notify_all();
    }
    // Whether `e` is among the noted events within `timeout` (a bound on a
    // thread that is due to note it, not a time the test measures).
    bool wait_for(const std::string& e, std::chrono::seconds timeout) {
        std::unique_lock<std::mutex> l(mutex);
        return noted.wait_for(l, timeout, [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
    }
    std::mutex mutex;
    std::condition_variable noted;
    size_t count(const std::string& e) const { return size_t(std::count(events.begin(), events.end(), e)); }
    void run_gui_jobs() {
        auto jobs = std::move(gui_jobs);
        gui_jobs.clear();
        for (auto& j : jobs) j();
    }
};

struct recording_view_t : md::video_view_it {
    int parameters = 0;
    std::vector<int64_t> shown;
    void set_stream_parameters(std::shared_ptr<md::video_view_parameters_t>) override { ++parameters; }
    void display_frame(const std::shared_ptr<md::frame_t>& f) override { shown.push_back(md::frame_pts(f)); }
    void clear() override {}
};

// An md player that records where it is sought.
class seek_recording_player_t : public md::video_file_player_t {
public:
    seek_recording_player_t(std::unique_ptr<md::frame_tick_driver_it> ticks, md::gui_post_t post)
        : md::video_file_player_t(std::move(ticks), std::move(post)) {}
    void seek_sec(double seconds) override {
        seeks.push_back(seconds);
        md::video_file_player_t::seek_sec(seconds);
    }
    std::vector<double> seeks;
};

// 25 frames per second in a time base of 1/12800 with a 48 kHz stereo tone;
// `extra` goes before the output (a timecode tag, say).
inline std::string av_file(const std::string& name, double seconds, const std::vector<std::string>& extra = {},
                           const std::string& rate = "25")
{
    return make_file(name, lavfi("testsrc=size=64x48:rate=" + rate + ":duration=" + std::to_string(seconds)) +
                               lavfi(tone_source(440, 48000, 2, seconds)) +
                               std::vector<std::string>{"-c:v", "libx264", "-pix_fmt", "yuv420p", "-bf", "0", "-g",
                                                        "30", "-c:a", "aac", "-shortest"} +
                               extra);
}

inline std::string audio_only_file()
{
    return make_file("tone_only.m4a", lavfi(tone_source(440, 48000, 2, 1.0)) + std::vector<std::string>{"-c:a", "aac"});
}

}  // namespace video_test
