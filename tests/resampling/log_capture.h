// Captures what the logger writes during a test into a temporary file.
#pragma once

#include "support/captured_log.h"

#include <cstdio>
#include <string>

#include "foundation/logger.h"

namespace test {

using log_capture_t = test::captured_log_t;

}  // namespace test
