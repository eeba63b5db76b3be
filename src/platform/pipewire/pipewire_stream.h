// A PipeWire playback or capture stream with a thread loop of its own, so
// that every client of an endpoint keeps its own processing thread. Private
// to this folder; PipeWire headers stay in the .cpp files.
#pragma once

#include "platform/pipewire/audio_endpoints.h"

#include <memory>
#include <string>

// Connects a stream of `format` (32-bit float interleaved) to the node
// `node_name`, asking the graph for `period` frames, inactive until `start`.
// Waits (bounded) for the connection; `failed` when it does not come.
ae_result_e pw_open_stream(const std::string& node_name, ae_flow_e flow, const ae_format_t& format,
                           uint32_t period, ae_stream_events_it* events, std::unique_ptr<ae_stream_it>* stream);

// One-time library set-up, from any thread.
void pw_ensure_init();

struct pw_thread_loop;
struct pw_context;

// Ends what a thread loop and its context hold: when `started`, the caller
// holds the loop's lock, which is released before the thread is joined.
// Both pointers are null afterwards; null ones are skipped.
void pw_release_loop(pw_thread_loop*& loop, pw_context*& context, bool started);
