#include "gui/standalone_gui.h"

#include "foundation/logger.h"
#include "mixer/channels_mixer.h"
#include "receiver/receiver_processor.h"
#include "transmitter/transmitter_processor.h"

standalone_gui_t::standalone_gui_t(overlay_composition_t& overlay, transmitter_processor_t& transmitter,
                                   receiver_processor_t& receiver, channels_mixer_t& mixer)
    : overlay_(overlay), transmitter_(transmitter), receiver_(receiver), mixer_(mixer) {
    transmitter_.attach_gui(this);
    receiver_.add_events_sink(this);
    mixer_.set_gui(this);
}

standalone_gui_t::~standalone_gui_t() {
    mixer_.set_gui(nullptr);
    transmitter_.detach_gui(this);
}

void standalone_gui_t::resize(int32_t width, int32_t height) {
    // The overlay lays out its children itself; the page has nothing to fit yet.
    lgr_debug(lgr_area_ui, "standalone_gui_t::resize - %d x %d", width, height);
}
