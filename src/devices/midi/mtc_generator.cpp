/*
 * Generates MIDI time code on its own thread and hands the bytes and timecodes to a sink. Callers
 * move the clock with resets, applied at once or queued for a due time. When averaging is on,
 * timestamped clock samples also feed a least-squares line that gives the position. The generator
 * thread reads this state under one mutex and the settings under a shared lock. Each pass applies
 * a due reset, computes the position plus the frame offset, and sends a full-frame message after
 * any reset or start, otherwise at most one quarter-frame piece. It then sleeps until the next
 * quarter-frame slot or the front queued reset.
 */
#include "devices/midi/mtc_generator.h"

#include <chrono>
#include <deque>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "devices/midi/fnv1a.h"
#include "foundation/logger.h"
#include "foundation/thread_helpers.h"
#include "foundation/time_utils.h"

namespace {

// A reset that applies "at once" may be this far ahead.
constexpr double immediate_margin = 0.0001;
// Resets queued for later times; when a seventeenth arrives the oldest is dropped.
constexpr size_t max_pending = 16;
// One slot always stays empty so that start equal to end means an empty ring; each new sample past
// five pushes the oldest out.
constexpr size_t ring_slots = 6;  // holds at most five samples
// Waits shorter than this are not worth a sleep.
constexpr double min_wait = 0.000001;

// The real clock, in seconds of Unix time, with a condition-variable wait that ends at the
// deadline or as soon as the wake condition holds.
class system_clock_t : public mtc_clock_it {
public:
    double now() override { return shared::unix_time_seconds(); }
    void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double deadline,
                    const std::function<bool()>& wake) override {
        const double wait = deadline - now();
        // A deadline already passed returns without waiting, so the caller's loop runs its next
        // pass at once.
        if (wait <= 0.0) return;
        cv.wait_for(lock, std::chrono::duration<double>(wait), wake);
    }
};

// A queued reset: the position to jump to, the clock time when it applies, and whether the clock
// stands still after it.
struct pending_reset_t {
    double position = 0.0;
    double due = 0.0;
    bool stopped = false;
};

// Time is relative to the base time, the same scale on which position_at is evaluated.
struct clock_sample_t {
    double position = 0.0;
    double time = 0.0;  // seconds after the base time
};

}  // namespace

std::shared_ptr<mtc_clock_it> mtc_system_clock() { return std::make_shared<system_clock_t>(); }

class mtc_generator_impl_t {
public:
    mtc_generator_impl_t(const mtc_settings_t& settings, mtc_event_sink_it* sink, std::shared_ptr<mtc_clock_it> clock)
        : settings_(settings), sink_(sink), clock_(std::move(clock)) {
        // Ten bytes is the full-frame message, the longest one built, so assigning a message never
        // reallocates.
        buffer_.reserve(10);
    }
    // The thread's passes call into this object, so the thread must be stopped and joined before
    // the members go.
    ~mtc_generator_impl_t() { stop(); }

    void set_averaging(bool on) {
        std::lock_guard<std::mutex> lock(mutex_);
        averaging_ = on;
    }

    // The flag is recorded even while the settings are off; it then decides whether a later
    // switch-on starts the thread.
    void set_active(bool active) {
        if (active == active_) return;
        active_ = active;
        if (!get_settings().is_on) return;
        if (active) start();
        else stop();
    }

    void set_settings(const mtc_settings_t& settings) {
        bool was_on = false;
        {
            std::unique_lock<std::shared_mutex> lock(settings_lock_);
            was_on = settings_.is_on;
            settings_ = settings;
        }
        if (settings.is_on == was_on) return;
        // Only a change of the on flag acts. Switching on starts the thread when active; every
        // other change goes to stop, which does nothing harmful when no thread runs.
        if (settings.is_on && active_) start();
        else stop();
    }

    mtc_settings_t get_settings() const {
        std::shared_lock<std::shared_mutex> lock(settings_lock_);
        return settings_;
    }

