/*
 * Prepares and tracks threads: naming and real-time scheduling act on the calling thread through
 * pthread calls, and a mutex-guarded counter with a condition variable lets wait_for_detached_jobs
 * block until every started job has called detached_job_finished.
 */
#include "foundation/thread_helpers.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <thread>

#include "foundation/logger.h"

namespace shared {

namespace {

struct detached_jobs_t {
    std::mutex mutex;  // guards running
    std::condition_variable idle;
    // Jobs started and not yet finished; start and finish calls must pair.
    uint64_t running = 0;
};

detached_jobs_t& detached_jobs() {
    // Never destroyed: a detached job may finish while the process exits.
    static auto* jobs = new detached_jobs_t;
    return *jobs;
}

}  // namespace

void detached_job_started() {
    detached_jobs_t& d = detached_jobs();
    std::lock_guard<std::mutex> lock(d.mutex);
    ++d.running;
}

void detached_job_finished() {
    detached_jobs_t& d = detached_jobs();
    std::lock_guard<std::mutex> lock(d.mutex);
    // Waiters are woken only when the count reaches zero.
    if (--d.running == 0) d.idle.notify_all();
}

void wait_for_detached_jobs() {
    detached_jobs_t& d = detached_jobs();
    std::unique_lock<std::mutex> lock(d.mutex);
    // The predicate returns at once when nothing runs and absorbs spurious wakeups.
    d.idle.wait(lock, [&] { return d.running == 0; });
}

void set_thread_name(const char* name) {
    if (name == nullptr) return;
    constexpr size_t max_bytes = 15;
    // Scans at most 16 bytes, enough to tell whether the name fits.
    size_t len = strnlen(name, max_bytes + 1);
    if (len > max_bytes) {
        len = max_bytes;
        // Do not split a UTF-8 character: back off over continuation bytes.
        while (len > 0 && (static_cast<unsigned char>(name[len]) & 0xC0) == 0x80) --len;
    }
    char short_name[max_bytes + 1];
    memcpy(short_name, name, len);
    short_name[len] = '\0';
    pthread_setname_np(pthread_self(), short_name);
    lgr_debug(lgr_area_info, "set_thread_name - thread %ld is: %s", static_cast<long>(gettid()), name);
}

void mmcss_pro_audio() {
    thread_local bool asked = false;
    if (asked) return;
    // Set before asking, so a refused request is not repeated.
    asked = true;
    sched_param param{};
    param.sched_priority = pro_audio_priority;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

void sleep_ms(int32_t ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int usable_cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
    // hardware_concurrency may report 0, hence the floor of one.
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace shared
