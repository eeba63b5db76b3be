// The channel mixer: the one object between the audio devices and the two
// session processors.
//
// It owns the transmit channel list (tab 0, what is streamed) and the receive
// channel list (tab 1, what is heard), the per-block sample memory of both,
// the master and listenback buses, the selected devices, the talkback
// connections and the eight level stores that the meter views read.
//
// Made once by `main` after both processors and before the GUI controller;
// `main` stops its devices after the message loop and releases it last.
// The processors and the GUI controller are reached through the interfaces
// of mixer/mixer_links.h, the talkback connections through tb_encoder_it and
// the receive-side recorder and player through rc_media_it.
//
// Locks:
// - `mixer_lock` (std::shared_mutex) guards both channel lists and all sample
//   memory. Audio threads and GUI-thread readers take it shared; only the
//   operations that add or remove channels, or resize the block memory, take
//   it exclusively, briefly. Never take it shared twice on one thread: every
//   audio-path entry point that locks has an `_unlocked` twin for callers
//   that hold it already.
// - `talkback_lock` guards the talkback connections: shared on the audio
//   threads while they walk them, exclusive to connect and disconnect.
// - `monitor_resampler_mutex` only while the monitor converter's pointer is
//   copied (GUI thread) or replaced. It is replaced with `mixer_lock` held
//   exclusively too, so the audio paths, which hold that lock shared, use it
//   without a copy and never release the last reference.
// Solo, mute, volume, pan, inputs and outputs are relaxed atomics written by
// the GUI thread without any lock; a block may see a change between two of
// its channels and nothing more.
//
// Audio paths (process_tr_input, process_talkback_send, process_rc_output,
// process_listenback, process_rc_audio_file) allocate nothing: the block
// memory is sized on the GUI thread for the largest block the devices were
// set to (at most 16,384 frames). A block larger than that is not mixed: its
// transmit channels are silent and its outputs stay as the device zeroed
// them (logged once per process).
//
// Failures: none are thrown; operations clamp or ignore what is out of range
// and say so in their comment.
#pragma once

#include <array>
#include <functional>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "devices/ad_types.h"
#include "meters/meter_data_provider.h"
#include "meters/meter_store.h"
#include "mixer/mixer_links.h"
#include "mixer/relaxed.h"
#include "mixer/streaming_channel.h"
#include "mixer/tb_link.h"

namespace shared {
class resampler_t;
}
class rc_media_it;
class rc_audio_media_t;
class rc_waveform_store_it;
class wv_data_source_it;

// The largest block the mixer handles, in frames.
inline constexpr int32_t mixer_max_block_frames = 16384;
// At most this many channels in each list.
inline constexpr int32_t mixer_max_channels = 128;

// 16,384 zero floats shared by the whole program: the stand-in for every
// muted or missing channel. Never written.
float* mixer_silence_buffer() noexcept;

// Meter sources of `get_meter_data`.
enum mixer_meter_kind_e : int32_t {
    mmk_tr_streaming = 0,
    mmk_tr_mixer = 1,
    mmk_rc_streaming = 2,
    mmk_rc_mixer = 3,
    mmk_master = 4,
    mmk_master_loudest = 5,
    mmk_talkback = 6,
    mmk_listenback = 7,
    mmk_listenback_out = 8,
};

// The meter floor and ceiling: -72 dB and +12 dB as linear amplitudes.
float mixer_meter_floor() noexcept;
float mixer_meter_ceiling() noexcept;

class channels_mixer_t : public metal_meter_data_provider_it, public audio_device_change_it {
public:
    using channel_ptr_t = std::shared_ptr<streaming_channel_t>;

