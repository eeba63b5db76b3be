// The sending side of a streaming session.
//
// Made once by `main` after the receiver processor and destroyed after the
// GUI thread's main loop has ended.
//
// Threads: constructed and destroyed on the GUI thread.
#pragma once

#include "transmitter/base_tr_processor.h"

class transmitter_processor_t : public base_tr_processor_t {
public:
    transmitter_processor_t();
    ~transmitter_processor_t() override;
};
