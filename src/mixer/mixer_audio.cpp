// The mixer's audio paths: transmit routing, talkback send, receive mix,
// listenback and receive-side file playback. Nothing here allocates.
#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "codecs/resampler.h"
#include "foundation/log_once.h"
#include "foundation/logger.h"
#include "foundation/samples.h"
#include "mixer/channels_mixer.h"
#include "mixer/rc_media_link.h"
#include "mixer/tb_link.h"

namespace {

// Holds the one-shot flag behind block_fits, so in the whole process only the first oversized
// block of any path is logged. Later misfits, on that path or any other, are dropped without a
// message.
lgr_once_t g_oversized_block_logged;

// True when `frames` fits the block memory; logs the first misfit of the
// process.
bool block_fits(int32_t frames, int32_t capacity, const char* where) {
    // A block must fit both the capacity the caller passes and mixer_max_block_frames. For
    // example, with a capacity of 1024, a 2048-frame block fails here whatever
    // mixer_max_block_frames is, and the caller then skips mixing.
    if (frames <= capacity && frames <= mixer_max_block_frames) return true;
    if (g_oversized_block_logged.first())
        lgr_error(lgr_area_audio, "%s - block of %d frames exceeds the mixer's %d frames, not mixed", where, frames,
                  capacity);
    return false;
}

// zero and copy take a frame count, not a byte count. Callers check frames > 0 first, because a
// negative count cast to size_t would become a huge length.
void zero(float* p, int32_t frames) { std::memset(p, 0, sizeof(float) * static_cast<size_t>(frames)); }

void copy(float* dst, const float* src, int32_t frames) {
    std::memcpy(dst, src, sizeof(float) * static_cast<size_t>(frames));
}

// The loops below are written with SSE2 (the x86-64 baseline) and a scalar
// tail: their trip count is known only at run time, and GCC at -O2 (the
// distributions' level) vectorises no such loop. Each vector lane does what
// the scalar loop does to its sample, in the same order, so the results are
// the same to the bit.

// `p` times `gain` formed in double, as the listenback volume is applied.
void scale_in_double(float* p, int32_t frames, double gain) {
    // In the vector loop, each group of four floats is split into a low and a high pair. Each pair
    // is widened to double, multiplied, narrowed back and rejoined with movelh. Every sample
    // therefore sees the same float to double to float rounding as the scalar loop.
    int32_t f = 0;
#if defined(__SSE2__)
    const __m128d g = _mm_set1_pd(gain);
    for (; f + 4 <= frames; f += 4) {
        const __m128 x = _mm_loadu_ps(p + f);
        const __m128 lo = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtps_pd(x), g));
        const __m128 hi = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(x, x)), g));
        _mm_storeu_ps(p + f, _mm_movelh_ps(lo, hi));
    }
#endif
    // Takes the zero to three leftover samples, or every sample when SSE2 is absent. For example,
    // 10 frames run two vector steps over samples 0 to 7 and two scalar steps over 8 and 9.
    for (; f < frames; ++f) p[f] = static_cast<float>(static_cast<double>(p[f]) * gain);
}

// Because of __restrict, dst and src must not overlap. In this file it is only called with
// listenback_bus_ and talkback_scratch_, which are separate buffers.
void add_into(float* __restrict dst, const float* __restrict src, int32_t frames) {
    int32_t f = 0;
#if defined(__SSE2__)
    for (; f + 4 <= frames; f += 4) _mm_storeu_ps(dst + f, _mm_add_ps(_mm_loadu_ps(dst + f), _mm_loadu_ps(src + f)));
#endif
    for (; f < frames; ++f) dst[f] += src[f];
}

