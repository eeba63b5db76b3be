#include "platform/jack/audio_driver.h"

#include <jack/jack.h>
#include <jack/thread.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "foundation/log_once.h"
#include "foundation/logger.h"
#include "foundation/thread_helpers.h"
#include "platform/jack/jack_cancel_guard.h"
#include "platform/jack/jack_thread_start.h"

namespace {

// The channel format of JACK's buffers: 32-bit float, little-endian.
constexpr int float32_lsb_type = 19;

std::string default_server_name() {
    const char* env = std::getenv("JACK_DEFAULT_SERVER");
    return env != nullptr && *env != '\0' ? env : "default";
}

// libjack writes its own errors and notes to stderr; without a server that is
// several lines per device list ("Cannot connect to server socket", "jack
// server is not running"). They go to our log instead: errors at message
// level (our own callers report the failures that matter as errors), notes
// at debug level. libjack may call these on any of its threads, the process
// thread included; the logger takes no lock of its own. A registry's look
// whether a server answers (`answers`, once a second while a device waits
// for its server) marks its thread, and its errors go at debug level too.
// libjack's close of a client cancels the client's threads wherever they
// are, in these two as well: they run with cancellation held off, as our
// other callbacks do (a cancel inside the logger ended the whole program).
thread_local bool quiet_look = false;
JACK_CANCELLABLE_FRAME void jack_error_to_log(const char* text) {
    jack_without_cancel([text]() noexcept {
        if (quiet_look)
            lgr_debug(lgr_area_audio, "libjack - %s", text);
        else
            lgr_message(lgr_area_audio, "libjack - %s", text);
    });
}
JACK_CANCELLABLE_FRAME void jack_info_to_log(const char* text) {
    jack_without_cancel([text]() noexcept { lgr_debug(lgr_area_audio, "libjack - %s", text); });
}

// Before every client open: libjack's output goes to the log, and its
// threads are started by a creator that waits until they run (see
// jack_thread_start.h). The creator is libjack's one setting for the whole
// process, so it is given again each time rather than trusted to have stayed.
void prepare_libjack() {
    static std::once_flag once;
    std::call_once(once, [] {
        jack_set_error_function(&jack_error_to_log);
        jack_set_info_function(&jack_info_to_log);
    });
    jack_set_thread_creator(&jack_start_running_thread);
}

class jack_driver_core_t;

// The drivers of the process that hold a client. libjack's next client open
// in a process frees every client whose server went away ("Jack server was
// closed but clients are still allocated, cleanup..."), and a driver that
// deactivated or closed its client after that did so on freed memory: a
// device list between a server's shutdown and the device's restart crashed
// in jack_deactivate. So each open first has the drivers whose server went
// away give up their clients, which are closed on threads of their own (see
// `hand_off_client`), and opens nothing while such a close is under
// way. Drivers are opened, used and let go on one thread (the GUI thread), as
// are the registry's lists; the mutex guards the set, the clients of the
// drivers in it and the count of clients being closed elsewhere, so that the
// registry's `answers` (any thread) can see under it whether a client of a
// server that went away may still be in use, and then opens nothing.
struct open_drivers_t {
    std::mutex mutex;
    std::set<jack_driver_core_t*> drivers;
    int closing = 0;  // clients being closed by drivers no longer in the set or by closing threads
};
// Never destroyed: a driver may be let go after static destruction began.
open_drivers_t& open_drivers() {
    static auto* drivers = new open_drivers_t;
    return *drivers;
}
bool hand_off_clients_of_gone_servers();

// Opens a client of `server`; null without a server, and while the client of
// a server that went away is still being closed. `notices`, when given, gets
// the end of the client's notification thread: the last thread libjack
// starts for an open (before it, at a process's first open, comes libjack's
// message thread, which lives as long as any client does).
jack_client_t* open_client(const std::string& server, const char* client_name,
                           std::shared_ptr<jack_started_thread_t>* notices = nullptr) {
    prepare_libjack();
    if (!hand_off_clients_of_gone_servers()) {
        lgr_debug(lgr_area_audio,
                  "jack_driver, open_client - client \"%s\" of server \"%s\" not opened: the client of a server "
                  "that went away is still being closed",
                  client_name, server.c_str());
        return nullptr;
    }
    jack_started_threads_t started;
    jack_status_t status{};
    jack_client_t* client = jack_client_open(
        client_name, static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status, server.c_str());
    // Without a server this is the normal answer of a device list; say more only at debug level.
    if (client == nullptr)
        lgr_debug(lgr_area_audio, "jack_driver, open_client - client \"%s\" of server \"%s\" not opened, status 0x%x",
                  client_name, server.c_str(), static_cast<unsigned>(status));
    else if (notices != nullptr)
        *notices = started.last();
    return client;
}

// libjack's close of a client cancels the client's notification thread
// wherever it is. That thread handles each client coming to or leaving the
// server under libjack's process-wide synchro mutex, and a cancel in there
// leaves the mutex locked for good: every later close and open of the
// process then waits on it forever (a close while other programs' clients
// came and went hung the program). So a client is closed only once its
// notification thread has ended or waits in its read for the next notice,
// where it holds nothing and a cancel does no harm: then at once, before a
// notice can come. The notices of a client that is closing are few (its
// own ports going); a thread still busy after `notices_rest_limit` is closed all the
// same, which the log says. Any thread that closes clients.
constexpr std::chrono::milliseconds notices_rest_limit{2000};
void close_client_when_notices_rest(jack_client_t* client, const std::shared_ptr<jack_started_thread_t>& notices,
                                    const std::string& server) {
    if (notices) {
        const auto deadline = std::chrono::steady_clock::now() + notices_rest_limit;
        while (!notices->waits_in_read() && !notices->wait_ended(std::chrono::milliseconds(1))) {
            if (std::chrono::steady_clock::now() >= deadline) {
                lgr_message(lgr_area_audio,
                            "jack_driver, close_client - the notification thread of a client of server %s was "
                            "still busy after %d ms: client closed all the same",
                            server.c_str(), static_cast<int>(notices_rest_limit.count()));
                break;
            }
        }
    }
    jack_client_close(client);
}

// The server's physical ports of one direction, in the server's order.
std::vector<std::string> physical_ports(jack_client_t* client, bool capture) {
    std::vector<std::string> out;
    const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                        JackPortIsPhysical | (capture ? JackPortIsOutput : JackPortIsInput));
    if (ports == nullptr) return out;
    for (const char** p = ports; *p != nullptr; ++p) out.emplace_back(*p);
    jack_free(ports);
    return out;
}

