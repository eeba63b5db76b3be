// Decoding and encoding one channel buffer per driver format, as the block
// path does for every channel of every buffer half.

#include <benchmark/benchmark.h>

#include <vector>

#include "devices/asio_convert/asio_convert.h"

namespace {

// range(0) is the driver sample type and range(1) the frame count. The raw buffer gives each frame
// 8 bytes, the widest format in the list, so every type fits; each byte holds the same constant.
void decode(benchmark::State& state) {
    const int type = static_cast<int>(state.range(0));
    const int frames = static_cast<int>(state.range(1));
    std::vector<unsigned char> raw(static_cast<size_t>(frames) * 8, 0x5A);
    std::vector<float> out(static_cast<size_t>(frames));
    for (auto _ : state) {
        asio_decode_buffer(out.data(), raw.data(), type, frames);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * frames);
}

void encode(benchmark::State& state) {
    const int type = static_cast<int>(state.range(0));
    const int frames = static_cast<int>(state.range(1));
    std::vector<float> in(static_cast<size_t>(frames));
    // Fills a ramp from -1 upward in steps of 0.01 that repeats every 200 samples. For example, i
    // = 0 gives -1 and i = 150 gives 0.5.
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i % 200) / 100.0f - 1.0f;
    std::vector<unsigned char> raw(static_cast<size_t>(frames) * 8);
    for (auto _ : state) {
        asio_encode_buffer(raw.data(), in.data(), type, frames);
        benchmark::DoNotOptimize(raw.data());
    }
    state.SetItemsProcessed(state.iterations() * frames);
}

// Registers one benchmark instance per driver format, each over a 256-frame buffer.
void formats(benchmark::internal::Benchmark* b) {
    for (int type : {ASIOSTInt16LSB, ASIOSTInt24LSB, ASIOSTInt32LSB, ASIOSTFloat32LSB, ASIOSTInt32LSB24,
                     ASIOSTInt32MSB, ASIOSTFloat32MSB, ASIOSTFloat64LSB})
        b->Args({type, 256});
}

}  // namespace

BENCHMARK(decode)->Apply(formats);
BENCHMARK(encode)->Apply(formats);
