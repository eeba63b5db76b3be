// A talkback endpoint: one talkback connection for one streaming session.
//
// The mixer creates it, gives it the audio formats, connects it, feeds it one
// block of talkback microphone per capture block and pulls one block of
// received voice per playback block; dropping the last reference ends it.
// From `connect` on it works by itself: it asks the coordinator for the
// session's talkback server, opens a transport (control WebSocket plus
// datagram path), introduces itself, measures the latency spread that sets
// the playback pre-roll, moves mono Opus voice both ways and retries 4 s
// after any failure, without limit, until it is destroyed. Received voice
// goes through a jitter buffer (decoder_opus.h: reordering within two
// packets, concealment of lost ones); latency that piles up beyond the
// pre-roll (after a stall) is shed while playing, at most a third of each
// block, crossfaded or cut where silent, until one block above the pre-roll
// is left.
//
// Threads:
// - GUI thread (the mixer): constructors, `connect`, `set_audio_format`,
//   `send_json`, destruction. `is_connected`, `is_connecting`,
//   `status_text` and `problem_text` from any thread.
// - task thread (`tb_task_clock_it`): discovery results, transport
//   callbacks (posted there when they come from elsewhere), timers, the
//   control messages and every decoder write.
// - capture device's audio thread: `push_audio`, `push_silence`.
// - playback device's audio thread: `pull_audio`, `playout_state`.
// The audio-thread operations allocate nothing once warmed up (a first
// block with more channels than any before grows the mono scratch) and take
// shared locks only for pointer copies. `set_audio_format` is meant to run
// while the capture device is stopped, as the mixer does.
//
// Failures: the codec constructors' std::runtime_error leaves
// `set_audio_format` (the previous codec stays); everything else is logged
// and retried; nothing else throws.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "mixer/tb_link.h"
#include "talkback/tb_transport.h"

// Optional observer. Called on the thread of the event, after every lock is
// dropped.
class tb_encoder_sink_it {
public:
    virtual void status_changed(int local_id) = 0;
    virtual void audio_sent(int local_id, const float* const* channels, int count, int frames) = 0;
    virtual void audio_received(int local_id, float* const* channels, int count, int frames) = 0;
    virtual void message_received(int local_id, const nlohmann::json& message) = 0;

protected:
    ~tb_encoder_sink_it() = default;
};

struct tb_encoder_impl_t;

class tb_encoder_t final : public tb_encoder_it {
public:
    // Status text empty, no observer.
    tb_encoder_t(int local_id, tb_encoder_env_t env);
    // Status "Not connected" (the observer is not told), then the observer.
    tb_encoder_t(int local_id, tb_encoder_env_t env, const std::shared_ptr<tb_encoder_sink_it>& sink);
    ~tb_encoder_t() override;
    tb_encoder_t(const tb_encoder_t&) = delete;
    tb_encoder_t& operator=(const tb_encoder_t&) = delete;

    void connect(const std::string& coord_url, const std::string& sess_id, const std::string& user_web_id) override;
    // A transport exists and says it is connected.
    bool is_connected() override;
    // A session is set and the endpoint is not connected.
    bool is_connecting() override;
    void set_audio_format(double in_rate, int32_t in_channels, int32_t in_block, double out_rate,
                          int32_t out_channels, int32_t out_block) override;
    void push_audio(const float* const* channels, int32_t count, int32_t frames) override;
    void push_silence(bool with_buffer, int32_t frames);
    // Returns the frames read from the decoder (0 while nothing is played).
    int32_t pull_audio_frames(float* const* channels, int32_t count, int32_t frames);
    void pull_audio(float* const* channels, int32_t count, int32_t frames) override
    {
        pull_audio_frames(channels, count, frames);
    }
    // Sends a message built by the caller (dropped while not connected).
    void send_json(const nlohmann::json& message);
    // "Trying to reconnect: " and the reason while a failure with a known
    // reason waits for its retry.
    std::string status_text() const;
    std::string problem_text() const override;

    // The buffer size announced to the server; -1 before `set_audio_format`.
    int32_t announced_buffer_size() const;
    // For tests and diagnostics: the current spread (seconds) and whether it
    // belongs to the current connection; the current binding id.
    float spread() const;
    bool spread_valid() const;
    std::string binding_uid() const;
    // Received voice's playout, for tests and diagnostics.
    struct playout_state_t {
        // The current decoder's (a new one counts from zero), zero and
        // false without one: before `set_audio_format` and the first series
        // have both been, and from a fifth underrun (which drops the
        // decoder) until the next series has measured the spread.
        bool has_decoder = false;
        bool playing = false;          // past the pre-roll
        int32_t underruns = 0;         // since the last connect or decoder drop
        double buffered_seconds = 0;   // decoded voice waiting to be played
        double preroll_seconds = 0;    // what playback waits for after those underruns
        uint64_t lost_packets = 0;     // concealed or silenced, by this decoder
        uint64_t late_packets = 0;     // dropped: came after their place was concealed, or twice
        // Since the endpoint was made, never reset, with or without a
        // decoder: blocks that found the buffer short while playing (the
        // fifth of a series included), and frames of piled-up latency shed.
        uint64_t underruns_total = 0;
        uint64_t shed_frames_total = 0;
    };
    // Playback thread (the one that pulls) only: the decoder's buffer is
    // read as its reader reads it. Allocates nothing and takes the codec
    // lock shared for a pointer copy, as `pull_audio` does, so it may run
    // between pulls on the audio thread. Without a link the decoder (if
    // any) is kept until the next series replaces it, and its fields say
    // where it stood; nothing is pulled from it meanwhile.
    playout_state_t playout_state() const;

private:
    std::shared_ptr<tb_encoder_impl_t> impl_;
};

// The resource of the control connection, with `sess_id` and `user_web_id`
// percent-encoded (unreserved characters stay).
std::string tb_talkback_resource(const std::string& sess_id, const std::string& user_web_id,
                                 const std::string& binding_uid);
// The host part of a discovered "host[:port]": everything before its last ':'.
std::string tb_cut_host(const std::string& host);
// The pre-roll (seconds) that playback waits for after `underruns`
// underruns: two playback blocks plus the spread, the spread widened by 1.2
// per underrun up to the fourth; never below 20 ms nor above
// tb_max_preroll_seconds.
inline constexpr double tb_max_preroll_seconds = 2.5;
double tb_preroll_seconds(int underruns, int32_t out_block, double out_rate, float spread);
// What the playout buffer holds at most (seconds): the largest pre-roll plus
// a margin of 0.5 s; older audio is dropped.
double tb_playout_seconds(int32_t out_block, double out_rate, float spread);
// The latency spread of 30 round trips (seconds): the median of the 29
// largest one-way differences from the fastest, plus 2.2 standard deviations.
struct tb_spread_t {
    float spread = 0, std_dev = 0, min_lat = 0, max_lat = 0, max_diff = 0;
};
tb_spread_t tb_compute_spread(const float (&rtt)[30]);
