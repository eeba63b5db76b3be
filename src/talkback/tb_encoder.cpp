#include "talkback/tb_encoder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "codecs/decoder_opus.h"
#include "codecs/encoder_opus.h"
#include "foundation/identifiers.h"
#include "foundation/log_excerpt.h"
#include "foundation/log_once.h"
#include "foundation/logger.h"

namespace {

constexpr int plugin_version = 867;
constexpr int rtt_series = 30;
constexpr size_t max_unsent_bytes = 0x80000;
constexpr int max_underruns = 4;
constexpr int preroll_limit = 4;
constexpr auto reconnect_delay = std::chrono::microseconds(4'000'000);
// A series spoilt by a bad echo starts again after this pause (a server that
// answers every request with garbage gets one request a second).
constexpr auto remeasure_pause = std::chrono::milliseconds(1000);
// The longest round trip a measurement takes; a longer one is a bad echo.
constexpr double max_round_trip_seconds = 10.0;
// What the playout buffer holds beyond the largest pre-roll; older audio is
// dropped.
constexpr double playout_margin_seconds = 0.5;
// Latency beyond the pre-roll (after a stall) is shed while playing: at most
// a third of each block, crossfaded (or cut where the audio is silent),
// until one block above the pre-roll is left. What is shed is the least
// buffered over a 100 ms window above that, when it exceeds 10 ms: the
// network's jitter alone sheds nothing.
constexpr int shed_scratch_frames = 2 * 16384;
constexpr double shed_window_seconds = 0.1;
constexpr double shed_start_seconds = 0.01;
constexpr float silent_peak = 1e-3f;

uint32_t fnv1a(const std::string& s)
{
    uint32_t h = 0x811C9DC5u;
    for (char c : s) {
        if (c == 0) break;
        h ^= uint8_t(c);
        h *= 0x01000193u;
    }
    return h;
}
constexpr uint32_t measure_latency_hash = 0xADE9201Cu;

std::string percent_encode(const std::string& s)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The generator's values are taken as 0..32767, so every value adds 1 to 5
// digits and the text stays within 22..26 characters.
int small_rand() { return std::rand() & 0x7FFF; }

std::string make_random_payload()
{
    std::string s;
    while (s.size() < 22) s += std::to_string(small_rand());
    return s;
}

}  // namespace

std::string tb_talkback_resource(const std::string& sess_id, const std::string& user_web_id,
                                 const std::string& binding_uid)
{
    return "/connections/talkback/" + percent_encode(sess_id) + "/?user_web_id=" + percent_encode(user_web_id) +
           "&binding_uid=" + binding_uid;
}

std::string tb_cut_host(const std::string& host)
{
    auto pos = host.rfind(':');
    return pos == std::string::npos ? host : host.substr(0, pos);
}

tb_spread_t tb_compute_spread(const float (&rtt)[30])
{
    float h[rtt_series];
    for (int i = 0; i < rtt_series; ++i) h[i] = rtt[i] * 0.5f;
    tb_spread_t r;
    r.min_lat = *std::min_element(h, h + rtt_series);
    r.max_lat = *std::max_element(h, h + rtt_series);
    float d[rtt_series];
    for (int i = 0; i < rtt_series; ++i) d[i] = h[i] - r.min_lat;
    std::sort(d, d + rtt_series, [](float a, float b) { return a > b; });
    float sum = 0;
    for (int i = 0; i < rtt_series - 1; ++i) sum += d[i];
    float mean = sum / float(rtt_series - 1);
    float var = 0;
    for (int i = 0; i < rtt_series - 1; ++i) var += (d[i] - mean) * (d[i] - mean);
    var /= float(rtt_series - 2);
    r.std_dev = std::sqrt(var);
    r.spread = float(double(d[14]) + 2.2 * double(r.std_dev));
    r.max_diff = d[0];
    return r;
}

double tb_preroll_seconds(int n, int32_t out_block, double out_rate, float spread)
{
    const float step = 1.2f;
    double f = n <= 0 ? 1.0 : std::pow(double(step), double(std::min(n, preroll_limit)));
    double base = out_rate > 0 ? 2.0 * out_block / out_rate : 0.0;
    return std::min(tb_max_preroll_seconds, std::max(0.02, base + f * double(spread)));
}

double tb_playout_seconds(int32_t out_block, double out_rate, float spread)
{
    return tb_preroll_seconds(preroll_limit, out_block, out_rate, spread) + playout_margin_seconds;
}

struct tb_encoder_impl_t final : tb_websocket_client_sink_it, std::enable_shared_from_this<tb_encoder_impl_t> {
    using weak_t = std::weak_ptr<tb_encoder_impl_t>;

    tb_encoder_impl_t(int id, tb_encoder_env_t e) : local_id(id), env(std::move(e)) {}
    ~tb_encoder_impl_t() override;