    // GUI thread. Registers itself with both processors (`set_mixer`). The devices come from the process's
    // device manager (`adm_instance`), or from `devices` (tests; an empty
    // manager: no devices); the mixer subscribes to its notices.
    channels_mixer_t(mixer_tr_processor_it& transmitter, mixer_rc_processor_it& receiver);
    channels_mixer_t(mixer_tr_processor_it& transmitter, mixer_rc_processor_it& receiver,
                     std::shared_ptr<adm_cx_t> devices);
    // GUI thread. Expects the devices stopped (`main` stops them first) and
    // stops them again when not. Touches neither processor: `main` releases
    // them before the mixer.
    ~channels_mixer_t() override;
    channels_mixer_t(const channels_mixer_t&) = delete;
    channels_mixer_t& operator=(const channels_mixer_t&) = delete;

    // ---- GUI controller and receive-side media (GUI thread) ----

    // The GUI controller (null: none). Set by its constructor, cleared by its
    // destructor. Every notification is skipped while null.
    void set_gui(mixer_gui_it* gui) noexcept { gui_.store(gui, std::memory_order_release); }
    mixer_gui_it* gui() const noexcept { return gui_.load(std::memory_order_acquire); }
    // The receive-side recorder and player (null: none). Set while audio is
    // stopped or with `mixer_lock` held exclusively.
    void set_rc_media(rc_media_it* media);

    // ---- receive-side recording and file playback (GUI thread; see
    // mixer/rc_audio_media.h, which does the work) ----

    // Stops a running recording, else starts one in `folder`.
    void toggle_rc_audio_recording(const std::string& folder);
    // Records every receive channel into a new 32-bit float WAV in `folder`
    // (made when missing), named after the lowest joined session.
    void start_recording_audio_file(const std::string& folder);
    // Finishes the recording and opens it for playback.
    void stop_rc_audio_recording();
    void toggle_rc_audio_playback();
    void start_rc_audio_playback();
    void stop_rc_audio_playback();
    void set_rc_audio_repeat_mode(bool on);
    // Seeks the opened file to `fraction` of its length; ignored while recording.
    void seek_rc_audio_file(double fraction);
    // The previous (-1) or next (+1) recording of the folder, wrapping.
    void step_rc_audio_file(int32_t direction);
    // Sends the time display when the second changed (or `force`).
    void update_rc_audio_time(bool force);
    // The waveform the receive-side view shows; may be null.
    std::shared_ptr<wv_data_source_it> get_rc_waveform_source();
    // The waveform store (null: none). Set before audio starts.
    void set_rc_waveform_store(rc_waveform_store_it* store);
    rc_audio_media_t& rc_audio_media() noexcept { return *rc_audio_media_; }

    // ---- channel lists (GUI thread) ----

    // Appends n transmit channels, at most 128 in all; beyond that the
    // transmit tab shows "Channel limit reached. ..." once per call.
    void add_tr_channels(int32_t n);
    // Removes the listed transmit channels (JSON array of indexes; others and
    // non-numbers are ignored). While streaming, asks first; No changes
    // nothing. An emptied list gets "Channel 1" back.
    void remove_tr_channels(const nlohmann::json& indexes);
    // count > 0 appends count receive channels of the session after its last
    // one (or at the end); count < 0 removes -count of them; 0 nothing.
    void add_rc_channels(int32_t count, uint32_t session_id);
    // Removes the session's last receive channel, when it has one.
    void remove_rc_channel_of_session(uint32_t session_id);
    // Index of the session's last (first) receive channel, -1 when none.
    // Caller holds `mixer_lock` (either way) or is the GUI thread.
    int32_t last_rc_channel_of_session(uint32_t session_id) const;
    int32_t first_rc_channel_of_session(uint32_t session_id) const;
    // The session's receive channels: under the shared lock, or without it
    // for callers that hold it already.
    int32_t count_rc_channels_of_session(uint32_t session_id) const;
    int32_t count_rc_channels_of_session_unlocked(uint32_t session_id) const;
    // The lowest device channel 0 ... count-1 no channel of the tab uses
    // (`actual_input` of tab 0, `actual_output` of tab 1). When all are used:
    // the list's size for tab 0, -1 for tab 1; for tab 1 a master or
    // listenback output gives -1; count <= 0 gives the list's size.
    // Caller holds `mixer_lock` or is the GUI thread.
    int32_t first_free_channel(int32_t tab, int32_t count) const;
    // The number of channels of a tab (1 receive, else transmit): under the
    // shared lock, or without it for callers that hold it already.
    int32_t channel_count(int32_t tab) const;
    int32_t channel_count_unlocked(int32_t tab) const;
    // Streamed channel count: recomputes every transmit channel's actual
    // input, disables those beyond the transmitter's limit, renames the
    // stream "Channels 1-n" and refreshes the page.
    void apply_tr_stream_channel_count();
    // The actual input (output) of a channel from its assigned one and the
    // current devices and players.
    void update_tr_channel_actual_input(streaming_channel_t& ch);
    void update_rc_channel_actual_output(streaming_channel_t& ch);
    // The channel at an index of a tab, null outside the list (shared lock).
    channel_ptr_t get_channel(int32_t tab, int32_t index) const;

