// File dialogs on GtkFileChooserNative (the desktop portal when GTK uses
// one, GTK's own chooser otherwise).
#include <gtk/gtk.h>

#include <cerrno>
#include <system_error>

#include "desktop/file_dialog.h"
#include "foundation/logger.h"

namespace shared {

namespace {

// File name patterns match regardless of case, as users name their files
// "TAKE1.WAV" as often as "take1.wav".
std::string case_insensitive_glob(const std::string& pattern) {
    // Each ASCII letter becomes a bracket pair of its lower and upper case, and any other
    // character passes through unchanged, so "*.wav" becomes "*.[wW][aA][vV]".
    std::string glob;
    for (const char c : pattern) {
        if (g_ascii_isalpha(c)) {
            glob += '[';
            glob += g_ascii_tolower(c);
            glob += g_ascii_toupper(c);
            glob += ']';
        } else {
            glob += c;
        }
    }
    return glob;
}

// Splits the pattern at ';' and adds each non-empty piece as its own case-insensitive glob:
// "*.wav;;*.aif" adds two patterns, and an empty pattern adds none, so the filter matches nothing.
GtkFileFilter* make_filter(const file_dialog_request_t::filter_t& f) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    size_t start = 0;
    // The `<=` lets the piece after the last ';' be taken, or the whole pattern when it has no
    // ';'. After that piece, start moves one past the size, which ends the loop.
    while (start <= f.pattern.size()) {
        size_t end = f.pattern.find(';', start);
        if (end == std::string::npos) end = f.pattern.size();
        const std::string one = f.pattern.substr(start, end - start);
        if (!one.empty()) gtk_file_filter_add_pattern(filter, case_insensitive_glob(one).c_str());
        start = end + 1;
    }
    return filter;
}

// Holds the completion on the heap so it can travel as the signal's user data; on_response deletes
// it.
struct pending_t {
    std::function<void(const file_dialog_answer_t&)> done;
};

// Turns the dialog's response into an answer: only GTK_RESPONSE_ACCEPT counts as accepted, and any
// other response (Escape, closing the window) counts as cancelled.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<pending_t*>(data);
    file_dialog_answer_t answer;
    if (response == GTK_RESPONSE_ACCEPT) {
        answer.result = file_dialog_result_e::accepted;
        // The returned list holds a reference to each GFile, and g_slist_free_full below releases
        // them together with the list.
        GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
        for (GSList* it = files; it != nullptr; it = it->next) {
            // A remote location has no local path: an empty text.
            gchar* path = g_file_get_path(G_FILE(it->data));
            answer.paths.emplace_back(path != nullptr ? path : "");
            g_free(path);
        }
        g_slist_free_full(files, g_object_unref);
        if (!answer.paths.empty() && answer.paths.back().empty()) answer.error = ENOENT;
    } else {
        answer.result = file_dialog_result_e::cancelled;
    }
    // The callback is moved out first and called last, after the handler is gone and the dialog
    // and its holder are freed, so a callback that opens another dialog finds nothing of this one
    // left.
    auto done = std::move(pending->done);
    g_signal_handlers_disconnect_by_data(dialog, data);
    delete pending;
    gtk_native_dialog_destroy(dialog);
    g_object_unref(dialog);
    done(answer);
}

class gtk_file_dialog_presenter_t final : public file_dialog_presenter_it {
public:
    // Builds the chooser from the request and returns at once; done runs later from on_response,
    // or right here with failed and ENODEV when there is no default display.
    void show(const file_dialog_request_t& request, void* owner,
              std::function<void(const file_dialog_answer_t&)> done) override {
        if (gdk_display_get_default() == nullptr) {
            file_dialog_answer_t answer;
            answer.result = file_dialog_result_e::failed;
            answer.error = ENODEV;
            done(answer);
            return;
        }
        GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
        if (request.action == file_dialog_action_e::save) action = GTK_FILE_CHOOSER_ACTION_SAVE;
        if (request.action == file_dialog_action_e::select_folder) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
        auto* widget = static_cast<GtkWidget*>(owner);
        // Only a GtkWindow becomes the parent; a null owner or any other widget leaves the dialog
        // without one.
        GtkWindow* parent = widget != nullptr && GTK_IS_WINDOW(widget) ? GTK_WINDOW(widget) : nullptr;

        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            request.title.empty() ? nullptr : request.title.c_str(), parent, action, nullptr, nullptr);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_local_only(chooser, TRUE);
        gtk_file_chooser_set_select_multiple(chooser, request.multi_select ? TRUE : FALSE);
        if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        // Creating folders is offered for save and select_folder, never for open.
        if (action != GTK_FILE_CHOOSER_ACTION_OPEN) gtk_file_chooser_set_create_folders(chooser, TRUE);

        for (size_t i = 0; i < request.filters.size(); ++i) {
            GtkFileFilter* filter = make_filter(request.filters[i]);
            gtk_file_chooser_add_filter(chooser, filter);
            // The first filter is also made current, so the dialog starts with it selected.
            if (i == 0) gtk_file_chooser_set_filter(chooser, filter);
        }
        // A folder that cannot be set is only logged; the dialog still opens.
        if (!request.folder.empty() && !gtk_file_chooser_set_current_folder(chooser, request.folder.c_str()))
            lgr_error(lgr_area_ui,
                      "open_file_dialog.win32, gtk_file_chooser_set_current_folder failed: %s ignoring for now",
                      std::generic_category().message(ENOENT).c_str());

        // The holder passes to on_response. The reference from gtk_file_chooser_native_new keeps
        // the dialog alive while it is shown, until on_response unrefs it.
        g_signal_connect(dialog, "response", G_CALLBACK(&on_response), new pending_t{std::move(done)});
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    }
};

}  // namespace

std::shared_ptr<file_dialog_presenter_it> make_gtk_file_dialog_presenter() {
    return std::make_shared<gtk_file_dialog_presenter_t>();
}

}  // namespace shared