    // Made after construction: they need a weak pointer to this.
    void init();

    int32_t local_id;
    tb_encoder_env_t env;
    std::weak_ptr<tb_encoder_sink_it> owner_sink;

    con_recv_t server;
    mutable std::shared_mutex server_lock;
    std::shared_ptr<tb_transport_it> client;
    mutable std::shared_mutex client_lock;
    std::string status;
    // Why the last attempt failed, in words for the user; empty once that
    // no longer holds.
    std::string problem;
    mutable std::mutex status_mutex;  // guards status and problem

    std::atomic<int32_t> buffer_size{-1};
    std::atomic<int32_t> in_block{-1};
    std::atomic<double> in_rate{0};
    std::atomic<int32_t> out_block{-1};
    std::atomic<double> out_rate{0};

    std::shared_ptr<encoder> enc;
    std::shared_ptr<decoder_t> dec;
    // A decoder the playback thread took out after too many underruns; the
    // task thread lets it go, so the audio thread never frees it.
    std::shared_ptr<decoder_t> retired_dec;
    mutable std::shared_mutex codec_lock;
    std::atomic<bool> playing{false};
    std::atomic<int32_t> underruns{0};
    // Playback's record for tests and diagnostics; never reset.
    std::atomic<uint64_t> underruns_total{0};
    std::atomic<uint64_t> shed_total{0};

    std::string user_web_id, coord_url, sess_id;
    mutable std::shared_mutex ids_lock;
    std::string binding;  // under ids_lock

    std::shared_ptr<tb_timer_it> reconnect_timer;
    std::shared_ptr<tb_timer_it> latency_timer;
    // Codecs and transports swapped out while an audio thread may still hold
    // a copy: kept until only this list holds them, then let go on the task
    // thread, so the audio threads never free one.
    std::vector<std::shared_ptr<void>> retired;
    std::mutex retired_mutex;
    std::shared_ptr<tb_timer_it> sweep_timer;
    std::shared_ptr<tb_signal_it> remeasure_signal;
    std::atomic<bool> remeasure_wanted{false};
    std::atomic<bool> destroying{false};
    std::vector<float> mono;  // capture thread's
    // Playback thread's: the shedding scratch, the window's least buffered
    // frames, its length so far and the frames still to shed.
    std::vector<float> shed_scratch = std::vector<float>(shed_scratch_frames);
    int64_t shed_window_min = INT64_MAX, shed_window_frames = 0, shed_budget = 0;

    // Measurement: written on the task thread; the audio threads read
    // `spread_valid` and `spread`.
    float rtt[rtt_series] = {};
    uint8_t rtt_count = 0;
    // The iteration of the request whose reply is awaited; -1 for none.
    int64_t awaited_iteration = -1;
    lgr_once_t bad_echo_logged;
    lgr_once_t bad_iteration_logged;
    std::atomic<bool> spread_valid{false};
    std::atomic<float> spread{0};

    // --- helpers
    std::shared_ptr<tb_transport_it> transport() const
    {
        std::shared_lock l(client_lock);
        return client;
    }
    std::shared_ptr<tb_encoder_sink_it> observer() const { return owner_sink.lock(); }
    // Sets the status text and the problem behind it (none by default).
    void set_status(const std::string& text, const std::string& why = std::string());
    // Runs `fn` with a strong reference on the task thread: now when already
    // there, else posted. Nothing runs once the endpoint is going away.
    void on_task(std::function<void(tb_encoder_impl_t&)> fn);

    // --- connection
    static void connect_int(const weak_t& w);
    void on_talkback_server_found(const con_recv_t& result);
    // The retry 4 s later; `why` (in words for the user) follows the status
    // text and is the problem until the next status.
    void reconnect_later(bool waiting, const std::string& why = std::string());

    // --- control
    void send_message(const nlohmann::json& j);
    void send_hello();
    void send_buffer_size();
    void send_measure_latency(int64_t iteration);
    void send_latency_spread();
    void on_text_task(const std::string& text);
    bool dispatch_message(const nlohmann::json& j);
    void start_latency_measurement();
    void on_measure_latency_reply(const nlohmann::json& reply);
    void on_latency_timer(int64_t iteration);
    // Why a reply's "iteration" is not the one awaited; null when it is.
    const char* iteration_problem(const nlohmann::json& reply) const;
    void restart_series_later();
    void log_bad_message(const std::string& text);