// The connections other programs (or a patchbay) made to the program's
// ports, by server and by the port's short name ("in_1", "out_2"): kept by
// the registry, so that they outlive a driver, and put back when a driver
// of that server starts again. Callers: the GUI thread (start, stop) and
// JACK's notification thread (the connect callback); one mutex.
class jack_connection_memory_t {
public:
    using ends_t = std::vector<std::string>;

    // Replaces what is kept for `port` of `server`.
    void keep(const std::string& server, const std::string& port, ends_t ends) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::sort(ends.begin(), ends.end());
        ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
        ports_[server + '\n' + port] = std::move(ends);
    }
    void add(const std::string& server, const std::string& port, const std::string& end) {
        std::lock_guard<std::mutex> lock(mutex_);
        ends_t& ends = ports_[server + '\n' + port];
        if (std::find(ends.begin(), ends.end(), end) == ends.end()) ends.push_back(end);
    }
    void remove(const std::string& server, const std::string& port, const std::string& end) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = ports_.find(server + '\n' + port);
        if (it == ports_.end()) return;
        it->second.erase(std::remove(it->second.begin(), it->second.end(), end), it->second.end());
    }
    ends_t ends(const std::string& server, const std::string& port) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = ports_.find(server + '\n' + port);
        return it == ports_.end() ? ends_t{} : it->second;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, ends_t> ports_;
};

