/*
 * Saves and restores a window's position, size and fullscreen state as JSON. It converts between
 * the window's physical rectangle and logical coordinates through a display layout built from the
 * monitors. Each save writes the placement at the root and also in one entry of "display_configs".
 * That entry is keyed by the monitors' rectangles, and the entries are kept with the most recent
 * last. Load and apply read the entry for the current monitors when there is one, else the root. A
 * fullscreen_info_t record keeps the geometry, style and maximized state from before fullscreen so
 * that leaving it can restore them.
 */
#include "desktop/window_placement.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <type_traits>

#include "foundation/logger.h"

using nlohmann::json;

namespace {

// Once more than this many configuration entries exist, each save drops the oldest one, at the
// front.
constexpr size_t max_display_configs = 10;
// The point this many physical pixels right of and below the window's corner must also lie in the
// same work area, so that a grab-able part of the window shows.
constexpr int32_t visible_corner = 50;
// The logical size that is centred on the primary monitor when a stored position is not visible.
constexpr int32_t fallback_width = 400;
constexpr int32_t fallback_height = 300;

// A stored value as log text; invalid UTF-8 in it must not throw.
std::string text_of(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// A stored value of type T, or nothing when the key is missing or holds
// another type (logged: the settings file was edited or damaged).
template <class T>
std::optional<T> stored_value(const json& object, const char* key, const char* where) {
    // A missing key is silent; only a key of the wrong type is logged.
    const auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    // For double, is_number accepts integers as well as floating values, and get<double> converts
    // them. For bool, only a JSON boolean fits.
    const bool fits = std::is_same_v<T, bool> ? it->is_boolean() : it->is_number();
    if (!fits) {
        lgr_error(lgr_area_ui, "window_placement, %s - \"%s\" is not a %s: %s", where, key,
                  std::is_same_v<T, bool> ? "boolean" : "number", text_of(*it).c_str());
        return std::nullopt;
    }
    return it->get<T>();
}

std::optional<double> stored_number(const json& object, const char* key, const char* where) {
    return stored_value<double>(object, key, where);
}

std::optional<bool> stored_bool(const json& object, const char* key, const char* where) {
    return stored_value<bool>(object, key, where);
}

// Both halves of a stored pair, or nothing (a half that is missing is
// logged: the store always writes them together).
std::optional<logical_point_t> stored_pair(const json& object, const char* first, const char* second,
                                           const char* where) {
    // When neither half is stored, the result is empty and nothing is logged.
    const bool has_first = object.contains(first);
    const bool has_second = object.contains(second);
    if (!has_first && !has_second) return std::nullopt;
    const std::optional<double> a = stored_number(object, first, where);
    const std::optional<double> b = stored_number(object, second, where);
    // A half of the wrong type has already been logged by stored_number, and then has_first equals
    // has_second, so only a missing half adds this second log line.
    if (!a || !b) {
        if (has_first != has_second)
            lgr_error(lgr_area_ui, "window_placement, %s - \"%s\" without \"%s\", ignored", where,
                      has_first ? first : second, has_first ? second : first);
        return std::nullopt;
    }
    return logical_point_t{*a, *b};
}

// Where load and apply read from: the entry of the current configuration,
// else the root. Null when that is not an object.
const json* placement_source(const json& root, const std::string& key) {
    // Returns the first entry whose "id" equals the key, for example "0_0_1920_1080" for a single
    // monitor. Without such an entry, the root is used.
    if (!root.is_object()) return nullptr;
    const auto configs = root.find("display_configs");
    if (configs != root.end()) {
        const int32_t index = find_display_config(*configs, key);
        if (index >= 0) return &(*configs)[static_cast<size_t>(index)];
    }
    return &root;
}

// When the window has no readable outer rectangle, nothing is written, not even the fullscreen
// flag. Coordinates are stored as logical values truncated to int32.
void write_window_placement(json& object, const display_layout_t& layout, placement_window_it& window, int parts) {
    const std::optional<physical_rect_t> rect = window.outer_rect();
    if (!rect) return;
    const logical_rect_t l = displays_physical_to_logical_rect(layout, *rect);
    if ((parts & placement_part_position) != 0) {
        object["x"] = truncate_to_int32(l.x);
        object["y"] = truncate_to_int32(l.y);
    }
    if ((parts & placement_part_size) != 0) {
        object["width"] = truncate_to_int32(l.width);
        object["height"] = truncate_to_int32(l.height);
    }
    // While a fullscreen record is kept, its flag is the window's; a record
    // without a readable flag counts as not fullscreen.
    bool fullscreen = false;
    // In a configuration entry, this record is the one copied from the root just before the call,
    // so root and entry agree on the flag.
    const auto info = object.find("fullscreen_info");
    if (info != object.end() && info->is_object()) {
        const auto flag = info->find("fullscreen");
        if (flag != info->end() && flag->is_boolean()) fullscreen = flag->get<bool>();
    }
    object["fullscreen"] = fullscreen;
}

// The stored point goes to physical pixels, is corrected there against the work areas, and comes
// back to logical units.
logical_point_t visible_logical_position(const std::vector<monitor_dpi_info_t>& monitors,
                                         const display_layout_t& layout, logical_point_t stored) {
    const physical_point_t p = displays_logical_to_physical_point(layout, stored);
    return displays_physical_to_logical_point(layout, ensure_visible_position(monitors, p));
}

// Half-open bounds: a point on the right or bottom edge belongs to the next monitor, not this one.
bool inside_work_area(const monitor_rect_t& work, int64_t x, int64_t y) {
    return work.left <= x && x < work.right && work.top <= y && y < work.bottom;
}

}  // namespace

// Each monitor adds its left_top_right_bottom, joined by "_". Two monitors give
// "0_0_1920_1080_1920_0_3840_1080". No monitors give "". The same monitors listed in another order
// give another key.
std::string display_config_key(const std::vector<monitor_info_t>& monitors) {
    std::string key;
    for (const monitor_info_t& m : monitors) {
        if (!key.empty()) key += '_';
        key += std::to_string(m.monitor.left) + '_' + std::to_string(m.monitor.top) + '_' +
               std::to_string(m.monitor.right) + '_' + std::to_string(m.monitor.bottom);
    }
    return key;
}

std::string display_config_key(const std::vector<monitor_dpi_info_t>& monitors) {
    std::vector<monitor_info_t> infos;
    infos.reserve(monitors.size());
    for (const monitor_dpi_info_t& m : monitors) infos.push_back(m.info);
    return display_config_key(infos);
}

// Entries that are not objects, or whose "id" is not a string, are skipped. The result is -1 when
// configs is not an array or nothing matches.
int32_t find_display_config(const json& configs, const std::string& key) {
    if (!configs.is_array()) return -1;
    for (size_t i = 0; i < configs.size(); ++i) {
        const json& entry = configs[i];
        if (!entry.is_object()) continue;
        const auto id = entry.find("id");
        if (id != entry.end() && id->is_string() && id->get_ref<const std::string&>() == key)
            return static_cast<int32_t>(i);
    }
    return -1;
}

// A point is kept only when it and the point offset by visible_corner lie in the same monitor's
// work area. The offset is computed in 64 bits, so a point near INT32_MAX cannot overflow.
physical_point_t ensure_visible_position(const std::vector<monitor_dpi_info_t>& monitors, physical_point_t p) {
    for (const monitor_dpi_info_t& m : monitors)
        if (inside_work_area(m.info.work, p.x, p.y) &&
            inside_work_area(m.info.work, int64_t{p.x} + visible_corner, int64_t{p.y} + visible_corner))
            return p;
    // Without a primary monitor, rect stays empty and center_on_monitor yields (0, 0).
    const int32_t primary = primary_monitor_index(monitors);
    std::optional<monitor_rect_t> rect;
    uint32_t dpi = default_dpi;
    if (primary >= 0) {
        rect = monitors[static_cast<size_t>(primary)].info.monitor;
        dpi = monitors[static_cast<size_t>(primary)].dpi;
    }
    // On a primary monitor of 0,0,1920,1080 at 96 DPI, the centre is (960, 540). Half the logical
    // size is (200, 150), so the point is (760, 390). At 192 DPI the halves double and the point
    // is (560, 240). The (top, left) pair is swapped into x, y on return.
    const auto [top, left] = center_on_monitor(rect, dpi, fallback_width, fallback_height);
    return {left, top};
}

void window_placement_save(json& root, const std::vector<monitor_dpi_info_t>& monitors, placement_window_it& window,
                           int parts) {
    const std::string key = display_config_key(monitors);
    const display_layout_t layout = build_logical_display_layout(monitors);

    // A null root, as for window_placement_make, becomes an object without a log line.
    if (!root.is_object()) {
        if (!root.is_null())
            lgr_error(lgr_area_ui, "window_placement, window_placement_save - stored placement is not an object, "
                                   "starting a new one: %s",
                      text_of(root).c_str());
        root = json::object();
    }
    write_window_placement(root, layout, window, parts);
    // Only an empty array is ever written to "displays" here.
    if (!root.contains("displays")) root["displays"] = json::array();

    json& configs = root["display_configs"];
    if (!configs.is_array()) {
        if (!configs.is_null())
            lgr_error(lgr_area_ui, "window_placement, window_placement_save - \"display_configs\" is not an array, "
                                   "starting a new one: %s",
                      text_of(configs).c_str());
        configs = json::array();
    }
    const int32_t index = find_display_config(configs, key);
    // A new key is appended and may push out the oldest entry. A known key moves to the back, so
    // the front always holds the entry least recently saved.
    if (index < 0) {
        configs.push_back(json{{"id", key}});
        if (configs.size() > max_display_configs) configs.erase(configs.begin());
    } else {
        // The entry is moved out before erase, because erase shifts the array; after push_back,
        // back() is that entry.
        json entry = std::move(configs[static_cast<size_t>(index)]);
        configs.erase(configs.begin() + index);
        configs.push_back(std::move(entry));
    }
    json& entry = configs.back();
    const auto info = root.find("fullscreen_info");
    // Only copies a root record that exists; an entry's older record is kept when the root has
    // none.
    if (info != root.end()) entry["fullscreen_info"] = *info;
    write_window_placement(entry, layout, window, parts);
}

// Fields of rect and fullscreen are written only for the parts found. The result is true only when
// every requested part was found. A stored position is pulled into view, while a stored size is
// used as it is.
bool window_placement_load(logical_rect_t& rect, bool& fullscreen, const json& root, int parts,
                           const std::vector<monitor_dpi_info_t>& monitors) {
    const display_layout_t layout = build_logical_display_layout(monitors);
    const json* source = placement_source(root, display_config_key(monitors));
    // A root that is not an object gives false and leaves rect and fullscreen untouched.
    if (source == nullptr) return false;

    bool found_all = true;
    if ((parts & placement_part_position) != 0) {
        if (const auto p = stored_pair(*source, "x", "y", "window_placement_load")) {
            const logical_point_t v = visible_logical_position(monitors, layout, *p);
            rect.x = v.x;
            rect.y = v.y;
        } else {
            found_all = false;
        }
    }
    if ((parts & placement_part_size) != 0) {
        if (const auto s = stored_pair(*source, "width", "height", "window_placement_load")) {
            rect.width = s->x;
            rect.height = s->y;
        } else {
            found_all = false;
        }
    }
    if ((parts & placement_part_fullscreen) != 0) {
        if (const auto f = stored_bool(*source, "fullscreen", "window_placement_load"))
            fullscreen = *f;
        else
            found_all = false;
    }
    return found_all;
}

bool window_placement_apply(placement_window_it& window, int parts, const json& root,
                            const std::vector<monitor_dpi_info_t>& monitors) {
    const display_layout_t layout = build_logical_display_layout(monitors);
    const bool with_fullscreen = (parts & placement_part_fullscreen) != 0;
    const json* source = placement_source(root, display_config_key(monitors));
    // Nothing stored: the window stays where it is rather than going to a
    // zero rectangle.
    if (source == nullptr) return with_fullscreen;

    // The fullscreen part takes precedence: the position and size parts are not applied in the
    // same call.
    if (with_fullscreen) {
        const auto info = source->find("fullscreen_info");
        if (info != source->end()) {
            fullscreen_info_t record;
            // A record whose flag is false still goes through set_window_fullscreen. That captures
            // the window's current state and then sets the window to it again, so the window stays
            // where it is.
            if (fullscreen_info_from_json(record, *info))
                set_window_fullscreen(window, record, record.fullscreen, monitors);
        }
        return true;
    }

    logical_rect_t r;
    bool move = false;
    bool size = false;
    if ((parts & placement_part_position) != 0) {
        if (const auto p = stored_pair(*source, "x", "y", "window_placement_apply")) {
            const logical_point_t v = visible_logical_position(monitors, layout, *p);
            r.x = v.x;
            r.y = v.y;
            move = true;
        }
    }
    if ((parts & placement_part_size) != 0) {
        if (const auto s = stored_pair(*source, "width", "height", "window_placement_apply")) {
            r.width = s->x;
            r.height = s->y;
            size = true;
        }
    }
    // The flags tell set_outer_rect which halves of r hold stored values.
    if (!move && !size) return false;
    return window.set_outer_rect(displays_logical_to_physical_rect(layout, r), move, size);
}

// Starting from an empty object, the result holds the root fields and a single configuration
// entry.
json window_placement_make(const std::vector<monitor_dpi_info_t>& monitors, placement_window_it& window, int parts) {
    json object = json::object();
    window_placement_save(object, monitors, window, parts);
    return object;
}

void set_window_resizable(placement_window_it& window, bool resizable) {
    // The decorated bit is always set, so this also brings back a frame that fullscreen took away.
    uint32_t style = window.style() | window_style_decorated;
    if (resizable)
        style |= window_style_resizable;
    else
        style &= ~window_style_resizable;
    window.set_style(style);
}

void set_window_fullscreen(placement_window_it& window, fullscreen_info_t& record, bool enable,
                           const std::vector<monitor_dpi_info_t>& monitors) {
    const display_layout_t layout = build_logical_display_layout(monitors);
    // The state from before fullscreen is captured only on leaving the normal state. A second
    // enable keeps the first capture, so it does not store the fullscreen geometry.
    if (!record.fullscreen) {
        record.maximized = window.maximized();
        // The window is restored first, so the rectangle read below is the unmaximized one.
        if (record.maximized) window.restore();
        record.style = window.style();
        record.ex_style = 0;
        if (const std::optional<physical_rect_t> rect = window.outer_rect()) {
            const logical_point_t tl = displays_physical_to_logical_point(layout, {rect->x, rect->y});
            // Both corners are converted on their own, so the width and height follow the scale of
            // the monitor each corner lies on. x + width is summed in double, so it cannot
            // overflow int32 before truncation.
            const logical_point_t br = displays_physical_to_logical_point(
                layout, {truncate_to_int32(static_cast<double>(rect->x) + rect->width),
                         truncate_to_int32(static_cast<double>(rect->y) + rect->height)});
            record.x = tl.x;
            record.y = tl.y;
            record.width = br.x - tl.x;
            record.height = br.y - tl.y;
        }
    }
    record.fullscreen = enable;
    if (enable) {
        // The frame goes; the window stays resizable, which fullscreen needs.
        window.set_style(record.style & ~window_style_decorated);
        window.set_fullscreen(true);
    } else {
        window.set_style(record.style);
        window.set_fullscreen(false);
        const physical_rect_t r =
            displays_logical_to_physical_rect(layout, {record.x, record.y, record.width, record.height});
        // Both the position and the size are set from the record, then maximize is applied again
        // when the window was maximized before.
        window.set_outer_rect(r, true, true);
        if (record.maximized) window.maximize();
    }
}

bool fullscreen_info_from_json(fullscreen_info_t& record, const json& object) {
    const char* where = "fullscreen_info_from_json";
    if (!object.is_object()) {
        lgr_error(lgr_area_ui, "window_placement, %s - not an object: %s", where, text_of(object).c_str());
        return false;
    }
    // style and ex_style must be integers from 0 to UINT32_MAX. Unsigned values are capped at 2^40
    // before the int64 conversion. A huge uint64 then fails the range check instead of wrapping to
    // a negative number.
    auto unsigned32 = [&](const char* key) -> std::optional<uint32_t> {
        const auto it = object.find(key);
        if (it == object.end() || !it->is_number_integer()) return std::nullopt;
        const int64_t v = it->is_number_unsigned()
                              ? static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), UINT64_C(1) << 40))
                              : it->get<int64_t>();
        if (v < 0 || v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
        return static_cast<uint32_t>(v);
    };
    const auto x = stored_number(object, "x", where);
    const auto y = stored_number(object, "y", where);
    const auto width = stored_number(object, "width", where);
    const auto height = stored_number(object, "height", where);
    const auto style = unsigned32("style");
    const auto ex_style = unsigned32("ex_style");
    const auto maximized = stored_bool(object, "maximized", where);
    const auto fullscreen = stored_bool(object, "fullscreen", where);
    // All eight fields are required. On failure, record is left as it was.
    if (!x || !y || !width || !height || !style || !ex_style || !maximized || !fullscreen) {
        lgr_error(lgr_area_ui, "window_placement, %s - incomplete record ignored: %s", where, text_of(object).c_str());
        return false;
    }
    record = {*x, *y, *width, *height, *style, *ex_style, *maximized, *fullscreen};
    return true;
}