    // `at` is a clock time in seconds. A time at most 0.1 ms ahead, or already past, applies now.
    // A later one is queued in arrival order, and the generation is bumped so that a sleeping
    // thread wakes and reconsiders its deadline.
    void set_position_at(double position, bool running, double at) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (at - clock_->now() <= immediate_margin) {
                apply_reset(position, !running);
            } else {
                pending_.push_back(pending_reset_t{position, at, !running});
                if (pending_.size() > max_pending) pending_.pop_front();
                ++pending_generation_;
            }
        }
        // An immediate reset wakes the thread through its full-frame flag, a queued one through
        // the generation.
        cv_.notify_all();
    }

    // The newest sample always becomes the anchor. With averaging on it also joins the ring and
    // the line is refitted; samples given while averaging is off never enter the ring.
    void add_clock_sample(double position, double time) {
        std::lock_guard<std::mutex> lock(mutex_);
        anchor_position_ = position;
        anchor_time_ = time - base_time_;
        if (!averaging_) return;
        ring_[ring_end_] = clock_sample_t{position, time - base_time_};
        ring_end_ = (ring_end_ + 1) % ring_slots;
        if (ring_end_ == ring_start_) ring_start_ = (ring_start_ + 1) % ring_slots;
        refit();
    }

    void start() {
        std::thread old;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (running_) return;
            running_ = true;
            // The first pass of a fresh thread sends a full frame.
            full_frame_needed_ = true;
            // A thread that was told to stop from its own sink has not been
            // joined yet; it ends at its next check of running.
            old = std::move(thread_);
        }
        // Joined outside the lock, since the old thread takes the same mutex before it can end.
        if (old.joinable()) old.join();
        try {
            std::thread t([this] { run(); });
            std::lock_guard<std::mutex> lock(mutex_);
            thread_ = std::move(t);
        } catch (const std::system_error& e) {
            lgr_error(lgr_area_midi, "mtc_generator_t::start - the generator thread did not start: %s", e.what());
            std::lock_guard<std::mutex> lock(mutex_);
            running_ = false;
        }
    }

    void stop() {
        std::thread t;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            running_ = false;
            // Queued resets are dropped so that a restart does not replay them.
            pending_.clear();
            if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
                // Called from the sink: the thread cannot join itself. It
                // ends after this pass; a later start or stop joins it.
                lgr_error(lgr_area_midi, "mtc_generator_t::stop - called on the generator thread");
                return;
            }
            t = std::move(thread_);
        }
        cv_.notify_all();
        // Joined outside the lock, since the thread's last pass takes the mutex.
        if (t.joinable()) t.join();
    }

