// Every JSON message the service sends either client, into the clients'
// own handlers with their real owners behind them: the transmitter's
// WebSocket client (`ws_client_t`) with the transmitter processor as its
// `ws_client_commands` (the chat messages it forwards go on to the
// listener list, as the GUI controller hands them over), and a receiver
// client (`ws_client_recv_t`) made by the receiver processor for a joined
// session, with that processor as its events. Neither has a connection: the frames go in as the I/O thread
// hands them over, on this thread, and what the handlers send back fails
// quietly as on a closed connection.
//
// Input: one or more messages separated by a 0 byte. Each message is a
// type byte (an index into `message_types`) and the message text. When the
// text is a JSON object, its "message_type" is set to the chosen type, so
// that the fuzzer spends its runs on the fields and not on spelling type
// names; a text that is no JSON object goes in unchanged. Every message goes
// to both clients (each drops the types it does not know), then the GUI work
// they queued runs. Both clients and their owners live from one input to the
// next; once the transmitter's listener list holds more than
// `max_listeners`, everything is made afresh.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/logger.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/message_split.h"
#include "receiver/rc_fixture.h"
#include "service/rx_client/ws_client_recv.h"
#include "service/tx_client/ws_client_impl.h"
#include "transmitter/tr_processor_fixture.h"

// Declared a friend by both clients.
struct ws_client_frame_feed_t {
    static void text(ws_client_t& client, const std::string& payload) {
        client.impl_->on_message(ws_hdl_t{}, true, payload);
    }
    static void text(ws_client_recv_t& client, const std::string& payload) {
        client.on_message(ws_hdl_t{}, true, payload);
    }
};

namespace {

// The types either client accepts; the first byte of a message picks one.
constexpr std::string_view message_types[] = {
    // The transmitter's.
    "s2a_outputs", "b2s_transport", "s2p_auth", "s2p_mute", "s2p_set_password", "s2p_latency",
    "s2p_change_output_id", "s2p_clients_user_limit", "s2p_clines_user_limit", "s2p_connected_clients",
    "s2p_measure_latency", "a2s_chat_new_message", "s2a_chat_alter_user", "s2a_chat_introduce", "s2a_chat_new_user",
    "s2a_chat_user_disconnected", "s2a_chat_list_users", "s2p_chat_request_authorization", "s2p_network_warning",
    "s2a_disable_remote_recorder", "s2c_marketing_message",
    // The receiver's (the shared ones above).
    "p2s_audio_format", "s2b_limit_connections_reached", "s2b_requires_password", "s2b_session_verify_result",
    "s2b_session_name", "s2b_latency", "s2b_mute", "s2b_sync", "p2s_transport", "s2b_clock_rst_time", "s2b_clock",
    "s2b_measure_latency", "s2b_output_changed", "s2b_midi_output_changed", "s2b_channel_names", "p2s_midi",
    "s2b_video_format", "s2b_video_was_sought", "s2b_network_warning",
};

// What the GUI controller does with the chat messages the session forwards.
struct chat_sink_t : processor_events_t {
    transmitter_processor_t* transmitter = nullptr;
    void app_message(const nlohmann::json& message) override { transmitter->on_chat_message(message); }
};

// Both clients with what stands behind them in the program. Made once: a
// session and its processor take far longer to make than a message takes.
struct world_t {
    tr_test::processor_env_t tr_env;
    transmitter_processor_t* transmitter = tr_env.tp.get();
    chat_sink_t chat;
    std::shared_ptr<ws_client_t> tx;

    rc_test::rc_processor_env_t rc_env;
    std::shared_ptr<ws_client_recv_t> rx;

    world_t() {
        chat.transmitter = transmitter;
        transmitter->add_events_sink(&chat);
        // No login: the client makes no connection attempt.
        tx = std::make_shared<ws_client_t>(tr_env.env.config, transmitter);
        // An http link while the configuration uses https is refused before
        // any request; the client is stopped before that answer arrives.
        const int32_t session = rc_env.rp->add_session("http://127.0.0.1:9/sessions/?sess_id=fuzz01#out1", "");
        rc_env.rp->start_session(session);
        rx = rc_env.rp->session_client(session);
        if (!rx) std::abort();
        rx->shutdown();
        rc_test::drain_gui();
    }
    ~world_t() {
        tx->shutdown();
        tx.reset();
        rx.reset();
        transmitter->remove_events_sink(&chat);
        rc_test::drain_gui();
    }
};

world_t* world = nullptr;
constexpr size_t max_listeners = 64;

void tear_down() {
    delete world;
    world = nullptr;
}

void feed(std::string_view message) {
    if (message.empty()) return;
    const std::string_view type = message_types[static_cast<uint8_t>(message[0]) % std::size(message_types)];
    std::string text(message.substr(1));
    nlohmann::json m = nlohmann::json::parse(text, nullptr, false);
    if (!m.is_discarded() && m.is_object()) {
        m["message_type"] = type;
        text = m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    ws_client_frame_feed_t::text(*world->tx, text);
    ws_client_frame_feed_t::text(*world->rx, text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::log_everything_nowhere();
    world = new world_t();
    std::atexit(tear_down);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The listener list only grows with the inputs: a long one is started
    // afresh, as after a new connection.
    if (world->transmitter->users_list_json().size() > max_listeners) {
        delete world;
        world = new world_t();
    }
    fuzz::for_each_message(data, size, feed);
    rc_test::drain_gui();
    return 0;
}
