// The receiver session's base: its listeners.
//
// Threads: listeners are added and removed on the GUI thread under the
// listener lock taken exclusively; the sessions' network threads and the
// audio path read the set under the same lock taken shared.
#pragma once

#include <shared_mutex>
#include <vector>

#include "receiver/processor_recv_events.h"

class base_rc_processor_t {
public:
    base_rc_processor_t() = default;
    virtual ~base_rc_processor_t() = default;
    base_rc_processor_t(const base_rc_processor_t&) = delete;
    base_rc_processor_t& operator=(const base_rc_processor_t&) = delete;

    // Adds a listener; one already in the set or nullptr is not added again.
    void add_events_sink(processor_recv_events_t* sink);
    // Removes a listener; one that is not in the set changes nothing.
    void remove_events_sink(processor_recv_events_t* sink);

protected:
    std::shared_mutex listeners_lock_;
    std::vector<processor_recv_events_t*> listeners_;
};