// Adds up to four channels, each with its left and right gain, onto the
// stereo pair. Four at a time, so that the pair is loaded and stored once
// per four channels rather than once per channel; per sample the channels
// are added in their order, as one at a time would.
void mix_into(float* __restrict left, float* __restrict right, const float* const* xs, const float* gl,
              const float* gr, int32_t count, int32_t frames) {
    // The batched path runs only for exactly four channels. mix_master sends full batches here.
    // Its remainder of one to three channels, and the listenback bus, go through the per-channel
    // loop further down.
    if (count == 4) {
        const float* __restrict a = xs[0];
        const float* __restrict b = xs[1];
        const float* __restrict c = xs[2];
        const float* __restrict d = xs[3];
        int32_t f = 0;
#if defined(__SSE2__)
        const __m128 la = _mm_set1_ps(gl[0]), ra = _mm_set1_ps(gr[0]);
        const __m128 lb = _mm_set1_ps(gl[1]), rb = _mm_set1_ps(gr[1]);
        const __m128 lc = _mm_set1_ps(gl[2]), rc = _mm_set1_ps(gr[2]);
        const __m128 ld = _mm_set1_ps(gl[3]), rd = _mm_set1_ps(gr[3]);
        for (; f + 4 <= frames; f += 4) {
            __m128 l = _mm_loadu_ps(left + f), r = _mm_loadu_ps(right + f);
            const __m128 xa = _mm_loadu_ps(a + f), xb = _mm_loadu_ps(b + f);
            const __m128 xc = _mm_loadu_ps(c + f), xd = _mm_loadu_ps(d + f);
            l = _mm_add_ps(l, _mm_mul_ps(la, xa));
            r = _mm_add_ps(r, _mm_mul_ps(ra, xa));
            l = _mm_add_ps(l, _mm_mul_ps(lb, xb));
            r = _mm_add_ps(r, _mm_mul_ps(rb, xb));
            l = _mm_add_ps(l, _mm_mul_ps(lc, xc));
            r = _mm_add_ps(r, _mm_mul_ps(rc, xc));
            l = _mm_add_ps(l, _mm_mul_ps(ld, xd));
            r = _mm_add_ps(r, _mm_mul_ps(rd, xd));
            _mm_storeu_ps(left + f, l);
            _mm_storeu_ps(right + f, r);
        }
#endif
        // Within each sample the adds keep the a, b, c, d order of the vector lanes, so the tail
        // matches them bit for bit.
        for (; f < frames; ++f) {
            float l = left[f], r = right[f];
            l += gl[0] * a[f];
            r += gr[0] * a[f];
            l += gl[1] * b[f];
            r += gr[1] * b[f];
            l += gl[2] * c[f];
            r += gr[2] * c[f];
            l += gl[3] * d[f];
            r += gr[3] * d[f];
            left[f] = l;
            right[f] = r;
        }
        return;
    }
    // Per-channel path: each channel is a full pass over the stereo pair. With a count of 3, left
    // and right are each loaded and stored three times per sample.
    for (int32_t k = 0; k < count; ++k) {
        const float* __restrict x = xs[k];
        const float g = gl[k], h = gr[k];
        int32_t f = 0;
#if defined(__SSE2__)
        const __m128 gv = _mm_set1_ps(g), hv = _mm_set1_ps(h);
        for (; f + 4 <= frames; f += 4) {
            const __m128 v = _mm_loadu_ps(x + f);
            _mm_storeu_ps(left + f, _mm_add_ps(_mm_loadu_ps(left + f), _mm_mul_ps(gv, v)));
            _mm_storeu_ps(right + f, _mm_add_ps(_mm_loadu_ps(right + f), _mm_mul_ps(hv, v)));
        }
#endif
        for (; f < frames; ++f) {
            left[f] += g * x[f];
            right[f] += h * x[f];
        }
    }
}

// Pan law: left min(1 - p, 1), right min(1 + p, 1), formed in double.
inline float pan_left(double p) { return static_cast<float>(std::min(1.0 - p, 1.0)); }
// Worked examples: p = 0.5 gives left 0.5 and right 1. p = -1 gives left 1 and right 0. p = 0
// gives 1 on both sides, so centre is full level on each side.
inline float pan_right(double p) { return static_cast<float>(std::min(1.0 + p, 1.0)); }

}  // namespace

// ---- transmit ----

void channels_mixer_t::process_tr_input(const ad_block_t* block) {
    // mixer_lock is held shared for the whole block. Anything that takes it exclusively, such as
    // setting the talkback input index, waits until the block is done.
    if (block == nullptr) return;
    std::shared_lock<std::shared_mutex> lock(mixer_lock);
    process_tr_input_unlocked(block);
}

