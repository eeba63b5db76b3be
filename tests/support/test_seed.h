// The seed of a random-input test: VELTRANO_TEST_SEED when set (to repeat a
// failing run), otherwise a fresh one. Either way it is printed with the
// name of the test, so a failure can always be replayed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace test {

inline uint32_t random_seed(const char* what) {
    const char* fixed = std::getenv("VELTRANO_TEST_SEED");
    const uint32_t seed =
        fixed != nullptr ? static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10)) : std::random_device{}();
    std::printf("%s: random seed %u (VELTRANO_TEST_SEED=%u repeats it)\n", what, seed, seed);
    return seed;
}

}  // namespace test