    // ---- devices as the audio paths see them (GUI thread) ----

    // Re-reads rates, channel counts and identities of the selected devices
    // into what the audio paths read, sizes the level stores and the block
    // memory and rebuilds the monitor converter. Called after every device
    // change, with audio stopped.
    void refresh_device_state();
    double get_output_sample_rate() const noexcept { return output_rate_.load(); }
    // Any thread (the receiver's audio callback): the identities of the
    // output and listenback devices the audio paths use, compared with a
    // block's device; null when none.
    const ad_cx_t* output_device_id() const noexcept { return output_id_.load(std::memory_order_relaxed); }
    const ad_cx_t* listenback_device_id() const noexcept { return listenback_id_.load(std::memory_order_relaxed); }
    // Any thread: the output device's rate while audio runs with an output
    // device; 0 otherwise (no stand-in rate).
    double running_output_sample_rate() const noexcept {
        return running.load() && output_device_id() != nullptr ? output_rate_.load() : 0.0;
    }
    double get_input_sample_rate() const noexcept { return input_rate_.load(); }
    // Rebuilds the transmit monitor converter from the input to the output
    // device (none unless both are selected and available). Takes
    // `mixer_lock` exclusively for the swap: never call it holding that lock.
    void rebuild_monitor_resampler();
    // GUI thread: a copy of the converter's pointer (null: none).
    std::shared_ptr<shared::resampler_t> get_monitor_resampler() const;
    // Frames of block memory per channel (the largest block size the devices
    // were set to).
    int32_t block_capacity() const noexcept { return block_capacity_.load(); }

    // ---- audio paths ----

    // Input device's audio thread: points `tr_buffers` at each transmit
    // channel's source (the device's input buffers and the players' own,
    // read in place: nobody writes through `tr_buffers`), feeds the monitor
    // converter and applies streaming solo and mute. The caller then sends
    // `tr_buffers` before the block's call returns (valid until then, and
    // until it releases the lock it held).
    void process_tr_input(const ad_block_t* block);
    void process_tr_input_unlocked(const ad_block_t* block);
    // Talkback device's audio thread: meters the talkback input channel and
    // hands it (or silence while talkback is off) to every connection.
    void process_talkback_send(const ad_block_t* block);
    // Output device's audio thread, `mixer_lock` held shared by the caller:
    // points `rc_buffers` and `rc_record_buffers` at the receive channels'
    // memory for `frames` and zeroes it, unless `zero_fill` is false: the
    // caller then writes every sample of every receive channel itself. False
    // (nothing prepared) when the block is larger than the block memory.
    bool prepare_rc_block_unlocked(int32_t frames, bool zero_fill = true);
    // Output device's audio thread: records, mixes and writes the outputs.
    void process_rc_output(const ad_block_t* block);
    void process_rc_output_unlocked(const ad_block_t* block);
    // Listenback bus from the talkback connections; on a separate listenback
    // device also written to its outputs. Takes no channel lock.
    void process_listenback(const ad_block_t* block);
    // Plays the receive-side file into the receive channels.
    void process_rc_audio_file(int32_t frames);
    void process_rc_audio_file_unlocked(int32_t frames);

