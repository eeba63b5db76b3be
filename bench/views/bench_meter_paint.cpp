// One repaint tick of the meters of a full session: 128 transmit channels,
// the master pair and the listenback pair, with peaks and read-outs, into an
// image surface the size of the main window's meter strip. The floor beside
// it: the same bars without read-outs (cairo fills only).
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <vector>

#include "views/meter_paint.h"

namespace {

struct moving_provider_t : metal_meter_data_provider_it {
    float phase = 0.0f;
    void get_meter_data(std::vector<float>& out, int32_t source, bool peak) override {
        const int n = source == 0 ? 128 : 2;
        out.resize(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) out[static_cast<size_t>(i)] = -72.0f + static_cast<float>((i * 7 + static_cast<int>(phase)) % 84) + (peak ? 3.0f : 0.0f);
        phase += 0.5f;
    }
};

std::vector<meter_group_t> session_groups(bool text) {
    meter_group_t g;
    g.text_size = 9;
    g.zone_mode = 1;
    g.zones[0] = {-1000.0f, 0x2ECC71FF, 0xDDDDDDFF, 0x2ECC71FF};
    g.zones[1] = {-6.1f, 0xF1C40FFF, 0xF1C40FFF, 0xF1C40FFF};
    g.zones[2] = {0.1f, 0xE74C3CFF, 0xE74C3CFF, 0xE74C3CFF};
    g.show_peaks = true;
    g.show_text = text;
    g.vertical = true;
    g.bar_width = 6;
    g.bar_height = 120;
    g.spacing = 10;
    g.peak_width = 1;
    g.min = -72;
    g.max = 12;
    std::vector<meter_group_t> groups;
    g.source = 0;
    g.bar_count = 128;
    g.origin_x = 4;
    g.origin_y = 20;
    g.text_x = 4;
    g.text_y = 146;
    groups.push_back(g);
    for (int source : {4, 7}) {
        g.source = source;
        g.bar_count = 2;
        g.origin_x = source == 4 ? 1300 : 1330;
        g.text_x = g.origin_x;
        groups.push_back(g);
    }
    return groups;
}

void paint_tick(benchmark::State& state, bool text) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1360, 160);
    cairo_t* cr = cairo_create(surface);
    moving_provider_t provider;
    std::vector<float> data;
    const auto groups = session_groups(text);
    auto font = meter_make_font(9);
    for (auto _ : state) {
        meter_paint(cr, 1360, 160, groups, provider, data, font.get(), meter_clip_t{});
        cairo_surface_flush(surface);
        benchmark::ClobberMemory();
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}

void bench_meter_tick_132_channels(benchmark::State& state) {
    paint_tick(state, true);
}
void bench_meter_tick_bars_only(benchmark::State& state) {
    paint_tick(state, false);
}

}  // namespace

BENCHMARK(bench_meter_tick_132_channels)->Unit(benchmark::kMicrosecond);
BENCHMARK(bench_meter_tick_bars_only)->Unit(benchmark::kMicrosecond);
