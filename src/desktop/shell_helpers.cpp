/*
 * Implements the shell helpers over GTK and POSIX stat. Copying a file stores its file URI as a
 * heap string that the clipboard owns: clipboard_get renders it for each target a paste asks for,
 * and clipboard_clear frees it when GTK lets go of it. Overlay attachment finds the overlay
 * through overlay_container_of, which overlay_of casts, then reparents the child and sets how
 * input passes through it. Page lookup joins the program data folder with the page and checks the
 * result with file_exists.
 */
#include "desktop/shell_helpers.h"

#include <gtk/gtk.h>
#include <sys/stat.h>

#include <cstring>

#include "foundation/logger.h"
#include "foundation/process_helpers.h"

namespace shared {

namespace {

// These values are the info numbers in the target table of copy_file_to_clipboard; GTK hands the
// matching one back to clipboard_get.
enum clipboard_target_e : guint { target_copied_files, target_uri_list };

// GTK calls this each time a paste requests one of the targets; owner is the string given to
// gtk_clipboard_set_with_data. For a URI u, the copied-files target gets "copy\n" followed by u,
// and the uri-list target gets u followed by "\r\n", since uri-list lines end in CRLF. Format 8
// means the data is plain bytes.
void clipboard_get(GtkClipboard*, GtkSelectionData* data, guint info, gpointer owner) {
    const std::string& uri = *static_cast<const std::string*>(owner);
    // The marker line tells a file manager's paste to copy, not move.
    const std::string text = info == target_copied_files ? "copy\n" + uri : uri + "\r\n";
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                           reinterpret_cast<const guchar*>(text.data()), static_cast<gint>(text.size()));
}

// Frees the owner string once GTK no longer needs it, which includes the moment another owner
// takes the clipboard.
void clipboard_clear(GtkClipboard*, gpointer owner) { delete static_cast<std::string*>(owner); }

GtkOverlay* overlay_of(GtkWidget* parent) {
    GtkWidget* overlay = overlay_container_of(parent);
    return overlay != nullptr ? GTK_OVERLAY(overlay) : nullptr;
}

}  // namespace

// Looks only at the widget itself and one level down through a GtkBin's child; an overlay nested
// deeper is not found.
GtkWidget* overlay_container_of(GtkWidget* parent) {
    if (parent == nullptr || !GTK_IS_WIDGET(parent)) return nullptr;
    if (GTK_IS_OVERLAY(parent)) return parent;
    if (GTK_IS_BIN(parent)) {
        GtkWidget* inner = gtk_bin_get_child(GTK_BIN(parent));
        if (inner != nullptr && GTK_IS_OVERLAY(inner)) return inner;
    }
    return nullptr;
}

// The recursive call finishes each child's whole subtree before it moves on to the next child. A
// match two levels under the first child therefore wins over a match two levels under the second
// child. Children that are not containers return null at once.
GtkWidget* find_child_component(GtkWidget* container, const char* name, bool deep) {
    if (container == nullptr || name == nullptr || !GTK_IS_CONTAINER(container)) return nullptr;
    // This list belongs to the caller. It is freed below on every path, because neither loop
    // returns early.
    GList* children = gtk_container_get_children(GTK_CONTAINER(container));
    GtkWidget* found = nullptr;
    for (GList* c = children; c != nullptr && found == nullptr; c = c->next) {
        GtkWidget* child = GTK_WIDGET(c->data);
        if (std::strcmp(gtk_widget_get_name(child), name) == 0) found = child;
    }
    for (GList* c = children; deep && c != nullptr && found == nullptr; c = c->next)
        found = find_child_component(GTK_WIDGET(c->data), name, true);
    g_list_free(children);
    return found;
}

// With a data folder F and page "html/a.html", the candidate is "F/html/a.html". The result is
// empty when F is empty or the file is absent.
std::string html_page_path(const char* anchor, const std::string& page) {
    const std::string folder = program_data_folder(anchor);
    if (folder.empty()) return std::string();
    const std::string candidate = folder + "/" + page;
    return file_exists(candidate) ? candidate : std::string();
}

