#include "platform/pipewire/fake_audio_endpoints.h"

#include <algorithm>
#include <deque>

namespace {

// One queued capture packet; frames is taken as queue_capture gave it and is what next_packet_size
// and get_capture_buffer report.
struct packet_t {
    std::vector<float> data;
    uint32_t frames = 0;
};

}  // namespace

class fake_stream_t;
class fake_volume_t;

// Where both locks are taken, delivery comes first and m second: in notify_held, deliver_volume
// and every register or unregister.
struct fake_audio_endpoints_t::state_t {
    mutable std::mutex m;
    // Held while a notice is delivered, so that unregistering waits for it;
    // recursive so that a sink may unregister from inside its own notice.
    std::recursive_mutex delivery;

    // Keyed by id, so enumerate lists ids in sorted order.
    std::map<std::string, fake_endpoint_spec_t> endpoints;
    // Only the multimedia role is stored here; default_endpoint reads it.
    std::map<ae_flow_e, std::string> defaults;
    std::vector<ae_notification_it*> sinks;
    // Per operation: the result to force and how many more calls get it.
    std::map<fake_op_e, std::pair<ae_result_e, int>> failures;
    // Incremented on every checked call, including calls that then fail.
    std::map<fake_op_e, int> calls;
    std::vector<fake_stream_t*> streams;  // creation order
    std::map<std::string, std::vector<ae_volume_callback_it*>> volume_callbacks;
    // One value per endpoint id, shared by all of that id's streams.
    std::map<std::string, uint32_t> padding;
    // The fake monotonic clock starts at 1 s and moves only in step().
    uint64_t now_ns = 1'000'000'000;
    // Run by fake_stream_t::current_engine_period with m released, so the hook may call back into
    // the fake.
    std::function<void()> stream_period_hook;
    int destroyed_on_stream_thread = 0;

    // Counts the call and answers a forced failure, under `m`.
    ae_result_e check_locked(fake_op_e op) {
        // Example: after fail(op, failed, 2), the next two calls return failed and the third
        // returns ok. A count of 0 or less never forces a failure.
        ++calls[op];
        auto it = failures.find(op);
        if (it != failures.end() && it->second.second > 0) {
            --it->second.second;
            return it->second.first;
        }
        return ae_result_e::ok;
    }

    // A notice may drop the last reference to the endpoints (its sink's
    // owner ends them on another thread): the caller's copy of `self` keeps
    // this state, and the delivery lock held here, alive until it is done.
    template <class F>
    static void notify(std::shared_ptr<state_t> self, F&& f) {
        self->notify_held(std::forward<F>(f));
    }

private:
    template <class F>
    void notify_held(F&& f) {
        // Holding delivery for the whole loop makes an unregister on another thread wait until
        // this notice is done.
        std::lock_guard dl(delivery);
        // A snapshot taken under m, so m is not held while a sink runs and the sink can call into
        // the fake.
        std::vector<ae_notification_it*> copy;
        {
            std::lock_guard l(m);
            copy = sinks;
        }
        for (auto* s : copy) {
            bool still;
            {
                std::lock_guard l(m);
                // A sink removed by an earlier sink's notice in this same loop is skipped.
                still = std::find(sinks.begin(), sinks.end(), s) != sinks.end();
            }
            if (still) f(s);
        }
    }
};

// A stream that only reacts to calls. All of its fields are read and written under st_->m, and
// fake_audio_endpoints_t reaches them directly through the public members.
class fake_stream_t : public ae_stream_it {
public:
    using state_t = fake_audio_endpoints_t::state_t;

    fake_stream_t(std::shared_ptr<state_t> st, std::string id, ae_flow_e flow, ae_format_t format, uint32_t period,
                  ae_stream_events_it* events)
        : st_(std::move(st)), id_(std::move(id)), flow_(flow), format_(format), period_(period), events_(events) {
        // Room for what tests play, so that a block allocates nothing.
        played_.reserve(size_t(1) << 16);
    }

