// Modal questions and message boxes, behind one injectable presenter.
//
// Every message box and yes/no question of the program goes through the
// current presenter. The program installs a GTK presenter once a display
// exists; until then (and in headless runs) the default presenter writes the
// box to the standard error stream and answers a question with its default.
// Tests install a recording presenter that answers from a script, so nothing
// ever blocks a headless run.
//
// Threads: GUI thread only (a presenter may run a nested main loop).
#pragma once

#include <memory>
#include <string>

namespace shared {

enum class message_kind_e { info, warning, error, question };
enum class answer_e { ok, yes, no, cancel };

class presenter_it {
public:
    virtual ~presenter_it() = default;
    // Shows a message box with an OK button and waits until it is closed.
    virtual void show_message(const std::string& title, const std::string& text, message_kind_e kind) = 0;
    // Asks a Yes/No question; returns answer_e::yes or answer_e::no.
    // `default_answer` is what a presenter that cannot ask returns.
    virtual answer_e ask_yes_no(const std::string& title, const std::string& text, answer_e default_answer) = 0;
};

// The current presenter; never null.
presenter_it& presenter();
// Replaces the current presenter; nullptr restores the standard-error one.
// Returns the previous one (nullptr when it was the default).
std::shared_ptr<presenter_it> set_presenter(std::shared_ptr<presenter_it> p);

}  // namespace shared
