// The width a top-level window needs for its frame to show its title whole.
// GUI thread only.
#pragma once

#include <cstdint>
#include <string>

typedef struct _GtkWidget GtkWidget;

// Room beside the title for the frame's buttons and margins (logical px).
constexpr int32_t title_bar_room = 112;

// The title's width in the bold face of `window`'s font, plus
// title_bar_room; title_bar_room when `window` is null or the title empty.
int32_t title_bar_width(GtkWidget* window, const std::string& title);
