// The receiving side: the joined streaming sessions.
//
// Made once by `main` right after the main window and destroyed after the
// GUI thread's main loop has ended.
//
// Threads: constructed and destroyed on the GUI thread.
#pragma once

#include "receiver/base_rc_processor.h"

class receiver_processor_t : public base_rc_processor_t {
public:
    receiver_processor_t();
    ~receiver_processor_t() override;
};
