/*
 * Computes where a new video window opens from a list of monitors. It picks a target work area,
 * fits the video size into it and centres it in physical pixels. It then converts the rectangle to
 * logical units of the layout built from the same monitors.
 */
#include "gui/video_window.h"

#include <algorithm>

video_window_placement_t video_window_initial_placement(const std::vector<monitor_dpi_info_t>& monitors,
                                                        int32_t main_monitor, std::pair<int32_t, int32_t> video_size)
{
    // An index outside the list, including -1, returns a fixed 500 × 500 at the origin with no
    // layout conversion.
    if (main_monitor < 0 || static_cast<size_t>(main_monitor) >= monitors.size()) return {0, 0, 500, 500};
    const monitor_rect_t& main_work = monitors[static_cast<size_t>(main_monitor)].info.work;
    monitor_rect_t target = main_work;
    if (monitors.size() >= 2) {
        // A second monitor is preferred: the largest that does not hold the
        // main window.
        std::vector<monitor_rect_t> works;
        for (const auto& m : monitors) works.push_back(m.info.work);
        const auto area = [](const monitor_rect_t& r) {
            return static_cast<int64_t>(r.right - r.left) * static_cast<int64_t>(r.bottom - r.top);
        };
        // The stable sort keeps the list order among work areas of equal size, so a tie goes to
        // the monitor listed first.
        std::stable_sort(works.begin(), works.end(),
                         [&](const monitor_rect_t& a, const monitor_rect_t& b) { return area(a) > area(b); });
        const auto same = [](const monitor_rect_t& a, const monitor_rect_t& b) {
            return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
        };
        // Work areas are matched by their edges. When the main monitor's work area is the largest,
        // the second largest is taken.
        target = same(works[0], main_work) ? works[1] : works[0];
    }
    const int32_t tw = target.right - target.left;
    const int32_t th = target.bottom - target.top;
    int32_t w = video_size.first;
    int32_t h = video_size.second;
    // In a 1280 × 1024 target, a 1920 × 1080 video has a ratio of 1.78, which is above 1.25. It
    // becomes 1280 wide and trunc(1280 / 1.78) = 720 high.
    if (w < 500 || h < 200) {
        w = 500;
        h = 500;
    } else if (w >= tw || h >= th) {
        const double r = static_cast<double>(w) / static_cast<double>(h);
        if (r > static_cast<double>(tw) / static_cast<double>(th)) {
            w = tw;
            h = static_cast<int32_t>(tw / r);
        } else {
            h = th;
            w = static_cast<int32_t>(th * r);
        }
    }
    // Continuing that example, x = 0 + left and y = (1024 − 720) / 2 = 152 + top.
    const physical_rect_t rect{static_cast<int32_t>((tw - w) * 0.5 + target.left),
                               static_cast<int32_t>((th - h) * 0.5 + target.top), w, h};
    const logical_rect_t l = displays_physical_to_logical_rect(build_logical_display_layout(monitors), rect);
    return {l.x, l.y, l.width, l.height};
}