    // A destruction on the thread that first stepped this stream is counted. The stream removes
    // itself from the list so that step and the accessors no longer see it.
    ~fake_stream_t() override {
        std::lock_guard l(st_->m);
        if (stepping_thread_ == std::this_thread::get_id()) ++st_->destroyed_on_stream_thread;
        auto& v = st_->streams;
        v.erase(std::remove(v.begin(), v.end(), this), v.end());
    }

    // A scripted failure leaves the stream stopped. stop() always succeeds and is not counted.
    ae_result_e start() override {
        std::lock_guard l(st_->m);
        const ae_result_e r = st_->check_locked(fake_op_e::stream_start);
        if (r == ae_result_e::ok) running_ = true;
        return r;
    }
    ae_result_e stop() override {
        std::lock_guard l(st_->m);
        running_ = false;
        return ae_result_e::ok;
    }
    ae_result_e current_engine_period(uint32_t* frames) override {
        // The hook is copied under m and then called without it. The period is read afterwards, so
        // a hook that calls set_current_period changes the answer.
        std::function<void()> hook;
        {
            std::lock_guard l(st_->m);
            hook = st_->stream_period_hook;
        }
        if (hook) hook();
        std::lock_guard l(st_->m);
        const ae_result_e r = st_->check_locked(fake_op_e::stream_engine_period);
        if (r == ae_result_e::ok) *frames = period_;
        return r;
    }
    // One period in ns: 480 frames at 48000 Hz give 10,000,000. A rate of 0 gives 0.
    ae_result_e stream_latency_ns(uint64_t* ns) override {
        std::lock_guard l(st_->m);
        *ns = format_.sample_rate ? uint64_t(period_) * 1'000'000'000ull / format_.sample_rate : 0;
        return ae_result_e::ok;
    }
    ae_result_e buffer_size(uint32_t* frames) override {
        std::lock_guard l(st_->m);
        *frames = period_;
        return ae_result_e::ok;
    }
    ae_result_e current_padding(uint32_t* frames) override {
        std::lock_guard l(st_->m);
        *frames = std::min(period_, st_->padding[id_]);
        return ae_result_e::ok;
    }
    ae_result_e get_render_buffer(uint32_t frames, float** data) override {
        std::lock_guard l(st_->m);
        const ae_result_e r = st_->check_locked(fake_op_e::get_render_buffer);
        if (r != ae_result_e::ok) return r;
        // Each call replaces the previous buffer. For 480 frames of 2 channels it holds 961
        // floats, all -1.0.
        scratch_.assign(size_t(frames) * format_.channels + 1, -1.0f);  // junk the caller must overwrite
        *data = scratch_.data();
        return ae_result_e::ok;
    }
    ae_result_e release_render_buffer(uint32_t frames) override {
        std::lock_guard l(st_->m);
        // The first frames × channels floats of scratch are appended to played_. frames should not
        // exceed the count passed to get_render_buffer.
        played_.insert(played_.end(), scratch_.begin(), scratch_.begin() + size_t(frames) * format_.channels);
        position_ += frames;
        return ae_result_e::ok;
    }
    ae_result_e device_position(uint64_t* position, uint64_t* host_time_ns) override {
        // position counts the frames released so far; the time is the fake clock.
        std::lock_guard l(st_->m);
        *position = position_;
        *host_time_ns = st_->now_ns;
        return ae_result_e::ok;
    }
    ae_result_e next_packet_size(uint32_t* frames) override {
        std::lock_guard l(st_->m);
        *frames = packets_.empty() ? 0 : packets_.front().frames;
        return ae_result_e::ok;
    }
    ae_result_e get_capture_buffer(const float** data, uint32_t* frames, uint64_t* position,
                                   uint64_t* host_time_ns) override {
        // The front packet stays queued until release_capture_buffer. The position reported is the
        // count of frames released before it.
        std::lock_guard l(st_->m);
        const ae_result_e r = st_->check_locked(fake_op_e::get_capture_buffer);
        if (r != ae_result_e::ok) return r;
        // The failure is returned after the call was counted.
        if (packets_.empty()) return ae_result_e::failed;
        *data = packets_.front().data.data();
        *frames = packets_.front().frames;
        *position = position_;
        *host_time_ns = st_->now_ns;
        return ae_result_e::ok;
    }
    ae_result_e release_capture_buffer(uint32_t frames) override {
        std::lock_guard l(st_->m);
        // The front packet is dropped whatever frames says; the position advances by frames.
        if (!packets_.empty()) packets_.pop_front();
        position_ += frames;
        return ae_result_e::ok;
    }

