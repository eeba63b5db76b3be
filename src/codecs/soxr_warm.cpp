#include "codecs/soxr_warm.h"

#include "codecs/audio_format.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

soxr_warm_t soxr_warm_up(soxr* converter, unsigned channels, double ratio, size_t burst_frames)
{
    if (converter == nullptr || channels == 0 || !(ratio > 0.0) || !std::isfinite(ratio) || burst_frames == 0)
        return {};
    // The batches are measured over this much input, fed this many frames
    // per call.
    const size_t probe_frames = burst_frames / 2;
    const size_t room = static_cast<size_t>(std::ceil(double(burst_frames) / ratio)) + 1024;
    try {
        // Every channel reads the same silence and writes the same sink.
        std::vector<float> silence(burst_frames, 0.0f);
        std::vector<float> sink(room);
        std::vector<const void*> in(channels, silence.data());
        std::vector<void*> out(channels, sink.data());
        size_t fed = 0;
        size_t produced = 0;
        size_t done = 0;
        auto run = [&](size_t frames) {
            const bool ok = soxr_process(converter, in.data(), frames, nullptr, out.data(), room, &done) == nullptr;
            fed += frames;
            produced += done;
            return ok;
        };
        // Without an input count libsoxr takes the whole burst in one call:
        // that call is what grows the FIFOs.
        if (!run(burst_frames))
            return {};
        do {
            if (!run(0))
                return {};
        } while (done > 0);
        // Pulls of a few output frames each, handing it input only while a
        // pull is still owed some (as the audio thread does): the most input
        // one pull took is the batch.
        soxr_warm_t result;
        constexpr size_t pull = 8;
        while (fed < burst_frames + probe_frames) {
            size_t got = 0;
            size_t taken = 0;
            for (bool first_call = true; got < pull && taken <= burst_frames; first_call = false) {
                const size_t offer = std::max<size_t>(soxr_input_offer(first_call, pull - got, ratio, silence.size()),
                                                      first_call ? 0 : 1);
                if (soxr_process(converter, in.data(), offer, nullptr, out.data(), pull - got, &done) != nullptr)
                    return {};
                fed += offer;
                taken += offer;
                produced += done;
                got += done;
            }
            result.batch = std::max(result.batch, taken);
        }
        do {
            if (!run(0))
                return {};
        } while (done > 0);
        const double lead_in = std::round(double(fed) / ratio - double(produced));
        result.lead_in = lead_in > 0.0 ? static_cast<size_t>(lead_in) : 0;
        return result;
    } catch (const std::bad_alloc&) {
        return {};
    }
}
