/*
 * Follows logind's PrepareForSleep signal on a D-Bus connection and turns each notice into a power
 * event for the callback. The public class owns only an impl, which is created in its constructor
 * and destroyed with it. The impl opens the connection and subscribes with itself as user data. It
 * unsubscribes before it drops the connection, so on_signal never receives a destroyed impl.
 */
#include "desktop/suspend_resume_listener.h"

#include <gio/gio.h>

#include "foundation/logger.h"

namespace {

// The subscription matches only this sender, object path and interface.
constexpr const char* login1_name = "org.freedesktop.login1";
constexpr const char* login1_path = "/org/freedesktop/login1";
constexpr const char* login1_manager = "org.freedesktop.login1.Manager";

}  // namespace

class suspend_resume_listener_impl_t {
public:
    // An empty address uses the shared system bus. Any other address opens a private connection
    // that authenticates as a client and registers as a message bus connection, which it must do
    // to receive signals.
    suspend_resume_listener_impl_t(suspend_resume_listener_t::callback_t cb, const std::string& address)
        : callback_(std::move(cb)) {
        GError* err = nullptr;
        if (address.empty()) {
            connection_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
        } else {
            connection_ = g_dbus_connection_new_for_address_sync(
                address.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &err);
        }
        // On failure subscription_ stays 0, so subscribed() is false and the destructor does
        // nothing.
        if (connection_ == nullptr) {
            lgr_message(lgr_area_info, "suspend_resume_listener_t::suspend_resume_listener_t - no system bus, "
                        "suspend and resume are not followed: %s", err != nullptr ? err->message : "unknown error");
            if (err != nullptr) g_error_free(err);
            return;
        }
        // The returned id is nonzero on success. No free function is passed, because the impl
        // unsubscribes before it is destroyed.
        subscription_ = g_dbus_connection_signal_subscribe(connection_, login1_name, login1_manager,
                                                           "PrepareForSleep", login1_path, nullptr,
                                                           G_DBUS_SIGNAL_FLAGS_NONE, &on_signal, this, nullptr);
    }

    ~suspend_resume_listener_impl_t() {
        if (connection_ == nullptr) return;
        if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(connection_, subscription_);
        g_object_unref(connection_);
    }

    bool subscribed() const noexcept { return subscription_ != 0; }

private:
    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer self) {
        // Arguments other than a single boolean are logged and dropped.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) {
            lgr_error(lgr_area_info, "suspend_resume_listener_t::on_signal - PrepareForSleep with arguments %s "
                      "ignored", g_variant_get_type_string(parameters));
            return;
        }
        gboolean going_to_sleep = FALSE;
        g_variant_get(parameters, "(b)", &going_to_sleep);
        auto* impl = static_cast<suspend_resume_listener_impl_t*>(self);
        // true maps to suspend and false to resume_automatic; resume_suspend is never produced
        // here. With an empty callback the signal is ignored.
        if (impl->callback_)
            impl->callback_(going_to_sleep ? power_event_e::suspend : power_event_e::resume_automatic);
    }

    suspend_resume_listener_t::callback_t callback_;
    GDBusConnection* connection_ = nullptr;
    guint subscription_ = 0;
};

// The impl is always created, so impl_ is never null when subscribed() uses it.
suspend_resume_listener_t::suspend_resume_listener_t(callback_t callback, const std::string& bus_address)
    : impl_(std::make_unique<suspend_resume_listener_impl_t>(std::move(callback), bus_address)) {}

suspend_resume_listener_t::~suspend_resume_listener_t() = default;

bool suspend_resume_listener_t::subscribed() const noexcept { return impl_->subscribed(); }