    // Under the state's mutex.
    std::shared_ptr<state_t> st_;
    std::string id_;
    ae_flow_e flow_;
    ae_format_t format_;
    uint32_t period_;
    ae_stream_events_it* events_;
    // Set by a successful start and cleared by stop. step() drives only running streams.
    bool running_ = false;
    // Makes on_stream_thread_start fire once, on the first step.
    bool thread_started_ = false;
    std::thread::id stepping_thread_;  // the thread of its first step
    // Frames released, render or capture; it is never reset.
    uint64_t position_ = 0;
    std::vector<float> scratch_;
    // Every released render sample, in order, as played() returns it.
    std::vector<float> played_;
    // Filled by queue_capture, and only for capture streams.
    std::deque<packet_t> packets_;
};

// A view of one endpoint's volume fields in its spec. Each getter and setter looks the endpoint up
// again, so once it is removed or has_volume is false, they answer not_found.
class fake_volume_t : public ae_endpoint_volume_it {
public:
    using state_t = fake_audio_endpoints_t::state_t;
    fake_volume_t(std::shared_ptr<state_t> st, std::string id) : st_(std::move(st)), id_(std::move(id)) {}

    ae_result_e master_volume_scalar(float* level) override {
        return get([&](const fake_endpoint_spec_t& s) { *level = s.volume; });
    }
    ae_result_e master_volume_db(float* db) override {
        // Converted from the stored scalar by the taper. volume_range instead reports the spec's
        // own min_db and max_db.
        return get([&](const fake_endpoint_spec_t& s) { *db = ae_scalar_to_db(s.volume); });
    }
    ae_result_e mute(bool* muted) override {
        return get([&](const fake_endpoint_spec_t& s) { *muted = s.muted; });
    }
    ae_result_e volume_range(float* min_db, float* max_db) override {
        return get([&](const fake_endpoint_spec_t& s) {
            *min_db = s.min_db;
            *max_db = s.max_db;
        });
    }
    ae_result_e set_master_volume_scalar(float level) override {
        // The level is stored as given and not clamped.
        return set([&](fake_endpoint_spec_t& s) { s.volume = level; });
    }
    ae_result_e set_master_volume_db(float db) override {
        // Stored as a scalar: -30 dB becomes about 0.316, and -96 dB or less becomes 0.
        return set([&](fake_endpoint_spec_t& s) { s.volume = ae_db_to_scalar(db); });
    }
    ae_result_e set_mute(bool muted) override {
        return set([&](fake_endpoint_spec_t& s) { s.muted = muted; });
    }
    ae_result_e register_notify(ae_volume_callback_it* callback) override {
        // Taking delivery first matches deliver_volume, so a registration never lands in the
        // middle of a delivery on another thread. The same callback may be added twice and is then
        // called twice.
        std::lock_guard dl(st_->delivery);
        std::lock_guard l(st_->m);
        st_->volume_callbacks[id_].push_back(callback);
        return ae_result_e::ok;
    }
    ae_result_e unregister_notify(ae_volume_callback_it* callback) override {
        // Waits for a delivery on another thread to end, and removes one occurrence. operator[]
        // may create an empty entry for id.
        std::lock_guard dl(st_->delivery);
        std::lock_guard l(st_->m);
        auto& v = st_->volume_callbacks[id_];
        auto it = std::find(v.begin(), v.end(), callback);
        if (it == v.end()) return ae_result_e::not_found;
        v.erase(it);
        return ae_result_e::ok;
    }

private:
    template <class F>
    ae_result_e get(F&& f) {
        std::lock_guard l(st_->m);
        const ae_result_e r = st_->check_locked(fake_op_e::volume_get);
        if (r != ae_result_e::ok) return r;
        auto it = st_->endpoints.find(id_);
        if (it == st_->endpoints.end() || !it->second.has_volume) return ae_result_e::not_found;
        f(it->second);
        return ae_result_e::ok;
    }
    template <class F>
    ae_result_e set(F&& f) {
        // The spec is changed and the notice is built under m. Delivery follows after m is
        // released, so callbacks may call back, and they see the new values.
        ae_volume_notice_t notice;
        {
            std::lock_guard l(st_->m);
            const ae_result_e r = st_->check_locked(fake_op_e::volume_set);
            if (r != ae_result_e::ok) return r;
            auto it = st_->endpoints.find(id_);
            if (it == st_->endpoints.end() || !it->second.has_volume) return ae_result_e::not_found;
            f(it->second);
            notice = {it->second.volume, it->second.muted};
        }
        deliver_volume(st_, id_, notice);
        return ae_result_e::ok;
    }

public:
    // `st` by value, as in state_t::notify.
    static void deliver_volume(std::shared_ptr<state_t> st, const std::string& id,
                               const ae_volume_notice_t& notice) {
        // Callbacks are called from a snapshot with m released and delivery held.
        std::lock_guard dl(st->delivery);
        std::vector<ae_volume_callback_it*> copy;
        {
            std::lock_guard l(st->m);
            copy = st->volume_callbacks[id];
        }
        for (auto* c : copy) c->on_volume_notify(notice);
    }

private:
    std::shared_ptr<state_t> st_;
    std::string id_;
};

