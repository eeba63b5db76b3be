#include "views/overlay_area.h"

#include <gtk/gtk.h>

GtkWidget* views_make_overlay_area(int width, int height, GtkWidget* parent) {
    GtkWidget* widget = gtk_drawing_area_new();
    if (widget == nullptr) return nullptr;
    g_object_ref_sink(widget);
    gtk_widget_set_app_paintable(widget, TRUE);
    gtk_widget_set_no_show_all(widget, TRUE);  // shown and hidden only by its view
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
    // Clicks go through: the widget's window takes no input anywhere.
    g_signal_connect(widget, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                         cairo_region_t* empty = cairo_region_create();
                         gtk_widget_input_shape_combine_region(w, empty);
                         cairo_region_destroy(empty);
                     }),
                     nullptr);
    return widget;
}
