// Preparing threads: a name visible in debuggers, `top -H` and crash
// reports, real-time scheduling for time-critical threads, a plain sleep.
//
// Threads: each call acts on the calling thread. Failures: none reported.
#pragma once

#include <cstdint>

namespace shared {

// Names the calling thread. The system keeps at most 15 bytes (cut at a
// character boundary); the full name goes to the log at debug level with
// the thread's id, so a short name can be traced back. Null does nothing.
void set_thread_name(const char* name);

// Asks once per thread for real-time (SCHED_FIFO) scheduling for a
// time-critical audio or MIDI thread. Later calls on the same thread do
// nothing; a refusal (no rights) is not retried and not reported. The
// scheduling ends with the thread.
void mmcss_pro_audio();

// The SCHED_FIFO priority `mmcss_pro_audio` asks for: in the middle of the
// range, leaving room above for a sound server's own threads.
inline constexpr int pro_audio_priority = 50;

// Suspends the calling thread for `ms` milliseconds; 0 or less returns at once.
void sleep_ms(int32_t ms);

}  // namespace shared
