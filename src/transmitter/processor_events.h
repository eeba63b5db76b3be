// How the transmitter session tells its subscribers (the GUI controller)
// what changed. A notification carries little or nothing: the sink reads the
// new state back through the session's getters.
//
// Threads: notifications come on the thread where the change happens, mostly
// the connection's I/O thread (`credentials_changed` and
// `quality_options_changed` on the GUI thread; `connection_status_changed`
// also on the GUI thread after login and logout). A sink returns promptly,
// moves user-interface work to its own thread, and never adds or removes a
// sink from inside a notification. No notification is made while a session
// lock is held. Every operation does nothing unless overridden.
#pragma once

#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "service/tx_client/ws_client_events.h"
#include "transmitter/quality_options.h"
#include "transmitter/saved_login.h"

class processor_events_t : public ws_client_events {
public:
    ~processor_events_t() override = default;

    // The server renamed the transmitter's output.
    void output_changed() override {}
    // After every connection change, login reply and logout.
    void connection_status_changed() override {}
    // The connection announced a new effective format.
    void audio_format_changed(const audio_format_t&) override {}

    // The server switched streaming on or off.
    virtual void mute_changed() {}
    // The server changed the latency.
    virtual void latency_changed() {}
    // The server reported a listener count.
    virtual void connected_clients_changed() {}
    // The server changed the approve-listeners option.
    virtual void request_authorization_changed() {}
    // The server changed the remote-recording option.
    virtual void disable_remote_recorder_changed() {}
    // After the settings file was read and after a logout.
    virtual void credentials_changed(const credentials_t&) {}
    // The server set or removed the session password.
    virtual void session_password_changed() {}
    // The server changed the listener limit.
    virtual void clients_user_limit_changed() {}
    // The quality list was rebuilt with another number of entries.
    virtual void quality_options_changed(const std::vector<quality_option_t>& /*previous*/,
                                         const quality_options_set_t& /*current*/) {}
    // A chat or page message from the server, as received.
    virtual void app_message(const nlohmann::json&) {}
};