    // --- audio
    double preroll_seconds(int n) const;
    void make_decoder();
    void encode_and_send(const float* samples, int frames);
    int32_t pull_silence(float* const* channels, int32_t count, int32_t frames);
    // Reads `frames` frames into `out` from `frames` + `extra` of the
    // decoder, the `extra` dropped without a click; the frames read.
    unsigned read_shedding(decoder_t& d, float* out, int32_t frames, int32_t extra);
    void write_packet(const uint8_t* data, size_t size);
    void on_remeasure();
    // Any thread but an audio thread.
    void retire(std::shared_ptr<void> part);
    // Task thread.
    void sweep();

    // --- sink
    void on_error(int code, const std::string& message) override;
    void on_open() override;
    void on_binary(const char* data, size_t size) override;
    void on_text(const std::string& text) override;
    void on_closed(int code, const std::string& reason) override;
};

void tb_encoder_impl_t::init()
{
    reconnect_timer = env.clock->make_timer();
    latency_timer = env.clock->make_timer();
    sweep_timer = env.clock->make_timer();
    weak_t w = weak_from_this();
    remeasure_signal = env.clock->make_signal([w] {
        if (auto self = w.lock(); self && !self->destroying.load()) self->on_remeasure();
    });
}

tb_encoder_impl_t::~tb_encoder_impl_t()
{
    destroying.store(true);
    if (auto c = transport()) c->reset_sink();
    if (reconnect_timer) reconnect_timer->cancel();
    if (latency_timer) latency_timer->cancel();
    if (sweep_timer) sweep_timer->cancel();
}

void tb_encoder_impl_t::retire(std::shared_ptr<void> part)
{
    if (!part) return;
    {
        std::lock_guard l(retired_mutex);
        retired.push_back(std::move(part));
    }
    on_task([](tb_encoder_impl_t& e) { e.sweep(); });
}

void tb_encoder_impl_t::sweep()
{
    std::vector<std::shared_ptr<void>> done;
    bool left;
    {
        std::lock_guard l(retired_mutex);
        // No new copy can be taken of a retired part: one held only here is
        // free to go.
        auto keep = std::partition(retired.begin(), retired.end(), [](const auto& p) { return p.use_count() > 1; });
        std::move(keep, retired.end(), std::back_inserter(done));
        retired.erase(keep, retired.end());
        left = !retired.empty();
    }
    done.clear();
    if (left) {
        weak_t w = weak_from_this();
        sweep_timer->start(std::chrono::milliseconds(20), [w] {
            if (auto self = w.lock(); self && !self->destroying.load()) self->sweep();
        });
    }
}

void tb_encoder_impl_t::set_status(const std::string& text, const std::string& why)
{
    {
        std::lock_guard l(status_mutex);
        status = why.empty() ? text : text + ": " + why;
        problem = why;
    }
    if (auto o = observer()) o->status_changed(local_id);
}

void tb_encoder_impl_t::on_task(std::function<void(tb_encoder_impl_t&)> fn)
{
    if (destroying.load()) return;
    if (env.clock->on_task_thread()) {
        fn(*this);
        return;
    }
    weak_t w = weak_from_this();
    env.clock->post([w, fn = std::move(fn)] {
        if (auto self = w.lock(); self && !self->destroying.load()) fn(*self);
    });
}

// ---------------------------------------------------------------- connection

void tb_encoder_impl_t::connect_int(const weak_t& w)
{
    auto self = w.lock();
    if (!self || self->destroying.load()) return;
    std::string url, sess;
    {
        std::shared_lock l(self->ids_lock);
        url = self->coord_url;
        sess = self->sess_id;
    }
    self->env.discover(url, sess, [w](const con_recv_t& result) {
        auto s = w.lock();
        if (!s || s->destroying.load()) return;
        s->on_task([result](tb_encoder_impl_t& e) { e.on_talkback_server_found(result); });
    });
}

