/*
 * Adapts wv_storage_t to the mixer's rc_waveform_store_it. File analyses pass straight through. A
 * recording is wrapped in wv_live_recording_t, which forwards audio blocks to the store's
 * recording. When a recording ends, the wrapper is recognised by its type and its inner recording
 * is given to the store to be cached.
 */
#include "views/wv_mixer_store.h"

namespace {

class wv_live_recording_t : public rc_live_waveform_it {
public:
    explicit wv_live_recording_t(std::shared_ptr<wv_data_recording_it> recording) : recording(std::move(recording)) {}

    void add_block(const float* const* channels, int32_t count, int32_t frames, uint32_t position_sec) override {
        // Rejecting non-positive counts before the cast keeps -1 from becoming a huge unsigned
        // channel count.
        if (count <= 0) return;
        // The seconds position is widened to uint64_t; the recording does not use it.
        recording->add_block(position_sec, channels, static_cast<uint32_t>(count), frames);
    }
    std::shared_ptr<wv_data_source_it> data_source() override { return recording->get_data(); }

    const std::shared_ptr<wv_data_recording_it> recording;
};

}  // namespace

std::shared_ptr<wv_data_source_it> wv_mixer_store_t::file_analysis(const std::string& path, double points_per_second) {
    return storage_.file_analysis(path, points_per_second);
}

std::shared_ptr<rc_live_waveform_it> wv_mixer_store_t::create_recording_data(const std::string& path,
                                                                             double sample_rate,
                                                                             double points_per_second) {
    auto recording = storage_.create_recording_data(path, sample_rate, points_per_second);
    // A null recording from the store stays null.
    if (!recording) return nullptr;
    return std::make_shared<wv_live_recording_t>(std::move(recording));
}

void wv_mixer_store_t::store_recording_data(const std::shared_ptr<rc_live_waveform_it>& live) {
    // Live waveforms made elsewhere fail the cast and are ignored.
    if (auto* ours = dynamic_cast<wv_live_recording_t*>(live.get())) storage_.store_recording_data(ours->recording);
}
