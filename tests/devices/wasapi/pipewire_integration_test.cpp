// The back-end on a real PipeWire session of the test's own: a null sink and
// a null source, their listing, a render client whose blocks a capture client
// reads back through a link, volume and format notices, and a removal; and a
// default sink whose change the daemon did not pass on.
#include <gtest/gtest.h>
#include <pipewire/extensions/metadata.h>
#include <pipewire/impl.h>
#include <pipewire/pipewire.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "support/alloc_probe.h"
#include "support/pipewire_session.h"
#include "wasapi_test_support.h"

using namespace wasapi_test;

namespace {

constexpr const char* sink_name = "veltrano_test_sink";
constexpr const char* source_name = "veltrano_test_source";
constexpr int rendered_blocks = 40;
constexpr float left = 0.25f;
constexpr float right = -0.5f;
// Each client marks its stream's thread real-time for these blocks (counted
// from 1), after its warm-up and before its stop.
constexpr int realtime_from = 5;
constexpr int realtime_to = rendered_blocks + 4;

// Marks the calling thread real-time while block `n` (counted from 1) is in
// [realtime_from, realtime_to).
void mark_block(int n) {
    if (n == realtime_from) test::alloc_probe_t::mark_realtime_thread(true);
    if (n == realtime_to) test::alloc_probe_t::mark_realtime_thread(false);
}

// Plays a constant pair for a counted number of blocks, then silence.
class counted_player_t : public wasapi::audio_callback_it {
public:
    void process_block(const wasapi::ad_block_t* b) override {
        const int n = blocks.load();
        mark_block(n + 1);
        if (b->outputs == nullptr || b->num_outputs < 2) {
            bad = true;
            return;
        }
        if (b->output_time.position < last_position) bad = true;
        last_position = b->output_time.position;
        if (n < rendered_blocks) {
            std::fill(b->outputs[0], b->outputs[0] + b->num_frames, left);
            std::fill(b->outputs[1], b->outputs[1] + b->num_frames, right);
            frames += b->num_frames;
        }
        blocks = n + 1;
    }
    std::atomic<int> blocks{0};
    std::atomic<int64_t> frames{0};
    std::atomic<bool> bad{false};
    uint64_t last_position = 0;
};

// Counts the captured frames that carry the player's pair.
class signal_reader_t : public wasapi::audio_callback_it {
public:
    void process_block(const wasapi::ad_block_t* b) override {
        mark_block(++calls);
        if (b->inputs == nullptr || b->outputs != nullptr || b->num_inputs != 2 || b->input_time.host_den == 0) {
            bad = true;
            return;
        }
        for (int32_t f = 0; f < b->num_frames; ++f)
            if (std::fabs(b->inputs[0][f] - left) < 1e-6f && std::fabs(b->inputs[1][f] - right) < 1e-6f) ++matching;
        ++blocks;
    }
    std::atomic<int> blocks{0};
    std::atomic<int> calls{0};
    std::atomic<int64_t> matching{0};
    std::atomic<bool> bad{false};
};

std::shared_ptr<wasapi::ad_cx_t> find_device(const std::shared_ptr<wasapi::adm_cx_t>& adm, bool input,
                                             const std::string& id) {
    for (auto& d : wasapi::adm_devices(adm, input))
        if (wasapi::ad_instance_uid(d) == id) return d;
    return nullptr;
}

bool has_what(recording_sink_t& sink, const std::shared_ptr<wasapi::ad_cx_t>& d, unsigned what) {
    for (auto& c : sink.changes())
        if (!c.list && c.device == d && c.what == what) return true;
    return false;
}

class session_env_t {
public:
    explicit session_env_t(const std::map<std::string, std::string>& env) {
        for (auto& [k, v] : env) vars_.push_back(std::make_unique<test::scoped_env_t>(k.c_str(), v));
    }

private:
    std::vector<std::unique_ptr<test::scoped_env_t>> vars_;
};

TEST(pipewire_integration, lists_plays_captures_and_follows_a_real_session) {
    test::pipewire_session_t session;
    ASSERT_TRUE(session.ok()) << session.error() << "\n" << session.log_text();
    session_env_t env(session.env());
    test::captured_log_t log;
    gui_loop_t gui;
    recording_sink_t sink;
    auto adm = wasapi::adm_create(ae_create_pipewire_endpoints(), gui.access());
    ASSERT_TRUE(adm);
    wasapi::adm_subscribe(adm, &sink);

    ASSERT_EQ(session.run({"pw-cli", "create-node", "adapter",
                           std::string("{ factory.name=support.null-audio-sink node.name=") + sink_name +
                               " node.description=\"Veltrano Test Sink\" media.class=Audio/Sink object.linger=true "
                               "audio.position=[FL FR] }"}),
              0)
        << session.log_text();
    // Each node's arrival is noticed; two nodes made close together may
    // share one list notice, so the second is made once the first is seen.
    std::shared_ptr<wasapi::ad_cx_t> out, in;
    ASSERT_TRUE(gui.run_until([&] {
        out = find_device(adm, false, sink_name);
        return out && sink.list_changes() >= 1;
    })) << log.text();
    const int changes_with_sink = sink.list_changes();
    // A virtual source has inputs, so the sink's monitor can feed it.
    ASSERT_EQ(session.run({"pw-cli", "create-node", "adapter",
                           std::string("{ factory.name=support.null-audio-sink node.name=") + source_name +
                               " node.description=\"Veltrano Test Source\" media.class=Audio/Source/Virtual "
                               "object.linger=true audio.position=[FL FR] }"}),
              0)
        << session.log_text();

    ASSERT_TRUE(gui.run_until([&] {
        in = find_device(adm, true, source_name);
        return in && sink.list_changes() > changes_with_sink;
    })) << log.text();
    EXPECT_EQ(find_device(adm, false, sink_name), out);
    EXPECT_EQ(wasapi::ad_name(out), "Veltrano Test Sink");
    EXPECT_EQ(wasapi::ad_num_output_channels(out), 2);
    EXPECT_EQ(wasapi::ad_num_input_channels(in), 2);
    EXPECT_EQ(wasapi::ad_sample_rate(out), 48000.0);
    const auto rates = wasapi::ad_sample_rates(out);
    EXPECT_NE(std::find(rates.begin(), rates.end(), 44100.0), rates.end());
    EXPECT_NE(std::find(rates.begin(), rates.end(), 48000.0), rates.end());
    EXPECT_FALSE(wasapi::ad_buffer_sizes(out, 0.0).empty());
    EXPECT_TRUE(wasapi::ad_is_available(out));
    EXPECT_TRUE(gui.run_until([&] { return wasapi::adm_default_device(adm, false) == out; }));

    for (const char* ch : {"FL", "FR"})
        ASSERT_EQ(session.run({"pw-link", std::string(sink_name) + ":monitor_" + ch,
                               std::string(source_name) + ":input_" + ch}),
                  0)
            << session.log_text();

    // After their warm-up, blocks on the streams' threads allocate nothing,
    // in PipeWire's stream, the back-end or the clients.
    signal_reader_t reader;
    counted_player_t player;
    {
        test::alloc_probe_t probe;
        ASSERT_TRUE(wasapi::ad_start(in, &reader)) << log.text();
        ASSERT_TRUE(wasapi::ad_start(out, &player)) << log.text();
        EXPECT_GT(wasapi::ad_latency(out), 0);
        ASSERT_TRUE(gui.run_until([&] { return player.blocks.load() >= realtime_to; })) << log.text();
        wasapi::ad_stop_sync(out, &player);
        EXPECT_TRUE(gui.run_until([&] { return reader.matching.load() > 0 && reader.calls.load() >= realtime_to; }))
            << log.text();
        wasapi::ad_stop_sync(in, &reader);
        EXPECT_EQ(probe.count(), 0u) << probe.report();
    }
    EXPECT_FALSE(player.bad.load());
    EXPECT_FALSE(reader.bad.load());
    EXPECT_GT(reader.blocks.load(), 0);
    EXPECT_LE(reader.matching.load(), player.frames.load());

    // Volume: the node's Props change comes back as a notice.
    wasapi::ad_subscribe_volume(out);
    EXPECT_TRUE(wasapi::ad_has_scalar_volume(out));
    ASSERT_TRUE(wasapi::ad_set_scalar_volume(out, 0.5f));
    EXPECT_TRUE(gui.run_until([&] { return has_what(sink, out, adcf_output_volume); })) << log.text();
    EXPECT_NEAR(wasapi::ad_scalar_volume(out), 0.5f, 1e-3);

    // The rate belongs to the whole graph: both endpoints are told.
    ASSERT_TRUE(wasapi::ad_set_sample_rate(out, 44100.0));
    EXPECT_TRUE(gui.run_until([&] { return has_what(sink, out, 0x5e) && has_what(sink, in, 0x3e); })) << log.text();
    EXPECT_EQ(wasapi::ad_sample_rate(out), 44100.0);
    EXPECT_EQ(log.count("clock.force-rate 44100 is system-wide"), 1);

    const int lists_before = sink.list_changes();
    ASSERT_EQ(session.run({"pw-cli", "destroy", source_name}), 0) << session.log_text();
    EXPECT_TRUE(gui.run_until([&] { return sink.list_changes() > lists_before; })) << log.text();
    EXPECT_EQ(find_device(adm, true, source_name), nullptr);
    EXPECT_FALSE(wasapi::ad_is_available(in));

    wasapi::adm_unsubscribe(adm, &sink);
    adm.reset();
    gui.run_ready();
}

// One connection to the session on a PipeWire thread loop of its own.
class pw_connection_t {
public:
    explicit pw_connection_t(const char* name) {
        pw_init(nullptr, nullptr);
        loop_ = pw_thread_loop_new(name, nullptr);
        if (loop_ == nullptr) return;
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        if (context_ == nullptr || pw_thread_loop_start(loop_) != 0) return;
        started_ = true;
        lock();
        core_ = pw_context_connect(context_, nullptr, 0);
        if (core_ != nullptr) {
            static const pw_core_events events = make_core_events();
            pw_core_add_listener(core_, &core_listener_, &events, this);
            registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
        }
        unlock();
    }
    // The caller has destroyed its objects of this connection.
    ~pw_connection_t() {
        if (started_) {
            lock();
            if (registry_ != nullptr) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
            if (core_ != nullptr) {
                spa_hook_remove(&core_listener_);
                pw_core_disconnect(core_);
            }
            unlock();
            pw_thread_loop_stop(loop_);
        }
        if (context_ != nullptr) pw_context_destroy(context_);
        if (loop_ != nullptr) pw_thread_loop_destroy(loop_);
    }
    pw_connection_t(const pw_connection_t&) = delete;
    pw_connection_t& operator=(const pw_connection_t&) = delete;

