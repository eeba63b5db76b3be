// The window placement store, and the helpers for a window's frame.
//
// A window's position and size are kept in logical units (display_layout.h)
// inside a JSON value that the window's owner keeps with its settings: once
// as the last placement, and once per display configuration (the monitors'
// rectangles) for the ten configurations saved most recently. Loading takes
// the entry of the current configuration, else the last placement, and
// replaces a position that would be off screen by one centred on the
// primary monitor.
//
// The JSON value ("x", "y", "width", "height" integers, "fullscreen",
// "displays" [], "display_configs" [{"id", the same keys,
// "fullscreen_info"?}], "fullscreen_info"?) is the caller's; the store keeps
// no state. The outer rectangle of a GTK window is its frame's position
// (gtk_window_get_position) with its size (gtk_window_get_size), the pair
// that gtk_window_move and gtk_window_resize take back.
//
// A fullscreen record's "style" holds our own frame bits
// (window_style_decorated, window_style_resizable); "ex_style" is kept for
// the stored form and is always 0.
//
// Every operation comes twice: over a GTK window and the current monitors
// (what the program calls), and over a monitor list and a
// `placement_window_it` (what the tests call).
//
// Threads: GUI thread only. Failures: stored values of the wrong JSON type,
// or a pair with one half missing, are logged and count as not found; a
// stored value that is not an object is replaced when saving and gives
// false when loading. Nothing throws.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/display_layout.h"

// The parts mask of load, save and apply.
inline constexpr int placement_part_position = 1;  // "x", "y"
inline constexpr int placement_part_size = 2;      // "width", "height"
inline constexpr int placement_part_fullscreen = 4;

// Frame bits kept in a fullscreen record's style.
inline constexpr uint32_t window_style_decorated = 0x1;
inline constexpr uint32_t window_style_resizable = 0x2;

// The state saved when a window enters fullscreen.
struct fullscreen_info_t {
    double x = 0;  // outer rectangle, logical units
    double y = 0;
    double width = 0;
    double height = 0;
    uint32_t style = 0;
    uint32_t ex_style = 0;
    bool maximized = false;
    bool fullscreen = false;
};

// What the store needs of a window. All rectangles in physical pixels.
class placement_window_it {
public:
    virtual ~placement_window_it() = default;
    // The outer rectangle; empty when it cannot be read.
    virtual std::optional<physical_rect_t> outer_rect() = 0;
    // Moves (when `move`) and sizes (when `size`); true on success.
    virtual bool set_outer_rect(const physical_rect_t& rect, bool move, bool size) = 0;
    virtual bool maximized() = 0;
    virtual void restore() = 0;
    virtual void maximize() = 0;
    virtual uint32_t style() = 0;
    virtual void set_style(uint32_t style) = 0;
    virtual void set_fullscreen(bool enable) = 0;
};

// The GTK window behind `window` (a GtkWindow; anything else reads nothing
// and takes no change). The window must outlive the object.
std::unique_ptr<placement_window_it> make_gtk_placement_window(GtkWidget* window);

// The key of a monitor arrangement: each monitor's full rectangle as
// left_top_right_bottom, joined with "_", in list order.
std::string display_config_key(const std::vector<monitor_info_t>& monitors);
std::string display_config_key(const std::vector<monitor_dpi_info_t>& monitors);

// Index of the first object in `configs` whose "id" is `key`; -1 when there
// is none or `configs` is not an array.
int32_t find_display_config(const nlohmann::json& configs, const std::string& key);

// `p` when p and p + (50, 50) lie in one monitor's work area; otherwise the
// top-left of a 400 × 300 window centred on the primary monitor.
physical_point_t ensure_visible_position(const std::vector<monitor_dpi_info_t>& monitors, physical_point_t p);

// Stores the window's current placement for the current configuration:
// position and size as asked by `parts`, the fullscreen flag always.
void window_placement_save(nlohmann::json& root, GtkWidget* window, int parts);
void window_placement_save(nlohmann::json& root, const std::vector<monitor_dpi_info_t>& monitors,
                           placement_window_it& window, int parts);

// Fills the asked parts from the store; true when every asked part was
// found. Parts not asked for or not found leave the caller's values alone.
bool window_placement_load(logical_rect_t& rect, bool& fullscreen, const nlohmann::json& root, int parts);
bool window_placement_load(logical_rect_t& rect, bool& fullscreen, const nlohmann::json& root, int parts,
                           const std::vector<monitor_dpi_info_t>& monitors);

// Moves and sizes the window from the store (without the fullscreen part),
// or switches its fullscreen state from the stored record (with it; then
// the result is true and position and size are not applied). False when
// there is nothing to apply or the window takes no change.
bool window_placement_apply(GtkWidget* window, int parts, const nlohmann::json& root);
bool window_placement_apply(placement_window_it& window, int parts, const nlohmann::json& root,
                            const std::vector<monitor_dpi_info_t>& monitors);

// `window_placement_save` into a new, empty object.
nlohmann::json window_placement_make(GtkWidget* window, int parts);
nlohmann::json window_placement_make(const std::vector<monitor_dpi_info_t>& monitors, placement_window_it& window,
                                     int parts);

// Decorated, and resizable or of fixed size.
void set_window_resizable(GtkWidget* window, bool resizable);
void set_window_resizable(placement_window_it& window, bool resizable);

// Enters or leaves fullscreen. Entering saves the current state into
// `record` unless the record already says fullscreen (so entering twice
// keeps the first state); leaving returns to the state in the record. The
// caller keeps the record between the two calls.
void set_window_fullscreen(GtkWidget* window, fullscreen_info_t& record, bool enable);
void set_window_fullscreen(placement_window_it& window, fullscreen_info_t& record, bool enable,
                           const std::vector<monitor_dpi_info_t>& monitors);

// The record as JSON: all eight keys. Reading needs all eight with their
// types ("x", "y", "width", "height" numbers, "style", "ex_style" unsigned
// 32-bit, "maximized", "fullscreen" booleans); otherwise the record is left
// as it was and the result is false (logged).
bool fullscreen_info_from_json(fullscreen_info_t& record, const nlohmann::json& object);
void fullscreen_info_to_json(nlohmann::json& object, const fullscreen_info_t& record);