void channels_mixer_t::process_tr_input_unlocked(const ad_block_t* block) {
    if (block == nullptr) return;
    const int32_t frames = block->num_frames;
    if (frames <= 0) return;
    const size_t ntr = tr_channels.size();
    float* const silence = mixer_silence_buffer();
    // On an oversized block every transmit pointer becomes the shared silence. Nothing is pushed
    // to the monitor converter and no streaming meter is updated.
    if (!block_fits(frames, block_capacity_.load(), "channels_mixer_t::process_tr_input")) {
        std::fill(tr_buffers.begin(), tr_buffers.end(), silence);
        return;
    }
    const int32_t n = static_cast<int32_t>(block->num_inputs);
    for (size_t j = 0; j < ntr; ++j) {
        // actual_input below the device's input count names a device channel. At or above it, the
        // index goes to tr_processor's players. For example, with 8 inputs, s = 10 is a player
        // channel, and s = -1 gets a zeroed buffer of its own.
        const int32_t s = tr_channels[j]->actual_input;
        tr_buffers[j] = silence;
        if (s < n) {
            // The device's own buffer, read in place: every reader of the
            // block (meters, converter, encoders) only reads it, and all
            // of them before the device's call returns. 128 channels
            // copied cost the audio thread more than coding them as PCM.
            if (s >= 0 && block->inputs != nullptr && block->inputs[s] != nullptr) {
                tr_buffers[j] = block->inputs[s];
            } else {
                // tr_samples is strided by this block's frame count, so channel j starts at j *
                // frames. A missing input reads as zeros rather than as the shared silence.
                float* p = tr_samples.data() + j * static_cast<size_t>(frames);
                zero(p, frames);
                tr_buffers[j] = p;
            }
        } else {
            tr_processor.player_channel_buffer(&tr_buffers[j], s);
        }
    }
    // The converter cannot change while the channel lock is held shared.
    if (ntr > 0 && monitor_resampler_) {
        // The converter receives the buffers before the streaming solo and mute step. The monitor
        // heard on the receive device therefore still carries channels that solo or mute took out
        // of the stream.
        shared::resampler_block_t b{tr_buffers.data(), static_cast<int32_t>(ntr), frames};
        shared::resampler_push(monitor_resampler_, b, &block->input_time);
    }
    // Tab 0 selects the transmit list and tr_buffers.
    apply_streaming_solo_mute(0, frames);
}

void channels_mixer_t::apply_streaming_solo_mute(int32_t tab, int32_t frames) {
    const auto& list = list_of(tab);
    // Tab 1 is the receive side; any other value is treated as transmit.
    std::vector<float*>& ptrs = tab == 1 ? rc_buffers : tr_buffers;
    float* const silence = mixer_silence_buffer();
    const size_t count = std::min(list.size(), ptrs.size());
    // The solo test covers the whole list, including entries beyond `count` that have no buffer to
    // gate.
    const bool any_solo =
        std::any_of(list.begin(), list.end(), [](const channel_ptr_t& c) { return c->streaming_solo.load(); });
    for (size_t i = 0; i < count; ++i) {
        const streaming_channel_t& ch = *list[i];
        // While any channel is soloed, a channel passes only if it is soloed and unmuted, so a
        // soloed but muted channel is silenced. With no solo, only muted channels are silenced.
        if (any_solo ? (!ch.streaming_solo || ch.streaming_muted) : ch.streaming_muted.load()) ptrs[i] = silence;
    }
    meter_store_t& meter = tab == 1 ? rc_streaming_meter : tr_streaming_meter;
    // The meter sees the pointers after gating, so a silenced channel reads as silence.
    meter.update(ptrs.data(), static_cast<int32_t>(count), frames);
}

void channels_mixer_t::process_talkback_send(const ad_block_t* block) {
    if (block == nullptr) return;
    // Unlike the other paths, talkback clips an oversized block to mixer_max_block_frames instead
    // of rejecting it.
    const int32_t frames = std::min(block->num_frames, mixer_max_block_frames);
    if (frames <= 0) return;
    const int32_t i = talkback_input_channel_index;
    const int32_t n = static_cast<int32_t>(block->num_inputs);
    const bool has_input = i >= 0 && i < n && block->inputs != nullptr && block->inputs[i] != nullptr;
    // Without an input channel the meter shows nothing new.
    if (has_input) talkback_meter.update(&block->inputs[i], 1, frames);
    // A disabled talkback, or one without an input, still pushes a block of silence. Each link
    // thus receives one block per device call.
    const float* source = has_input && talkback_enabled.load(std::memory_order_relaxed) ? block->inputs[i]
                                                                                      : mixer_silence_buffer();
    // The connections are walked under the shared lock; connect and
    // disconnect (GUI thread, exclusive) wait for at most this block.
    std::shared_lock<std::shared_mutex> lock(talkback_lock_);
    // The own link and every connection get the same source pointer; connections whose link
    // pointer is empty are skipped.
    if (own_talkback_) own_talkback_->push_audio(&source, 1, frames);
    for (const auto& e : talkback_connections_)
        if (e.second) e.second->push_audio(&source, 1, frames);
}

