// Encoding off the audio thread: a pool of encode workers for one encoder
// that has the group form (encoder.h).
//
// The audio thread only copies its blocks (`feed`) into the frame being
// filled, one of a few frame slots; a complete frame is handed to the
// workers by an atomic store: no lock, no allocation, and, while frames
// keep coming, no wake either. Idle workers look for work on a short sleep
// of their own for a while (a wake would cost the audio thread a system
// call, on some machines far more than its block) and only then sleep
// until the next frame's feed wakes them.
// The workers code the frame's channel groups at the same time, each group
// by one worker, the frames of a group in their order; the worker that
// finishes a frame's last group joins the groups' bytes into the frame's
// packet. The audio thread takes the finished packets (`drain`) strictly in
// frame order, so the one thread that queues them for sending keeps the
// stream's order whatever order the workers finish in.
//
// A machine too slow for the stream degrades by whole frames: when the slot
// for the next frame is still busy, that frame is not coded (`feed` counts
// it dropped) and the audio thread goes on at once. The slots are made with
// the pipeline, as many as the session latency needs
// (`encode_pipeline_frames_for`): the listeners play one latency behind,
// so workers held off the CPU for less than that lose nothing.
//
// Threads: made and destroyed off the audio thread (destruction stops the
// workers, drops the frames in flight and joins the threads); `feed` and
// `drain` from one thread at a time (the audio thread); they neither
// allocate nor wait. Workers ask for real-time scheduling where allowed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

class encoder;

// The least frame slots of a pipeline, whatever the latency.
inline constexpr int encode_pipeline_least_frames = 4;
// At most this many bytes of frame slots (samples and room for the coded
// bytes) however long the latency: the largest latency the user can choose,
// 3 s, of 128 channels of Opus takes 97 MiB of it.
inline constexpr size_t encode_pipeline_room_bytes = size_t(100) << 20;

// Bytes one frame slot of a pipeline for `enc` takes. Any thread.
size_t encode_pipeline_slot_bytes(const encoder& enc) noexcept;
// The frame slots a pipeline for `enc` (one with the group form) needs in a
// session of `latency_seconds`: the frames of the latency, the one being
// filled and one being taken, so that workers held for less than the
// latency lose no frame; at least `encode_pipeline_least_frames`, at most
// as many as `encode_pipeline_room_bytes` holds. A latency that is not a
// positive number counts as none. Any thread.
int encode_pipeline_frames_for(const encoder& enc, double latency_seconds) noexcept;

struct encode_pipeline_options_t {
    int workers = 0;           // 0: as many as the process's cores less one, at least one
    int frames_in_flight = encode_pipeline_least_frames;  // frame slots: the one filling and those being coded or waiting to go
    // The workers start only with `start_workers` (a pipeline that takes
    // over an encoder from another one, whose workers must be gone first).
    bool workers_held = false;
    // Tests: runs on the worker before it codes group `g` of frame `frame`
    // (to make workers slow, late or out of order); not once the pipeline
    // is being destroyed. It must return: the destructor joins the workers.
    // Whatever it refers to must live as long as the pipeline.
    std::function<void(int g, uint64_t frame)> before_group;
    // An idle worker looks for work this often (0: a quarter of the
    // encoder's frame, within 0.5 to 5 ms: each look costs the worker a
    // wake, and a frame waits at most this long for its first worker),
    // until it had none for `quiet_before_sleeping`; then it sleeps until a
    // feed wakes it.
    std::chrono::microseconds poll_period{0};
    std::chrono::milliseconds quiet_before_sleeping{200};
};

class encode_pipeline_t {
public:
    // True when `enc` has the group form.
    static bool suits(const encoder& enc);

    encode_pipeline_t(std::shared_ptr<encoder> enc, encode_pipeline_options_t options = {});
    ~encode_pipeline_t();
    encode_pipeline_t(const encode_pipeline_t&) = delete;
    encode_pipeline_t& operator=(const encode_pipeline_t&) = delete;

    // Takes over the stream of `earlier`, a pipeline of the same encoder:
    // frames are numbered on from the last it was fed, so the packets' frame
    // headers go on in order; the frames it still held never go out. Before
    // the first `feed` and `start_workers`, while no thread feeds either.
    void continue_after(const encode_pipeline_t& earlier) noexcept;
    // Starts the workers of a pipeline made with `workers_held`, once the
    // encoder's earlier workers are joined; nothing otherwise. Off the
    // audio thread; the audio thread may feed meanwhile.
    void start_workers();

