// How the transmitter's WebSocket client (`ws_client_t`) reaches its owner.
//
// `ws_client_events` holds the notifications that every listener of a
// transmitter session can receive (the GUI controller's sink derives from it
// too); `ws_client_commands` adds the queries and notifications only the
// session itself answers. The transmitter session implements
// `ws_client_commands` and outlives every client it makes.
//
// Threads: unless an operation says otherwise the client calls it on its I/O
// thread. `get_con_info`, `get_output` and `get_session_id` are also called
// on the thread that constructs the client and on its reconnect thread,
// `token_prolonged` on the GUI thread (the token refresh reply),
// `audio_format_changed` on the GUI or I/O thread. So every query
// must be safe against the session's own changes on the GUI thread.
//
// Failures: none; the operations return values and must not throw.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "codecs/audio_format.h"
#include "service/http/auth.h"
#include "service/service_records.h"

class ws_client_events {
public:
    virtual ~ws_client_events() = default;
    // Never called by the client: the session raises it itself when its
    // output's name changes.
    virtual void output_changed() = 0;
    // After every open, close and failure of the connection, and when the
    // service refuses the token ("s2p_auth" with a non-zero code). The
    // owner reads the client's `connected`, `failed`, `authorized` and
    // `error_text()` then.
    virtual void connection_status_changed() = 0;
    // The effective format of the stream (the encoder's own, which may run
    // at another rate than asked), just before "p2s_audio_format" goes out.
    virtual void audio_format_changed(const audio_format_t& format) = 0;
};

class ws_client_commands : public ws_client_events {
public:
    // "s2p_mute".
    virtual void mute_changed(bool is_muted) = 0;
    // "s2p_latency", seconds.
    virtual void latency_changed(double seconds) = 0;
    // "s2p_connected_clients".
    virtual void connected_clients_changed(double count) = 0;
    // "b2s_transport" with "toggle_transport_start".
    virtual void toggle_transport_start() = 0;
    // "b2s_transport" with "toggle_transport_position", seconds.
    virtual void set_transport_position(double seconds) = 0;
    // On open and after each "b2s_transport", for "p2s_transport".
    virtual transport_state_t get_transport_state() = 0;
    // A copy of the login result; at every connection attempt (constructing
    // or reconnect thread) and at every ping (I/O thread).
    virtual con_info_t get_con_info() = 0;
    // After a successful token refresh (GUI thread).
    virtual void token_prolonged(const token_info_t& info) = 0;
    // "s2p_network_warning"; dropped audio, at most once a minute for each
    // kind: the connection's, and a CPU overload (the encode workers were
    // too far behind).
    virtual void show_warning(const std::string& text) = 0;
    // "s2c_marketing_message": HTML text.
    virtual void show_marketing_message(const std::string& html) = 0;
    // At every connection attempt (URL and "n2a_session_id").
    virtual std::string get_session_id() = 0;
    // At every connection attempt, on open, in "s2a_outputs" and
    // "s2p_change_output_id".
    virtual shared::output_t get_output() = 0;
    // "s2a_outputs" entry with the client's id; "s2p_change_output_id".
    // `notify` is always true.
    virtual void set_output(const shared::output_t& output, bool notify) = 0;
    // On open: the password's wire form, empty when there is none.
    virtual std::string get_session_password() = 0;
    // "s2p_set_password": the received "enc_pwd".
    virtual void session_password_changed(const std::string& enc_pwd) = 0;
    // On open.
    virtual bool get_disable_remote_recorder() = 0;
    // On open ("p2s_mute" carries its negation).
    virtual bool is_streaming() = 0;
    // "n2a_session_id" at every connection attempt (constructing or
    // reconnect thread); the chat messages and
    // "s2p_chat_request_authorization" (I/O thread).
    virtual void forward_to_app(const nlohmann::json& message) = 0;
    // "s2p_chat_request_authorization".
    virtual void request_authorization_changed(bool value) = 0;
    // "s2a_disable_remote_recorder".
    virtual void disable_remote_recorder_changed(bool value) = 0;
    // On open; in "s2p_chat_request_authorization" before the change.
    virtual chat_state_t get_chat_state() = 0;
    // On open.
    virtual std::string get_session_name() = 0;
    // On open, seconds.
    virtual double get_latency() = 0;
    // "s2p_clients_user_limit" / "s2p_clines_user_limit"; 0 is the
    // service's default.
    virtual void clients_user_limit_changed(int32_t limit) = 0;
    // The listener limit last reported; the client never calls it.
    virtual int32_t get_clients_user_limit() = 0;
};