    // Streaming solo and mute on one list's pointers, then its streaming
    // level store. Audio thread, `mixer_lock` held shared.
    void apply_streaming_solo_mute(int32_t tab, int32_t frames);

    // ---- talkback connections ----

    // The connection of a session (0: the own session), null when none.
    std::shared_ptr<tb_encoder_it> get_talkback_connection(uint32_t session_id) const;
    // GUI thread: installs (or, with null, removes) a connection. The
    // replaced one is released after the lock.
    void set_talkback_connection(uint32_t session_id, std::shared_ptr<tb_encoder_it> connection);
    // The keys of the received sessions' connections, ascending.
    std::vector<uint32_t> talkback_session_ids() const;
    // Any thread but the audio threads: connected when a connection has both
    // legs up, else connecting when one is being made, else not connected.
    talkback_link_e talkback_link_state() const;
    // The same with, while none is connected, the problem the first
    // connection reports that has one (the own one first, then by session
    // id).
    talkback_link_t talkback_link() const;

    // ---- meters ----

    // Any thread (meter views): in dB, -72 ... +12, for every kind 0 ... 8.
    void get_meter_data(std::vector<float>& out, int32_t kind, bool peak) override;
    // The store of a kind (5 is the master's); null for unknown kinds.
    meter_store_t* meter_store(int32_t kind) noexcept;

    // ---- device notices (any thread) ----
    void audio_device_list_changed(const std::shared_ptr<adm_cx_t>& adm) override;
    void audio_device_changed(const std::shared_ptr<adm_cx_t>& adm, const std::shared_ptr<ad_cx_t>& device,
                              unsigned what) override;

    // Starts the configured devices when audio is not running; logs
    // "======== PLAYBACK STARTED ========". Does nothing while audio runs.
    void start_audio();
    // Stops the devices when audio is running; logs
    // "======== PLAYBACK STOPPED ========". Does nothing while nothing runs.
    void stop_audio();

    // ---- devices (GUI thread unless said) ----

    // Chooses and applies one block size for the input and output devices
    // from `requested`; audio is stopped.
    void negotiate_devices_bs(int32_t requested);
    // Device selection; id 0 is none; an unknown id counts as none. Each
    // stops and restarts audio when it changes a device.
    void set_input_device(int32_t id);
    void set_output_device(int32_t id);
    void set_talkback_device(int32_t id, int32_t input_index);
    void set_listenback_device(int32_t id, int32_t left, int32_t right);
    void select_default_devices();
    // A rate of 0 (or no device) changes nothing.
    void set_input_sample_rate(double rate);
    void set_output_sample_rate(double rate);
    // Nothing when equal to `buffer_size`; else stop, negotiate, start.
    void set_buffer_size(int32_t frames);
    // Probes every driver device again; starts the page's scan when the
    // settings view is open.
    void rescan_devices();
    // `ad_device_id` of the selected input (output) device, 0 none.
    int32_t get_device_id(bool input) const;
    int32_t get_talkback_listenback_device_id(bool talkback) const;
    std::string get_device_name(bool input) const;  // "None" when none
    double get_listenback_sample_rate() const;       // 48000 when none
    // The id of the first input (output) device whose uid (name) is `text`
    // byte for byte, 0 when none.
    int32_t find_device_id_by_uid(const std::string& text, bool input) const;
    int32_t find_device_id_by_name(const std::string& text, bool input) const;
    // The mixer's device manager (empty: no devices).
    const std::shared_ptr<adm_cx_t>& device_manager() const { return devices_; }
    // The negotiated sizes (or the one size chosen without a common one).
    std::vector<int32_t> common_buffer_sizes;

