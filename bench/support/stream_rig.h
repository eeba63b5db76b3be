// The streaming rig that the soak and the weather benchmarks share: one
// process holding both roles, a transmitter and a receiver processor on one
// channel mixer, each on a stand-in device whose audio thread is a thread of
// the benchmark paced by the steady clock (48 kHz, 256-frame blocks, at
// real-time priority where the process may have it, as a device's thread
// is); the main thread is the GUI thread. The transmitter logs in to a local
// test service (tests/support/test_service.h) and streams; the receiver
// joins its link.
//
// Frames are numbered: channel 0 carries the block number, channel 1 the
// place in the block, channel 2 a check of both, each an integer k as
// k / 2^23, which PCM 24 carries exactly. `read_back_t` reads them back from
// what the receiver plays: the blocks heard, the frames silent, garbled,
// repeated or skipped, and the gaps (silence between heard frames).
//
// Threads: `start`, `join`, `run_gui_for` and `stop` on the GUI thread;
// `send_blocks` on the input device's thread and `play_blocks` on the
// output device's, started by the benchmark after `start` and ended before
// `stop`. Failures are returned as false; nothing throws but what the
// processors' own constructors throw.
#pragma once

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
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
#include "service/tx_client/ws_client.h"
#include "support/temp_dir.h"
#include "support/test_service.h"
#include "support/ui_loop_drain.h"
#include "transmitter/tr_e2e_support.h"
#include "transmitter/tr_gui.h"
#include "transmitter/transmitter_processor.h"

namespace bench_rig {

using steady = std::chrono::steady_clock;

inline constexpr int32_t block = 256;
inline constexpr double rate = 48000.0;
// A block is due every 256 / 48000 s = 16,000,000 / 3 ns.
inline steady::duration due(uint64_t blocks) {
    return std::chrono::nanoseconds(static_cast<int64_t>(blocks * 16'000'000 / 3));
}
inline double seconds_of(steady::duration d) { return std::chrono::duration<double>(d).count(); }

// A positive number of seconds from the environment, else `fallback`.
inline double env_seconds(const char* name, double fallback) {
    const char* s = std::getenv(name);
    const double v = s != nullptr ? std::atof(s) : 0.0;
    return v > 0.0 ? v : fallback;
}

// The run's log lines stay out of the report unless the environment
// variable `variable` names a file (or "stderr") for them, every area at
// level 2.
inline void log_to_env(const char* variable) {
    if (const char* log = std::getenv(variable)) {
        lgr_config_t lc;
        lc.output = log;
        lc.lod = 2;
        lc.area_mask = 0xffffffff;
        lgr_configure(lc);
    }
}

// The machine's load average over the last minute (the benchmark shares it).
inline double load_average() {
    std::ifstream in("/proc/loadavg");
    double v = 0.0;
    in >> v;
    return v;
}

// Resident memory of this process in MB.
inline double resident_mb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return 0.0;
}

// The process's memory at one time: resident, and the allocator's view of
// it (in use: live blocks, mapped ones included; free: freed memory the
// allocator keeps in its arenas rather than returning it).
struct memory_t {
    double at = 0.0;  // seconds since the start of streaming
    double resident = 0.0, in_use = 0.0, kept_free = 0.0;
    int arenas = 0;
};

inline memory_t memory_now(double at) {
    memory_t m;
    m.at = at;
    m.resident = resident_mb();
    const struct mallinfo2 mi = mallinfo2();
    m.in_use = static_cast<double>(mi.uordblks + mi.hblkhd) / 1048576.0;
    m.kept_free = static_cast<double>(mi.fordblks) / 1048576.0;
    char* text = nullptr;
    size_t size = 0;
    if (FILE* f = open_memstream(&text, &size)) {
        malloc_info(0, f);
        std::fclose(f);
        for (const char* p = text; p != nullptr && (p = std::strstr(p, "<heap nr=")) != nullptr; ++p) ++m.arenas;
        std::free(text);
    }
    return m;
}

// The calling thread's CPU time, its switches off the CPU and the CPU it is
// on, as the kernel counts them (no allocation; two system calls).
struct thread_usage_t {
    steady::duration cpu{};
    long voluntary = 0, involuntary = 0;
    int on_cpu = -1;

