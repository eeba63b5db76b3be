// The input of the message targets: up to 16 messages, each ended by a 0
// byte (the last one by the input's end), handed over one at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fuzz {

template <class fn_tt>
void for_each_message(const uint8_t* data, size_t size, fn_tt&& fn)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    for (int n = 0; n < 16 && start < input.size(); ++n) {
        const size_t end = std::min(input.find('\0', start), input.size());
        fn(input.substr(start, end - start));
        start = end + 1;
    }
}

}  // namespace fuzz