    // ---- page lists (GUI thread; JSON popup entries) ----

    nlohmann::json make_device_list_json(bool input) const;
    nlohmann::json make_buffer_size_list_json() const;
    nlohmann::json make_sample_rate_list_json(const std::shared_ptr<ad_cx_t>& device) const;
    nlohmann::json make_tr_input_list_json() const;
    nlohmann::json make_master_output_list_json() const;
    nlohmann::json make_rc_output_list_json(bool with_master) const;
    // One object per channel (null for an empty tab).
    nlohmann::json make_channels_list_json(int32_t tab) const;
    nlohmann::json make_channel_labels_json(int32_t tab) const;
    std::vector<std::pair<std::string, int32_t>> get_channel_labels(int32_t tab) const;
    int32_t get_listenback_output_channel(int32_t side) const;  // other sides: 0
    double get_master_volume_db() const;
    double get_listenback_volume_db() const;

    // ---- page controls (GUI thread) ----

    void set_master_output(int32_t left);
    void set_listenback_output(int32_t output);
    double set_master_volume_db(double db);
    double set_listenback_volume_db(double db);
    void set_channel_volume_db(int32_t tab, const std::string& control, int32_t index, float db);
    void set_channel_panner(int32_t tab, const std::string& control, int32_t index, float pan);
    void set_channel_mixer_mute(int32_t tab, const std::string& control, int32_t index, bool on);
    void set_channel_streaming_mute(int32_t tab, const std::string& control, int32_t index, bool on);
    void set_channel_mixer_solo(int32_t tab, const std::string& control, int32_t index, bool on, bool multi);
    void set_channel_streaming_solo(int32_t tab, const std::string& control, int32_t index, bool on, bool multi);
    void set_channel_label(int32_t tab, int32_t index, const std::string& label);
    void set_tr_channel_input(int32_t index, int32_t code);
    void assign_tr_inputs_from(int32_t first, int32_t code);
    void set_all_tr_inputs(int32_t code);
    void set_rc_channel_output(int32_t index, int32_t output);
    void route_rc_outputs(int32_t index, int32_t output);
    void assign_rc_outputs_from(int32_t first, int32_t output);
    // Takes device output `output` from whoever holds it (receive channels,
    // the master pair, the listenback outputs on the output device).
    void release_output(int32_t output);
    void reset_channel_names();
    void set_rc_channel_labels(uint32_t session_id, const std::vector<std::pair<std::string, int32_t>>& labels);
    void refresh_rc_session_numbers();

    // ---- settings (GUI thread) ----

    // Sets the mixer's keys in `settings` (null becomes an object).
    void write_settings(nlohmann::json& settings) const;
    // Applies the mixer's keys; a key of the wrong type or out of range is
    // skipped with a log line and the rest are still read. Ends with audio
    // started.
    void read_settings(const nlohmann::json& settings);

    // ---- talkback links (GUI thread) ----

    // How a connection of a session is made (the talkback floor's factory);
    // none: no connections are made.
    void set_talkback_factory(std::function<std::shared_ptr<tb_encoder_it>(uint32_t)> factory);
    // The revalidation timer (the default is a ui_timer_t).
    void set_talkback_timer(std::unique_ptr<mixer_timer_it> timer);
    void talkback_connect(uint32_t session_id);
    void talkback_disconnect(uint32_t session_id);
    void talkback_revalidate_all_connections();
    void update_talkback_formats();
    struct tb_format_t {
        double rate = 48000.0;
        int32_t frames = 512;
    };
    tb_format_t get_talkback_format();
    tb_format_t get_listenback_format();

    // ---- state (see each field; GUI thread writes unless said) ----

    relaxed_tt<bool> master_mute{false};
    relaxed_tt<bool> listenback_mute{false};
    std::atomic<bool> running{false};
    std::atomic<bool> talkback_enabled{false};
    std::atomic<bool> listenback_enabled{true};
    std::atomic<bool> talkback_latch{true};