// How long the close of a client whose server went away waits for the
// client's notification thread to end by itself: the server closes its end
// of the thread's socket as it exits, within milliseconds of its shutdown
// notice. After that the close waits as any close does (see
// close_client_when_notices_rest).
constexpr std::chrono::seconds notices_end_limit{5};

// One JACK server as a driver: its client and what the client's callbacks
// reach. The device layer holds it through a `jack_driver_t`; once the server
// went away, the close of its client holds it too (on a thread of its own),
// for libjack's threads may call back until the close has ended them.
class jack_driver_core_t final : public std::enable_shared_from_this<jack_driver_core_t> {
public:
    jack_driver_core_t(std::string server, std::shared_ptr<jack_connection_memory_t> memory)
        : server_(std::move(server)), memory_(std::move(memory)) {}

    // The device layer lets the driver go (GUI thread). A client of a server
    // that went away is handed to a closing thread; a live server's client
    // is closed here. Either close runs outside the mutex (it waits for
    // JACK's threads, which take the host's lock) and is counted meanwhile,
    // so that no look opens a client then (see open_drivers_t).
    void let_go() {
        bool holds = false;
        {
            std::lock_guard<std::mutex> lock(open_drivers().mutex);
            open_drivers().drivers.erase(this);
            if ((holds = client_ != nullptr)) ++open_drivers().closing;
        }
        if (!holds) return;
        if (server_gone_.load()) {
            hand_off_client();
            return;
        }
        close_client();
        std::lock_guard<std::mutex> lock(open_drivers().mutex);
        --open_drivers().closing;
    }

    // The client of a server that went away is closed on a thread of its
    // own, and only once the client's notification thread has ended by
    // itself: as the server shuts down it sends that thread the leaving of
    // its other clients, and a close then (on the GUI thread, in the restart
    // that followed the shutdown notice) cancelled the thread inside that
    // handling and waited forever (see close_client_when_notices_rest). From
    // here on the host is called no more and the driver answers as one whose
    // driver is not present. GUI thread,
    // without the open_drivers_t mutex; the caller has counted the client in
    // `closing`, and the closing thread takes it off once the close is done.
    void hand_off_client() {
        {
            std::unique_lock<std::shared_mutex> lock(host_lock_);
            host_ = nullptr;
            channels_.clear();  // the ports go with the client
        }
        jack_client_t* const client = client_.exchange(nullptr);
        active_ = false;
        lgr_message(lgr_area_audio,
                    "jack_driver_t, hand_off_client - server %s went away: its client is closed once its "
                    "notices have ended",
                    server_.c_str());
        auto close = [self = shared_from_this(), client, notices = std::move(notices_)] {
            if (notices && !notices->wait_ended(notices_end_limit))
                lgr_message(lgr_area_audio,
                            "jack_driver_t, hand_off_client - the notification thread of server %s did not end "
                            "within %d s",
                            self->server_.c_str(), static_cast<int>(notices_end_limit.count()));
            close_client_when_notices_rest(client, notices, self->server_);
            std::lock_guard<std::mutex> lock(open_drivers().mutex);
            --open_drivers().closing;
        };
        if (!shared::run_detached(close)) close();
    }

    // True while the driver holds a client of a server that went away, which
    // the next client open of the process would free. With the
    // open_drivers_t mutex held.
    bool holds_client_of_gone_server() const { return client_ != nullptr && server_gone_.load(); }

    bool init() {
        if (client_ != nullptr) return true;
        // A server that went away is not reached again through this driver:
        // its return is a new server, for a new driver.
        if (server_gone_.load()) return false;
        client_ = open_client(server_, "veltrano", &notices_);
        if (client_ == nullptr) return false;
        {
            std::lock_guard<std::mutex> lock(open_drivers().mutex);
            open_drivers().drivers.insert(this);
        }
        capture_ = physical_ports(client_, true);
        playback_ = physical_ports(client_, false);
        rate_ = jack_get_sample_rate(client_);
        size_ = static_cast<int>(jack_get_buffer_size(client_));
        jack_set_process_callback(client_, &jack_driver_core_t::on_process, this);
        jack_set_buffer_size_callback(client_, &jack_driver_core_t::on_buffer_size, this);
        jack_set_sample_rate_callback(client_, &jack_driver_core_t::on_sample_rate, this);
        jack_on_shutdown(client_, &jack_driver_core_t::on_shutdown, this);
        jack_set_port_connect_callback(client_, &jack_driver_core_t::on_port_connect, this);
        return true;
    }

