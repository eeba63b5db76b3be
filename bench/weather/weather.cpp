// The weather benchmark: the streams over the networks users have. A
// transmitter streams through the local test service (tests/service/
// test_service.py) to a receiver that joined its link, on the soak's method
// (the rig both share: bench/support/stream_rig.h):
// one process, both roles on one channel mixer, each on a stand-in device
// whose audio thread is paced by the steady clock; every frame numbered
// (channel 0 the block, channel 1 the place in it, channel 2 a check) and
// every frame the receiver plays read back. The sender's leg and the
// receiver's leg each cross the weather relay (tests/service/
// weather_relay.py) with one profile.
//
// Cases: for each profile, PCM 24 at 64 channels and Opus at 16 channels,
// at the default session latency (0.5 s) and the next lower setting
// (0.25 s), VELTRANO_WEATHER_SECONDS each (120 by default) after 5 s of
// warm-up; then talkback voice both ways through the profile's datagram
// weather (VELTRANO_WEATHER_TALKBACK_SECONDS, 60 by default; needs the
// right to bind port 443 on loopback, else skipped). VELTRANO_WEATHER_PROFILES
// names the profiles (comma-separated; all by default), VELTRANO_WEATHER_CASES
// the kinds of case (pcm-0.5, pcm-0.25, opus-0.5, opus-0.25, talkback; all by
// default); a case keeps its seed when others are left out.
// VELTRANO_WEATHER_TRACE prints where a stream case's stream waits every
// 250 ms (see `trace`).
//
// Per case: the blocks lost outside outages (an outage: the `congested` cap
// from its start until the stream is whole again), the largest gap heard
// (silence between heard frames), the latency from the sender's input to the
// receiver's output (median, p99, and its drift: the median of the last 20 s
// less that of the first 20 s), the warnings each side showed with their
// times, and after the cap, when the stream was whole again. It prints one
// Markdown table and exits 0 only when every goal held:
// - at 0.5 s, lan, cable, wifi and far lose no block and play no gap (a
//   stream wider than the profile's uplink is a limit, shown, not judged);
// - on lan at 0.5 s the median latency is within 20 ms of the session latency;
// - no case drifts upward by more than 10 ms;
// - congested: the sender's drop warning within 2 s of the cap, the
//   receiver's connection warning during it, resident memory bounded (less
//   than 3 MB more over the cap's second half, and after it), and the stream
//   whole again within 5 s of the cap's end with no gap after that;
// - talkback on wifi and mobile: no silent block inside the voice where a
//   concealed one could stand (a loss run of at most 25 packets), and the
//   buffer's latency back near its pre-roll within 2.5 s of each rise (see
//   `observe_playout`). Each packet's tone is read back and steps back of
//   it are counted (shown, not judged: see `goals`).
//
// Run by hand from the release build, pinned: taskset -c 2,3 build/release/bench/weather/weather
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/stream_rig.h"
#include "codecs/decoder_opus.h"
#include "service/http/http_request.h"
#include "support/weather_relay.h"
#include "talkback/tb_encoder.h"
#include "talkback/tb_program.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

using namespace bench_rig;  // the rig's clock, block, marks and memory figures

constexpr double default_latency = 0.5, lower_latency = 0.25;
constexpr std::chrono::seconds warm_up{5};
const std::vector<std::string> all_profiles = {"lan", "cable", "wifi", "far", "mobile", "congested"};

double ms_of(steady::duration d) { return 1000.0 * seconds_of(d); }

// Comma-separated names from the environment; `fallback` when unset.
std::vector<std::string> env_names(const char* variable, const std::vector<std::string>& fallback) {
    const char* s = std::getenv(variable);
    if (s == nullptr || *s == '\0') return fallback;
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string name;
    while (std::getline(in, name, ','))
        if (!name.empty()) out.push_back(name);
    return out;
}
std::vector<std::string> chosen_profiles() { return env_names("VELTRANO_WEATHER_PROFILES", all_profiles); }

// The kinds of case: "pcm-0.5", "pcm-0.25", "opus-0.5", "opus-0.25" and
// "talkback" (VELTRANO_WEATHER_CASES, comma-separated; all by default).
const std::vector<std::string> all_cases = {"pcm-0.5", "pcm-0.25", "opus-0.5", "opus-0.25", "talkback"};
std::string case_kind(bool opus, double latency) {
    return std::string(opus ? "opus-" : "pcm-") + (latency == default_latency ? "0.5" : "0.25");
}
std::vector<std::string> chosen_cases() { return env_names("VELTRANO_WEATHER_CASES", all_cases); }

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

std::string fixed(double v, int digits = 0) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

// ------------------------------------------------------------------ streams

struct stream_case_t {
    std::string profile;
    bool opus = false;
    double latency = default_latency;
    int32_t channels() const { return opus ? 16 : 64; }
    std::string codec_text() const { return opus ? "Opus ×16" : "PCM 24 ×64"; }
    // The stream's bytes per second on the wire (without framing).
    double byte_rate() const { return opus ? 16 * 256000.0 / 8.0 : 64 * 3 * rate; }
};

struct warning_t {
    char side;  // 't' transmitter, 'r' receiver
    std::string text;
    double at_s;  // since the measured run began
};

// Both GUIs: the warnings they were asked to show, with when.
class weather_gui_t : public rc_gui_it, public tr_gui_it {
public:
    explicit weather_gui_t(receiver_processor_t*& rp) : rp_(rp) {}
    void session_audio_format_changed(int32_t s, const std::string&, const std::vector<channel_name_t>&) override {
        call_on_gui_thread([this, s] {
            if (rp_ != nullptr) rp_->update_rc_stream_channels_list(static_cast<uint32_t>(s));
        });
    }
    void activate_info_message_panel(int32_t tab, const gui_message_info_t& message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        shown_.push_back({tab == 1 ? 'r' : 't', message.text, steady::now()});
    }
    void call_on_gui_thread(std::function<void()> work) override { rc_gui_it::call_on_gui_thread(std::move(work)); }

    struct shown_t {
        char side;
        std::string text;
        steady::time_point at;
    };
    std::vector<shown_t> shown() {
        std::lock_guard<std::mutex> lock(mutex_);
        return shown_;
    }

private:
    receiver_processor_t*& rp_;
    std::mutex mutex_;
    std::vector<shown_t> shown_;
};

struct stream_result_t {
    stream_case_t c;
    bool ran = false;
    std::string failure;  // set when the case could not run
    uint64_t judged = 0, lost = 0, lost_unsent = 0, lost_in_outage = 0, garbled = 0;
    double largest_gap_ms = 0.0;
    double latency_median_ms = 0.0, latency_p99_ms = 0.0, drift_ms = 0.0;
    std::vector<warning_t> warnings;
    // congested
    bool capped = false;
    double cap_on_s = 0.0, cap_off_s = 0.0;
    double back_after_s = -1.0;  // whole again this long after the cap lifted (-1: never)
    double gap_after_back_ms = 0.0;
    // Resident MB: before the cap, halfway through it, as it lifts, the
    // run's peak and at the end.
    double rss_before_cap = 0.0, rss_mid_cap = 0.0, rss_cap_off = 0.0, rss_peak = 0.0, rss_end = 0.0;
    double tx_warning_after_cap_s = -1.0;
    // The transmitter warns about drops once a minute at most: a warning
    // shown in the minute before the cap holds the next one back.
    double tx_warned_before_cap_s = -1.0;
    bool rx_warned = false;
    bool over_uplink = false;
    std::string weather;          // the relay's stalls and caps, with their times
    std::string latency_series;   // the median latency of each 10 s
    std::string receiver;         // the receive path's counts, and its buffer at the end
    std::vector<std::string> misses;
};