// ---- receive ----

bool channels_mixer_t::prepare_rc_block_unlocked(int32_t frames, bool zero_fill) {
    // Lays rc_samples out as one stride of `frames` per receive channel, ready for the sessions to
    // write into. zero_fill can be skipped when the caller overwrites every sample.
    if (frames <= 0 || !block_fits(frames, block_capacity_.load(), "channels_mixer_t::prepare_rc_block")) return false;
    const size_t nrc = rc_channels.size();
    for (size_t i = 0; i < nrc; ++i) {
        float* p = rc_samples.data() + i * static_cast<size_t>(frames);
        if (zero_fill) zero(p, frames);
        rc_buffers[i] = p;
        // The record pointers alias the same memory. Recording in process_rc_output runs before
        // any gating or gain, so it sees exactly what the sessions delivered.
        rc_record_buffers[i] = p;
    }
    // This count must equal the recorder's channel count for process_rc_output to record the
    // block.
    rc_record_count_ = static_cast<int32_t>(nrc);
    return true;
}

void channels_mixer_t::process_rc_output(const ad_block_t* block) {
    // A zero-frame block returns before the lock is taken; negative counts are rejected in the
    // unlocked path.
    if (block == nullptr || block->num_frames == 0) return;
    std::shared_lock<std::shared_mutex> lock(mixer_lock);
    process_rc_output_unlocked(block);
}

bool channels_mixer_t::listenback_on_output() const noexcept {
    const ad_cx_t* lb = listenback_id_.load(std::memory_order_relaxed);
    // True only when both atomics name the same non-null device. No listenback device means false.
    return lb != nullptr && lb == output_id_.load(std::memory_order_relaxed);
}

void channels_mixer_t::process_rc_output_unlocked(const ad_block_t* block) {
    if (block == nullptr) return;
    const int32_t frames = block->num_frames;
    if (frames <= 0 || !block_fits(frames, block_capacity_.load(), "channels_mixer_t::process_rc_output")) return;

    // Recording: what the sessions delivered, before any solo or mute.
    if (rc_audio_recording && rc_media_ != nullptr) {
        if (rc_media_->recorder_channels() == rc_record_count_) {
            rc_media_->record_block(rc_record_buffers.data(), rc_record_count_, frames,
                                    static_cast<uint32_t>(std::max(rc_audio_position.load(), 0.0)));
            // The position advances by the block's duration in seconds; for example, 480 frames at
            // 48000 Hz add 0.01.
            rc_audio_position = rc_audio_position + frames / output_rate_.load();
            rc_media_->position_changed(false);
        } else {
            rc_media_->recording_mismatch();
        }
    }

    // The cached controls are refreshed before gating, so one block uses one consistent set of
    // gains, pans and solos.
    read_block_controls();
    // Streaming solo and mute of the receive channels.
    {
        float* const silence = mixer_silence_buffer();
        const size_t count = std::min(block_rc_count_, rc_buffers.size());
        // Receive controls sit after the transmit ones in block_controls_. Unlike
        // apply_streaming_solo_mute, this gating uses the cached copies rather than the live
        // atomics.
        const block_controls_t* c = block_controls_.data() + block_tr_count_;
        const bool any_solo = block_any_rc_streaming_solo_;
        for (size_t i = 0; i < count; ++i)
            if (any_solo ? (!c[i].streaming_solo || c[i].streaming_muted) : c[i].streaming_muted) rc_buffers[i] = silence;
        rc_streaming_meter.update(rc_buffers.data(), static_cast<int32_t>(count), frames);
    }
    // mix_channels may scale rc_samples in place by each channel's gain. The per-channel outputs
    // copied below from rc_buffers therefore carry that gain.
    mix_channels(block);
    mix_master(frames);

    const int32_t outs = block->outputs != nullptr ? static_cast<int32_t>(block->num_outputs) : 0;
    // Every output is zeroed first, so outputs nothing is assigned to stay silent.
    for (int32_t o = 0; o < outs; ++o)
        if (block->outputs[o] != nullptr) zero(block->outputs[o], frames);
    // put copies rather than adds. When two sources name one output, the later one wins, in the
    // order master, receive channels, listenback.
    auto put = [&](int32_t o, const float* src) {
        if (o >= 0 && o < outs && block->outputs[o] != nullptr) copy(block->outputs[o], src, frames);
    };
    put(master_output_left, master_buffers_[0]);
    put(master_output_right, master_buffers_[1]);
    const size_t nrc = std::min(block_rc_count_, rc_buffers.size());
    for (size_t i = 0; i < nrc; ++i) put(block_controls_[block_tr_count_ + i].output, rc_buffers[i]);
    // An index of -2 means the bus is panned into the master pair by mix_master. Only a real
    // output index is copied directly here.
    if (listenback_on_output() && listenback_enabled.load(std::memory_order_relaxed) &&
        listenback_output_channel_left != -2) {
        put(listenback_output_channel_left, listenback_bus_.data());
        put(listenback_output_channel_right, listenback_bus_.data());
    }
}

