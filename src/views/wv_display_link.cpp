/*
 * Runs subscriber callbacks on each repaint tick. The impl holds the subscriber list and joins the
 * shared tick with a callback that keeps only a weak reference to it, so a tick that arrives after
 * the impl has died does nothing. The link joins the tick when the list goes from empty to one
 * subscriber, and leaves it when an unsubscribe empties the list or when the link is destroyed
 * while subscribers remain. Membership checks are made under the mutex, but tick calls are made
 * outside it.
 */
#include "views/wv_display_link.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "views/repaint_tick.h"

class wv_display_link_impl_t : public std::enable_shared_from_this<wv_display_link_impl_t> {
public:
    explicit wv_display_link_impl_t(repaint_tick_t& t) : tick(t) {}

    struct subscriber_t {
        std::function<void()> callback;
        uint64_t key = 0;
    };

    repaint_tick_t& tick;
    mutable std::mutex mutex;
    std::vector<subscriber_t> subscribers;
    // Its address is handed to the tick together with the callback.
    std::atomic<bool> pending{false};

    void join_tick() {
        pending.store(false);  // a tick queued for an earlier subscription is dropped by the tick
        // The weak pointer is locked anew on every tick, so the tick never keeps the impl alive.
        std::weak_ptr<wv_display_link_impl_t> weak = weak_from_this();
        tick.subscribe(this, &pending, [weak] {
            if (auto self = weak.lock()) self->on_tick();
        });
    }

    void on_tick() {
        // Cleared first: a tick falling due while the callbacks run queues
        // one more, never a pile.
        pending.store(false);
        std::lock_guard lock(mutex);
        // Callbacks run in subscription order.
        for (auto& s : subscribers) s.callback();
    }
};

wv_display_link_t::wv_display_link_t() : wv_display_link_t(meter_shared_tick()) {}

wv_display_link_t::wv_display_link_t(repaint_tick_t& tick)
    : impl_(std::make_shared<wv_display_link_impl_t>(tick)) {}

wv_display_link_t::~wv_display_link_t() {
    bool ticking;
    {
        std::lock_guard lock(impl_->mutex);
        // The lock is released before unsubscribe is called on the tick.
        ticking = !impl_->subscribers.empty();
    }
    if (ticking) impl_->tick.unsubscribe(impl_.get());
}

void wv_display_link_t::subscribe(std::function<void()> callback, uint64_t key) {
    if (!callback) return;
    bool first;
    {
        std::lock_guard lock(impl_->mutex);
        first = impl_->subscribers.empty();
        impl_->subscribers.push_back({std::move(callback), key});
    }
    // The tick is joined after the mutex is released.
    if (first) impl_->join_tick();
}

void wv_display_link_t::unsubscribe(uint64_t key) {
    bool empty;
    {
        std::lock_guard lock(impl_->mutex);
        auto& v = impl_->subscribers;
        // Walking backwards means an erase never shifts an element that is still to be visited.
        // Every entry with the key goes.
        for (size_t i = v.size(); i-- > 0;)
            if (v[i].key == key) v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
        empty = v.empty();
    }
    // The link leaves the tick whenever the list ends up empty, including when the key matched
    // nothing.
    if (empty) impl_->tick.unsubscribe(impl_.get());
}

size_t wv_display_link_t::subscriber_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->subscribers.size();
}