    int get_channels(int& inputs, int& outputs) {
        if (client_ == nullptr) return drv_not_present;
        inputs = static_cast<int>(capture_.size());
        outputs = static_cast<int>(playback_.size());
        return drv_ok;
    }

    int can_sample_rate(double rate) {
        if (client_ == nullptr) return drv_not_present;
        return rate == static_cast<double>(rate_.load()) ? drv_ok : drv_no_clock;
    }

    int get_sample_rate(double& rate) {
        if (client_ == nullptr) return drv_not_present;
        rate = rate_.load();
        return drv_ok;
    }

    int set_sample_rate(double rate) { return can_sample_rate(rate) == drv_ok ? drv_ok : drv_invalid_mode; }

    int get_buffer_size(int& min, int& max, int& preferred, int& granularity) {
        if (client_ == nullptr) return drv_not_present;
        min = max = preferred = size_.load();
        granularity = 0;
        return drv_ok;
    }

    int get_latencies(int& input, int& output) {
        if (client_ == nullptr) return drv_not_present;
        input = port_latency(capture_, JackCaptureLatency);
        output = port_latency(playback_, JackPlaybackLatency);
        return drv_ok;
    }

    int get_channel_info(drv_channel_info_t& info) {
        if (client_ == nullptr) return drv_not_present;
        const auto& ports = info.is_input ? capture_ : playback_;
        if (info.channel < 0 || info.channel >= static_cast<int>(ports.size())) return drv_invalid_parameter;
        info.is_active = false;
        info.group = 0;
        info.type = float32_lsb_type;
        info.name = ports[static_cast<size_t>(info.channel)];
        return drv_ok;
    }

    int create_buffers(drv_buffer_info_t* infos, int count, int buffer_size, audio_driver_host_it* host) {
        if (client_ == nullptr) return drv_not_present;
        if (buffer_size != size_.load() || count < 0) return drv_invalid_mode;
        // Ports are registered only while the client is inactive: on an
        // active client the registration waits for the server, whose process
        // callback may be waiting for host_lock_ held here.
        if (active_) return drv_invalid_mode;
        std::unique_lock<std::shared_mutex> lock(host_lock_);
        if (host_ != nullptr) return drv_invalid_mode;
        channels_.clear();
        channels_.resize(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            auto& ch = channels_[static_cast<size_t>(i)];
            const auto& physical = infos[i].is_input ? capture_ : playback_;
            if (infos[i].channel < 0 || infos[i].channel >= static_cast<int>(physical.size())) {
                release_ports();
                return drv_invalid_parameter;
            }
            ch.is_input = infos[i].is_input;
            ch.physical = physical[static_cast<size_t>(infos[i].channel)];
            const std::string port_name = (ch.is_input ? "in_" : "out_") + std::to_string(infos[i].channel + 1);
            ch.port = jack_port_register(client_, port_name.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                         ch.is_input ? JackPortIsInput : JackPortIsOutput, 0);
            if (ch.port == nullptr) {
                release_ports();
                return drv_no_memory;
            }
            ch.halves[0].assign(static_cast<size_t>(buffer_size), 0.0f);
            ch.halves[1].assign(static_cast<size_t>(buffer_size), 0.0f);
            infos[i].buffers[0] = ch.halves[0].data();
            infos[i].buffers[1] = ch.halves[1].data();
        }
        buffer_size_ = buffer_size;
        index_ = 0;
        host_ = host;
        return drv_ok;
    }

    int dispose_buffers() {
        // Deactivates first (ports are unregistered only on an inactive
        // client, see create_buffers), then waits for a running process
        // callback: afterwards the host is called no more.
        if (active_) stop();
        std::unique_lock<std::shared_mutex> lock(host_lock_);
        if (host_ == nullptr) return drv_invalid_mode;
        host_ = nullptr;
        release_ports();
        return drv_ok;
    }

