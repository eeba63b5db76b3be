// The inside of `ws_client_t`, shared by its three source files:
// ws_client.cpp (connection, reconnect, token refresh), ws_client_receive.cpp
// (the handlers of received messages) and ws_client_send.cpp (the senders and
// the audio path). Include only from those.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "codecs/encode_pipeline.h"
#include "codecs/encoder.h"
#include "service/tx_client/ws_client.h"
#include "service/ws_endpoint/ws_tls_endpoint.h"

struct ws_client_t::impl_t {
    impl_t(ws_client_t& owner, const auth_config_it& config, ws_client_commands* commands, ws_client_options_t options);

    ws_client_t& owner;
    const auth_config_it& config;
    ws_client_commands* const commands;
    ws_client_options_t options;

    // The current connection, replaced on the I/O and reconnect threads and
    // read by every sender; `format_hdl` is the connection on which the
    // current audio format went out: audio and video go only there. The
    // mutex is held only to copy a handle.
    mutable std::mutex hdl_mutex;
    ws_hdl_t hdl;
    ws_hdl_t format_hdl;
    // The tags of `hdl` and `format_hdl` on the endpoint's lane: a fresh
    // number each time one is set, 0 while it is empty. Written under
    // `hdl_mutex`; the audio thread reads them without it, so it never
    // copies (or drops the last copy of) a handle.
    std::atomic<uint64_t> hdl_tag{0};
    std::atomic<uint64_t> format_tag{0};
    uint64_t last_tag = 0;  // under hdl_mutex

    std::thread reconnect_thread;
    std::condition_variable reconnect_cv;
    std::mutex reconnect_mutex;
    bool reconnect_wake = false;  // under reconnect_mutex: the destructor ends the wait

    std::thread token_thread;                    // I/O thread and destructor only
    std::atomic<bool> token_thread_done{false};

    // The encoder with the format and names it was made for.
    std::shared_mutex encoder_lock;
    std::shared_ptr<encoder> enc;
    // The encode workers of `enc`, when it has the group form and workers
    // are on: the audio thread feeds them and sends what they finished.
    // Their frame slots follow the session latency (`flow_latency`).
    std::unique_ptr<encode_pipeline_t> pipeline;
    // Held (GUI or I/O thread, never the audio thread) by whoever replaces
    // `enc` or `pipeline`, around `encoder_lock`: a pipeline remade for a
    // new latency starts its workers only once the old ones are joined.
    std::mutex pipeline_mutex;
    audio_format_t stored_format;
    std::vector<channel_name_t> stored_channel_names;
    bool format_given = false;  // under encoder_lock: send_format_info was called
    // `ws_flow_limit_for` the stream as it goes out and the session
    // latency: set with either (GUI or I/O thread), read by the audio thread
    // for each block. The two it is made of are kept under `flow_mutex`, so
    // a format and a latency set at once on two threads leave the limit of
    // both; the audio thread never takes it.
    std::atomic<size_t> flow_limit{ws_flow_limit_bytes};
    std::mutex flow_mutex;
    audio_format_t flow_wire;     // under flow_mutex
    double flow_latency = 0.0;    // under flow_mutex, seconds
    // What the current connection's socket held unsent at the I/O thread's
    // last look (0 between connections), read by the audio thread.
    std::atomic<size_t> socket_unsent{0};

    int fail_count = 0;  // I/O thread
    std::atomic<int64_t> last_drop_warning{0};
    std::atomic<int64_t> last_overload_warning{0};
    // Drop warnings the audio thread decided on, given on the I/O thread:
    // for the network (flow limit, connection queue) and for the encode
    // workers (the machine is too busy).
    std::atomic<int> drop_warnings_due{0};
    std::atomic<int> overload_warnings_due{0};
    // Audio dropped since the client was made, by cause: frames the encode
    // workers had no room for, blocks or frames at the flow limit and where
    // the queue to the I/O thread was full. Counted on the audio thread,
    // read for the log lines on the I/O thread.
    std::atomic<uint64_t> dropped_by_workers{0};
    std::atomic<uint64_t> dropped_at_flow_limit{0};
    std::atomic<uint64_t> dropped_at_queue{0};
    // Those two counts at the last network warning (I/O thread).
    uint64_t limit_drops_logged = 0, queue_drops_logged = 0;
    // Texts queued since the last wake of the I/O thread (audio thread).
    bool texts_unsent = false;
    std::atomic<bool> format_sent{false};
    std::atomic<bool> format_pending{false};
    std::atomic<bool> video_format_pending{false};

