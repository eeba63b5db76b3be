// GTK on an X display for a test suite: the display of xvfb_display_t, GTK
// initialised on it, and GDK's connection closed before a server started
// here goes away. Make one in SetUpTestSuite and delete it in
// TearDownTestSuite.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "support/xvfb_display.h"

namespace test {

class gtk_display_t {
public:
    gtk_display_t() : ok_(!display_.name().empty() && gtk_init_check(nullptr, nullptr)) {
        if (display_.name().empty())
            error_ = "no X display: " + display_.error();
        else if (!ok_)
            error_ = "GTK would not start on the X display " + display_.name();
    }
    ~gtk_display_t() {
        if (ok_ && display_.started_here()) gdk_display_close(gdk_display_get_default());
    }
    gtk_display_t(const gtk_display_t&) = delete;
    gtk_display_t& operator=(const gtk_display_t&) = delete;

    // False when no display could be had or GTK would not start on it;
    // error() then says which, and why.
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }

private:
    xvfb_display_t display_;
    bool ok_;
    std::string error_;
};

// Runs the default GLib context until `done` or 20 s; false on time-out.
// With nothing to dispatch it sleeps a millisecond rather than spin: a
// spinning test takes the core the X server, the GL rasteriser or the test
// beside it needs on a two-core machine.
inline bool gtk_spin_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
    return true;
}

// A suite on one GTK display, made for the suite; each test skips without it.
class gtk_suite_t : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus on a test display
        display_ = new gtk_display_t;
    }
    static void TearDownTestSuite() {
        delete display_;
        display_ = nullptr;
    }
    void SetUp() override {
        if (!display_->ok()) GTEST_SKIP() << display_->error();
    }

    static inline gtk_display_t* display_ = nullptr;
};

// A suite of tests that each get a 300 x 200 top-level window holding an
// overlay, on one GTK display per suite (`private_display` leaves any
// DISPLAY of the environment aside). The test puts its page into the overlay.
template <bool private_display = false>
class gtk_window_test_tt : public gtk_suite_t {
protected:
    static void SetUpTestSuite() {
        if (private_display) unsetenv("DISPLAY");
        gtk_suite_t::SetUpTestSuite();
    }
    void SetUp() override {
        gtk_suite_t::SetUp();
        if (IsSkipped()) return;
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window_), 300, 200);
        overlay_ = gtk_overlay_new();
        gtk_container_add(GTK_CONTAINER(window_), overlay_);
    }
    void TearDown() override {
        if (window_ != nullptr) gtk_widget_destroy(window_);
    }

    GtkWidget* window_ = nullptr;
    GtkWidget* overlay_ = nullptr;
};

}  // namespace test