void channels_mixer_t::read_block_controls() {
    // Both counts are capped at mixer_max_channels, so block_controls_ holds at most that many
    // transmit entries followed by receive entries.
    const size_t ntr = std::min(tr_channels.size(), static_cast<size_t>(mixer_max_channels));
    const size_t nrc = std::min(rc_channels.size(), static_cast<size_t>(mixer_max_channels));
    // Read before the fields: a store meanwhile makes the next block read again.
    const uint64_t generation = watched_generation.load(std::memory_order_acquire);
    // The cached controls are reused only when the watched generation, the lists' generation and
    // both counts are all unchanged. Any difference forces a full reread.
    if (block_controls_read_ && generation == block_controls_generation_ && lists_generation_ == block_controls_lists_ &&
        ntr == block_tr_count_ && nrc == block_rc_count_)
        return;
    bool any_mixer_solo = false, any_streaming_solo = false;
    auto read = [&](block_controls_t& c, const streaming_channel_t& ch) {
        // Volume is narrowed to float here, but pan is formed in double through pan_left and
        // pan_right.
        c.gain = static_cast<float>(ch.volume_val.load());
        const double p = ch.panner_val.load();
        c.left = pan_left(p);
        c.right = pan_right(p);
        c.mixer_solo = ch.mixer_solo.load();
        c.mixer_muted = ch.mixer_muted.load();
        any_mixer_solo = any_mixer_solo || c.mixer_solo;
    };
    for (size_t j = 0; j < ntr; ++j) read(block_controls_[j], *tr_channels[j]);
    for (size_t i = 0; i < nrc; ++i) {
        block_controls_t& c = block_controls_[ntr + i];
        const streaming_channel_t& ch = *rc_channels[i];
        read(c, ch);
        // Only receive entries carry an output index and streaming flags; transmit streaming
        // gating reads its flags live.
        c.output = ch.actual_output.load();
        c.streaming_solo = ch.streaming_solo.load();
        c.streaming_muted = ch.streaming_muted.load();
        any_streaming_solo = any_streaming_solo || c.streaming_solo;
    }
    block_tr_count_ = ntr;
    block_rc_count_ = nrc;
    block_any_mixer_solo_ = any_mixer_solo;
    block_any_rc_streaming_solo_ = any_streaming_solo;
    block_controls_generation_ = generation;
    block_controls_lists_ = lists_generation_;
    block_controls_read_ = true;
}

