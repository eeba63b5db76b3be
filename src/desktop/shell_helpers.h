// Shell helpers the pages and native views need: where a page file lies,
// whether a file exists, putting a file on the clipboard, and native views
// drawn as children of a window's overlay.
//
// Paths are UTF-8 text with "/" separators.
#pragma once

#include <string>

// GTK's widget type, named here so that this header needs no GTK header.
typedef struct _GtkWidget GtkWidget;

namespace shared {

// The absolute path of `page` (a relative path such as
// "html/standalone.html") in the program's data folder for the module that
// holds `anchor` (the callers pass the address of one of their own text
// constants): the module's own folder in the build tree, ../share/veltrano
// from it when installed (shared::program_data_folder). Empty when neither
// folder has the pages or the page file is not there. Any thread.
std::string html_page_path(const char* anchor, const std::string& page);

// True when `path` names an existing file (links followed) that is not a
// folder. Any thread.
bool file_exists(const std::string& path);

// Puts the file (or folder) at the absolute `path` on the clipboard as the
// desktop's file managers copy files: "x-special/gnome-copied-files" with
// the copy marker, and "text/uri-list". A path that is not absolute or does
// not exist leaves the clipboard as it was (logged). The clipboard manager,
// when there is one, keeps the data after the program ends. GUI thread,
// GTK initialised.
void copy_file_to_clipboard(const std::string& path);

// Makes `child` (a widget that is not a top-level window) an overlay child
// of `parent`: a GtkOverlay, or a window whose child is one. A child in
// another container is moved; one already in this overlay stays where it
// is. With `click_through`, mouse input passes through the child to what
// lies below it. The overlay holds a reference while the child is
// attached; the caller keeps its own for as long as it uses the child.
// The child is not shown or hidden here. Failures (no overlay, a top-level
// child) are logged and change nothing. GUI thread.
void attach_overlay_child(GtkWidget* parent, GtkWidget* child, bool click_through);

// The child of `container` whose widget name (gtk_widget_set_name) equals
// `name`: first the direct children in order, then, when `deep`, the same
// search inside each child in order, the first find winning. Null when
// nothing matches, when `name` is null or when `container` is no container.
// A widget never named reports its type name ("GtkButton"), so an empty
// name finds only a widget explicitly named "". GUI thread.
GtkWidget* find_child_component(GtkWidget* container, const char* name, bool deep);

// The GtkOverlay that `parent` is, or that a window (any GtkBin) holds as
// its child; null otherwise. GUI thread.
GtkWidget* overlay_container_of(GtkWidget* parent);

// Takes `child` out of the container that holds it; the overlay's
// reference goes, so a child whose caller kept none is destroyed. Nothing
// happens for a child without a container. GUI thread.
void detach_overlay_child(GtkWidget* child);

}  // namespace shared
