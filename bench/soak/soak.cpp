// The soak: a transmitter streams 64 channels of PCM 24 (48 kHz, 256-frame
// blocks) through the local test service's relay (tests/service/
// test_service.py, started here on loopback) to a receiver that joined its
// link, for 10 minutes (VELTRANO_SOAK_SECONDS for another length). Every
// 2 minutes (VELTRANO_SOAK_RESTART_EVERY seconds) the service is ended and started again 2 s later on the same
// port with the same certificate, its accounts and the tokens it handed out
// (a restarted server of the service): every connection drops and both
// sides reconnect by themselves.
//
// One process, as the program holds both roles: the transmitter and the
// receiver processor sit on one channel mixer, each on a stand-in device
// whose audio thread is a thread here paced by the steady clock (at
// real-time priority where the process may have it, as a device's thread
// is); the main thread is the GUI thread. The streams cross the service over TLS on
// loopback like any other; the memory figures are the one process's.
//
// Channel 0 carries each frame's block number, channel 1 its place in the
// block, channel 2 a check of both (exact in PCM 24); the others carry
// tones. Every frame the receiver plays is read back, so the report counts:
// blocks sent and never heard outside the outages (an outage runs from the
// service's end to the first block heard that was sent after it), how long
// each reconnect took, the largest gap heard (silence between heard frames)
// and the resident memory at start and at end; a lost block the transmitter
// never sent (its flow limit) is told apart from one lost on the way. The
// exit status is 0 when
// no block was lost outside the outages, every outage ended and memory grew
// by less than 5 MB.
//
// Run by hand from the release build: build/release/bench/soak/soak
#include <glib.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/config.h"
#include "foundation/logger.h"
#include "foundation/ui_event_loop.h"
#include "mixer/mixer_fakes.h"
#include "platform/alsa_seq/fake_midi_ports.h"
#include "platform/shm/fake_shared_segment.h"
#include "receiver/rc_gui.h"
#include "receiver/receiver_processor.h"
#include "support/temp_dir.h"
#include "support/test_service.h"
#include "support/ui_loop_drain.h"
#include "transmitter/tr_e2e_support.h"
#include "transmitter/transmitter_processor.h"

namespace {

using json = nlohmann::json;
using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int32_t block = 256;
constexpr double rate = 48000.0;
constexpr int32_t channels = 64;
constexpr std::chrono::seconds outage_length{2};
// A block is due every 256 / 48000 s = 16,000,000 / 3 ns.
steady::duration due(uint64_t blocks) { return std::chrono::nanoseconds(static_cast<int64_t>(blocks * 16'000'000 / 3)); }

double seconds_of(steady::duration d) { return std::chrono::duration<double>(d).count(); }

// A positive number of seconds from the environment, else `fallback`.
double env_seconds(const char* name, double fallback) {
    const char* s = std::getenv(name);
    const double v = s != nullptr ? std::atof(s) : 0.0;
    return v > 0.0 ? v : fallback;
}
double run_seconds() { return env_seconds("VELTRANO_SOAK_SECONDS", 600.0); }
// Between two restarts of the service (VELTRANO_SOAK_RESTART_EVERY).
std::chrono::milliseconds outage_every() {
    return std::chrono::milliseconds(static_cast<int64_t>(env_seconds("VELTRANO_SOAK_RESTART_EVERY", 120.0) * 1000.0));
}

// The machine's load average over the last minute (the soak shares it).
double load_average() {
    std::ifstream in("/proc/loadavg");
    double v = 0.0;
    in >> v;
    return v;
}

// Resident memory of this process in MB.
double resident_mb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return 0.0;
}

// The marks: integers k as k / 2^23, which PCM 24 carries exactly.
constexpr double unit = 8388608.0;
float mark(uint32_t k) { return static_cast<float>(k / unit); }
int64_t unmark(float x) { return std::lround(static_cast<double>(x) * unit); }
uint32_t check_of(uint32_t b, uint32_t o) { return (b * 131u + o * 7u) % 65536u + 1u; }

// Transmit channel `c` at stream frame `g` of block `b`.
float sample(int32_t c, uint32_t b, uint32_t o) {
    if (c == 0) return mark(b + 1);
    if (c == 1) return mark(o + 1);
    if (c == 2) return mark(check_of(b, o));
    const double t = (static_cast<double>(b) * block + o) / rate;
    return static_cast<float>(0.25 * std::sin(2.0 * M_PI * (200.0 + 10.0 * c) * t));
}

