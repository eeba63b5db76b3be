/*
 * Wakes a libuv loop from any thread through a non-blocking eventfd watched by a uv_poll handle.
 * `signal` sets `pending_` and writes to the eventfd only when the flag was clear. `on_readable`,
 * on the loop thread, empties the counter, clears the flag and runs the wake callback. `close`
 * hands the handle to `uv_close` and runs the caller's callback from libuv's close callback.
 */
#include "platform/http3/kf_uv_wake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/logger.h"

namespace kf_http3 {

kf_uv_wake_t::kf_uv_wake_t() {
    // EFD_NONBLOCK makes `on_readable`'s read return EAGAIN instead of blocking when the counter
    // is already zero.
    fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd_ < 0) lgr_error(lgr_area_talkback | lgr_area_udp, "kf_uv_wake_t: no eventfd: %s", strerror(errno));
}

kf_uv_wake_t::~kf_uv_wake_t() {
    if (fd_ >= 0) ::close(fd_);
}

int kf_uv_wake_t::start(uv_loop_t* loop, std::function<void()> on_wake) {
    if (fd_ < 0) return UV_EBADF;
    int rc = uv_poll_init(loop, &poll_, fd_);
    if (rc != 0) return rc;
    // The static callbacks below find the object through `poll_.data`.
    poll_.data = this;
    on_wake_ = std::move(on_wake);
    // Set before `uv_poll_start`, so that `close` still closes the initialised handle when the
    // start fails.
    started_ = true;
    rc = uv_poll_start(&poll_, UV_READABLE, [](uv_poll_t* h, int, int) { static_cast<kf_uv_wake_t*>(h->data)->on_readable(); });
    return rc;
}

void kf_uv_wake_t::signal() noexcept {
    // Example: with three signals before the loop wakes, the first exchange returns false and
    // writes; the next two see true and return.
    if (pending_.exchange(true, std::memory_order_acq_rel)) return;
    const uint64_t one = 1;
    // A failed write clears the flag again, so a later signal retries.
    if (::write(fd_, &one, sizeof one) < 0) pending_.store(false, std::memory_order_relaxed);
}

void kf_uv_wake_t::on_readable() {
    uint64_t count = 0;
    // One read resets the eventfd counter to zero, however many writes it summed.
    if (::read(fd_, &count, sizeof count) < 0 && errno != EAGAIN)
        lgr_error(lgr_area_talkback | lgr_area_udp, "kf_uv_wake_t: the wake-up cannot be read: %s", strerror(errno));
    // Cleared before the callback looks at the queue: whatever is queued
    // after this signals again. acq_rel: the exchange that set it published
    // what the signaller queued before it.
    pending_.exchange(false, std::memory_order_acq_rel);
    on_wake_();
}

void kf_uv_wake_t::close(std::function<void()> closed) {
    if (!started_) return;
    started_ = false;
    on_closed_ = std::move(closed);
    uv_close(reinterpret_cast<uv_handle_t*>(&poll_), [](uv_handle_t* h) {
        auto* self = static_cast<kf_uv_wake_t*>(h->data);
        // Moved out first because the callback may destroy the object, `on_closed_` included.
        auto fn = std::move(self->on_closed_);
        if (fn) fn();  // may destroy the object
    });
}

}  // namespace kf_http3
