// The native popup menus of the pages' buttons.
#include "gui/standalone_gui.h"
#include "webview/overlay_composition.h"

int32_t standalone_gui_t::show_popup_menu(const popup_menu_t& menu) {
    return setup_.menus->show(menu, overlay.get_hwnd());
}
