// The receiver's connection to one joined session.
//
// The receiver session makes one client per session it plays and owns it
// through a shared pointer. The client asks the coordinator which streaming
// server carries the session, opens a TLS WebSocket connection to it
// (certificate chain and host name verified), keeps it alive with pings,
// retries every reconnect period while it is down, and keeps what the
// server announces: status, audio format, outputs, session name, password
// state, latency, mute, frame rate. Received audio goes through the receive
// audio path (recv_audio_path.h), which the owner's audio thread pulls.
// Every change is reported through `ws_client_events_recv_t` with the
// client's session number first.
//
// One attempt at a time: a reconnect tick while a discovery or a connection
// attempt is under way starts nothing new, and a connection that opens for
// an attempt that is no longer current is closed at once. A connection from
// which nothing (no frame, no pong) has come for two ping periods is closed
// and retried. Values from the server are bounded before use; a malformed
// frame is logged and dropped, and the connection carries on. A message
// over the endpoint's size limits (ws_tls_endpoint.h) is refused unread and
// its connection closed (1009) and retried as any closed one.
//
// Threads: construction and destruction on the owner's (GUI) thread, never
// on the client's I/O thread. Accessors and senders: any thread. Message
// handlers, open/close/fail and the timers: the I/O thread. The discovery
// reply: the GUI thread; a failed discovery is reported there with none of
// the client's locks held, so the owner may drop the client inside that call.
// `pull_audio`: the output device's audio thread. A connection attempt that
// fails before it opens (an address that cannot be used) is reported and
// retried on the reconnect timer like a failed connection.
// Failures: the constructor throws when the WebSocket endpoint cannot be
// set up; everything else is logged and reported through the status word.
#pragma once

#include "codecs/audio_format.h"
#include "codecs/decoder.h"
#include "devices/midi/timecode.h"
#include "service/http/coord_recv.h"
#include "service/rx_client/recv_audio_path.h"
#include "service/service_records.h"
#include "service/http/sess_info.h"
#include "service/rx_client/ws_client_events_recv.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

class auth_config_it;
class ws_tls_endpoint_t;
class ws_timer_t;

// The periods of a receiver client's timers; tests shorten them.
struct ws_recv_timing_t {
    std::chrono::milliseconds reconnect{7000};
    std::chrono::milliseconds ping{11000};
};

class ws_client_recv_t {
public:
    using timing_t = ws_recv_timing_t;

    struct options_t {
        double sample_rate = 48000.0;  // the output device's rate
        bool sync = false;             // map DAW clocks through the session sync registry
        bool can_video = true;         // announced in the upgrade request
    };

    // The guard between the client and a discovery reply still under way.
    struct discover_block_t {
        ws_client_recv_t* client = nullptr;  // null once the client is going
        std::mutex mutex;
    };

    // The status word.
    static constexpr uint32_t status_connected = 0x01;
    static constexpr uint32_t status_format = 0x02;
    static constexpr uint32_t status_outputs = 0x04;
    static constexpr uint32_t status_session_name = 0x08;
    static constexpr uint32_t status_password_required = 0x10;
    static constexpr uint32_t status_wrong_password = 0x20;
    static constexpr uint32_t status_password_ok = 0x40;
    static constexpr uint32_t status_connection_limit = 0x80;
    // Bits that a close or a failure clears.
    static constexpr uint32_t status_connection_bits = 0x7f;
    // The three bits that make a session streaming.
    static constexpr uint32_t status_streaming = 0x07;

    // Upper bounds of announced values.
    static constexpr int32_t max_channels = 128;
    static constexpr double min_sample_rate = 8000.0;
    static constexpr double max_sample_rate = 384000.0;
    static constexpr double max_latency_seconds = 10.0;
    // How long closing an open connection waits for the service's answer
    // before the I/O thread is stopped regardless.
    static constexpr std::chrono::milliseconds close_handshake_wait{1000};

    // Starts discovery and the I/O thread. `config` and `events` must
    // outlive the client.
    ws_client_recv_t(uint32_t session_number, const auth_config_it& config, ws_client_events_recv_t* events,
                     const sess_info_t& info, const options_t& options, const timing_t& timing = timing_t{},
                     recv_clocks_t clocks = {});
    // Closes the connection (1000 "ws_client_recv_t destroyed") and waits for
    // the service's answer (at most `close_handshake_wait`), detaches a
    // discovery under way, stops and joins the I/O thread.
    ~ws_client_recv_t();
    // What the destructor does to the connection, ahead of it: after it no
    // event reaches `events`, even while other copies of the client live
    // (an I/O-thread handler may hold one). GUI thread; repeatable. On the
    // client's own I/O thread it stops but cannot join.
    void shutdown();
    ws_client_recv_t(const ws_client_recv_t&) = delete;
    ws_client_recv_t& operator=(const ws_client_recv_t&) = delete;

    // Accessors, any thread.
    uint32_t get_status() const { return status_.load(); }
    bool is_muted() const { return audio_.muted(); }
    double get_latency() const { return audio_.latency(); }
    double get_sample_rate() const { return audio_.sample_rate(); }
    // The announced format and whether a decoder plays it.
    std::pair<audio_format_t, bool> get_audio_format() const;
    // The announced format's channel count (0 before one), without the state
    // lock: the audio thread reads it for every session in every block.
    int32_t get_audio_channels() const noexcept { return audio_channels_.load(std::memory_order_acquire); }
    std::string get_output_id() const;
    std::string get_midi_output_id() const;
    std::vector<std::shared_ptr<shared::output_t>> get_outputs() const;
    std::shared_ptr<shared::output_t> find_output_by_id(const std::string& id) const;
    std::shared_ptr<shared::output_t> find_output_by_name(const std::string& name) const;
    std::string get_session_name() const;
    con_recv_t get_discover_block() const;
    std::optional<frame_rate_t> get_frame_rate() const;
    double get_sync_offset() const { return sync_offset_.load(); }
    bool has_stream_clock() const { return audio_.has_stream_clock(); }
    // Binary audio frames received over the client's life (any thread).
    uint64_t audio_packets_received() const noexcept { return audio_.packets_received(); }
    // Where the received audio went so far (any thread): recv_audio_path_t::counts.
    recv_audio_counts_t audio_counts() const { return audio_.counts(); }