class stream_run_t {
public:
    stream_run_t(stream_case_t c, double seconds, int seed)
        : c_(std::move(c)),
          seconds_(seconds),
          relay_({.profile = c_.profile,
                  .seed = seed,
                  .legs = {{"tx", "tcp", service_.host(), service_.port()},
                           {"rx", "tcp", service_.host(), service_.port()}}}) {}

    stream_result_t run() {
        stream_result_t r;
        r.c = c_;
        if (!service_.running()) return failed(r, "the test service did not start: " + service_.error_text());
        if (!relay_.running()) return failed(r, "the weather relay did not start: " + relay_.error_text());
        if (!service_.reset({{"accounts", {{"weather", "pw"}}}, {"connection_info", relay_.sender_info("tx")}}))
            return failed(r, "the test service took no scenario");
        total_blocks_ = static_cast<uint64_t>((seconds_ + 120.0) * rate / block);
        read_.prepare(total_blocks_, 4096);
        latency_ms_.assign(total_blocks_, -1.0f);
        sent_.prepare(total_blocks_);
        if (!rig_.start(service_, c_.channels(), &gui_, &gui_)) return failed(r, "the processors did not start");
        epoch_ = steady::now() + 50ms;
        tx_thread_ = std::thread([this] { tx_loop(); });
        rx_thread_ = std::thread([this] { rx_loop(); });
        if (!join()) {
            finish();
            return failed(r, "the receiver did not join the stream");
        }
        client_ = rig_.rp->session_client(rig_.session);
        joined_ = client_ != nullptr;
        run_gui_for(warm_up);
        const auto start = relay_.start();
        if (!start) {
            finish();
            return failed(r, "the relay did not start its schedule");
        }
        begin_ = *start;
        end_ = begin_ + std::chrono::milliseconds(static_cast<int64_t>(seconds_ * 1000.0));
        const json& p = relay_.profile();
        r.capped = p.value("cap_share", 0.0) > 0.0 && p.value("cap_for_s", 0.0) > 0.0;
        if (r.capped) {
            cap_on_ = begin_ + std::chrono::milliseconds(static_cast<int64_t>(p.value("cap_at_s", 0.0) * 1000.0));
            cap_off_ = cap_on_ + std::chrono::milliseconds(static_cast<int64_t>(p.value("cap_for_s", 0.0) * 1000.0));
        }
        // Resident memory: before the cap, its peak, and at the end.
        bool before_taken = false, mid_taken = false, off_taken = false;
        const auto mid_cap = cap_on_ + (cap_off_ - cap_on_) / 2;
        test::run_gui_until(
            [&] {
                const auto now = steady::now();
                if (r.capped && !before_taken && now >= cap_on_ - 1s) {
                    r.rss_before_cap = resident_mb();
                    before_taken = true;
                }
                if (r.capped && !mid_taken && now >= mid_cap) {
                    r.rss_mid_cap = resident_mb();
                    mid_taken = true;
                }
                if (r.capped && !off_taken && now >= cap_off_) {
                    r.rss_cap_off = resident_mb();
                    off_taken = true;
                }
                if (now >= next_rss_) {
                    r.rss_peak = std::max(r.rss_peak, resident_mb());
                    next_rss_ = now + 1s;
                }
                if (trace_ && now >= next_trace_) {
                    trace(now);
                    next_trace_ = now + 250ms;
                }
                return now >= end_;
            },
            seconds_ + 600.0);
        r.rss_end = resident_mb();
        if (client_) {
            const recv_audio_counts_t k = client_->audio_counts();
            auto ms = [](uint64_t frames) { return fixed(double(frames) * 1000.0 / rate); };
            r.receiver = std::to_string(k.runs) + " runs of arrivals, underrun " + ms(k.underrun_frames) +
                         " ms, decoded " + ms(k.decoded.written) + " ms, skipped " + ms(k.decoded.skipped) +
                         " ms, reset " + ms(k.decoded.reset) + " ms, longest wait " +
                         fixed(double(k.longest_arrival_gap_us) / 1000.0) + " ms, buffered at the end " +
                         fixed(buffered_ms_.load()) + " ms";
        }
        const json events = relay_.command({{"cmd", "events"}});
        finish();
        if (events.is_array())
            for (const json& e : events) {
                const double at = e.value("at", 0.0) - seconds_of(begin_.time_since_epoch());
                if (!r.weather.empty()) r.weather += ", ";
                r.weather += e.value("kind", "") + " " + e.value("leg", "") + "/" + e.value("dir", "") + " " +
                             (e.value("kind", "") == "stall" ? fixed(e.value("ms", 0.0)) + " ms"
                                                             : fixed(e.value("bytes_per_s", 0.0) / 1000.0) + " kB/s") +
                             " at " + fixed(at, 1) + " s";
            }
        r.ran = true;
        judge(r);
        return r;
    }

private:
    stream_result_t failed(stream_result_t& r, const std::string& why) {
        r.failure = why;
        return r;
    }

    bool join() {
        bench_rig::join_t j;
        j.user = "weather";
        j.session_name = "Weather";
        j.quality = c_.opus ? tr_test::quality_of(audio_codec_opus, 0) : tr_test::quality_of(audio_codec_raw, 24);
        j.codec = c_.opus ? "opus" : "raw";
        j.latency = c_.latency;
        // The receiver's discovery names the receiver's leg of the relay.
        j.before_link = [this] {
            json sessions;
            if (!test::run_gui_until(
                    [&] {
                        sessions = service_.command({{"cmd", "relay_sessions"}});
                        return sessions.is_object() && !sessions.empty();
                    },
                    60))
                return false;
            json listed = json::object();
            for (const auto& [id, outputs] : sessions.items()) listed[id] = relay_.receiver_info("rx");
            return service_.set("sessions", listed);
        };
        return rig_.join(service_, j, [&] { return last_block_.load() >= 0; });
    }

    void run_gui_for(steady::duration d) { bench_rig::stream_rig_t::run_gui_for(d); }