    relaxed_tt<int32_t> master_output_left{-1};
    relaxed_tt<int32_t> master_output_right{-1};
    int32_t buffer_size = 512;
    bool buffer_size_mismatch = false;
    int32_t input_bs_retries = 3;
    int32_t output_bs_retries = 3;
    relaxed_tt<bool> rc_audio_repeat{false};
    relaxed_tt<bool> rc_audio_playing{false};
    relaxed_tt<bool> rc_audio_recording{false};
    std::atomic<int32_t> input_channel_count{0};
    std::atomic<int32_t> output_channel_count{0};
    std::atomic<int32_t> input_buffer_size{512};
    std::atomic<int32_t> output_buffer_size{512};
    relaxed_tt<int32_t> listenback_output_channel_left{-1};  // -2: into the master
    relaxed_tt<int32_t> listenback_output_channel_right{-1};
    relaxed_tt<int32_t> talkback_input_channel_index{-1};
    relaxed_tt<double> master_volume{1.0};
    relaxed_tt<double> master_panner{0.0};
    relaxed_tt<double> listenback_volume{1.0};
    relaxed_tt<double> listenback_panner{0.0};
    relaxed_tt<double> rc_audio_position{0.0};  // audio thread writes while playing or recording

    // Selected devices; change only while audio is stopped, followed by
    // `refresh_device_state`.
    std::shared_ptr<ad_cx_t> input_device, output_device, talkback_device, listenback_device;

    // Both lists and the block memory: change under `mixer_lock` exclusive.
    mutable std::shared_mutex mixer_lock;
    std::vector<channel_ptr_t> rc_channels;
    std::vector<channel_ptr_t> tr_channels;
    std::vector<float> rc_samples;
    std::vector<float*> rc_buffers;         // after streaming solo/mute
    std::vector<float*> rc_record_buffers;  // before it: what is recorded
    std::vector<float> tr_samples;
    std::vector<float*> tr_buffers;         // what is streamed

    // The eight level stores.
    meter_store_t talkback_meter, listenback_meter, rc_streaming_meter, rc_mixer_meter, tr_streaming_meter,
        tr_mixer_meter, master_meter, listenback_out_meter;

protected:
    mixer_tr_processor_it& tr_processor;
    mixer_rc_processor_it& rc_processor;

private:
    void handle_device_change(const std::shared_ptr<ad_cx_t>& device, unsigned what);
    void handle_device_list_change();
    // `set_input_device` and `set_output_device` without their check for an
    // unchanged id: a device that left the list is let go by these.
    void apply_input_device(int32_t id);
    void apply_output_device(int32_t id);
    void prepare_side_device(const std::shared_ptr<ad_cx_t>& device);
    // Runs `work` on the GUI thread unless the mixer is gone by then.
    void on_gui_thread(std::function<void()> work);
    // The device manager's device of `id` (empty for 0 or an id it does not
    // hold): never a handle kept from before a list that missed its driver.
    std::shared_ptr<ad_cx_t> device_by_id(int32_t id) const;
    // Clears the master pair when the output device has no room for it;
    // whether it did. A device that cannot tell its outputs yet keeps it.
    bool fit_master_outputs();
    void notify_output_popups(int32_t index, int32_t output);
    bool talkback_needed() const;
    void resize_master(int32_t channels);
    // The block memory of both lists. Made on the GUI thread without any
    // lock, for the list sizes and the capacity the lists will have; then
    // swapped in with `mixer_lock` held exclusively, which also sizes the
    // lists' level stores. The old memory comes back in `m` and is released
    // after the lock, so the audio threads never wait for an allocation.
    struct block_memory_t {
        std::vector<float> tr_samples, rc_samples, monitor_samples;
        std::vector<float*> tr_buffers, rc_buffers, rc_record_buffers, mix_buffers;
    };
    static block_memory_t make_block_memory(size_t ntr, size_t nrc, int32_t capacity);
    void install_block_memory(block_memory_t& m);
    int32_t wanted_block_capacity() const;
    const std::vector<channel_ptr_t>& list_of(int32_t tab) const { return tab == 1 ? rc_channels : tr_channels; }
    void show_channel_limit_message();
    void after_tr_list_change();
    // One channel's controls as one receive block uses them, copied from the
    // channel once at the block's start (output thread).
    struct block_controls_t {
        float gain = 1.0f;   // volume
        float left = 1.0f;   // pan gains
        float right = 1.0f;
        int32_t output = -1;  // actual_output (receive channels)
        bool mixer_solo = false, mixer_muted = false, streaming_solo = false, streaming_muted = false;
    };
    // Output thread, `mixer_lock` held shared: fills `block_controls_` from
    // both lists (transmit channels first, as `mix_buffers_`) when a list or
    // a watched field changed since the last fill; else touches no channel.
    void read_block_controls();
    void mix_channels(const ad_block_t* block);
    void mix_master(int32_t frames);
    bool listenback_on_output() const noexcept;
    static double device_rate_or_default(const std::shared_ptr<ad_cx_t>& device);

