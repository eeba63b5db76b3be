/*
 * Returns the checkout and build folders from compile-time definitions.
 */
#include "support/test_paths.h"

namespace test {

const char* source_dir() noexcept { return VELTRANO_SOURCE_DIR; }
const char* binary_dir() noexcept { return VELTRANO_BINARY_DIR; }

}  // namespace test