    // Channel `ch` at frame `o` of block `b`. PCM: the exact marks. Opus
    // (which keeps no exact value): a steady tone on channel 0, whose
    // silences are the gaps, and on channel 2 a click at the start of every
    // `click_every`-th block, timed from input to output.
    float sample(int32_t ch, uint32_t b, uint32_t o) const {
        const double t = (static_cast<double>(b) * block + o) / rate;
        if (!c_.opus) {
            if (ch <= 2) return bench_rig::frame_mark(ch, b, o);
        } else if (ch == 0) {
            return static_cast<float>(0.25 * std::sin(2.0 * M_PI * 375.0 * t));
        } else if (ch == 2) {
            return b % click_every == 0 && o < 96 ? static_cast<float>(0.8 * std::sin(2.0 * M_PI * 3000.0 * o / rate))
                                                  : 0.0f;
        }
        return static_cast<float>(0.1 * std::sin(2.0 * M_PI * (200.0 + 10.0 * ch) * t));
    }
    // About a second apart: longer than any latency here, so a click heard
    // belongs to the newest one sent before it.
    static constexpr uint32_t click_every = 188;

    void tx_loop() {
        bench_rig::stream_rig_t::device_priority();
        rig_.send_blocks(total_blocks_, epoch_, stop_, [this](int32_t ch, uint32_t b, uint32_t o) { return sample(ch, b, o); },
                         sent_);
    }

    // PCM: every frame read back by its marks. Opus: the tone's presence
    // (gaps) only, and the latency from a click of block numbers that are
    // multiples of `click_every` (channel 2 spikes for their first 96 frames).
    void rx_loop() {
        bench_rig::stream_rig_t::device_priority();
        uint64_t silent_run = 0;
        bool heard_any = false;
        uint64_t played = 0;
        rig_.play_blocks(epoch_, stop_, [&](const float* x0, const float* x1, const float* x2, steady::time_point now) {
            // The decoder's buffer once a second (this is the output thread).
            if (++played % (trace_ ? 47 : 188) == 0 && joined_.load())
                if (auto d = client_->decoder()) buffered_ms_.store(double(d->available_frames()) * 1000.0 / rate);
            if (c_.opus) {
                opus_block(x0, x2, now, silent_run, heard_any);
                return;
            }
            read_.read(x0, x1, x2, now, [&](int64_t kb, int64_t ko, int32_t f, bool first) {
                if (first)
                    latency_ms_[size_t(kb)] = static_cast<float>(
                        ms_of(now + std::chrono::nanoseconds(static_cast<int64_t>(f * 1e9 / rate)) - sent_.at[size_t(kb)]) -
                        ko * 1000.0 / rate);
                last_block_.store(kb);
            });
        });
    }

    // Opus: a silent stretch inside channel 0's tone is a gap (the tone
    // crosses zero, so a stretch counts from 64 frames); a click on channel
    // 2 belongs to the newest click block sent before it was heard.
    void opus_block(const float* x0, const float* x2, steady::time_point now, uint64_t& silent_run, bool& heard_any) {
        for (int32_t f = 0; f < block; ++f) {
            if (std::fabs(x0[f]) < 1e-4f) {
                if (heard_any) ++silent_run;
                continue;
            }
            if (silent_run > 64 && read_.gaps.size() < read_.gaps.capacity()) read_.gaps.push_back({silent_run, now});
            silent_run = 0;
            heard_any = true;
        }
        const auto heard_at = [&](int32_t f) { return now + std::chrono::nanoseconds(static_cast<int64_t>(f * 1e9 / rate)); };
        for (int32_t f = 0; f < block && now >= click_quiet_until_; ++f) {
            if (std::fabs(x2[f]) < 0.4f) continue;
            const uint64_t sent = sent_.blocks.load();
            if (sent == 0) break;
            uint64_t k = (sent - 1) / click_every * click_every;
            while (k >= click_every && sent_.at[k] > heard_at(f)) k -= click_every;
            if (!read_.blocks[k]) {
                read_.blocks[k] = 1;
                latency_ms_[k] = static_cast<float>(ms_of(heard_at(f) - sent_.at[k]));
            }
            click_quiet_until_ = now + 500ms;
            last_click_ms_.store(ms_of(heard_at(f) - sent_.at[k]));
            break;
        }
        if (heard_any) last_block_.store(static_cast<int64_t>(sent_.blocks.load()));
    }
    steady::time_point click_quiet_until_;  // output thread

    void finish() {
        stop_ = true;
        if (tx_thread_.joinable()) tx_thread_.join();
        if (rx_thread_.joinable()) rx_thread_.join();
        joined_ = false;
        client_.reset();
        rig_.stop();
    }

    double since_begin(steady::time_point t) const { return seconds_of(t - begin_); }

    // VELTRANO_WEATHER_TRACE: a line to the standard error every 250 ms of
    // where the stream waits: the relay's held bytes and oldest age per
    // direction, the service's queue to the receiver, the receiver's buffer,
    // the packets its decoder found missing, and the latest click's latency.
    void trace(steady::time_point now) {
        const json relay = relay_.command({{"cmd", "stats"}});
        const json service = service_.command({{"cmd", "relay_stats"}});
        auto held = [&](const char* leg, const char* dir) {
            if (!relay.is_object() || !relay.contains(leg)) return std::string("-");
            const json& l = relay[leg];
            return fixed(l.value(std::string(dir) + "_held_bytes", 0.0) / 1000.0) + "kB/" +
                   fixed(l.value(std::string(dir) + "_held_oldest_s", 0.0) * 1000.0) + "ms";
        };
        std::string queue = "-";
        if (service.is_object() && service.contains("queues") && !service["queues"].empty())
            queue = std::to_string(service["queues"][0].value("frames", 0)) + "/" +
                    fixed(service["queues"][0].value("oldest_s", 0.0) * 1000.0) + "ms";
        uint64_t lost = 0;
        if (joined_.load())
            if (auto d = std::dynamic_pointer_cast<decoder_opus_t>(client_->decoder())) lost = d->lost_packets();
        const recv_audio_counts_t k = joined_.load() ? client_->audio_counts() : recv_audio_counts_t{};
        const auto ull = [](uint64_t v) { return static_cast<unsigned long long>(v); };
        std::fprintf(stderr,
                     "trace %.2f wall %.3f tx-up %s rx-down %s service %s rx-buffer %.0fms packets %llu runs %llu "
                     "underrun %llu skipped %llu backlog %llu shed %llu seq-lost %llu click %.0fms\n",
                     since_begin(now),
                     std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(),
                     held("tx", "up").c_str(), held("rx", "down").c_str(), queue.c_str(), buffered_ms_.load(),
                     ull(k.packets), ull(k.runs), ull(k.underrun_frames), ull(k.decoded.skipped),
                     ull(k.backlog_frames), ull(k.shed_frames), ull(lost), last_click_ms_.load());
    }
    const bool trace_ = std::getenv("VELTRANO_WEATHER_TRACE") != nullptr;
    steady::time_point next_trace_;
    std::atomic<double> last_click_ms_{0.0};

