#include "transmitter/transmitter_processor.h"

#include "foundation/identifiers.h"

transmitter_processor_t::transmitter_processor_t(tr_session_setup_t setup) : base_tr_processor_t(std::move(setup)) {
    set_client_id(shared::make_uuid_string() + "-t-" + "standalone-app");
    init();
}

// The client and the relogin thread stop before this object's parts go.
transmitter_processor_t::~transmitter_processor_t() { shutdown(); }

int32_t transmitter_processor_t::output_flags() { return 3; }
int32_t transmitter_processor_t::stream_channel_count() { return 2; }
double transmitter_processor_t::stream_sample_rate() { return 48000.0; }
uint64_t transmitter_processor_t::channel_mask() { return 0; }

void transmitter_processor_t::connection_status_changed() { base_tr_processor_t::connection_status_changed(); }
bool transmitter_processor_t::is_streaming() { return base_tr_processor_t::is_streaming(); }
void transmitter_processor_t::set_streaming(bool on) { base_tr_processor_t::set_streaming(on); }
int32_t transmitter_processor_t::max_stream_channels() { return stream_channel_limit(); }
void transmitter_processor_t::set_stream_name(const std::string& name) { base_tr_processor_t::set_stream_name(name); }