fake_audio_endpoints_t::fake_audio_endpoints_t() : state_(std::make_shared<state_t>()) {}

// The test's on_destroyed hook runs first. state_ itself lives on while streams or volume objects
// still hold it.
fake_audio_endpoints_t::~fake_audio_endpoints_t() {
    if (on_destroyed) on_destroyed();
}

// Replaces any spec with the same id; with notify false nothing is announced.
void fake_audio_endpoints_t::add_endpoint(const fake_endpoint_spec_t& spec, bool notify) {
    {
        std::lock_guard l(state_->m);
        state_->endpoints[spec.id] = spec;
    }
    if (notify) state_t::notify(state_, [&](ae_notification_it* s) { s->on_added(spec.id); });
}

void fake_audio_endpoints_t::remove_endpoint(const std::string& id) {
    {
        std::lock_guard l(state_->m);
        state_->endpoints.erase(id);
    }
    // on_removed is announced even when id was unknown. Streams already open on it stay listed.
    state_t::notify(state_, [&](ae_notification_it* s) { s->on_removed(id); });
}

// The state is stored only for a known id, but the notice is always sent. Any state other than
// exactly ae_state_active hides the endpoint from enumerate and open_stream.
void fake_audio_endpoints_t::set_state(const std::string& id, uint32_t st) {
    {
        std::lock_guard l(state_->m);
        auto it = state_->endpoints.find(id);
        if (it != state_->endpoints.end()) it->second.state = st;
    }
    state_t::notify(state_, [&](ae_notification_it* s) { s->on_state_changed(id, st); });
}

void fake_audio_endpoints_t::set_default(ae_flow_e flow, ae_role_e role, const std::string& id) {
    // Other roles are only announced and never reach default_endpoint. An empty id makes
    // default_endpoint answer not_found.
    if (role == ae_role_e::multimedia) {
        std::lock_guard l(state_->m);
        state_->defaults[flow] = id;
    }
    state_t::notify(state_, [&](ae_notification_it* s) { s->on_default_changed(flow, role, id); });
}

