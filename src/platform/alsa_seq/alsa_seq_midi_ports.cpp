// The MIDI ports of the ALSA sequencer.
//
// Each open input and each open output is a sequencer client of its own with
// one port, so that closing one never disturbs another and no handle is
// shared between threads. Our ports carry no subscription capabilities, so
// they never show up in the lists, which ask for READ|SUBS_READ (inputs) and
// WRITE|SUBS_WRITE (outputs); a port we subscribe or write to ourselves
// needs neither.
//
// Port and client announcements (start, exit, change) arrive on the system
// announce port; a watcher thread with a client of its own turns them into
// change calls.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "foundation/logger.h"
#include "foundation/thread_helpers.h"
#include "platform/alsa_seq/midi_ports.h"

namespace {

constexpr const char* seq_device_path = "/dev/snd/seq";
// The name every sequencer client of this process carries: the query client, each port's client
// and the announce watcher.
constexpr const char* client_name = "Veltrano";

// The sequencer clients this process opened for its inputs and outputs.
// Their comings and goings are no port changes worth a rescan.
class own_clients_t {
public:
    // Called right after a port's client opens, even when a later step fails and closes it again;
    // that client's exit announcement then removes it through is_own.
    void add(int client) {
        std::lock_guard<std::mutex> lock(mutex_);
        clients_.insert(client);
    }
    // True for one of ours; an exit also forgets it, as the number may be
    // given to another program later.
    bool is_own(int client, bool exited) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = clients_.find(client);
        if (it == clients_.end()) return false;
        if (exited) clients_.erase(it);
        return true;
    }

private:
    std::mutex mutex_;
    std::set<int> clients_;
};

// An eventfd that wakes a poll loop when its owner wants it to end.
class stop_signal_t {
public:
    // Non-blocking and close-on-exec; on failure fd_ is -1, and owners then start no thread (see
    // valid()).
    stop_signal_t() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~stop_signal_t() {
        if (fd_ >= 0) ::close(fd_);
    }
    stop_signal_t(const stop_signal_t&) = delete;
    stop_signal_t& operator=(const stop_signal_t&) = delete;

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // The counter is never read back, so the fd stays readable and any later poll on it returns at
    // once. A failed write is ignored.
    void raise() {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
    }

private:
    int fd_;
};

// Opens a sequencer client with one port of `caps`; returns the error code.
int open_client(int mode, const char* port_name, unsigned caps, snd_seq_t*& seq, int& port) {
    seq = nullptr;
    int err = snd_seq_open(&seq, "default", mode, 0);
    if (err < 0) return err;
    snd_seq_set_client_name(seq, client_name);
    port = snd_seq_create_simple_port(seq, port_name, caps,
                                      SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (port < 0) {
        err = port;
        snd_seq_close(seq);
        seq = nullptr;
        return err;
    }
    return 0;
}

// Reads the events of `seq` on its own thread until stopped, handing each to
// `on_event`.
template <typename F>
void event_loop(snd_seq_t* seq, const stop_signal_t& stop, F&& on_event) {
    // fds[0] is the stop fd, followed by the sequencer's own descriptors; with a count of zero or
    // less, only the stop fd is watched.
    const int n = snd_seq_poll_descriptors_count(seq, POLLIN);
    std::vector<pollfd> fds(static_cast<size_t>(n > 0 ? n : 0) + 1);
    fds[0] = pollfd{stop.fd(), POLLIN, 0};
    if (n > 0) snd_seq_poll_descriptors(seq, fds.data() + 1, static_cast<unsigned>(n), POLLIN);
    for (;;) {
        for (auto& f : fds) f.revents = 0;
        const int r = poll(fds.data(), fds.size(), -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            lgr_error(lgr_area_midi, "alsa_seq_midi_ports, event_loop: poll() failed: %s", strerror(errno));
            return;
        }
        // The stop is checked before any reading, so events still pending when stop is raised are
        // dropped.
        if (fds[0].revents != 0) return;
        // Drains every buffered event before polling again. The sequencer must be non-blocking,
        // since an empty buffer has to return -EAGAIN rather than wait.
        for (;;) {
            snd_seq_event_t* ev = nullptr;
            const int got = snd_seq_event_input(seq, &ev);
            if (got == -EAGAIN || got == -EWOULDBLOCK) break;
            if (got == -ENOSPC) continue;  // the kernel's queue overran; events were lost
            if (got < 0 || ev == nullptr) break;
            on_event(*ev);
            // Pending count 0 checks only what is already buffered, without fetching from the
            // kernel; when nothing is left, control goes back to poll.
            if (snd_seq_event_input_pending(seq, 0) <= 0) break;
        }
    }
}

// Owns its client and decoder. The reading thread starts in the constructor, and only when the
// stop signal could be made.
class alsa_input_t : public midi_input_it {
public:
    alsa_input_t(snd_seq_t* seq, snd_midi_event_t* decoder, midi_input_sink_it* sink)
        : seq_(seq), decoder_(decoder), sink_(sink), opened_(std::chrono::steady_clock::now()) {
        if (stop_.valid()) thread_ = std::thread([this] { run(); });
    }
    ~alsa_input_t() override { close(); }

    // Can be called more than once, because seq_ is nulled. The thread is joined before the
    // decoder and client are freed, because it uses both.
    int close() override {
        if (seq_ == nullptr) return 0;
        if (thread_.joinable()) {
            stop_.raise();
            thread_.join();
        }
        snd_midi_event_free(decoder_);
        const int err = snd_seq_close(seq_);
        seq_ = nullptr;
        return err < 0 ? err : 0;
    }

    bool valid() const { return stop_.valid(); }

private:
    void run() {
        shared::set_thread_name("md_input");
        event_loop(seq_, stop_, [this](const snd_seq_event_t& ev) {
            unsigned char buf[256];
            // Needs a buffer of 256 bytes, the same size the decoder was created with in
            // open_input.
            const long n = snd_midi_event_decode(decoder_, buf, sizeof buf, &ev);
            if (n <= 0) return;  // not a MIDI message, or longer than a message we keep
            // Timestamps are milliseconds of the steady clock since this input was opened.
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - opened_);
            // The sink is called on this input's own thread, not the caller's.
            sink_->on_midi_input(buf, static_cast<size_t>(n), static_cast<uint64_t>(ms.count()));
        });
    }

    snd_seq_t* seq_;
    snd_midi_event_t* decoder_;
    midi_input_sink_it* sink_;
    std::chrono::steady_clock::time_point opened_;
    stop_signal_t stop_;
    std::thread thread_;
};