void channels_mixer_t::mix_channels(const ad_block_t* block) {
    const int32_t frames = block->num_frames;
    float* const silence = mixer_silence_buffer();
    const size_t ntr = std::min(block_tr_count_, mix_buffers_.size());
    // mix_buffers_ holds transmit entries first, then receive entries. Subtracting ntr is safe
    // because ntr was already clamped to the size.
    const size_t nrc = std::min(block_rc_count_, mix_buffers_.size() - ntr);
    const bool any_solo = block_any_mixer_solo_;

    // Transmit monitor, converted to this device's clock. The converter
    // cannot change while the channel lock is held shared.
    const std::shared_ptr<shared::resampler_t>& monitor = monitor_resampler_;
    // The monitor is used only once the converter holds enough input. Until then every transmit
    // entry is silence, and the gate below leaves it so.
    if (ntr > 0 && monitor && shared::resampler_has_enough_input(monitor)) {
        for (size_t j = 0; j < ntr; ++j) mix_buffers_[j] = monitor_samples_.data() + j * static_cast<size_t>(frames);
        const int32_t covered = std::min<int32_t>(monitor->channels(), static_cast<int32_t>(ntr));
        shared::resampler_block_t b{mix_buffers_.data(), static_cast<int32_t>(ntr), frames};
        // A negative pull count is treated as 0 frames received.
        const int32_t got = std::max(shared::resampler_pull(monitor, b, &block->output_time), 0);
        for (size_t j = 0; j < ntr; ++j) {
            // Channels beyond the converter's count are zeroed whole; a short pull has its tail
            // zeroed. For example, 256 frames with got = 200 zero the last 56 samples.
            if (static_cast<int32_t>(j) >= covered)
                zero(mix_buffers_[j], frames);
            else if (got < frames)
                zero(mix_buffers_[j] + got, frames - got);
        }
    } else {
        for (size_t j = 0; j < ntr; ++j) mix_buffers_[j] = silence;
    }

    auto mixer_gate = [&](size_t at) {
        const block_controls_t& c = block_controls_[at];
        if (any_solo ? (!c.mixer_solo || c.mixer_muted) : c.mixer_muted) mix_buffers_[at] = silence;
        // Gains go in place; the shared silence is never written.
        if (mix_buffers_[at] != silence && c.gain != 1.0f) shared::scale_samples(mix_buffers_[at], frames, c.gain);
    };
    for (size_t j = 0; j < ntr; ++j) mixer_gate(j);
    // The meter reads after gate and gain, so it shows what reaches the master mix.
    if (ntr > 0) tr_mixer_meter.update(mix_buffers_.data(), static_cast<int32_t>(ntr), frames);

    for (size_t i = 0; i < nrc; ++i) {
        // The mix reads rc_samples directly, not rc_buffers. Streaming solo and mute therefore do
        // not remove a receive channel from the master mix; only the mixer solo and mute do.
        mix_buffers_[ntr + i] = rc_samples.data() + i * static_cast<size_t>(frames);
        mixer_gate(ntr + i);
    }
    if (nrc > 0) rc_mixer_meter.update(mix_buffers_.data() + ntr, static_cast<int32_t>(nrc), frames);

    const float* lb = silence;
    // The volume scales listenback_bus_ in place. process_rc_output and mix_master read the bus
    // after this, so both see the scaled signal.
    if (!listenback_mute && listenback_enabled.load(std::memory_order_relaxed) && listenback_on_output()) {
        scale_in_double(listenback_bus_.data(), frames, listenback_volume);
        lb = listenback_bus_.data();
    }
    // When listenback is muted, disabled or on another device, this meter shows silence.
    listenback_out_meter.update(&lb, 1, frames);
}

void channels_mixer_t::mix_master(int32_t frames) {
    float* left = master_buffers_[0];
    float* right = master_buffers_[1];
    // The master pair is zeroed every block, so a muted master sends silence and its meter reads
    // zero.
    zero(left, frames);
    zero(right, frames);
    if (!master_mute) {
        float* const silence = mixer_silence_buffer();
        const size_t total = std::min(mix_buffers_.size(), block_tr_count_ + block_rc_count_);
        const float* xs[4];
        float gl[4], gr[4];
        int32_t pending = 0;
        for (size_t k = 0; k < total; ++k) {
            const float* x = mix_buffers_[k];
            // Silenced channels are skipped before batching, so they cost nothing and each batch
            // of four holds only live channels.
            if (x == silence) continue;
            xs[pending] = x;
            gl[pending] = block_controls_[k].left;
            gr[pending] = block_controls_[k].right;
            // For example, six live channels flush one batch of four here. The other two go
            // through the final call below as two single-channel passes.
            if (++pending == 4) {
                mix_into(left, right, xs, gl, gr, pending, frames);
                pending = 0;
            }
        }
        if (pending > 0) mix_into(left, right, xs, gl, gr, pending, frames);
        if (!listenback_mute && listenback_enabled.load(std::memory_order_relaxed) && listenback_on_output() &&
            listenback_output_channel_left == -2) {
            // With listenback_output_channel_left at -2, the bus is panned into the master pair
            // with its own pan, then master pan and volume apply to it as well.
            const double p = listenback_panner;
            const float bus_left = pan_left(p);
            const float bus_right = pan_right(p);
            const float* bus = listenback_bus_.data();
            mix_into(left, right, &bus, &bus_left, &bus_right, 1, frames);
        }
        const double w = master_panner;
        const double v = master_volume;
        // Master gain is folded into one factor per side. For example, pan 0.2 and volume 0.5 give
        // left 0.8 × 0.5 = 0.4 and right 1 × 0.5 = 0.5.
        shared::scale_samples(left, frames, static_cast<float>(std::min(1.0 - w, 1.0) * v));
        shared::scale_samples(right, frames, static_cast<float>(std::min(1.0 + w, 1.0) * v));
    }
    master_meter.update(master_buffers_.data(), 2, frames);
}