    void judge(stream_result_t& r) {
        const uint64_t sent = sent_.blocks.load();
        // Judged: blocks sent from the measured run's start until a latency
        // and a second before its end (later ones may still be on their way).
        const auto judged_until = end_ - std::chrono::milliseconds(static_cast<int64_t>((c_.latency + 1.0) * 1000.0));
        uint64_t first = 0;
        while (first < sent && sent_.at[first] < begin_) ++first;
        uint64_t last = first;
        while (last < sent && sent_.at[last] < judged_until) ++last;
        // After the cap: the stream is whole again from the first block after
        // which none is lost (PCM), or after the last gap (Opus).
        steady::time_point whole_from = cap_off_;
        if (r.capped && !c_.opus) {
            uint64_t i = last;
            while (i > first && read_.blocks[i - 1]) --i;
            whole_from = std::max(cap_off_, i < last ? sent_.at[i] : end_);
            if (i < last) r.back_after_s = seconds_of(whole_from - cap_off_);
        } else if (r.capped) {
            for (const auto& g : read_.gaps)
                if (g.ended >= cap_on_ && g.ended <= end_) whole_from = std::max(whole_from, g.ended);
            r.back_after_s = seconds_of(whole_from - cap_off_);
        }
        auto in_outage = [&](steady::time_point t) { return r.capped && t >= cap_on_ && t < whole_from; };
        std::vector<double> lat;
        std::vector<double> lat_first, lat_last;
        for (uint64_t i = first; i < last; ++i) {
            if (c_.opus && i % click_every != 0) continue;
            if (in_outage(sent_.at[i])) {
                r.lost_in_outage += read_.blocks[i] == 0;
                continue;
            }
            if (c_.opus && read_.blocks[i] == 0) continue;  // a click lost in the noise
            ++r.judged;
            if (read_.blocks[i] == 0) {
                ++r.lost;
                r.lost_unsent += sent_.unsent[i];
                continue;
            }
            const double ms = latency_ms_[i];
            lat.push_back(ms);
            if (sent_.at[i] < begin_ + 20s) lat_first.push_back(ms);
            if (sent_.at[i] >= judged_until - 20s) lat_last.push_back(ms);
        }
        for (double from = 0.0; from + 10.0 <= seconds_of(judged_until - begin_) + 1e-9; from += 10.0) {
            std::vector<double> window;
            for (uint64_t i = first; i < last; ++i)
                if (read_.blocks[i] && latency_ms_[i] >= 0.0f && !in_outage(sent_.at[i]) &&
                    since_begin(sent_.at[i]) >= from && since_begin(sent_.at[i]) < from + 10.0)
                    window.push_back(latency_ms_[i]);
            r.latency_series += (r.latency_series.empty() ? "" : " ") + (window.empty() ? "-" : fixed(quantile(window, 0.5)));
        }
        r.garbled = read_.garbled;
        r.latency_median_ms = quantile(lat, 0.5);
        r.latency_p99_ms = quantile(lat, 0.99);
        r.drift_ms = lat_first.empty() || lat_last.empty() ? 0.0 : quantile(lat_last, 0.5) - quantile(lat_first, 0.5);
        for (const auto& g : read_.gaps) {
            if (g.ended < begin_ || g.ended > end_) continue;
            const double ms = static_cast<double>(g.frames) * 1000.0 / rate;
            // A gap heard while the stream was capped belongs to the outage:
            // it ends a latency after the stream is whole again.
            const bool outage = r.capped && g.ended >= cap_on_ &&
                                g.ended <= whole_from + std::chrono::milliseconds(int64_t(c_.latency * 1000.0) + 500);
            if (outage) continue;
            r.largest_gap_ms = std::max(r.largest_gap_ms, ms);
            if (r.capped && g.ended > whole_from) r.gap_after_back_ms = std::max(r.gap_after_back_ms, ms);
        }
        for (const auto& w : gui_.shown())
            r.warnings.push_back({w.side, w.text, since_begin(w.at)});
        if (r.capped) {
            r.cap_on_s = since_begin(cap_on_);
            r.cap_off_s = since_begin(cap_off_);
            for (const auto& w : gui_.shown()) {
                if (w.side == 't' && w.at < cap_on_ && cap_on_ - w.at < 61s &&
                    w.text.find("not enough bandwith") != std::string::npos)
                    r.tx_warned_before_cap_s = seconds_of(cap_on_ - w.at);
                if (w.side == 't' && w.at >= cap_on_ && r.tx_warning_after_cap_s < 0 &&
                    w.text.find("not enough bandwith") != std::string::npos)
                    r.tx_warning_after_cap_s = seconds_of(w.at - cap_on_);
                if (w.side == 'r' && w.at >= cap_on_ && w.at <= cap_off_ + 5s &&
                    w.text == recv_audio_path_t::network_warning_text)
                    r.rx_warned = true;
            }
        }
        const double up_bps = relay_.profile().value("up_bps", 0.0);
        r.over_uplink = up_bps > 0.0 && c_.byte_rate() * 8.0 > up_bps;
        goals(r);
    }

    void goals(stream_result_t& r) const {
        const bool clear_sky = c_.profile == "lan" || c_.profile == "cable" || c_.profile == "wifi" || c_.profile == "far";
        if (c_.latency == default_latency && clear_sky && !r.over_uplink) {
            if (r.lost > 0) r.misses.push_back(std::to_string(r.lost) + " blocks lost");
            if (r.largest_gap_ms > 0.0) r.misses.push_back("a gap of " + fixed(r.largest_gap_ms, 1) + " ms");
        }
        if (r.garbled > 0) r.misses.push_back(std::to_string(r.garbled) + " frames garbled");
        if (c_.latency == default_latency && c_.profile == "lan" && !c_.opus &&
            r.latency_median_ms > c_.latency * 1000.0 + 20.0)
            r.misses.push_back("latency " + fixed(r.latency_median_ms) + " ms");
        if (r.drift_ms > 10.0) r.misses.push_back("latency drifted up " + fixed(r.drift_ms) + " ms");
        if (r.capped) {
            const bool limited = r.tx_warned_before_cap_s >= 0.0 && r.tx_warning_after_cap_s < 0.0;
            if (!limited && (r.tx_warning_after_cap_s < 0 || r.tx_warning_after_cap_s > 2.0))
                r.misses.push_back("no drop warning within 2 s of the cap");
            if (!r.rx_warned) r.misses.push_back("no connection warning on the receiver");
            if (r.back_after_s < 0 || r.back_after_s > 5.0) r.misses.push_back("not whole again within 5 s");
            if (r.gap_after_back_ms > 0.0) r.misses.push_back("a gap after the recovery");
            // Bounded: once the queues are full, the second half of the cap
            // adds nothing, nor does the time after it.
            if (r.rss_cap_off - r.rss_mid_cap > 3.0 || r.rss_end - r.rss_cap_off > 3.0)
                r.misses.push_back("memory grew in the cap's second half or after it");
        }
    }

    stream_case_t c_;
    double seconds_;
    test::test_service_t service_;
    test::weather_relay_t relay_;
    // The stand-in GUI outlives the processors it is attached to.
    weather_gui_t gui_{rig_.rp_raw};
    bench_rig::stream_rig_t rig_;