    mutable std::mutex error_mutex;
    std::string error_text;

    std::mutex video_format_mutex;
    nlohmann::json stored_video_format;

    // When a malformed message of each type was last logged (I/O thread).
    std::map<std::string, int64_t> malformed_logged_at;

    // Declared last: destroyed first, after every thread has been joined.
    std::unique_ptr<ws_tls_endpoint_t> endpoint;

    int64_t now_seconds() const;
    ws_hdl_t current_hdl() const;
    std::error_code send_text(const std::string& text);
    // Under hdl_mutex: set (or clear) a handle with its tag.
    void set_hdl_locked(const ws_hdl_t& h);
    void set_format_hdl_locked(const ws_hdl_t& h);
    // I/O thread: the connection a lane tag stands for; empty when it is
    // no longer current.
    ws_hdl_t resolve_tag(uint64_t tag) const;
    // Audio thread: `send_audio` without the wake; the bytes queued.
    int queue_audio(float** channels, int frames);
    // Audio thread, under the shared encoder lock: the block to the encode
    // workers, the frames they finished to the lane.
    int queue_through_workers(float** channels, int frames, uint64_t tag);
    // Audio thread: `count` blocks or frames were dropped for `cause`; at
    // most once a minute a warning of its kind is due, given on the I/O
    // thread.
    enum class drop_cause_e { workers, flow_limit, queue };
    void note_drop(drop_cause_e cause, uint64_t count = 1);
    // I/O thread, at each lane wake: the drop warnings due.
    void give_drop_warnings();
    // GUI or I/O thread: the format as it goes out, or the session latency
    // announced or heard, and with it `flow_limit`.
    void flow_wire_is(const audio_format_t& wire);
    void flow_latency_is(double seconds);
    // GUI or I/O thread: `flow_latency`.
    double session_latency();
    // GUI or I/O thread, under `pipeline_mutex`: encode workers for `e` with
    // frame slots for a session of `latency` seconds (their workers held
    // back when `held`); null when `e` has no group form or workers are off.
    std::unique_ptr<encode_pipeline_t> make_pipeline(const std::shared_ptr<encoder>& e, double latency, bool held);
    // GUI or I/O thread: remakes the encode workers when the latency asks
    // for another number of frame slots (the frames they hold then are
    // lost, as at a format change).
    void fit_pipeline_to_latency();
    // I/O thread, at each lane wake: reads `socket_unsent` afresh.
    void look_at_socket();
    // Audio thread: the bytes that count toward the flow limit.
    size_t waiting_bytes() const noexcept;

    // ws_client.cpp
    void start_connection();
    void set_error(const std::error_code& ec, const char* pattern);
    void on_open(const ws_hdl_t& h);
    void on_close(const ws_hdl_t& h);
    void on_fail(const ws_hdl_t& h);
    bool on_ping(const ws_hdl_t& h);
    void start_reconnect_thread();
    void token_update_thread(con_info_t info);

    // ws_client_receive.cpp
    void on_message(const ws_hdl_t& h, bool is_text, const std::string& payload);
    void log_malformed(const std::string& type, const char* why, const std::string& payload);
    void on_msg_s2a_outputs(const nlohmann::json& m);
    void on_msg_b2s_transport(const nlohmann::json& m);
    void on_msg_s2p_auth(const nlohmann::json& m);
    void on_msg_s2p_mute(const nlohmann::json& m);
    void on_msg_s2p_set_password(const nlohmann::json& m);
    void on_msg_s2p_latency(const nlohmann::json& m);
    void on_msg_s2p_change_output_id(const nlohmann::json& m);
    void on_msg_s2p_clients_user_limit(const nlohmann::json& m);
    void on_msg_s2p_connected_clients(const nlohmann::json& m);
    void on_msg_s2p_measure_latency(const nlohmann::json& m);
    void on_msg_chat_forward(const nlohmann::json& m);
    void on_msg_s2p_chat_request_authorization(const nlohmann::json& m);
    void on_msg_s2p_network_warning(const nlohmann::json& m);
    void on_msg_s2a_disable_remote_recorder(const nlohmann::json& m);
    void on_msg_s2c_marketing_message(const nlohmann::json& m);
};

// Thrown by the message handlers for a value outside its range; caught and
// logged like a JSON type error.
struct ws_bad_value_t : std::runtime_error {
    using std::runtime_error::runtime_error;
};
