/*
 * Draws groups of meter bars, peak markers and numeric read-outs onto a cairo context, and works
 * out which rectangles such a paint can touch. meter_paint clears the target and then handles each
 * group in turn. It asks the provider for values into the caller's scratch vector, and asks again
 * with the flag set only when markers or text are shown. Each value becomes a bar fraction through
 * fraction_of, a colour zone through meter_zone_of and a text through meter_format_readout. The
 * text is drawn with the glyph ids and advances that meter_make_font cached. meter_cover repeats
 * the same layout arithmetic to bound the drawn area, so the two must change together.
 */
#include "views/meter_paint.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

#include <cairo.h>

#include "foundation/logger.h"

namespace {

// Rectangle stored as edges rather than size, so culling compares coordinates directly.
struct box_t {
    double left, top, right, bottom;
};

// True when the box overlaps or touches [0,width]x[0,height]; touching counts, e.g. left == width
// still passes.
bool meets(const box_t& b, double width, double height) {
    return !(b.left > width || b.top > height || b.right < 0.0 || b.bottom < 0.0);
}

// Unpacks 0xRRGGBBAA into channels in [0,1]; e.g. 0xFF000080 gives red 1.0 and alpha 128/255 ≈
// 0.502.
void set_color(cairo_t* cr, uint32_t rgba) {
    cairo_set_source_rgba(cr, ((rgba >> 24) & 0xFF) / 255.0, ((rgba >> 16) & 0xFF) / 255.0,
                          ((rgba >> 8) & 0xFF) / 255.0, (rgba & 0xFF) / 255.0);
}

// In scale_mode 1 the value is already a fraction; otherwise it is mapped linearly, e.g. min -60,
// max 0, v -15 gives 45/60 = 0.75. A zero range gives 0 instead of a division by zero, and results
// are not clamped, so values outside [min,max] give fractions below 0 or above 1.
double fraction_of(const meter_group_t& g, float v) {
    if (g.scale_mode == 1) return v;
    const double range = static_cast<double>(g.max) - g.min;
    return range != 0.0 ? (v - g.min) / range : 0.0;
}

// Process-wide; exchange lets only the first shortage, from any thread, log the error.
std::atomic<bool> shortage_logged{false};

}  // namespace

// Checks the highest zone first, so a value at or above both thresholds gets zone 2; a value equal
// to a threshold falls in that zone, and zone 0's threshold is never read.
int meter_zone_of(const meter_group_t& g, float v) noexcept {
    if (g.zone_mode != 1) return 0;
    if (v >= g.zones[2].threshold) return 2;
    if (v >= g.zones[1].threshold) return 1;
    return 0;
}

void meter_format_readout(const meter_group_t& g, float v, char (&out)[6]) noexcept {
    double shown = v;
    if (g.scale_mode == 1) {
        const double range = static_cast<double>(g.max) - g.min;
        // Turns a fraction back into a read-out value; e.g. with min -60 and max 0 the divisor is
        // 1, so v 0.5 shows about -6.02 and v 0 gives log10(0) = -infinity.
        shown = 20.0 * std::log10(v / (-static_cast<double>(g.min) / range));
    }
    // Written as a negated comparison so NaN, e.g. from the log of a negative fraction, also
    // prints -Inf.
    if (!(shown > g.min)) {
        std::snprintf(out, sizeof out, "-Inf");
        return;
    }
    // Always signed, '#' keeps the point, zero-padded to width 5; the 6-byte buffer cuts longer
    // output, e.g. 3.0 gives "+03.0" and 123.4 gives "+123.".
    std::snprintf(out, sizeof out, "%+#05.1f", shown);
}

namespace {
// Every character the read-out format can produce; meter_make_font caches glyphs only for these,
// and any other character draws with glyph 0 and no advance.
constexpr char readout_chars[] = "0123456789+-.Inf";
}

// glyph and advance are indexed by character code, and entries outside readout_chars stay 0;
// ascent and height centre the text in its box.
struct meter_font_t {
    cairo_scaled_font_t* font = nullptr;
    unsigned long glyph[128] = {};
    double advance[128] = {};
    double ascent = 0.0;
    double height = 0.0;
};

// Accepts null, and destroys the cairo font before freeing the struct.
void meter_font_deleter_t::operator()(meter_font_t* f) const noexcept {
    if (f == nullptr) return;
    if (f->font != nullptr) cairo_scaled_font_destroy(f->font);
    delete f;
}