    std::atomic<mixer_gui_it*> gui_{nullptr};
    rc_media_it* rc_media_ = nullptr;
    friend class rc_audio_media_t;  // reads the joined sessions from rc_processor
    std::unique_ptr<rc_audio_media_t> rc_audio_media_;

    // What the audio paths know of the devices (set by refresh_device_state).
    std::atomic<const ad_cx_t*> output_id_{nullptr};
    std::atomic<const ad_cx_t*> listenback_id_{nullptr};
    relaxed_tt<double> input_rate_{48000.0};
    relaxed_tt<double> output_rate_{48000.0};
    relaxed_tt<int32_t> block_capacity_{512};

    std::array<float, mixer_max_block_frames> talkback_scratch_{};
    std::array<float, mixer_max_block_frames> listenback_bus_{};
    std::vector<float> monitor_samples_;
    std::vector<float*> mix_buffers_;  // transmit channels, then receive channels
    // What the receive block reads of the channels, in one contiguous array
    // in the order of `mix_buffers_`, instead of each channel object several
    // times a block; written only by the output thread.
    std::array<block_controls_t, 2 * mixer_max_channels> block_controls_{};
    size_t block_tr_count_ = 0, block_rc_count_ = 0;
    bool block_any_mixer_solo_ = false, block_any_rc_streaming_solo_ = false;
    bool block_controls_read_ = false;
    uint64_t block_controls_generation_ = 0;  // `watched_generation` when filled
    uint64_t block_controls_lists_ = 0;       // `lists_generation_` when filled
    // Moved forward by every install of block memory, which every change of
    // a list makes (`mixer_lock` held exclusively).
    uint64_t lists_generation_ = 0;
    std::vector<float> master_samples_;
    std::vector<float*> master_buffers_;
    int32_t rc_record_count_ = 0;      // valid entries of rc_record_buffers this block

    // Replaced with `mixer_lock` held exclusively and the mutex held; the
    // audio paths read it under the shared lock alone, without a copy.
    std::shared_ptr<shared::resampler_t> monitor_resampler_;
    mutable std::mutex monitor_resampler_mutex_;

    std::shared_ptr<tb_encoder_it> own_talkback_;
    std::map<uint32_t, std::shared_ptr<tb_encoder_it>> talkback_connections_;
    mutable std::shared_mutex talkback_lock_;

    std::mutex device_mutex_;

    std::shared_ptr<adm_cx_t> devices_;
    std::function<std::shared_ptr<tb_encoder_it>(uint32_t)> talkback_factory_;
    std::unique_ptr<mixer_timer_it> talkback_timer_;
    std::shared_ptr<int> life_ = std::make_shared<int>(0);  // posted work checks it is still alive
};
