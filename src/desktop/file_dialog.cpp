/*
 * Turns caller options into a file dialog request, posts it to the UI event loop, and there hands
 * it to the current presenter: the one installed by set_file_dialog_presenter, else the GTK one.
 * on_answer maps the presenter's answer onto the caller's callback. The posted task holds the
 * context only weakly, so if the caller drops the returned context before the task runs, no dialog
 * is shown. Once shown, the answer closure keeps the context alive. A mutex guards the replaceable
 * presenter.
 */
#include "desktop/file_dialog.h"

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "foundation/logger.h"
#include "foundation/ui_event_loop.h"

namespace shared {

namespace {

std::string errno_text(int error) { return std::generic_category().message(error); }

std::mutex presenter_mutex;
// Guarded by presenter_mutex. Null means the GTK presenter is used.
std::shared_ptr<file_dialog_presenter_it> current_presenter;  // null: the GTK one

const std::shared_ptr<file_dialog_presenter_it>& gtk_presenter() {
    // A function-local static, so the GTK presenter is made once, on first use, with
    // initialisation that C++ makes thread-safe.
    static const std::shared_ptr<file_dialog_presenter_it> p = make_gtk_file_dialog_presenter();
    return p;
}

std::shared_ptr<file_dialog_presenter_it> current() {
    std::lock_guard<std::mutex> lock(presenter_mutex);
    // Returns an owning copy taken under the lock, so the caller keeps the presenter alive even if
    // it is replaced meanwhile.
    return current_presenter ? current_presenter : gtk_presenter();
}

// The dialog starts in the default folder; a missing one is made first (one
// level, as a new folder in an existing one). Empty when there is no such
// folder to start in (logged; the dialog opens where the system chooses).
std::string prepare_default_folder(const std::string& folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::is_directory(fs::u8path(folder), ec)) return folder;
    // Keeps the error code from the check, or ENOENT when the check set none, for the second log
    // line.
    const int first_error = ec ? ec.value() : ENOENT;
    std::error_code create_ec;
    // create_directory makes one level only, and it returns false when something already exists at
    // the path, so a plain file there is logged too.
    if (fs::create_directory(fs::u8path(folder), create_ec) && !create_ec) return folder;
    lgr_error(lgr_area_ui, "Failed to create directory: %s, mkdir error: %s", folder.c_str(),
              errno_text(create_ec ? create_ec.value() : EEXIST).c_str());
    lgr_error(lgr_area_ui, "open_file_dialog.win32, stat of the default folder failed: %s ignoring for now",
              errno_text(first_error).c_str());
    return std::string();
}

bool has_extension(const std::string& path) {
    // Looks only at the file name, so "a.d/notes" has no extension, while "notes." does, since its
    // extension is ".".
    return !std::filesystem::u8path(path).filename().extension().empty();
}

void on_answer(const std::shared_ptr<file_dialog_cx_t>& cx, const file_dialog_answer_t& answer) {
    const std::string error = errno_text(answer.error);
    // A cancel reaches the callback as false with no paths.
    if (answer.result == file_dialog_result_e::cancelled) {
        cx->call_back(false, {});
        return;
    }
    if (answer.result == file_dialog_result_e::failed) {
        // A failure is logged, and the callback is not called for it.
        lgr_error(lgr_area_ui, "open_file_dialog.win32, gtk_native_dialog_show failed: %s", error.c_str());
        return;
    }
    // For open dialogs, empty paths are logged and skipped. The result is still true, even if the
    // list ends up empty.
    if (cx->open()) {
        std::vector<std::string> paths;
        for (size_t i = 0; i < answer.paths.size(); ++i) {
            if (answer.paths[i].empty()) {
                lgr_error(lgr_area_ui, "open_file_dialog.win32, g_file_get_path failed: %s for index: %u",
                          error.c_str(), static_cast<unsigned>(i));
                continue;
            }
            paths.push_back(answer.paths[i]);
        }
        cx->call_back(true, paths);
        return;
    }
    // A save or folder answer without any path is treated like a cancel.
    if (answer.paths.empty()) {
        cx->call_back(false, {});
        return;
    }
    std::string path = answer.paths.front();
    if (path.empty()) {
        lgr_error(lgr_area_ui, "open_file_dialog.win32, g_file_get_path failed: %s", error.c_str());
        cx->call_back(true, {});
        return;
    }
    const file_dialog_request_t& request = cx->request();
    if (request.action == file_dialog_action_e::save && !request.default_extension.empty() && !has_extension(path))
        path += "." + request.default_extension;
    cx->call_back(true, {path});
}

}  // namespace

