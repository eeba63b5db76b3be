#include "transmitter/base_tr_processor.h"

#include <algorithm>

void base_tr_processor_t::add_events_sink(processor_events_t* sink) {
    if (sink == nullptr) return;
    std::lock_guard<std::mutex> lock(sinks_mutex_);
    if (std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) sinks_.push_back(sink);
}

void base_tr_processor_t::remove_events_sink(processor_events_t* sink) {
    std::lock_guard<std::mutex> lock(sinks_mutex_);
    sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
}
