// What the receiver's JACK end-to-end tests share: a test client of the JACK
// server that plays tone bursts into the program's inputs, one that records
// the program's outputs, both indexed by JACK's frame counter from a start
// frame the test sets.
#pragma once

#include <jack/jack.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

namespace rc_test {

// The tone bursts: `bursts` of `length` frames every `period` frames from
// frame 0 on; channel c's tone starts each burst at its peak, so the first
// sample heard marks the burst's start.
struct bursts_t {
    int64_t period = 33600;
    int64_t length = 9600;
    int bursts = 6;
    double rate = 48000.0;

    static double hz(int c) { return c == 0 ? 440.0 : 1000.0; }
    // Channel `c`'s sample at frame `i` (counted from the start frame).
    float at(int c, int64_t i) const {
        if (i < 0 || i / period >= bursts || i % period >= length) return 0.0f;
        return static_cast<float>(0.5 * std::cos(2.0 * std::numbers::pi * hz(c) * static_cast<double>(i % period) / rate));
    }
    int64_t total() const { return period * bursts; }
};

// One client of the JACK server named by JACK_DEFAULT_SERVER, with `outputs`
// ports that play the bursts and `inputs` ports recorded into preallocated
// memory (`capacity` frames each). Nothing happens before `start_at`; its
// process callback allocates nothing.
class jack_test_client_t {
public:
    jack_test_client_t(const char* name, int outputs, int inputs, int64_t capacity, bursts_t bursts = {})
        : bursts_(bursts), recorded_(static_cast<size_t>(inputs), std::vector<float>(static_cast<size_t>(capacity))) {
        jack_status_t status{};
        client_ = jack_client_open(name, JackNoStartServer, &status);
        if (client_ == nullptr) return;
        for (int i = 0; i < outputs; ++i)
            out_.push_back(jack_port_register(client_, ("out_" + std::to_string(i + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                              JackPortIsOutput, 0));
        for (int i = 0; i < inputs; ++i)
            in_.push_back(jack_port_register(client_, ("in_" + std::to_string(i + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                             JackPortIsInput, 0));
        jack_set_process_callback(client_, &jack_test_client_t::on_process, this);
        jack_set_xrun_callback(client_, &jack_test_client_t::on_xrun, this);
        active_ = jack_activate(client_) == 0;
    }
    ~jack_test_client_t() {
        if (client_ == nullptr) return;
        if (active_) jack_deactivate(client_);
        jack_client_close(client_);
    }
    jack_test_client_t(const jack_test_client_t&) = delete;
    jack_test_client_t& operator=(const jack_test_client_t&) = delete;

    bool ok() const { return client_ != nullptr && active_; }
    jack_client_t* client() const { return client_; }
    std::string port_name(bool output, int index) const {
        return jack_port_name(output ? out_.at(static_cast<size_t>(index)) : in_.at(static_cast<size_t>(index)));
    }
    // The frame counter now.
    int64_t frame_now() const { return static_cast<int64_t>(jack_frame_time(client_)); }
    // Plays and records from JACK frame `frame` on.
    // Plays and records from JACK frame `frame` on (once).
    void start_at(int64_t frame) { start_.store(frame); }
    // Frames recorded from the start frame on (the end of the last cycle).
    int64_t recorded_frames() const { return recorded_to_.load(); }
    const std::vector<float>& recorded(int input) const { return recorded_.at(static_cast<size_t>(input)); }
    const bursts_t& bursts() const { return bursts_; }
    // Whether the server reported an overrun (a client, the program's
    // included, that did not finish its cycle in time) between frames
    // `from` and `to` from the start frame, give or take a cycle; the
    // server's reports reach the client a little after the cycle.
    bool xrun_between(int64_t from, int64_t to) const {
        const int n = std::min(xrun_count_.load(), static_cast<int>(xruns_.size()));
        for (int i = 0; i < n; ++i)
            if (xruns_[size_t(i)].load() >= from - 512 && xruns_[size_t(i)].load() <= to + 2048) return true;
        return xrun_count_.load() > static_cast<int>(xruns_.size());
    }
    int xruns() const { return xrun_count_.load(); }
    // Overruns reported since the client was activated.
    int all_xruns() const { return all_xruns_.load(); }

private:
    static int on_process(jack_nframes_t frames, void* arg) {
        static_cast<jack_test_client_t*>(arg)->process(frames);
        return 0;
    }
    static int on_xrun(void* arg) {
        auto* self = static_cast<jack_test_client_t*>(arg);
        self->all_xruns_.fetch_add(1);
        const int64_t start = self->start_.load();
        if (start < 0) return 0;
        const int k = self->xrun_count_.fetch_add(1);
        if (k < static_cast<int>(self->xruns_.size()))
            self->xruns_[size_t(k)].store(static_cast<int64_t>(jack_frame_time(self->client_)) - start);
        return 0;
    }
    void process(jack_nframes_t frames) {
        const int64_t start = start_.load();
        const int64_t first = start < 0 ? -1 : static_cast<int64_t>(jack_last_frame_time(client_)) - start;
        for (size_t c = 0; c < out_.size(); ++c) {
            auto* out = static_cast<float*>(jack_port_get_buffer(out_[c], frames));
            for (jack_nframes_t f = 0; f < frames; ++f)
                out[f] = first < 0 ? 0.0f : bursts_.at(static_cast<int>(c), first + f);
        }
        if (start < 0) return;
        for (size_t c = 0; c < in_.size(); ++c) {
            const auto* in = static_cast<const float*>(jack_port_get_buffer(in_[c], frames));
            auto& to = recorded_[c];
            for (jack_nframes_t f = 0; f < frames; ++f) {
                const int64_t i = first + f;
                if (i >= 0 && i < static_cast<int64_t>(to.size())) to[static_cast<size_t>(i)] = in[f];
            }
        }
        if (first + static_cast<int64_t>(frames) > recorded_to_.load()) recorded_to_.store(first + frames);
    }

    bursts_t bursts_;
    jack_client_t* client_ = nullptr;
    bool active_ = false;
    std::vector<jack_port_t*> out_, in_;
    std::vector<std::vector<float>> recorded_;
    std::atomic<int64_t> start_{-1};
    std::atomic<int64_t> recorded_to_{0};
    // Where the overruns since the start frame were reported.
    std::array<std::atomic<int64_t>, 1024> xruns_{};
    std::atomic<int> xrun_count_{0};
    std::atomic<int> all_xruns_{0};
};

// The full names of the ports of the program's JACK device client (its
// name begins with "veltrano") of one kind: "in_N" or "out_N", by N.
inline std::vector<std::string> program_ports(jack_client_t* client, bool inputs) {
    std::vector<std::string> out;
    const char** ports = jack_get_ports(client, inputs ? "^veltrano[^:]*:in_[0-9]+$" : "^veltrano[^:]*:out_[0-9]+$",
                                        JACK_DEFAULT_AUDIO_TYPE, 0);
    if (ports == nullptr) return out;
    for (const char** p = ports; *p != nullptr; ++p) out.emplace_back(*p);
    jack_free(ports);
    auto number = [](const std::string& s) { return std::stoi(s.substr(s.rfind('_') + 1)); };
    std::sort(out.begin(), out.end(), [&](const std::string& a, const std::string& b) { return number(a) < number(b); });
    return out;
}

}  // namespace rc_test
