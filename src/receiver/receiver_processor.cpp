#include "receiver/receiver_processor.h"

receiver_processor_t::receiver_processor_t() = default;

receiver_processor_t::~receiver_processor_t() = default;
