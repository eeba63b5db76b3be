// The GTK widget under every native view: a GtkDrawingArea stacked above
// the page that takes no mouse input, shown and hidden only by its view.
//
// Given a GtkOverlay as parent it becomes one of its overlay children,
// placed by its margins at the top-left corner; any other container simply
// gets it as a child; without a parent it stays unparented. The widget is
// app-paintable, hidden, sized to (width, height) logical units, and its
// window takes no input anywhere, so clicks reach the page below.
//
// Threads: GUI thread, GTK initialised. Returns a widget holding one
// reference of the caller's (drop it with gtk_widget_destroy and
// g_object_unref), or null when GTK could not make one.
#pragma once

typedef struct _GtkWidget GtkWidget;

GtkWidget* views_make_overlay_area(int width, int height, GtkWidget* parent);