private:
    // Under mutex_.
    void apply_reset(double position, bool stopped) {
        // Starts a new time base at now. The ring and fit are dropped because their times refer to
        // the old base, and the next pass sends a full frame.
        full_frame_needed_ = true;
        anchor_position_ = position;
        anchor_time_ = 0.0;
        base_time_ = clock_->now();
        stopped_ = stopped;
        ring_start_ = ring_end_ = 0;
        fit_valid_ = false;
    }

    // Under mutex_: position at `t` seconds after the base time.
    double position_at(double t) const {
        if (stopped_) return anchor_position_;
        if (fit_valid_) return slope_ * t + intercept_;
        // Example without a fit: an anchor of 10.0 s at t = 2.0, asked for t = 2.5, gives 10.5.
        return anchor_position_ + (t - anchor_time_);
    }

    // Under mutex_: least squares of position on time over the ring.
    void refit() {
        // Example: samples (t 0, position 10) and (t 1, position 11) give n 2, sx 1, sy 21, sxy
        // 11, sxx 1, denominator 1, slope 1 and intercept 10. Fewer than two samples leave the
        // previous line in place.
        double sx = 0.0, sy = 0.0, sxy = 0.0, sxx = 0.0;
        size_t n = 0;
        for (size_t i = ring_start_; i != ring_end_; i = (i + 1) % ring_slots) {
            const clock_sample_t& s = ring_[i];
            sx += s.time;
            sy += s.position;
            sxy += s.time * s.position;
            sxx += s.time * s.time;
            ++n;
        }
        if (n < 2) return;
        const double nd = static_cast<double>(n);
        const double denominator = nd * sxx - sx * sx;
        // Samples that all carry one time say nothing about the speed: the
        // line stays as it was.
        if (denominator == 0.0) return;
        slope_ = (nd * sxy - sx * sy) / denominator;
        intercept_ = (sy - slope_ * sx) / nd;
        fit_valid_ = true;
    }

    // Each pass serves one quarter-frame slot. The position is taken at the pass's start time, and
    // the deadline is the next slot or the front queued reset, whichever is earlier.
    void run() {
        shared::set_thread_name("mtc_generator_t");
        std::optional<mtc_fps_t> last_fps;
        bool carry_on = false;
        for (;;) {
            const double now = clock_->now();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Within the shortest wait taken, an entry counts as due: the
                // thread would not wait for it, only spin.
                if (!pending_.empty() && pending_.front().due - now <= min_wait) {
                    const pending_reset_t r = pending_.front();
                    pending_.pop_front();
                    apply_reset(r.position, r.stopped);
                }
            }

            mtc_fps_t fps;
            int32_t offset_frames;
            {
                std::shared_lock<std::shared_mutex> lock(settings_lock_);
                fps = settings_.fps;
                offset_frames = settings_.offset_frames;
            }
            // Runs on the first pass and again only when the rate changes, not on every pass.
            if (last_fps != fps) {
                shared::mmcss_pro_audio();
                last_fps = fps;
            }
            const frame_rate_t fr = mtc_frame_rate(fps);
            // At 25 fps the period is 0.04 s, so a piece is due every 0.01 s and eight pieces span
            // two frames.
            const double period = 1.0 / fr.rate;

            double position;
            bool full_frame = false;
            bool stopped = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                position = position_at(now - base_time_);
                // Taken and cleared in one step, so a reset arriving while
                // this pass sends still gets its own full frame.
                full_frame = full_frame_needed_;
                full_frame_needed_ = false;
                stopped = stopped_;
            }
            // The offset is in frames of the current rate and is added after the clock is read, so
            // it shifts what is sent, not the clock.
            position = add_frames_to_seconds(position, offset_frames, fr);
            const timecode_t tc = timecode_from_seconds(position, fr);
            const int32_t rate_code = mtc_smpte_type(fps);

            double base;
            // A full frame restarts the eight-piece cycle and the slot timing from now; a stopped
            // clock gets the full frame only.
            if (full_frame) {
                send_full_frame(tc, rate_code);
                quarter_index_ = 0;
                base = now;
                if (!stopped) send_quarter_frame(tc, rate_code);
            } else {
                // A plain pass sends a piece only when the pass before neither sent a full frame
                // nor saw running cleared. Its slot follows on from the previous slot, not from
                // now, so wake-up delays do not accumulate.
                if (carry_on && !stopped) send_quarter_frame(tc, rate_code);
                base = next_quarter_time_;
            }
            next_quarter_time_ = base + period / 4.0;

            std::unique_lock<std::mutex> lock(mutex_);
            if (!running_) return;
            double deadline = next_quarter_time_;
            // Only the front queued entry sets the deadline; the queue is kept in arrival order.
            if (!pending_.empty()) deadline = std::min(deadline, pending_.front().due);
            if (deadline - now > min_wait) {
                const uint64_t generation = pending_generation_;
                // Wakes early on stop, on a reset applied at once, or on any newly queued reset,
                // so the deadline is recomputed.
                clock_->wait_until(lock, cv_, deadline, [this, generation] {
                    return !running_ || full_frame_needed_ || pending_generation_ != generation;
                });
            }
            carry_on = !full_frame && running_;
            if (!running_) return;
        }
    }

    void send_full_frame(const timecode_t& tc, int32_t rate_code) {
        // The hours byte carries the rate code in bits 5 and 6: for example, 25 fps (code 1) and
        // hour 1 give 0x21.
        buffer_.assign({0xF0, 0x7F, 0x7F, 0x01, 0x01, static_cast<uint8_t>((rate_code << 5) | (tc.hours & 0x1F)),
                        tc.minutes, tc.seconds, static_cast<uint8_t>(tc.frames & 0xFF), 0xF7});
        sink_->on_mtc_bytes(buffer_.data(), static_cast<int>(buffer_.size()));
        sink_->on_mtc_timecode(tc);
    }

    void send_quarter_frame(const timecode_t& tc, int32_t rate_code) {
        // Index 0 freezes the timecode, and all eight pieces describe that snapshot even as the
        // position moves. Each piece's high nibble names it, and its low nibble carries the low
        // then high halves of frames, seconds, minutes and hours. Piece 7 holds the rate code and
        // hours bit 4: for example, 30 drop (code 2) and hour 17 give 0x75.
        const int index = quarter_index_;
        if (index == 0) quarter_snapshot_ = tc;
        const timecode_t& s = quarter_snapshot_;
        uint8_t piece = 0;
        switch (index) {
        case 0: piece = static_cast<uint8_t>(s.frames & 0x0F); break;
        case 1: piece = static_cast<uint8_t>(0x10 | ((s.frames >> 4) & 0x0F)); break;
        case 2: piece = static_cast<uint8_t>(0x20 | (s.seconds & 0x0F)); break;
        case 3: piece = static_cast<uint8_t>(0x30 | (s.seconds >> 4)); break;
        case 4: piece = static_cast<uint8_t>(0x40 | (s.minutes & 0x0F)); break;
        case 5: piece = static_cast<uint8_t>(0x50 | (s.minutes >> 4)); break;
        case 6: piece = static_cast<uint8_t>(0x60 | (s.hours & 0x0F)); break;
        default: piece = static_cast<uint8_t>(0x70 | (rate_code << 1) | ((s.hours >> 4) & 0x01)); break;
        }
        buffer_.assign({0xF1, piece});
        sink_->on_mtc_bytes(buffer_.data(), static_cast<int>(buffer_.size()));
        // The timecode is reported once per cycle, alongside the first piece.
        if (index == 0) sink_->on_mtc_timecode(s);
        quarter_index_ = (index + 1) & 7;
    }

    mutable std::shared_mutex settings_lock_;
    mtc_settings_t settings_;
    mtc_event_sink_it* sink_;
    std::shared_ptr<mtc_clock_it> clock_;

    std::mutex mutex_;  // the clock state below, the flags, the queue and the ring
    std::condition_variable cv_;
    std::thread thread_;
    double anchor_position_ = 0.0;
    double anchor_time_ = 0.0;
    // Clock time of the last reset; the anchor, ring and fit times are all relative to it.
    double base_time_ = 0.0;
    bool running_ = false;
    bool full_frame_needed_ = false;
    bool stopped_ = false;
    std::deque<pending_reset_t> pending_;
    // Bumped on every queued reset; the waiting thread compares it with the value it saw before
    // sleeping.
    uint64_t pending_generation_ = 0;
    clock_sample_t ring_[ring_slots];
    size_t ring_start_ = 0;
    size_t ring_end_ = 0;
    // The fitted line, read only while fit_valid_ is set.
    double slope_ = 0.0;
    double intercept_ = 1.0;
    bool fit_valid_ = false;
    bool averaging_ = false;

    bool active_ = true;  // GUI thread only

    // The generator thread's own.
    double next_quarter_time_ = 0.0;
    int quarter_index_ = 0;
    timecode_t quarter_snapshot_;
    std::vector<uint8_t> buffer_;
};

