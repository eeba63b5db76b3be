// The receiving side: the joined streaming sessions.
//
// Made once by `main` right after the main window and destroyed after the
// GUI thread's main loop has ended.
//
// Threads: constructed and destroyed on the GUI thread.
#pragma once

#include "mixer/mixer_links.h"
#include "receiver/base_rc_processor.h"

// What the mixer calls of it is mixer_rc_processor_it (neutral defaults
// until the session's own parts override them).
class receiver_processor_t : public base_rc_processor_t, public mixer_rc_processor_it {
public:
    receiver_processor_t();
    ~receiver_processor_t() override;
};