    // Audio thread: adds one block (every channel of the format). Returns
    // the frames completed by it that were dropped because the workers
    // were behind (0 normally).
    int feed(float** channels, int frames) noexcept;

    // Audio thread: hands each finished frame's packet, oldest first, to
    // `take(const uint8_t* bytes, size_t size)`; stops at the first frame
    // not finished yet. A frame that failed to code or came out empty is
    // passed over. Returns the packets handed over.
    template <class F>
    int drain(F&& take) noexcept {
        int handed = 0;
        for (;;) {
            slot_t& s = slots_[static_cast<size_t>(next_out_ % slots_.size())];
            if (next_out_ >= published_) break;
            const int state = s.state.load(std::memory_order_acquire);
            if (state != slot_done && state != slot_failed) break;
            if (state == slot_done && s.packet_size > 0) {
                note_latency(s);
                take(static_cast<const uint8_t*>(s.bytes.data()), s.packet_size);
                ++handed;
            }
            s.state.store(slot_free, std::memory_order_release);
            ++next_out_;
        }
        return handed;
    }

    int workers() const noexcept { return static_cast<int>(threads_.size()); }
    // Frame slots (`frames_in_flight`, at least 2). Any thread.
    int frames_in_flight() const noexcept { return static_cast<int>(slots_.size()); }
    // How often `feed` had to wake sleeping workers (tests, benchmarks).
    // Any thread.
    uint64_t worker_wakes() const noexcept { return wakes_.load(std::memory_order_relaxed); }
    // Workers asleep now, waiting for a feed to wake them (tests). Any thread.
    int sleeping_workers() const noexcept { return sleepers_.load(); }
    int groups() const noexcept { return groups_; }
    // Time from a frame's completion on the audio thread to its packet being
    // taken by `drain`, over the frames taken so far (audio thread).
    double latency_max_ms() const noexcept { return latency_max_ns_ / 1e6; }
    double latency_mean_ms() const noexcept {
        return latency_count_ > 0 ? latency_sum_ns_ / 1e6 / static_cast<double>(latency_count_) : 0.0;
    }

private:
    static constexpr int slot_free = 0, slot_coding = 1, slot_done = 2, slot_failed = 3;

    struct slot_t {
        std::vector<float> samples;  // planar, frame_frames_ per channel
        std::vector<const float*> channels;
        std::vector<uint8_t> bytes;          // header, then each group's region
        std::vector<size_t> group_offset;    // where each group's region starts in `bytes`
        std::vector<int> group_size;         // bytes each group wrote, -1 on failure
        std::atomic<int> state{slot_free};
        std::atomic<int> groups_left{0};
        uint64_t frame_index = 0;            // place in the coded stream
        size_t packet_size = 0;
        std::chrono::steady_clock::time_point completed;
    };

    void run_worker();
    void code_group(uint64_t ticket);
    // A worker back from a wait on `wake_seq_` (seen as `seen`).
    void pass_wake_on(uint32_t seen);
    void join(slot_t& s);
    void note_latency(const slot_t& s) noexcept;

    std::shared_ptr<encoder> enc_;
    encode_pipeline_options_t options_;
    int channels_ = 0;
    int groups_ = 0;
    size_t frame_frames_ = 0;
    size_t header_bytes_ = 0;
    std::vector<slot_t> slots_;
    // Per group: frames of it coded so far (a worker waits on it for the
    // group's previous frame).
    std::unique_ptr<std::atomic<uint64_t>[]> group_done_;

    // Audio thread only.
    uint64_t published_ = 0;  // frames handed to the workers
    uint64_t next_out_ = 0;   // next frame for `drain`
    size_t filled_ = 0;       // frames of the frame being filled
    bool discarding_ = false; // the frame being filled has no slot: it is dropped
    double latency_max_ns_ = 0, latency_sum_ns_ = 0;
    uint64_t latency_count_ = 0;

    // Workers. A ticket is one group of one frame; `available_` counts
    // those handed out by `feed`, `next_ticket_` those taken. Sleeping
    // workers wait on `wake_seq_`, which `feed` moves only when one sleeps,
    // or when frames pile up while they look; it wakes one of them, which
    // wakes the next (`pass_wake_on`) while tickets are left.
    std::atomic<uint64_t> available_{0};
    std::atomic<uint64_t> next_ticket_{0};
    std::atomic<uint32_t> wake_seq_{0};
    std::atomic<int> sleepers_{0};
    std::atomic<int> lookers_{0};  // idle workers between two looks
    std::atomic<uint64_t> wakes_{0};
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};
