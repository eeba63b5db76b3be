// The MIDI time-code generator: MIDI time code (quarter-frame messages and
// the full-frame system-exclusive message) that follows the playback
// position of one session.
//
// While switched on (settings is_on) and active, one thread turns a position
// clock into four quarter-frame messages per frame, and sends a full-frame
// message after every start and every position jump; each message and the
// timecode it describes go to the event sink. The owner feeds the clock with
// position resets (a position, whether the transport runs, and the wall-clock
// time at which that holds) and with clock samples (a position at a
// wall-clock time). All times are wall-clock seconds since 1970; positions
// are seconds of stream time.
//
// Threads:
// - audio thread: `set_position_at`, `add_clock_sample` (a few assignments
//   under the clock mutex; with averaging a fit over at most five samples);
// - GUI thread: settings, `set_active`, `set_averaging`, `stop`, destruction;
// - the generator thread: every sink call. The sink must not call `stop`.
// The clock mutex is never held while the sink runs.
//
// Failures: an fps outside 0..3 makes the conversions below throw
// std::invalid_argument; the generator's settings only ever hold 0..3.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "devices/midi/timecode.h"

enum mtc_fps_t : int32_t {
    mtc_fps_24 = 0,
    mtc_fps_25 = 1,
    mtc_fps_30_drop = 2,
    mtc_fps_30 = 3,
};

// Only stored by the generator; the receiver decides where the bytes go.
enum mtc_output_t : int32_t {
    mtc_out_daw = 0,
    mtc_out_int_device = 1,
    mtc_out_ext_device = 2,
};

struct mtc_settings_t {
    bool is_on = false;
    mtc_fps_t fps = mtc_fps_30;
    mtc_output_t output = mtc_out_int_device;
    std::string output_device_name;
    std::string output_device_id;
    // Added to the position as that many frames.
    int32_t offset_frames = 0;
};

class mtc_event_sink_it {
public:
    virtual ~mtc_event_sink_it() = default;
    // Every quarter-frame message (2 bytes) and full-frame message (10 bytes).
    virtual void on_mtc_bytes(const uint8_t* bytes, int count) = 0;
    // The timecode that the messages just sent describe.
    virtual void on_mtc_timecode(const timecode_t tc) = 0;
};

// The clock the generator runs by: the wall clock, and waits paced by the
// steady clock. Tests inject a fake.
class mtc_clock_it {
public:
    virtual ~mtc_clock_it() = default;
    // Wall-clock seconds since 1970.
    virtual double now() = 0;
    // With `lock` (of the mutex that `cv` goes with) held: waits until the
    // wall clock reaches `deadline` or `wake()` holds; `cv` is signalled
    // when `wake()` may have changed. Returns with `lock` held.
    virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double deadline,
                            const std::function<bool()>& wake) = 0;
};

// The wall clock and the steady clock of the system.
std::shared_ptr<mtc_clock_it> mtc_system_clock();

class mtc_generator_impl_t;

class mtc_generator_t {
public:
    // Copies the settings; `sink` is not owned and must outlive the
    // generator. The thread is not started.
    mtc_generator_t(const mtc_settings_t& settings, mtc_event_sink_it* sink);
    mtc_generator_t(const mtc_settings_t& settings, mtc_event_sink_it* sink, std::shared_ptr<mtc_clock_it> clock);
    // Stops, then releases the implementation.
    ~mtc_generator_t();
    mtc_generator_t(const mtc_generator_t&) = delete;
    mtc_generator_t& operator=(const mtc_generator_t&) = delete;

    // Switches clock-sample averaging (a least-squares line over the last
    // five samples) on or off.
    void set_averaging(bool on);
    // Starts or stops the generator with the active state, when the
    // settings say is_on. Starts out true.
    void set_active(bool active);
    // Replaces the settings; a change of is_on starts (when active) or stops
    // the generator. fps and offset take effect on the thread's next pass.
    void set_settings(const mtc_settings_t& settings);
    mtc_settings_t get_settings() const;
    // The position is `position` at wall-clock time `at`; the transport runs
    // or stands. Applied at once when `at` is at most 0.1 ms ahead, else
    // queued (the newest 16 are kept) until the thread reaches it.
    void set_position_at(double position, bool running, double at);
    // The stream was at `position` at wall-clock time `time`.
    void add_clock_sample(double position, double time);
    // Ends the thread and drops queued resets; the clock state stays.
    void stop();

private:
    std::shared_ptr<mtc_generator_impl_t> impl_;
};

// The frame rate of an fps value; std::invalid_argument "unsupported
// mtc_fps_t: N" for others.
frame_rate_t mtc_frame_rate(mtc_fps_t fps);
// The MTC rate code (0 24, 1 25, 2 30 drop, 3 30); std::invalid_argument
// "mtc_smpte_type, wrong fps" for others.
int32_t mtc_smpte_type(mtc_fps_t fps);

// "24", "25", "30d", "30"; std::invalid_argument for other values.
std::string mtc_user_string_from_fps(mtc_fps_t fps);
std::string mtc_user_string_from_fps_index(int index);
// The fps value of a user text; -1 for an empty or unknown text.
int32_t mtc_fps_from_user_string(const std::string& text);
// "mtc_out_daw", "mtc_out_int_device", "mtc_out_ext_device";
// std::invalid_argument for other values.
std::string mtc_string_from_output(mtc_output_t output);
// The output of a keyword ("mtc_out_device" is a second name of
// mtc_out_int_device); -1 for an empty or unknown text.
int32_t mtc_output_from_string(const std::string& text);
