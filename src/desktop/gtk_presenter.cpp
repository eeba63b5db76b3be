#include "desktop/gtk_presenter.h"

#include <gtk/gtk.h>

#include "desktop/title_width.h"

namespace {

GtkMessageType message_type(shared::message_kind_e kind) {
    switch (kind) {
        case shared::message_kind_e::warning: return GTK_MESSAGE_WARNING;
        case shared::message_kind_e::error: return GTK_MESSAGE_ERROR;
        case shared::message_kind_e::question: return GTK_MESSAGE_QUESTION;
        case shared::message_kind_e::info: break;
    }
    return GTK_MESSAGE_INFO;
}

// While it lives, `owner` and `dialog` are a window group of their own, so
// the modal dialog blocks the owner alone; then the owner returns to the
// group it had.
class owner_group_t {
public:
    owner_group_t(GtkWindow* owner, GtkWindow* dialog) : owner_(owner) {
        if (owner_ == nullptr) return;
        g_object_ref(owner_);
        if (gtk_window_has_group(owner_)) previous_ = GTK_WINDOW_GROUP(g_object_ref(gtk_window_get_group(owner_)));
        group_ = gtk_window_group_new();
        gtk_window_group_add_window(group_, owner_);
        gtk_window_group_add_window(group_, dialog);
    }
    ~owner_group_t() {
        if (owner_ == nullptr) return;
        gtk_window_group_remove_window(group_, owner_);
        if (previous_ != nullptr) {
            gtk_window_group_add_window(previous_, owner_);
            g_object_unref(previous_);
        }
        g_object_unref(group_);
        g_object_unref(owner_);
    }
    owner_group_t(const owner_group_t&) = delete;
    owner_group_t& operator=(const owner_group_t&) = delete;

private:
    GtkWindow* owner_;
    GtkWindowGroup* group_ = nullptr;
    GtkWindowGroup* previous_ = nullptr;
};

class gtk_presenter_t final : public shared::presenter_it {
public:
    explicit gtk_presenter_t(std::function<GtkWidget*()> owner) : owner_(std::move(owner)) {}

    void show_message(const std::string& title, const std::string& text, shared::message_kind_e kind) override {
        run_dialog(title, text, message_type(kind), GTK_BUTTONS_OK);
    }
    shared::answer_e ask_yes_no(const std::string& title, const std::string& text, shared::answer_e) override {
        const gint r = run_dialog(title, text, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO);
        return r == GTK_RESPONSE_YES ? shared::answer_e::yes : shared::answer_e::no;
    }

private:
    GtkWindow* owner_window() const {
        GtkWidget* w = owner_ ? owner_() : nullptr;
        return w != nullptr && GTK_IS_WINDOW(w) ? GTK_WINDOW(w) : nullptr;
    }
    // Runs a message dialog, modal to the owner, and returns its response.
    gint run_dialog(const std::string& title, const std::string& text, GtkMessageType type,
                    GtkButtonsType buttons) const {
        GtkWindow* owner = owner_window();
        GtkWidget* dialog = gtk_message_dialog_new(owner, GTK_DIALOG_DESTROY_WITH_PARENT, type, buttons, "%s",
                                                   text.c_str());
        // A box asked without a caption carries its owner's title (the
        // program's name) rather than an empty title bar.
        std::string shown_title = title;
        if (shown_title.empty() && owner != nullptr && gtk_window_get_title(owner) != nullptr)
            shown_title = gtk_window_get_title(owner);
        gtk_window_set_title(GTK_WINDOW(dialog), shown_title.c_str());
        // At least as wide as its title needs: a short text makes a narrow box.
        gtk_window_set_default_size(GTK_WINDOW(dialog), title_bar_width(dialog, shown_title), -1);
        // A reference of our own: the owner may be destroyed, and the
        // dialog with it, while the dialog runs.
        g_object_ref_sink(dialog);
        gint response = GTK_RESPONSE_NONE;
        {
            owner_group_t group(owner, GTK_WINDOW(dialog));
            gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
            response = gtk_dialog_run(GTK_DIALOG(dialog));
            gtk_widget_destroy(dialog);
        }
        g_object_unref(dialog);
        return response;
    }

    std::function<GtkWidget*()> owner_;
};

}  // namespace

std::shared_ptr<shared::presenter_it> make_gtk_presenter(std::function<GtkWidget*()> owner) {
    return std::make_shared<gtk_presenter_t>(std::move(owner));
}
