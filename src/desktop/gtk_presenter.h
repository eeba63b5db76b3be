// The program's presenter on GTK: message boxes and Yes/No questions as modal
// GTK message dialogs.
//
// Each call runs the dialog's own nested main loop until the user answers,
// so work posted to the GUI thread keeps running meanwhile. The dialog is
// transient for the window `owner` gives at the time of the call (the main
// window) and modal to that window alone: the two share a window group of
// their own while the dialog is up, so the program's other windows (dialog
// pages, video windows) stay usable. Without an owner (none given, or it
// gives null) the dialog has no parent and is modal to every window.
//
// Threads: create and call on the GUI thread, after GTK is initialised.
// Failures: a question closed without an answer (Escape, the window's close
// button) is answered No.
#pragma once

#include <functional>
#include <memory>

#include "foundation/presenter.h"

// GTK's widget type, named here so that this header needs no GTK header.
typedef struct _GtkWidget GtkWidget;

std::shared_ptr<shared::presenter_it> make_gtk_presenter(std::function<GtkWidget*()> owner = {});