void fake_audio_endpoints_t::rename(const std::string& id, const std::string& name) {
    {
        std::lock_guard l(state_->m);
        auto it = state_->endpoints.find(id);
        if (it != state_->endpoints.end()) it->second.name = name;
    }
    state_t::notify(state_, [&](ae_notification_it* s) { s->on_property_changed(id, ae_property_e::name); });
}

// Format and ranges are replaced together and announced as one device_format change.
void fake_audio_endpoints_t::change_format(const std::string& id, const ae_format_t& format,
                                           const std::vector<ae_data_range_t>& ranges) {
    {
        std::lock_guard l(state_->m);
        auto it = state_->endpoints.find(id);
        if (it != state_->endpoints.end()) {
            it->second.format = format;
            it->second.ranges = ranges;
        }
    }
    state_t::notify(state_, [&](ae_notification_it* s) { s->on_property_changed(id, ae_property_e::device_format); });
}

// Also retunes every open stream of id, so buffer_size, latency and the clock advance in step()
// follow at once. Nothing is announced.
void fake_audio_endpoints_t::set_current_period(const std::string& id, uint32_t frames) {
    std::lock_guard l(state_->m);
    auto it = state_->endpoints.find(id);
    if (it != state_->endpoints.end()) it->second.current_period = frames;
    for (auto* s : state_->streams)
        if (s->id_ == id) s->period_ = frames;
}

// 0 unlocks and keeps the current period. Any other value also becomes the current period, and
// try_stream and open_stream then refuse other periods with period_locked.
void fake_audio_endpoints_t::set_locked_period(const std::string& id, uint32_t frames) {
    std::lock_guard l(state_->m);
    auto it = state_->endpoints.find(id);
    if (it == state_->endpoints.end()) return;
    it->second.locked_period = frames;
    if (frames != 0) it->second.current_period = frames;
}

// Skips check_locked and has_volume, and the notice goes out even for an unknown id.
void fake_audio_endpoints_t::set_volume(const std::string& id, float level, bool muted) {
    {
        std::lock_guard l(state_->m);
        auto it = state_->endpoints.find(id);
        if (it != state_->endpoints.end()) {
            it->second.volume = level;
            it->second.muted = muted;
        }
    }
    fake_volume_t::deliver_volume(state_, id, {level, muted});
}

// Replaces any earlier script for op.
void fake_audio_endpoints_t::fail(fake_op_e op, ae_result_e result, int count) {
    std::lock_guard l(state_->m);
    state_->failures[op] = {result, count};
}

void fake_audio_endpoints_t::set_padding(const std::string& id, uint32_t frames) {
    std::lock_guard l(state_->m);
    state_->padding[id] = frames;
}

// Each capture stream of id open now gets its own copy; streams opened later get none.
void fake_audio_endpoints_t::queue_capture(const std::string& id, const std::vector<float>& interleaved,
                                           uint32_t frames) {
    std::lock_guard l(state_->m);
    for (auto* s : state_->streams)
        if (s->id_ == id && s->flow_ == ae_flow_e::capture) s->packets_.push_back({interleaved, frames});
}

