// Waveform data: the overview of an audio signal that the waveform views
// draw, one point per 1/points_per_second of audio (20 a second in the
// program), each point the minimum and the maximum of the mono mix over that
// time, quantised to signed bytes from -127 to +127.
//
// A point is built starting from (0, 0), so min <= 0 <= max for every point
// made here. The pair (0, 0xFF) (max below min) marks a column with no data:
// `slice` and `tail` write it where no point exists and the view draws
// nothing there.
//
// Threads: a waveform's points are guarded by its own mutex; the analysis or
// recording thread appends, the GUI thread reads with `slice` and `tail`.
// The mutex is taken once per finished point, never per sample.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A waveform as the views read it.
class wv_data_source_it {
public:
    virtual ~wv_data_source_it() = default;
    // Any thread: the media file path (UTF-8) this waveform belongs to.
    virtual std::string name() = 0;
    // GUI thread: fills `width` columns centred on `time` seconds; column i
    // shows point floor(x + i), x = time * points_per_second - width / 2,
    // or (0, 0xFF) where that point does not exist. Returns ceil(x) - x, the
    // distance from the left edge to the next point boundary (0 when x is
    // whole). The arrays hold at least `width` bytes.
    virtual double slice(int8_t* mins_out, int8_t* maxs_out, double time, int32_t width) = 0;
    // GUI thread: fills `width` columns with the newest points followed by
    // `pad` empty columns (0 <= pad <= width), empty columns on the left
    // while there are too few points.
    virtual void tail(int8_t* mins_out, int8_t* maxs_out, int32_t width, int32_t pad) = 0;
};

// The live waveform of a file being recorded.
class wv_data_recording_it {
public:
    virtual ~wv_data_recording_it() = default;
    // Any thread: the waveform being built.
    virtual std::shared_ptr<wv_data_source_it> get_data() = 0;
    // The recording's audio thread: one recorded block; `position` (whole
    // seconds recorded so far) is not used. Allocates nothing while the
    // recording stays within the points reserved at creation.
    virtual void add_block(uint64_t position, const float* const* channels, uint32_t channel_count,
                           int32_t frames) = 0;
};

// Told when an analysis has ended. Implemented by the mixer's change sink
// (gui/mixer_waveforms.h).
class wv_data_event_sink_it {
public:
    virtual ~wv_data_event_sink_it() = default;
    // The analysis thread, no lock of the store held: the waveform is complete
    // (read from its cache file or computed).
    virtual void on_data_ready(std::shared_ptr<wv_data_source_it> data) = 0;
    // The analysis thread, no lock of the store held: the analysis failed or
    // was cancelled; the waveform keeps the points made so far.
    virtual void on_data_error(std::shared_ptr<wv_data_source_it> data, const std::string& message) = 0;
};

// The "no data" column.
inline constexpr int8_t wv_no_data_min = 0;
inline constexpr int8_t wv_no_data_max = static_cast<int8_t>(0xFF);

// The quantised value of a sample: the integer part of clamp(x, -1, 1) * 127.
// NaN gives 0.
int8_t wv_quantise(float x) noexcept;

class wv_anal_cx_t;

// One waveform. Made with make_shared.
class wv_data_t : public wv_data_source_it {
public:
    wv_data_t(std::string name, double points_per_second);
    // Removes the waveform's entry from its store's map (when both still live).
    ~wv_data_t() override;

    std::string name() override { return name_; }
    double slice(int8_t* mins_out, int8_t* maxs_out, double time, int32_t width) override;
    void tail(int8_t* mins_out, int8_t* maxs_out, int32_t width, int32_t pad) override;

    double points_per_second() const noexcept { return points_per_second_; }
    const std::string& path() const noexcept { return name_; }

    // Appends one point (under the mutex).
    void append(int8_t min, int8_t max);
    // Copies of the points (under the mutex).
    void copy_points(std::vector<int8_t>& mins, std::vector<int8_t>& maxs);
    size_t size();

    std::mutex mutex;                // guards mins and maxs
    std::vector<int8_t> mins;
    std::vector<int8_t> maxs;
    std::atomic<int> started{0};     // claimed 0 -> 1 by the call that starts the analysis
    std::weak_ptr<wv_anal_cx_t> context;  // empty for a recording waveform

private:
    const std::string name_;
    const double points_per_second_;
};

// Turns mono samples into points. Zero-initialised; one per waveform being
// built.
struct wv_peak_builder_t {
    double carry = 0.0;       // the fraction of samples-per-point accumulated so far
    int32_t remaining = 0;    // samples still missing in the open point (0: none open)
    int8_t min = 0;
    int8_t max = 0;

    // Adds `count` samples. Point lengths alternate between the integer part
    // of `samples_per_point` and one more, averaging `samples_per_point`.
    // A call with no samples changes nothing. Fewer than one sample per
    // point is not a waveform: nothing is appended then.
    void push_samples(wv_data_t& data, const float* samples, int32_t count, double samples_per_point);
    // Appends the open point, if it holds samples (the end of a file).
    void flush(wv_data_t& data);
};

// The live waveform of a recording.
class wv_recorded_data_t : public wv_data_recording_it {
public:
    // `reserve_points` points are allocated up front, so the audio thread
    // appends without allocating for that long.
    wv_recorded_data_t(std::shared_ptr<wv_data_t> data, double sample_rate, size_t reserve_points);

    std::shared_ptr<wv_data_source_it> get_data() override { return data_; }
    void add_block(uint64_t position, const float* const* channels, uint32_t channel_count,
                   int32_t frames) override;

    const std::shared_ptr<wv_data_t>& data() const noexcept { return data_; }

private:
    std::shared_ptr<wv_data_t> data_;
    wv_peak_builder_t builder_;
    double sample_rate_;
    float mixed_[1024];
};
