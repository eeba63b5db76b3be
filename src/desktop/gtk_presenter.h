// The program's presenter on GTK: message boxes and Yes/No questions as modal
// GTK message dialogs.
//
// Each call runs the dialog's own nested main loop until the user answers,
// so work posted to the GUI thread keeps running meanwhile. The dialog is
// transient for the active top-level window (or the first visible one).
//
// Threads: create and call on the GUI thread, after GTK is initialised.
// Failures: a question closed without an answer (Escape, the window's close
// button) is answered No.
#pragma once

#include <memory>

#include "foundation/presenter.h"

std::shared_ptr<shared::presenter_it> make_gtk_presenter();