    int start() {
        if (client_ == nullptr || server_gone_.load()) return drv_not_present;
        if (active_) return drv_ok;
        if (!activate()) {
            lgr_message(lgr_area_audio, "jack_driver_t, start - client of server %s not activated", server_.c_str());
            return drv_hw_malfunction;
        }
        active_ = true;
        std::shared_lock<std::shared_mutex> lock(host_lock_);
        for (const auto& ch : channels_) {
            const char* ours = jack_port_name(ch.port);
            connect(ch.is_input, ours, ch.physical);
            // The connections kept from the last run, to ports that still
            // exist; the physical one is made above.
            for (const std::string& end : memory_->ends(server_, jack_port_short_name(ch.port)))
                if (end != ch.physical && jack_port_by_name(client_, end.c_str()) != nullptr) connect(ch.is_input, ours, end);
        }
        remembering_ = true;
        return drv_ok;
    }

    int stop() {
        if (client_ == nullptr || !active_) return drv_ok;
        // Deactivating drops every connection of the program's ports: what
        // they are now is kept first, and the drops are not noted.
        remembering_ = false;
        active_ = false;
        // A server that went away answers nothing and what was noted stays.
        // Its client is deactivated by its close, on a closing thread (see
        // `hand_off_client`): the deactivation ends the client's process
        // thread, which the GUI thread does not wait for.
        if (server_gone_.load()) return drv_not_present;
        {
            std::shared_lock<std::shared_mutex> lock(host_lock_);
            for (const auto& ch : channels_) memory_->keep(server_, jack_port_short_name(ch.port), connections_of(ch.port));
        }
        return jack_deactivate(client_) == 0 ? drv_ok : drv_hw_malfunction;
    }

    bool gone() const { return server_gone_.load(); }

private:
    // Deactivated first (which ends the process thread), then the buffers
    // and ports go, then the client.
    void close_client() {
        if (client_ == nullptr) return;
        if (active_) jack_deactivate(client_);
        dispose_buffers();
        close_client_when_notices_rest(client_, notices_, server_);
        client_ = nullptr;
        notices_.reset();
    }

    // libjack gives its new process thread about a second to start; on an
    // overloaded machine it can give up while that thread is still to run,
    // and the thread would then run on the client the close frees. Such a
    // thread is ended here, and the activation (which told the server
    // nothing yet) tried again: a busy moment does not cost the device.
    // When it was the server that refused, libjack holds the client as
    // active with its thread running: the deactivation ends that thread
    // (and forgets it), so the next attempt starts from scratch too.
    static constexpr int activation_attempts = 3;
    bool activate() {
        for (int attempt = 1; attempt <= activation_attempts; ++attempt) {
            if (jack_activate(client_) == 0) return true;
            jack_deactivate(client_);
            const jack_native_thread_t late = jack_client_thread_id(client_);
            if (late != jack_native_thread_t{}) jack_client_kill_thread(client_, late);
            lgr_message(lgr_area_audio, "jack_driver_t, activate - attempt %d of %d on server %s failed", attempt,
                        activation_attempts, server_.c_str());
        }
        return false;
    }

    struct channel_t {
        bool is_input = false;
        std::string physical;
        jack_port_t* port = nullptr;
        std::vector<float> halves[2];
    };

    // Connects one of the program's ports with `end` in the port's direction.
    void connect(bool is_input, const char* ours, const std::string& end) {
        const int r = is_input ? jack_connect(client_, end.c_str(), ours) : jack_connect(client_, ours, end.c_str());
        if (r != 0 && r != EEXIST)
            lgr_message(lgr_area_audio, "jack_driver_t, start - %s and %s not connected (%d)", ours, end.c_str(), r);
    }

    std::vector<std::string> connections_of(jack_port_t* port) {
        std::vector<std::string> out;
        const char** ends = jack_port_get_all_connections(client_, port);
        if (ends == nullptr) return out;
        for (const char** e = ends; *e != nullptr; ++e) out.emplace_back(*e);
        jack_free(ends);
        return out;
    }

