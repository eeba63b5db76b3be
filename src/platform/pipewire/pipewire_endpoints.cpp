// The endpoints of a PipeWire session: audio sink and source nodes.
//
// A thread loop of our own keeps a cache of the nodes (names, formats from
// EnumFormat, volume and mute from Props), the "default" metadata (default
// sink and source) and the "settings" metadata (graph rate and quanta).
// The daemon drops a change of a metadata to the clients that have it bound
// while another client's bind of it is in flight (and for good when that
// client leaves before its bind is settled). The session manager chooses its
// defaults when audio nodes come or go or their ports come, so a moment after
// the last such change the "default" metadata is bound anew: a fresh bind
// brings every key that is set now.
// Queries read the cache; changes are sent to the sinks from a notification
// thread of our own, so a sink may call back into PipeWire (which would
// deadlock from the loop thread, where replies are dispatched).
#include "platform/pipewire/audio_endpoints.h"
#include "platform/pipewire/pipewire_stream.h"

#include "foundation/logger.h"

#include <nlohmann/json.hpp>
#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>
#include <spa/pod/parser.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

// Declared ahead so node_t and metadata_t can keep an `owner` pointer back to the object whose
// handlers their static event callbacks call.
class pw_endpoints_t;

namespace {

// At most 50 rounds of 100 ms, so each wait in connect and disconnect gives up after about 5 s.
constexpr int loop_wait_rounds = 50;  // × 100 ms: connecting, and leaving with a read in flight
// How long after the last audio node or port of one came or went the
// defaults are read again: the session manager's choice follows such a
// change within a round trip or two.
constexpr time_t defaults_settle_s = 1;
// Rates outside this span are what a node's open range says, not what a
// device runs; the ranges we hand out are clipped to it.
constexpr uint32_t lowest_rate = 8000;
constexpr uint32_t highest_rate = 384000;

// Takes int64_t, so a negative int32 bound from a node's range clamps to 8000 instead of wrapping
// to a huge unsigned value. Example: an open range of 1 to 2147483647 becomes 8000 to 384000.
uint32_t clip_rate(int64_t r) {
    return uint32_t(std::clamp<int64_t>(r, lowest_rate, highest_rate));
}

// What a node's EnumFormat and Props lists say.
struct node_params_t {
    // One entry for each usable EnumFormat answer, or one for each listed rate. commit compares
    // the whole vector to decide whether a format change is announced.
    std::vector<ae_data_range_t> ranges;
    // Taken from the first EnumFormat answer with a non-zero channel count. Zero means no usable
    // format, and device_format then fails.
    uint32_t channels = 0;
    // Set only when a Props answer carried a volume, channel volumes or mute. When it is false,
    // commit keeps the volume already known.
    bool has_props = false;
    float linear = 1.0f;  // the largest channel volume
    bool muted = false;
    // The count of channel volumes last reported. write_volume sends this many values and falls
    // back to `channels` when it is zero.
    uint32_t n_volumes = 0;
};

// One audio sink or source from the registry, keyed in nodes_ by its global id. Its public id is
// `name`, which is what find matches.
struct node_t {
    uint32_t global = 0;
    std::string name;
    std::string description;
    std::string object_path;
    ae_flow_e flow = ae_flow_e::render;
    // The bound node. It is null after destroy_node_proxy, which removes the listener before
    // destroying the proxy.
    pw_proxy* proxy = nullptr;
    spa_hook proxy_listener{};
    spa_hook node_listener{};
    // The static node event callbacks get only this node_t as data and reach the endpoints object
    // through this pointer.
    pw_endpoints_t* owner = nullptr;

    // Sequence numbers of the latest pw_node_enum_params calls. on_node_param drops answers that
    // carry any other number. The done of sync_seq commits `pending`. A value of -1 means no round
    // has run yet, which makes on_node_info start one.
    int format_seq = -1;  // the answers of the current round carry these
    int props_seq = -1;
    int sync_seq = -1;
    // Stays false until the first round commits. find, enumerate and every notice skip nodes that
    // are not ready, so a node is announced only once its formats are known.
    bool ready = false;

    node_params_t params;   // committed: readable under the data mutex
    node_params_t pending;  // being collected on the loop thread
};

// One bound metadata object, "default" or "settings". Its listener gets this struct as data, and
// `owner` routes the events to on_metadata.
struct metadata_t {
    pw_proxy* proxy = nullptr;
    spa_hook proxy_listener{};
    spa_hook listener{};
    // The registry id, kept so reread_defaults can bind the same object again and on_global_remove
    // can recognise it.
    uint32_t global = 0;
    pw_endpoints_t* owner = nullptr;
};

// The values of an integer property: a single value, a range or a list.
struct int_choice_t {
    // `values` holds a single value or an enum's choices. `min` and `max` hold a range when
    // `range` is set. `valid` is false for a missing pod, a non-Int pod or an unknown choice kind.
    std::vector<int32_t> values;
    int32_t min = 0, max = 0;
    bool range = false;
    bool valid = false;
};

// spa_pod_get_values returns the array body and its choice kind. In Range, Step and Enum choices
// the first element is the default, and the choices or bounds follow it. Example: Enum [48000,
// 44100, 48000] yields values {44100, 48000}, and Range [48000, 8000, 96000] yields min 8000 and
// max 96000.
int_choice_t parse_int_choice(const spa_pod* pod) {
    int_choice_t c;
    if (pod == nullptr) return c;
    uint32_t n = 0, choice = 0;
    const spa_pod* val = spa_pod_get_values(pod, &n, &choice);
    // Float, empty or non-int choices yield an invalid result, which callers treat as "not
    // stated".
    if (val == nullptr || val->type != SPA_TYPE_Int || n == 0) return c;
    const auto* v = static_cast<const int32_t*>(SPA_POD_BODY_CONST(val));
    c.valid = true;
    switch (choice) {
    case SPA_CHOICE_None:
        c.values = {v[0]};
        break;
    case SPA_CHOICE_Range:
    case SPA_CHOICE_Step:
        // A range without both bounds falls back to its default as a single value.
        if (n >= 3) {
            c.range = true;
            c.min = v[1];
            c.max = v[2];
        } else {
            c.values = {v[0]};
        }
        break;
    case SPA_CHOICE_Enum:
        c.values.assign(v + (n > 1 ? 1 : 0), v + n);
        break;
    default:
        c.valid = false;
    }
    return c;
}

}  // namespace

