// One talkback connection as the mixer sees it: the talkback floor's
// connection implements it. The mixer holds each connection through a
// shared handle; dropping the last handle ends the connection.
#pragma once

#include <cstdint>
#include <string>

// The talk controls' view of all talkback connections: one carries the
// voice, one is still being made, or none is up.
enum talkback_link_e { talkback_link_not_connected, talkback_link_connecting, talkback_link_connected };

// The state with, while none is connected, why (in words for the user).
struct talkback_link_t {
    talkback_link_e state = talkback_link_not_connected;
    std::string problem;
};

class tb_encoder_it {
public:
    virtual ~tb_encoder_it() = default;
    // GUI thread: (re)starts the connection asynchronously.
    virtual void connect(const std::string& server, const std::string& server_session_id,
                         const std::string& identity) = 0;
    // Any thread: both legs are ready (control connection open and the
    // datagram path up) / a session is set but not both legs are ready yet.
    virtual bool is_connected() = 0;
    virtual bool is_connecting() = 0;
    // Any thread: why the last attempt failed, in words for the user (for
    // example "the talkback server does not accept HTTP/3 datagrams, which
    // carry the voice"); empty when none is known or it is connected.
    virtual std::string problem_text() const { return std::string(); }
    // GUI thread: the sending and the receiving format.
    virtual void set_audio_format(double send_rate, int32_t send_channels, int32_t send_frames, double recv_rate,
                                  int32_t recv_channels, int32_t recv_frames) = 0;
    // Talkback device's audio thread: one block of talkback input (one
    // channel is sent as it is, more are mixed to mono). Must not block.
    virtual void push_audio(const float* const* channels, int32_t count, int32_t frames) = 0;
    // Listenback (output) device's audio thread: writes one whole block of
    // received talkback audio into the channels (silence when it has
    // nothing). Must not block.
    virtual void pull_audio(float* const* channels, int32_t count, int32_t frames) = 0;
};
