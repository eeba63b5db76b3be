// The waveform display link: turns the repaint tick (repaint_tick.h) into
// calls of callbacks on the GUI thread.
//
// The GUI controller owns one link; while a waveform plays it subscribes
// that view's repaint callback under a key (1 the transmitter's audio-file
// waveform, 2 the receiver's recorded-file waveform) and removes it when
// playback stops. The link is on the tick only while it has subscribers, and
// at most one tick is ever queued for it: ticks that fall due while the GUI
// thread is busy are coalesced into one.
//
// Threads: every operation, and the callbacks, on the GUI thread. The
// callbacks run with the link's mutex held, so a callback must not
// subscribe to or unsubscribe from the same link. Nothing fails.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

class repaint_tick_t;
class wv_display_link_impl_t;

class wv_display_link_t {
public:
    // On the process's repaint tick.
    wv_display_link_t();
    // On the given tick (tests); it must outlive the link.
    explicit wv_display_link_t(repaint_tick_t& tick);
    // Leaves the tick when subscribers remain.
    ~wv_display_link_t();
    wv_display_link_t(const wv_display_link_t&) = delete;
    wv_display_link_t& operator=(const wv_display_link_t&) = delete;

    // Appends a callback (not empty) under `key`; a key may be used more than
    // once. The first subscriber joins the tick.
    void subscribe(std::function<void()> callback, uint64_t key);
    // Removes every callback with `key`; with none left the link leaves the tick.
    void unsubscribe(uint64_t key);

    size_t subscriber_count() const;

private:
    std::shared_ptr<wv_display_link_impl_t> impl_;
};