// Derives from enable_shared_from_this so each volume object can hold a shared_ptr that keeps
// these endpoints alive. Instances must therefore be owned by a shared_ptr, as
// ae_create_pipewire_endpoints ensures.
class pw_endpoints_t : public ae_endpoints_it, public std::enable_shared_from_this<pw_endpoints_t> {
public:
    // The notifier thread starts before connect, so anything posted from the loop thread always
    // has a consumer. It is joined in the destructor.
    pw_endpoints_t() { notifier_ = std::thread([this] { notify_proc(); }); }

    // disconnect runs first so the loop thread stops producing notices. Then the notifier stops,
    // and notices still queued are dropped because notify_proc returns as soon as it sees stop_.
    ~pw_endpoints_t() override {
        disconnect();
        {
            std::lock_guard l(queue_m_);
            stop_ = true;
        }
        queue_cv_.notify_all();
        notifier_.join();
    }

    // True only on the notifier thread, which is the only thread that calls sinks and volume
    // callbacks.
    bool on_notice_thread() const override { return std::this_thread::get_id() == notifier_.get_id(); }

    // Any failure leaves connected_ false and the cache empty, so queries answer not_found while
    // disconnect still releases whatever was created. The listeners and the settle timer are
    // installed while the loop lock is held, so no event is handled before they exist.
    void connect() {
        pw_ensure_init();
        loop_ = pw_thread_loop_new("ae-endpoints", nullptr);
        if (loop_ == nullptr) {
            connected_ = false;
            return;
        }
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        if (context_ == nullptr || pw_thread_loop_start(loop_) != 0) {
            connected_ = false;
            lgr_error(lgr_area_audio, "pw_endpoints_t::connect - cannot start the PipeWire loop, no audio endpoints");
            return;
        }
        // Tells disconnect whether the loop lock may be taken and the re-read wait may run.
        loop_started_ = true;
        pw_thread_loop_lock(loop_);
        core_ = pw_context_connect(context_, nullptr, 0);
        if (core_ == nullptr) {
            connected_ = false;
            pw_thread_loop_unlock(loop_);
            lgr_message(lgr_area_audio, "pw_endpoints_t::connect - no PipeWire daemon (%s), no audio endpoints",
                        strerror(errno));
            return;
        }
        // Built once and shared by every instance. The listener keeps a pointer to the table, so
        // it must outlive the listener.
        static const pw_core_events core_events = make_core_events();
        pw_core_add_listener(core_, &core_listener_, &core_events, this);
        registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
        static const pw_registry_events registry_events = make_registry_events();
        pw_registry_add_listener(registry_, &registry_listener_, &registry_events, this);
        // A captureless lambda converts to the plain function pointer the timer needs; `this`
        // travels through the data argument.
        const auto settled = [](void* data, uint64_t) { static_cast<pw_endpoints_t*>(data)->reread_defaults(); };
        settle_timer_ = pw_loop_add_timer(pw_thread_loop_get_loop(loop_), settled, this);
        // Two round trips: the first brings every global (and our binds and
        // parameter requests), the second their answers.
        for (int round = 0; round < 2 && connected_; ++round) {
            // on_done sets waited_ when the done for this sequence arrives and signals the loop.
            // The loop ends early if the daemon is lost.
            wait_seq_ = pw_core_sync(core_, PW_ID_CORE, 0);
            waited_ = false;
            wait_on_loop([this] { return waited_; });
        }
        // Set only after the initial listing, so nodes found so far commit without on_added
        // notices and graph_changed did not arm the timer. From here on, every change is
        // announced.
        listed_ = true;
        pw_thread_loop_unlock(loop_);
    }

    // ---- ae_endpoints_it ----
    ae_result_e enumerate(std::vector<std::string>* ids) override {
        // Returns the names of ready nodes in ascending global id, because nodes_ is an ordered
        // map.
        std::lock_guard l(data_m_);
        ids->clear();
        for (auto& [g, n] : nodes_)
            if (n->ready) ids->push_back(n->name);
        return ae_result_e::ok;
    }

    ae_result_e endpoint(const std::string& id, ae_endpoint_t* out) override {
        std::lock_guard l(data_m_);
        // The state is always active, because a node that goes away is erased from the cache
        // rather than marked.
        const node_t* n = find(id);
        if (n == nullptr) return ae_result_e::not_found;
        *out = {n->name, n->description, n->object_path, n->flow, ae_state_active};
        return ae_result_e::ok;
    }

    ae_result_e default_endpoint(ae_flow_e flow, std::string* id) override {
        std::lock_guard l(data_m_);
        // The stored default must name a ready node of the asked flow. A default naming a node
        // whose first round has not committed answers not_found.
        const std::string& name = flow == ae_flow_e::render ? default_sink_ : default_source_;
        const node_t* n = find(name);
        if (n == nullptr || n->flow != flow) return ae_result_e::not_found;
        *id = name;
        return ae_result_e::ok;
    }

    ae_result_e device_format(const std::string& id, ae_format_t* format) override {
        std::lock_guard l(data_m_);
        const node_t* n = find(id);
        if (n == nullptr) return ae_result_e::not_found;
        // Zero channels means the node committed without a usable EnumFormat answer.
        if (n->params.channels == 0) return ae_result_e::failed;
        *format = ae_float_format(n->params.channels, graph_rate());
        return ae_result_e::ok;
    }

    ae_result_e set_device_format(const std::string& id, const ae_format_t& format) override {
        // Only the sample rate is used; the channel count is ignored.
        if (format.sample_rate == 0) return ae_result_e::failed;
        {
            std::lock_guard l(data_m_);
            if (find(id) == nullptr) return ae_result_e::not_found;
        }
        if (!connected_ || loop_ == nullptr) return ae_result_e::failed;
        // PipeWire has one rate for the whole graph: forcing it changes every
        // endpoint of the session, not only this one.
        lgr_message(lgr_area_audio,
                    "pw_endpoints_t::set_device_format - clock.force-rate %u is system-wide, not only for %s",
                    format.sample_rate, id.c_str());
        // The settings metadata takes string values. The cache learns the new rate only when the
        // property comes back through on_metadata, so device_format may report the old rate for a
        // while after this returns.
        const std::string value = std::to_string(format.sample_rate);
        pw_thread_loop_lock(loop_);
        // Without a bound settings metadata, -1 makes the call fail.
        const int res = settings_.proxy
                            ? pw_metadata_set_property(reinterpret_cast<pw_metadata*>(settings_.proxy), PW_ID_CORE,
                                                       "clock.force-rate", "", value.c_str())
                            : -1;
        pw_thread_loop_unlock(loop_);
        return res < 0 ? ae_result_e::failed : ae_result_e::ok;
    }

