// The messages that a top-level window's hook sees.
//
// GTK has no window procedure; the overlay composition turns the GTK events
// of its window into these few messages and hands each to its hook first:
//   size          "size-allocate": the new client size; 0 × 0 while the
//                 window is minimised ("window-state-event")
//   close         "delete-event": the user asks to close the window
//   destroy       "destroy": the window is going away (the last message)
//   min_max_info  the window asks for its minimum size (at creation and when
//                 its scale factor changes)
//   power         a system suspend or resume notice
// Sizes are in physical pixels; `dpi` is the window's DPI (96 × its scale
// factor) when the message was made.
#pragma once

#include <cstdint>

#include "desktop/suspend_resume_listener.h"

// GTK's widget type, named here so that this header needs no GTK header.
typedef struct _GtkWidget GtkWidget;

// A top-level window's handle: its GtkWindow.
using native_window_t = GtkWidget*;

enum class window_message_e { size, close, destroy, min_max_info, power };

struct window_message_t {
    window_message_e kind = window_message_e::size;
    uint32_t dpi = 96;
    // size: the client size. min_max_info: the hook writes the minimum client
    // size here (0 leaves that axis without a minimum).
    int32_t width = 0;
    int32_t height = 0;
    // power: what happened.
    power_event_e power = power_event_e::suspend;
};
