/*
 * Builds the click-through drawing area that native views sit on, and does the two things views
 * then need from it: giving its window a bounding shape from a list of rectangles, and laying a
 * view's paint over the page inside that same cover.
 */
#include "views/overlay_area.h"

#include <gtk/gtk.h>

namespace {

// Rectangles with no width or height are skipped, so an empty cover gives an empty region; the
// caller destroys the region.
cairo_region_t* region_of(const std::vector<overlay_rect_t>& cover) {
    cairo_region_t* region = cairo_region_create();
    for (const overlay_rect_t& r : cover) {
        if (r.width <= 0 || r.height <= 0) continue;
        const cairo_rectangle_int_t c{r.x, r.y, r.width, r.height};
        cairo_region_union_rectangle(region, &c);
    }
    return region;
}

}  // namespace

GtkWidget* views_make_overlay_area(int width, int height, GtkWidget* parent) {
    GtkWidget* widget = gtk_drawing_area_new();
    if (widget == nullptr) return nullptr;
    // Turns the floating reference into the caller's own, so the widget outlives removal from its
    // container until the caller unrefs it.
    g_object_ref_sink(widget);
    gtk_widget_set_app_paintable(widget, TRUE);
    gtk_widget_set_no_show_all(widget, TRUE);  // shown and hidden only by its view
    // Start alignment keeps the requested size instead of stretching over the overlay, so the
    // margins alone place the widget.
    gtk_widget_set_halign(widget, GTK_ALIGN_START);
    gtk_widget_set_valign(widget, GTK_ALIGN_START);
    gtk_widget_set_size_request(widget, width, height);
    if (parent != nullptr) {
        if (GTK_IS_OVERLAY(parent)) {
            gtk_overlay_add_overlay(GTK_OVERLAY(parent), widget);
            gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(parent), widget, TRUE);
        } else if (GTK_IS_CONTAINER(parent)) {
            gtk_container_add(GTK_CONTAINER(parent), widget);
        }
    }
    // Clicks go through: the widget's window takes no input anywhere (GTK
    // applies the shape when the window is made).
    cairo_region_t* empty = cairo_region_create();
    gtk_widget_input_shape_combine_region(widget, empty);
    cairo_region_destroy(empty);
    return widget;
}

void views_shape_overlay_area(GtkWidget* widget, const std::vector<overlay_rect_t>& cover) {
    if (widget == nullptr) return;
    cairo_region_t* region = region_of(cover);
    gtk_widget_shape_combine_region(widget, region);
    cairo_region_destroy(region);
}

void views_paint_over(cairo_t* cr, const std::vector<overlay_rect_t>& cover,
                      const std::function<void(cairo_t*)>& paint) {
    if (cr == nullptr) return;
    cairo_save(cr);
    for (const overlay_rect_t& r : cover)
        if (r.width > 0 && r.height > 0) cairo_rectangle(cr, r.x, r.y, r.width, r.height);
    // With no usable rectangle the clip is empty, its extents below are zero, and `paint` never
    // runs.
    cairo_clip(cr);
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
    if (x2 > x1 && y2 > y1) {
        // The group starts transparent, so a clear inside `paint` only clears the group; OVER then
        // blends it onto what `cr` already holds.
        cairo_push_group(cr);
        paint(cr);
        cairo_pop_group_to_source(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        cairo_paint(cr);
    }
    cairo_restore(cr);
}
