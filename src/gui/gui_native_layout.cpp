/*
 * Builds the layouts of the level meters for the streaming, talkback, channel-strip and mixer
 * views, the colours of the audio file waveforms, and reads the page's report of where its views
 * sit. Every meter layout starts from base_group's fixed -72 to +12 dB range, then gets its colour
 * zones from set_zones and its placement from set_geometry. parse_view_locations turns the page's
 * JSON message into a view_locations_t. It fails as a whole on the first missing or malformed key
 * and names that key in bad_key when the caller asks for it.
 */
#include "gui/gui_native_layout.h"

#include <cmath>

#include "gui/standalone_gui.h"
#include "mixer/mixer_links.h"

using nlohmann::json;

namespace {

// The three colour zones: the layout's colour up to -6.1 dB, yellow to
// +0.1 dB, red above. `grey_out` paints the upper zones in the layout's
// colour too, so an inactive meter is one colour throughout.
void set_zones(meter_group_t& g, float t1, float t2, float t3, uint32_t colour, uint32_t text, bool grey_out) {
    // grey_out replaces yellow and red with the layout colour, so a meter_grey streaming meter
    // stays grey at any level.
    const uint32_t y = grey_out ? colour : meter_yellow;
    const uint32_t r = grey_out ? colour : meter_red;
    // Only the first zone takes the caller's text colour. The two upper zones use their zone
    // colour for every member.
    g.zones[0] = {t1, colour, text, colour};
    g.zones[1] = {t2, y, y, y};
    g.zones[2] = {t3, r, r, r};
}

// The thresholds pass through meter_level_from_db, unlike the raw dB numbers that
// talkback_meter_layout gives set_zones.
void set_level_zones(meter_group_t& g, uint32_t colour, uint32_t text, bool grey_out) {
    set_zones(g, meter_level_from_db(-72.0f), meter_level_from_db(-6.1f), meter_level_from_db(0.1f), colour, text,
              grey_out);
}

// zone_mode, scale_mode, peak_width and the -72 to +12 range are the same for every layout in this
// file. Callers set only the source, the bar count and the text size.
meter_group_t base_group(int32_t source, int32_t bars, int32_t text_size) {
    meter_group_t g;
    g.source = source;
    g.bar_count = bars;
    g.text_size = text_size;
    g.zone_mode = 1;
    g.scale_mode = 0;
    g.peak_width = 1.0f;
    g.min = -72.0f;
    g.max = 12.0f;
    return g;
}

// The bars and the text get separate origins, so each layout places its text apart from its bars.
void set_geometry(meter_group_t& g, float ox, float oy, float tx, float ty, float bw, float bh, float spacing) {
    g.origin_x = ox;
    g.origin_y = oy;
    g.text_x = tx;
    g.text_y = ty;
    g.bar_width = bw;
    g.bar_height = bh;
    g.spacing = spacing;
}

}  // namespace

// Builds one horizontal group with text and peaks. offset moves the bars and the text together,
// with the text 3 units above the bars (offset + 8 against offset + 11).
std::vector<meter_group_t> streaming_meter_layout(int32_t kind, int32_t bars, float offset, uint32_t colour) {
    meter_group_t g = base_group(kind, bars, 10);
    g.show_text = true;
    g.show_peaks = true;
    set_level_zones(g, colour, meter_grey, colour == meter_grey);
    set_geometry(g, 10.0f, offset + 11.0f, 244.0f, offset + 8.0f, 222.0f, 4.0f, 34.0f);
    return {g};
}

// Builds two single-bar groups: talkback reads source kind and listenback reads kind + 1, and the
// second starts at x = width. Their bar widths differ by 2, so width 300 gives 228 and 230. Either
// one is greyed out when its colour is meter_grey.
std::vector<meter_group_t> talkback_meter_layout(int32_t kind, float width, uint32_t talkback_colour,
                                                 uint32_t listenback_colour) {
    std::vector<meter_group_t> out;
    for (int side = 0; side < 2; ++side) {
        const uint32_t c = side == 0 ? talkback_colour : listenback_colour;
        meter_group_t g = base_group(kind + side, 1, 10);
        g.show_peaks = true;
        // These thresholds stay plain numbers.
        set_zones(g, -72.0f, -6.1f, 0.1f, c, meter_grey, c == meter_grey);
        const float x = side == 0 ? 0.0f : width;
        set_geometry(g, x, 0.0f, x, 0.0f, width - (side == 0 ? 72.0f : 70.0f), 4.0f, 4.0f);
        out.push_back(g);
    }
    return out;
}