class alsa_output_t : public midi_output_it {
public:
    alsa_output_t(snd_seq_t* seq, int port, snd_midi_event_t* encoder, int dest_client, int dest_port)
        : seq_(seq), port_(port), encoder_(encoder), dest_client_(dest_client), dest_port_(dest_port) {}
    ~alsa_output_t() override {
        snd_midi_event_free(encoder_);
        snd_seq_close(seq_);
    }

    // The word carries the status in its low byte and the data bytes above it.
    int send_short(uint32_t word) override {
        const uint8_t bytes[3] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                                  static_cast<uint8_t>(word >> 16)};
        // Only as many bytes as the status byte asks for: a trailing zero
        // must not start a second message.
        const uint8_t s = bytes[0];
        size_t size = 3;
        // For example, 0xC0 (program change) sends 2 bytes, 0xF8 (clock) sends 1, and 0x90 (note
        // on) sends 3.
        if ((s >= 0xC0 && s <= 0xDF) || s == 0xF1 || s == 0xF3) size = 2;
        else if (s >= 0xF4) size = 1;
        return send(bytes, size);
    }

    int send_long(const uint8_t* bytes, size_t size) override { return send(bytes, size); }

private:
    int send(const uint8_t* bytes, size_t size) {
        // The reset drops any partial message left by an earlier call so it cannot merge with this
        // one.
        snd_midi_event_reset_encode(encoder_);
        size_t pos = 0;
        while (pos < size) {
            snd_seq_event_t ev;
            snd_seq_ev_clear(&ev);
            // Each call consumes bytes up to at most one event, so a buffer holding several
            // messages takes several rounds. Zero consumed is reported as -EINVAL.
            const long used = snd_midi_event_encode(encoder_, bytes + pos, static_cast<long>(size - pos), &ev);
            if (used <= 0) return used < 0 ? static_cast<int>(used) : -EINVAL;
            pos += static_cast<size_t>(used);
            if (ev.type == SND_SEQ_EVENT_NONE) continue;  // incomplete so far
            snd_seq_ev_set_source(&ev, port_);
            snd_seq_ev_set_dest(&ev, dest_client_, dest_port_);
            // Sent directly, with no queue or timestamp, to the one destination port fixed at
            // open.
            snd_seq_ev_set_direct(&ev);
            const int err = snd_seq_event_output_direct(seq_, &ev);
            if (err < 0) return err;
        }
        return 0;
    }

    snd_seq_t* seq_;
    int port_;
    snd_midi_event_t* encoder_;
    int dest_client_;
    int dest_port_;
};

