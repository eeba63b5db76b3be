#include "desktop/gtk_presenter.h"

#include <gtk/gtk.h>

#include "desktop/title_width.h"

namespace {

GtkWindow* dialog_parent() {
    GList* windows = gtk_window_list_toplevels();
    GtkWindow* active = nullptr;
    GtkWindow* visible = nullptr;
    for (GList* it = windows; it != nullptr; it = it->next) {
        auto* w = GTK_WINDOW(it->data);
        if (!gtk_widget_get_visible(GTK_WIDGET(w)) || gtk_window_get_window_type(w) != GTK_WINDOW_TOPLEVEL) continue;
        if (active == nullptr && gtk_window_is_active(w)) active = w;
        if (visible == nullptr) visible = w;
    }
    g_list_free(windows);
    return active != nullptr ? active : visible;
}

GtkMessageType message_type(shared::message_kind_e kind) {
    switch (kind) {
        case shared::message_kind_e::warning: return GTK_MESSAGE_WARNING;
        case shared::message_kind_e::error: return GTK_MESSAGE_ERROR;
        case shared::message_kind_e::question: return GTK_MESSAGE_QUESTION;
        case shared::message_kind_e::info: break;
    }
    return GTK_MESSAGE_INFO;
}

// Runs a modal message dialog and returns its response.
gint run_dialog(const std::string& title, const std::string& text, GtkMessageType type, GtkButtonsType buttons) {
    GtkWidget* dialog = gtk_message_dialog_new(dialog_parent(), GTK_DIALOG_MODAL, type, buttons, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    // At least as wide as its title needs: a short text makes a narrow box.
    gtk_window_set_default_size(GTK_WINDOW(dialog), title_bar_width(dialog, title), -1);
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return response;
}

class gtk_presenter_t final : public shared::presenter_it {
public:
    void show_message(const std::string& title, const std::string& text, shared::message_kind_e kind) override {
        run_dialog(title, text, message_type(kind), GTK_BUTTONS_OK);
    }
    shared::answer_e ask_yes_no(const std::string& title, const std::string& text, shared::answer_e) override {
        const gint r = run_dialog(title, text, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO);
        return r == GTK_RESPONSE_YES ? shared::answer_e::yes : shared::answer_e::no;
    }
};

}  // namespace

std::shared_ptr<shared::presenter_it> make_gtk_presenter() { return std::make_shared<gtk_presenter_t>(); }