file_dialog_presenter_it& file_dialog_presenter() {
    std::lock_guard<std::mutex> lock(presenter_mutex);
    return current_presenter ? *current_presenter : *gtk_presenter();
}

std::shared_ptr<file_dialog_presenter_it> set_file_dialog_presenter(std::shared_ptr<file_dialog_presenter_it> p) {
    std::lock_guard<std::mutex> lock(presenter_mutex);
    // Returns the presenter it replaces, so a scoped setter can restore it. Passing null brings
    // back the GTK presenter.
    std::swap(current_presenter, p);
    return p;
}

file_dialog_cx_t::file_dialog_cx_t(file_dialog_callback_t callback, file_dialog_request_t request, bool open)
    : callback_(std::move(callback)), request_(std::move(request)), open_(open) {}

void file_dialog_cx_t::call_back(bool ok, const std::vector<std::string>& paths) const {
    // An empty callback makes this a no-op.
    if (callback_) callback_(ok, paths);
}

std::shared_ptr<file_dialog_cx_t> file_dialog_show_int(file_dialog_callback_t callback,
                                                       const file_dialog_options_t& options, void* owner, bool open) {
    file_dialog_request_t request;
    request.title = options.title;
    if (options.pick_folders) {
        // A folder is picked alone; file types mean nothing for it.
        request.action = file_dialog_action_e::select_folder;
    } else {
        request.action = open ? file_dialog_action_e::open : file_dialog_action_e::save;
        // Multiple selection is honoured only for open dialogs.
        request.multi_select = open && options.multi_select;
        for (const file_dialog_filter_t& f : options.filters) {
            std::string pattern;
            for (const std::string& e : f.extensions) {
                if (!pattern.empty()) pattern += ';';
                // Extensions {"png", "jpg"} give the pattern "*.png;*.jpg".
                pattern += "*." + e;
            }
            // A type without extensions offers every file.
            request.filters.push_back({f.name, pattern.empty() ? std::string("*") : pattern});
        }
        // The first extension of the first filter becomes the default, and on_answer appends it to
        // saved names that lack one.
        if (!options.filters.empty() && !options.filters.front().extensions.empty())
            request.default_extension = options.filters.front().extensions.front();
    }
    // The folder is checked or created on the calling thread, before the task is posted.
    if (!options.default_folder.empty()) request.folder = prepare_default_folder(options.default_folder);

    auto cx = std::make_shared<file_dialog_cx_t>(std::move(callback), std::move(request), open);
    // Only a weak reference goes into the task, so the returned context alone decides whether the
    // dialog is still wanted.
    std::weak_ptr<file_dialog_cx_t> weak = cx;
    evl::get_ui_event_loop().get_access()->post([weak, owner] {
        std::shared_ptr<file_dialog_cx_t> cx = weak.lock();
        if (!cx) return;
        // The answer holds the context until the callback has returned.
        // Held for the call, in case the presenter is replaced meanwhile.
        const std::shared_ptr<file_dialog_presenter_it> presenter = current();
        presenter->show(cx->request(), owner, [cx](const file_dialog_answer_t& answer) { on_answer(cx, answer); });
    });
    // The caller must hold this context until the posted task runs, or the dialog is skipped.
    return cx;
}

std::shared_ptr<file_dialog_cx_t> open_file_dialog_show(file_dialog_callback_t callback,
                                                        const file_dialog_options_t& options, void* owner) {
    return file_dialog_show_int(std::move(callback), options, owner, true);
}

std::shared_ptr<file_dialog_cx_t> save_file_dialog_show(file_dialog_callback_t callback,
                                                        const file_dialog_options_t& options, void* owner) {
    return file_dialog_show_int(std::move(callback), options, owner, false);
}

}  // namespace shared
