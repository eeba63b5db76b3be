// The task clock of real endpoints: the talkback task context's Asio thread
// ("kf_tb_task") runs the posted work, the timers and the wake-ups; the wall
// clock is the system's.
//
// Threads: everything from any thread; a timer's `start` on the task thread.
// A signal raised from an audio thread is seen within 20 ms (the task thread
// looks at it then; raising only stores a flag, so it neither allocates nor
// blocks). Failures: none; the context logs what a handler throws.
#pragma once

#include <memory>

#include "talkback/tb_task_thread_cx.h"
#include "talkback/tb_transport.h"

std::shared_ptr<tb_task_clock_it> tb_make_task_clock(std::shared_ptr<tb_task_thread_cx_t> cx);
