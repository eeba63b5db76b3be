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
// loopback like any other; the memory figures are the one process's. The
// rig, the frame marks and the memory figures are bench/support/stream_rig.h,
// which the weather benchmark shares.
//
// Channel 0 carries each frame's block number, channel 1 its place in the
// block, channel 2 a check of both (exact in PCM 24); the others carry
// tones. Every frame the receiver plays is read back, so the report counts:
// blocks sent and never heard outside the outages (an outage runs from the
// service's end to the first block heard that was sent after its process
// ended), how long each reconnect took, the largest gap heard (silence
// between heard frames), how late the input thread ran and how late the
// output thread's pulls began and how long each took; a lost block
// the transmitter never sent (its flow limit) is told apart from one lost
// on the way. To tell where a block was lost it also reports each stage's
// count (sent, taken in and written out by the relay, received, decoded,
// read, skipped, left by a reset or with a replaced decoder), what held the
// relay (its event loop, the gaps in and out, the longest wait in a
// receiver's queue), when a thread of normal priority here was held, when
// the transmitter's connection thread went 50 ms or more without a look at
// its queue (named beside each run of blocks it never sent), and the
// latency from the input to the output over the run.
// VELTRANO_SOAK_HOLD_MS makes the relay hold the receiver's stream that
// long every VELTRANO_SOAK_HOLD_EVERY seconds (10), as a stalled route does.
//
// Memory is sampled every 10 s: resident, heap in use (mallinfo2) and what
// the allocator keeps of freed memory. The memory rule is the growth of the
// heap's base (see report_memory). The exit status is 0 when no block was
// lost outside the outages, every outage ended and that growth stayed below
// 5 MB.
//
// Run by hand from the release build: build/release/bench/soak/soak
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/stream_rig.h"
#include "service/rx_client/ws_client_recv.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

using namespace bench_rig;  // the rig's clock, block, marks and memory figures

constexpr int32_t channels = 64;
constexpr std::chrono::seconds outage_length{2};

double run_seconds() { return env_seconds("VELTRANO_SOAK_SECONDS", 600.0); }
// Between two restarts of the service (VELTRANO_SOAK_RESTART_EVERY).
std::chrono::milliseconds outage_every() {
    return std::chrono::milliseconds(static_cast<int64_t>(env_seconds("VELTRANO_SOAK_RESTART_EVERY", 120.0) * 1000.0));
}

// Transmit channel `c` at stream frame `g` of block `b`.
float sample(int32_t c, uint32_t b, uint32_t o) {
    if (c <= 2) return bench_rig::frame_mark(c, b, o);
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
    steady::time_point gone;  // the service's process had ended
    memory_t before;          // just before the service ended
    bool tx_seen_down = false;
    bool tx_reconnected = false;
    bool rx_reconnected = false;
};

// What the receiver's audio thread heard; read by the others after the
// thread ended, except the atomics.
struct heard_t {
    bench_rig::read_back_t read;
    std::atomic<int64_t> last_block{-1};         // the newest block number heard
    std::atomic<int64_t> last_block_at_ns{0};    // when (steady ns since the epoch)
    std::atomic<int64_t> latency_ns{-1};         // from the input thread's block to its frame heard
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
        heard_.read.prepare(total_blocks_, 1024);
        out_held_.reserve(4000);
        sent_.prepare(total_blocks_);

        if (!rig_.start(service_, channels, &gui_, nullptr)) return 2;
        cpu_watch_.start();
        epoch_ = steady::now() + 50ms;
        tx_thread_ = std::thread([this] { tx_loop(); });
        rx_thread_ = std::thread([this] { rx_loop(); });
        const bool joined = join();
        if (!joined) {
            std::printf("soak - the receiver did not join the stream\n");
            finish_threads();
            rig_.stop();
            return 2;
        }
        // Warm-up: the first seconds of streaming settle the buffers.
        run_gui_for(5s);
        const memory_t streaming = memory_now(seconds_of(steady::now() - epoch_));
        std::printf("soak - the run's clock starts at %.6f s of CLOCK_MONOTONIC\n",
                    seconds_of(epoch_.time_since_epoch()));
        std::printf("soak - streaming; resident %.1f MB at process start, %.1f MB once streaming (heap in use %.1f "
                    "MB); load average %.1f on %u processors\n",
                    rss_process_start, streaming.resident, streaming.in_use, load_average(),
                    std::thread::hardware_concurrency());
        std::fflush(stdout);