int fake_audio_endpoints_t::step(const std::string& id) {
    // Kept per stepping thread: a step allocates nothing once warm.
    static thread_local std::vector<fake_stream_t*> due;
    // Streams are collected under m, and their call-backs run with m released, since the calls
    // they make back into the stream take m.
    due.clear();
    uint64_t advance_ns = 0;
    {
        std::lock_guard l(state_->m);
        for (auto* s : state_->streams) {
            if (s->id_ != id || !s->running_) continue;
            due.push_back(s);
            // The clock moves by the longest due period: 480 and 256 frames at 48000 Hz advance it
            // by 10 ms.
            if (s->format_.sample_rate != 0)
                advance_ns = std::max<uint64_t>(advance_ns,
                                                uint64_t(s->period_) * 1'000'000'000ull / s->format_.sample_rate);
        }
    }
    // The streams are owned by the code under test, which must not destroy
    // them while the test steps them (as a real stream is never destroyed
    // from its own thread).
    for (auto* s : due) {
        bool first;
        {
            std::lock_guard l(state_->m);
            // Only the first step records the thread and fires on_stream_thread_start.
            first = !s->thread_started_;
            s->thread_started_ = true;
            if (first) s->stepping_thread_ = std::this_thread::get_id();
        }
        if (first) s->events_->on_stream_thread_start();
        s->events_->on_stream_ready();
    }
    std::lock_guard l(state_->m);
    // The clock advances once all call-backs are done, so they all see the time from before the
    // step.
    state_->now_ns += advance_ns;
    // The number of streams stepped; 0 when none of id's streams is running.
    return int(due.size());
}

namespace {
// The index-th live stream of id, counted from 0 in creation order; nullptr past the end.
template <class S>
const fake_stream_t* nth_stream(const S& st, const std::string& id, int index) {
    for (auto* s : st.streams)
        if (s->id_ == id && index-- == 0) return s;
    return nullptr;
}
}  // namespace

void fake_audio_endpoints_t::set_stream_period_hook(std::function<void()> hook) {
    std::lock_guard l(state_->m);
    state_->stream_period_hook = std::move(hook);
}

// Counted by each stream's destructor.
int fake_audio_endpoints_t::streams_destroyed_on_their_thread() const {
    std::lock_guard l(state_->m);
    return state_->destroyed_on_stream_thread;
}

int fake_audio_endpoints_t::stream_count(const std::string& id) const {
    std::lock_guard l(state_->m);
    return int(std::count_if(state_->streams.begin(), state_->streams.end(),
                             [&](const fake_stream_t* s) { return s->id_ == id; }));
}

int fake_audio_endpoints_t::running_stream_count(const std::string& id) const {
    std::lock_guard l(state_->m);
    return int(std::count_if(state_->streams.begin(), state_->streams.end(),
                             [&](const fake_stream_t* s) { return s->id_ == id && s->running_; }));
}

// A copy; empty when there is no such stream.
std::vector<float> fake_audio_endpoints_t::played(const std::string& id, int stream_index) const {
    std::lock_guard l(state_->m);
    const auto* s = nth_stream(*state_, id, stream_index);
    return s ? s->played_ : std::vector<float>{};
}

// 0 when there is no such stream.
uint32_t fake_audio_endpoints_t::stream_period(const std::string& id, int stream_index) const {
    std::lock_guard l(state_->m);
    const auto* s = nth_stream(*state_, id, stream_index);
    return s ? s->period_ : 0;
}

// A default ae_format_t when there is no such stream.
ae_format_t fake_audio_endpoints_t::stream_format(const std::string& id, int stream_index) const {
    std::lock_guard l(state_->m);
    const auto* s = nth_stream(*state_, id, stream_index);
    return s ? s->format_ : ae_format_t{};
}

// Unchecked operations never appear and read 0.
int fake_audio_endpoints_t::calls(fake_op_e op) const {
    std::lock_guard l(state_->m);
    auto it = state_->calls.find(op);
    return it == state_->calls.end() ? 0 : it->second;
}

int fake_audio_endpoints_t::volume_callback_count(const std::string& id) const {
    std::lock_guard l(state_->m);
    auto it = state_->volume_callbacks.find(id);
    return it == state_->volume_callbacks.end() ? 0 : int(it->second.size());
}

int fake_audio_endpoints_t::notification_sink_count() const {
    std::lock_guard l(state_->m);
    return int(state_->sinks.size());
}

// ---- ae_endpoints_it ----

ae_result_e fake_audio_endpoints_t::enumerate(std::vector<std::string>* ids) {
    // On a forced failure ids is left untouched. Only a state exactly equal to ae_state_active is
    // listed, so combined bits are left out.
    std::lock_guard l(state_->m);
    const ae_result_e r = state_->check_locked(fake_op_e::enumerate);
    if (r != ae_result_e::ok) return r;
    ids->clear();
    for (auto& [id, spec] : state_->endpoints)
        if (spec.state == ae_state_active) ids->push_back(id);
    return ae_result_e::ok;
}

ae_result_e fake_audio_endpoints_t::endpoint(const std::string& id, ae_endpoint_t* out) {
    // Answers for any stored state; only a removed id is not_found.
    std::lock_guard l(state_->m);
    const ae_result_e r = state_->check_locked(fake_op_e::endpoint);
    if (r != ae_result_e::ok) return r;
    auto it = state_->endpoints.find(id);
    if (it == state_->endpoints.end()) return ae_result_e::not_found;
    const auto& s = it->second;
    *out = {s.id, s.name, s.matching_id, s.flow, s.state};
    return ae_result_e::ok;
}

ae_result_e fake_audio_endpoints_t::default_endpoint(ae_flow_e flow, std::string* id) {
    std::lock_guard l(state_->m);
    const ae_result_e r = state_->check_locked(fake_op_e::default_endpoint);
    if (r != ae_result_e::ok) return r;
    // not_found when the default is unset, empty, or names a removed endpoint. It need not be
    // active.
    auto it = state_->defaults.find(flow);
    if (it == state_->defaults.end() || it->second.empty() || !state_->endpoints.count(it->second))
        return ae_result_e::not_found;
    *id = it->second;
    return ae_result_e::ok;
}

ae_result_e fake_audio_endpoints_t::device_format(const std::string& id, ae_format_t* format) {
    std::lock_guard l(state_->m);
    const ae_result_e r = state_->check_locked(fake_op_e::device_format);
    if (r != ae_result_e::ok) return r;
    auto it = state_->endpoints.find(id);
    if (it == state_->endpoints.end()) return ae_result_e::not_found;
    *format = it->second.format;
    return ae_result_e::ok;
}

ae_result_e fake_audio_endpoints_t::set_device_format(const std::string& id, const ae_format_t& format) {
    // Stores the whole format, channels included, and announces nothing.
    std::lock_guard l(state_->m);
    const ae_result_e r = state_->check_locked(fake_op_e::set_device_format);
    if (r != ae_result_e::ok) return r;
    auto it = state_->endpoints.find(id);
    if (it == state_->endpoints.end()) return ae_result_e::not_found;
    it->second.format = format;
    return ae_result_e::ok;
}

ae_result_e fake_audio_endpoints_t::data_ranges(const std::string& id, std::vector<ae_data_range_t>* ranges) {
    std::lock_guard l(state_->m);
    const ae_result_e r = state_->check_locked(fake_op_e::data_ranges);
    if (r != ae_result_e::ok) return r;
    auto it = state_->endpoints.find(id);
    if (it == state_->endpoints.end()) return ae_result_e::not_found;
    *ranges = it->second.ranges;
    return ae_result_e::ok;
}

ae_result_e fake_audio_endpoints_t::is_format_supported(const std::string& id, const ae_format_t& format) {
    std::lock_guard l(state_->m);
    const ae_result_e r = state_->check_locked(fake_op_e::is_format_supported);
    if (r != ae_result_e::ok) return r;
    auto it = state_->endpoints.find(id);
    if (it == state_->endpoints.end()) return ae_result_e::not_found;
    // Only the sample rate is checked. An empty accepted_rates answers unsupported for every
    // format.
    const auto& rates = it->second.accepted_rates;
    return std::find(rates.begin(), rates.end(), format.sample_rate) != rates.end() ? ae_result_e::ok
                                                                                    : ae_result_e::unsupported;
}

ae_result_e fake_audio_endpoints_t::engine_periods(const std::string& id, const ae_format_t&,
                                                   ae_engine_periods_t* periods) {
    std::lock_guard l(state_->m);
    const ae_result_e r = state_->check_locked(fake_op_e::engine_periods);
    if (r != ae_result_e::ok) return r;
    auto it = state_->endpoints.find(id);
    if (it == state_->endpoints.end()) return ae_result_e::not_found;
    *periods = it->second.periods;
    return ae_result_e::ok;
}

ae_result_e fake_audio_endpoints_t::current_engine_period(const std::string& id, uint32_t* frames) {
    std::lock_guard l(state_->m);
    const ae_result_e r = state_->check_locked(fake_op_e::current_engine_period);
    if (r != ae_result_e::ok) return r;
    auto it = state_->endpoints.find(id);
    if (it == state_->endpoints.end()) return ae_result_e::not_found;
    *frames = it->second.current_period;
    return ae_result_e::ok;
}

// The lock is checked before the range. With minimum 128 and maximum 1024 and no lock, 64 fails;
// with a lock at 256, asking for 512 gives period_locked. Nothing is changed.
ae_result_e fake_audio_endpoints_t::try_stream(const std::string& id, const ae_format_t&, uint32_t period) {
    std::lock_guard l(state_->m);
    const ae_result_e r = state_->check_locked(fake_op_e::try_stream);
    if (r != ae_result_e::ok) return r;
    auto it = state_->endpoints.find(id);
    if (it == state_->endpoints.end()) return ae_result_e::not_found;
    const auto& s = it->second;
    if (s.locked_period != 0 && s.locked_period != period) return ae_result_e::period_locked;
    if (period < s.periods.minimum || period > s.periods.maximum) return ae_result_e::failed;
    return ae_result_e::ok;
}

ae_result_e fake_audio_endpoints_t::open_stream(const std::string& id, const ae_format_t& format, uint32_t period,
                                                ae_stream_events_it* events, std::unique_ptr<ae_stream_it>* stream) {
    // Unlike try_stream, the period range is not checked, but the endpoint must be active.
    std::unique_lock l(state_->m);
    const ae_result_e r = state_->check_locked(fake_op_e::open_stream);
    if (r != ae_result_e::ok) return r;
    auto it = state_->endpoints.find(id);
    if (it == state_->endpoints.end() || it->second.state != ae_state_active) return ae_result_e::not_found;
    const auto& s = it->second;
    if (s.locked_period != 0 && s.locked_period != period) return ae_result_e::period_locked;
    if (format.channels == 0 || format.sample_rate == 0) return ae_result_e::failed;
    // The engine runs the period asked for, as PipeWire's graph follows the
    // smallest latency its streams ask for.
    it->second.current_period = period;
    // Listed before the lock is released, so step and the counts see the stream as soon as this
    // returns.
    auto st = std::make_unique<fake_stream_t>(state_, id, s.flow, format, period, events);
    state_->streams.push_back(st.get());
    l.unlock();
    *stream = std::move(st);
    return ae_result_e::ok;
}

// Each call makes a new view of the same spec.
ae_result_e fake_audio_endpoints_t::open_volume(const std::string& id,
                                                std::unique_ptr<ae_endpoint_volume_it>* volume) {
    std::lock_guard l(state_->m);
    const ae_result_e r = state_->check_locked(fake_op_e::open_volume);
    if (r != ae_result_e::ok) return r;
    auto it = state_->endpoints.find(id);
    if (it == state_->endpoints.end() || !it->second.has_volume) return ae_result_e::not_found;
    *volume = std::make_unique<fake_volume_t>(state_, id);
    return ae_result_e::ok;
}

ae_result_e fake_audio_endpoints_t::register_notification(ae_notification_it* sink) {
    // The same sink may be added twice and is then called twice per notice.
    std::lock_guard dl(state_->delivery);
    std::lock_guard l(state_->m);
    state_->sinks.push_back(sink);
    return ae_result_e::ok;
}

ae_result_e fake_audio_endpoints_t::unregister_notification(ae_notification_it* sink) {
    // Blocks while another thread delivers. The recursive delivery lock lets a sink call this from
    // its own notice, and one occurrence is removed.
    std::lock_guard dl(state_->delivery);
    std::lock_guard l(state_->m);
    auto& v = state_->sinks;
    auto it = std::find(v.begin(), v.end(), sink);
    if (it == v.end()) return ae_result_e::not_found;
    v.erase(it);
    return ae_result_e::ok;
}