    uint64_t total_blocks_ = 0;
    steady::time_point epoch_, begin_, end_, cap_on_, cap_off_, next_rss_;
    bench_rig::sent_t sent_;
    bench_rig::read_back_t read_;  // PCM: the marks read back; Opus: the clicks heard and the gaps
    std::vector<float> latency_ms_;
    std::atomic<int64_t> last_block_{-1};
    std::atomic<double> buffered_ms_{0.0};
    // The session's client, for the output thread once `joined_`.
    std::shared_ptr<ws_client_recv_t> client_;
    std::atomic<bool> joined_{false};
    std::atomic<bool> stop_{false};
    std::thread tx_thread_, rx_thread_;
};

// ----------------------------------------------------------------- talkback

struct talkback_result_t {
    std::string profile;
    bool ran = false;
    std::string failure;
    uint64_t played_blocks = 0, silent_blocks = 0, long_silences = 0, short_silent_blocks = 0;
    uint64_t decoder_lost = 0, decoder_late = 0, relay_lost = 0, relay_reordered = 0, datagrams = 0;
    uint64_t underruns = 0, remeasures = 0;
    double latency_median_ms = 0.0, latency_p95_ms = 0.0, latency_max_ms = 0.0, latency_floor_ms = 0.0;
    // The pre-roll (it widens after each underrun), the buffer's largest
    // excess over it, and each settling time after a rise.
    double preroll_min_ms = 0.0, preroll_max_ms = 0.0, excess_max_ms = 0.0;
    std::vector<double> settle_times;
    double settle_max_s = 0.0;
    // Clear windows read back, and steps back among them.
    uint64_t order_windows = 0, out_of_order = 0;
    double held_ms = 0.0;  // the voice thread's longest hold
    std::vector<std::string> order_notes, silence_notes;
    int clicks = 0, clicks_missed = 0;
    std::vector<std::string> misses;
};

// Voice both ways between two talkback endpoints of one session, through the
// service's talkback server with the relay's datagram leg between each
// endpoint and the HTTP/3 peer: a steady tone with a click every 400 ms
// each way; 10 ms blocks. Counts the blocks played and the silent ones
// inside the voice, the packets the decoders concealed, and times each
// click mouth to ear.
class talkback_run_t {
public:
    talkback_run_t(std::string profile, double seconds, int seed) : profile_(std::move(profile)), seconds_(seconds), seed_(seed) {}

    talkback_result_t run() {
        talkback_result_t r;
        r.profile = profile_;
        if (!test::can_bind_loopback_port(443)) {
            r.failure = "skipped: no right to bind port 443 on loopback";
            return r;
        }
        test::test_service_options_t o;
        o.talkback = true;
        o.talkback_peer = TB_H3_PEER_PATH;
        test::test_service_t service(o);
        if (!service.running() || service.talkback_host().empty()) {
            r.failure = "no talkback service: " + service.error_text();
            return r;
        }
        test::weather_relay_t relay(
            {.profile = profile_, .seed = seed_, .legs = {{"voice", "udp", service.talkback_host(), service.tb_h3_port()}}});
        if (!relay.running()) {
            r.failure = "the weather relay did not start: " + relay.error_text();
            return r;
        }
        // The control leg stays clear of the weather; its echoes wait as
        // long as a round trip through both legs would, jitter and all.
        const json& p = relay.profile();
        std::mt19937 rng(static_cast<uint32_t>(seed_));
        std::uniform_real_distribution<double> jitter(-p.value("jitter_ms", 0.0), p.value("jitter_ms", 0.0));
        json delays = json::array();
        for (int i = 0; i < 30; ++i)
            delays.push_back(std::max(0.0, 2.0 * p.value("delay_ms", 0.0) + jitter(rng) + jitter(rng)));
        service.reset({{"sessions", {{"S1", {{"talkback", {{"tb_h3_port", relay.port("voice")}}}}}}},
                       {"tb_latency_delays_ms", delays}});

        evl::get_ui_event_loop();
        http_set_limits({5000, 2});
        auto http = std::make_unique<async_request_auto_init_t>();
        config_t config;
        config.host = service.host();
        config.port = service.port();
        config.use_https = true;
        evl::access_base_it* gui = evl::get_ui_event_loop().get_access();
        tb_encoder_env_t env =
            tb_program_env(config, tb_shared_task_thread_cx(), [gui](std::function<void()> f) { gui->post(std::move(f)); });
        auto make = [&](int id, const std::string& user) {
            auto e = std::make_shared<tb_encoder_t>(id, env);
            e->set_audio_format(48000, 1, frames, 48000, 1, frames);
            e->connect(service.base_url(), "S1", user);
            return e;
        };
        auto a = make(0, "a");
        auto b = make(1, "b");
        const auto give_up = steady::now() + 60s;
        auto up = [&] { return a->is_connected() && a->spread_valid() && b->is_connected() && b->spread_valid(); };
        while (!up() && steady::now() < give_up) {
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(5ms);
        }
        if (!up()) {
            r.failure = "the talkback endpoints did not connect";
        } else {
            relay.start();
            voice(r, *a, *b);
            const json stats = relay.command({{"cmd", "stats"}});
            if (stats.is_object() && stats.contains("voice")) {
                r.relay_lost = stats["voice"].value("lost", 0);
                r.relay_reordered = stats["voice"].value("reordered", 0);
                r.datagrams = stats["voice"].value("up_datagrams", 0);
            }
            r.ran = true;
            goals(r);
        }
        a.reset();
        b.reset();
        env = {};
        const auto drain = steady::now() + 100ms;
        while (steady::now() < drain) {
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(5ms);
        }
        http.reset();
        return r;
    }

private:
    static constexpr int frames = 480;

    // Each 10 ms packet of voice is a tone of its own from a ladder of 48
    // (600 Hz up in steps of 200 Hz: each the centre of a bin of a 240-frame
    // window, so one window shows which packet it holds), starting at phase
    // 0; the ear reads the ladder back to tell the order the packets played
    // in. A click on top every 400 ms times mouth to ear.
    static constexpr int ladder = 48;
    static constexpr int window = 240;
    static double ladder_hz(int64_t blk) { return 600.0 + 200.0 * double(blk % ladder); }
    // A step of the ladder this far back or more is no packet (or run of
    // concealed ones) ahead: a packet that played after a later one.
    static constexpr int backward_from = 32;

    struct ear_t {
        const char* name = "";
        int64_t click_at = -1;  // block the click was pushed
        bool heard_any = false;
        int silent_run = 0;
        std::vector<std::pair<int64_t, double>> latency;  // (block, ms)
        // Order: the ladder step of the last clear window (-1: none since a
        // break in the playing).
        int last_step = -1;
        float last_peak = 0.0f;
        // Playout: the decoder's counts so far (a replaced decoder starts
        // again), underruns, and the buffer's least excess over the pre-roll
        // and a block in the current 100 ms window.
        uint64_t lost_base = 0, lost_last = 0, late_base = 0, late_last = 0;
        int32_t underruns_last = 0;
        bool had_decoder = false;
        int window_blocks = 0;
        double window_min = 1e9;
        int64_t raised_at = -1;
        // The counts when the current silent run began.
        uint64_t lost_at_silence = 0, late_at_silence = 0;
        int underruns_at_silence = 0, remeasures_at_silence = 0;
        int underruns = 0, remeasures = 0;
        uint64_t lost() const { return lost_base + lost_last; }
        uint64_t late() const { return late_base + late_last; }
    };