    static thread_usage_t now() {
        thread_usage_t u;
        struct rusage r {};
        if (getrusage(RUSAGE_THREAD, &r) == 0) {
            u.cpu = std::chrono::seconds(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
                    std::chrono::microseconds(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
            u.voluntary = r.ru_nvcsw;
            u.involuntary = r.ru_nivcsw;
        }
        u.on_cpu = sched_getcpu();
        return u;
    }
};

// What one pull of the output thread did besides its wall-clock time: a
// pull that waited for a lock gives up the CPU (a voluntary switch, little
// CPU time); one the kernel put aside for another thread shows an
// involuntary switch; one that spun stays on the CPU throughout; one whose
// CPU the host stopped shows none of these (see cpu_watch_t).
struct pull_usage_t {
    steady::duration cpu{};
    long voluntary = 0, involuntary = 0;
    int cpu_from = -1, cpu_to = -1;

    static pull_usage_t between(const thread_usage_t& a, const thread_usage_t& b) {
        return {b.cpu - a.cpu, b.voluntary - a.voluntary, b.involuntary - a.involuntary, a.on_cpu, b.on_cpu};
    }
};

// Watches each CPU the process may run on with a thread of the highest
// real-time priority pinned to it, woken every 5 ms: nothing in this
// process or of normal priority elsewhere can hold it, so a wake 20 ms late
// or more means the CPU itself stopped running this machine's threads (the
// host took it, or the kernel held it with interrupts off). Kept in room
// reserved beforehand; read after `stop`.
class cpu_watch_t {
public:
    struct stop_t {
        int cpu;
        steady::time_point at;  // when the wake was due
        steady::duration late;
    };

    void start() {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) != 0) return;
        stops_.reserve(4000);
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) threads_.emplace_back([this, c] { watch(c); });
        cpus_ = threads_.size();
    }
    void stop() {
        stop_ = true;
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }
    ~cpu_watch_t() {
        if (!threads_.empty()) stop();
    }
    bool all_real_time() const { return real_time_.load() == int(cpus_); }
    size_t cpus() const { return cpus_; }
    // After `stop`.
    const std::vector<stop_t>& stops() const { return stops_; }

private:
    void watch(int cpu) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        sched_param p{};
        p.sched_priority = sched_get_priority_max(SCHED_FIFO);
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0) ++real_time_;
        auto due_at = steady::now();
        while (!stop_.load()) {
            due_at += std::chrono::milliseconds(5);
            std::this_thread::sleep_until(due_at);
            const auto late = steady::now() - due_at;
            if (late >= std::chrono::milliseconds(20)) {
                std::lock_guard lock(mutex_);
                if (stops_.size() < stops_.capacity()) stops_.push_back({cpu, due_at, late});
            }
            if (late > std::chrono::milliseconds(5)) due_at = steady::now();
        }
    }

    std::vector<std::thread> threads_;
    size_t cpus_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> real_time_{0};
    std::mutex mutex_;
    std::vector<stop_t> stops_;
};

// The marks: integers k as k / 2^23, which PCM 24 carries exactly.
inline constexpr double unit = 8388608.0;
inline float mark(uint32_t k) { return static_cast<float>(k / unit); }
inline int64_t unmark(float x) { return std::lround(static_cast<double>(x) * unit); }
inline uint32_t check_of(uint32_t b, uint32_t o) { return (b * 131u + o * 7u) % 65536u + 1u; }
// Channel 0, 1 or 2 at frame `o` of block `b`.
inline float frame_mark(int32_t ch, uint32_t b, uint32_t o) {
    return ch == 0 ? mark(b + 1) : ch == 1 ? mark(o + 1) : mark(check_of(b, o));
}

// What the receiver's output thread read back of the marks; read by the
// others after that thread ended.
struct read_back_t {
    std::vector<uint8_t> blocks;  // per block number: a frame of it was heard
    uint64_t frames = 0, silent = 0, garbled = 0, repeated = 0, skipped = 0;
    // Gaps: silent frames between two heard ones, with when they ended.
    struct gap_t {
        uint64_t frames;
        steady::time_point ended;
    };
    std::vector<gap_t> gaps;  // at most `max_gaps` (no allocation on the output thread)