// Links are followed, so a broken link gives false. An empty path stops before stat is called.
bool file_exists(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

void copy_file_to_clipboard(const std::string& path) {
    struct stat st {};
    // Relative paths are rejected before stat is called. stat also succeeds for folders, so a
    // folder can be copied as well.
    if (!g_path_is_absolute(path.c_str()) || stat(path.c_str(), &st) != 0) {
        lgr_error(lgr_area_ui, "shell_helpers, copy_file_to_clipboard - no such file: %s", path.c_str());
        return;
    }
    GError* error = nullptr;
    // The URI is a GLib string that is freed on every path below.
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (uri == nullptr) {
        lgr_error(lgr_area_ui, "shell_helpers, copy_file_to_clipboard - cannot make a URI of %s: %s", path.c_str(),
                  error != nullptr ? error->message : "");
        g_clear_error(&error);
        return;
    }
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) {
        lgr_error(lgr_area_ui, "shell_helpers, copy_file_to_clipboard - no display");
        g_free(uri);
        return;
    }
    // Each entry's info field is the enum value that clipboard_get tells apart. The const_cast is
    // needed because GtkTargetEntry's target field is not const.
    static const GtkTargetEntry targets[] = {
        {const_cast<gchar*>("x-special/gnome-copied-files"), 0, target_copied_files},
        {const_cast<gchar*>("text/uri-list"), 0, target_uri_list},
    };
    // The heap copy lives as long as the clipboard owns it; the GLib string can go at once.
    auto* owner = new std::string(uri);
    g_free(uri);
    GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    // When this returns FALSE, the callbacks are not kept, so the string must be freed here.
    if (!gtk_clipboard_set_with_data(clipboard, targets, G_N_ELEMENTS(targets), &clipboard_get, &clipboard_clear,
                                     owner)) {
        delete owner;
        lgr_error(lgr_area_ui, "shell_helpers, copy_file_to_clipboard - the clipboard refused %s", path.c_str());
        return;
    }
    // Hand the data to the clipboard manager, when one runs, so that it
    // outlives the program.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    gtk_clipboard_store(clipboard);
}

// overlay_of also gives null when parent is null or not a widget, so one check covers both cases.
void attach_overlay_child(GtkWidget* parent, GtkWidget* child, bool click_through) {
    GtkOverlay* overlay = overlay_of(parent);
    if (overlay == nullptr || child == nullptr || !GTK_IS_WIDGET(child) || GTK_IS_WINDOW(child)) {
        lgr_error(lgr_area_ui, "shell_helpers, attach_overlay_child - no overlay to attach to, or not a child widget");
        return;
    }
    // A child already in this overlay is left in place, which keeps its stacking position among
    // the overlay children.
    GtkWidget* old = gtk_widget_get_parent(child);
    if (old != GTK_WIDGET(overlay)) {
        // The extra reference keeps the child alive between removing it from the old container and
        // adding it to the overlay. The overlay then holds its own reference, and the unref gives
        // the count back to the caller.
        g_object_ref(child);
        if (old != nullptr && GTK_IS_CONTAINER(old)) gtk_container_remove(GTK_CONTAINER(old), child);
        gtk_overlay_add_overlay(overlay, child);
        g_object_unref(child);
    }
    // This also runs for a child that was already attached, so a second call can switch
    // click_through either way.
    gtk_overlay_set_overlay_pass_through(overlay, child, click_through ? TRUE : FALSE);
    // The overlay passes through only what its child does not take itself;
    // a child with a window of its own (a drawing area) would still take
    // the clicks it listens for, so its input shape is emptied as well.
    if (gtk_widget_get_has_window(child)) {
        // An empty region lets no point of the child's window take input. Passing null restores
        // the full default shape, so turning click_through off undoes an earlier empty shape.
        cairo_region_t* none = click_through ? cairo_region_create() : nullptr;
        gtk_widget_input_shape_combine_region(child, none);
        if (none != nullptr) cairo_region_destroy(none);
    }
}

// Removing the child drops the container's reference to it, which destroys a child that has no
// other reference.
void detach_overlay_child(GtkWidget* child) {
    if (child == nullptr || !GTK_IS_WIDGET(child)) return;
    GtkWidget* parent = gtk_widget_get_parent(child);
    if (parent != nullptr && GTK_IS_CONTAINER(parent)) gtk_container_remove(GTK_CONTAINER(parent), child);
}

}  // namespace shared