    // Settling: the buffer's latency is its least excess over the pre-roll
    // and one block in each 100 ms window (what the endpoint sheds from).
    // After a burst of loss or jitter it rises above 20 ms; it has settled
    // at the first window back within 20 ms (or at an underrun, which
    // empties it). The time between is the settling time.
    void observe_playout(talkback_result_t& r, const tb_encoder_t::playout_state_t& s, int64_t blk, ear_t& ear) {
        if (s.has_decoder) {
            if (s.lost_packets < ear.lost_last || s.late_packets < ear.late_last || !ear.had_decoder) {
                ear.lost_base += ear.lost_last;
                ear.late_base += ear.late_last;
            }
            ear.lost_last = s.lost_packets;
            ear.late_last = s.late_packets;
            if (s.underruns > ear.underruns_last) ear.underruns += s.underruns - ear.underruns_last;
            ear.underruns_last = s.underruns;
            r.preroll_min_ms = r.preroll_min_ms <= 0.0 ? 1000.0 * s.preroll_seconds
                                                       : std::min(r.preroll_min_ms, 1000.0 * s.preroll_seconds);
            r.preroll_max_ms = std::max(r.preroll_max_ms, 1000.0 * s.preroll_seconds);
        } else if (ear.had_decoder) {
            ++ear.remeasures;  // the fifth underrun: a new series measures the spread
            ear.underruns += 1;
            ear.underruns_last = 0;
        }
        ear.had_decoder = s.has_decoder;
        auto settled = [&](int64_t at) {
            if (ear.raised_at < 0) return;
            const double sec = double(at - ear.raised_at) / 100.0;
            r.settle_times.push_back(sec);
            r.settle_max_s = std::max(r.settle_max_s, sec);
            ear.raised_at = -1;
        };
        if (!s.has_decoder || !s.playing) {
            settled(blk);
            ear.window_blocks = 0;
            ear.window_min = 1e9;
            return;
        }
        ear.window_min = std::min(ear.window_min, s.buffered_seconds - s.preroll_seconds - frames / 48000.0);
        if (++ear.window_blocks < 10) return;
        r.excess_max_ms = std::max(r.excess_max_ms, 1000.0 * ear.window_min);
        if (ear.window_min > 0.020 && ear.raised_at < 0)
            ear.raised_at = blk + 1 - ear.window_blocks;
        else if (ear.window_min <= 0.020)
            settled(blk + 1);
        ear.window_blocks = 0;
        ear.window_min = 1e9;
    }

    // The ladder step of each clear window of a played block; a step back
    // is a packet played out of order.
    void hear_order(talkback_result_t& r, const float* out, int64_t blk, ear_t& ear) {
        for (int w = 0; w + window <= frames; w += window) {
            const float* x = out + w;
            float peak = 0.0f;
            for (int i = 0; i < window; ++i) peak = std::max(peak, std::fabs(x[i]));
            if (peak < 0.02f || peak > 0.3f) continue;  // faded concealment, or a click
            double best = 0.0, second = 0.0;
            int step = -1;
            for (int k = 0; k < ladder; ++k) {
                const double c = 2.0 * std::cos(2.0 * M_PI * (3.0 + k) / window);
                double s1 = 0.0, s2 = 0.0;
                for (int i = 0; i < window; ++i) {
                    const double s0 = x[i] + c * s1 - s2;
                    s2 = s1;
                    s1 = s0;
                }
                const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
                if (power > best) {
                    second = best;
                    best = power;
                    step = k;
                } else if (power > second) {
                    second = power;
                }
            }
            if (best < 4.0 * second) continue;  // two packets in one window, or a crossfade
            ++r.order_windows;
            if (ear.last_step >= 0 && (step - ear.last_step + ladder) % ladder >= backward_from) {
                ++r.out_of_order;
                if (r.order_notes.size() < 8)
                    r.order_notes.push_back(std::string(ear.name) + " at " + fixed(double(blk) / 100.0, 2) + " s: step " +
                                            std::to_string(ear.last_step) + " then " + std::to_string(step) + " (peaks " +
                                            fixed(ear.last_peak, 3) + ", " + fixed(peak, 3) + "; concealed so far " +
                                            std::to_string(ear.lost()) + ")");
            }
            ear.last_step = step;
            ear.last_peak = peak;
        }
    }