    // JACK's notification thread: a connection made or broken while the
    // ports run is noted, so it is known when the server itself goes away.
    JACK_CANCELLABLE_FRAME static void on_port_connect(jack_port_id_t a, jack_port_id_t b,
                                                                         int connect, void* arg) {
        jack_without_cancel([&]() noexcept {
            try {
                static_cast<jack_driver_core_t*>(arg)->note_connection(a, b, connect != 0);
            } catch (...) {
                log_escaped("on_port_connect");
            }
        });
    }

    void note_connection(jack_port_id_t a, jack_port_id_t b, bool connected) {
        if (!remembering_.load()) return;
        jack_port_t* pa = jack_port_by_id(client_, a);
        jack_port_t* pb = jack_port_by_id(client_, b);
        if (pa == nullptr || pb == nullptr) return;
        for (auto [ours, other] : {std::pair{pa, pb}, std::pair{pb, pa}}) {
            if (!jack_port_is_mine(client_, ours)) continue;
            const char* end = jack_port_name(other);
            if (end == nullptr) continue;
            // A late notice (a drop of the last deactivation, after the
            // restart made the connection again) is checked with the server.
            if (jack_port_connected_to(ours, end) != (connected ? 1 : 0)) continue;
            if (connected)
                memory_->add(server_, jack_port_short_name(ours), end);
            else if (jack_port_by_name(client_, end) != nullptr)
                // Broken while both ends live: the user's choice. A port
                // that went with its program (or its server) is kept, to be
                // connected again when it is back.
                memory_->remove(server_, jack_port_short_name(ours), end);
        }
    }

    // With host_lock_ held exclusively.
    // The ports of a server that went away go with the client's close.
    void release_ports() {
        if (!server_gone_.load())
            for (auto& ch : channels_)
                if (ch.port != nullptr) jack_port_unregister(client_, ch.port);
        channels_.clear();
    }

    int port_latency(const std::vector<std::string>& names, jack_latency_callback_mode_t mode) {
        jack_nframes_t most = 0;
        for (const auto& n : names) {
            jack_port_t* port = jack_port_by_name(client_, n.c_str());
            if (port == nullptr) continue;
            jack_latency_range_t range{};
            jack_port_get_latency_range(port, mode, &range);
            most = std::max(most, range.max);
        }
        return static_cast<int>(most);
    }

    // JACK's threads run C code above these callbacks: an exception from a
    // host must end here, or the whole process terminates. (A thread
    // cancellation is no exception of ours: see jack_cancel_guard.h, also for
    // why the callbacks' own frames are kept plain.)
    static void log_escaped(const char* callback) noexcept {
        static lgr_once_t logged;
        if (logged.first())
            lgr_error(lgr_area_exception, "jack_driver_t, %s - the host threw; the callback carries on", callback);
    }

    JACK_CANCELLABLE_FRAME static int on_process(jack_nframes_t frames, void* arg) {
        jack_without_cancel([&]() noexcept {
            try {
                static_cast<jack_driver_core_t*>(arg)->process(frames);
            } catch (...) {
                log_escaped("on_process");
            }
        });
        return 0;
    }

