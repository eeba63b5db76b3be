// The waveform view as a GTK widget: its columns follow its size, a commit
// draws what the arrays hold, and a destroyed widget leaves a failed view.
#include "views/wv_view.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <cairo.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "support/gtk_display.h"

namespace {

using test::gtk_spin_until;

// The widget's drawing as 0xRRGGBBAA pixels.
struct snapshot_t {
    // Owned by the snapshot; ARGB32 stores each pixel as a native 32-bit word, alpha in the top
    // byte.
    cairo_surface_t* surface;
    snapshot_t(GtkWidget* w, int width, int height) {
        surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
        cairo_t* cr = cairo_create(surface);
        // Draws through the widget's own draw handler, so the result does not depend on what the
        // screen shows.
        gtk_widget_draw(w, cr);
        cairo_destroy(cr);
        cairo_surface_flush(surface);
    }
    ~snapshot_t() { cairo_surface_destroy(surface); }
    uint32_t at(int x, int y) const {
        const auto* row = cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
        uint32_t argb;
        std::memcpy(&argb, row + x * 4, 4);
        // Moves alpha from the top byte to the bottom: opaque red 0xFFFF0000 becomes 0xFF0000FF,
        // and a fully transparent pixel stays 0.
        return (argb << 8) | (argb >> 24);
    }
};

class wv_view_gtk : public test::gtk_window_test_tt<> {
protected:
    void SetUp() override {
        gtk_window_test_tt::SetUp();
        if (IsSkipped()) return;
        // Gives the overlay a main child, so each test's view is added above it.
        gtk_container_add(GTK_CONTAINER(overlay_), gtk_label_new("page"));
    }
};

// Both colours are opaque red (index 0 red, index 3 alpha), so any drawn column reads 0xFF0000FF.
wv_view_params_t red_strip() {
    wv_view_params_t p;
    p.left_color[0] = 1.0f;
    p.left_color[3] = 1.0f;
    p.right_color[0] = 1.0f;
    p.right_color[3] = 1.0f;
    p.cursor_mode = 0;
    return p;
}

}  // namespace

TEST_F(wv_view_gtk, commit_draws_the_columns_of_the_view_width) {
    wv_view_t view(120, 40, red_strip(), overlay_);
    view.set_position(10, 20);
    gtk_widget_show_all(window_);
    GtkWidget* w = view.get_hwnd();
    ASSERT_NE(w, nullptr);
    // Allocation happens in the main loop, so the test spins until the widget has its 120 pixels.
    ASSERT_TRUE(gtk_spin_until([&] { return gtk_widget_get_allocated_width(w) == 120; }));
    EXPECT_TRUE(view.is_visible());

    auto b = view.get_buffers();
    ASSERT_EQ(b.width, 120);  // scale factor 1 on the test display
    for (int i = 0; i < b.width; ++i) {
        // Columns 0 to 59 span -127..127 and fill the height; columns 60 to 119 have max 0xFF,
        // which is -1 as int8_t and below min 0, and stay transparent.
        b.mins[i] = i < 60 ? -127 : 0;
        b.maxs[i] = i < 60 ? 127 : static_cast<int8_t>(0xFF);
    }
    view.commit();
    {
        snapshot_t s(w, 120, 40);
        EXPECT_EQ(s.at(0, 0), 0xFF0000FFu);
        EXPECT_EQ(s.at(59, 39), 0xFF0000FFu);
        EXPECT_EQ(s.at(60, 20), 0u);
        EXPECT_EQ(s.at(119, 0), 0u);
    }

    // A new width gives new columns.
    view.set_size(60, 20);
    EXPECT_EQ(view.get_size(), (std::pair<double, double>(60, 20)));
    EXPECT_EQ(view.get_buffers().width, 60);

    view.show(false);
    EXPECT_FALSE(view.is_visible());
    view.show(true);
    EXPECT_TRUE(view.is_visible());
}

TEST_F(wv_view_gtk, a_destroyed_widget_leaves_a_failed_view) {
    wv_view_t view(50, 10, red_strip(), overlay_);
    gtk_widget_show_all(window_);
    // The view's widget goes with the window; window_ is cleared so the fixture leaves it alone.
    gtk_widget_destroy(window_);
    window_ = nullptr;
    EXPECT_TRUE(view.is_failed());
    EXPECT_EQ(view.get_hwnd(), nullptr);
    // A failed view hands out null arrays of width 0; commit and show below must do nothing.
    const auto b = view.get_buffers();
    EXPECT_EQ(b.mins, nullptr);
    EXPECT_EQ(b.width, 0);
    view.commit();
    view.show(true);
    EXPECT_FALSE(view.is_visible());
}
