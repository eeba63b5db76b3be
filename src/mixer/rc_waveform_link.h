// The waveform store as the receive-side recorder and player see it.
//
// The waveform analysis and its views live on a higher floor; the mixer
// only asks for analyses, feeds a recording's live waveform and hands the
// resulting sources to the view, without looking inside them. The store
// implements this interface and is handed to the mixer
// (`channels_mixer_t::set_rc_waveform_store`); until then the no-op default
// answers every question with nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// A waveform data source, defined and drawn by the waveform views.
class wv_data_source_it;

// The live waveform of a file being recorded.
class rc_live_waveform_it {
public:
    virtual ~rc_live_waveform_it() = default;
    // Output device's audio thread: one recorded block of `count` channels,
    // `position_sec` whole seconds into the recording. Must not block or
    // allocate.
    virtual void add_block(const float* const* channels, int32_t count, int32_t frames, uint32_t position_sec) = 0;
    // GUI thread: the data source the view draws from.
    virtual std::shared_ptr<wv_data_source_it> data_source() = 0;
};

// GUI thread, every operation. `points_per_second` is the analysis detail
// (the mixer asks for 20.0).
class rc_waveform_store_it {
public:
    virtual ~rc_waveform_store_it() = default;
    // The analysis of a media file: looked up, or started and returned at
    // once; null when there is none.
    virtual std::shared_ptr<wv_data_source_it> file_analysis(const std::string& path, double points_per_second)
    {
        return nullptr;
    }
    // Live waveform data for a file about to be recorded; null when none.
    virtual std::shared_ptr<rc_live_waveform_it> create_recording_data(const std::string& path, double sample_rate,
                                                                       double points_per_second)
    {
        return nullptr;
    }
    // Keeps the finished recording's waveform with the file (nothing for null).
    virtual void store_recording_data(const std::shared_ptr<rc_live_waveform_it>& live) {}
};
