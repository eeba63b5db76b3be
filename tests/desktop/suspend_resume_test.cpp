// logind's PrepareForSleep signal on a private bus becomes suspend and
// resume events; without a bus nothing is subscribed.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "desktop/suspend_resume_listener.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/xvfb_display.h"

namespace {

// A message bus of our own, on a socket in a temporary folder.
class private_bus_t {
public:
    private_bus_t() {
        test::child_spec_t spec;
        spec.argv = {"dbus-daemon", "--session", "--nofork", "--print-address=1", "--address=unix:path=" + dir_.file("bus")};
        spec.pipe_stdout = true;
        bus_ = std::make_unique<test::child_process_t>(spec);
        if (bus_->started()) address_ = test::read_line(bus_->stdout_fd());
    }

    const std::string& address() const { return address_; }

private:
    test::temp_dir_t dir_;
    std::unique_ptr<test::child_process_t> bus_;
    std::string address_;
};

// Plays logind: owns its name on the bus and emits PrepareForSleep.
class fake_logind_t {
public:
    explicit fake_logind_t(const std::string& address) {
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (connection_ == nullptr) return;
        GVariant* r = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.login1", 0u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                  nullptr);
        if (r != nullptr) {
            guint32 reply = 0;
            g_variant_get(r, "(u)", &reply);
            owns_name_ = reply == 1;
            g_variant_unref(r);
        }
    }
    ~fake_logind_t() {
        if (connection_ != nullptr) g_object_unref(connection_);
    }
    bool ready() const { return connection_ != nullptr && owns_name_; }

    void emit(const char* member, GVariant* args) {
        g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                      member, args, nullptr);
        g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    }

private:
    GDBusConnection* connection_ = nullptr;
    bool owns_name_ = false;
};

// Runs the default main context until `n` events arrived or 10 s passed.
bool wait_for_events(const std::vector<power_event_e>& events, size_t n) {
    return test::poll_until([&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return events.size() >= n;
    });
}

// The bus installs the listener's match rule on its own time; until a signal
// made it through, emitted ones may be dropped. Sends suspends until one
// arrives, then one resume, which comes after every suspend still in flight.
bool until_subscription_works(std::vector<power_event_e>& events, fake_logind_t& logind) {
    const bool got = test::poll_until([&] {
        logind.emit("PrepareForSleep", g_variant_new("(b)", TRUE));
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return !events.empty();
    });
    logind.emit("PrepareForSleep", g_variant_new("(b)", FALSE));
    const bool done = got && test::poll_until([&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return events.back() == power_event_e::resume_automatic;
    });
    events.clear();
    return done;
}

TEST(suspend_resume_listener, prepare_for_sleep_becomes_suspend_then_resume) {
    private_bus_t bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    std::vector<power_event_e> events;
    suspend_resume_listener_t listener([&](power_event_e e) { events.push_back(e); }, bus.address());
    ASSERT_TRUE(listener.subscribed());

    fake_logind_t logind(bus.address());
    ASSERT_TRUE(logind.ready());
    ASSERT_TRUE(until_subscription_works(events, logind));
    // A signal of another shape is ignored; the next one still arrives.
    logind.emit("PrepareForSleep", g_variant_new("(s)", "true"));
    logind.emit("PrepareForShutdown", g_variant_new("(b)", TRUE));
    logind.emit("PrepareForSleep", g_variant_new("(b)", TRUE));
    logind.emit("PrepareForSleep", g_variant_new("(b)", FALSE));
    ASSERT_TRUE(wait_for_events(events, 2));
    EXPECT_EQ(events, (std::vector<power_event_e>{power_event_e::suspend, power_event_e::resume_automatic}));
}

TEST(suspend_resume_listener, no_callback_after_destruction) {
    private_bus_t bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    std::vector<power_event_e> events;
    fake_logind_t logind(bus.address());
    ASSERT_TRUE(logind.ready());
    {
        suspend_resume_listener_t listener([&](power_event_e e) { events.push_back(e); }, bus.address());
        ASSERT_TRUE(listener.subscribed());
        ASSERT_TRUE(until_subscription_works(events, logind));
        logind.emit("PrepareForSleep", g_variant_new("(b)", TRUE));
        ASSERT_TRUE(wait_for_events(events, 1));
        // Sent but not yet dispatched when the listener goes.
        logind.emit("PrepareForSleep", g_variant_new("(b)", FALSE));
    }
    for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(events, (std::vector<power_event_e>{power_event_e::suspend}));
}

TEST(suspend_resume_listener, without_a_bus_nothing_is_subscribed) {
    test::temp_dir_t dir;
    std::vector<power_event_e> events;
    suspend_resume_listener_t listener([&](power_event_e e) { events.push_back(e); },
                                       "unix:path=" + dir.file("no-bus-here"));
    EXPECT_FALSE(listener.subscribed());
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_TRUE(events.empty());
}

}  // namespace