void tb_encoder_impl_t::on_talkback_server_found(const con_recv_t& result)
{
    {
        std::unique_lock l(server_lock);
        server = result;
    }
    if (result.failed) {
        reconnect_later(result.waiting_for_transmitter);
        return;
    }
    if (result.waiting_for_transmitter) {
        reconnect_later(true);
        return;
    }
    std::string proto = result.proto;
    std::transform(proto.begin(), proto.end(), proto.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (proto != "wss" && proto != "https") {
        lgr_log(lgr_area_talkback, lgr_lod_err,
                "on_talkback_server_found - unsupported protocol: %s only encrypted wss/https are supported",
                shared::log_excerpt(result.proto).c_str());
        reconnect_later(false);
        return;
    }
    std::string host = tb_cut_host(result.host);
    std::string resource;
    {
        std::shared_lock l(ids_lock);
        resource = tb_talkback_resource(sess_id, user_web_id, binding);
    }
    auto fresh = env.make_transport();
    if (!fresh) {
        lgr_log(lgr_area_talkback, lgr_lod_err, "tb_encoder::connect_int, no transport could be made");
        reconnect_later(false);
        return;
    }
    std::shared_ptr<tb_transport_it> old;
    {
        std::unique_lock l(client_lock);
        old = std::move(client);
        client = fresh;
    }
    // Detached first, so that a late callback of the old one cannot start
    // another reconnection and replace the new one.
    if (old) old->reset_sink();
    retire(std::move(old));
    lgr_log(lgr_area_talkback | lgr_area_websocket, lgr_lod_msg, "tb_encoder::connect_int, connecting to... : wss://%s",
            shared::log_excerpt(host).c_str());
    fresh->start(host, resource, int(result.tb_h3_port), weak_from_this());
}

void tb_encoder_impl_t::reconnect_later(bool waiting, const std::string& why)
{
    set_status(waiting ? "No active session. Waiting for it" : "Trying to reconnect", why);
    weak_t w = weak_from_this();
    reconnect_timer->start(reconnect_delay, [w] { connect_int(w); });
}

// ---------------------------------------------------------------- sink

void tb_encoder_impl_t::on_open()
{
    on_task([](tb_encoder_impl_t& e) {
        lgr_log(lgr_area_talkback | lgr_area_websocket, lgr_lod_msg, "tb_encoder::tb_encoder_impl_t::on_open, connected");
        e.send_hello();
        e.send_buffer_size();
        e.start_latency_measurement();
        e.set_status("Connected");
    });
}

void tb_encoder_impl_t::on_error(int code, const std::string& message)
{
    on_task([code, message](tb_encoder_impl_t& e) {
        lgr_log(lgr_area_talkback | lgr_area_websocket, lgr_lod_msg,
                "tb_encoder::tb_encoder_impl_t::on_error, failed connection, error code: %d, message: %s", code,
                shared::log_excerpt(message).c_str());
        e.reconnect_later(false, message);
    });
}

void tb_encoder_impl_t::on_closed(int code, const std::string& reason)
{
    on_task([code, reason](tb_encoder_impl_t& e) {
        e.rtt_count = 0;
        e.awaited_iteration = -1;
        e.spread_valid.store(false);
        e.latency_timer->cancel();
        lgr_log(lgr_area_talkback | lgr_area_websocket, lgr_lod_msg, "tb_encoder_impl_t::on_closed code: %d reason: %s",
                code, shared::log_excerpt(reason).c_str());
        e.reconnect_later(false);
    });
}

void tb_encoder_impl_t::on_text(const std::string& text)
{
    on_task([text](tb_encoder_impl_t& e) { e.on_text_task(text); });
}

void tb_encoder_impl_t::on_binary(const char* data, size_t size)
{
    if (destroying.load()) return;
    if (env.clock->on_task_thread()) {
        write_packet(reinterpret_cast<const uint8_t*>(data), size);
        return;
    }
    std::vector<uint8_t> copy(data, data + size);
    on_task([copy = std::move(copy)](tb_encoder_impl_t& e) { e.write_packet(copy.data(), copy.size()); });
}

void tb_encoder_impl_t::write_packet(const uint8_t* data, size_t size)
{
    std::shared_ptr<decoder_t> d;
    {
        std::shared_lock l(codec_lock);
        d = dec;
    }
    if (d) d->write(data, size);
}

// ---------------------------------------------------------------- control

void tb_encoder_impl_t::send_message(const nlohmann::json& j)
{
    auto c = transport();
    if (!c || !c->is_connected()) return;
    // nlohmann's object keeps its keys sorted; dump() writes compactly.
    c->send_text(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void tb_encoder_impl_t::send_hello()
{
    send_message({{"message_type", "tb2s_hello"}, {"plugin_version", plugin_version}, {"supports_latency_spread", true}});
}

void tb_encoder_impl_t::send_buffer_size()
{
    int32_t size = buffer_size.load();
    if (size == -1) return;
    send_message({{"buffer_size", size}, {"message_type", "tb2s_buffer_size"}});
}

void tb_encoder_impl_t::send_measure_latency(int64_t iteration)
{
    auto c = transport();
    if (!c || !c->is_connected()) return;
    auto now = env.clock->now();
    awaited_iteration = iteration;
    send_message({{"iteration", iteration},
                  {"message_type", "tb2s_measure_latency"},
                  {"nsec", now.nsec},
                  {"random_payload", make_random_payload()},
                  {"sec", now.sec}});
}

void tb_encoder_impl_t::send_latency_spread()
{
    send_message({{"message_type", "tb2s_latency_spread"}, {"value_sec", double(spread.load())}});
}

void tb_encoder_impl_t::log_bad_message(const std::string& text)
{
    std::string address;
    if (auto c = transport()) address = c->address();
    lgr_log(lgr_area_websocket | lgr_area_exception, lgr_lod_err,
            "tb_encoder_impl_t::on_text - bad message received on a connection to: %s, msg: %s\n",
            shared::log_excerpt(address).c_str(), shared::log_excerpt(text).c_str());
}

void tb_encoder_impl_t::on_text_task(const std::string& text)
{
    try {
        auto j = nlohmann::json::parse(text);
        if (!dispatch_message(j)) {
            if (auto o = observer()) o->message_received(local_id, j);
        }
    } catch (const std::exception&) {
        log_bad_message(text);
    }
}

bool tb_encoder_impl_t::dispatch_message(const nlohmann::json& j)
{
    if (!j.is_object()) return false;
    auto it = j.find("message_type");
    if (it == j.end() || !it->is_string()) return false;
    if (fnv1a(it->get_ref<const std::string&>()) == measure_latency_hash) {
        on_measure_latency_reply(j);
        return true;
    }
    return false;
}

void tb_encoder_impl_t::start_latency_measurement()
{
    rtt_count = 0;
    awaited_iteration = -1;
    spread_valid.store(false);
    latency_timer->cancel();
    send_measure_latency(0);
}

void tb_encoder_impl_t::on_measure_latency_reply(const nlohmann::json& reply)
{
    // A reply after the series is complete (a duplicate, or unasked) is ignored.
    if (rtt_count >= rtt_series) return;
    // A missing "sec" / "nsec", or one that is no number, is a bad message
    // (logged by the caller); the series starts again.
    const auto sec_it = reply.find("sec");
    const auto nsec_it = reply.find("nsec");
    if (sec_it == reply.end() || nsec_it == reply.end() || !sec_it->is_number() || !nsec_it->is_number()) {
        restart_series_later();
        throw std::invalid_argument("sec/nsec missing or not numbers");
    }
    // A number the server made up (not whole, negative, nsec of a second or
    // more, a round trip from the future or of over 10 s) is ignored, logged
    // once, and the series starts again.
    const double sec_v = sec_it->get<double>();
    const double nsec_v = nsec_it->get<double>();
    const char* problem = nullptr;
    double rt = 0;
    if (!std::isfinite(sec_v) || !std::isfinite(nsec_v) || sec_v != std::floor(sec_v) || nsec_v != std::floor(nsec_v))
        problem = "not a whole number";
    else if (sec_v < 0 || nsec_v < 0)
        problem = "negative";
    else if (nsec_v >= 1e9 || sec_v > 9.0e15)
        problem = "out of range";
    if (problem == nullptr) {
        shared::time_pair_t sent{int64_t(sec_v), int64_t(nsec_v)};
        rt = shared::timespec_to_seconds(shared::timespec_diff(env.clock->now(), sent));
        if (!(rt >= 0) || rt > max_round_trip_seconds) problem = "a round trip below 0 or over 10 s";
    }
    if (problem != nullptr) {
        if (bad_echo_logged.first())
            lgr_log(lgr_area_talkback, lgr_lod_err,
                    "tb_encoder_impl_t::on_measure_latency_reply - echoed time ignored (%s): sec %s, nsec %s; the "
                    "latency measurement starts again (logged once)",
                    problem, sec_it->dump().c_str(), nsec_it->dump().c_str());
        restart_series_later();
        return;
    }
    // So is an "iteration" that is not the one of the request awaited: it
    // would number the next request wrongly, or answer another one.
    if (const char* wrong = iteration_problem(reply)) {
        if (bad_iteration_logged.first()) {
            const auto it = reply.find("iteration");
            const std::string echoed = it == reply.end() ? "none" : shared::log_excerpt_json(*it);
            lgr_log(lgr_area_talkback, lgr_lod_err,
                    "tb_encoder_impl_t::on_measure_latency_reply - echoed iteration ignored (%s): %s, awaited %lld; "
                    "the latency measurement starts again (logged once)",
                    wrong, echoed.c_str(), static_cast<long long>(awaited_iteration));
        }
        restart_series_later();
        return;
    }
    const int64_t answered = awaited_iteration;
    awaited_iteration = -1;
    rtt[rtt_count++] = float(rt);
    if (rtt_count == rtt_series) {
        auto r = tb_compute_spread(rtt);
        spread.store(r.spread);
        spread_valid.store(true);
        if (lgr_enabled(lgr_area_talkback, lgr_lod_msg))
            lgr_log(lgr_area_talkback, lgr_lod_msg,
                    "tb_encoder, compute_spread - computed spread is: %g ms, std_dev: %g ms, min_lat: %g ms, max_lat: "
                    "%g ms, max_diff: %g ms",
                    r.spread * 1000.0, r.std_dev * 1000.0, r.min_lat * 1000.0, r.max_lat * 1000.0,
                    r.max_diff * 1000.0);
        if (out_rate.load() > 0) make_decoder();
        send_latency_spread();
        return;
    }
    int r = small_rand();
    weak_t w = weak_from_this();
    latency_timer->start(std::chrono::milliseconds(17 + r % 60), [w, answered] {
        auto self = w.lock();
        if (!self || self->destroying.load()) return;
        self->on_latency_timer(answered);
    });
}

const char* tb_encoder_impl_t::iteration_problem(const nlohmann::json& reply) const
{
    const auto it = reply.find("iteration");
    if (it == reply.end()) return "missing";
    if (!it->is_number()) return "not a number";
    const double v = it->get<double>();
    if (!std::isfinite(v) || v != std::floor(v)) return "not a whole number";
    if (v < 0) return "negative";
    if (v >= rtt_series) return "out of range";
    if (int64_t(v) != awaited_iteration) return "not the one awaited";
    return nullptr;
}

void tb_encoder_impl_t::restart_series_later()
{
    rtt_count = 0;
    awaited_iteration = -1;
    spread_valid.store(false);
    weak_t w = weak_from_this();
    latency_timer->start(remeasure_pause, [w] {
        auto self = w.lock();
        if (!self || self->destroying.load()) return;
        self->start_latency_measurement();
    });
}

void tb_encoder_impl_t::on_latency_timer(int64_t iteration) { send_measure_latency(iteration + 1); }

// ---------------------------------------------------------------- audio

double tb_encoder_impl_t::preroll_seconds(int n) const
{
    return tb_preroll_seconds(n, out_block.load(), out_rate.load(), spread.load());
}

void tb_encoder_impl_t::make_decoder()
{
    audio_format_t fmt;
    fmt.sample_rate = 48000;
    fmt.num_channels = 1;
    fmt.codec = audio_codec_opus;
    // The buffer holds the largest pre-roll and a margin: a peer's sequence
    // gaps can fill it with silence, never beyond that.
    auto d = std::make_shared<decoder_opus_t>(fmt, out_rate.load(),
                                              tb_playout_seconds(out_block.load(), out_rate.load(), spread.load()),
                                              opus_flag_header | opus_decode_flag_jitter);
    std::shared_ptr<decoder_t> old;
    {
        std::unique_lock l(codec_lock);
        old = std::move(dec);
        dec = std::move(d);
    }
    retire(std::move(old));
}

void tb_encoder_impl_t::on_remeasure()
{
    if (!remeasure_wanted.exchange(false)) return;
    std::shared_ptr<decoder_t> old;
    {
        std::unique_lock l(codec_lock);
        old = std::move(retired_dec);
    }
    retire(std::move(old));
    start_latency_measurement();
}

void tb_encoder_impl_t::encode_and_send(const float* samples, int frames)
{
    if (samples != nullptr) {
        if (auto o = observer()) o->audio_sent(local_id, &samples, 1, frames);
    }
    auto c = transport();
    if (!c || !c->is_connected()) return;
    std::shared_ptr<encoder> e;
    {
        std::shared_lock l(codec_lock);
        e = enc;
    }
    if (!e || samples == nullptr) return;
    float* ch = const_cast<float*>(samples);  // the encoder only reads its input
    e->encode_samples(&ch, frames);
    size_t offset = 0;
    for (int size : e->packet_sizes) {
        if (c->num_of_unsent_bytes() < max_unsent_bytes) c->send_datagram(e->packet_bytes.data() + offset, size_t(size));
        offset += size_t(size);
    }
    e->packet_sizes.clear();
}

unsigned tb_encoder_impl_t::read_shedding(decoder_t& d, float* out, int32_t frames, int32_t extra)
{
    float* s = shed_scratch.data();
    const unsigned n = d.read(&s, 1, unsigned(frames + extra));
    if (n < unsigned(frames + extra)) {
        // Less than asked after all: play what came, in order.
        std::copy(s, s + frames, out);
        return std::min(n, unsigned(frames));
    }
    shed_total.fetch_add(uint64_t(extra), std::memory_order_relaxed);
    float peak = 0;
    for (int32_t i = 0; i < frames + extra; ++i) peak = std::max(peak, std::fabs(s[i]));
    if (peak < silent_peak) {
        std::copy(s + extra, s + extra + frames, out);
        return unsigned(frames);
    }
    // The block's middle half crossfades from the audio to the audio
    // `extra` frames later.
    const int32_t start = frames / 4, length = std::max(1, frames / 2);
    for (int32_t i = 0; i < start; ++i) out[i] = s[i];
    for (int32_t i = 0; i < length; ++i) {
        const float a = (float(i) + 0.5f) / float(length);
        out[start + i] = (1.0f - a) * s[start + i] + a * s[start + i + extra];
    }
    for (int32_t i = start + length; i < frames; ++i) out[i] = s[i + extra];
    return unsigned(frames);
}

int32_t tb_encoder_impl_t::pull_silence(float* const* channels, int32_t count, int32_t frames)
{
    for (int32_t i = 0; i < count; ++i) std::fill(channels[i], channels[i] + frames, 0.0f);
    if (auto o = observer()) o->audio_received(local_id, channels, 1, frames);
    return 0;
}

// ---------------------------------------------------------------- facade

tb_encoder_t::tb_encoder_t(int local_id, tb_encoder_env_t env)
    : impl_(std::make_shared<tb_encoder_impl_t>(local_id, std::move(env)))
{
    impl_->init();
}

tb_encoder_t::tb_encoder_t(int local_id, tb_encoder_env_t env, const std::shared_ptr<tb_encoder_sink_it>& sink)
    : tb_encoder_t(local_id, std::move(env))
{
    impl_->set_status("Not connected");
    impl_->owner_sink = sink;
}

tb_encoder_t::~tb_encoder_t() = default;

void tb_encoder_t::connect(const std::string& coord_url, const std::string& sess_id, const std::string& user_web_id)
{
    auto& e = *impl_;
    {
        std::unique_lock l(e.ids_lock);
        e.coord_url = coord_url;
        e.sess_id = sess_id;
        e.user_web_id = user_web_id;
        e.binding = shared::make_uuid_string();
    }
    e.underruns.store(0);
    e.set_status("Connecting");
    // The timers belong to the task thread: a pending retry or measurement
    // step is cancelled there, then discovery starts.
    std::weak_ptr<tb_encoder_impl_t> w = impl_;
    e.on_task([w](tb_encoder_impl_t& x) {
        x.reconnect_timer->cancel();
        x.latency_timer->cancel();
        tb_encoder_impl_t::connect_int(w);
    });
}

bool tb_encoder_t::is_connected()
{
    auto c = impl_->transport();
    return c && c->is_connected();
}

bool tb_encoder_t::is_connecting()
{
    bool has_session;
    {
        std::shared_lock l(impl_->ids_lock);
        has_session = !impl_->sess_id.empty();
    }
    return has_session && !is_connected();
}

void tb_encoder_t::set_audio_format(double in_rate, int32_t, int32_t in_block, double out_rate, int32_t, int32_t out_block)
{
    auto& e = *impl_;
    e.buffer_size.exchange(int32_t(std::ceil(double(in_block) * (in_rate / 48000.0))));
    e.in_block.exchange(in_block);
    e.out_block.exchange(out_block);
    e.in_rate.store(in_rate);
    e.out_rate.store(out_rate);
    e.send_buffer_size();

    audio_format_t fmt;
    fmt.sample_rate = in_rate;
    fmt.num_channels = 1;
    fmt.codec = audio_codec_opus;
    fmt.bitrate = 64000;
    std::shared_ptr<encoder> fresh = std::make_shared<encoder_opus>(fmt, 480, opus_flag_header | opus_flag_fec);
    fresh->packet_sizes.reserve(64);
    std::shared_ptr<encoder> old;
    {
        std::unique_lock l(e.codec_lock);
        old = std::move(e.enc);
        e.enc = std::move(fresh);
        e.playing.store(false);
    }
    e.retire(std::move(old));
    if (e.spread_valid.load()) e.make_decoder();
}

void tb_encoder_t::push_audio(const float* const* channels, int32_t count, int32_t frames)
{
    auto& e = *impl_;
    if (count <= 0 || channels == nullptr) {
        // Nothing to encode: the block is skipped.
        e.encode_and_send(nullptr, frames);
        return;
    }
    if (count == 1) {
        e.encode_and_send(channels[0], frames);
        return;
    }
    if (e.mono.size() < size_t(frames)) e.mono.resize(size_t(frames));
    float* m = e.mono.data();
    std::copy(channels[0], channels[0] + frames, m);
    for (int32_t c = 1; c < count; ++c)
        for (int32_t i = 0; i < frames; ++i) m[i] += channels[c][i];
    const float k = 1.0f / float(count);
    for (int32_t i = 0; i < frames; ++i) m[i] *= k;
    e.encode_and_send(m, frames);
}

void tb_encoder_t::push_silence(bool with_buffer, int32_t frames)
{
    auto& e = *impl_;
    if (!with_buffer) {
        e.encode_and_send(nullptr, frames);
        return;
    }
    if (e.mono.size() < size_t(frames)) e.mono.resize(size_t(frames));
    std::fill(e.mono.begin(), e.mono.begin() + frames, 0.0f);
    e.encode_and_send(e.mono.data(), frames);
}

int32_t tb_encoder_t::pull_audio_frames(float* const* channels, int32_t count, int32_t frames)
{
    auto& e = *impl_;
    if (count <= 0) return 0;
    if (!e.spread_valid.load()) return e.pull_silence(channels, count, frames);
    if (!e.transport()) return e.pull_silence(channels, count, frames);
    std::shared_ptr<decoder_t> d;
    {
        std::shared_lock l(e.codec_lock);
        d = e.dec;
    }
    if (!d) return e.pull_silence(channels, count, frames);
    bool remeasure = false;
    // More than the largest pre-roll and its margin: the oldest audio goes.
    d->drop_oldest_beyond(tb_playout_seconds(e.out_block.load(), e.out_rate.load(), e.spread.load()));
    int64_t available = d->available_frames();
    auto threshold = int64_t(e.preroll_seconds(e.underruns.load()) * d->output_rate());
    if (!e.playing.load()) {
        if (available <= threshold) return e.pull_silence(channels, count, frames);
        e.playing.store(true);
    } else if (available < frames) {
        e.playing.store(false);
        e.underruns_total.fetch_add(1, std::memory_order_relaxed);
        if (e.underruns.fetch_add(1) + 1 > max_underruns) {
            {
                // The task thread releases it and starts a new series: the
                // audio thread neither frees nor sends.
                std::unique_lock l(e.codec_lock);
                e.retired_dec = std::move(e.dec);
            }
            e.underruns.store(0);
            remeasure = true;
        }
    }
    float* out = channels[0];
    // Above the pre-roll by more than a block and 10 ms all through the last
    // window (after a stall, say): a little of it goes with each block.
    int64_t extra = 0;
    if (e.playing.load()) {
        e.shed_window_min = std::min(e.shed_window_min, available);
        e.shed_window_frames += frames;
        if (e.shed_window_frames >= int64_t(shed_window_seconds * d->output_rate())) {
            const int64_t excess = e.shed_window_min - (threshold + frames);
            e.shed_budget = excess > int64_t(shed_start_seconds * d->output_rate()) ? excess : 0;
            e.shed_window_min = INT64_MAX;
            e.shed_window_frames = 0;
        }
        if (2 * frames <= shed_scratch_frames)
            extra = std::min<int64_t>({e.shed_budget, frames / 3, available - (threshold + frames)});
        extra = std::max<int64_t>(extra, 0);
        e.shed_budget -= extra;
    } else {
        e.shed_window_min = INT64_MAX;
        e.shed_window_frames = 0;
        e.shed_budget = 0;
    }
    unsigned n = extra > 0 ? e.read_shedding(*d, out, frames, int32_t(extra)) : d->read(&out, 1, unsigned(frames));
    d.reset();
    if (remeasure) {
        e.remeasure_wanted.store(true);
        e.remeasure_signal->raise();
    }
    if (auto o = e.observer()) o->audio_received(e.local_id, channels, 1, frames);
    if (n > 0)
        for (int32_t c = 1; c < count; ++c) std::copy(channels[0], channels[0] + frames, channels[c]);
    return int32_t(n);
}

void tb_encoder_t::send_json(const nlohmann::json& message) { impl_->send_message(message); }

std::string tb_encoder_t::status_text() const
{
    std::lock_guard l(impl_->status_mutex);
    return impl_->status;
}

std::string tb_encoder_t::problem_text() const
{
    std::lock_guard l(impl_->status_mutex);
    return impl_->problem;
}

int32_t tb_encoder_t::announced_buffer_size() const { return impl_->buffer_size.load(); }
float tb_encoder_t::spread() const { return impl_->spread.load(); }
bool tb_encoder_t::spread_valid() const { return impl_->spread_valid.load(); }
std::string tb_encoder_t::binding_uid() const
{
    std::shared_lock l(impl_->ids_lock);
    return impl_->binding;
}

tb_encoder_t::playout_state_t tb_encoder_t::playout_state() const
{
    auto& e = *impl_;
    playout_state_t s;
    s.underruns_total = e.underruns_total.load(std::memory_order_relaxed);
    s.shed_frames_total = e.shed_total.load(std::memory_order_relaxed);
    std::shared_ptr<decoder_t> d;
    {
        std::shared_lock l(e.codec_lock);
        d = e.dec;
    }
    if (!d) return s;
    s.has_decoder = true;
    s.playing = e.playing.load();
    s.underruns = e.underruns.load();
    s.buffered_seconds = double(d->available_frames()) / d->output_rate();
    s.preroll_seconds = int64_t(e.preroll_seconds(s.underruns) * d->output_rate()) / d->output_rate();
    if (auto* opus = dynamic_cast<decoder_opus_t*>(d.get())) {
        s.lost_packets = opus->lost_packets();
        s.late_packets = opus->late_packets();
    }
    // A decoder swapped out meanwhile is held elsewhere until this copy is
    // gone, and let go on the task thread: this thread never frees it.
    return s;
}