void fullscreen_info_to_json(json& object, const fullscreen_info_t& record) {
    // A value that is not an object is replaced. In an existing object, keys other than these
    // eight are kept.
    if (!object.is_object()) object = json::object();
    object["x"] = record.x;
    object["y"] = record.y;
    object["width"] = record.width;
    object["height"] = record.height;
    object["maximized"] = record.maximized;
    object["fullscreen"] = record.fullscreen;
    object["style"] = record.style;
    object["ex_style"] = record.ex_style;
}

// The forms over a GTK window and the current monitors.

void window_placement_save(json& root, GtkWidget* window, int parts) {
    // Each GtkWidget form wraps the window in an adapter and reads the current monitors anew on
    // every call.
    const auto w = make_gtk_placement_window(window);
    window_placement_save(root, enum_monitors_with_dpi(), *w, parts);
}

bool window_placement_load(logical_rect_t& rect, bool& fullscreen, const json& root, int parts) {
    return window_placement_load(rect, fullscreen, root, parts, enum_monitors_with_dpi());
}

bool window_placement_apply(GtkWidget* window, int parts, const json& root) {
    const auto w = make_gtk_placement_window(window);
    return window_placement_apply(*w, parts, root, enum_monitors_with_dpi());
}

json window_placement_make(GtkWidget* window, int parts) {
    const auto w = make_gtk_placement_window(window);
    return window_placement_make(enum_monitors_with_dpi(), *w, parts);
}

void set_window_resizable(GtkWidget* window, bool resizable) {
    const auto w = make_gtk_placement_window(window);
    set_window_resizable(*w, resizable);
}

void set_window_fullscreen(GtkWidget* window, fullscreen_info_t& record, bool enable) {
    const auto w = make_gtk_placement_window(window);
    set_window_fullscreen(*w, record, enable, enum_monitors_with_dpi());
}