// The GUI controller's part the soak needs: a new audio format sizes the
// session's receive channels, as the controller does.
class soak_gui_t : public rc_gui_it {
public:
    explicit soak_gui_t(receiver_processor_t*& rp) : rp_(rp) {}
    void session_audio_format_changed(int32_t s, const std::string&, const std::vector<channel_name_t>&) override {
        call_on_gui_thread([this, s] {
            if (rp_ != nullptr) rp_->update_rc_stream_channels_list(static_cast<uint32_t>(s));
        });
    }

private:
    receiver_processor_t*& rp_;
};

// One outage and what followed it; steady-clock times.
struct outage_t {
    steady::time_point stopped, up, tx_back, rx_back;
    bool tx_seen_down = false;
    bool tx_reconnected = false;
    bool rx_reconnected = false;
};

// What the receiver's audio thread heard; read by the others after the
// thread ended, except the atomics.
struct heard_t {
    std::vector<uint8_t> blocks;                 // per block number: a frame of it was heard
    std::atomic<int64_t> last_block{-1};         // the newest block number heard
    std::atomic<int64_t> last_block_at_ns{0};    // when (steady ns since the epoch)
    uint64_t frames = 0, silent = 0, garbled = 0, repeated = 0, skipped = 0;
    // Gaps: silent frames between two heard ones, with when they ended.
    struct gap_t {
        uint64_t frames;
        steady::time_point ended;
    };
    std::vector<gap_t> gaps;
};

class soak_t {
public:
    int run() {
        const double seconds = run_seconds();
        const double rss_process_start = resident_mb();
        std::printf("soak - %d channels of PCM 24 for %.0f s, the service restarted for %lld s every %lld s\n",
                    channels, seconds, static_cast<long long>(outage_length.count()),
                    static_cast<long long>(outage_every().count() / 1000));
        std::fflush(stdout);
        if (!service_.running()) {
            std::printf("soak - the test service did not start: %s\n", service_.error_text().c_str());
            return 2;
        }
        if (!service_.reset(scenario())) {
            std::printf("soak - the test service took no scenario: %s\n", service_.error_text().c_str());
            return 2;
        }
        total_blocks_ = static_cast<uint64_t>(seconds * rate / block) + 1;
        heard_.blocks.assign(total_blocks_, 0);
        heard_.gaps.reserve(1024);
        sent_at_.assign(total_blocks_, steady::time_point{});
        unsent_.assign(total_blocks_, 0);

        if (!start_processors()) return 2;
        epoch_ = steady::now() + 50ms;
        tx_thread_ = std::thread([this] { tx_loop(); });
        rx_thread_ = std::thread([this] { rx_loop(); });
        const bool joined = join();
        if (!joined) {
            std::printf("soak - the receiver did not join the stream\n");
            finish_threads();
            stop_processors();
            return 2;
        }
        // Warm-up: the first seconds of streaming settle the buffers.
        run_gui_for(5s);
        const double rss_streaming = resident_mb();
        std::printf("soak - streaming; resident %.1f MB at process start, %.1f MB once streaming; load average %.1f "
                    "on %u processors\n",
                    rss_process_start, rss_streaming, load_average(), std::thread::hardware_concurrency());
        std::fflush(stdout);

        std::thread control([this] { control_loop(); });
        const auto end = epoch_ + due(total_blocks_);
        test::run_gui_until([&] { return steady::now() >= end && control_done_.load(); }, seconds + 600.0);
        control.join();
        finish_threads();
        const double rss_end = resident_mb();
        stop_processors();
        return report(rss_process_start, rss_streaming, rss_end);
    }

private:
    json scenario(const json& tokens = json::array()) const {
        json s = {{"accounts", {{"soak", "pw"}}}};
        if (!tokens.empty()) s["p2s_tokens"] = tokens;
        return s;
    }

