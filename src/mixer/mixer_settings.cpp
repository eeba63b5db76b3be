// The mixer's keys in the GUI controller's settings file. GUI thread only.
#include <cmath>

#include "devices/frontend/audio_devices.h"
#include "foundation/logger.h"
#include "mixer/channels_mixer.h"

using nlohmann::json;

namespace {

// Every skip by the readers below goes through here, as one error line naming the key and the
// reason; the caller then returns its fallback.
void log_skipped(const char* key, const char* why) {
    lgr_error(lgr_area_audio, "channels_mixer_t::read_settings - %s: %s, skipped", key, why);
}

// The value of `key` when present, of the right type and accepted by `ok`;
// otherwise `fallback` (a present but bad value is logged).
bool read_bool(const json& s, const char* key, bool fallback) {
    auto it = s.find(key);
    if (it == s.end()) return fallback;
    if (!it->is_boolean()) {
        log_skipped(key, "not a boolean");
        return fallback;
    }
    return it->get<bool>();
}

// Same pattern as read_bool, for integers in the inclusive range [lo, hi]. A floating-point value
// such as 3.0 fails is_number_integer and is rejected, not rounded.
int32_t read_int(const json& s, const char* key, int32_t fallback, int64_t lo, int64_t hi) {
    auto it = s.find(key);
    if (it == s.end()) return fallback;
    if (!it->is_number_integer()) {
        log_skipped(key, "not an integer");
        return fallback;
    }
    // An unsigned value above INT64_MAX is clamped to INT64_MAX, so it cannot wrap to a negative
    // number and slip past a negative lo. The range test then rejects it for any hi below
    // INT64_MAX.
    const int64_t v = it->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX))
                                               : it->get<int64_t>();
    if (v < lo || v > hi) {
        log_skipped(key, "out of range");
        return fallback;
    }
    // When [lo, hi] lies inside int32_t, the range test has already ensured the narrowing keeps
    // the value.
    return static_cast<int32_t>(v);
}

// Accepts integer and floating-point JSON numbers alike, both read as double.
double read_number(const json& s, const char* key, double fallback, double lo, double hi) {
    auto it = s.find(key);
    if (it == s.end()) return fallback;
    if (!it->is_number()) {
        log_skipped(key, "not a number");
        return fallback;
    }
    const double v = it->get<double>();
    // Written as a negated conjunction so that a NaN, which fails every comparison, is rejected as
    // out of range too.
    if (!(v >= lo && v <= hi)) {
        log_skipped(key, "out of range");
        return fallback;
    }
    return v;
}

// Only a missing or non-string key gives the fallback; any string is returned as it is.
std::string read_text(const json& s, const char* key, const std::string& fallback) {
    auto it = s.find(key);
    if (it == s.end()) return fallback;
    if (!it->is_string()) {
        log_skipped(key, "not a text");
        return fallback;
    }
    return it->get<std::string>();
}

// A device key: present and an object (a bad one is logged and counts as
// missing).
const json* device_key(const json& s, const char* key) {
    auto it = s.find(key);
    if (it == s.end()) return nullptr;
    if (!it->is_object()) {
        log_skipped(key, "not an object");
        return nullptr;
    }
    // The pointer refers into s, so it is valid only while s lives unchanged; read_settings uses
    // it within the same call.
    return &*it;
}

// The symmetric bound applies to every dB value read_settings accepts: the master and listenback
// volumes and each channel's volume_val.
constexpr double max_db = 200.0;  // gains beyond +-200 dB are not settings anyone made

}  // namespace