        std::thread control([this] { control_loop(); });
        std::thread watch([this] { watch_loop(); });
        const auto end = epoch_ + due(total_blocks_);
        test::run_gui_until([&] { return steady::now() >= end && control_done_.load(); }, seconds + 600.0);
        control.join();
        stop_watch_ = true;
        watch.join();
        finish_threads();
        cpu_watch_.stop();
        const memory_t at_end = memory_now(seconds_of(steady::now() - epoch_));
        rig_.stop();
        return report(rss_process_start, streaming, at_end);
    }

private:
    json scenario(const json& tokens = json::array()) const {
        json s = {{"accounts", {{"soak", "pw"}}}};
        if (!tokens.empty()) s["p2s_tokens"] = tokens;
        return s;
    }

    // Logs in, streams, and joins the session's link from the receiver.
    bool join() {
        bench_rig::join_t j;
        j.quality = tr_test::quality_of(audio_codec_raw, 24);
        return rig_.join(service_, j, [&] { return heard_.last_block.load() >= 0; });
    }

    void run_gui_for(steady::duration d) { bench_rig::stream_rig_t::run_gui_for(d); }

    // The input device's audio thread.
    void tx_loop() {
        tx_priority_ = bench_rig::stream_rig_t::device_priority();
        rig_.send_blocks(total_blocks_, epoch_, stop_, sample, sent_);
    }

    // The output device's audio thread; a quarter block after the input's.
    void rx_loop() {
        rx_priority_ = bench_rig::stream_rig_t::device_priority();
        auto pulled = [this](steady::duration late, steady::duration took, steady::time_point woke,
                             const bench_rig::pull_usage_t& usage) { note_output_pull(late, took, woke, usage); };
        rig_.play_blocks(epoch_, stop_, [this](const float* x0, const float* x1, const float* x2, steady::time_point now) {
            heard_.read.read(x0, x1, x2, now, [&](int64_t kb, int64_t ko, int32_t f, bool) {
                heard_.last_block.store(kb);
                heard_.last_block_at_ns.store(now.time_since_epoch().count());
                if (f == block - 1)
                    heard_.latency_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                now - (sent_.at[size_t(kb)] + due(1) * ko / block))
                                                .count());
            });
        }, pulled);
    }

    // Output thread: how late a pull began and how long it took. A pull
    // that began 20 ms late or more, or took that long, is kept
    // (in room reserved beforehand: nothing allocates here), to tell a
    // held output thread from a held route.
    void note_output_pull(steady::duration late, steady::duration took, steady::time_point at,
                          const bench_rig::pull_usage_t& usage) {
        out_late_most_ = std::max(out_late_most_, late);
        out_took_most_ = std::max(out_took_most_, took);
        out_late_pulls_ += late > due(1);
        out_waited_pulls_ += usage.voluntary > 0;
        if (late < 20ms && took < 20ms) return;
        if (out_held_.size() < out_held_.capacity()) out_held_.push_back({at, late, took, usage});
    }

    // Restarts the service on schedule and times the reconnects; ends the run.
    void control_loop() {
        const auto end = epoch_ + due(total_blocks_);
        for (int k = 1;; ++k) {
            const auto at = epoch_ + k * outage_every();
            if (at + outage_length + 30s > end) break;
            wait_until(at);
            outage_t o;
            // Every token handed out so far, by this run of the service or
            // an earlier one, stays good.
            const json tokens = service_.command({{"cmd", "tokens"}});
            if (tokens.is_object())
                for (auto it = tokens.begin(); it != tokens.end(); ++it)
                    if (std::find(kept_tokens_.begin(), kept_tokens_.end(), it.key()) == kept_tokens_.end())
                        kept_tokens_.push_back(it.key());
            o.before = memory_now(seconds_of(steady::now() - epoch_));
            take_relay_stats();
            o.stopped = steady::now();
            service_.pause();
            o.gone = steady::now();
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
            // Until the process ended, the relay may still have passed on
            // what came: a block sent before then may be heard meanwhile.
            const uint64_t after = block_sent_after(o.gone);
            while (steady::now() < give_up && !(o.tx_reconnected && o.rx_reconnected)) {
                const bool up = rig_.tp->is_connected();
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
            std::printf("soak - before it: resident %.1f MB, heap in use %.1f MB, kept free %.1f MB in %d arenas; now "
                        "resident %.1f MB, load average %.1f\n",
                        o.before.resident, o.before.in_use, o.before.kept_free, o.before.arenas, resident_mb(),
                        load_average());
            std::fflush(stdout);
            outages_.push_back(o);
        }
        wait_until(end);
        take_relay_stats();
        control_done_ = true;
    }

    // Control thread: waits until `t`; with VELTRANO_SOAK_HOLD_MS set, the
    // relay holds what it sends the receiver for that long every
    // VELTRANO_SOAK_HOLD_EVERY seconds (10 by default) meanwhile, as a
    // stalled route does, and each hold is kept in `holds_`.
    void wait_until(steady::time_point t) {
        const double hold_ms = env_seconds("VELTRANO_SOAK_HOLD_MS", 0.0);
        const auto every = std::chrono::milliseconds(
            static_cast<int64_t>(env_seconds("VELTRANO_SOAK_HOLD_EVERY", 10.0) * 1000.0));
        const auto length = std::chrono::microseconds(static_cast<int64_t>(hold_ms * 1000.0));
        while (hold_ms > 0.0) {
            if (next_hold_ == steady::time_point{}) next_hold_ = epoch_ + every;
            // A hold ends at least 5 s before the next outage or the end.
            if (next_hold_ + length + 5s > t) break;
            std::this_thread::sleep_until(next_hold_);
            const auto from = steady::now();
            service_.command({{"cmd", "relay_pause"}});
            std::this_thread::sleep_until(from + length);
            service_.command({{"cmd", "relay_resume"}});
            holds_.push_back({from, steady::now()});
            next_hold_ += every;
        }
        std::this_thread::sleep_until(t);
        if (hold_ms > 0.0) next_hold_ = std::max(next_hold_, t + every / 2);
    }

    // The relay's account of one run of the service (control thread).
    void take_relay_stats() {
        const json r = service_.command({{"cmd", "relay_stats"}});
        if (r.is_object()) relay_runs_.push_back(r);
    }

    // Steady-clock seconds (CLOCK_MONOTONIC, as the relay's clock) as
    // seconds of the run.
    double run_seconds_of_monotonic(double monotonic) const {
        return monotonic - seconds_of(epoch_.time_since_epoch());
    }

    // Watches the receiver's counts (every 100 ms) and the memory (every
    // 10 s) until the run ends; what changed goes to `events_`. Itself a
    // thread of normal priority, like the connections' threads and the
    // relay, it ticks every 10 ms and notes when it was held far longer:
    // the machine stalled this process's ordinary threads.
    void watch_loop() {
        auto next_memory = steady::now();
        auto next_counts = steady::now();
        recv_audio_counts_t last;
        bool first = true;
        int64_t noted_latency = 0;
        auto tick = steady::now();
        while (!stop_watch_.load()) {
            tick += 10ms;
            std::this_thread::sleep_until(tick);
            const auto now = steady::now();
            const double at = seconds_of(now - epoch_);
            if (now - tick > 50ms) {
                char text[120];
                std::snprintf(text, sizeof text, "a thread of normal priority here was held %.0f ms",
                              1000.0 * seconds_of(now - tick + 10ms));
                std::lock_guard lock(watch_mutex_);
                if (events_.size() < 4000) events_.push_back({seconds_of(tick - 10ms - epoch_), text});
                held_most_ = std::max(held_most_, seconds_of(now - tick + 10ms));
            }
            if (now - tick > 10ms) tick = now;
            if (now < next_counts) continue;
            next_counts = now + 100ms;
            const int64_t latency = heard_.latency_ns.load();
            if (latency >= 0 && std::llabs(latency - noted_latency) > 50'000'000) {
                char text[120];
                std::snprintf(text, sizeof text, "latency from the input to the output now %.0f ms", latency / 1e6);
                noted_latency = latency;
                std::lock_guard lock(watch_mutex_);
                if (events_.size() < 4000) events_.push_back({at, text});
            }
            if (auto client = rig_.rp->session_client(rig_.session)) {
                const recv_audio_counts_t c = client->audio_counts();
                if (!first) note_changes(last, c, at);
                latency_before_ns_ = latency;
                last = c;
                first = false;
                last_counts_ = c;
            }
            if (now >= next_memory) {
                const memory_t m = memory_now(at);
                std::lock_guard lock(watch_mutex_);
                memory_.push_back(m);
                if (memory_.size() % 6 == 1) {
                    std::printf("soak - at %.0f s: resident %.1f MB, heap in use %.1f MB, kept free %.1f MB in %d "
                                "arenas; latency %.0f ms; load average %.1f\n",
                                m.at, m.resident, m.in_use, m.kept_free, m.arenas, heard_.latency_ns.load() / 1e6,
                                load_average());
                    std::fflush(stdout);
                }
                next_memory += 10s;
            }
        }
    }

    void note_changes(const recv_audio_counts_t& a, const recv_audio_counts_t& b, double at) {
        auto add = [&](std::string what) {
            std::lock_guard lock(watch_mutex_);
            if (events_.size() < 4000) events_.push_back({at, std::move(what)});
        };
        char text[160];
        if (b.runs > a.runs) add("a run of arrivals began: pre-roll of one latency");
        if (b.longest_arrival_gap_us > a.longest_arrival_gap_us && b.longest_arrival_gap_us > 100000) {
            std::snprintf(text, sizeof text, "longest wait between two packets now %.0f ms",
                          double(b.longest_arrival_gap_us) / 1000.0);
            add(text);
        }
        if (b.decoded.skipped > a.decoded.skipped) {
            std::snprintf(text, sizeof text,
                          "%llu frames skipped unread (a backlog beyond the latency, or more than the ring); latency "
                          "%.0f ms 100 ms before",
                          static_cast<unsigned long long>(b.decoded.skipped - a.decoded.skipped),
                          latency_before_ns_ / 1e6);
            add(text);
        }
        if (b.decoded.reset > a.decoded.reset) {
            std::snprintf(text, sizeof text, "%llu frames left unread by a reset",
                          static_cast<unsigned long long>(b.decoded.reset - a.decoded.reset));
            add(text);
        }
        if (b.dropped_with_decoder > a.dropped_with_decoder) {
            std::snprintf(text, sizeof text, "%llu frames dropped with their decoder",
                          static_cast<unsigned long long>(b.dropped_with_decoder - a.dropped_with_decoder));
            add(text);
        }
        if (b.underrun_frames > a.underrun_frames) {
            std::snprintf(text, sizeof text, "underrun: %llu output frames of silence",
                          static_cast<unsigned long long>(b.underrun_frames - a.underrun_frames));
            add(text);
        }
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

    int report(double rss_process_start, const memory_t& streaming, const memory_t& at_end) {
        const uint64_t sent = sent_.blocks.load();
        // Blocks in an outage: due from the service's end until the block
        // the receiver heard first after it. Blocks before the first heard
        // one (the join) and in the last second (still on their way) are
        // not judged.
        // A block sent in the second before the service ended was on its
        // way when it went: counted apart.
        std::vector<uint8_t> in_outage(sent, 0);
        for (const outage_t& o : outages_)
            for (uint64_t i = 0; i < sent; ++i) {
                if (sent_.at[i] >= o.stopped && (!o.rx_reconnected || sent_.at[i] < o.rx_back)) in_outage[i] = 1;
                if (sent_.at[i] < o.stopped && o.stopped - sent_.at[i] < 1s) in_outage[i] = 2;
            }
        uint64_t first_heard = 0;
        while (first_heard < sent && heard_.read.blocks[first_heard] == 0) ++first_heard;
        const uint64_t judged_end = sent > 188 ? sent - 188 : 0;
        uint64_t lost_outside = 0, lost_unsent = 0, lost_inside = 0, judged = 0, lost_before_stop = 0;
        // Runs of lost blocks outside the outages: first block and length.
        std::vector<std::pair<uint64_t, uint64_t>> lost_runs;
        for (uint64_t i = first_heard; i < judged_end; ++i) {
            if (in_outage[i] != 0) {
                if (heard_.read.blocks[i] == 0) ++(in_outage[i] == 2 ? lost_before_stop : lost_inside);
                continue;
            }
            ++judged;
            if (heard_.read.blocks[i] == 0) {
                ++lost_outside;
                lost_unsent += sent_.unsent[i];
                if (!lost_runs.empty() && lost_runs.back().first + lost_runs.back().second == i)
                    ++lost_runs.back().second;
                else
                    lost_runs.emplace_back(i, 1);
            }
        }
        // The largest gap, and the largest outside the outages.
        double largest = 0.0, largest_outside = 0.0;
        for (const auto& g : heard_.read.gaps) {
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
                    static_cast<unsigned long long>(heard_.read.frames), static_cast<unsigned long long>(heard_.read.silent),
                    static_cast<unsigned long long>(heard_.read.garbled), static_cast<unsigned long long>(heard_.read.repeated),
                    static_cast<unsigned long long>(heard_.read.skipped));
        std::printf("soak - blocks lost outside the outages: %llu (of them never sent by the transmitter: %llu); "
                    "sent in the second before a service end and lost: %llu; lost in the outages: %llu\n",
                    static_cast<unsigned long long>(lost_outside), static_cast<unsigned long long>(lost_unsent),
                    static_cast<unsigned long long>(lost_before_stop), static_cast<unsigned long long>(lost_inside));
        // How late the input thread ran its blocks (a late thread sends the
        // blocks it owes in a burst).
        auto late_ms = [&](uint64_t i) { return 1000.0 * seconds_of(sent_.at[i] - (epoch_ + due(i))); };
        double late_max = 0.0;
        uint64_t late_blocks = 0;
        for (uint64_t i = 0; i < sent; ++i) {
            late_max = std::max(late_max, late_ms(i));
            late_blocks += late_ms(i) > 1000.0 * seconds_of(due(1));
        }
        for (size_t k = 0; k < lost_runs.size() && k < 20; ++k) {
            const uint64_t i = lost_runs[k].first;
            std::printf("soak -   %llu blocks lost from %.3f s on%s; the input thread ran the first %.1f ms late",
                        static_cast<unsigned long long>(lost_runs[k].second), seconds_of(sent_.at[i] - epoch_),
                        sent_.unsent[i] ? ", not sent by the transmitter" : "", late_ms(i));
            const bench_rig::io_looks_t::held_t h = rig_.tx_io_looks->covering(sent_.at[i]);
            if (h.length > steady::duration::zero())
                std::printf("; the transmitter's connection thread looked at its queue %.0f ms apart from %.3f s "
                            "(on the CPU %.1f ms of them)",
                            1000.0 * seconds_of(h.length), seconds_of(h.from - epoch_), 1000.0 * seconds_of(h.cpu));
            std::printf("\n");
        }
        if (lost_runs.size() > 20) std::printf("soak -   ... %zu runs in all\n", lost_runs.size());
        std::printf("soak - input thread (%s): %llu blocks ran more than a period late, the latest by %.1f ms; output "
                    "thread %s\n",
                    tx_priority_ ? "real-time priority" : "normal priority", static_cast<unsigned long long>(late_blocks),
                    late_max, rx_priority_ ? "real-time priority" : "normal priority");
        std::printf("soak - output thread: %llu pulls began more than a period late, the latest by %.1f ms; the "
                    "longest pull took %.1f ms\n",
                    static_cast<unsigned long long>(out_late_pulls_), 1000.0 * seconds_of(out_late_most_),
                    1000.0 * seconds_of(out_took_most_));
        size_t held_shown = 0;
        steady::time_point shown_at{};
        for (const output_pull_t& p : out_held_) {
            const double at = seconds_of(p.at - epoch_);
            // The pulls that catch up after a late one begin together: the first stands for them.
            const bool catching_up = p.at - shown_at < 1ms;
            shown_at = p.at;
            if (catching_up || in_an_outage(at) || ++held_shown > 40) continue;
            std::printf("soak -   output thread at %.3f s: began %.1f ms late, took %.1f ms (on the CPU %.1f ms, "
                        "waited %ld times, put aside %ld times, CPU %d to %d)%s\n",
                        at, 1000.0 * seconds_of(p.late), 1000.0 * seconds_of(p.took),
                        1000.0 * seconds_of(p.usage.cpu), p.usage.voluntary, p.usage.involuntary, p.usage.cpu_from,
                        p.usage.cpu_to, cpu_stopped_during(p.at, p.took).c_str());
        }
        std::printf("soak - output thread: %llu pulls gave up the CPU of their own accord (waited for something)\n",
                    static_cast<unsigned long long>(out_waited_pulls_));
        report_cpu_stops();
        for (size_t k = 0; k < outages_.size(); ++k) {
            const outage_t& o = outages_[k];
            std::printf("soak - reconnect %zu: service down %.2f s, transmitter back after %s s, receiver hearing "
                        "after %s s (from the service's return), silence heard %s s\n",
                        k + 1, seconds_of(o.up - o.stopped), o.tx_reconnected ? fmt(o.tx_back - o.up).c_str() : "-",
                        o.rx_reconnected ? fmt(o.rx_back - o.up).c_str() : "-",
                        o.rx_reconnected ? fmt(o.rx_back - o.stopped).c_str() : "-");
        }
        std::printf("soak - largest gap heard: %.1f ms (outside the outages: %.1f ms)\n", largest, largest_outside);
        report_stages(sent);
        const double growth = report_memory(rss_process_start, streaming, at_end);
        const bool ok = lost_outside == 0 && all_back && growth < 5.0 && heard_.read.garbled == 0;
        std::printf("soak - %s\n", ok ? "PASS" : "FAIL");
        return ok ? 0 : 1;
    }

    // The CPU watch's stops that overlap [from, from + length), as text.
    std::string cpu_stopped_during(steady::time_point from, steady::duration length) const {
        std::string text;
        for (const bench_rig::cpu_watch_t::stop_t& s : cpu_watch_.stops()) {
            if (s.at + s.late < from || s.at > from + length) continue;
            char part[96];
            std::snprintf(part, sizeof part, "; CPU %d stopped %.0f ms from %.3f s", s.cpu, 1000.0 * seconds_of(s.late),
                          seconds_of(s.at - epoch_));
            text += part;
        }
        return text;
    }

    // When a CPU itself stopped: the watch's wakes 20 ms late or more.
    void report_cpu_stops() {
        const auto& stops = cpu_watch_.stops();
        double longest = 0.0;
        size_t shown = 0;
        for (const bench_rig::cpu_watch_t::stop_t& s : stops) {
            longest = std::max(longest, seconds_of(s.late));
            if (s.late >= 50ms && ++shown <= 40)
                std::printf("soak -   CPU %d stopped %.0f ms from %.3f s\n", s.cpu, 1000.0 * seconds_of(s.late),
                            seconds_of(s.at - epoch_));
        }
        std::printf("soak - the CPUs (%zu, watched %s): %zu stops of 20 ms or more, the longest %.0f ms\n",
                    cpu_watch_.cpus(), cpu_watch_.all_real_time() ? "at the highest real-time priority"
                                                                  : "not all at real-time priority",
                    stops.size(), 1000.0 * longest);
    }

    // Whether `at` (seconds of the run) lies in an outage: from the
    // service's end until a second after the receiver heard again.
    bool in_an_outage(double at) const {
        for (const outage_t& o : outages_) {
            const double from = seconds_of(o.stopped - epoch_);
            const double to = o.rx_reconnected ? seconds_of(o.rx_back - epoch_) + 1.0 : 1e18;
            if (at >= from && at <= to) return true;
        }
        return false;
    }

    // Each stage's count, and what held the stream on its way.
    void report_stages(uint64_t sent) {
        uint64_t unsent = 0;
        for (uint64_t i = 0; i < sent; ++i) unsent += sent_.unsent[i];
        uint64_t relay_in = 0, relay_out = 0, queue_most = 0;
        for (const json& r : relay_runs_) {
            relay_in += r.value("frames_in", uint64_t(0));
            relay_out += r.value("frames_out", uint64_t(0));
            queue_most = std::max(queue_most, r.value("queue_most", uint64_t(0)));
        }
        const recv_audio_counts_t& c = last_counts_;
        auto blocks = [](uint64_t frames) { return static_cast<unsigned long long>(frames / block); };
        std::printf("soak - stages (blocks): the transmitter sent %llu (of %llu due); the relay took in %llu and "
                    "wrote out %llu (at most %llu waiting for the receiver); the receiver's client took %llu "
                    "packets; its decoders took %llu into their rings, the audio thread read %llu, %llu were "
                    "skipped unread, %llu left by resets, %llu dropped with their decoder; %llu output blocks of "
                    "underrun silence; %llu runs of arrivals (each a pre-roll); the longest wait between two "
                    "packets %.0f ms\n",
                    static_cast<unsigned long long>(sent - unsent), static_cast<unsigned long long>(sent),
                    static_cast<unsigned long long>(relay_in), static_cast<unsigned long long>(relay_out),
                    static_cast<unsigned long long>(queue_most), static_cast<unsigned long long>(c.packets),
                    blocks(c.decoded.written), blocks(c.decoded.read), blocks(c.decoded.skipped),
                    blocks(c.decoded.reset), blocks(c.dropped_with_decoder), blocks(c.underrun_frames),
                    static_cast<unsigned long long>(c.runs), double(c.longest_arrival_gap_us) / 1000.0);
        // What held frames in the relay, outside the outages (the service's
        // own restarts hold everything by design).
        size_t shown = 0;
        for (const json& r : relay_runs_) {
            for (const char* kind : {"in_gap", "out_gap", "wait", "loop", "log"}) {
                const json& k = r.value(kind, json::object());
                if (!k.is_object() || k.value("seconds", 0.0) <= 0.0) continue;
                std::printf("soak - relay, one run of the service: longest %s %.0f ms at %.1f s\n", kind,
                            1000.0 * k.value("seconds", 0.0), run_seconds_of_monotonic(k.value("at", 0.0)));
            }
            for (const json& h : r.value("holds", json::array())) {
                if (!h.is_array() || h.size() != 3) continue;
                const double at = run_seconds_of_monotonic(h[1].get<double>());
                if (in_an_outage(at) || ++shown > 40) continue;
                std::printf("soak -   relay held: %s %.0f ms at %.1f s\n", h[0].get<std::string>().c_str(),
                            1000.0 * h[2].get<double>(), at);
            }
        }
        std::printf("soak - the longest a thread of normal priority here was held: %.0f ms\n", 1000.0 * held_most_);
        report_io_looks();
        if (!holds_.empty()) {
            double shortest = 1e18, longest = 0.0;
            for (const auto& [from, to] : holds_) {
                shortest = std::min(shortest, seconds_of(to - from));
                longest = std::max(longest, seconds_of(to - from));
            }
            std::printf("soak - the relay held the receiver's stream %zu times, %.0f..%.0f ms each, the first at "
                        "%.1f s\n",
                        holds_.size(), 1000.0 * shortest, 1000.0 * longest, seconds_of(holds_.front().first - epoch_));
        }
        std::lock_guard lock(watch_mutex_);
        size_t outside = 0;
        for (const event_t& e : events_) {
            if (in_an_outage(e.at)) continue;
            if (++outside <= 60) std::printf("soak -   receiver at %.1f s: %s\n", e.at, e.what.c_str());
        }
        if (outside > 60) std::printf("soak -   ... %zu receiver events outside the outages in all\n", outside);
    }

    // The transmitter's connection thread: its looks at the queue that came
    // long after the one before, outside the outages.
    void report_io_looks() {
        bench_rig::io_looks_t& looks = *rig_.tx_io_looks;
        std::lock_guard lock(looks.mutex);
        double longest = 0.0;
        size_t shown = 0;
        for (const bench_rig::io_looks_t::held_t& h : looks.held) {
            const double at = seconds_of(h.from - epoch_);
            if (at < 0.0 || in_an_outage(at) || in_an_outage(at + seconds_of(h.length))) continue;
            longest = std::max(longest, seconds_of(h.length));
            if (++shown <= 40)
                std::printf("soak -   transmitter's connection thread: no look at its queue for %.0f ms from %.3f s "
                            "(on the CPU %.1f ms of them)\n",
                            1000.0 * seconds_of(h.length), at, 1000.0 * seconds_of(h.cpu));
        }
        std::printf("soak - the transmitter's connection thread went at most %.0f ms without a look at its queue "
                    "outside the outages (%zu times 50 ms or more)\n",
                    1000.0 * longest, shown);
    }

    // The memory curve and the memory rule. A restart of the service
    // replaces each side's connection and the receiver's decoder (its
    // rings alone are 16 MB at 64 channels): resident memory then swings
    // by tens of MB as the allocator keeps freed memory or gives it back,
    // and the heap in use moves by the frames that happen to be in flight.
    // So the rule looks at the base the heap returns to: the least heap in
    // use in each period between two restarts (from 20 s after the
    // restart), the last period's against the second one (the first after
    // a restart when there are only two; without restarts: the second half
    // of the run against the first, after the warm-up). A leak raises that
    // base; the allocator's kept memory and the frames in flight do not.
    // Returns the growth, MB.
    double report_memory(double rss_process_start, const memory_t& streaming, const memory_t& at_end) {
        std::lock_guard lock(watch_mutex_);
        std::vector<memory_t> samples = memory_;
        for (const outage_t& o : outages_) samples.push_back(o.before);
        samples.push_back(at_end);
        double lo = 1e18, hi = 0.0, hi_free = 0.0;
        int arenas = 0;
        for (const memory_t& m : samples) {
            lo = std::min(lo, m.resident), hi = std::max(hi, m.resident);
            hi_free = std::max(hi_free, m.kept_free), arenas = std::max(arenas, m.arenas);
        }
        std::printf("soak - memory: resident %.1f MB at process start, %.1f MB once streaming (heap in use %.1f MB), "
                    "%.1f MB at the end (heap in use %.1f MB); sampled every 10 s: resident %.1f..%.1f MB, kept "
                    "free by the allocator up to %.1f MB in up to %d arenas\n",
                    rss_process_start, streaming.resident, streaming.in_use, at_end.resident, at_end.in_use, lo, hi,
                    hi_free, arenas);
        // The periods, in seconds of the run.
        std::vector<std::pair<double, double>> periods;
        const double end = at_end.at;
        if (outages_.empty()) {
            periods = {{streaming.at, (streaming.at + end) / 2.0}, {(streaming.at + end) / 2.0, end + 1.0}};
        } else {
            for (size_t k = 0; k < outages_.size(); ++k)
                periods.emplace_back(seconds_of(outages_[k].stopped - epoch_) + 20.0,
                                     k + 1 < outages_.size() ? seconds_of(outages_[k + 1].stopped - epoch_) : end + 1.0);
        }
        std::vector<double> base;
        for (const auto& [from, to] : periods) {
            double least = 1e18, most_resident = 0.0, least_resident = 1e18;
            for (const memory_t& m : samples)
                if (m.at >= from && m.at < to) {
                    least = std::min(least, m.in_use);
                    most_resident = std::max(most_resident, m.resident);
                    least_resident = std::min(least_resident, m.resident);
                }
            if (least > 1e17) continue;
            base.push_back(least);
            std::printf("soak -   %.0f..%.0f s: heap in use at least %.1f MB; resident %.1f..%.1f MB\n", from,
                        std::min(to, end), least, least_resident, most_resident);
        }
        // The first two restarts still warm up: the allocator's arenas and
        // the connections' buffers reach their working size.
        const size_t first = base.size() >= 3 ? 1 : 0;
        const double growth = base.size() >= 2 ? base.back() - base[first] : 0.0;
        std::printf("soak - memory rule: the least heap in use of the last period against the %s, %+.2f MB "
                    "(limit 5 MB)\n",
                    first == 1 ? "second" : "first", growth);
        return growth;
    }

    test::test_service_t service_;
    // The stand-in GUI outlives the processors it is attached to.
    soak_gui_t gui_{rig_.rp_raw};
    bench_rig::stream_rig_t rig_;

    uint64_t total_blocks_ = 0;
    steady::time_point epoch_;
    bench_rig::sent_t sent_;
    heard_t heard_;
    std::vector<outage_t> outages_;
    json kept_tokens_ = json::array();  // control thread
    std::atomic<bool> stop_{false};
    std::atomic<bool> tx_priority_{false}, rx_priority_{false};
    std::atomic<bool> control_done_{false};
    std::atomic<bool> stop_watch_{false};
    struct event_t {
        double at;
        std::string what;
    };
    std::mutex watch_mutex_;
    std::vector<event_t> events_;    // under watch_mutex_
    std::vector<memory_t> memory_;   // under watch_mutex_, every 10 s
    double held_most_ = 0.0;         // under watch_mutex_: the longest the watch thread was held, s
    recv_audio_counts_t last_counts_;  // watch thread's, read after it ended
    std::vector<json> relay_runs_;
    steady::time_point next_hold_{};  // control thread's
    std::vector<std::pair<steady::time_point, steady::time_point>> holds_;  // control thread's   // control thread's: relay_stats per run of the service
    std::thread tx_thread_, rx_thread_;
    // Output thread's, read after it ended: its pulls that began late or took long.
    struct output_pull_t {
        steady::time_point at;
        steady::duration late, took;
        bench_rig::pull_usage_t usage;
    };
    std::vector<output_pull_t> out_held_;
    uint64_t out_waited_pulls_ = 0;  // pulls that gave up the CPU of their own accord
    bench_rig::cpu_watch_t cpu_watch_;
    steady::duration out_late_most_{}, out_took_most_{};
    uint64_t out_late_pulls_ = 0;
    int64_t latency_before_ns_ = -1;  // watch thread's: the latency a count before the newest
};

}  // namespace

int main() {
    // The run's log lines stay out of the report (set VELTRANO_SOAK_LOG to
    // a file or "stderr" to keep them).
    bench_rig::log_to_env("VELTRANO_SOAK_LOG");
    soak_t soak;
    return soak.run();
}