    bool ok() const { return registry_ != nullptr; }
    pw_context* context() const { return context_; }
    pw_core* core() const { return core_; }
    pw_registry* registry() const { return registry_; }
    // Readable once the daemon has sent something the loop has not handled.
    int loop_fd() const { return pw_loop_get_fd(pw_thread_loop_get_loop(loop_)); }
    void lock() { pw_thread_loop_lock(loop_); }
    void unlock() { pw_thread_loop_unlock(loop_); }
    void signal() { pw_thread_loop_signal(loop_, false); }

    // Holding the lock: waits (at most 5 s) until `done` holds.
    bool wait_locked(const std::function<bool()>& done) {
        for (int i = 0; i < 50 && !done(); ++i) {
            timespec abstime;
            pw_thread_loop_get_time(loop_, &abstime, 100 * SPA_NSEC_PER_MSEC);
            pw_thread_loop_timed_wait_full(loop_, &abstime);
        }
        return done();
    }

    // A round trip: what the daemon sent before its answer has been handled.
    bool sync() {
        lock();
        const int seq = pw_core_sync(core_, PW_ID_CORE, 0);
        const bool ok = wait_locked([&] { return done_seq_ == seq; });
        unlock();
        return ok;
    }

private:
    static pw_core_events make_core_events() {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.done = [](void* data, uint32_t id, int seq) {
            auto* c = static_cast<pw_connection_t*>(data);
            if (id != PW_ID_CORE) return;
            c->done_seq_ = seq;
            c->signal();
        };
        return e;
    }

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    spa_hook core_listener_{};
    bool started_ = false;
    int done_seq_ = -1;
};

// Plays the session manager's part for the "default" metadata: an owner
// connection exports it, and a witness connection holds one bind of it that
// has long settled, like the back-end's. The daemon passes a change only to
// the binds that wait for the owner's answer to their bind while any such
// bind is waiting; `lose_default_sink_change` sets the default sink at such
// a moment.
class default_metadata_owner_t {
public:
    default_metadata_owner_t() {
        if (!owner_.ok() || !witness_.ok()) return;
        owner_.lock();
        impl_ = pw_context_create_metadata(owner_.context(), "default", nullptr, 0);
        if (impl_ != nullptr) {
            const spa_dict_item item = SPA_DICT_ITEM_INIT(PW_KEY_METADATA_NAME, "default");
            const spa_dict props = SPA_DICT_INIT(&item, 1);
            exported_ = pw_core_export(owner_.core(), PW_TYPE_INTERFACE_Metadata, &props,
                                       pw_impl_metadata_get_implementation(impl_), 0);
        }
        owner_.unlock();
        if (exported_ == nullptr || !owner_.sync()) return;
        global_ = pw_proxy_get_bound_id(exported_);
        if (global_ == SPA_ID_INVALID) return;
        bind(settled_);
        ok_ = witness_.sync();
    }
    ~default_metadata_owner_t() {
        if (witness_.ok()) {
            witness_.lock();
            unbind(settled_);
            witness_.unlock();
        }
        if (owner_.ok()) {
            owner_.lock();
            if (exported_ != nullptr) pw_proxy_destroy(exported_);
            if (impl_ != nullptr) pw_impl_metadata_destroy(impl_);
            owner_.unlock();
        }
    }