mtc_generator_t::mtc_generator_t(const mtc_settings_t& settings, mtc_event_sink_it* sink)
    : mtc_generator_t(settings, sink, mtc_system_clock()) {}

mtc_generator_t::mtc_generator_t(const mtc_settings_t& settings, mtc_event_sink_it* sink,
                                 std::shared_ptr<mtc_clock_it> clock)
    : impl_(std::make_shared<mtc_generator_impl_t>(settings, sink, std::move(clock))) {}

mtc_generator_t::~mtc_generator_t() {
    // Stops before releasing the implementation, so the thread has ended before the object can be
    // destroyed.
    impl_->stop();
    impl_.reset();
}

void mtc_generator_t::set_averaging(bool on) { impl_->set_averaging(on); }
void mtc_generator_t::set_active(bool active) { impl_->set_active(active); }
void mtc_generator_t::set_settings(const mtc_settings_t& settings) { impl_->set_settings(settings); }
mtc_settings_t mtc_generator_t::get_settings() const { return impl_->get_settings(); }
void mtc_generator_t::set_position_at(double position, bool running, double at) {
    impl_->set_position_at(position, running, at);
}
void mtc_generator_t::add_clock_sample(double position, double time) { impl_->add_clock_sample(position, time); }
void mtc_generator_t::stop() { impl_->stop(); }

