// The width a frame needs for a window's title, measured with Pango.
#include <gtk/gtk.h>

#include "desktop/title_width.h"

int32_t title_bar_width(GtkWidget* window, const std::string& title) {
    if (window == nullptr || title.empty()) return title_bar_room;
    PangoLayout* layout = gtk_widget_create_pango_layout(window, title.c_str());
    // Frames draw titles bold: the widest of the usual faces.
    PangoFontDescription* font = pango_font_description_copy(pango_context_get_font_description(pango_layout_get_context(layout)));
    pango_font_description_set_weight(font, PANGO_WEIGHT_BOLD);
    pango_layout_set_font_description(layout, font);
    int width = 0, height = 0;
    pango_layout_get_pixel_size(layout, &width, &height);
    pango_font_description_free(font);
    g_object_unref(layout);
    return static_cast<int32_t>(width) + title_bar_room;
}