    bool start_processors() {
        evl::get_ui_event_loop();
        config_.host = service_.host();
        config_.port = service_.port();
        config_.use_https = true;

        // What both sessions take: this service, files of their own, the
        // talkback registry and MIDI ports as stand-ins.
        auto setup = [this](auto& s, const char* settings) {
            s.config = &config_;
            s.settings_path = dir_.file(settings);
            s.registry_opener = segments_.opener();
            s.registry_name = "tb";
            mdm_gui_hooks_t hooks;
            hooks.post = [](std::function<void()> work) { work(); };
            s.midi_manager = mdm_create(std::make_shared<fake_midi_ports_t>(), std::move(hooks));
        };
        tr_session_setup_t ts;
        setup(ts, "tr-settings");
        tp_ = std::make_unique<transmitter_processor_t>(std::move(ts));
        rc_session_setup_t rs;
        setup(rs, "rc-settings");
        rp_ = std::make_unique<receiver_processor_t>(std::move(rs));
        rp_raw_ = rp_.get();
        rp_->attach_gui(&gui_);

        mixer_ = std::make_unique<channels_mixer_t>(*tp_, *rp_, nullptr);
        mixer_->input_device = in_dev_;
        mixer_->output_device = out_dev_;
        mixer_->refresh_device_state();
        mixer_->input_channel_count = channels;
        mixer_->add_tr_channels(channels - mixer_->channel_count(0));
        for (int32_t i = 0; i < channels; ++i) {
            auto ch = mixer_->get_channel(0, i);
            if (!ch) return false;
            ch->assigned_input = i;
            ch->actual_input = i;
        }
        mixer_->running = true;
        tp_->prepare(block, rate);
        rp_->prepare(block, rate);
        return true;
    }

    // Logs in, streams, and joins the session's link from the receiver.
    bool join() {
        const int32_t quality = tr_test::quality_of(audio_codec_raw, 24);
        if (quality < 0) return false;
        tp_->set_quality_index(quality);
        tp_->set_session_name("Soak");
        tp_->login("soak", "pw", true, true, false, {});
        if (!test::run_gui_until([&] { return tp_->is_connected(); }, 60)) return false;
        if (!test::run_gui_until(
                [&] {
                    for (const json& f : tr_test::received(service_, "p2s_audio_format"))
                        if (f.value("num_channels", 0) == channels && f.value("codec", "") == "raw") return true;
                    return false;
                },
                60))
            return false;
        tp_->set_streaming(true);
        rp_->connect_to_link(tp_->session_link());
        const auto ids = rp_->session_ids();
        if (ids.size() != 1) return false;
        session_ = ids[0];
        if (!test::run_gui_until(
                [&] {
                    auto client = rp_->session_client(session_);
                    return rp_->is_session_streaming(session_) && client && !client->is_muted() &&
                           mixer_->count_rc_channels_of_session(static_cast<uint32_t>(session_)) == channels;
                },
                60))
            return false;
        first_rc_channel_ = mixer_->first_rc_channel_of_session(static_cast<uint32_t>(session_));
        return test::run_gui_until([&] { return heard_.last_block.load() >= 0; }, 60);
    }

    void run_gui_for(steady::duration d) {
        const auto end = steady::now() + d;
        test::run_gui_until([&] { return steady::now() >= end; }, seconds_of(d) + 60.0);
    }

    // Real-time priority for a device thread, as a device's own thread has
    // (where this process may have it); false when refused.
    static bool device_priority() {
        sched_param p{};
        p.sched_priority = std::max(sched_get_priority_min(SCHED_FIFO), 10);
        return pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
    }

    // The input device's audio thread.
    void tx_loop() {
        tx_priority_ = device_priority();
        mixer_test::block_data_t b(channels, 0, block);
        b.block.device = in_dev_;
        for (uint64_t i = 0; i < total_blocks_ && !stop_.load(); ++i) {
            std::this_thread::sleep_until(epoch_ + due(i));
            const auto b32 = static_cast<uint32_t>(i);
            for (int32_t c = 0; c < channels; ++c)
                for (int32_t f = 0; f < block; ++f) b.in[size_t(c)][size_t(f)] = sample(c, b32, static_cast<uint32_t>(f));
            sent_at_[i] = steady::now();
            const int32_t before = tp_->bytes_sent();
            tp_->process_block(&b.block);
            // The transmitter's byte count (cleared each second by its speed
            // display) did not grow: the block never left it.
            const int32_t after = tp_->bytes_sent();
            unsent_[i] = !(after > before || (after < before && after > 0));
            sent_blocks_.store(i + 1);
        }
    }