// Overwrites only the mixer's keys, so other keys in s survive; a non-object s is first replaced
// by an empty object. Volumes are saved in dB and read_settings converts them back.
void channels_mixer_t::write_settings(json& s) const {
    if (!s.is_object()) s = json::object();
    s["master_mute"] = master_mute.load();
    s["listenback_mute"] = listenback_mute.load();
    s["buffer_size"] = buffer_size;
    // The linear gain becomes dB: 1.0 is written as 0 dB, and 0.1 as -20 dB.
    s["master_volume"] = 20.0 * std::log10(master_volume.load());
    s["master_panner"] = master_panner.load();
    s["listenback_volume"] = 20.0 * std::log10(listenback_volume.load());
    s["listenback_panner"] = listenback_panner.load();
    s["master_output_left"] = master_output_left.load();
    // A null list is saved as an empty array. read_settings treats that as a present list, so it
    // clears the channels rather than creating its default channel.
    json list = make_channels_list_json(0);
    s["tr_channels_list"] = list.is_null() ? json::array() : std::move(list);
    s["talkback_input_channel_index"] = talkback_input_channel_index.load();
    s["listenback_output_channel_left"] = listenback_output_channel_left.load();
    s["listenback_output_channel_right"] = listenback_output_channel_right.load();
    auto device = [](const std::shared_ptr<ad_cx_t>& d) {
        return json{{"device_uid", ad_instance_uid(d)}, {"device_name", ad_name(d)}};
    };
    // A side without a device whose saved device was not found at start
    // keeps that entry (and the listenback its outputs).
    auto side = [&](const char* key, const std::shared_ptr<ad_cx_t>& d, device_side_e which) {
        // With neither a device nor a kept entry, the key is left as it already was in s.
        if (d)
            s[key] = device(d);
        else if (!unfound_devices_[which].is_null())
            s[key] = unfound_devices_[which];
    };
    side("input_device", input_device, side_input);
    side("output_device", output_device, side_output);
    side("talkback_device", talkback_device, side_talkback);
    side("listenback_device", listenback_device, side_listenback);
    // This applies only when the listenback entry was kept: the channel values written above are
    // replaced by those read with that entry at start, so the pair stays with its device entry.
    if (!listenback_device && !unfound_devices_[side_listenback].is_null()) {
        s["listenback_output_channel_left"] = unfound_listenback_left_;
        s["listenback_output_channel_right"] = unfound_listenback_right_;
    }
}

