/*
 * Plays a recording from the recordings folder through a JUCE transport and builds a min/max level
 * overview of it in the background. audio_player_t forwards to a shared impl_t, whose one
 * TimeSliceThread both reads ahead for the transport and runs the overview job slice by slice.
 * Points are guarded by a mutex and handed to the helper as a window around the current playback
 * point. render_block pulls samples, reports elapsed seconds and advances that point. Transport
 * notices are posted to the GUI event loop through a weak pointer, so work for a destroyed impl is
 * skipped.
 */
#include "codecs/audio_player.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "foundation/ui_event_loop.h"
#include "foundation/user_folders.h"

namespace {

constexpr int read_ahead_samples = 32768;
constexpr int window_half = audio_thumbnail_max_points / 2;

}  // namespace

// Negative or NaN seconds count as 0, and hours wrap at 24: 90061.5 s is 25 h 1 min 1 s and gives
// "01:01:01".
std::string audio_player_elapsed_text(double seconds) {
    const int64_t whole = seconds > 0.0 ? int64_t(seconds) : 0;
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", int(whole / 3600 % 24), int(whole / 60 % 60), int(whole % 60));
    return text;
}

// Takes up to window_half points before current and up to window_half from current on, then drops
// the last one. With 10 points, current 3 and window_half 4: before is 3, after is 4, and the
// result is points 0..5. Fewer than two points give an empty window.
std::vector<audio_thumbnail_point_t> audio_thumbnail_window(const std::vector<audio_thumbnail_point_t>& points,
                                                            int current) {
    const int count = int(points.size());
    current = std::clamp(current, 0, count);
    const int before = std::min(window_half, current);
    const int after = std::min(window_half, count - current);
    if (before + after < 2) return {};
    const auto first = points.begin() + (current - before);
    return {first, first + (before + after - 1)};
}

juce::File audio_recordings_folder() {
    // The folder the recorder writes to; JUCE's documents location would read
    // user-dirs.dirs without a bound.
    return juce::File(juce::String::fromUTF8(shared::user_recordings_folder().c_str()));
}

// Hears the transport's change notices and is the overview job on the player thread.
struct audio_player_t::impl_t : juce::ChangeListener, juce::TimeSliceClient {
    explicit impl_t(audio_player_helper_t* l) : listener(l), thread("Audio file play") {
        formats.registerBasicFormats();
        thread.startThread();
        transport.addChangeListener(this);
    }

    // The overview stops first so no slice still reads reader_source. The transport is detached
    // before reader_source is freed, because it reads from that source. The thread stops last.
    ~impl_t() override {
        stop_overview();
        transport.setSource(nullptr);
        transport.removeChangeListener(this);
        reader_source.reset();
        thread.stopThread(5000);
    }

    // The transport's notices reach us on the GUI thread (see `deliver`).
    void changeListenerCallback(juce::ChangeBroadcaster*) override { listener->transport_changed(); }

    // JUCE's message loop never runs here: the transport's pending change
    // notice is delivered from the GUI event loop instead, after `work`.
    void on_gui_thread(std::function<void(impl_t&)> work) {
        // Posted work runs later; if the player is gone by then, lock fails and nothing runs.
        // dispatchPendingMessages delivers the change notice at once, through
        // changeListenerCallback.
        std::weak_ptr<impl_t> weak = self;
        gui->post([weak, work = std::move(work)] {
            if (auto me = weak.lock()) {
                if (work) work(*me);
                me->transport.dispatchPendingMessages();
            }
        });
    }

    // The overview job, on the player thread.
    int useTimeSlice() override {
        juce::AudioFormatReader* reader = reader_source ? reader_source->getAudioFormatReader() : nullptr;
        if (reader == nullptr || stop_requested) return finish_overview();
        // If audio_thumbnail_ms_per_point were 10, a 48000 Hz file would give 480 frames per
        // point. total truncates, so a trailing partial point is skipped.
        const int64_t per_point = int64_t(audio_thumbnail_ms_per_point * reader->sampleRate / 1000.0);
        const int64_t total = per_point > 0 ? reader->lengthInSamples / per_point : 0;
        // At most points_per_slice points per call, which lets the thread serve the transport's
        // read-ahead between slices.
        for (int i = 0; i < audio_thumbnail_points_per_slice && next_point < total; ++i, ++next_point) {
            // Folds the per-channel ranges into one point: the highest end and the lowest start.
            reader->readMaxLevels(next_point * per_point, per_point, levels.data(), int(levels.size()));
            audio_thumbnail_point_t p;
            p.time_ms = next_point * audio_thumbnail_ms_per_point;
            for (const auto& range : levels) {
                p.max = std::max(p.max, range.getEnd());
                p.min = std::min(p.min, range.getStart());
            }
            std::lock_guard lock(points_mutex);
            points.push_back(p);
        }
        const bool more = next_point < total && running;
        // Notifies once: when enough points exist to fill the part of the window from the current
        // point on, or when the job ends first. Later updates come from render_block.
        if (!notified && (!more || point_count() >= size_t(window_half))) {
            notified = true;
            points_changed();
        }
        if (more) return 0;
        return finish_overview();
    }

    // A negative return makes the TimeSliceThread drop this client.
    int finish_overview() {
        running = false;
        return -1;
    }

    // Needs a non-null reader_source, so open_file calls it only once a reader exists. levels
    // holds one range per channel, at least one.
    void start_overview() {
        juce::AudioFormatReader* reader = reader_source->getAudioFormatReader();
        levels.assign(size_t(std::max<int>(int(reader->numChannels), 1)), {});
        next_point = 0;
        notified = false;
        stop_requested = false;
        running = true;
        thread.addTimeSliceClient(this);
    }

