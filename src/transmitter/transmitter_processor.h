// The sending side of a streaming session.
//
// Made once by `main` after the receiver processor and destroyed after the
// GUI thread's main loop has ended.
//
// Threads: constructed and destroyed on the GUI thread.
#pragma once

#include "mixer/mixer_links.h"
#include "transmitter/base_tr_processor.h"

// What the mixer calls of it is mixer_tr_processor_it (neutral defaults
// until the session's own parts override them).
class transmitter_processor_t : public base_tr_processor_t, public mixer_tr_processor_it {
public:
    transmitter_processor_t();
    ~transmitter_processor_t() override;
};
