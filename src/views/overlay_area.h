// The GTK widget under every native view: a GtkDrawingArea stacked above
// the page that takes no mouse input, shown and hidden only by its view,
// and that covers only the areas its view draws in.
//
// Given a GtkOverlay as parent it becomes one of its overlay children,
// placed by its margins at the top-left corner; any other container simply
// gets it as a child; without a parent it stays unparented. The widget is
// app-paintable, hidden, sized to (width, height) logical units, and its
// window takes no input anywhere, so clicks reach the page below.
//
// A view draws over the page, never instead of it: `views_paint_over` lays
// what a paint function draws (clearing included) over what is below,
// inside the view's cover only, so a part the paint leaves transparent shows
// the page, with or without a compositing window manager. The cover is also
// the window's bounding shape (`views_shape_overlay_area`).
//
// Threads: GUI thread, GTK initialised. `views_make_overlay_area` returns a
// widget holding one reference of the caller's (drop it with
// gtk_widget_destroy and g_object_unref), or null when GTK could not make
// one; the others do nothing with a null widget or context.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _cairo cairo_t;

// An area of a view, logical units from the view's top-left corner.
struct overlay_rect_t {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const overlay_rect_t&) const = default;
};

GtkWidget* views_make_overlay_area(int width, int height, GtkWidget* parent);

// Makes `cover` the bounding shape of the widget's window (now, or when it
// is realized); input stays refused everywhere.
void views_shape_overlay_area(GtkWidget* widget, const std::vector<overlay_rect_t>& cover);

// Runs `paint` on a transparent layer and lays the layer over `cr`, clipped
// to `cover` (in the context's current user units).
void views_paint_over(cairo_t* cr, const std::vector<overlay_rect_t>& cover,
                      const std::function<void(cairo_t*)>& paint);
