// The task clock of real endpoints: the talkback task context's Asio thread
// ("kf_tb_task") runs the posted work, the timers and the wake-ups; the wall
// clock is the system's.
//
// Threads: everything from any thread; a timer's `start` on the task thread.
// A signal raised from an audio thread runs its function on the task thread
// soon after: raising sets a flag and, the first time since the last run, makes
// one eventfd write that the context's HTTP/3 loop watches (no allocation, no
// lock); that loop posts the function. A signal not raised wakes no thread.
// Failures: a loop that does not run leaves signals unseen (logged); the
// context logs what a handler throws.
#pragma once

#include <memory>

#include "talkback/tb_task_thread_cx.h"
#include "talkback/tb_transport.h"

std::shared_ptr<tb_task_clock_it> tb_make_task_clock(std::shared_ptr<tb_task_thread_cx_t> cx);