// The font matrix scales by text_size - 1, e.g. text_size 11 gives a 10-unit font, so sizes below
// 2 would give no usable size and return null.
meter_font_ptr meter_make_font(int32_t text_size) {
    if (text_size < 2) return nullptr;
    meter_font_ptr f(new meter_font_t);
    cairo_font_face_t* face = cairo_toy_font_face_create("DejaVu Sans Mono", CAIRO_FONT_SLANT_NORMAL,
                                                         CAIRO_FONT_WEIGHT_BOLD);
    cairo_matrix_t size;
    cairo_matrix_t identity;
    cairo_matrix_init_scale(&size, text_size - 1, text_size - 1);
    cairo_matrix_init_identity(&identity);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    f->font = cairo_scaled_font_create(face, &size, &identity, options);
    cairo_font_options_destroy(options);
    // The face and options are released once the scaled font has been made from them.
    cairo_font_face_destroy(face);
    // Returning null here lets the deleter destroy the failed font object held in f.
    if (cairo_scaled_font_status(f->font) != CAIRO_STATUS_SUCCESS) {
        lgr_error(lgr_area_ui, "meter_paint, meter_make_font: no font for the read-outs: %s",
                  cairo_status_to_string(cairo_scaled_font_status(f->font)));
        return nullptr;
    }
    cairo_font_extents_t fe;
    cairo_scaled_font_extents(f->font, &fe);
    f->ascent = fe.ascent;
    f->height = fe.ascent + fe.descent;
    // Looks up one character at a time; a character that fails to convert or maps to more than one
    // glyph keeps glyph 0 and advance 0.
    for (const char* c = readout_chars; *c != '\0'; ++c) {
        cairo_glyph_t* glyphs = nullptr;
        int count = 0;
        const char text[2] = {*c, '\0'};
        if (cairo_scaled_font_text_to_glyphs(f->font, 0, 0, text, 1, &glyphs, &count, nullptr, nullptr, nullptr) ==
                CAIRO_STATUS_SUCCESS &&
            count == 1) {
            cairo_text_extents_t te;
            cairo_scaled_font_glyph_extents(f->font, glyphs, 1, &te);
            f->glyph[static_cast<unsigned char>(*c)] = glyphs[0].index;
            f->advance[static_cast<unsigned char>(*c)] = te.x_advance;
        }
        cairo_glyph_free(glyphs);
    }
    return f;
}

void meter_paint(cairo_t* cr, double width, double height, const std::vector<meter_group_t>& groups,
                 metal_meter_data_provider_it& provider, std::vector<float>& data,
                 const meter_font_t* font, const meter_clip_t& clip) {
    cairo_save(cr);
    // SOURCE replaces pixels with transparent instead of blending over the previous frame; the
    // operator goes back to OVER for the bars.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    // Bars and markers are filled without soft edges.
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    if (clip.on) {
        cairo_rectangle(cr, clip.left, clip.top, clip.right - clip.left, clip.bottom - clip.top);
        cairo_clip(cr);
    }

    if (font != nullptr) cairo_set_scaled_font(cr, font->font);

    for (const auto& g : groups) {
        // Provider values for the bars; the provider refills the reused scratch vector.
        provider.get_meter_data(data, g.source, false);
        // Draws the fewer of values and bars, e.g. 6 values for 8 bars draws 6.
        int n = std::min(static_cast<int>(data.size()), g.bar_count);
        if (static_cast<int>(data.size()) < g.bar_count && !shortage_logged.exchange(true)) {
            lgr_error(lgr_area_ui, "meter_view.win32, do_paint_meters, No enogh meter data to draw");
        }
        for (int i = 0; i < n; ++i) {
            const float v = data[static_cast<size_t>(i)];
            const double f = fraction_of(g, v);
            box_t b;
            // Horizontal bars grow rightwards and stack down by spacing. Vertical bars grow up
            // from origin_y + bar_height, e.g. f 0.25, bar_height 100, origin_y 10 gives top 85
            // and bottom 110.
            if (!g.vertical) {
                b.left = g.origin_x;
                b.top = g.origin_y + i * static_cast<double>(g.spacing);
                b.right = g.origin_x + f * g.bar_width;
                b.bottom = b.top + g.bar_height;
            } else {
                b.left = g.origin_x + i * static_cast<double>(g.spacing);
                b.right = b.left + g.bar_width;
                b.top = g.origin_y + (1.0 - f) * g.bar_height;
                b.bottom = g.origin_y + static_cast<double>(g.bar_height);
            }
            // Bars wholly outside the area are skipped without a fill.
            if (!meets(b, width, height)) continue;
            set_color(cr, g.zones[meter_zone_of(g, v)].bar_color);
            cairo_rectangle(cr, b.left, b.top, b.right - b.left, b.bottom - b.top);
            cairo_fill(cr);
        }

        // The second provider call is made only when markers or read-outs need its values.
        if (!g.show_peaks && !g.show_text) continue;
        provider.get_meter_data(data, g.source, true);
        // The second set of values may be shorter than the first, so n can shrink again.
        n = std::min(n, static_cast<int>(data.size()));

        if (g.show_peaks && g.peak_width > 0.0f) {
            cairo_set_line_width(cr, g.peak_width);
            for (int i = 0; i < n; ++i) {
                const float v = data[static_cast<size_t>(i)];
                const double f = fraction_of(g, v);
                // Fractions of zero or below, and NaN, draw no marker.
                if (!(f > 0.0)) continue;
                double x0, y0, x1, y1;
                if (!g.vertical) {
                    x0 = x1 = g.origin_x + f * g.bar_width;
                    y0 = g.origin_y + i * static_cast<double>(g.spacing);
                    y1 = y0 + g.bar_height;
                } else {
                    x0 = g.origin_x + i * static_cast<double>(g.spacing);
                    x1 = x0 + g.bar_width;
                    y0 = y1 = g.origin_y + (1.0 - f) * g.bar_height;
                }
                // Grown by 4 on each side so a marker whose stroke reaches into the area is not
                // culled by its centre line alone.
                const box_t grown{std::min(x0, x1) - 4.0, std::min(y0, y1) - 4.0, std::max(x0, x1) + 4.0,
                                  std::max(y0, y1) + 4.0};
                if (!meets(grown, width, height)) continue;
                set_color(cr, g.zones[meter_zone_of(g, v)].peak_color);
                cairo_move_to(cr, x0, y0);
                cairo_line_to(cr, x1, y1);
                cairo_stroke(cr);
            }
        }

        if (g.show_text && font != nullptr) {
            for (int i = 0; i < n; ++i) {
                const float v = data[static_cast<size_t>(i)];
                char text[6];
                meter_format_readout(g, v, text);
                box_t b;
                if (!g.vertical) {
                    b.left = g.text_x;
                    b.top = g.text_y + i * static_cast<double>(g.spacing);
                } else {
                    b.left = g.text_x + i * static_cast<double>(g.spacing);
                    b.top = g.text_y;
                }
                // A fixed 40x10 box, used only for culling and for centring the baseline.
                b.right = b.left + 40.0;
                b.bottom = b.top + 10.0;
                if (!meets(b, width, height)) continue;
                // Left-aligned, centred vertically in the 10-DIP box.
                cairo_glyph_t glyphs[5];
                int count = 0;
                double x = b.left;
                // Centres the font's height in the 10-unit box, e.g. top 20, height 9, ascent 7
                // gives a baseline at 20 + 0.5 + 7 = 27.5.
                const double baseline = b.top + (10.0 - font->height) / 2.0 + font->ascent;
                for (const char* c = text; *c != '\0' && count < 5; ++c) {
                    // Masking keeps the index inside the 128-entry glyph and advance tables.
                    const auto k = static_cast<unsigned char>(*c) & 0x7F;
                    glyphs[count++] = cairo_glyph_t{font->glyph[k], x, baseline};
                    x += font->advance[k];
                }
                set_color(cr, g.zones[meter_zone_of(g, v)].text_color);
                cairo_show_glyphs(cr, glyphs, count);
            }
        }
    }
    // Undoes the operator, antialias, clip and font set above, so the caller's context is
    // unchanged.
    cairo_restore(cr);
}

