// Native popup menus: a menu is described as a tree of items, shown at the
// pointer over the main window, and the chosen item's id comes back. The
// caller waits for the choice; the GUI thread's loop keeps running
// meanwhile (pages, timers and queued work go on during the menu).
//
// The program's presenter is GTK's (`make_gtk_popup_menu_presenter`): a
// GtkMenu placed at the pointer with gtk_menu_popup_at_rect, and a nested
// GMainLoop until the menu's "deactivate". Tests use
// fake_popup_menu_presenter_t (desktop/fake_popup_menu.h), which records the
// menus and answers from a script.
//
// Threads: GUI thread only (GTK initialised). Failures: a menu that cannot
// be shown (no display, no window to show it over, the pointer grab
// refused) is logged in the ui area and answers 0, as a cancelled menu
// does; nothing throws.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;

enum class popup_menu_item_kind_e { item, separator, submenu };

// One line of a menu. Ids are the caller's: any value but 0 (0 is the
// answer of a cancelled menu), negative ids included. A submenu line has
// no id of its own; choosing in its submenu answers the inner item's id.
struct popup_menu_item_t {
    popup_menu_item_kind_e kind = popup_menu_item_kind_e::item;
    int32_t id = 0;
    std::string text;  // UTF-8
    bool checked = false;
    bool disabled = false;
    // A choice among others shows its mark (a check box when unchecked, as
    // themes draw one); a plain action has none.
    bool checkable = true;
    std::vector<popup_menu_item_t> submenu;  // submenu lines only; may be empty

    static popup_menu_item_t make_item(int32_t id, std::string text, bool checked = false, bool disabled = false) {
        popup_menu_item_t i;
        i.id = id;
        i.text = std::move(text);
        i.checked = checked;
        i.disabled = disabled;
        return i;
    }
    // A command line: no mark, never checked.
    static popup_menu_item_t make_action(int32_t id, std::string text, bool disabled = false) {
        popup_menu_item_t i = make_item(id, std::move(text), false, disabled);
        i.checkable = false;
        return i;
    }
    static popup_menu_item_t make_separator() {
        popup_menu_item_t i;
        i.kind = popup_menu_item_kind_e::separator;
        return i;
    }
    static popup_menu_item_t make_submenu(std::string text, std::vector<popup_menu_item_t> items,
                                          bool checked = false, bool disabled = false) {
        popup_menu_item_t i;
        i.kind = popup_menu_item_kind_e::submenu;
        i.text = std::move(text);
        i.checked = checked;
        i.disabled = disabled;
        i.submenu = std::move(items);
        return i;
    }
};

using popup_menu_t = std::vector<popup_menu_item_t>;

// The item with `id` anywhere in the tree (submenus searched depth first);
// null when none.
const popup_menu_item_t* find_popup_menu_item(const popup_menu_t& menu, int32_t id);
// The line whose text is `text` among `menu`'s own lines (not inside
// submenus); null when none.
const popup_menu_item_t* find_popup_menu_line(const popup_menu_t& menu, const std::string& text);

class popup_menu_presenter_it {
public:
    virtual ~popup_menu_presenter_it() = default;
    // Shows `menu` at the pointer over the window holding `owner` (any
    // widget of the main window; null: the first visible top-level window)
    // and returns when the menu closes: the chosen item's id, or 0 when the
    // menu was cancelled (Escape, a click outside) or could not be shown.
    // Disabled items and submenu lines cannot be chosen.
    virtual int32_t show(const popup_menu_t& menu, GtkWidget* owner) = 0;
};

std::shared_ptr<popup_menu_presenter_it> make_gtk_popup_menu_presenter();