// Builds two groups. The first holds vertical bars read from kind. The second is a text group read
// from kind + 1, whose bar and peak colours are 0 in all three zones.
std::vector<meter_group_t> channel_strip_meter_layout(int32_t kind, int32_t bars, uint32_t colour) {
    meter_group_t bars_group = base_group(kind, bars, 10);
    bars_group.show_peaks = true;
    bars_group.vertical = true;
    set_level_zones(bars_group, colour, meter_white, false);
    // A single bar sits at x 23; several bars start at 21.
    set_geometry(bars_group, bars == 1 ? 23.0f : 21.0f, 39.0f, 0.0f, 0.0f, 2.0f, 100.0f, 4.0f);

    meter_group_t text = base_group(kind + 1, 1, 10);
    text.show_text = true;
    set_level_zones(text, 0, meter_white, false);
    text.zones[1].bar_color = text.zones[1].peak_color = 0;
    text.zones[2].bar_color = text.zones[2].peak_color = 0;
    set_geometry(text, 0.0f, 0.0f, 23.0f, 2.0f, 2.0f, 100.0f, 4.0f);
    return {bars_group, text};
}

// Side 0 uses k1 and count1 in purple. Side 1 uses k2 and count2 in green and is shifted right by
// gap. Both place their bars at x + 17 and their text at x + 14 before that shift.
std::vector<meter_group_t> mixer_meter_layout(int32_t k1, int32_t count1, int32_t k2, int32_t count2, float gap,
                                              float x) {
    std::vector<meter_group_t> out;
    for (int side = 0; side < 2; ++side) {
        meter_group_t g = base_group(side == 0 ? k1 : k2, side == 0 ? count1 : count2, 9);
        g.show_text = true;
        g.show_peaks = true;
        g.vertical = true;
        set_level_zones(g, side == 0 ? meter_purple : meter_green, meter_white, false);
        const float shift = side == 0 ? 0.0f : gap;
        set_geometry(g, x + 17.0f + shift, 18.0f, x + 14.0f + shift, 2.0f, 2.0f, 100.0f, 74.0f);
        out.push_back(g);
    }
    return out;
}

// The receive tab reads the rc streaming source; every other tab reads the tr source.
std::vector<meter_group_t> tr_meter_layout(int32_t tab, int32_t bars, float offset, uint32_t colour) {
    return streaming_meter_layout(tab == current_tab_receive ? meter_source_rc_streaming : meter_source_tr_streaming,
                                  bars, offset, colour);
}

// --- waveform colours -----------------------------------------------------------------------

namespace {

// Alpha is always set to opaque.
void set_rgba(float (&out)[4], float r, float g, float b) {
    out[0] = r;
    out[1] = g;
    out[2] = b;
    out[3] = 1.0f;
}

// Byte components from 0 to 255 are scaled to 0..1, so 255 gives 1.0 and 0x80 about 0.502.
void set_bytes(float (&out)[4], int r, int g, int b) {
    set_rgba(out, static_cast<float>(r) / 255.0f, static_cast<float>(g) / 255.0f, static_cast<float>(b) / 255.0f);
}

}  // namespace

// Slots 0 to 3 get their own left colour and any other slot gets mid grey. The cursor copies
// whichever left colour was chosen.
wv_view_params_t tr_waveform_params(int32_t slot) {
    static constexpr int slot_colours[4][3] = {{0xFF, 0xBF, 0x00}, {0x00, 0xC5, 0xF0}, {0x00, 0xB1, 0x49},
                                               {0xFF, 0x7B, 0x23}};
    wv_view_params_t p;
    if (slot >= 0 && slot < 4)
        set_bytes(p.left_color, slot_colours[slot][0], slot_colours[slot][1], slot_colours[slot][2]);
    else
        set_rgba(p.left_color, 0.5f, 0.5f, 0.5f);
    set_rgba(p.right_color, 0.5f, 0.5f, 0.5f);
    for (int i = 0; i < 4; ++i) p.cursor_color[i] = p.left_color[i];
    p.cursor_mode = 1;
    return p;
}

wv_view_params_t rc_waveform_initial_params() {
    wv_view_params_t p;
    set_rgba(p.left_color, 0.5f, 0.5f, 0.5f);
    set_rgba(p.right_color, 0.5f, 0.5f, 0.5f);
    set_rgba(p.cursor_color, 0.5f, 0.5f, 0.5f);
    p.cursor_mode = 1;
    return p;
}

// Recording changes only the cursor colour; the left channel is white in both cases.
wv_view_params_t rc_waveform_params(bool recording) {
    wv_view_params_t p;
    set_rgba(p.left_color, 1.0f, 1.0f, 1.0f);
    set_rgba(p.right_color, 0.5f, 0.5f, 0.5f);
    if (recording)
        set_bytes(p.cursor_color, 255, 3, 3);
    else
        set_bytes(p.cursor_color, 131, 252, 134);
    p.cursor_mode = 1;
    return p;
}

// --- the page's report --------------------------------------------------------------------------