    bool ok() const { return ok_; }

    // Sets "default.audio.sink" to `node` while a fresh bind of the witness
    // waits for the owner, who answers only after the change. Empty when the
    // settled bind did not hear of the change; else what went otherwise.
    std::string lose_default_sink_change(const std::string& node) {
        const std::string value = "{\"name\":\"" + node + "\"}";
        bind_t fresh;
        owner_.lock();
        bind(fresh);
        // The daemon asks the owner about the fresh bind once it has it.
        pollfd asked{owner_.loop_fd(), POLLIN, 0};
        const bool was_asked = poll(&asked, 1, 5000) == 1;
        if (was_asked)
            pw_impl_metadata_set_property(impl_, PW_ID_CORE, "default.audio.sink", "Spa:String:JSON", value.c_str());
        owner_.unlock();
        witness_.lock();
        const bool fresh_heard = was_asked && witness_.wait_locked([&] { return fresh.sink == value; });
        witness_.unlock();
        const bool settled = witness_.sync();
        witness_.lock();
        const bool settled_heard = settled_.sink == value;
        unbind(fresh);
        witness_.unlock();
        if (!was_asked) return "the daemon never asked the owner about the fresh bind";
        if (!fresh_heard || !settled) return "the fresh bind did not hear of the change";
        if (settled_heard) return "the daemon passed the change on to the settled bind: the loss cannot be staged";
        return {};
    }

private:
    struct bind_t {
        pw_proxy* proxy = nullptr;
        spa_hook listener{};
        std::string sink;  // the last value of "default.audio.sink" heard
        pw_connection_t* connection = nullptr;
    };