    // The output device's audio thread; a quarter block after the input's.
    void rx_loop() {
        rx_priority_ = device_priority();
        mixer_test::block_data_t b(0, 2, block);
        b.block.device = out_dev_;
        int64_t last_g = -1;
        uint64_t silent_run = 0;
        for (uint64_t i = 0; !stop_.load(); ++i) {
            std::this_thread::sleep_until(epoch_ + due(i) + due(1) / 4);
            rp_->process_block(&b.block);
            std::shared_lock<std::shared_mutex> lock(mixer_->mixer_lock);
            const int32_t first = first_rc_channel_.load();
            if (first < 0 || mixer_->rc_buffers.size() < size_t(first) + 3) continue;
            const float* x0 = mixer_->rc_buffers[size_t(first)];
            const float* x1 = mixer_->rc_buffers[size_t(first) + 1];
            const float* x2 = mixer_->rc_buffers[size_t(first) + 2];
            if (x0 == nullptr || x1 == nullptr || x2 == nullptr) continue;
            const auto now = steady::now();
            for (int32_t f = 0; f < block; ++f) {
                const int64_t kb = unmark(x0[f]) - 1, ko = unmark(x1[f]) - 1, kc = unmark(x2[f]);
                if (kb < 0 && ko < 0) {
                    ++heard_.silent;
                    if (last_g >= 0) ++silent_run;
                    continue;
                }
                if (kb < 0 || ko < 0 || ko >= block || uint64_t(kb) >= total_blocks_ ||
                    kc != int64_t(check_of(uint32_t(kb), uint32_t(ko)))) {
                    ++heard_.garbled;
                    continue;
                }
                const int64_t g = kb * block + ko;
                ++heard_.frames;
                heard_.blocks[size_t(kb)] = 1;
                if (last_g >= 0) {
                    if (g <= last_g)
                        ++heard_.repeated;
                    else if (g > last_g + 1)
                        heard_.skipped += uint64_t(g - last_g - 1);
                }
                if (silent_run > 0 && heard_.gaps.size() < heard_.gaps.capacity())
                    heard_.gaps.push_back({silent_run, now});
                silent_run = 0;
                last_g = g;
                heard_.last_block.store(kb);
                heard_.last_block_at_ns.store(now.time_since_epoch().count());
            }
        }
    }

    // Restarts the service on schedule and times the reconnects; ends the run.
    void control_loop() {
        const auto end = epoch_ + due(total_blocks_);
        for (int k = 1;; ++k) {
            const auto at = epoch_ + k * outage_every();
            if (at + outage_length + 30s > end) break;
            std::this_thread::sleep_until(at);
            outage_t o;
            // Every token handed out so far, by this run of the service or
            // an earlier one, stays good.
            const json tokens = service_.command({{"cmd", "tokens"}});
            if (tokens.is_object())
                for (auto it = tokens.begin(); it != tokens.end(); ++it)
                    if (std::find(kept_tokens_.begin(), kept_tokens_.end(), it.key()) == kept_tokens_.end())
                        kept_tokens_.push_back(it.key());
            o.stopped = steady::now();
            service_.pause();
            std::this_thread::sleep_until(o.stopped + outage_length);
            if (!service_.resume(scenario(kept_tokens_))) {
                std::printf("soak - outage %d: the service did not come back: %s\n", k, service_.error_text().c_str());
                outages_.push_back(o);
                break;
            }
            o.up = steady::now();
            // Until the receiver hears a block sent after the service ended,
            // or 60 s.
            const auto give_up = o.up + 60s;
            const uint64_t after = block_sent_after(o.stopped);
            while (steady::now() < give_up && !(o.tx_reconnected && o.rx_reconnected)) {
                const bool up = tp_->is_connected();
                if (!up) o.tx_seen_down = true;
                if (up && o.tx_seen_down && !o.tx_reconnected) {
                    o.tx_reconnected = true;
                    o.tx_back = steady::now();
                }
                const int64_t last = heard_.last_block.load();
                if (!o.rx_reconnected && last >= 0 && uint64_t(last) >= after) {
                    o.rx_reconnected = true;
                    o.rx_back = steady::time_point(steady::duration(heard_.last_block_at_ns.load()));
                }
                std::this_thread::sleep_for(5ms);
            }
            std::printf("soak - outage %d at %.0f s: service down %.2f s; transmitter %s; receiver %s\n", k,
                        seconds_of(o.stopped - epoch_), seconds_of(o.up - o.stopped),
                        o.tx_reconnected ? ("back " + fmt(o.tx_back - o.up) + " s after the service").c_str()
                                         : (o.tx_seen_down ? "not back" : "never saw the drop"),
                        o.rx_reconnected ? ("hearing again " + fmt(o.rx_back - o.up) + " s after the service").c_str()
                                         : "not hearing again");
            std::printf("soak - resident %.1f MB, load average %.1f\n", resident_mb(), load_average());
            std::fflush(stdout);
            outages_.push_back(o);
        }
        std::this_thread::sleep_until(end);
        control_done_ = true;
    }

