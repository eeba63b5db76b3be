// The one operation a meter view asks of whoever keeps its level stores.
//
// Threads: called by a meter view on its own (GUI or timer) thread.
#pragma once

#include <cstdint>
#include <vector>

class metal_meter_data_provider_it {
public:
    virtual ~metal_meter_data_provider_it() = default;
    // Fills `out` with the readings of meter source `kind`, in dB (-72 ...
    // +12): levels, or held peaks when `peak`. A source the provider does
    // not know leaves `out` untouched.
    virtual void get_meter_data(std::vector<float>& out, int32_t kind, bool peak) = 0;
};