    ae_result_e data_ranges(const std::string& id, std::vector<ae_data_range_t>* ranges) override {
        std::lock_guard l(data_m_);
        const node_t* n = find(id);
        if (n == nullptr) return ae_result_e::not_found;
        *ranges = n->params.ranges;
        return ae_result_e::ok;
    }

    ae_result_e is_format_supported(const std::string& id, const ae_format_t& format) override {
        std::lock_guard l(data_m_);
        const node_t* n = find(id);
        if (n == nullptr) return ae_result_e::not_found;
        // Succeeds when any range covers the rate and allows at least the asked channels. Example:
        // with ranges {2, 44100, 48000}, 48000 Hz in 1 channel is ok, while 96000 Hz is
        // unsupported.
        for (const auto& r : n->params.ranges)
            if (format.sample_rate >= r.min_rate && format.sample_rate <= r.max_rate &&
                format.channels <= r.max_channels)
                return ae_result_e::ok;
        return ae_result_e::unsupported;
    }

    // The format is ignored because the periods depend only on the graph settings: the current
    // quantum, a fundamental of 1, then the lower and upper limits.
    ae_result_e engine_periods(const std::string& id, const ae_format_t&, ae_engine_periods_t* periods) override {
        std::lock_guard l(data_m_);
        if (find(id) == nullptr) return ae_result_e::not_found;
        // The graph runs any quantum between its limits (fundamental 1);
        // a forced quantum is the only one.
        if (force_quantum_ != 0)
            *periods = {force_quantum_, 1, force_quantum_, force_quantum_};
        else
            *periods = {quantum_, 1, min_quantum_, max_quantum_};
        return ae_result_e::ok;
    }

    ae_result_e current_engine_period(const std::string& id, uint32_t* frames) override {
        std::lock_guard l(data_m_);
        if (find(id) == nullptr) return ae_result_e::not_found;
        *frames = force_quantum_ != 0 ? force_quantum_ : quantum_;
        return ae_result_e::ok;
    }

    // Checks the cached settings only and opens nothing. The lock is tested first. Example: with a
    // forced quantum of 256, asking for 512 answers period_locked even when 512 lies within the
    // limits.
    ae_result_e try_stream(const std::string& id, const ae_format_t& format, uint32_t period) override {
        std::lock_guard l(data_m_);
        if (find(id) == nullptr) return ae_result_e::not_found;
        if (force_quantum_ != 0 && period != force_quantum_) return ae_result_e::period_locked;
        if (period < min_quantum_ || period > max_quantum_ || format.channels == 0 || format.sample_rate == 0)
            return ae_result_e::failed;
        return ae_result_e::ok;
    }

    ae_result_e open_stream(const std::string& id, const ae_format_t& format, uint32_t period,
                            ae_stream_events_it* events, std::unique_ptr<ae_stream_it>* stream) override {
        ae_flow_e flow;
        {
            std::lock_guard l(data_m_);
            const node_t* n = find(id);
            if (n == nullptr) return ae_result_e::not_found;
            if (force_quantum_ != 0 && period != force_quantum_) return ae_result_e::period_locked;
            // The flow is copied under the lock, and data_m_ is released before pw_open_stream, so
            // the stream's own PipeWire work never runs while the cache lock is held.
            flow = n->flow;
        }
        return pw_open_stream(id, flow, format, period, events, stream);
    }

    ae_result_e open_volume(const std::string& id, std::unique_ptr<ae_endpoint_volume_it>* volume) override;

    // delivery_ is taken before data_m_, the same order notify_proc uses, where a notice holding
    // delivery_ then takes data_m_. A call from another thread waits for the notice in progress. A
    // sink registered twice is in the list twice.
    ae_result_e register_notification(ae_notification_it* sink) override {
        std::lock_guard dl(delivery_);
        std::lock_guard l(data_m_);
        sinks_.push_back(sink);
        return ae_result_e::ok;
    }

    // Removes one entry per call. When called from another thread, no later notice reaches the
    // sink once this returns, because each notice copies the list under delivery_.
    ae_result_e unregister_notification(ae_notification_it* sink) override {
        std::lock_guard dl(delivery_);
        std::lock_guard l(data_m_);
        auto it = std::find(sinks_.begin(), sinks_.end(), sink);
        if (it == sinks_.end()) return ae_result_e::not_found;
        sinks_.erase(it);
        return ae_result_e::ok;
    }

    // ---- used by the volume objects ----
    ae_result_e read_volume(const std::string& id, float* linear, bool* muted) {
        std::lock_guard l(data_m_);
        const node_t* n = find(id);
        if (n == nullptr) return ae_result_e::not_found;
        if (!n->params.has_props) return ae_result_e::unsupported;
        if (linear) *linear = n->params.linear;
        if (muted) *muted = n->params.muted;
        return ae_result_e::ok;
    }

