/*
 * Lays the monitors out in logical units, where a pixel at 96 dpi counts as one, and maps points
 * and rectangles between physical and logical coordinates. The layout is built by a breadth-first
 * walk from the primary monitor, placing each neighbour edge to edge with an already placed
 * monitor and fixing each monitor's x and y separately. A conversion finds the display that
 * contains the point, falling back to the first display, and scales by that display's dpi.
 */
#include "desktop/display_layout.h"

#include <cmath>
#include <deque>
#include <limits>

namespace {

enum class direction_e { left, above, right, below };

// Each flag says whether that axis's position and size are already set; an axis is set only once.
struct working_display_t {
    logical_display_t d;
    bool placed_horizontally = false;
    bool placed_vertically = false;
};

// Logical units per physical pixel; at 192 dpi this is 0.5.
double scale_of(const monitor_dpi_info_t& m) noexcept { return 96.0 / static_cast<double>(dpi_or_default(m.dpi)); }

bool horizontal(direction_e dir) noexcept { return dir == direction_e::left || dir == direction_e::right; }

// The monitor touching `i` on side `dir` whose flag for that axis is still
// clear; the smallest top (left/right) or left (above/below) wins, then the
// list order. -1 when there is none.
int32_t find_adjacent_display(const std::vector<monitor_dpi_info_t>& monitors,
                              const std::vector<working_display_t>& work, size_t i, direction_e dir) {
    const monitor_rect_t& a = monitors[i].info.monitor;
    int32_t best = -1;
    int32_t best_key = 0;
    for (size_t c = 0; c < monitors.size(); ++c) {
        const bool flag = horizontal(dir) ? work[c].placed_horizontally : work[c].placed_vertically;
        if (flag) continue;
        const monitor_rect_t& m = monitors[c].info.monitor;
        bool qualifies = false;
        switch (dir) {
            // The spans must overlap strictly, so two monitors that meet only at a corner are not
            // neighbours.
            case direction_e::left: qualifies = m.right == a.left && m.bottom > a.top && m.top < a.bottom; break;
            case direction_e::above: qualifies = m.bottom == a.top && m.right > a.left && m.left < a.right; break;
            case direction_e::right: qualifies = m.left == a.right && m.bottom > a.top && m.top < a.bottom; break;
            case direction_e::below: qualifies = m.top == a.bottom && m.right > a.left && m.left < a.right; break;
        }
        if (!qualifies) continue;
        const int32_t key = horizontal(dir) ? m.top : m.left;
        if (best < 0 || key < best_key) {
            best = static_cast<int32_t>(c);
            best_key = key;
        }
    }
    return best;
}

// Places e from i. The offset along the shared edge is measured in i's
// physical pixels and scaled with i's scale.
void place_from(const std::vector<monitor_dpi_info_t>& monitors, std::vector<working_display_t>& work, size_t i,
                size_t e, direction_e dir) {
    const monitor_rect_t& mi = monitors[i].info.monitor;
    const monitor_rect_t& me = monitors[e].info.monitor;
    const double si = scale_of(monitors[i]);
    const double se = scale_of(monitors[e]);
    // e's logical size uses e's own scale, while its offset along the shared edge uses i's scale.
    const double we = (static_cast<double>(me.right) - me.left) * se;
    const double he = (static_cast<double>(me.bottom) - me.top) * se;
    const logical_display_t& di = work[i].d;
    working_display_t& de = work[e];

    auto place_x = [&](double x) {
        // The first placement of an axis wins; later neighbours do not move it.
        if (de.placed_horizontally) return;
        de.d.x = x;
        de.d.width = we;
        de.placed_horizontally = true;
    };
    auto place_y = [&](double y) {
        if (de.placed_vertically) return;
        de.d.y = y;
        de.d.height = he;
        de.placed_vertically = true;
    };
    // Example: i at logical y 0 and physical top 0 at 144 dpi (scale 2/3), with e's top at
    // physical 300, puts e at logical y 200.
    const double offset_y = di.y + (static_cast<double>(me.top) - mi.top) * si;
    const double offset_x = di.x + (static_cast<double>(me.left) - mi.left) * si;
    switch (dir) {
        case direction_e::left:
            // e's logical right edge meets i's logical left edge.
            place_x(di.x - we);
            place_y(offset_y);
            break;
        case direction_e::right:
            place_x(di.x + di.width);
            place_y(offset_y);
            break;
        case direction_e::above:
            place_y(di.y - he);
            place_x(offset_x);
            break;
        case direction_e::below:
            place_y(di.y + di.height);
            place_x(offset_x);
            break;
    }
}

// Half-open, so a point on a shared edge belongs to the display that starts there.
bool contains(double v, double start, double length) noexcept { return start <= v && v < start + length; }

const logical_display_t& display_of_physical(const display_layout_t& layout, int64_t px, int64_t py) noexcept {
    for (const logical_display_t& d : layout)
        if (contains(static_cast<double>(px), d.physical_x, d.physical_width) &&
            contains(static_cast<double>(py), d.physical_y, d.physical_height))
            return d;
    // A point outside every display maps through the first display, which the builder makes the
    // primary; the layout must not be empty.
    return layout.front();
}

const logical_display_t& display_of_logical(const display_layout_t& layout, double lx, double ly) noexcept {
    for (const logical_display_t& d : layout)
        if (contains(lx, d.x, d.width) && contains(ly, d.y, d.height)) return d;
    return layout.front();
}

logical_point_t to_logical(const display_layout_t& layout, int64_t px, int64_t py) noexcept {
    // With no displays, logical and physical coordinates are the same.
    if (layout.empty()) return {static_cast<double>(px), static_cast<double>(py)};
    const logical_display_t& d = display_of_physical(layout, px, py);
    const double s = 96.0 / d.dpi;
    return {d.x + static_cast<double>(px - d.physical_x) * s, d.y + static_cast<double>(py - d.physical_y) * s};
}

int32_t clamp_to_int32(int64_t v) noexcept {
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

}  // namespace

// The cast truncates toward zero (-3.7 gives -3), NaN gives 0, and values past either end
// saturate.
int32_t truncate_to_int32(double v) noexcept {
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// The flagged primary comes first, then a monitor at the physical origin, then index 0; an empty
// list gives -1.
int32_t primary_monitor_index(const std::vector<monitor_dpi_info_t>& monitors) noexcept {
    if (monitors.empty()) return -1;
    for (size_t i = 0; i < monitors.size(); ++i)
        if ((monitors[i].info.flags & monitor_flag_primary) != 0) return static_cast<int32_t>(i);
    for (size_t i = 0; i < monitors.size(); ++i)
        if (monitors[i].info.monitor.left == 0 && monitors[i].info.monitor.top == 0) return static_cast<int32_t>(i);
    return 0;
}

uint32_t monitor_dpi_at_point(const std::vector<monitor_dpi_info_t>& monitors, int32_t x, int32_t y) noexcept {
    for (const monitor_dpi_info_t& m : monitors) {
        const monitor_rect_t& r = m.info.monitor;
        // Half-open rectangles, so the pixel at x == right belongs to the next monitor.
        if (r.left <= x && x < r.right && r.top <= y && y < r.bottom) return dpi_or_default(m.dpi);
    }
    const int32_t primary = primary_monitor_index(monitors);
    // A point on no monitor takes the primary's dpi, and an empty list takes the default.
    return primary < 0 ? default_dpi : dpi_or_default(monitors[static_cast<size_t>(primary)].dpi);
}

// Enumerates the monitors again on every call.
uint32_t monitor_dpi_at_point(int32_t x, int32_t y) { return monitor_dpi_at_point(enum_monitors_with_dpi(), x, y); }

display_layout_t build_logical_display_layout(const std::vector<monitor_dpi_info_t>& monitors) {
    display_layout_t layout;
    const int32_t primary = primary_monitor_index(monitors);
    if (primary < 0) return layout;
    const auto p = static_cast<size_t>(primary);

    std::vector<working_display_t> work(monitors.size());
    {
        const monitor_rect_t& m = monitors[p].info.monitor;
        const double s = scale_of(monitors[p]);
        work[p].d.width = (static_cast<double>(m.right) - m.left) * s;
        work[p].d.height = (static_cast<double>(m.bottom) - m.top) * s;
        // Both flags are set so that no neighbour places the primary again.
        work[p].placed_horizontally = true;
        work[p].placed_vertically = true;
    }

    // Each monitor is queued at most twice (once per axis flag), so the walk
    // ends whatever the arrangement.
    std::deque<size_t> queue{p};
    while (!queue.empty()) {
        const size_t i = queue.front();
        queue.pop_front();
        for (direction_e dir : {direction_e::left, direction_e::above, direction_e::right, direction_e::below}) {
            const int32_t e = find_adjacent_display(monitors, work, i, dir);
            if (e < 0) continue;
            place_from(monitors, work, i, static_cast<size_t>(e), dir);
            // The neighbour returned had that axis's flag clear, and place_from sets it, so each
            // push sets at least one flag.
            queue.push_back(static_cast<size_t>(e));
        }
    }

    // The physical fields are filled for every monitor, whether or not the walk reached it, using
    // 64-bit differences clamped to int32.
    for (size_t i = 0; i < monitors.size(); ++i) {
        const monitor_rect_t& m = monitors[i].info.monitor;
        logical_display_t& d = work[i].d;
        d.dpi = static_cast<double>(dpi_or_default(monitors[i].dpi));
        d.physical_x = m.left;
        d.physical_y = m.top;
        d.physical_width = clamp_to_int32(int64_t{m.right} - m.left);
        d.physical_height = clamp_to_int32(int64_t{m.bottom} - m.top);
    }

    // The primary goes first so that the conversions fall back to it. It is dropped only when its
    // physical size is zero, while any other monitor needs a positive logical width and height,
    // and place_from sets those only on the axes it placed.
    if (work[p].d.physical_width != 0 && work[p].d.physical_height != 0) layout.push_back(work[p].d);
    for (size_t i = 0; i < monitors.size(); ++i)
        if (i != p && work[i].d.width > 0 && work[i].d.height > 0) layout.push_back(work[i].d);
    return layout;
}

display_layout_t build_logical_display_layout() { return build_logical_display_layout(enum_monitors_with_dpi()); }

logical_point_t displays_physical_to_logical_point(const display_layout_t& layout, physical_point_t p) noexcept {
    return to_logical(layout, p.x, p.y);
}

physical_point_t displays_logical_to_physical_point(const display_layout_t& layout, logical_point_t p) noexcept {
    if (layout.empty()) return {truncate_to_int32(p.x), truncate_to_int32(p.y)};
    const logical_display_t& d = display_of_logical(layout, p.x, p.y);
    const double s = d.dpi / 96.0;
    // The result is truncated toward zero, not rounded.
    return {truncate_to_int32((p.x - d.x) * s + d.physical_x), truncate_to_int32((p.y - d.y) * s + d.physical_y)};
}

logical_rect_t displays_physical_to_logical_rect(const display_layout_t& layout, const physical_rect_t& r) noexcept {
    const logical_point_t tl = to_logical(layout, r.x, r.y);
    // Each corner maps through its own display, so a rectangle that spans two displays scales its
    // ends differently. The sums are taken in 64 bits so that they cannot overflow.
    const logical_point_t br = to_logical(layout, int64_t{r.x} + r.width, int64_t{r.y} + r.height);
    return {tl.x, tl.y, br.x - tl.x, br.y - tl.y};
}

physical_rect_t displays_logical_to_physical_rect(const display_layout_t& layout, const logical_rect_t& r) noexcept {
    const physical_point_t tl = displays_logical_to_physical_point(layout, {r.x, r.y});
    const physical_point_t br = displays_logical_to_physical_point(layout, {r.x + r.width, r.y + r.height});
    // The width and height come from the truncated corners, with the differences clamped to int32.
    return {tl.x, tl.y, clamp_to_int32(int64_t{br.x} - tl.x), clamp_to_int32(int64_t{br.y} - tl.y)};
}
