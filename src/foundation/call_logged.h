// Running a callback at a boundary where exceptions must stop.
//
// Public API:
//   call_logged(fn, failure_text) -> bool   any thread
//
// Event loops, timers, pools and dispatchers run other components' work on
// their own threads; an exception escaping there would end the process or
// stall the queue. call_logged runs `fn` and, when it throws (an empty
// function throws std::bad_function_call), logs "<failure_text>: <what>" under
// the exception area at level err and returns false.
#pragma once

#include <functional>

bool call_logged(const std::function<void()>& fn, const char* failure_text) noexcept;
