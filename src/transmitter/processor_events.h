// How the transmitter session tells the GUI controller what happened.
//
// The GUI controller implements it and registers with
// `base_tr_processor_t::add_events_sink`.
#pragma once

class processor_events_t {
public:
    virtual ~processor_events_t() = default;
};