void channels_mixer_t::process_listenback(const ad_block_t* block) {
    if (block == nullptr) return;
    // Like talkback send, an oversized block is clipped rather than rejected.
    const int32_t frames = std::min(block->num_frames, mixer_max_block_frames);
    if (frames <= 0) return;
    float* scratch = talkback_scratch_.data();
    float* bus = listenback_bus_.data();
    zero(scratch, frames);
    {
        std::shared_lock<std::shared_mutex> lock(talkback_lock_);
        // talkback_lock_ is held shared, so connect and disconnect cannot change the links while
        // they are pulled.
        if (own_talkback_) {
            own_talkback_->pull_audio(&scratch, 1, frames);
            // The bus is the own link's audio plus the sum of every connection's audio. Without an
            // own link, the bus starts from zero.
            copy(bus, scratch, frames);
        } else {
            zero(bus, frames);
        }
        for (const auto& e : talkback_connections_) {
            if (!e.second) continue;
            e.second->pull_audio(&scratch, 1, frames);
            add_into(bus, scratch, frames);
        }
    }
    const float* b = bus;
    // The meter reads the bus before listenback_volume, which mix_channels applies only on the
    // output device.
    listenback_meter.update(&b, 1, frames);
    if (!listenback_on_output() && listenback_enabled.load(std::memory_order_relaxed)) {
        const int32_t outs = block->outputs != nullptr ? static_cast<int32_t>(block->num_outputs) : 0;
        // Here listenback is on a separate device. Both chosen outputs get the same mono bus,
        // unscaled by listenback_volume, and out-of-range or -1 indexes are skipped.
        for (int32_t o : {listenback_output_channel_left.load(), listenback_output_channel_right.load()})
            if (o >= 0 && o < outs && block->outputs[o] != nullptr) copy(block->outputs[o], bus, frames);
    }
}

void channels_mixer_t::process_rc_audio_file(int32_t frames) {
    std::shared_lock<std::shared_mutex> lock(mixer_lock);
    process_rc_audio_file_unlocked(frames);
}

void channels_mixer_t::process_rc_audio_file_unlocked(int32_t frames) {
    // Receive-side file playback fills the receive channels in place of the sessions.
    if (frames <= 0 || !block_fits(frames, block_capacity_.load(), "channels_mixer_t::process_rc_audio_file")) return;
    const size_t nrc = rc_channels.size();
    for (size_t i = 0; i < nrc; ++i) {
        float* p = rc_samples.data() + i * static_cast<size_t>(frames);
        // Every channel starts zeroed, so with no player loaded the block carries silence.
        zero(p, frames);
        rc_buffers[i] = p;
    }
    // A count of 0 keeps the recorder's channel check in process_rc_output from recording file
    // playback unless the recorder has no channels.
    rc_record_count_ = 0;
    if (rc_media_ == nullptr || !rc_media_->player_loaded()) return;
    rc_media_->player_read(rc_buffers.data(), frames, static_cast<int32_t>(nrc));
    rc_audio_position = rc_media_->player_position();
    // At the end, the player is rewound to 0. With rc_audio_repeat set, the next block plays from
    // the start again; otherwise playback_ended is reported.
    if (rc_media_->player_at_end()) {
        rc_media_->player_seek(0.0);
        rc_audio_position = 0.0;
        if (!rc_audio_repeat) rc_media_->playback_ended();
    }
    rc_media_->position_changed(false);
}
