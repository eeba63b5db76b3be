// File dialogs: one call prepares an open or save dialog at once and shows
// it a moment later, from a task posted to the GUI-thread event loop after
// the caller has returned. The chosen paths come back as UTF-8 texts
// through a callback.
//
// The dialog itself is shown by the current file dialog presenter: the GTK
// one (GtkFileChooserNative) in the program, a scripted one in tests.
//
// Threads: GUI thread only (preparing, showing and the callback).
// Failures: logged under the ui area. An empty result means preparing
// failed and the callback will never be called; a dialog that cannot be
// shown is logged and calls nothing back; a cancelled one calls back
// (false, no paths).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace shared {

struct file_dialog_filter_t {
    std::string name;                     // "Audio Files"
    std::vector<std::string> extensions;  // without dot or wildcard: "wav"
};

struct file_dialog_options_t {
    std::string title;           // the system's title when empty
    std::string default_folder;  // made when missing; none when empty
    bool pick_folders = false;   // choose a folder instead of files
    bool multi_select = false;   // allow several files
    std::vector<file_dialog_filter_t> filters;
};

// ok is false when the user cancelled or no result could be taken.
using file_dialog_callback_t = std::function<void(bool ok, const std::vector<std::string>& paths)>;

enum class file_dialog_action_e { open, save, select_folder };

// What a presenter is asked to show.
struct file_dialog_request_t {
    struct filter_t {
        std::string name;
        std::string pattern;  // "*.wav;*.aif"; "*" for a filter without extensions
    };
    file_dialog_action_e action = file_dialog_action_e::open;
    std::string title;
    std::string folder;  // an existing folder to start in, or empty
    bool multi_select = false;
    std::vector<filter_t> filters;  // the first one is selected
    std::string default_extension;  // appended to a saved name without one
};

enum class file_dialog_result_e { accepted, cancelled, failed };

struct file_dialog_answer_t {
    file_dialog_result_e result = file_dialog_result_e::cancelled;
    // The chosen items' paths in the dialog's order; an empty text stands
    // for an item that has no local path.
    std::vector<std::string> paths;
    int error = 0;  // what failed, an errno value, for the log
};

class file_dialog_presenter_it {
public:
    virtual ~file_dialog_presenter_it() = default;
    // Shows the dialog over `owner` (a GtkWindow, or null) and calls `done`
    // exactly once with the answer, possibly before returning.
    virtual void show(const file_dialog_request_t& request, void* owner,
                      std::function<void(const file_dialog_answer_t&)> done) = 0;
};

// The current presenter; the GTK one unless replaced. Never null.
file_dialog_presenter_it& file_dialog_presenter();
// Replaces the current presenter; nullptr restores the GTK one. Returns the
// previous one (nullptr when it was the GTK one).
std::shared_ptr<file_dialog_presenter_it> set_file_dialog_presenter(std::shared_ptr<file_dialog_presenter_it> p);
// The GTK presenter: a GtkFileChooserNative, modal over the owner. Without
// a display it answers failed.
std::shared_ptr<file_dialog_presenter_it> make_gtk_file_dialog_presenter();

// One pending dialog. The caller holds the only strong reference; the
// queued show task holds a weak one and shows nothing once the context is
// gone. From the moment the dialog is shown until its callback has
// returned, the dialog holds the context itself. Destroying the context
// releases the callback.
class file_dialog_cx_t {
public:
    file_dialog_cx_t(file_dialog_callback_t callback, file_dialog_request_t request, bool open);
    const file_dialog_request_t& request() const noexcept { return request_; }
    bool open() const noexcept { return open_; }
    // Calls the callback (GUI thread).
    void call_back(bool ok, const std::vector<std::string>& paths) const;

private:
    file_dialog_callback_t callback_;
    file_dialog_request_t request_;
    bool open_;
};

// Prepares an open dialog (open true) or a save dialog and queues it to be
// shown over `owner`. Empty when preparing failed.
std::shared_ptr<file_dialog_cx_t> file_dialog_show_int(file_dialog_callback_t callback,
                                                       const file_dialog_options_t& options, void* owner, bool open);
std::shared_ptr<file_dialog_cx_t> open_file_dialog_show(file_dialog_callback_t callback,
                                                        const file_dialog_options_t& options, void* owner);
std::shared_ptr<file_dialog_cx_t> save_file_dialog_show(file_dialog_callback_t callback,
                                                        const file_dialog_options_t& options, void* owner);

}  // namespace shared
