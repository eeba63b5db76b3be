// Painting bar meters: groups of bars with peak markers and numeric
// read-outs, drawn with cairo from the values a meter data provider gives.
//
// The paint is a function of its inputs and a cairo context, so the view
// draws it into its widget and tests draw it into an image surface.
// Coordinates are logical units (DIPs); the caller scales the context.
//
// Threads: the GUI thread (the provider is called there). Nothing fails:
// a provider with fewer values than bars gets fewer bars drawn, logged once
// per process.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "meters/meter_data_provider.h"
#include "views/overlay_area.h"

typedef struct _cairo cairo_t;

// One colour zone: values at or above the threshold (same unit as the
// provider's values) take its colours, each 0xRRGGBBAA with straight alpha.
struct meter_zone_t {
    float threshold = 0.0f;
    uint32_t bar_color = 0;
    uint32_t text_color = 0;
    uint32_t peak_color = 0;
};

// The layout of one group of bars.
struct meter_group_t {
    int32_t source = 0;        // the provider's meter source
    int32_t bar_count = 0;     // at most this many bars
    int32_t text_size = 0;     // font size plus one (DIPs); the first group's, at construction
    int32_t zone_mode = 0;     // 1: colours by value from the three zones; else zone 0
    int32_t scale_mode = 0;    // 1: values are fractions of the bar; else mapped from [min, max]
    bool show_text = false;
    bool show_peaks = false;
    bool vertical = false;     // bars grow upwards, spaced horizontally
    meter_zone_t zones[3];
    float origin_x = 0.0f;
    float origin_y = 0.0f;
    float text_x = 0.0f;
    float text_y = 0.0f;
    float bar_width = 0.0f;
    float bar_height = 0.0f;
    float spacing = 0.0f;
    float peak_width = 0.0f;   // 0 or less: no markers
    float min = 0.0f;
    float max = 0.0f;
};

struct meter_clip_t {
    bool on = false;
    float left = 0.0f;
    float top = 0.0f;
    float right = 0.0f;
    float bottom = 0.0f;
};

// The zone of a provider value (not of its fraction).
int meter_zone_of(const meter_group_t& group, float value) noexcept;

// The read-out of a value: "-Inf" at or below min, else "%+#05.1f" cut to
// five characters ("+12.0", "-06.1").
void meter_format_readout(const meter_group_t& group, float value, char (&out)[6]) noexcept;

// The read-out font: DejaVu Sans Mono, bold, `text_size - 1` DIPs, grey
// antialiasing, with the glyphs of every read-out character looked up once,
// so a frame formats its texts without shaping them. Null for a size below 2
// or when the font cannot be had (the views then draw no read-outs).
struct meter_font_t;
struct meter_font_deleter_t {
    void operator()(meter_font_t* font) const noexcept;
};
using meter_font_ptr = std::unique_ptr<meter_font_t, meter_font_deleter_t>;
meter_font_ptr meter_make_font(int32_t text_size);

// Clears the area (width x height DIPs) to transparent and draws every group.
// `data` is reused scratch for the provider's values; `font` may be null
// (no read-outs).
void meter_paint(cairo_t* cr, double width, double height, const std::vector<meter_group_t>& groups,
                 metal_meter_data_provider_it& provider, std::vector<float>& data,
                 const meter_font_t* font, const meter_clip_t& clip);

// Where a paint of `groups` can draw inside width x height (and inside
// `clip` when it is on): each bar's whole travel and the room of each
// read-out, one pixel more on every side of a bar for its peak marker, in
// whole logical units; a group whose bar and marker colours are all
// transparent has no bars there. A read-out's room is five glyphs of 0.7 em
// of its font and one pixel above and below its 10-DIP box. Empty
// rectangles are left out.
std::vector<overlay_rect_t> meter_cover(const std::vector<meter_group_t>& groups, double width, double height,
                                        const meter_clip_t& clip);