    // Senders, any thread; each sends only while connected.
    void send_change_output(const std::string& id);
    void send_change_midi_output(const std::string& id);
    // Stores the password's digest (the empty password's too) and sends it
    // while connected; the stored digest answers every later request.
    void send_session_verify_password(const std::string& password);
    void send_chat_message(const std::string& text);

    // Audio.
    void set_latency(double seconds);
    void set_sample_rate(double rate);
    void reset_decoder() { audio_.reset_decoder(); }
    // Any thread: see recv_audio_path_t::rearm_underrun_warning.
    void rearm_underrun_warning() noexcept { audio_.rearm_underrun_warning(); }
    // The decoder now playing, null before the first format. Whoever writes
    // to it takes the I/O thread's place as its one writer (benchmarks load
    // it so while the connection carries no audio).
    std::shared_ptr<decoder_t> decoder() const { return audio_.decoder(); }
    // Audio thread: see recv_audio_path_t::pull.
    unsigned pull_audio(float** channels, int count, unsigned frames, const shared::block_time_t& time,
                        bool silence_without_decoder = false) noexcept
    {
        return audio_.pull(channels, count, frames, time, silence_without_decoder);
    }

private:
    // The fuzz target hands frames to the message handlers as the I/O
    // thread does, without a connection; defined only there.
    friend struct ws_client_frame_feed_t;
    struct impl_t;
    using handler_t = void (ws_client_recv_t::*)(const nlohmann::json&);
    static const std::map<std::string, handler_t>& handlers();

    void start_connection();
    // Stores the result and goes on on the I/O thread; true when the failure
    // must be reported (by the caller, after it released the block's lock).
    bool on_discovered(const con_recv_t& result, uint64_t attempt);
    void connect_to(const con_recv_t& result, uint64_t attempt);
    void attempt_ended();
    void note_peer_alive();
    void on_open(const std::weak_ptr<void>& hdl);
    void on_close(const std::weak_ptr<void>& hdl);
    void on_fail(const std::weak_ptr<void>& hdl);
    void on_message(const std::weak_ptr<void>& hdl, bool is_text, const std::string& payload);
    void on_text(const std::string& payload);
    void on_binary(const std::string& payload);
    void start_ping_timer();
    void cancel_ping_timer();
    void on_ping_timer();
    void start_reconnect_timer();
    void cancel_reconnect_timer();
    void on_reconnect_timer();
    bool is_current(const std::weak_ptr<void>& hdl) const;
    bool send(const nlohmann::json& message, int indent, const char* origin);
    void send_telemetry();
    void status_changed();

    // The message handlers.
    void on_audio_format(const nlohmann::json& m);
    void on_outputs(const nlohmann::json& m);
    void on_limit_connections(const nlohmann::json& m);
    void on_requires_password(const nlohmann::json& m);
    void on_verify_result(const nlohmann::json& m);
    void on_session_name(const nlohmann::json& m);
    void on_latency(const nlohmann::json& m);
    void on_mute(const nlohmann::json& m);
    void on_sync(const nlohmann::json& m);
    void on_chat(const nlohmann::json& m);
    void on_clock_reset(const nlohmann::json& m);
    void on_clock(const nlohmann::json& m);
    void on_measure_latency(const nlohmann::json& m);
    void on_disable_remote_recorder(const nlohmann::json& m);
    void on_output_changed(const nlohmann::json& m);
    void on_midi_output_changed(const nlohmann::json& m);
    void on_channel_names(const nlohmann::json& m);
    void on_midi(const nlohmann::json& m);
    void on_video_message(const nlohmann::json& m);
    void on_network_warning(const nlohmann::json& m);

    const uint32_t session_number_;
    const auth_config_it& config_;
    ws_client_events_recv_t* const events_;
    const timing_t timing_;
    const std::string link_base_;
    const std::string server_session_id_;
    const bool sync_;
    const bool can_video_;

    recv_audio_path_t audio_;
    std::atomic<uint32_t> status_{0};
    std::atomic<double> sync_offset_{0.0};
    std::atomic<bool> output_change_pending_{false};

    mutable std::shared_mutex state_lock_;
    con_recv_t discovery_;
    audio_format_t audio_format_;
    std::atomic<int32_t> audio_channels_{0};  // audio_format_.num_channels, written under state_lock_
    std::string output_id_;
    std::string midi_output_id_;
    std::map<std::string, std::shared_ptr<shared::output_t>> outputs_by_name_;
    std::map<std::string, std::shared_ptr<shared::output_t>> outputs_by_id_;
    std::map<int32_t, std::shared_ptr<shared::output_t>> outputs_by_base_;
    std::string session_name_;
    std::string password_digest_;
    clock_reset_t audio_clock_reset_;
    clock_reset_t midi_clock_reset_;

    mutable std::shared_mutex frame_rate_lock_;
    std::optional<frame_rate_t> frame_rate_;

    std::unique_ptr<impl_t> impl_;
};