    void prepare(uint64_t total_blocks, size_t max_gaps) {
        blocks.assign(total_blocks, 0);
        gaps.reserve(max_gaps);
    }

    // One output block of channels 0..2, played at `now`; `heard(kb, ko, f,
    // first)` for each frame heard (block, place, frame of the output
    // block, and whether it is the first frame heard of its block).
    template <class heard_tt>
    void read(const float* x0, const float* x1, const float* x2, steady::time_point now, heard_tt&& heard) {
        for (int32_t f = 0; f < block; ++f) {
            const int64_t kb = unmark(x0[f]) - 1, ko = unmark(x1[f]) - 1, kc = unmark(x2[f]);
            if (kb < 0 && ko < 0) {
                ++silent;
                if (last_g_ >= 0) ++silent_run_;
                continue;
            }
            if (kb < 0 || ko < 0 || ko >= block || uint64_t(kb) >= blocks.size() ||
                kc != int64_t(check_of(uint32_t(kb), uint32_t(ko)))) {
                ++garbled;
                continue;
            }
            const int64_t g = kb * block + ko;
            ++frames;
            const bool first = blocks[size_t(kb)] == 0;
            blocks[size_t(kb)] = 1;
            if (last_g_ >= 0) {
                if (g <= last_g_)
                    ++repeated;
                else if (g > last_g_ + 1)
                    skipped += uint64_t(g - last_g_ - 1);
            }
            if (silent_run_ > 0 && gaps.size() < gaps.capacity()) gaps.push_back({silent_run_, now});
            silent_run_ = 0;
            last_g_ = g;
            heard(kb, ko, f, first);
        }
    }

private:
    int64_t last_g_ = -1;
    uint64_t silent_run_ = 0;
};

// What the input thread sent: per block when it went in, and whether the
// transmitter sent nothing for it; read by the others after the thread
// ended, except `blocks`.
struct sent_t {
    std::vector<steady::time_point> at;
    std::vector<uint8_t> unsent;
    std::atomic<uint64_t> blocks{0};

    void prepare(uint64_t total_blocks) {
        at.assign(total_blocks, steady::time_point{});
        unsent.assign(total_blocks, 0);
    }
};

// The transmitter's connection (I/O) thread, seen through its looks at the
// queue from the input thread: while blocks flow it looks once a block, so
// a look `held_after` or more after the one before says the thread was held
// that long; the CPU time it had meanwhile tells a thread kept off the CPU
// (or waiting) from a busy one. Between connections, and once no block
// came for 200 ms, it parks and looks again at the next block: such a pause
// shows here too, so read it beside the input thread's lateness. `look` on
// the I/O thread; the rest after the run.
struct io_looks_t {
    static constexpr steady::duration held_after = std::chrono::milliseconds(50);
    struct held_t {
        steady::time_point from;  // the look before
        steady::duration length;  // until this look
        steady::duration cpu;     // the thread's CPU time meanwhile
    };
    io_looks_t() { held.reserve(4000); }
    void look() {
        const auto now = steady::now();
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        const steady::duration cpu = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
        std::lock_guard lock(mutex);
        if (last != steady::time_point{} && now - last >= held_after && held.size() < held.capacity())
            held.push_back({last, now - last, cpu - last_cpu});
        last = now;
        last_cpu = cpu;
    }
    // The longest hold that covers `t`; a zero length when none does.
    held_t covering(steady::time_point t) {
        std::lock_guard lock(mutex);
        held_t most{};
        for (const held_t& h : held)
            if (h.from <= t && t <= h.from + h.length && h.length > most.length) most = h;
        return most;
    }
    std::mutex mutex;
    steady::time_point last{};        // under mutex
    steady::duration last_cpu{};      // under mutex: the thread's CPU time at `last`
    std::vector<held_t> held;         // under mutex, in its reserved room
};

