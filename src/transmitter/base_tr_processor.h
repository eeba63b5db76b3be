// The transmitter session's base: its event sinks.
//
// Threads: sinks are added and removed on the GUI thread; the session's
// network threads read the set, so it is guarded by its own mutex.
#pragma once

#include <mutex>
#include <vector>

#include "transmitter/processor_events.h"

class base_tr_processor_t {
public:
    base_tr_processor_t() = default;
    virtual ~base_tr_processor_t() = default;
    base_tr_processor_t(const base_tr_processor_t&) = delete;
    base_tr_processor_t& operator=(const base_tr_processor_t&) = delete;

    // Adds a sink; a sink already in the set or nullptr is not added again.
    void add_events_sink(processor_events_t* sink);
    // Removes a sink; one that is not in the set changes nothing.
    void remove_events_sink(processor_events_t* sink);

protected:
    std::mutex sinks_mutex_;
    std::vector<processor_events_t*> sinks_;
};