    // Every channel is set to the same linear value, clamped at zero. Example: n_volumes 0 with 2
    // channels sends two values. The cache is not touched here; it changes only when a later Props
    // answer is committed.
    ae_result_e write_volume(const std::string& id, const float* linear, const bool* muted) {
        // Answers not_found when the daemon was lost or never reached.
        if (!connected_ || loop_ == nullptr) return ae_result_e::not_found;
        pw_thread_loop_lock(loop_);
        ae_result_e result = ae_result_e::not_found;
        node_t* n = nullptr;
        {
            std::lock_guard l(data_m_);
            n = find_mutable(id);
        }
        // Nodes change only on the loop thread, whose lock we hold.
        if (n != nullptr && n->proxy != nullptr) {
            uint8_t buffer[1024];
            spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
            spa_pod_frame f;
            spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
            if (linear != nullptr) {
                float vols[SPA_AUDIO_MAX_CHANNELS];
                // The count is held between 1 and SPA_AUDIO_MAX_CHANNELS, which is the size of
                // `vols`.
                const uint32_t count = std::clamp<uint32_t>(n->params.n_volumes ? n->params.n_volumes : n->params.channels, 1,
                                                            SPA_AUDIO_MAX_CHANNELS);
                std::fill(vols, vols + count, std::max(0.0f, *linear));
                spa_pod_builder_prop(&b, SPA_PROP_channelVolumes, 0);
                spa_pod_builder_array(&b, sizeof(float), SPA_TYPE_Float, count, vols);
            }
            if (muted != nullptr) {
                spa_pod_builder_prop(&b, SPA_PROP_mute, 0);
                spa_pod_builder_bool(&b, *muted);
            }
            const auto* pod = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &f));
            const int res = pw_node_set_param(reinterpret_cast<pw_node*>(n->proxy), SPA_PARAM_Props, 0, pod);
            result = res < 0 ? ae_result_e::failed : ae_result_e::ok;
        }
        pw_thread_loop_unlock(loop_);
        return result;
    }

    // Callbacks are kept by endpoint name, not by volume object. An entry outlives the node's
    // removal and is found again if a node with the same name appears.
    void register_volume(const std::string& id, ae_volume_callback_it* c) {
        std::lock_guard dl(delivery_);
        std::lock_guard l(data_m_);
        volume_callbacks_[id].push_back(c);
    }

    // Looking up an unknown name adds an empty entry and returns false.
    bool unregister_volume(const std::string& id, ae_volume_callback_it* c) {
        std::lock_guard dl(delivery_);
        std::lock_guard l(data_m_);
        auto& v = volume_callbacks_[id];
        auto it = std::find(v.begin(), v.end(), c);
        if (it == v.end()) return false;
        v.erase(it);
        return true;
    }

