/*
 * Pins the numeric values of ad_types flags: the capture change bits combine to 0x3e, input
 * swapped for output gives 0x5e, and ad_api_asio is 3.
 */
#include "devices/ad_types.h"

#include <gtest/gtest.h>

namespace {

TEST(ad_types, change_bits_of_a_format_change) {
    const unsigned capture = adcf_sample_rate | adcf_sample_rates | adcf_buffer_size | adcf_buffer_sizes |
                             adcf_input_channels;
    EXPECT_EQ(capture, 0x3eu);
    EXPECT_EQ(capture - adcf_input_channels + adcf_output_channels, 0x5eu);
    EXPECT_EQ(static_cast<int>(ad_api_asio), 3);
}

}  // namespace
