// How libjack's threads are started in this program.
//
// libjack gives each thread it starts about a second to begin running. On a
// machine too busy for that it gives up, and in one place it then frees what
// the thread was started on while the thread is still to run: the message
// thread it starts when a process goes from no JACK client to one (the first
// open, a device list with no device running). When the thread gets its
// turn it runs on freed memory and the process crashes in libjack. The
// creator below, given to libjack before each of the driver's client opens
// (jack_set_thread_creator), returns only once the new thread runs, so
// libjack's wait always sees its thread started.
//
// Threads: called by libjack on the thread that opens, activates or
// deactivates a client (the GUI thread; for the registry's `answers`, the
// thread that asks); it blocks that thread until the new thread is
// scheduled. Failures: the spawn function's error, 0 on success, as
// pthread_create.
#pragma once

#include <pthread.h>

using jack_spawn_fn_t = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// Starts `routine(arg)` on a new thread made by the spawn function and
// returns once that thread runs.
int jack_start_running_thread(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg);

// Tests: the function jack_start_running_thread makes threads with
// (nullptr: pthread_create, the default). A test spawn may hold a thread
// before it runs, as a busy machine does.
void jack_set_spawn_for_tests(jack_spawn_fn_t spawn);