private:
    // ---- cache (under data_m_) ----
    const node_t* find(const std::string& name) const {
        for (auto& [g, n] : nodes_)
            if (n->ready && n->name == name) return n.get();
        return nullptr;
    }
    // Reuses the const lookup and casts away const. Callers use the pointer only while the loop
    // lock keeps the node from being erased.
    node_t* find_mutable(const std::string& name) {
        return const_cast<node_t*>(static_cast<const pw_endpoints_t*>(this)->find(name));
    }
    // A forced rate overrides clock.rate.
    uint32_t graph_rate() const { return force_rate_ != 0 ? force_rate_ : clock_rate_; }

    // ---- notification thread ----
    void post(std::function<void()> f) {
        {
            std::lock_guard l(queue_m_);
            queue_.push_back(std::move(f));
        }
        queue_cv_.notify_one();
    }

    // The sink list is copied when the notice is delivered, not when it is posted, so a sink
    // registered in between still receives it. The copy also lets sinks register or unregister
    // during the loop.
    void post_to_sinks(std::function<void(ae_notification_it*)> f) {
        post([this, f = std::move(f)] {
            std::vector<ae_notification_it*> copy;
            {
                std::lock_guard l(data_m_);
                copy = sinks_;
            }
            for (auto* s : copy) f(s);
        });
    }

    // Works like post_to_sinks, for the callbacks of one endpoint name.
    void post_volume(const std::string& id, ae_volume_notice_t notice) {
        post([this, id, notice] {
            std::vector<ae_volume_callback_it*> copy;
            {
                std::lock_guard l(data_m_);
                copy = volume_callbacks_[id];
            }
            for (auto* c : copy) c->on_volume_notify(notice);
        });
    }

    // Each notice runs under delivery_, one at a time. Once stop_ is set, queued notices are
    // abandoned.
    void notify_proc() {
        for (;;) {
            std::function<void()> f;
            {
                std::unique_lock l(queue_m_);
                queue_cv_.wait(l, [&] { return stop_ || !queue_.empty(); });
                if (stop_) return;
                f = std::move(queue_.front());
                queue_.pop_front();
            }
            std::lock_guard dl(delivery_);
            f();
        }
    }

    // Holding the loop lock, off the loop thread: waits until `done` holds,
    // the daemon is lost, or loop_wait_rounds × 100 ms have passed.
    void wait_on_loop(const std::function<bool()>& done) {
        for (int i = 0; i < loop_wait_rounds && !done() && connected_; ++i) {
            timespec abstime;
            // Builds an absolute deadline 100 ms from now.
            pw_thread_loop_get_time(loop_, &abstime, 100 * SPA_NSEC_PER_MSEC);
            pw_thread_loop_timed_wait_full(loop_, &abstime);
        }
    }

    // ---- loop thread ----
    static pw_core_events make_core_events() {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.done = [](void* data, uint32_t id, int seq) { static_cast<pw_endpoints_t*>(data)->on_done(id, seq); };
        e.error = [](void* data, uint32_t id, int, int res, const char* message) {
            static_cast<pw_endpoints_t*>(data)->on_core_error(id, res, message);
        };
        return e;
    }

    static pw_registry_events make_registry_events() {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = [](void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
            static_cast<pw_endpoints_t*>(data)->on_global(id, type, props);
        };
        e.global_remove = [](void* data, uint32_t id) { static_cast<pw_endpoints_t*>(data)->on_global_remove(id); };
        return e;
    }

    // A single done can finish the connect wait, commit the rounds of any nodes whose sync
    // matches, and end a re-read of the defaults.
    void on_done(uint32_t id, int seq) {
        if (id != PW_ID_CORE) return;
        if (seq == wait_seq_) {
            waited_ = true;
            pw_thread_loop_signal(loop_, false);
        }
        // nodes_ is read here without data_m_ because only the loop thread changes it.
        for (auto& [g, n] : nodes_)
            if (n->sync_seq == seq) commit(*n);
        if (seq == defaults_read_seq_) {
            // The fresh bind has told every key it has: a default it did
            // not name is unset now.
            defaults_read_seq_ = -1;
            for (ae_flow_e flow : {ae_flow_e::render, ae_flow_e::capture})
                if (!defaults_seen_[flow_index(flow)]) set_default(flow, {});
            pw_thread_loop_signal(loop_, false);  // disconnect() may wait for this
        }
    }

    // Only EPIPE on the core counts as losing the daemon; other errors are ignored. Removal
    // notices go out only for ready nodes.
    void on_core_error(uint32_t id, int res, const char* message) {
        if (id != PW_ID_CORE || res != -EPIPE) return;
        // The daemon went away: every endpoint goes with it.
        lgr_error(lgr_area_audio, "pw_endpoints_t::on_core_error - lost the PipeWire daemon: %s",
                  message ? message : "");
        connected_ = false;
        std::vector<std::string> gone;
        {
            std::lock_guard l(data_m_);
            for (auto& [g, n] : nodes_)
                if (n->ready) gone.push_back(n->name);
            default_sink_.clear();
            default_source_.clear();
        }
        // Proxies are destroyed outside data_m_, and before the nodes are freed, because their
        // hooks point into the node_t objects.
        for (auto& [g, n] : nodes_) destroy_node_proxy(*n);
        {
            std::lock_guard l(data_m_);
            nodes_.clear();
        }
        for (auto& name : gone) post_to_sinks([name](ae_notification_it* s) { s->on_removed(name); });
        // Wakes a waiting connect or disconnect, whose loop then stops because connected_ is
        // false.
        pw_thread_loop_signal(loop_, false);
    }

    // Nodes are kept only when their media class begins with Audio/Sink or Audio/Source; the
    // prefix comparison also accepts longer classes that start with these.
    void on_global(uint32_t id, const char* type, const spa_dict* props) {
        if (props == nullptr) return;
        if (strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
            const char* cls = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
            const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
            if (cls == nullptr || name == nullptr) return;
            ae_flow_e flow;
            if (strncmp(cls, "Audio/Sink", 10) == 0)
                flow = ae_flow_e::render;
            else if (strncmp(cls, "Audio/Source", 12) == 0)
                flow = ae_flow_e::capture;
            else
                return;
            auto n = std::make_unique<node_t>();
            n->global = id;
            n->name = name;
            n->flow = flow;
            n->owner = this;
            // After the bind, the node's first info event starts its first round, because sync_seq
            // is still -1. Until that round commits, the node sits in nodes_ but is invisible to
            // queries.
            n->proxy = static_cast<pw_proxy*>(pw_registry_bind(registry_, id, type, PW_VERSION_NODE, 0));
            if (n->proxy == nullptr) return;
            static const pw_node_events node_events = make_node_events();
            pw_node_add_listener(reinterpret_cast<pw_node*>(n->proxy), &n->node_listener, &node_events, n.get());
            {
                std::lock_guard l(data_m_);
                nodes_[id] = std::move(n);
            }
            graph_changed();
        } else if (strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
            const char* node = spa_dict_lookup(props, PW_KEY_NODE_ID);
            // A new port on a known audio node may change the session manager's choice, so the
            // settle wait restarts.
            if (node != nullptr && nodes_.count(uint32_t(strtoul(node, nullptr, 10))) != 0) graph_changed();
        } else if (strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
            const char* name = spa_dict_lookup(props, PW_KEY_METADATA_NAME);
            if (name == nullptr) return;
            metadata_t* m = strcmp(name, "default") == 0    ? &default_meta_
                            : strcmp(name, "settings") == 0 ? &settings_
                                                            : nullptr;
            // Only one object of each name is bound at a time; another object with the same name
            // is ignored while one is bound.
            if (m == nullptr || m->proxy != nullptr) return;
            m->owner = this;
            m->global = id;
            bind_metadata(*m);
        }
    }

    // If the bind fails, the proxy stays null, so no property events arrive and reread_defaults
    // stops there.
    void bind_metadata(metadata_t& m) {
        m.proxy = static_cast<pw_proxy*>(
            pw_registry_bind(registry_, m.global, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
        if (m.proxy == nullptr) return;
        static const pw_metadata_events meta_events = make_metadata_events();
        // The listener's data is the member metadata_t itself, so the pointer stays valid across
        // rebinds.
        pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(m.proxy), &m.listener, &meta_events, &m);
    }

    // An audio node came or went, or a port of one came: the defaults are
    // read again once the graph has been still for defaults_settle_s (see
    // the top of this file). Each change starts the wait anew.
    void graph_changed() {
        // Nothing is armed before the initial listing, because the first bind already brings the
        // defaults. The timer fires once, relative to now, and each call replaces the deadline.
        // Example: a node at 0 s and a port at 0.4 s give a re-read at 1.4 s.
        if (!listed_ || settle_timer_ == nullptr) return;
        timespec settle{defaults_settle_s, 0};
        pw_loop_update_timer(pw_thread_loop_get_loop(loop_), settle_timer_, &settle, nullptr, false);
    }

    // The session manager may have chosen another default, a change the
    // daemon may not have passed on. The old proxy goes first, so only the
    // fresh one speaks; the sync behind the bind ends the read.
    void reread_defaults() {
        // Runs on the loop thread when the settle timer fires.
        if (!listed_ || !connected_ || default_meta_.proxy == nullptr) return;
        destroy_metadata(default_meta_);
        bind_metadata(default_meta_);
        if (default_meta_.proxy == nullptr) {
            lgr_error(lgr_area_audio, "pw_endpoints_t::reread_defaults - cannot bind the default metadata again");
            return;
        }
        // on_metadata marks each default key the fresh bind reports. Any key still unmarked when
        // the sync's done arrives is cleared in on_done.
        defaults_seen_[0] = defaults_seen_[1] = false;
        defaults_read_seq_ = pw_core_sync(core_, PW_ID_CORE, 0);
    }

    // Removing a bound metadata clears its proxy. Without the default metadata, a pending read can
    // never finish, so it is abandoned and disconnect does not wait for it.
    void on_global_remove(uint32_t id) {
        for (metadata_t* m : {&default_meta_, &settings_})
            if (m->proxy != nullptr && m->global == id) destroy_metadata(*m);
        if (default_meta_.proxy == nullptr) defaults_read_seq_ = -1;  // nothing left to read
        auto it = nodes_.find(id);
        if (it == nodes_.end()) return;
        // The listener and proxy go before the node_t is freed, because the hook lives inside it.
        destroy_node_proxy(*it->second);
        const bool was_ready = it->second->ready;
        const std::string name = it->second->name;
        {
            std::lock_guard l(data_m_);
            nodes_.erase(it);
        }
        // A removal is announced only for a node that was announced as added.
        if (was_ready && listed_) post_to_sinks([name](ae_notification_it* s) { s->on_removed(name); });
        graph_changed();
    }

    static pw_node_events make_node_events() {
        pw_node_events e{};
        e.version = PW_VERSION_NODE_EVENTS;
        e.info = [](void* data, const pw_node_info* info) {
            auto* n = static_cast<node_t*>(data);
            n->owner->on_node_info(*n, info);
        };
        e.param = [](void* data, int seq, uint32_t id, uint32_t, uint32_t, const spa_pod* param) {
            auto* n = static_cast<node_t*>(data);
            n->owner->on_node_param(*n, seq, id, param);
        };
        return e;
    }

    // The description falls back to the node name. The first description arrives while the node is
    // not ready and is stored silently; later changes to a ready node send a name notice.
    void on_node_info(node_t& n, const pw_node_info* info) {
        if (info->change_mask & PW_NODE_CHANGE_MASK_PROPS && info->props != nullptr) {
            const char* desc = spa_dict_lookup(info->props, PW_KEY_NODE_DESCRIPTION);
            const char* path = spa_dict_lookup(info->props, PW_KEY_OBJECT_PATH);
            const std::string new_desc = desc ? desc : n.name;
            bool renamed;
            {
                std::lock_guard l(data_m_);
                renamed = n.ready && new_desc != n.description;
                n.description = new_desc;
                n.object_path = path ? path : "";
            }
            if (renamed && listed_) {
                const std::string name = n.name;
                post_to_sinks([name](ae_notification_it* s) { s->on_property_changed(name, ae_property_e::name); });
            }
        }
        // Starts a round on any params change or on the first info. A round that starts while
        // another is running replaces it: the old answers carry stale sequence numbers and are
        // dropped, and the old sync no longer matches sync_seq, so it commits nothing.
        if (info->change_mask & PW_NODE_CHANGE_MASK_PARAMS || n.sync_seq < 0) {
            // Read both lists again; the answers are committed as a whole
            // when the round trip behind them is done.
            n.pending = node_params_t{};
            auto* node = reinterpret_cast<pw_node*>(n.proxy);
            n.format_seq = pw_node_enum_params(node, 0, SPA_PARAM_EnumFormat, 0, UINT32_MAX, nullptr);
            n.props_seq = pw_node_enum_params(node, 0, SPA_PARAM_Props, 0, UINT32_MAX, nullptr);
            n.sync_seq = pw_core_sync(core_, PW_ID_CORE, 0);
        }
    }

    void on_node_param(node_t& n, int seq, uint32_t id, const spa_pod* param) {
        // Answers of an older round are dropped: their round was replaced.
        if ((seq != n.format_seq && seq != n.props_seq) || param == nullptr || !spa_pod_is_object(param)) return;
        const auto* obj = reinterpret_cast<const spa_pod_object*>(param);
        if (id == SPA_PARAM_EnumFormat) {
            uint32_t media_type = 0, media_subtype = 0;
            if (spa_format_parse(param, &media_type, &media_subtype) < 0 || media_type != SPA_MEDIA_TYPE_audio ||
                media_subtype != SPA_MEDIA_SUBTYPE_raw)
                return;
            const spa_pod_prop* ch = spa_pod_object_find_prop(obj, nullptr, SPA_FORMAT_AUDIO_channels);
            const spa_pod_prop* rate = spa_pod_object_find_prop(obj, nullptr, SPA_FORMAT_AUDIO_rate);
            const int_choice_t cc = parse_int_choice(ch ? &ch->value : nullptr);
            uint32_t channels = 0;
            // For a range, the upper bound is used; for a list, the largest value.
            if (cc.valid) channels = uint32_t(cc.range ? cc.max : *std::max_element(cc.values.begin(), cc.values.end()));
            if (channels == 0) return;
            // The first usable answer fixes the channel count. Later answers only add ranges.
            if (n.pending.channels == 0) n.pending.channels = channels;
            const int_choice_t rc = parse_int_choice(rate ? &rate->value : nullptr);
            // Without a rate, the whole clipped span is allowed. A range is clipped. Listed rates
            // inside the span become one-rate ranges, and rates outside it are dropped. Example: 2
            // channels with rates {44100, 48000, 768000} give {2, 44100, 44100} and {2, 48000,
            // 48000}.
            if (!rc.valid) {
                n.pending.ranges.push_back({channels, lowest_rate, highest_rate});
            } else if (rc.range) {
                n.pending.ranges.push_back({channels, clip_rate(rc.min), clip_rate(rc.max)});
            } else {
                for (int32_t r : rc.values)
                    if (r >= int32_t(lowest_rate) && r <= int32_t(highest_rate))
                        n.pending.ranges.push_back({channels, uint32_t(r), uint32_t(r)});
            }
        } else if (id == SPA_PARAM_Props) {
            // -1 marks "no volume in this answer".
            float volume = -1.0f;
            bool mute = false;
            bool has_mute = false;
            const spa_pod_prop* prop;
            float vols[SPA_AUDIO_MAX_CHANNELS];
            uint32_t n_vols = 0;
            SPA_POD_OBJECT_FOREACH(obj, prop) {
                if (prop->key == SPA_PROP_volume) {
                    spa_pod_get_float(&prop->value, &volume);
                } else if (prop->key == SPA_PROP_mute) {
                    has_mute = spa_pod_get_bool(&prop->value, &mute) == 0;
                } else if (prop->key == SPA_PROP_channelVolumes) {
                    n_vols = spa_pod_copy_array(&prop->value, SPA_TYPE_Float, vols, SPA_AUDIO_MAX_CHANNELS);
                }
            }
            // An answer with no volume, channel volumes or mute leaves has_props untouched.
            if (n_vols == 0 && volume < 0.0f && !has_mute) return;
            n.pending.has_props = true;
            if (n_vols > 0) {
                // Channel volumes take precedence over the single volume, and the largest one is
                // used. Example: [0.5, 0.8] gives 0.8.
                n.pending.linear = *std::max_element(vols, vols + n_vols);
                n.pending.n_volumes = n_vols;
            } else if (volume >= 0.0f) {
                n.pending.linear = volume;
            }
            if (has_mute) n.pending.muted = mute;
        }
    }

    // The answers of one round are in: make them visible and tell what changed.
    void commit(node_t& n) {
        bool added, format_changed, volume_changed;
        ae_volume_notice_t notice;
        {
            std::lock_guard l(data_m_);
            const node_params_t& now = n.params;
            node_params_t next = n.pending;
            added = !n.ready;
            // A node's first commit counts as an add, never as a format or volume change.
            format_changed = n.ready && (now.ranges != next.ranges || now.channels != next.channels);
            volume_changed = n.ready && next.has_props && (now.linear != next.linear || now.muted != next.muted);
            if (!next.has_props) {  // no volume in this round: keep what was known
                next.linear = now.linear;
                next.muted = now.muted;
                next.n_volumes = now.n_volumes;
            }
            n.params = std::move(next);
            n.ready = true;
            // The notice carries the cube root of the linear volume, the same scale pw_volume_t
            // reports. Example: linear 0.125 gives 0.5.
            notice = {std::cbrt(std::max(0.0f, n.params.linear)), n.params.muted};
        }
        // Zero rather than -1, so later info events start a round only when the node's params
        // change.
        n.sync_seq = 0;
        // Commits made before the initial listing is done stay silent.
        if (!listed_) return;
        const std::string name = n.name;
        if (added) post_to_sinks([name](ae_notification_it* s) { s->on_added(name); });
        if (format_changed)
            post_to_sinks([name](ae_notification_it* s) { s->on_property_changed(name, ae_property_e::device_format); });
        if (volume_changed) post_volume(name, notice);
    }

    static pw_metadata_events make_metadata_events() {
        pw_metadata_events e{};
        e.version = PW_VERSION_METADATA_EVENTS;
        // The event's return value is passed back from on_metadata, which always returns 0.
        e.property = [](void* data, uint32_t subject, const char* key, const char* type, const char* value) {
            auto* m = static_cast<metadata_t*>(data);
            return m->owner->on_metadata(*m, subject, key, type, value);
        };
        return e;
    }

    // Expects a JSON object with a string "name". Parsing is done without exceptions, so malformed
    // text, or text without that field, yields an empty name, which means no default.
    static std::string default_name(const char* value) {
        if (value == nullptr) return {};
        const auto j = nlohmann::json::parse(value, nullptr, false);
        if (j.is_object() && j.contains("name") && j["name"].is_string()) return j["name"].get<std::string>();
        return {};
    }

    // Returns 0 for a null or non-numeric value. For the clock keys, 0 selects the built-in
    // fallback; for the force keys, it means not forced.
    static uint32_t settings_number(const char* value) {
        if (value == nullptr) return 0;
        char* end = nullptr;
        const unsigned long v = strtoul(value, &end, 10);
        return end != value && v <= UINT32_MAX ? uint32_t(v) : 0;
    }

    // A null key means every property of the subject was removed. For "default" this clears both
    // defaults; for "settings" it resets every value to its fallback.
    int on_metadata(metadata_t& m, uint32_t subject, const char* key, const char*, const char* value) {
        if (subject != PW_ID_CORE) return 0;
        if (&m == &default_meta_) {
            for (ae_flow_e flow : {ae_flow_e::render, ae_flow_e::capture}) {
                const char* k = flow == ae_flow_e::render ? "default.audio.sink" : "default.audio.source";
                // Any other key in the default metadata is ignored.
                if (key != nullptr && strcmp(key, k) != 0) continue;
                defaults_seen_[flow_index(flow)] = true;
                set_default(flow, default_name(key != nullptr ? value : nullptr));
            }
            return 0;
        }
        // The rate is captured before the update because device_format reports the graph rate;
        // when it moves, every ready node gets a format notice.
        const uint32_t old_rate = graph_rate_locked();
        {
            std::lock_guard l(data_m_);
            const uint32_t v = settings_number(value);
            const bool all = key == nullptr;
            auto is = [&](const char* k) { return all || strcmp(key, k) == 0; };
            // Example: when clock.rate is removed, the value is null, so 0 falls back to 48000.
            if (is("clock.rate")) clock_rate_ = v != 0 ? v : 48000;
            if (is("clock.quantum")) quantum_ = v != 0 ? v : 1024;
            if (is("clock.min-quantum")) min_quantum_ = v != 0 ? v : 32;
            if (is("clock.max-quantum")) max_quantum_ = v != 0 ? v : 2048;
            if (is("clock.force-quantum")) force_quantum_ = v;
            if (is("clock.force-rate")) force_rate_ = v;
        }
        if (graph_rate_locked() != old_rate && listed_) {
            std::vector<std::string> names;
            {
                std::lock_guard l(data_m_);
                for (auto& [g, n] : nodes_)
                    if (n->ready) names.push_back(n->name);
            }
            for (auto& name : names)
                post_to_sinks(
                    [name](ae_notification_it* s) { s->on_property_changed(name, ae_property_e::device_format); });
        }
        return 0;
    }

    // Index 0 is the sink, index 1 the source, matching defaults_seen_.
    static size_t flow_index(ae_flow_e flow) { return flow == ae_flow_e::render ? 0 : 1; }

    // `name` empty: the direction has no default.
    void set_default(ae_flow_e flow, const std::string& name) {
        bool changed;
        {
            std::lock_guard l(data_m_);
            std::string& d = flow == ae_flow_e::render ? default_sink_ : default_source_;
            changed = d != name;
            d = name;
        }
        // The notice is sent only when the name actually changed, always with the multimedia role.
        if (changed && listed_)
            post_to_sinks(
                [flow, name](ae_notification_it* s) { s->on_default_changed(flow, ae_role_e::multimedia, name); });
    }

    // Wraps graph_rate for callers that do not hold data_m_.
    uint32_t graph_rate_locked() {
        std::lock_guard l(data_m_);
        return graph_rate();
    }

    // Removes the hook first, so no event reaches the node during or after the destroy. A second
    // call does nothing.
    void destroy_node_proxy(node_t& n) {
        if (n.proxy == nullptr) return;
        spa_hook_remove(&n.node_listener);
        pw_proxy_destroy(n.proxy);
        n.proxy = nullptr;
    }

    void destroy_metadata(metadata_t& m) {
        if (m.proxy == nullptr) return;
        spa_hook_remove(&m.listener);
        pw_proxy_destroy(m.proxy);
        m.proxy = nullptr;
    }

    // Also runs after a failed connect, when the loop may exist without having started. In that
    // case the lock and the wait are skipped.
    void disconnect() {
        if (loop_ == nullptr) return;
        if (loop_started_) pw_thread_loop_lock(loop_);
        // The timer goes first, so no new re-read can start while disconnect waits for one in
        // flight.
        if (settle_timer_ != nullptr) {
            pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), settle_timer_);
            settle_timer_ = nullptr;
        }
        // The daemon keeps back every change of a metadata from its other
        // clients for good when a client leaves while its bind of it is not
        // settled yet: a re-read in flight ends first (bounded).
        if (loop_started_) wait_on_loop([this] { return defaults_read_seq_ == -1; });
        for (auto& [g, n] : nodes_) destroy_node_proxy(*n);
        destroy_metadata(default_meta_);
        destroy_metadata(settings_);
        if (registry_ != nullptr) {
            spa_hook_remove(&registry_listener_);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
            registry_ = nullptr;
        }
        if (core_ != nullptr) {
            spa_hook_remove(&core_listener_);
            pw_core_disconnect(core_);
            core_ = nullptr;
        }
        // Hands over the loop and context, together with whether the loop was started, for
        // release.
        pw_release_loop(loop_, context_, loop_started_);
        // The cache is emptied last, under data_m_, so queries from other threads then find
        // nothing.
        std::lock_guard l(data_m_);
        nodes_.clear();
    }

    // PipeWire objects: loop thread, or any thread holding the loop lock.
    pw_thread_loop* loop_ = nullptr;
    // Each of these is touched only on the loop thread or while holding the loop lock.
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    spa_hook core_listener_{};
    spa_hook registry_listener_{};
    spa_source* settle_timer_ = nullptr;  // reread_defaults, armed by graph_changed
    metadata_t default_meta_;
    metadata_t settings_;
    bool loop_started_ = false;
    // Starts true, meaning "not lost yet". connect and on_core_error set it to false. It is atomic
    // because it is read off the loop thread.
    std::atomic<bool> connected_{true};
    // Atomic because write_volume and the queries run on other threads while the loop thread reads
    // it.
    std::atomic<bool> listed_{false};
    // The sync connect waits for, and whether its done has arrived. Both are used only under the
    // loop lock.
    int wait_seq_ = -1;
    bool waited_ = false;
    // A re-read of the "default" metadata: the sync that ends it, and which
    // of the two defaults (sink, source) it has named so far.
    int defaults_read_seq_ = -1;
    bool defaults_seen_[2] = {false, false};

    // The cache: written on the loop thread, read anywhere, under data_m_.
    mutable std::mutex data_m_;
    // Keyed by global id. Each node_t is held through a unique_ptr, so the data pointers given to
    // its listeners stay valid as the map changes.
    std::map<uint32_t, std::unique_ptr<node_t>> nodes_;
    // These may name a node that is not ready, or not present at all.
    std::string default_sink_;
    std::string default_source_;
    // These values hold until the settings metadata reports otherwise; on_metadata falls back to
    // the same values when a key is unset.
    uint32_t clock_rate_ = 48000;
    uint32_t quantum_ = 1024;
    uint32_t min_quantum_ = 32;
    uint32_t max_quantum_ = 2048;
    // Zero means not forced.
    uint32_t force_quantum_ = 0;
    uint32_t force_rate_ = 0;
    // Not owned. Entries are added and removed only through register_notification and
    // unregister_notification.
    std::vector<ae_notification_it*> sinks_;
    std::map<std::string, std::vector<ae_volume_callback_it*>> volume_callbacks_;

    // Notices, run one at a time on `notifier_` under `delivery_`.
    std::recursive_mutex delivery_;
    std::mutex queue_m_;
    std::condition_variable queue_cv_;
    std::deque<std::function<void()>> queue_;
    // Guarded by queue_m_ and checked by notify_proc before taking any notice.
    bool stop_ = false;
    // Declared last and started in the constructor body, so every other member exists before the
    // thread runs.
    std::thread notifier_;
};

