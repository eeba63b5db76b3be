#include "transmitter/transmitter_processor.h"

transmitter_processor_t::transmitter_processor_t() = default;

transmitter_processor_t::~transmitter_processor_t() = default;