// How the transmitter streams and the receiver joins.
struct join_t {
    std::string user = "soak", session_name = "Soak";
    int32_t quality = -1;       // the transmitter's quality index
    std::string codec = "raw";  // as "p2s_audio_format" names it
    double latency = 0.0;       // the session latency; 0 keeps the default
    // After streaming began, before the receiver joins the link (the
    // weather sends the receiver's leg through its relay here); false ends
    // the join.
    std::function<bool()> before_link;
};

class stream_rig_t {
    // First: the processors refer to them until they end.
    test::temp_dir_t dir_;
    shm::fake_shared_segments_t segments_;
    config_t config_;
    int32_t channels_ = 0;
    rc_gui_it* rc_gui_ = nullptr;
    tr_gui_it* tr_gui_ = nullptr;

public:
    // Both processors on one mixer with `channels` input channels, against
    // `service`; `rc_gui` (and `tr_gui` when given) see their events.
    bool start(const test::test_service_t& service, int32_t channels, rc_gui_it* rc_gui, tr_gui_it* tr_gui) {
        evl::get_ui_event_loop();
        channels_ = channels;
        rc_gui_ = rc_gui;
        tr_gui_ = tr_gui;
        config_.host = service.host();
        config_.port = service.port();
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
        ts.client_options.socket_unsent_bytes = [looks = tx_io_looks](int fd) {
            looks->look();
            return ws_kernel_unsent_bytes(fd);
        };
        tp = std::make_unique<transmitter_processor_t>(std::move(ts));
        if (tr_gui_ != nullptr) tp->attach_gui(tr_gui_);
        rc_session_setup_t rs;
        setup(rs, "rc-settings");
        rp = std::make_unique<receiver_processor_t>(std::move(rs));
        rp_raw = rp.get();
        rp->attach_gui(rc_gui_);

        mixer = std::make_unique<channels_mixer_t>(*tp, *rp, nullptr);
        mixer->input_device = in_dev;
        mixer->output_device = out_dev;
        mixer->refresh_device_state();
        mixer->input_channel_count = channels;
        mixer->add_tr_channels(channels - mixer->channel_count(0));
        for (int32_t i = 0; i < channels; ++i) {
            auto ch = mixer->get_channel(0, i);
            if (!ch) return false;
            ch->assigned_input = i;
            ch->actual_input = i;
        }
        mixer->running = true;
        tp->prepare(block, rate);
        rp->prepare(block, rate);
        return true;
    }

    // Logs in, streams, and joins the session's link from the receiver;
    // true once the receiver's channels are there and `heard_any` says the
    // output thread heard the stream.
    bool join(test::test_service_t& service, const join_t& j, const std::function<bool()>& heard_any) {
        if (j.quality < 0) return false;
        tp->set_quality_index(j.quality);
        tp->set_session_name(j.session_name);
        if (j.latency > 0.0) tp->set_latency(j.latency);
        tp->login(j.user, "pw", true, true, false, {});
        if (!test::run_gui_until([&] { return tp->is_connected(); }, 60)) return false;
        if (!test::run_gui_until(
                [&] {
                    for (const nlohmann::json& f : tr_test::received(service, "p2s_audio_format"))
                        if (f.value("num_channels", 0) == channels_ && f.value("codec", "") == j.codec) return true;
                    return false;
                },
                60))
            return false;
        tp->set_streaming(true);
        if (j.before_link && !j.before_link()) return false;
        rp->connect_to_link(tp->session_link());
        const auto ids = rp->session_ids();
        if (ids.size() != 1) return false;
        session = ids[0];
        if (!test::run_gui_until(
                [&] {
                    auto client = rp->session_client(session);
                    return rp->is_session_streaming(session) && client && !client->is_muted() &&
                           mixer->count_rc_channels_of_session(static_cast<uint32_t>(session)) == channels_;
                },
                60))
            return false;
        first_rc_channel = mixer->first_rc_channel_of_session(static_cast<uint32_t>(session));
        return test::run_gui_until(heard_any, 60);
    }

