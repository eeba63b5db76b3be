// The sending side of a streaming session.
//
// Made once by `main` after the receiver processor and destroyed after the
// GUI thread's main loop has ended. Its audio path (channels, players, MIDI,
// listeners) is not here yet: the stream is the initial format's two
// channels at 48 kHz.
//
// Threads: constructed and destroyed on the GUI thread; see
// base_tr_processor.h for the rest.
#pragma once

#include "mixer/mixer_links.h"
#include "transmitter/base_tr_processor.h"

// What the mixer calls of it is mixer_tr_processor_it (neutral defaults
// until the session's own parts override them).
class transmitter_processor_t : public base_tr_processor_t, public mixer_tr_processor_it {
public:
    explicit transmitter_processor_t(tr_session_setup_t setup = {});
    ~transmitter_processor_t() override;

    int32_t output_flags() override;
    int32_t stream_channel_count() override;
    double stream_sample_rate() override;
    uint64_t channel_mask() override;

    // Both the connection and the mixer ask these of the session.
    void connection_status_changed() override;
    bool is_streaming() override;
    void set_streaming(bool on) override;
    int32_t max_stream_channels() override;
    void set_stream_name(const std::string& name) override;
};