std::vector<overlay_rect_t> meter_cover(const std::vector<meter_group_t>& groups, double width, double height,
                                        const meter_clip_t& clip) {
    // The drawable limit is the area, intersected with the clip when the clip is on.
    box_t limit{0.0, 0.0, width, height};
    if (clip.on) {
        limit.left = std::max(limit.left, static_cast<double>(clip.left));
        limit.top = std::max(limit.top, static_cast<double>(clip.top));
        limit.right = std::min(limit.right, static_cast<double>(clip.right));
        limit.bottom = std::min(limit.bottom, static_cast<double>(clip.bottom));
    }
    std::vector<overlay_rect_t> out;
    // Clamps to the limit, then widens outward to whole units and drops empty results, e.g. left
    // 3.4 and right 10.2 give x 3 and width 8.
    auto add = [&](double left, double top, double right, double bottom) {
        const double l = std::floor(std::max(left, limit.left));
        const double t = std::floor(std::max(top, limit.top));
        const double r = std::ceil(std::min(right, limit.right));
        const double b = std::ceil(std::min(bottom, limit.bottom));
        if (!(r > l && b > t)) return;
        out.push_back(overlay_rect_t{static_cast<int32_t>(l), static_cast<int32_t>(t), static_cast<int32_t>(r - l),
                                     static_cast<int32_t>(b - t)});
    };
    for (const meter_group_t& g : groups) {
        // Room for five glyphs of 0.7 em at this group's text size minus one, e.g. text_size 11
        // gives 35 units; sizes below 1 give 0.
        const double text_width = 5.0 * 0.7 * std::max(0, g.text_size - 1);
        bool draws_bars = false;  // a group whose bars and markers are all transparent covers only its read-outs
        for (const meter_zone_t& z : g.zones)
            draws_bars = draws_bars || (z.bar_color & 0xFF) != 0 || (z.peak_color & 0xFF) != 0;
        for (int32_t i = 0; i < g.bar_count; ++i) {
            const double step = i * static_cast<double>(g.spacing);
            const double bx = g.origin_x + (g.vertical ? step : 0.0);
            const double by = g.origin_y + (g.vertical ? 0.0 : step);
            // The bar's whole travel, whatever its current value, plus one unit on each side for
            // its marker.
            if (draws_bars) add(bx - 1.0, by - 1.0, bx + g.bar_width + 1.0, by + g.bar_height + 1.0);
            if (!g.show_text) continue;
            const double tx = g.text_x + (g.vertical ? step : 0.0);
            const double ty = g.text_y + (g.vertical ? 0.0 : step);
            // One unit above the 10-unit text box and one below it.
            add(tx, ty - 1.0, tx + text_width, ty + 11.0);
        }
    }
    return out;
}