// Values outside the four rates throw std::invalid_argument; only 30 drop has the drop flag set.
frame_rate_t mtc_frame_rate(mtc_fps_t fps) {
    switch (fps) {
    case mtc_fps_24: return frame_rate_t{24.0, false, false};
    case mtc_fps_25: return frame_rate_t{25.0, false, false};
    case mtc_fps_30_drop: return frame_rate_t{30.0, true, false};
    case mtc_fps_30: return frame_rate_t{30.0, false, false};
    }
    throw std::invalid_argument("unsupported mtc_fps_t: " + std::to_string(static_cast<int32_t>(fps)));
}

// The two-bit rate code carried by both the full frame and quarter-frame piece 7.
int32_t mtc_smpte_type(mtc_fps_t fps) {
    switch (fps) {
    case mtc_fps_24: return 0;
    case mtc_fps_25: return 1;
    case mtc_fps_30_drop: return 2;
    case mtc_fps_30: return 3;
    }
    throw std::invalid_argument("mtc_smpte_type, wrong fps");
}

std::string mtc_user_string_from_fps(mtc_fps_t fps) {
    switch (fps) {
    case mtc_fps_24: return "24";
    case mtc_fps_25: return "25";
    case mtc_fps_30_drop: return "30d";
    case mtc_fps_30: return "30";
    }
    throw std::invalid_argument("mtc_user_string_from_fps invalid fps value");
}

// An int that is no enumerator makes mtc_user_string_from_fps throw.
std::string mtc_user_string_from_fps_index(int index) {
    return mtc_user_string_from_fps(static_cast<mtc_fps_t>(index));
}

// Matched by FNV-1a-32 hash, which requires md_fnv1a_32 to be usable in constant expressions for
// the case labels; unknown text gives -1.
int32_t mtc_fps_from_user_string(const std::string& text) {
    switch (md_fnv1a_32(text)) {
    case md_fnv1a_32("24"): return mtc_fps_24;
    case md_fnv1a_32("25"): return mtc_fps_25;
    case md_fnv1a_32("30d"): return mtc_fps_30_drop;
    case md_fnv1a_32("30"): return mtc_fps_30;
    default: return -1;
    }
}

std::string mtc_string_from_output(mtc_output_t output) {
    switch (output) {
    case mtc_out_daw: return "mtc_out_daw";
    case mtc_out_int_device: return "mtc_out_int_device";
    case mtc_out_ext_device: return "mtc_out_ext_device";
    }
    throw std::invalid_argument("mtc_string_from_output, invalid mtc_output value");
}

// Both mtc_out_int_device and mtc_out_device read as the internal device; unknown text gives -1.
int32_t mtc_output_from_string(const std::string& text) {
    switch (md_fnv1a_32(text)) {
    case md_fnv1a_32("mtc_out_daw"): return mtc_out_daw;
    case md_fnv1a_32("mtc_out_int_device"):
    case md_fnv1a_32("mtc_out_device"): return mtc_out_int_device;
    case md_fnv1a_32("mtc_out_ext_device"): return mtc_out_ext_device;
    default: return -1;
    }
}
