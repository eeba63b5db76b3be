// The root-window registry's rules, with a counted stand-in for the hook.
#include <gtest/gtest.h>

#include "webview/root_window_registry.h"

namespace {

// Turns a small number into a distinct widget pointer used only as a key; no widget lies behind
// it.
GtkWidget* w(uintptr_t n) { return reinterpret_cast<GtkWidget*>(n); }

struct registry_fixture : ::testing::Test {
    int installs = 0;
    int removals = 0;
    bool install_works = true;
    std::vector<GtkWidget*> notified;
    // The hook pair counts installs and removals, and installation reports install_works so a test
    // can make it fail; the notifier records each host it is called with, in order.
    root_window_registry_t registry{{[this] {
                                         ++installs;
                                         return install_works;
                                     },
                                     [this] { ++removals; }},
                                    [this](GtkWidget* host) { notified.push_back(host); }};
};

TEST_F(registry_fixture, the_hook_exists_while_anything_is_registered) {
    EXPECT_FALSE(registry.hooked());
    // Three hosts under two roots share one hook: installed at the first add, removed at the last
    // remove.
    registry.add(w(1), w(100));
    registry.add(w(2), w(100));
    registry.add(w(3), w(200));
    EXPECT_EQ(installs, 1);
    EXPECT_TRUE(registry.hooked());
    registry.remove(w(1));
    registry.remove(w(2));
    registry.remove(w(3));
    EXPECT_EQ(removals, 1);
    EXPECT_FALSE(registry.hooked());
    // Registering again installs a new hook.
    registry.add(w(1), w(100));
    EXPECT_EQ(installs, 2);
}

TEST_F(registry_fixture, a_failed_installation_is_tried_again_at_the_next_registration) {
    install_works = false;
    registry.add(w(1), w(100));
    EXPECT_FALSE(registry.hooked());
    install_works = true;
    registry.add(w(2), w(100));
    EXPECT_TRUE(registry.hooked());
    // Two installs: the failed one and the retry.
    EXPECT_EQ(installs, 2);
}

TEST_F(registry_fixture, moves_notify_the_hosts_of_that_root_in_order) {
    registry.add(w(1), w(100));
    registry.add(w(2), w(100));
    registry.add(w(3), w(200));
    // Hosts 1 and 2 are under root 100 and are told in the order they were added; host 3 of root
    // 200 is not.
    registry.location_changed(w(100));
    EXPECT_EQ(notified, (std::vector<GtkWidget*>{w(1), w(2)}));
    notified.clear();
    registry.location_changed(w(300));  // no registered root
    registry.location_changed(w(1));    // a host is no root
    EXPECT_TRUE(notified.empty());
}

TEST_F(registry_fixture, removal_takes_the_first_occurrence_and_stops_at_an_emptied_list) {
    // Changing parent twice: removed before registered again, so once.
    registry.add(w(1), w(100));
    registry.remove(w(1));
    registry.add(w(1), w(100));
    EXPECT_EQ(registry.hosts_of(w(100)), (std::vector<GtkWidget*>{w(1)}));

    // A host listed twice under one root loses one listing per removal.
    registry.add(w(1), w(100));
    registry.add(w(2), w(100));
    // One removal takes only the first listing of host 1.
    registry.remove(w(1));
    EXPECT_EQ(registry.hosts_of(w(100)), (std::vector<GtkWidget*>{w(1), w(2)}));
    registry.remove(w(1));
    EXPECT_EQ(registry.hosts_of(w(100)), (std::vector<GtkWidget*>{w(2)}));
    registry.remove(w(9));  // never registered: nothing
    EXPECT_EQ(registry.hosts_of(w(100)), (std::vector<GtkWidget*>{w(2)}));
    // Host 2 is still registered, so the hook stays.
    EXPECT_TRUE(registry.hooked());
}

}  // namespace