    // Takes the witness's lock itself.
    void bind(bind_t& b) {
        static const pw_metadata_events events = make_events();
        witness_.lock();
        b.connection = &witness_;
        b.proxy = static_cast<pw_proxy*>(
            pw_registry_bind(witness_.registry(), global_, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
        if (b.proxy != nullptr)
            pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(b.proxy), &b.listener, &events, &b);
        witness_.unlock();
    }

    static void unbind(bind_t& b) {
        if (b.proxy == nullptr) return;
        spa_hook_remove(&b.listener);
        pw_proxy_destroy(b.proxy);
        b.proxy = nullptr;
    }

    static pw_metadata_events make_events() {
        pw_metadata_events e{};
        e.version = PW_VERSION_METADATA_EVENTS;
        e.property = [](void* data, uint32_t subject, const char* key, const char*, const char* value) {
            auto* b = static_cast<bind_t*>(data);
            if (subject == PW_ID_CORE && key != nullptr && strcmp(key, "default.audio.sink") == 0) {
                b->sink = value != nullptr ? value : "";
                b->connection->signal();
            }
            return 0;
        };
        return e;
    }

    pw_connection_t owner_{"veltrano-test-owner"};
    pw_connection_t witness_{"veltrano-test-witness"};
    pw_impl_metadata* impl_ = nullptr;
    pw_proxy* exported_ = nullptr;
    uint32_t global_ = SPA_ID_INVALID;
    bind_t settled_;
    bool ok_ = false;
};

std::vector<std::string> create_null_node(const std::string& name, const char* media_class) {
    return {"pw-cli", "create-node", "adapter",
            "{ factory.name=support.null-audio-sink node.name=" + name + " media.class=" + media_class +
                " object.linger=true audio.position=[FL FR] }"};
}

// The session's default sink is chosen while another client's bind of the
// "default" metadata waits, so the daemon does not tell the back-end; the
// next audio node that comes or goes makes the back-end read the defaults
// again. The test plays the session manager.
TEST(pipewire_integration, follows_a_default_sink_change_the_daemon_did_not_pass_on) {
    test::pipewire_session_t session(test::session_manager_e::none);
    ASSERT_TRUE(session.ok()) << session.error() << "\n" << session.log_text();
    session_env_t env(session.env());
    default_metadata_owner_t owner;
    ASSERT_TRUE(owner.ok()) << session.log_text();
    test::captured_log_t log;
    gui_loop_t gui;
    auto adm = wasapi::adm_create(ae_create_pipewire_endpoints(), gui.access());
    ASSERT_TRUE(adm);
    const std::string other_sink = std::string(sink_name) + "_2";
    for (const std::string& name : {std::string(sink_name), other_sink})
        ASSERT_EQ(session.run(create_null_node(name, "Audio/Sink")), 0) << session.log_text();
    ASSERT_TRUE(gui.run_until([&] {
        return find_device(adm, false, sink_name) && find_device(adm, false, other_sink);
    })) << log.text();
    EXPECT_EQ(wasapi::adm_default_device(adm, false), nullptr);

    struct case_t {
        const char* what;
        std::string chosen;
        std::vector<std::string> then;
    };
    const case_t cases[] = {
        {"an audio node comes", sink_name, create_null_node(source_name, "Audio/Source/Virtual")},
        {"an audio node goes", other_sink, {"pw-cli", "destroy", source_name}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        const auto chosen = find_device(adm, false, c.chosen);
        ASSERT_TRUE(chosen);
        ASSERT_EQ(owner.lose_default_sink_change(c.chosen), "");
        ASSERT_EQ(session.run(c.then), 0) << session.log_text();
        EXPECT_TRUE(gui.run_until([&] { return wasapi::adm_default_device(adm, false) == chosen; })) << log.text();
    }

    adm.reset();
    gui.run_ready();
}

TEST(pipewire_integration, without_a_daemon_the_manager_has_no_devices_and_logs_one_line) {
    test::temp_dir_t empty;
    test::scoped_env_t runtime("XDG_RUNTIME_DIR", empty.path().string());
    test::scoped_env_t pw_runtime("PIPEWIRE_RUNTIME_DIR", empty.path().string());
    test::scoped_env_t remote("PIPEWIRE_REMOTE", "pipewire-0");
    test::captured_log_t log;
    gui_loop_t gui;
    auto adm = wasapi::adm_create(ae_create_pipewire_endpoints(), gui.access());
    ASSERT_TRUE(adm);
    EXPECT_TRUE(wasapi::adm_devices(adm, false).empty());
    EXPECT_TRUE(wasapi::adm_devices(adm, true).empty());
    EXPECT_EQ(wasapi::adm_default_device(adm, false), nullptr);
    EXPECT_EQ(log.count("no PipeWire daemon"), 1) << log.text();
    adm.reset();
    gui.run_ready();
}

}  // namespace