    void voice(talkback_result_t& r, tb_encoder_t& a, tb_encoder_t& b) {
        std::vector<float> in_a(frames), in_b(frames), out_a(frames), out_b(frames);
        ear_t ear_a, ear_b;  // what a hears (from b) and b hears (from a)
        ear_a.name = "a";
        ear_b.name = "b";
        const int64_t blocks = static_cast<int64_t>(seconds_ * 100.0);
        constexpr int spacing = 40;
        auto next = steady::now();
        auto fill = [&](std::vector<float>& in, int64_t blk, int64_t offset, ear_t& ear) {
            const double hz = ladder_hz(blk);
            for (int i = 0; i < frames; ++i) in[size_t(i)] = 0.1f * float(std::sin(2 * M_PI * hz * i / 48000.0));
            if (blk % spacing == offset && ear.click_at < 0) {
                for (int i = 0; i < 96; ++i) in[size_t(i)] += 0.7f * float(std::sin(2 * M_PI * 2000.0 * i / 48000.0));
                ear.click_at = blk;
                ++r.clicks;
            }
        };
        auto listen = [&](const std::vector<float>& out, int32_t got, int64_t blk, ear_t& ear) {
            if (got < frames) ear.last_step = -1;
            if (got <= 0) return;
            ++r.played_blocks;
            float peak = 0.0f;
            for (int i = 0; i < frames; ++i) peak = std::max(peak, std::fabs(out[size_t(i)]));
            if (peak < 0.005f) {
                ear.last_step = -1;
                if (ear.heard_any) {
                    if (ear.silent_run == 0) {
                        ear.lost_at_silence = ear.lost();
                        ear.late_at_silence = ear.late();
                        ear.underruns_at_silence = ear.underruns;
                        ear.remeasures_at_silence = ear.remeasures;
                    }
                    ++r.silent_blocks;
                    ++ear.silent_run;
                }
            } else {
                if (ear.silent_run > jitter_max_conceal) {
                    ++r.long_silences;
                    if (r.silence_notes.size() < 8)
                        r.silence_notes.push_back(
                            std::string(ear.name) + " hears " + std::to_string(ear.silent_run) + " silent blocks until " +
                            fixed(double(blk) / 100.0, 2) + " s; meanwhile concealed +" +
                            std::to_string(ear.lost() - ear.lost_at_silence) + ", late +" +
                            std::to_string(ear.late() - ear.late_at_silence) + ", underruns +" +
                            std::to_string(ear.underruns - ear.underruns_at_silence) + ", new series +" +
                            std::to_string(ear.remeasures - ear.remeasures_at_silence));
                } else {
                    r.short_silent_blocks += uint64_t(ear.silent_run);
                }
                ear.silent_run = 0;
                ear.heard_any = true;
                hear_order(r, out.data(), blk, ear);
            }
            if (ear.click_at >= 0) {
                for (int i = 0; i < frames; ++i)
                    if (std::fabs(out[size_t(i)]) > 0.4f) {
                        ear.latency.emplace_back(ear.click_at, double((blk - ear.click_at) * frames + i) / 48.0);
                        ear.click_at = -1;
                        return;
                    }
                if (blk - ear.click_at > 100) {
                    ++r.clicks_missed;
                    ear.click_at = -1;
                }
            }
        };
        for (int64_t blk = 0; blk < blocks; ++blk) {
            fill(in_a, blk, spacing / 4, ear_b);
            fill(in_b, blk, 3 * spacing / 4, ear_a);
            const float* pa = in_a.data();
            const float* pb = in_b.data();
            a.push_audio(&pa, 1, frames);
            b.push_audio(&pb, 1, frames);
            float* oa = out_a.data();
            float* ob = out_b.data();
            observe_playout(r, a.playout_state(), blk, ear_a);
            observe_playout(r, b.playout_state(), blk, ear_b);
            listen(out_a, a.pull_audio_frames(&oa, 1, frames), blk, ear_a);
            listen(out_b, b.pull_audio_frames(&ob, 1, frames), blk, ear_b);
            next += 10ms;
            g_main_context_iteration(nullptr, FALSE);
            const auto now = steady::now();
            if (now > next) {
                // This thread was held: both mouths and ears paused with it.
                r.held_ms = std::max(r.held_ms, ms_of(now - next));
                next = now;
            }
            std::this_thread::sleep_until(next);
        }
        std::vector<double> all;
        for (const ear_t* e : {&ear_a, &ear_b})
            for (const auto& [at, ms] : e->latency) all.push_back(ms);
        r.latency_median_ms = quantile(all, 0.5);
        r.latency_p95_ms = quantile(all, 0.95);
        r.latency_max_ms = all.empty() ? 0.0 : *std::max_element(all.begin(), all.end());
        r.latency_floor_ms = quantile(all, 0.1);
        for (ear_t* e : {&ear_a, &ear_b}) {
            if (e->raised_at >= 0) {
                const double sec = double(blocks - e->raised_at) / 100.0;
                r.settle_times.push_back(sec);
                r.settle_max_s = std::max(r.settle_max_s, sec);
            }
            r.decoder_lost += e->lost();
            r.decoder_late += e->late();
            r.underruns += uint64_t(e->underruns);
            r.remeasures += uint64_t(e->remeasures);
        }
    }

    void goals(talkback_result_t& r) const {
        if (profile_ != "wifi" && profile_ != "mobile") return;
        if (r.short_silent_blocks > 0)
            r.misses.push_back(std::to_string(r.short_silent_blocks) + " silent blocks where concealment could stand");
        // Steps back of the ladder are shown, not judged: libopus's
        // concealment extrapolates the last tone and is read now and then as
        // the one below it (wifi, with no reordered datagram, reads some;
        // congested, with no loss, none). The jitter buffer itself writes
        // packets in sequence order only; a reordered one that comes after
        // its place was concealed is dropped (`decoder_late`).
        if (r.settle_max_s > 2.5) r.misses.push_back("latency settled after " + fixed(r.settle_max_s, 1) + " s");
    }

    std::string profile_;
    double seconds_;
    int seed_;
};

// ------------------------------------------------------------------- report

std::string cell(const std::string& s) {
    std::string out;
    for (char ch : s) out += ch == '|' ? '/' : ch;
    return out;
}

std::string warnings_text(const std::vector<warning_t>& ws, char side) {
    // Each distinct text once, with its first time and how often.
    std::vector<std::pair<std::string, std::vector<double>>> seen;
    for (const auto& w : ws) {
        if (w.side != side) continue;
        auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& s) { return s.first == w.text; });
        if (it == seen.end()) seen.push_back({w.text, {w.at_s}});
        else it->second.push_back(w.at_s);
    }
    if (seen.empty()) return "none";
    std::string out;
    for (const auto& [text, times] : seen) {
        if (!out.empty()) out += "; ";
        out += "\"" + text + "\" at ";
        for (size_t i = 0; i < times.size() && i < 4; ++i) out += (i ? ", " : "") + fixed(times[i], 1) + " s";
        if (times.size() > 4) out += " (" + std::to_string(times.size()) + "×)";
    }
    return out;
}

void print_stream_row(const stream_result_t& r) {
    const std::string name = r.c.profile + " | " + r.c.codec_text() + " | " + fixed(r.c.latency, 2) + " s";
    if (!r.ran) {
        std::printf("| %s | - | - | - | - | - | - | - | did not run: %s |\n", name.c_str(), cell(r.failure).c_str());
        return;
    }
    std::string lost = r.c.opus ? "n/a (gaps only)" : std::to_string(r.lost) + " of " + std::to_string(r.judged);
    if (!r.c.opus && r.lost_unsent > 0) lost += " (" + std::to_string(r.lost_unsent) + " unsent)";
    if (r.capped && !r.c.opus) lost += "; in the outage " + std::to_string(r.lost_in_outage);
    const std::string latency = fixed(r.latency_median_ms) + " / " + fixed(r.latency_p99_ms);
    const std::string drift = fixed(r.drift_ms, 1);
    std::string after = "-";
    if (r.capped) {
        after = "cap " + fixed(r.cap_on_s, 0) + "–" + fixed(r.cap_off_s, 0) + " s; drop warning " +
                (r.tx_warning_after_cap_s >= 0 ? "+" + fixed(r.tx_warning_after_cap_s, 2) + " s"
                 : r.tx_warned_before_cap_s >= 0 ? "held back (one shown " + fixed(r.tx_warned_before_cap_s, 1) + " s before)"
                                                 : std::string("never")) +
                "; whole again " + (r.back_after_s < 0 ? std::string("never") : "+" + fixed(r.back_after_s, 2) + " s") +
                "; RSS before/mid/lifted/end " + fixed(r.rss_before_cap, 1) + " / " + fixed(r.rss_mid_cap, 1) + " / " +
                fixed(r.rss_cap_off, 1) + " / " + fixed(r.rss_end, 1) + " MB";
    }
    std::string verdict = r.misses.empty() ? "held" : "MISSED: ";
    for (size_t i = 0; i < r.misses.size(); ++i) verdict += (i ? "; " : "") + r.misses[i];
    if (r.over_uplink) verdict += " (stream wider than the uplink: loss not judged)";
    std::printf("| %s | %s | %s | %s | %s | tx: %s<br>rx: %s | %s | %s |\n", name.c_str(), lost.c_str(),
                fixed(r.largest_gap_ms, 1).c_str(), latency.c_str(), drift.c_str(), cell(warnings_text(r.warnings, 't')).c_str(),
                cell(warnings_text(r.warnings, 'r')).c_str(), after.c_str(), verdict.c_str());
}