    static void run_gui_for(steady::duration d) {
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

    // The input device's audio thread: blocks 0 .. total - 1, each due
    // `due(i)` after `epoch`, channel `ch` at frame `o` of block `b` filled
    // by `sample(ch, b, o)`, until `stop`.
    template <class sample_tt>
    void send_blocks(uint64_t total, steady::time_point epoch, const std::atomic<bool>& stop, sample_tt&& sample,
                     sent_t& sent) {
        mixer_test::block_data_t b(channels_, 0, block);
        b.block.device = in_dev;
        for (uint64_t i = 0; i < total && !stop.load(); ++i) {
            std::this_thread::sleep_until(epoch + due(i));
            const auto b32 = static_cast<uint32_t>(i);
            for (int32_t c = 0; c < channels_; ++c)
                for (int32_t f = 0; f < block; ++f) b.in[size_t(c)][size_t(f)] = sample(c, b32, static_cast<uint32_t>(f));
            sent.at[i] = steady::now();
            const int32_t before = tp->bytes_sent();
            tp->process_block(&b.block);
            // The transmitter's byte count (cleared each second by its speed
            // display) did not grow: the block never left it.
            const int32_t after = tp->bytes_sent();
            sent.unsent[i] = !(after > before || (after < before && after > 0));
            sent.blocks.store(i + 1);
        }
    }

    // The output device's audio thread, a quarter block after the input's:
    // `heard(x0, x1, x2, now)` with the session's first three channels of
    // each block played, until `stop`; `pulled(late, took, woke)` after each
    // block's pull: how late it began, how long it took, when it began.
    template <class heard_tt>
    void play_blocks(steady::time_point epoch, const std::atomic<bool>& stop, heard_tt&& heard) {
        play_blocks(epoch, stop, heard,
                    [](steady::duration, steady::duration, steady::time_point, const pull_usage_t&) {});
    }
    template <class heard_tt, class pulled_tt>
    void play_blocks(steady::time_point epoch, const std::atomic<bool>& stop, heard_tt&& heard, pulled_tt&& pulled) {
        mixer_test::block_data_t b(0, 2, block);
        b.block.device = out_dev;
        for (uint64_t i = 0; !stop.load(); ++i) {
            const auto due_at = epoch + due(i) + due(1) / 4;
            std::this_thread::sleep_until(due_at);
            const auto woke = steady::now();
            const thread_usage_t before = thread_usage_t::now();
            rp->process_block(&b.block);
            const auto took = steady::now() - woke;
            pulled(woke - due_at, took, woke, pull_usage_t::between(before, thread_usage_t::now()));
            std::shared_lock<std::shared_mutex> lock(mixer->mixer_lock);
            const int32_t first = first_rc_channel.load();
            if (first < 0 || mixer->rc_buffers.size() < size_t(first) + 3) continue;
            const float* x0 = mixer->rc_buffers[size_t(first)];
            const float* x1 = mixer->rc_buffers[size_t(first) + 1];
            const float* x2 = mixer->rc_buffers[size_t(first) + 2];
            if (x0 == nullptr || x1 == nullptr || x2 == nullptr) continue;
            heard(x0, x1, x2, steady::now());
        }
    }

    // After the device threads ended.
    void stop() {
        if (mixer) mixer->running = false;
        if (rp) rp->detach_gui(rc_gui_);
        if (tp && tr_gui_ != nullptr) tp->detach_gui(tr_gui_);
        rp_raw = nullptr;
        rp.reset();
        tp.reset();
        test::drain_gui();
        mixer.reset();
        test::drain_gui();
    }

    std::shared_ptr<ad_cx_t> in_dev = mixer_test::detached_handle();
    std::shared_ptr<ad_cx_t> out_dev = mixer_test::detached_handle();
    std::unique_ptr<transmitter_processor_t> tp;
    // The looks of the transmitter's connection thread at its queue.
    std::shared_ptr<io_looks_t> tx_io_looks = std::make_shared<io_looks_t>();
    // The receiver, for a GUI stand-in that sizes its channels (null once
    // stopped).
    receiver_processor_t* rp_raw = nullptr;
    std::unique_ptr<receiver_processor_t> rp;
    std::unique_ptr<channels_mixer_t> mixer;
    int32_t session = 0;
    std::atomic<int32_t> first_rc_channel{-1};
};

}  // namespace bench_rig