std::optional<view_locations_t> parse_view_locations(const json& m, std::string* bad_key) {
    // A message that is not an object is reported under the pseudo-key "(message)" rather than a
    // field name.
    if (!m.is_object()) {
        if (bad_key) *bad_key = "(message)";
        return std::nullopt;
    }
    view_locations_t v;
    // A table of member pointers lets one loop fill every integer field. The first failing key
    // stops parsing, and the keys after it are never read.
    const std::pair<const char*, int32_t view_locations_t::*> ints[] = {
        {"tr_streaming_channel_left", &view_locations_t::tr_streaming_channel_left},
        {"tr_streaming_channel_top", &view_locations_t::tr_streaming_channel_top},
        {"tr_streaming_channels_offset", &view_locations_t::tr_streaming_channels_offset},
        {"tr_streaming_channels_height", &view_locations_t::tr_streaming_channels_height},
        {"rc_streaming_channel_left", &view_locations_t::rc_streaming_channel_left},
        {"rc_streaming_channel_top", &view_locations_t::rc_streaming_channel_top},
        {"rc_streaming_channels_offset", &view_locations_t::rc_streaming_channels_offset},
        {"rc_streaming_channels_height", &view_locations_t::rc_streaming_channels_height},
        {"talkback_location_left", &view_locations_t::talkback_location_left},
        {"talkback_location_top", &view_locations_t::talkback_location_top},
        {"listenback_location_left", &view_locations_t::listenback_location_left},
        {"mixer_channels_width", &view_locations_t::mixer_channels_width},
        {"mixer_channels_offset", &view_locations_t::mixer_channels_offset},
        {"tr_mixer_channel_left", &view_locations_t::tr_mixer_channel_left},
        {"tr_mixer_channel_top", &view_locations_t::tr_mixer_channel_top},
        {"rc_mixer_channel_left", &view_locations_t::rc_mixer_channel_left},
        {"rc_mixer_channel_top", &view_locations_t::rc_mixer_channel_top},
        {"output_channel_left", &view_locations_t::output_channel_left},
        {"output_channel_top", &view_locations_t::output_channel_top},
        {"listenback_channel_left", &view_locations_t::listenback_channel_left},
        {"listenback_channel_top", &view_locations_t::listenback_channel_top},
        {"tr_video_view_left", &view_locations_t::tr_video_view_left},
        {"tr_video_view_top", &view_locations_t::tr_video_view_top},
        {"tr_video_view_width", &view_locations_t::tr_video_view_width},
        {"tr_video_view_height", &view_locations_t::tr_video_view_height},
        {"rc_video_view_left", &view_locations_t::rc_video_view_left},
        {"rc_video_view_top", &view_locations_t::rc_video_view_top},
        {"rc_video_view_width", &view_locations_t::rc_video_view_width},
        {"rc_video_view_height", &view_locations_t::rc_video_view_height},
    };
    for (const auto& [key, field] : ints) {
        auto it = m.find(key);
        if (it == m.end() || !it->is_number()) {
            if (bad_key) *bad_key = key;
            return std::nullopt;
        }
        // Out-of-range numbers saturate rather than wrap or trap.
        const double d = it->get<double>();
        // Non-finite values, NaN and the infinities, become 0. Finite ones truncate toward zero,
        // so 12.9 gives 12 and -3.7 gives -3, while 3e10 gives INT32_MAX.
        int32_t value = 0;
        if (std::isfinite(d)) value = d >= 2147483647.0 ? INT32_MAX : d <= -2147483648.0 ? INT32_MIN : static_cast<int32_t>(d);
        v.*field = value;
    }
    const std::pair<const char*, double(view_locations_t::*)[4]> rects[] = {
        {"tr_audio_file_waveform", &view_locations_t::tr_waveform},
        {"rc_audio_file_waveform", &view_locations_t::rc_waveform},
    };
    for (const auto& [key, field] : rects) {
        auto it = m.find(key);
        // A rectangle needs an object in which left, top, width and height are all numeric. Any
        // one missing or non-numeric fails the whole parse under this rectangle's key.
        bool ok = it != m.end() && it->is_object();
        if (ok)
            for (const char* k : {"left", "top", "width", "height"}) {
                auto f = it->find(k);
                ok = ok && f != it->end() && f->is_number();
            }
        if (!ok) {
            if (bad_key) *bad_key = key;
            return std::nullopt;
        }
        // rect_from_json reads the object checked above, and each component is then clamped to
        // ±1e6, so 5e7 is stored as 1e6.
        const gui_rect_t r = rect_from_json(*it);
        double(&out)[4] = v.*field;
        // Kept within what a widget's size and margins can take.
        auto clamp = [](double x) { return x < -1e6 ? -1e6 : x > 1e6 ? 1e6 : x; };
        out[0] = clamp(r.left);
        out[1] = clamp(r.top);
        out[2] = clamp(r.width);
        out[3] = clamp(r.height);
    }
    // Reached only when every key has passed, so a partly filled result is never returned.
    return v;
}
