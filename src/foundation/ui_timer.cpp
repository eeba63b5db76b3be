#include "foundation/ui_timer.h"

#include <glib.h>

#include <cmath>

#include "foundation/call_logged.h"

namespace {

constexpr double shortest_interval_ms = 10.0;
constexpr double longest_interval_ms = 2147483647.0;

}  // namespace

uint32_t ui_timer_interval_ms(double interval_ms) noexcept {
    // A zero or negative interval would make the timeout fire on every pass
    // of the main loop and starve the GUI thread.
    if (!(interval_ms >= shortest_interval_ms)) return static_cast<uint32_t>(shortest_interval_ms);
    if (interval_ms > longest_interval_ms) return static_cast<uint32_t>(longest_interval_ms);
    return static_cast<uint32_t>(std::trunc(interval_ms));
}

ui_timer_t::~ui_timer_t() { stop(); }

void ui_timer_t::start(double interval_ms, std::function<void()> callback) {
    if (source_) return;
    callback_ = std::make_shared<std::function<void()>>(std::move(callback));
    GSource* source = g_timeout_source_new(ui_timer_interval_ms(interval_ms));
    g_source_set_callback(source, reinterpret_cast<GSourceFunc>(&ui_timer_t::on_tick), this, nullptr);
    GMainContext* context = g_main_context_ref_thread_default();
    g_source_attach(source, context);
    g_main_context_unref(context);
    source_ = source;
}

void ui_timer_t::stop() {
    if (!source_) return;
    auto* source = static_cast<GSource*>(source_);
    source_ = nullptr;
    g_source_destroy(source);
    g_source_unref(source);
    callback_.reset();
}

int ui_timer_t::on_tick(void* self) {
    // The copy keeps the callback alive when it stops or destroys its timer.
    std::shared_ptr<std::function<void()>> callback = static_cast<ui_timer_t*>(self)->callback_;
    if (callback && *callback) call_logged(*callback, "ui_timer_t::on_tick - callback failed");
    return G_SOURCE_CONTINUE;
}