namespace {

// Its level is the cube root of the node's linear PipeWire volume. Each call looks the node up by
// name, so the object answers not_found once that node is gone. The shared owner keeps the
// endpoints alive.
class pw_volume_t : public ae_endpoint_volume_it {
public:
    pw_volume_t(std::shared_ptr<pw_endpoints_t> owner, std::string id) : owner_(std::move(owner)), id_(std::move(id)) {}

    ae_result_e master_volume_scalar(float* level) override {
        float linear = 0;
        const ae_result_e r = owner_->read_volume(id_, &linear, nullptr);
        // Example: linear 0.125 gives a level of 0.5.
        if (r == ae_result_e::ok) *level = std::cbrt(std::max(0.0f, linear));
        return r;
    }
    ae_result_e master_volume_db(float* db) override {
        float level = 0;
        const ae_result_e r = master_volume_scalar(&level);
        // The decibels are derived from the cube-root level, not from the linear gain.
        if (r == ae_result_e::ok) *db = ae_scalar_to_db(level);
        return r;
    }
    ae_result_e mute(bool* muted) override { return owner_->read_volume(id_, nullptr, muted); }
    // Succeeds only once the node has reported Props. The range is always ae_min_db to 0 dB.
    ae_result_e volume_range(float* min_db, float* max_db) override {
        const ae_result_e r = owner_->read_volume(id_, nullptr, nullptr);
        if (r != ae_result_e::ok) return r;
        *min_db = ae_min_db;
        *max_db = 0.0f;
        return ae_result_e::ok;
    }
    ae_result_e set_master_volume_scalar(float level) override {
        const float l = std::max(0.0f, level);
        // Inverse of the read: level 0.5 becomes linear 0.125. Negative levels become 0.
        const float linear = l * l * l;
        return owner_->write_volume(id_, &linear, nullptr);
    }
    ae_result_e set_master_volume_db(float db) override { return set_master_volume_scalar(ae_db_to_scalar(db)); }
    ae_result_e set_mute(bool muted) override { return owner_->write_volume(id_, nullptr, &muted); }
    // Succeeds even for a name that has no node.
    ae_result_e register_notify(ae_volume_callback_it* callback) override {
        owner_->register_volume(id_, callback);
        return ae_result_e::ok;
    }
    ae_result_e unregister_notify(ae_volume_callback_it* callback) override {
        return owner_->unregister_volume(id_, callback) ? ae_result_e::ok : ae_result_e::not_found;
    }

private:
    std::shared_ptr<pw_endpoints_t> owner_;
    std::string id_;
};

}  // namespace

// The node must be present and ready now. shared_from_this requires the endpoints to be owned by a
// shared_ptr.
ae_result_e pw_endpoints_t::open_volume(const std::string& id, std::unique_ptr<ae_endpoint_volume_it>* volume) {
    {
        std::lock_guard l(data_m_);
        if (find(id) == nullptr) return ae_result_e::not_found;
    }
    *volume = std::make_unique<pw_volume_t>(shared_from_this(), id);
    return ae_result_e::ok;
}

// Returned even when connect failed; such endpoints list nothing and answer not_found.
std::shared_ptr<ae_endpoints_it> ae_create_pipewire_endpoints() {
    auto e = std::make_shared<pw_endpoints_t>();
    e->connect();
    return e;
}