    void process(jack_nframes_t frames) {
        std::shared_lock<std::shared_mutex> lock(host_lock_);
        if (host_ == nullptr || static_cast<int>(frames) != buffer_size_) {
            // No host, or the server's size changed under the buffers: play
            // silence until the host restarts us.
            for (auto& ch : channels_) {
                if (ch.is_input) continue;
                auto* out = static_cast<float*>(jack_port_get_buffer(ch.port, frames));
                std::memset(out, 0, sizeof(float) * frames);
            }
            return;
        }
        const int half = index_;
        for (auto& ch : channels_) {
            if (!ch.is_input) continue;
            const auto* in = static_cast<const float*>(jack_port_get_buffer(ch.port, frames));
            std::memcpy(ch.halves[half].data(), in, sizeof(float) * frames);
        }
        drv_time_info_t time;
        jack_nframes_t frame_time = 0;
        jack_time_t usecs = 0, next_usecs = 0;
        float period_usecs = 0;
        time.sample_rate = rate_.load();
        time.flags = drv_time_rate_valid;
        if (jack_get_cycle_times(client_, &frame_time, &usecs, &next_usecs, &period_usecs) == 0) {
            time.sample_position = frame_time;
            time.system_time_ns = static_cast<uint64_t>(usecs) * 1000;
            time.flags |= drv_time_position_valid | drv_time_system_valid;
        }
        host_->buffer_switch_time_info(&time, half, true);
        for (auto& ch : channels_) {
            if (ch.is_input) continue;
            auto* out = static_cast<float*>(jack_port_get_buffer(ch.port, frames));
            std::memcpy(out, ch.halves[half].data(), sizeof(float) * frames);
        }
        index_ = 1 - half;
    }

    JACK_CANCELLABLE_FRAME static int on_buffer_size(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<jack_driver_core_t*>(arg);
        // JACK also reports the size it already had (at activation); only a
        // change is news for the host.
        jack_without_cancel([&]() noexcept {
            try {
                if (self->size_.exchange(static_cast<int>(frames)) != static_cast<int>(frames))
                    self->message(drv_msg_buffer_size_change, static_cast<int>(frames));
            } catch (...) {
                log_escaped("on_buffer_size");
            }
        });
        return 0;
    }

    JACK_CANCELLABLE_FRAME static int on_sample_rate(jack_nframes_t rate, void* arg) {
        auto* self = static_cast<jack_driver_core_t*>(arg);
        jack_without_cancel([&]() noexcept {
            try {
                if (self->rate_.exchange(rate) != rate) {
                    std::shared_lock<std::shared_mutex> lock(self->host_lock_);
                    if (self->host_ != nullptr) self->host_->sample_rate_did_change(rate);
                }
            } catch (...) {
                log_escaped("on_sample_rate");
            }
        });
        return 0;
    }

    JACK_CANCELLABLE_FRAME static void on_shutdown(void* arg) {
        static_cast<jack_driver_core_t*>(arg)->remembering_.store(false);
        static_cast<jack_driver_core_t*>(arg)->server_gone_.store(true);
        jack_without_cancel([&]() noexcept {
            lgr_message(lgr_area_audio, "jack_driver_t, on_shutdown - server %s went away",
                        static_cast<jack_driver_core_t*>(arg)->server_.c_str());
            try {
                static_cast<jack_driver_core_t*>(arg)->message(drv_msg_reset_request, 0);
            } catch (...) {
                log_escaped("on_shutdown");
            }
        });
    }

    void message(int selector, int value) {
        std::shared_lock<std::shared_mutex> lock(host_lock_);
        if (host_ != nullptr) host_->driver_message(selector, value, nullptr, nullptr);
    }

    const std::string server_;
    const std::shared_ptr<jack_connection_memory_t> memory_;
    // Set and cleared on the GUI thread; read there, by the look's check
    // (under the open_drivers_t mutex) and by the callbacks.
    std::atomic<jack_client_t*> client_{nullptr};
    // The end of the client's notification thread (GUI thread).
    std::shared_ptr<jack_started_thread_t> notices_;
    bool active_ = false;
    // Connection changes are noted from a start to the next stop.
    std::atomic<bool> remembering_{false};
    std::atomic<bool> server_gone_{false};  // set by JACK's shutdown callback
    std::vector<std::string> capture_, playback_;
    std::atomic<jack_nframes_t> rate_{0};
    std::atomic<int> size_{0};

    std::shared_mutex host_lock_;  // guards host_ and channels_ against the callbacks
    audio_driver_host_it* host_ = nullptr;
    std::vector<channel_t> channels_;
    int buffer_size_ = 0;
    int index_ = 0;  // process thread only
};