class alsa_seq_midi_ports_t : public midi_ports_it {
public:
    // If the device is missing or the open fails, query_ stays null: lists come back empty, opens
    // return -ENODEV and watch_changes does nothing.
    alsa_seq_midi_ports_t() {
        if (access(seq_device_path, F_OK) != 0) {
            lgr_error(lgr_area_midi, "alsa_seq_midi_ports_t - no ALSA sequencer (%s missing): no MIDI ports",
                      seq_device_path);
            return;
        }
        const int err = snd_seq_open(&query_, "default", SND_SEQ_OPEN_DUPLEX, 0);
        if (err < 0) {
            query_ = nullptr;
            lgr_error(lgr_area_midi, "alsa_seq_midi_ports_t - snd_seq_open() failed: %s: no MIDI ports",
                      snd_strerror(err));
            return;
        }
        snd_seq_set_client_name(query_, client_name);
    }

    ~alsa_seq_midi_ports_t() override {
        // The watcher thread reads watch_, so it is stopped and joined before watch_ is closed.
        if (watch_thread_.joinable()) {
            watch_stop_.raise();
            watch_thread_.join();
        }
        if (watch_ != nullptr) snd_seq_close(watch_);
        if (query_ != nullptr) snd_seq_close(query_);
    }

    std::vector<midi_port_desc_t> inputs() override {
        return list(SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ);
    }

