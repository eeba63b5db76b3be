// Look-ups in a popup menu's tree of items.
#include "desktop/popup_menu.h"

// The search goes depth first. A submenu's whole tree is searched before the lines after it, so
// the first match in that order wins.
const popup_menu_item_t* find_popup_menu_item(const popup_menu_t& menu, int32_t id) {
    for (const popup_menu_item_t& i : menu) {
        if (i.kind == popup_menu_item_kind_e::item && i.id == id) return &i;
        if (i.kind == popup_menu_item_kind_e::submenu)
            if (const popup_menu_item_t* inner = find_popup_menu_item(i.submenu, id)) return inner;
    }
    return nullptr;
}

// Only the top level is searched. Separators are skipped, and a submenu line matches by its own
// text.
const popup_menu_item_t* find_popup_menu_line(const popup_menu_t& menu, const std::string& text) {
    for (const popup_menu_item_t& i : menu)
        if (i.kind != popup_menu_item_kind_e::separator && i.text == text) return &i;
    return nullptr;
}
