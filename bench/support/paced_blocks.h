// Worst-block figures for audio-thread benchmarks.
//
// A device calls its audio thread once per period; what breaks a deadline is
// the slowest block, not the mean. `paced_blocks_t` runs a few cases (the
// path and the floor it stands on) one block each per period, in turn, for
// a run of device time (10 s unless VELTRANO_BENCH_SECONDS says otherwise),
// sleeping to the next period's start between them as a device thread
// would. Each block is timed twice: wall clock (what the deadline sees,
// preemption by other processes included) and the calling thread's CPU time
// (the work alone). A late period is not made up for with a burst.
//
// `report` puts, per case, the mean, p99.9 and max of both clocks in µs and
// the wall max as a fraction of the period into the benchmark's counters,
// and the median of the CPU time (the steadiest figure on a busy machine).
// For the slowest block it also gives the page faults and context switches
// the calling thread met inside it ("_max_faults", "_max_switches"), each
// other case's block in the same period ("_max_beside_<case>_us"),
// and the page faults over all blocks: a slow block with neither faults
// nor switches, whose CPU time is its wall time, lost its processor to
// something this machine's kernel does not see (a virtual machine's host).
// Run such a benchmark with ->Iterations(1): the state loop runs the whole
// paced run once.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bench {

// The calling thread's CPU time so far, in microseconds.
inline double thread_cpu_us() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

class paced_blocks_t {
public:
    explicit paced_blocks_t(std::chrono::nanoseconds period) : period_(period) {}

    // `block` runs one block of the case; `name` prefixes its counters.
    // `untimed`, when given, runs just before it, outside the timing (what
    // another thread would do in the device, such as packet arrival).
    void add(std::string name, std::function<void()> block, std::function<void()> untimed = {}) {
        cases_.push_back({std::move(name), std::move(block), std::move(untimed), {}, {}, {}, {}});
    }

    static double run_seconds() {
        const char* s = std::getenv("VELTRANO_BENCH_SECONDS");
        const double v = s != nullptr ? std::atof(s) : 0.0;
        return v > 0.0 ? v : 10.0;
    }

    // Runs every case once per period for `seconds` of device time.
    void run(double seconds = run_seconds()) {
        using clock = std::chrono::steady_clock;
        const auto periods = static_cast<size_t>(seconds * 1e9 / static_cast<double>(period_.count()));
        for (auto& c : cases_) {
            // Touched now: a page first written during the run would fault
            // (and count) in a block's span.
            c.wall_us.assign(periods, 0.0);
            c.cpu_us.assign(periods, 0.0);
            c.faults.assign(periods, 0);
            c.switches.assign(periods, 0);
            c.wall_us.clear();
            c.cpu_us.clear();
            c.faults.clear();
            c.switches.clear();
        }
        auto next = clock::now();
        for (size_t p = 0; p < periods; ++p) {
            std::this_thread::sleep_until(next);
            // Alternate the order, so that neither case always runs on a
            // cache the other has just warmed.
            for (size_t k = 0; k < cases_.size(); ++k) {
                case_t& c = cases_[(p + k) % cases_.size()];
                if (c.untimed) c.untimed();
                const usage_t u0 = usage();
                const double cpu0 = thread_cpu_us();
                const auto t0 = clock::now();
                c.block();
                const auto t1 = clock::now();
                const double cpu1 = thread_cpu_us();
                const usage_t u1 = usage();
                c.cpu_us.push_back(cpu1 - cpu0);
                c.wall_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
                c.faults.push_back(u1.faults - u0.faults);
                c.switches.push_back(u1.switches - u0.switches);
            }
            next = std::max(next + period_, clock::now());
        }
    }

    // The calling thread's CPU time over every block of case `name`, in µs.
    double cpu_total_us(const std::string& name) const {
        double sum = 0;
        for (const auto& c : cases_)
            if (c.name == name)
                for (double v : c.cpu_us) sum += v;
        return sum;
    }

    void report(benchmark::State& state) const {
        const double period_us = std::chrono::duration<double, std::micro>(period_).count();
        for (const auto& c : cases_) {
            const stats_t w = stats_of(c.wall_us), u = stats_of(c.cpu_us);
            state.counters[c.name + "_mean_us"] = w.mean;
            state.counters[c.name + "_p999_us"] = w.p999;
            state.counters[c.name + "_max_us"] = w.max;
            state.counters[c.name + "_max_period"] = w.max / period_us;
            state.counters[c.name + "_cpu_mean_us"] = u.mean;
            state.counters[c.name + "_cpu_p50_us"] = u.p50;
            state.counters[c.name + "_cpu_p999_us"] = u.p999;
            state.counters[c.name + "_cpu_max_us"] = u.max;
            if (!c.wall_us.empty()) {
                const size_t worst = static_cast<size_t>(
                    std::max_element(c.wall_us.begin(), c.wall_us.end()) - c.wall_us.begin());
                state.counters[c.name + "_max_faults"] = static_cast<double>(c.faults[worst]);
                state.counters[c.name + "_max_switches"] = static_cast<double>(c.switches[worst]);
                // The other cases in the same period: slow beside it too
                // means the machine was slow then.
                for (const auto& o : cases_)
                    if (&o != &c && worst < o.wall_us.size())
                        state.counters[c.name + "_max_beside_" + o.name + "_us"] = o.wall_us[worst];
                long total = 0;
                for (long f : c.faults) total += f;
                state.counters[c.name + "_faults_total"] = static_cast<double>(total);
            }
        }
        state.counters["blocks"] = cases_.empty() ? 0.0 : static_cast<double>(cases_.front().wall_us.size());
    }

private:
    struct case_t {
        std::string name;
        std::function<void()> block;
        std::function<void()> untimed;
        std::vector<double> wall_us;
        std::vector<double> cpu_us;
        std::vector<long> faults;    // page faults inside each block
        std::vector<long> switches;  // context switches inside each block
    };
    struct usage_t {
        long faults = 0, switches = 0;
    };

    // The calling thread's page faults and context switches so far (read
    // outside the timed part of a block).
    static usage_t usage() {
        rusage r{};
        getrusage(RUSAGE_THREAD, &r);
        return {r.ru_minflt + r.ru_majflt, r.ru_nvcsw + r.ru_nivcsw};
    }
    struct stats_t {
        double mean = 0, p50 = 0, p999 = 0, max = 0;
    };

    static stats_t stats_of(std::vector<double> v) {
        stats_t s;
        if (v.empty()) return s;
        double sum = 0;
        for (double x : v) sum += x;
        s.mean = sum / static_cast<double>(v.size());
        std::sort(v.begin(), v.end());
        s.max = v.back();
        s.p50 = v[(v.size() - 1) / 2];
        const auto at = static_cast<size_t>(0.999 * static_cast<double>(v.size() - 1));
        s.p999 = v[at];
        return s;
    }

    std::chrono::nanoseconds period_;
    std::vector<case_t> cases_;
};

}  // namespace bench