// What the device layer owns of a driver: it lets the core go when it goes.
class jack_driver_t final : public audio_driver_it {
public:
    jack_driver_t(std::string server, std::shared_ptr<jack_connection_memory_t> memory)
        : core_(std::make_shared<jack_driver_core_t>(std::move(server), std::move(memory))) {}
    ~jack_driver_t() override { core_->let_go(); }

    bool init() override { return core_->init(); }
    int get_channels(int& inputs, int& outputs) override { return core_->get_channels(inputs, outputs); }
    int can_sample_rate(double rate) override { return core_->can_sample_rate(rate); }
    int get_sample_rate(double& rate) override { return core_->get_sample_rate(rate); }
    int set_sample_rate(double rate) override { return core_->set_sample_rate(rate); }
    int get_buffer_size(int& min, int& max, int& preferred, int& granularity) override {
        return core_->get_buffer_size(min, max, preferred, granularity);
    }
    int get_latencies(int& input, int& output) override { return core_->get_latencies(input, output); }
    int get_channel_info(drv_channel_info_t& info) override { return core_->get_channel_info(info); }
    int create_buffers(drv_buffer_info_t* infos, int count, int buffer_size, audio_driver_host_it* host) override {
        return core_->create_buffers(infos, count, buffer_size, host);
    }
    int dispose_buffers() override { return core_->dispose_buffers(); }
    int start() override { return core_->start(); }
    int stop() override { return core_->stop(); }
    bool gone() const override { return core_->gone(); }

private:
    const std::shared_ptr<jack_driver_core_t> core_;
};

// Before a client open (GUI thread): the drivers whose server went away give
// up their clients. True when no client of the process is being closed.
bool hand_off_clients_of_gone_servers() {
    std::vector<std::shared_ptr<jack_driver_core_t>> gone;
    {
        std::lock_guard<std::mutex> lock(open_drivers().mutex);
        for (jack_driver_core_t* driver : open_drivers().drivers)
            if (driver->holds_client_of_gone_server()) {
                ++open_drivers().closing;
                gone.push_back(driver->shared_from_this());
            }
        if (gone.empty()) return open_drivers().closing == 0;
    }
    for (const auto& driver : gone) driver->hand_off_client();
    return false;
}

class jack_registry_t final : public audio_driver_registry_it {
public:
    std::vector<drv_entry_t> list_drivers() override {
        const std::string server = default_server_name();
        std::shared_ptr<jack_started_thread_t> notices;
        jack_client_t* probe = open_client(server, "veltrano-list", &notices);
        if (probe == nullptr) return {};
        close_client_when_notices_rest(probe, notices, server);
        return {drv_entry_t{server, server}};
    }

    std::unique_ptr<audio_driver_it> load(const std::string& id, int& error) override {
        error = 0;
        return std::make_unique<jack_driver_t>(id, memory_);
    }

    // On the calling thread (a device's watch, see asio::ad_cx_t::lost_watch).
    // The drivers are used on the GUI thread without the open_drivers_t
    // mutex, so a client libjack would free at this open may be in use
    // there: then no look now.
    bool answers(const std::string& id) override {
        prepare_libjack();
        {
            std::lock_guard<std::mutex> lock(open_drivers().mutex);
            if (open_drivers().closing > 0) return false;
            for (const jack_driver_core_t* driver : open_drivers().drivers)
                if (driver->holds_client_of_gone_server()) return false;
        }
        quiet_look = true;
        jack_status_t status{};
        std::shared_ptr<jack_started_thread_t> notices;
        jack_client_t* look = nullptr;
        {
            jack_started_threads_t started;
            look = jack_client_open("veltrano-look", static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                    &status, id.c_str());
            notices = started.last();
        }
        if (look != nullptr) close_client_when_notices_rest(look, notices, id);
        quiet_look = false;
        return look != nullptr;
    }

private:
    // Shared by every driver this registry loads: a server that restarts
    // gets a new driver, which puts the connections back.
    const std::shared_ptr<jack_connection_memory_t> memory_ = std::make_shared<jack_connection_memory_t>();
};

}  // namespace

std::shared_ptr<audio_driver_registry_it> jack_driver_registry() { return std::make_shared<jack_registry_t>(); }