    // Waits for a running slice.
    void stop_overview() {
        // Set before the removal, so a slice that begins meanwhile returns -1 at once instead of
        // reading.
        stop_requested = true;
        thread.removeTimeSliceClient(this);
        running = false;
    }

    size_t point_count() const {
        std::lock_guard lock(points_mutex);
        return points.size();
    }

    std::vector<audio_thumbnail_point_t> window() const {
        std::lock_guard lock(points_mutex);
        return audio_thumbnail_window(points, current_point);
    }

    void points_changed() { listener->thumbnail_changed(window()); }

    audio_player_helper_t* listener;
    std::weak_ptr<impl_t> self;
    evl::access_base_it* gui = evl::get_ui_event_loop().get_access();
    juce::AudioTransportSource transport;
    juce::AudioFormatManager formats;
    juce::TimeSliceThread thread;
    std::unique_ptr<juce::AudioFormatReaderSource> reader_source;
    juce::String file_name;
    std::atomic<int> num_channels{0};
    int64_t last_second = -1;
    int block_size = 0;

    mutable std::mutex points_mutex;
    std::vector<audio_thumbnail_point_t> points;
    std::vector<juce::Range<float>> levels;
    int64_t next_point = 0;
    int current_point = 0;  // guarded by points_mutex
    std::atomic<bool> running{false};
    std::atomic<bool> stop_requested{false};
    bool notified = false;
};

// self can be set only once the shared_ptr owns the impl; until then on_gui_thread would post with
// an empty weak pointer.
audio_player_t::audio_player_t(audio_player_helper_t* listener) : m_impl(std::make_shared<impl_t>(listener)) {
    m_impl->self = m_impl;
}

audio_player_t::~audio_player_t() = default;

void audio_player_t::open_file(const juce::File& name) {
    impl_t& m = *m_impl;
    const juce::String file_name = name.getFileName();
    // Only the file name is compared, so reopening the same file keeps its position and points.
    if (file_name == m.file_name) return;
    m.file_name = file_name;
    m.stop_overview();
    m.transport.stop();
    m.transport.setSource(nullptr);
    m.reader_source.reset();

    juce::AudioFormatReader* reader = m.formats.createReaderFor(audio_recordings_folder().getChildFile(file_name));
    // reader_source takes ownership of the reader even for an empty file, so the reader is freed
    // with it.
    if (reader != nullptr) m.reader_source = std::make_unique<juce::AudioFormatReaderSource>(reader, true);
    if (reader != nullptr && reader->lengthInSamples > 0) {
        // The transport resamples from the file's rate to the rate given to prepare.
        m.transport.setSource(m.reader_source.get(), read_ahead_samples, &m.thread, reader->sampleRate,
                              int(reader->numChannels));
        m.num_channels = int(reader->numChannels);
        {
            std::lock_guard lock(m.points_mutex);
            m.points.clear();
            m.current_point = 0;
        }
        m.start_overview();
    } else {
        std::lock_guard lock(m.points_mutex);
        m.points.clear();
        m.current_point = 0;
        m.num_channels = 0;
    }
    // Posts no work; this only delivers the transport's pending change notice on the GUI thread.
    m.on_gui_thread(nullptr);
}

void audio_player_t::set_play_state(bool play) {
    impl_t& m = *m_impl;
    if (play) {
        // Play always restarts from the beginning, and the current point is reset to match.
        m.transport.setPosition(0.0);
        m.transport.start();
        m.on_gui_thread(nullptr);
    } else {
        m.on_gui_thread([](impl_t& me) { me.transport.stop(); });
    }
    std::lock_guard lock(m.points_mutex);
    m.current_point = 0;
}

void audio_player_t::render_block(int channels, float** out, int frames) {
    impl_t& m = *m_impl;
    if (channels <= 0 || frames <= 0) return;
    const bool was_playing = m.transport.isPlaying();
    juce::AudioBuffer<float> buffer(out, channels, frames);
    juce::AudioSourceChannelInfo info(&buffer, 0, frames);
    m.transport.getNextAudioBlock(info);
    m.block_size = frames;
    // The transport stops itself at the end of the file.
    if (was_playing && !m.transport.isPlaying()) m.on_gui_thread(nullptr);

    const double position = m.transport.getCurrentPosition();
    const int64_t second = int64_t(std::floor(position));
    // Reports at most once per whole second. last_second starts at -1, so the first block reports
    // "00:00:00".
    if (second != m.last_second) {
        m.last_second = second;
        m.listener->elapsed_time_changed(audio_player_elapsed_text(position));
    }
    // Moves past each point whose time has been reached, notifying after every step. The lock is
    // released before points_changed because window() takes the same mutex. With points every 10
    // ms and a position of 25 ms, current goes 0→1→2→3 with three notices. An empty list breaks at
    // once, since 0 >= -1.
    for (;;) {
        {
            std::lock_guard lock(m.points_mutex);
            const int count = int(m.points.size());
            if (m.current_point >= count - 1 || position * 1000.0 < double(m.points[size_t(m.current_point)].time_ms))
                break;
            ++m.current_point;
        }
        m.points_changed();
    }
}

void audio_player_t::prepare(int block_size, double sample_rate) {
    m_impl->block_size = block_size;
    m_impl->transport.prepareToPlay(block_size, sample_rate);
}

// num_channels is atomic, so this can be read from any thread.
int audio_player_t::channel_count() const { return m_impl->num_channels; }

size_t audio_player_t::point_count() const { return m_impl->point_count(); }

std::vector<audio_thumbnail_point_t> audio_player_t::points_window() const { return m_impl->window(); }

bool audio_player_t::overview_running() const { return m_impl->running; }