void print_talkback_row(const talkback_result_t& r) {
    if (!r.ran) {
        std::printf("| %s | talkback voice both ways | - | - | - | - | - | - | - | %s |\n", r.profile.c_str(),
                    cell(r.failure).c_str());
        return;
    }
    std::string verdict = r.misses.empty() ? "held" : "MISSED: ";
    for (size_t i = 0; i < r.misses.size(); ++i) verdict += (i ? "; " : "") + r.misses[i];
    std::printf("| %s | talkback voice both ways | - | %llu played; relay lost %llu of %llu datagrams, reordered %llu; "
                "concealed %llu, dropped late %llu; %llu of %llu clear windows out of order | %llu silent blocks "
                "(%llu runs over 25) | %s / %s (floor %s, max %s) | settles in %s s at most (%zu rises, median %s s); "
                "pre-roll %s–%s ms, %llu underruns, %llu new series | - | %d clicks, %d missed; voice thread held %s ms "
                "at most | %s |\n",
                r.profile.c_str(), static_cast<unsigned long long>(r.played_blocks),
                static_cast<unsigned long long>(r.relay_lost), static_cast<unsigned long long>(r.datagrams),
                static_cast<unsigned long long>(r.relay_reordered), static_cast<unsigned long long>(r.decoder_lost),
                static_cast<unsigned long long>(r.decoder_late), static_cast<unsigned long long>(r.out_of_order),
                static_cast<unsigned long long>(r.order_windows), static_cast<unsigned long long>(r.silent_blocks),
                static_cast<unsigned long long>(r.long_silences), fixed(r.latency_median_ms).c_str(),
                fixed(r.latency_p95_ms).c_str(), fixed(r.latency_floor_ms).c_str(), fixed(r.latency_max_ms).c_str(),
                fixed(r.settle_max_s, 1).c_str(), r.settle_times.size(), fixed(quantile(r.settle_times, 0.5), 1).c_str(),
                fixed(r.preroll_min_ms).c_str(), fixed(r.preroll_max_ms).c_str(),
                static_cast<unsigned long long>(r.underruns), static_cast<unsigned long long>(r.remeasures), r.clicks,
                r.clicks_missed, fixed(r.held_ms).c_str(), verdict.c_str());
}

void print_talkback_notes(const talkback_result_t& r) {
    for (const auto& n : r.silence_notes) std::printf("weather - %s talkback: %s\n", r.profile.c_str(), n.c_str());
    for (const auto& n : r.order_notes) std::printf("weather - %s talkback out of order: %s\n", r.profile.c_str(), n.c_str());
}

}  // namespace

int main() {
    bench_rig::log_to_env("VELTRANO_WEATHER_LOG");
    const double seconds = env_seconds("VELTRANO_WEATHER_SECONDS", 120.0);
    const double tb_seconds = env_seconds("VELTRANO_WEATHER_TALKBACK_SECONDS", 60.0);
    const std::vector<std::string> profiles = chosen_profiles();
    for (const std::string& p : profiles)
        if (std::find(all_profiles.begin(), all_profiles.end(), p) == all_profiles.end()) {
            std::printf("weather - unknown profile \"%s\" (known: lan, cable, wifi, far, mobile, congested)\n", p.c_str());
            return 2;
        }
    for (const std::string& k : chosen_cases())
        if (std::find(all_cases.begin(), all_cases.end(), k) == all_cases.end()) {
            std::printf("weather - unknown case \"%s\" (known: pcm-0.5, pcm-0.25, opus-0.5, opus-0.25, talkback)\n",
                        k.c_str());
            return 2;
        }
    char date[64];
    const std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    sched_getaffinity(0, sizeof cpus, &cpus);
    std::string cores;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &cpus)) cores += (cores.empty() ? "" : ",") + std::to_string(i);
    std::printf("weather - %s, %.0f s a stream case, %.0f s a talkback case, cores %s of %u, load average %.1f\n", date,
                seconds, tb_seconds, cores.c_str(), std::thread::hardware_concurrency(), load_average());
    std::fflush(stdout);

    std::vector<stream_result_t> streams;
    std::vector<talkback_result_t> voices;
    int seed = 1;
    const std::vector<std::string> kinds = chosen_cases();
    auto wanted = [&](const std::string& kind) { return std::find(kinds.begin(), kinds.end(), kind) != kinds.end(); };
    for (const std::string& p : profiles) {
        for (const bool opus : {false, true})
            for (const double latency : {default_latency, lower_latency}) {
                // Each case keeps its seed (its weather) when others are left out.
                const int case_seed = seed++;
                if (!wanted(case_kind(opus, latency))) continue;
                stream_run_t run({p, opus, latency}, seconds, case_seed);
                streams.push_back(run.run());
                std::printf("weather - ran %s %s %.2f s: %s\n", p.c_str(), streams.back().c.codec_text().c_str(), latency,
                            streams.back().ran ? (streams.back().misses.empty() ? "held" : "missed")
                                               : streams.back().failure.c_str());
                std::fflush(stdout);
            }
        const int talkback_seed = seed++;
        if (!wanted("talkback")) continue;
        talkback_run_t run(p, tb_seconds, talkback_seed);
        voices.push_back(run.run());
    }

    std::printf("\n| profile | stream | latency | blocks lost outside outages | largest gap ms | latency in→out ms "
                "(median / p99) | drift ms | warnings (time since the run began) | congested | goals |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    int missed = 0, ran = 0;
    for (const auto& r : streams) {
        print_stream_row(r);
        ran += r.ran;
        missed += r.ran ? !r.misses.empty() : 1;
    }
    for (const auto& r : voices) {
        print_talkback_row(r);
        ran += r.ran;
        missed += r.ran && !r.misses.empty();
    }
    std::printf("\n");
    for (const auto& r : streams)
        if (r.ran)
            std::printf("weather - %s %s %.2f s: latency by 10 s (ms): %s; weather: %s\n", r.c.profile.c_str(),
                        r.c.codec_text().c_str(), r.c.latency, r.latency_series.c_str(),
                        r.weather.empty() ? "none" : r.weather.c_str());
    for (const auto& r : streams)
        if (r.ran)
            std::printf("weather - %s %s %.2f s: receiver: %s\n", r.c.profile.c_str(), r.c.codec_text().c_str(),
                        r.c.latency, r.receiver.c_str());
    for (const auto& r : voices)
        if (r.ran) print_talkback_notes(r);
    std::printf("\nweather - %s: %d cases ran of %zu, %d missed a goal (%s, %.0f s a stream case)\n",
                missed == 0 ? "PASS" : "FAIL", ran, streams.size() + voices.size(), missed,
                [&] {
                    std::string s;
                    for (const auto& p : profiles) s += (s.empty() ? "" : ",") + p;
                    return s;
                }()
                    .c_str(),
                seconds);
    return missed == 0 ? 0 : 1;
}
