// How the receiver session tells the GUI controller what happened.
//
// The GUI controller implements it and registers with
// `base_rc_processor_t::add_events_sink`.
#pragma once

class processor_recv_events_t {
public:
    virtual ~processor_recv_events_t() = default;
};
