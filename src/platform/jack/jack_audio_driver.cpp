#include "platform/jack/audio_driver.h"

#include <jack/jack.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "foundation/log_once.h"
#include "foundation/logger.h"
#include "platform/jack/jack_cancel_guard.h"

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
// thread included; the logger takes no lock of its own.
void jack_error_to_log(const char* text) { lgr_message(lgr_area_audio, "libjack - %s", text); }
void jack_info_to_log(const char* text) { lgr_debug(lgr_area_audio, "libjack - %s", text); }

void route_jack_output_to_log() {
    static std::once_flag once;
    std::call_once(once, [] {
        jack_set_error_function(&jack_error_to_log);
        jack_set_info_function(&jack_info_to_log);
    });
}

jack_client_t* open_client(const std::string& server, const char* client_name) {
    route_jack_output_to_log();
    jack_status_t status{};
    jack_client_t* client = jack_client_open(
        client_name, static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status, server.c_str());
    // Without a server this is the normal answer of a device list; say more only at debug level.
    if (client == nullptr)
        lgr_debug(lgr_area_audio, "jack_driver, open_client - client \"%s\" of server \"%s\" not opened, status 0x%x",
                  client_name, server.c_str(), static_cast<unsigned>(status));
    return client;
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

class jack_driver_t final : public audio_driver_it {
public:
    explicit jack_driver_t(std::string server) : server_(std::move(server)) {}

    ~jack_driver_t() override {
        if (client_ == nullptr) return;
        if (active_) jack_deactivate(client_);
        dispose_buffers();
        jack_client_close(client_);
    }

    bool init() override {
        if (client_ != nullptr) return true;
        client_ = open_client(server_, "veltrano");
        if (client_ == nullptr) return false;
        capture_ = physical_ports(client_, true);
        playback_ = physical_ports(client_, false);
        rate_ = jack_get_sample_rate(client_);
        size_ = static_cast<int>(jack_get_buffer_size(client_));
        jack_set_process_callback(client_, &jack_driver_t::on_process, this);
        jack_set_buffer_size_callback(client_, &jack_driver_t::on_buffer_size, this);
        jack_set_sample_rate_callback(client_, &jack_driver_t::on_sample_rate, this);
        jack_on_shutdown(client_, &jack_driver_t::on_shutdown, this);
        return true;
    }

    int get_channels(int& inputs, int& outputs) override {
        if (client_ == nullptr) return drv_not_present;
        inputs = static_cast<int>(capture_.size());
        outputs = static_cast<int>(playback_.size());
        return drv_ok;
    }

    int can_sample_rate(double rate) override {
        if (client_ == nullptr) return drv_not_present;
        return rate == static_cast<double>(rate_.load()) ? drv_ok : drv_no_clock;
    }

    int get_sample_rate(double& rate) override {
        if (client_ == nullptr) return drv_not_present;
        rate = rate_.load();
        return drv_ok;
    }

    int set_sample_rate(double rate) override { return can_sample_rate(rate) == drv_ok ? drv_ok : drv_invalid_mode; }

    int get_buffer_size(int& min, int& max, int& preferred, int& granularity) override {
        if (client_ == nullptr) return drv_not_present;
        min = max = preferred = size_.load();
        granularity = 0;
        return drv_ok;
    }

    int get_latencies(int& input, int& output) override {
        if (client_ == nullptr) return drv_not_present;
        input = port_latency(capture_, JackCaptureLatency);
        output = port_latency(playback_, JackPlaybackLatency);
        return drv_ok;
    }

    int get_channel_info(drv_channel_info_t& info) override {
        if (client_ == nullptr) return drv_not_present;
        const auto& ports = info.is_input ? capture_ : playback_;
        if (info.channel < 0 || info.channel >= static_cast<int>(ports.size())) return drv_invalid_parameter;
        info.is_active = false;
        info.group = 0;
        info.type = float32_lsb_type;
        info.name = ports[static_cast<size_t>(info.channel)];
        return drv_ok;
    }

    int create_buffers(drv_buffer_info_t* infos, int count, int buffer_size, audio_driver_host_it* host) override {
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

    int dispose_buffers() override {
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

    int start() override {
        if (client_ == nullptr) return drv_not_present;
        if (active_) return drv_ok;
        if (jack_activate(client_) != 0) return drv_hw_malfunction;
        active_ = true;
        std::shared_lock<std::shared_mutex> lock(host_lock_);
        for (const auto& ch : channels_) {
            const char* ours = jack_port_name(ch.port);
            if (ch.is_input)
                jack_connect(client_, ch.physical.c_str(), ours);
            else
                jack_connect(client_, ours, ch.physical.c_str());
        }
        return drv_ok;
    }

    int stop() override {
        if (client_ == nullptr || !active_) return drv_ok;
        active_ = false;
        return jack_deactivate(client_) == 0 ? drv_ok : drv_hw_malfunction;
    }

private:
    struct channel_t {
        bool is_input = false;
        std::string physical;
        jack_port_t* port = nullptr;
        std::vector<float> halves[2];
    };

    // With host_lock_ held exclusively.
    void release_ports() {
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
    // cancellation is no exception of ours: see jack_cancel_guard.h.)
    static void log_escaped(const char* callback) noexcept {
        static lgr_once_t logged;
        if (logged.first())
            lgr_error(lgr_area_exception, "jack_driver_t, %s - the host threw; the callback carries on", callback);
    }

    static int on_process(jack_nframes_t frames, void* arg) {
        jack_without_cancel([&]() noexcept {
            try {
                static_cast<jack_driver_t*>(arg)->process(frames);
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

    static int on_buffer_size(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<jack_driver_t*>(arg);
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

    static int on_sample_rate(jack_nframes_t rate, void* arg) {
        auto* self = static_cast<jack_driver_t*>(arg);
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

    static void on_shutdown(void* arg) {
        jack_without_cancel([&]() noexcept {
            lgr_message(lgr_area_audio, "jack_driver_t, on_shutdown - server %s went away",
                        static_cast<jack_driver_t*>(arg)->server_.c_str());
            try {
                static_cast<jack_driver_t*>(arg)->message(drv_msg_reset_request, 0);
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
    jack_client_t* client_ = nullptr;
    bool active_ = false;
    std::vector<std::string> capture_, playback_;
    std::atomic<jack_nframes_t> rate_{0};
    std::atomic<int> size_{0};

    std::shared_mutex host_lock_;  // guards host_ and channels_ against the callbacks
    audio_driver_host_it* host_ = nullptr;
    std::vector<channel_t> channels_;
    int buffer_size_ = 0;
    int index_ = 0;  // process thread only
};

class jack_registry_t final : public audio_driver_registry_it {
public:
    std::vector<drv_entry_t> list_drivers() override {
        const std::string server = default_server_name();
        jack_client_t* probe = open_client(server, "veltrano-list");
        if (probe == nullptr) return {};
        jack_client_close(probe);
        return {drv_entry_t{server, server}};
    }

    std::unique_ptr<audio_driver_it> load(const std::string& id, int& error) override {
        error = 0;
        return std::make_unique<jack_driver_t>(id);
    }
};

}  // namespace

std::shared_ptr<audio_driver_registry_it> jack_driver_registry() { return std::make_shared<jack_registry_t>(); }
