// Hand-made monitor lists for the layout and placement tests.
#pragma once

#include <cstdint>
#include <vector>

#include "desktop/display_layout.h"

namespace test {

// A monitor whose work area is its whole rectangle unless given.
inline monitor_dpi_info_t monitor(int32_t left, int32_t top, int32_t right, int32_t bottom, uint32_t dpi = 96,
                                  uint32_t flags = 0) {
    monitor_dpi_info_t m;
    m.info.monitor = {left, top, right, bottom};
    m.info.work = m.info.monitor;
    m.info.flags = flags;
    m.dpi = dpi;
    return m;
}

inline monitor_dpi_info_t with_work(monitor_dpi_info_t m, int32_t left, int32_t top, int32_t right, int32_t bottom) {
    m.info.work = {left, top, right, bottom};
    return m;
}

}  // namespace test
