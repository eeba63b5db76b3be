// Talkback as the server and the peers reach it: control messages (JSON text
// frames of the control WebSocket) and voice datagrams (the 4-byte header,
// its sequence number, the Opus payload) into a real endpoint, whose jitter
// buffer the playback side pulls from between them. The transport, the
// coordinator and the task thread are stand-ins; time moves only when the
// input says so.
//
// Input: one byte of set-up, then operations, each an opcode byte and its
// operand:
//   set-up  bit 0: the latency series completes first (so that the
//           decoder exists); bits 1-2: the output rate; bits 3-5: the block
//   0 datagram   u16 length (little-endian), the bytes
//   1 text       u16 length, the bytes
//   2 pull       u8: 1 + n blocks pulled
//   3 advance    u8: milliseconds the task thread's clock moves on
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "talkback/tb_encoder.h"
#include "talkback/tb_fakes.h"

namespace {

using tb_test::fake_world_t;

// Echoes every latency request as a well-behaved server would, 20 ms later,
// until the spread is known.
void complete_series(fake_world_t& world, tb_encoder_t& enc)
{
    auto& texts = world.last().texts;
    // Two steps a request: waiting for it, echoing it.
    for (int i = 0; i < 100 && !enc.spread_valid(); ++i) {
        if (texts.empty()) {
            // The next request goes out 17 to 76 ms after the last reply.
            world.clock->advance_ms(80);
            continue;
        }
        auto req = nlohmann::json::parse(texts.back());
        texts.clear();
        if (req.value("message_type", "") != "tb2s_measure_latency") continue;
        world.clock->advance_ms(20);
        req["message_type"] = "s2tb_measure_latency";
        world.last().the_sink()->on_text(req.dump());
        world.clock->run();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::log_everything_nowhere();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::reader_t in{data, size};
    unsigned setup;
    if (!in.u8(setup)) return 0;
    static const double rates[] = {48000, 44100, 96000, 32000};
    static const int32_t blocks[] = {256, 128, 64, 512, 1024, 480, 441, 32};
    const double out_rate = rates[(setup >> 1) & 3];
    const int32_t out_block = blocks[(setup >> 3) & 7];

    // The endpoint draws its request timing and payloads from rand(): the
    // same input runs the same way every time.
    std::srand(1);
    fake_world_t world;
    tb_encoder_t enc(0, world.env());
    enc.set_audio_format(48000, 1, 480, out_rate, 2, out_block);
    enc.connect("https://coord.example", "session", "user");
    world.clock->run();
    if (world.discoveries.empty()) return 0;
    world.answer(fake_world_t::good_server());
    if (world.transports.empty()) return 0;
    world.last().connected = true;
    world.last().record_datagrams = false;
    auto sink = world.last().the_sink();
    if (!sink) return 0;
    sink->on_open();
    world.clock->run();
    if (setup & 1) complete_series(world, enc);

    std::vector<float> left(static_cast<size_t>(out_block)), right(static_cast<size_t>(out_block));
    float* channels[] = {left.data(), right.data()};
    unsigned op;
    while (in.u8(op)) {
        unsigned n;
        size_t len;
        const uint8_t* bytes;
        switch (op & 3) {
        case 0:
            if (!in.chunk(bytes, len)) return 0;
            sink->on_binary(reinterpret_cast<const char*>(bytes), len);
            world.clock->run();
            break;
        case 1:
            if (!in.chunk(bytes, len)) return 0;
            sink->on_text(std::string(reinterpret_cast<const char*>(bytes), len));
            world.clock->run();
            break;
        case 2:
            if (!in.u8(n)) return 0;
            for (unsigned i = 0; i <= (n & 15); ++i) enc.pull_audio(channels, 2, out_block);
            world.clock->run();
            break;
        default:
            if (!in.u8(n)) return 0;
            world.clock->advance_ms(n);
            break;
        }
    }
    return 0;
}
