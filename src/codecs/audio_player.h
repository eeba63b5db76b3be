// Recorded-file player: plays back a file of the recordings folder through
// JUCE's audio transport and builds a coarse min/max overview of it.
//
// `open_file` attaches the file to the transport (read ahead by 32768
// samples on the player's "Audio file play" thread) and starts the overview
// job on the same thread: one point of {max, min, time} per 50 ms of audio,
// ten points per time slice. The listener sees the elapsed play time once per
// second of position, and a window of up to 100 overview points before and
// after the current one whenever the points or the current point change.
//
// Threads: `open_file`, `set_play_state` and `prepare` come from a
// controlling thread; `render_block` from the audio thread. Stopping and the
// transport's change notices run on the GUI thread (the GUI event loop takes
// the place of JUCE's message thread, whose loop this program never runs),
// so the player is made, and destroyed, on the GUI thread. The overview
// points are guarded by their own mutex (the job thread against whoever asks
// for the window). `thumbnail_changed` comes from the job thread or the
// audio thread; `elapsed_time_changed` from the audio thread.
//
// Failures: a file the player cannot read (or an empty one) clears the
// overview and leaves the transport without a source: it renders silence.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace juce {
class File;
}

// One overview point: the largest and smallest sample over 50 ms.
struct audio_thumbnail_point_t {
    float max = 0.0f;
    float min = 0.0f;
    int64_t time_ms = 0;  // start of the point in the file
};

// The player's listener (the receiver session).
class audio_player_helper_t {
public:
    virtual ~audio_player_helper_t() = default;
    // "%02d:%02d:%02d" of the play position.
    virtual void elapsed_time_changed(const std::string& text) = 0;
    // The window of overview points around the current one.
    virtual void thumbnail_changed(const std::vector<audio_thumbnail_point_t>& points) = 0;
    virtual void transport_changed() = 0;
};

// Overview geometry.
inline constexpr int audio_thumbnail_max_points = 200;  // the window shows half on each side
inline constexpr int audio_thumbnail_ms_per_point = 50;
inline constexpr int audio_thumbnail_points_per_slice = 10;

// The elapsed-time text: hours modulo 24, minutes and seconds modulo 60;
// 3725.4 s gives "01:02:05".
std::string audio_player_elapsed_text(double seconds);

// The points around `current`: b = min(half, current) before it and
// a = min(half, count − current) from it, giving the a + b − 1 points from
// current − b on (none when a + b is below 2); half is 100.
std::vector<audio_thumbnail_point_t> audio_thumbnail_window(const std::vector<audio_thumbnail_point_t>& points,
                                                            int current);

// The folder "Veltrano Recordings" in the user's documents folder
// (shared::user_recordings_folder), where the recorder writes.
juce::File audio_recordings_folder();

class audio_player_t {
public:
    // Starts the "Audio file play" thread. GUI thread.
    explicit audio_player_t(audio_player_helper_t* listener);
    // Stops the overview job, the transport and the thread. GUI thread.
    ~audio_player_t();
    audio_player_t(const audio_player_t&) = delete;
    audio_player_t& operator=(const audio_player_t&) = delete;

    // Opens the recordings folder's file of the name of `name` (only its
    // file name counts, so nothing outside that folder is opened). The name
    // of the open file again does nothing.
    void open_file(const juce::File& name);

    // Play restarts the transport at 0 s; stop is carried out on the GUI
    // thread. Either way the overview's current point returns to the first.
    void set_play_state(bool play);

    // Audio thread: the next `frames` frames of the playing file into
    // `channels` buffers (silence when nothing plays).
    void render_block(int channels, float** out, int frames);

    // Forwards the block size and rate to the transport's prepare step.
    void prepare(int block_size, double sample_rate);

    // Any thread: the open file's channel count (0 when none), the overview
    // points computed so far, and the window around the current point.
    int channel_count() const;
    size_t point_count() const;
    std::vector<audio_thumbnail_point_t> points_window() const;
    // Any thread: whether the overview job still runs.
    bool overview_running() const;

private:
    struct impl_t;
    std::shared_ptr<impl_t> m_impl;
};