    static std::string fmt(steady::duration d) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", seconds_of(d));
        return text;
    }

    // The first block due after `t`.
    uint64_t block_sent_after(steady::time_point t) const {
        uint64_t i = 0;
        while (i < total_blocks_ && epoch_ + due(i) <= t) ++i;
        return i;
    }

    void finish_threads() {
        stop_ = true;
        if (tx_thread_.joinable()) tx_thread_.join();
        if (rx_thread_.joinable()) rx_thread_.join();
    }

    void stop_processors() {
        if (mixer_) mixer_->running = false;
        if (rp_) rp_->detach_gui(&gui_);
        rp_raw_ = nullptr;
        rp_.reset();
        tp_.reset();
        test::drain_gui();
        mixer_.reset();
        test::drain_gui();
    }

    int report(double rss_process_start, double rss_streaming, double rss_end) {
        const uint64_t sent = sent_blocks_.load();
        // Blocks in an outage: due from the service's end until the block
        // the receiver heard first after it. Blocks before the first heard
        // one (the join) and in the last second (still on their way) are
        // not judged.
        // A block sent in the second before the service ended was on its
        // way when it went: counted apart.
        std::vector<uint8_t> in_outage(sent, 0);
        for (const outage_t& o : outages_)
            for (uint64_t i = 0; i < sent; ++i) {
                if (sent_at_[i] >= o.stopped && (!o.rx_reconnected || sent_at_[i] < o.rx_back)) in_outage[i] = 1;
                if (sent_at_[i] < o.stopped && o.stopped - sent_at_[i] < 1s) in_outage[i] = 2;
            }
        uint64_t first_heard = 0;
        while (first_heard < sent && heard_.blocks[first_heard] == 0) ++first_heard;
        const uint64_t judged_end = sent > 188 ? sent - 188 : 0;
        uint64_t lost_outside = 0, lost_unsent = 0, lost_inside = 0, judged = 0, lost_before_stop = 0;
        // Runs of lost blocks outside the outages: first block and length.
        std::vector<std::pair<uint64_t, uint64_t>> lost_runs;
        for (uint64_t i = first_heard; i < judged_end; ++i) {
            if (in_outage[i] != 0) {
                if (heard_.blocks[i] == 0) ++(in_outage[i] == 2 ? lost_before_stop : lost_inside);
                continue;
            }
            ++judged;
            if (heard_.blocks[i] == 0) {
                ++lost_outside;
                lost_unsent += unsent_[i];
                if (!lost_runs.empty() && lost_runs.back().first + lost_runs.back().second == i)
                    ++lost_runs.back().second;
                else
                    lost_runs.emplace_back(i, 1);
            }
        }
        // The largest gap, and the largest outside the outages.
        double largest = 0.0, largest_outside = 0.0;
        for (const auto& g : heard_.gaps) {
            const double ms = static_cast<double>(g.frames) * 1000.0 / rate;
            largest = std::max(largest, ms);
            bool outage = false;
            for (const outage_t& o : outages_)
                outage = outage || (g.ended >= o.stopped && (!o.rx_reconnected || g.ended <= o.rx_back + 1s));
            if (!outage) largest_outside = std::max(largest_outside, ms);
        }
        bool all_back = true;
        for (const outage_t& o : outages_) all_back = all_back && o.tx_reconnected && o.rx_reconnected;

        std::printf("soak - done: %llu blocks sent, %llu judged outside %zu outages; frames heard %llu, silent %llu, "
                    "garbled %llu, repeated %llu, skipped %llu\n",
                    static_cast<unsigned long long>(sent), static_cast<unsigned long long>(judged), outages_.size(),
                    static_cast<unsigned long long>(heard_.frames), static_cast<unsigned long long>(heard_.silent),
                    static_cast<unsigned long long>(heard_.garbled), static_cast<unsigned long long>(heard_.repeated),
                    static_cast<unsigned long long>(heard_.skipped));
        std::printf("soak - blocks lost outside the outages: %llu (of them never sent by the transmitter: %llu); "
                    "sent in the second before a service end and lost: %llu; lost in the outages: %llu\n",
                    static_cast<unsigned long long>(lost_outside), static_cast<unsigned long long>(lost_unsent),
                    static_cast<unsigned long long>(lost_before_stop), static_cast<unsigned long long>(lost_inside));
        // How late the input thread ran its blocks (a late thread sends the
        // blocks it owes in a burst).
        auto late_ms = [&](uint64_t i) { return 1000.0 * seconds_of(sent_at_[i] - (epoch_ + due(i))); };
        double late_max = 0.0;
        uint64_t late_blocks = 0;
        for (uint64_t i = 0; i < sent; ++i) {
            late_max = std::max(late_max, late_ms(i));
            late_blocks += late_ms(i) > 1000.0 * seconds_of(due(1));
        }
        for (size_t k = 0; k < lost_runs.size() && k < 20; ++k) {
            const uint64_t i = lost_runs[k].first;
            std::printf("soak -   %llu blocks lost from %.3f s on%s; the input thread ran the first %.1f ms late\n",
                        static_cast<unsigned long long>(lost_runs[k].second), seconds_of(sent_at_[i] - epoch_),
                        unsent_[i] ? ", not sent by the transmitter" : "", late_ms(i));
        }
        if (lost_runs.size() > 20) std::printf("soak -   ... %zu runs in all\n", lost_runs.size());
        std::printf("soak - input thread (%s): %llu blocks ran more than a period late, the latest by %.1f ms; output "
                    "thread %s\n",
                    tx_priority_ ? "real-time priority" : "normal priority", static_cast<unsigned long long>(late_blocks),
                    late_max, rx_priority_ ? "real-time priority" : "normal priority");
        for (size_t k = 0; k < outages_.size(); ++k) {
            const outage_t& o = outages_[k];
            std::printf("soak - reconnect %zu: service down %.2f s, transmitter back after %s s, receiver hearing "
                        "after %s s (from the service's return), silence heard %s s\n",
                        k + 1, seconds_of(o.up - o.stopped), o.tx_reconnected ? fmt(o.tx_back - o.up).c_str() : "-",
                        o.rx_reconnected ? fmt(o.rx_back - o.up).c_str() : "-",
                        o.rx_reconnected ? fmt(o.rx_back - o.stopped).c_str() : "-");
        }
        std::printf("soak - largest gap heard: %.1f ms (outside the outages: %.1f ms)\n", largest, largest_outside);
        std::printf("soak - resident memory: %.1f MB at process start, %.1f MB once streaming, %.1f MB at the end "
                    "(growth %.2f MB)\n",
                    rss_process_start, rss_streaming, rss_end, rss_end - rss_streaming);
        const bool ok = lost_outside == 0 && all_back && rss_end - rss_streaming < 5.0 && heard_.garbled == 0;
        std::printf("soak - %s\n", ok ? "PASS" : "FAIL");
        return ok ? 0 : 1;
    }

    test::test_service_t service_;
    test::temp_dir_t dir_;
    shm::fake_shared_segments_t segments_;
    config_t config_;
    std::shared_ptr<ad_cx_t> in_dev_ = mixer_test::detached_handle();
    std::shared_ptr<ad_cx_t> out_dev_ = mixer_test::detached_handle();
    std::unique_ptr<transmitter_processor_t> tp_;
    receiver_processor_t* rp_raw_ = nullptr;
    soak_gui_t gui_{rp_raw_};
    std::unique_ptr<receiver_processor_t> rp_;
    std::unique_ptr<channels_mixer_t> mixer_;
    int32_t session_ = 0;
    std::atomic<int32_t> first_rc_channel_{-1};

    uint64_t total_blocks_ = 0;
    steady::time_point epoch_;
    std::vector<steady::time_point> sent_at_;
    std::vector<uint8_t> unsent_;  // per block: the transmitter sent nothing for it
    std::atomic<uint64_t> sent_blocks_{0};
    heard_t heard_;
    std::vector<outage_t> outages_;
    json kept_tokens_ = json::array();  // control thread
    std::atomic<bool> stop_{false};
    std::atomic<bool> tx_priority_{false}, rx_priority_{false};
    std::atomic<bool> control_done_{false};
    std::thread tx_thread_, rx_thread_;
};

}  // namespace

int main() {
    // The run's log lines stay out of the report (set VELTRANO_SOAK_LOG to
    // a file or "stderr" to keep them).
    if (const char* log = std::getenv("VELTRANO_SOAK_LOG")) {
        lgr_config_t lc;
        lc.output = log;
        lc.lod = 2;
        lc.area_mask = 0xffffffff;
        lgr_configure(lc);
    }
    soak_t soak;
    return soak.run();
}
