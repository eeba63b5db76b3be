#include "receiver/base_rc_processor.h"

#include <algorithm>
#include <mutex>

void base_rc_processor_t::add_events_sink(processor_recv_events_t* sink) {
    if (sink == nullptr) return;
    std::unique_lock<std::shared_mutex> lock(listeners_lock_);
    if (std::find(listeners_.begin(), listeners_.end(), sink) == listeners_.end()) listeners_.push_back(sink);
}

void base_rc_processor_t::remove_events_sink(processor_recv_events_t* sink) {
    std::unique_lock<std::shared_mutex> lock(listeners_lock_);
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), sink), listeners_.end());
}