    std::vector<midi_port_desc_t> outputs() override {
        return list(SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
    }

    // device packs client << 8 | port, as list() builds it; connect_from subscribes the device's
    // port to ours.
    int open_input(uint32_t device, midi_input_sink_it* sink, std::unique_ptr<midi_input_it>& input) override {
        if (query_ == nullptr) return -ENODEV;
        snd_seq_t* seq = nullptr;
        int port = -1;
        int err = open_client(SND_SEQ_OPEN_INPUT, "input", SND_SEQ_PORT_CAP_WRITE, seq, port);
        if (err < 0) return err;
        own_clients_.add(snd_seq_client_id(seq));
        err = snd_seq_connect_from(seq, port, static_cast<int>(device >> 8), static_cast<int>(device & 0xFF));
        snd_midi_event_t* decoder = nullptr;
        if (err >= 0) err = snd_midi_event_new(256, &decoder);
        // Non-blocking mode is required by event_loop, which reads until -EAGAIN.
        if (err >= 0) err = snd_seq_nonblock(seq, 1);
        if (err < 0) {
            if (decoder != nullptr) snd_midi_event_free(decoder);
            snd_seq_close(seq);
            return err;
        }
        // Every decoded message starts with its status byte.
        snd_midi_event_no_status(decoder, 1);
        auto in = std::make_unique<alsa_input_t>(seq, decoder, sink);
        // Fails only when the stop eventfd could not be made, since no thread runs then.
        if (!in->valid()) return -EMFILE;  // its destructor closes the client
        input = std::move(in);
        return 0;
    }

    int open_output(uint32_t device, std::unique_ptr<midi_output_it>& output) override {
        if (query_ == nullptr) return -ENODEV;
        snd_seq_t* seq = nullptr;
        int port = -1;
        int err = open_client(SND_SEQ_OPEN_OUTPUT, "output", SND_SEQ_PORT_CAP_READ, seq, port);
        if (err < 0) return err;
        own_clients_.add(snd_seq_client_id(seq));
        const int dest_client = static_cast<int>(device >> 8);
        const int dest_port = static_cast<int>(device & 0xFF);
        // Fail now, as opening a device that is gone does, rather than on
        // the first send.
        snd_seq_port_info_t* info = nullptr;
        // Allocated on the stack, so it needs no free.
        snd_seq_port_info_alloca(&info);
        err = snd_seq_get_any_port_info(seq, dest_client, dest_port, info);
        snd_midi_event_t* encoder = nullptr;
        if (err >= 0) err = snd_midi_event_new(1024, &encoder);
        if (err < 0) {
            if (encoder != nullptr) snd_midi_event_free(encoder);
            snd_seq_close(seq);
            return err;
        }
        output = std::make_unique<alsa_output_t>(seq, port, encoder, dest_client, dest_port);
        return 0;
    }

    void watch_changes(std::function<void()> on_change) override {
        // Only the first successful call starts a watcher; later calls are ignored.
        if (query_ == nullptr || watch_thread_.joinable() || !watch_stop_.valid()) return;
        int port = -1;
        if (open_client(SND_SEQ_OPEN_INPUT, "announce", SND_SEQ_PORT_CAP_WRITE, watch_, port) < 0) {
            lgr_error(lgr_area_midi, "alsa_seq_midi_ports_t::watch_changes - no announce client: port changes "
                                     "are seen by the periodic rescan only");
            return;
        }
        int err = snd_seq_connect_from(watch_, port, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE);
        if (err >= 0) err = snd_seq_nonblock(watch_, 1);
        if (err < 0) {
            lgr_error(lgr_area_midi, "alsa_seq_midi_ports_t::watch_changes - snd_seq_connect_from() failed: %s",
                      snd_strerror(err));
            snd_seq_close(watch_);
            watch_ = nullptr;
            return;
        }
        // on_change is moved into the thread and is always called on that thread.
        watch_thread_ = std::thread([this, f = std::move(on_change)] {
            shared::set_thread_name("md_announce");
            event_loop(watch_, watch_stop_, [this, &f](const snd_seq_event_t& ev) {
                bool exited = false;
                switch (ev.type) {
                case SND_SEQ_EVENT_CLIENT_EXIT:
                case SND_SEQ_EVENT_PORT_EXIT:
                    exited = ev.type == SND_SEQ_EVENT_CLIENT_EXIT;
                    [[fallthrough]];
                case SND_SEQ_EVENT_CLIENT_START:
                case SND_SEQ_EVENT_CLIENT_CHANGE:
                case SND_SEQ_EVENT_PORT_START:
                case SND_SEQ_EVENT_PORT_CHANGE:
                    // Announcements about our own clients and their ports start no rescan.
                    if (own_clients_.is_own(ev.data.addr.client, exited)) break;
                    if (f) f();
                    break;
                default:
                    break;
                }
            });
        });
    }

    std::string error_text(int code) override {
        const char* text = snd_strerror(code);
        return text != nullptr ? text : "";
    }

private:
    // Holds query_mutex_ for the whole walk. Clients are visited from the start (-1), and the
    // system client is skipped.
    std::vector<midi_port_desc_t> list(unsigned wanted) {
        std::vector<midi_port_desc_t> ports;
        std::lock_guard<std::mutex> lock(query_mutex_);
        if (query_ == nullptr) return ports;
        snd_seq_client_info_t* cinfo = nullptr;
        snd_seq_port_info_t* pinfo = nullptr;
        snd_seq_client_info_alloca(&cinfo);
        snd_seq_port_info_alloca(&pinfo);
        snd_seq_client_info_set_client(cinfo, -1);
        while (snd_seq_query_next_client(query_, cinfo) >= 0) {
            const int client = snd_seq_client_info_get_client(cinfo);
            if (client == SND_SEQ_CLIENT_SYSTEM) continue;
            const char* cname = snd_seq_client_info_get_name(cinfo);
            snd_seq_port_info_set_client(pinfo, client);
            snd_seq_port_info_set_port(pinfo, -1);
            while (snd_seq_query_next_port(query_, pinfo) >= 0) {
                const unsigned caps = snd_seq_port_info_get_capability(pinfo);
                // A port must have every wanted capability bit and must not be marked as not
                // exported.
                if ((caps & wanted) != wanted || (caps & SND_SEQ_PORT_CAP_NO_EXPORT) != 0) continue;
                const int port = snd_seq_port_info_get_port(pinfo);
                if (port < 0 || port > 0xFF) continue;  // does not fit the device number
                const char* pname = snd_seq_port_info_get_name(pinfo);
                midi_port_desc_t d;
                d.name = std::string(cname != nullptr ? cname : "") + ":" + (pname != nullptr ? pname : "");
                // For example, client 20, port 0 gives device 0x1400; open_input and open_output
                // split it the same way.
                d.device = (static_cast<uint32_t>(client) << 8) | static_cast<uint32_t>(port);
                ports.push_back(std::move(d));
            }
        }
        return ports;
    }

    own_clients_t own_clients_;
    std::mutex query_mutex_;  // one thread at a time on the query client
    snd_seq_t* query_ = nullptr;
    snd_seq_t* watch_ = nullptr;
    stop_signal_t watch_stop_;
    std::thread watch_thread_;
};

}  // namespace

// Always returns an object, even without a sequencer, in which case it lists no ports and opens
// nothing.
std::shared_ptr<midi_ports_it> alsa_seq_midi_ports_create() { return std::make_shared<alsa_seq_midi_ports_t>(); }