// Applies a settings object in a fixed order. Plain values are read first while audio still runs.
// Audio is then stopped, devices are looked up and set, the channel list is rebuilt under
// mixer_lock, and audio is started again. A present but bad value is logged and leaves the current
// value in place (channel fields get fixed defaults instead). A non-object changes nothing but
// still starts audio.
void channels_mixer_t::read_settings(const json& s) {
    if (!s.is_object()) {
        lgr_error(lgr_area_audio, "channels_mixer_t::read_settings - the settings are not an object, nothing read");
        // The normal path also ends in start_audio, so both exits leave audio started.
        start_audio();
        return;
    }
    // A stored 0 or -5 passes the range check and becomes 512 on the next line. A value above
    // mixer_max_block_frames keeps the current size, which also becomes 512 if it is not positive.
    buffer_size = read_int(s, "buffer_size", buffer_size, INT32_MIN, mixer_max_block_frames);
    if (buffer_size <= 0) buffer_size = 512;
    master_mute = read_bool(s, "master_mute", master_mute);
    listenback_mute = read_bool(s, "listenback_mute", listenback_mute);
    // The fallback is the current volume in dB, so a missing or bad key reapplies the present
    // gain.
    set_master_volume_db(read_number(s, "master_volume", get_master_volume_db(), -max_db, max_db));
    master_panner = read_number(s, "master_panner", master_panner, -1.0, 1.0);
    set_listenback_volume_db(read_number(s, "listenback_volume", get_listenback_volume_db(), -max_db, max_db));
    listenback_panner = read_number(s, "listenback_panner", listenback_panner, -1.0, 1.0);
    // Read while audio still runs and applied with the listenback device below. The range starts
    // at -2, so -2 is accepted as well as the default -1.
    const int32_t lb_left = read_int(s, "listenback_output_channel_left", -1, -2, INT32_MAX);
    const int32_t lb_right = read_int(s, "listenback_output_channel_right", -1, -2, INT32_MAX);

    // Audio stops here, before the master outputs and any device change.
    stop_audio();
    // The upper bound INT32_MAX - 1 keeps left + 1 from overflowing. For example, left 4 gives
    // outputs 4 and 5, and left -1 gives -1 for both.
    const int32_t left = read_int(s, "master_output_left", master_output_left, -1, INT32_MAX - 1);
    master_output_left = left;
    master_output_right = left >= 0 ? left + 1 : -1;

    // Looks the saved device up by uid first, then by name; 0 means not found. Only a miss by name
    // is logged, so a device found by name after a uid mismatch is silent.
    auto find = [&](const json* d, bool input) {
        const int32_t by_uid = find_device_id_by_uid(read_text(*d, "device_uid", ""), input);
        if (by_uid != 0) return by_uid;
        const int32_t by_name = find_device_id_by_name(read_text(*d, "device_name", ""), input);
        if (by_name == 0)
            lgr_message(lgr_area_audio, "channels_mixer_t::read_settings - device not found: %s",
                        read_text(*d, "device_name", "").c_str());
        return by_name;
    };
    // The entries of saved devices not found now, kept after the setters
    // below (which drop what was kept for their side).
    std::array<json, side_count> unfound;
    // A present but unfound device is kept in unfound so write_settings can save it back as it
    // was. A missing key leaves the current input device untouched.
    if (const json* d = device_key(s, "input_device")) {
        if (int32_t id = find(d, true))
            set_input_device(id);
        else
            unfound[side_input] = *d;
    }
    if (const json* d = device_key(s, "output_device")) {
        if (int32_t id = find(d, false))
            set_output_device(id);
        else
            unfound[side_output] = *d;
    }
    // Unlike input and output, every branch sets talkback: a missing key or an unfound device
    // clears it with (0, -1). The channel index is read only when the device key is present.
    if (const json* d = device_key(s, "talkback_device")) {
        talkback_input_channel_index =
            read_int(s, "talkback_input_channel_index", talkback_input_channel_index, -1, INT32_MAX);
        const int32_t id = find(d, true);
        if (id != 0) {
            set_talkback_device(id, talkback_input_channel_index);
        } else {
            set_talkback_device(0, -1);
            unfound[side_talkback] = *d;
        }
    } else {
        set_talkback_device(0, -1);
    }
    // Listenback is likewise set on every path. The channels read earlier go only to a found
    // device.
    const json* lb = device_key(s, "listenback_device");
    const int32_t lb_id = lb != nullptr ? find(lb, false) : 0;
    if (lb_id != 0) {
        set_listenback_device(lb_id, lb_left, lb_right);
    } else {
        set_listenback_device(0, -1, -1);
        if (lb != nullptr) unfound[side_listenback] = *lb;
    }
    unfound_devices_ = std::move(unfound);
    // The listenback channels are kept even when the device was found; write_settings uses them
    // only while no listenback device is set and an entry is kept.
    unfound_listenback_left_ = lb_left;
    unfound_listenback_right_ = lb_right;
    // The device setters restarted audio; the list is rebuilt with it stopped.
    stop_audio();

    // New channels are built without the lock; only the swap into tr_channels happens under
    // mixer_lock.
    std::vector<channel_ptr_t> fresh;
    auto it = s.find("tr_channels_list");
    // An array replaces the whole list, and an empty one leaves no channels. A missing key, or a
    // non-array (logged), instead appends one default channel to the existing list.
    const bool have_list = it != s.end() && it->is_array();
    if (it != s.end() && !have_list) log_skipped("tr_channels_list", "not an array");
    if (have_list) {
        for (const json& e : *it) {
            if (!e.is_object()) {
                log_skipped("tr_channels_list element", "not an object");
                continue;
            }
            auto c = std::make_shared<streaming_channel_t>();
            c->mixer_solo = read_bool(e, "mixer_solo", false);
            // Per-channel fallbacks differ from the defaults: a channel without mixer_muted starts
            // muted in the mixer.
            c->mixer_muted = read_bool(e, "mixer_muted", true);
            c->channel_label = read_text(e, "channel_label", "Stream Channel");
            c->streaming_solo = read_bool(e, "streaming_solo", false);
            c->streaming_muted = read_bool(e, "streaming_muted", false);
            c->assigned_input = read_int(e, "assigned_input", -1, -1, INT32_MAX);
            c->panner_val = read_number(e, "panner_val", 0.0, -1.0, 1.0);
            // The dB value passes through float before 10^(db/20). For example, -6 dB gives about
            // 0.501 and 0 dB gives 1.0.
            const float db = static_cast<float>(read_number(e, "volume_val", 0.0, -max_db, max_db));
            c->volume_val = std::pow(10.0, static_cast<double>(db / 20.0f));
            fresh.push_back(std::move(c));
        }
    } else {
        auto c = std::make_shared<streaming_channel_t>();
        c->channel_label = "Channel 1";
        c->assigned_input = 0;
        fresh.push_back(std::move(c));
    }
    // This runs on each new channel before any of them is published in tr_channels.
    for (auto& c : fresh) update_tr_channel_actual_input(*c);
    {
        // Sized for the channel count after the swap: only the new channels when the list is
        // replaced, the old plus the new when the default is appended. It is made before the lock
        // is taken and installed under it.
        block_memory_t memory =
            make_block_memory((have_list ? 0 : tr_channels.size()) + fresh.size(), rc_channels.size(), block_capacity_);
        std::unique_lock<std::shared_mutex> lock(mixer_lock);
        if (have_list) tr_channels.clear();
        for (auto& c : fresh) tr_channels.push_back(std::move(c));
        install_block_memory(memory);
    }
    // These run with the new list and block memory in place and before start_audio; prepare uses
    // the buffer size read above.
    rebuild_monitor_resampler();
    apply_tr_stream_channel_count();
    tr_processor.prepare(buffer_size, input_rate_.load());
    if (mixer_gui_it* g = gui()) g->connection_status_changed();
    start_audio();
}
