// The talkback links: which connections exist, when they open and close,
// their formats, and the 20 s revalidation timer. GUI thread only.
#include <utility>

#include "devices/frontend/audio_devices.h"
#include "foundation/config.h"
#include "mixer/channels_mixer.h"
#include "mixer/tb_link.h"

namespace {

// The wait after a revalidation before the timer checks whether links are still needed: 20000 ms,
// that is 20 s.
constexpr double revalidation_ms = 20000.0;

}  // namespace

// talkback_connect calls the factory only for a session with no connection yet. Without a factory,
// or when it returns null, no connection is made for that session.
void channels_mixer_t::set_talkback_factory(std::function<std::shared_ptr<tb_encoder_it>(uint32_t)> factory) {
    talkback_factory_ = std::move(factory);
}

// The previous timer is stopped before the new one replaces and releases it.
void channels_mixer_t::set_talkback_timer(std::unique_ptr<mixer_timer_it> timer) {
    if (talkback_timer_) talkback_timer_->stop();
    talkback_timer_ = std::move(timer);
}

namespace {

// A side device's rate and buffer size; 48000 Hz and 512 frames without one,
// and for what a device cannot tell yet (its driver did not open): no codec
// is made at rate 0, and the device's notice when it opens brings its own.
channels_mixer_t::tb_format_t format_of(const std::shared_ptr<ad_cx_t>& device) {
    channels_mixer_t::tb_format_t f;
    if (device) {
        if (const double rate = ad_sample_rate(device); rate > 0.0) f.rate = rate;
        if (const int32_t frames = ad_buffer_size(device); frames > 0) f.frames = frames;
    }
    return f;
}

}  // namespace

channels_mixer_t::tb_format_t channels_mixer_t::get_talkback_format() {
    std::lock_guard<std::mutex> lock(device_mutex_);
    return format_of(talkback_device);
}

channels_mixer_t::tb_format_t channels_mixer_t::get_listenback_format() {
    std::lock_guard<std::mutex> lock(device_mutex_);
    return format_of(listenback_device);
}

// Pushes the current talkback (send) and listenback (receive) formats, each with one channel, to
// the own connection (id 0) and to every connection of a positive session id.
void channels_mixer_t::update_talkback_formats() {
    const tb_format_t send = get_talkback_format();
    const tb_format_t recv = get_listenback_format();
    std::vector<std::shared_ptr<tb_encoder_it>> all;
    if (auto own = get_talkback_connection(0)) all.push_back(std::move(own));
    for (int32_t id : rc_processor.session_ids())
        if (id > 0)
            if (auto c = get_talkback_connection(static_cast<uint32_t>(id))) all.push_back(std::move(c));
    for (auto& c : all) c->set_audio_format(send.rate, 1, send.frames, recv.rate, 1, recv.frames);
}

// Returns early when the connection is already connected or connecting, so repeated revalidations
// do not reconnect it. Id 0 is the own stream, connected to the configured base URL with the own
// session id in both places. Other ids connect to that session's server as the user.
void channels_mixer_t::talkback_connect(uint32_t session_id) {
    std::shared_ptr<tb_encoder_it> c = get_talkback_connection(session_id);
    if (!c) {
        if (!talkback_factory_) return;
        c = talkback_factory_(session_id);
        if (!c) return;
        set_talkback_connection(session_id, c);
    }
    if (c->is_connected() || c->is_connecting()) return;
    const tb_format_t send = get_talkback_format();
    const tb_format_t recv = get_listenback_format();
    c->set_audio_format(send.rate, 1, send.frames, recv.rate, 1, recv.frames);
    const std::string own = tr_processor.session_id();
    if (session_id == 0) {
        c->connect(app_config().base_url(), own, own);
        return;
    }
    const int32_t id = static_cast<int32_t>(session_id);
    const std::string sid = rc_processor.server_session_id(id);
    if (tr_processor.is_connected() && !own.empty() && own == sid) {
        // The user's own stream, joined as a listener: no talkback to oneself.
        talkback_disconnect(session_id);
        return;
    }
    c->connect(rc_processor.session_server_url(id), sid, rc_processor.user_id());
}

void channels_mixer_t::talkback_disconnect(uint32_t session_id) { set_talkback_connection(session_id, nullptr); }

// A link is needed while at least one side has both a device and its enabled flag set.
bool channels_mixer_t::talkback_needed() const {
    return (talkback_device && talkback_enabled.load()) || (listenback_device && listenback_enabled.load());
}

// Opens every needed link at once and starts a single 20 s timer; when the timer fires and no link
// is needed, it closes each session link and the own link. The own link closes immediately
// whenever the own stream is not connected.
void channels_mixer_t::talkback_revalidate_all_connections() {
    if (!talkback_timer_) talkback_timer_ = make_gui_timer();
    talkback_timer_->stop();
    const bool needed = talkback_needed();
    if (!tr_processor.is_connected())
        talkback_disconnect(0);
    else if (needed)
        talkback_connect(0);
    if (rc_processor.joined_session_count() > 0 && needed)
        for (int32_t id : rc_processor.session_ids())
            if (id > 0) talkback_connect(static_cast<uint32_t>(id));
    // The callback holds only a weak reference to life_, so once life_ is released the callback
    // returns without touching this.
    std::weak_ptr<int> alive = life_;
    talkback_timer_->start(revalidation_ms, [this, alive] {
        if (!alive.lock()) return;
        // The timer is stopped on its first call, so each revalidation leads to one check.
        talkback_timer_->stop();
        if (talkback_needed()) return;
        for (int32_t id : rc_processor.session_ids())
            if (id > 0) talkback_disconnect(static_cast<uint32_t>(id));
        talkback_disconnect(0);
    });
}
