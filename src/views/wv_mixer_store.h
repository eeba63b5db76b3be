// The waveform store as the channel mixer asks for it: the mixer's small
// store interface (mixer/rc_waveform_link.h) answered by a `wv_storage_t`.
//
// Threads: as the mixer's interface says (GUI thread; `add_block` of a live
// waveform on the output device's audio thread, allocation-free while the
// recording stays within the points its store reserved). The store must
// outlive this object.
#pragma once

#include <memory>
#include <string>

#include "mixer/rc_waveform_link.h"
#include "views/wv_storage.h"

class wv_mixer_store_t : public rc_waveform_store_it {
public:
    explicit wv_mixer_store_t(wv_storage_t& storage) : storage_(storage) {}

    std::shared_ptr<wv_data_source_it> file_analysis(const std::string& path, double points_per_second) override;
    std::shared_ptr<rc_live_waveform_it> create_recording_data(const std::string& path, double sample_rate,
                                                               double points_per_second) override;
    // Writes the cache file of a live waveform made here; others are ignored.
    void store_recording_data(const std::shared_ptr<rc_live_waveform_it>& live) override;

private:
    wv_storage_t& storage_;
};
