// The receiver client's side of the wire protocol: what it does with each
// message of the server.
#include "service/rx_client/ws_client_recv.h"

#include "foundation/log_excerpt.h"
#include "foundation/logger.h"
#include "foundation/time_utils.h"
#include "foundation/json_integer.h"
#include "service/midi_json.h"
#include "service/rx_client/session_sync_registry.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace {

bool is_number(const nlohmann::json& m, const char* key)
{
    const auto it = m.find(key);
    return it != m.end() && it->is_number();
}

bool is_true(const nlohmann::json& m, const char* key)
{
    const auto it = m.find(key);
    return it != m.end() && it->is_boolean() && it->get<bool>();
}

// An integer member within its type (see json_integer), or `fallback` when
// there is none.
template <class int_tt>
int_tt integer_or(const nlohmann::json& m, const char* key, int_tt fallback)
{
    const auto it = m.find(key);
    return it == m.end() ? fallback : shared::json_integer<int_tt>(*it, key);
}

// Log-once flags of the clock messages.
std::atomic<bool> logged_reset_invalid{false};
std::atomic<bool> logged_reset_kind{false};
std::atomic<bool> logged_clock_invalid{false};
std::atomic<bool> logged_old_clock{false};

// "0x" and hex digits; anything else gives 0.
uint64_t channel_mask_from_json(const nlohmann::json& m)
{
    const auto it = m.find("channel_mask");
    if (it == m.end() || !it->is_string())
        return 0;
    const std::string text = it->get<std::string>();
    if (text.empty())
        return 0;
    unsigned long long mask = 0;
    if (std::sscanf(text.c_str(), "0x%llx", &mask) != 1) {
        std::fprintf(stderr,
                     "error: shared_data.h::channel_mask_from_json - the channel mask is invalid or not-supported: %s "
                     "expected somthing like \"0x03\" for stereo\n",
                     text.c_str());
        return 0;
    }
    return mask;
}

audio_codec_e codec_from_json(const nlohmann::json& m)
{
    const std::string name = m.at("codec").get<std::string>();
    audio_codec_e codec = audio_codec_raw;
    if (!audio_codec_from_name(name, codec)) {
        std::fprintf(stderr, "error: SharedData.h::codec_from_int_name - no codec with name: %s\n", name.c_str());
        return audio_codec_raw;
    }
    return codec;
}

}  // namespace

// Frames whose handle fails is_current are dropped before anything else, so they do not count as a
// sign that the peer is alive.
void ws_client_recv_t::on_message(const std::weak_ptr<void>& hdl, bool is_text, const std::string& payload)
{
    if (!is_current(hdl))
        return;
    // Any frame shows the peer is alive.
    note_peer_alive();
    // Both paths sit in this try: the at() and get<>() calls in the handlers throw nlohmann
    // exceptions, which derive from std::exception, when a member is missing or has the wrong
    // type, and they land in the catch below.
    try {
        if (is_text)
            on_text(payload);
        else
            on_binary(payload);
    } catch (const std::exception& e) {
        // Bad input never ends the I/O thread: the message is dropped.
        lgr_error(lgr_area_websocket, "ws_client_recv_t::on_message - malformed message dropped (%s): %s", e.what(),
                  shared::log_excerpt(payload).c_str());
    }
}

void ws_client_recv_t::on_text(const std::string& payload)
{
    // With exceptions disabled, bad JSON comes back as a discarded value instead of throwing, so
    // it is reported here rather than by on_message's catch.
    const nlohmann::json m = nlohmann::json::parse(payload, nullptr, false);
    if (m.is_discarded() || !m.is_object()) {
        lgr_error(lgr_area_websocket, "ws_client_recv_t::on_message - not a JSON object, dropped: %s",
                  shared::log_excerpt(payload).c_str());
        return;
    }
    const auto type_it = m.find("message_type");
    // A missing or non-string message_type becomes the empty string and is looked up in the table
    // like any other name.
    const std::string type = type_it != m.end() && type_it->is_string() ? type_it->get<std::string>() : std::string();
    const auto& table = handlers();
    const auto it = table.find(type);
    if (it == table.end()) {
        lgr_debug(lgr_area_websocket, "ws_client_recv_t::on_message - warning: Unknown message gotten: %s\n",
                  shared::log_excerpt(payload).c_str());
        return;
    }
    // A table entry may hold a null member pointer: that type is known but ignored, with no
    // "unknown message" log.
    if (it->second)
        (this->*(it->second))(m);
}

void ws_client_recv_t::on_binary(const std::string& payload)
{
    const auto* data = reinterpret_cast<const uint8_t*>(payload.data());
    // A video packet is passed on from the same start pointer with its length reduced by
    // video_tag_size(); an audio packet is passed whole, and its full size is reported.
    if (has_video_tag(data, payload.size(), nullptr)) {
        audio_.push_video_packet(data, payload.size() - video_tag_size());
        if (events_)
            events_->video_packet_received(session_number_);
        return;
    }
    audio_.packet(data, payload.size());
    if (events_)
        events_->audio_bytes_received(session_number_, payload.size());
}

void ws_client_recv_t::on_audio_format(const nlohmann::json& m)
{
    audio_format_t f;
    // sample_rate, bit_depth, is_float, num_channels, codec and bitrate are required; at() throws
    // on a missing one and the whole message is dropped.
    f.sample_rate = m.at("sample_rate").get<double>();
    f.bit_depth = shared::json_integer<int32_t>(m.at("bit_depth"), "bit_depth");
    f.is_float = m.at("is_float").get<bool>();
    f.num_channels = shared::json_integer<int32_t>(m.at("num_channels"), "num_channels");
    f.codec = codec_from_json(m);
    f.bitrate = m.at("bitrate").get<double>();
    f.channel_mask = channel_mask_from_json(m);
    std::vector<channel_name_t> names;
    if (const auto it = m.find("channel_names"); it != m.end() && it->is_array()) {
        int32_t index = 0;
        // The index is the position in the array, so a non-string entry keeps its slot with an
        // empty name.
        for (const auto& name : *it)
            names.push_back({index++, name.is_string() ? name.get<std::string>() : std::string()});
    }
    // The server's values are bounded before a decoder is made of them.
    if (f.num_channels > max_channels)
        f.num_channels = max_channels;
    const bool rate_ok = f.sample_rate >= min_sample_rate && f.sample_rate <= max_sample_rate;
    // The bit depth is checked only for raw audio; for any other codec it is passed through as
    // given.
    const bool depth_ok = f.codec != audio_codec_raw || f.bit_depth == 16 || f.bit_depth == 24 || f.bit_depth == 32;
    const bool latency_given = m.contains("latency_sec");
    const double latency = latency_given ? m.at("latency_sec").get<double>() : 0.0;
    // An absent latency_sec passes; a present one must lie in (0, max_latency_seconds], and a
    // non-number makes get<double> throw.
    const bool latency_ok = !latency_given || (latency > 0.0 && latency <= max_latency_seconds);
    if (f.num_channels < 1 || !rate_ok || !depth_ok || !latency_ok) {
        lgr_error(lgr_area_websocket | lgr_area_audio,
                  "ws_client_recv_t::on_audio_format - format out of range (channels %d, rate %g, bits %d, latency "
                  "%g), dropped",
                  f.num_channels, f.sample_rate, f.bit_depth, latency);
        return;
    }
    // The latency is stored only after every range check has passed.
    if (latency_given)
        audio_.store_latency(latency);
    // When no decoder can be made, the format is not recorded and status_format is not set, but
    // the output id, preroll, registry and events below still run with f.
    if (audio_.install_format(f)) {
        std::unique_lock lock(state_lock_);
        audio_format_ = f;
        audio_channels_.store(f.num_channels, std::memory_order_release);
        status_.fetch_or(status_format);
    } else {
        lgr_error(lgr_area_websocket | lgr_area_audio, "Cannot create decoder for format: %s\n",
                  shared::log_excerpt(m.value("codec", std::string())).c_str());
    }
    std::string previous;
    std::string output;
    {
        std::unique_lock lock(state_lock_);
        // output_id_ keeps its previous value when the message has no string output_id.
        previous = output_id_;
        if (const auto it = m.find("output_id"); it != m.end() && it->is_string())
            output_id_ = it->get<std::string>();
        output = output_id_;
    }
    audio_.restart_preroll();
    // The entry under the previous output is erased before the new one is set, so an unchanged
    // output id is erased and then set again with the new format.
    session_sync_registry().erase_output_format({server_session_id_, previous});
    session_sync_registry().set_output_format({server_session_id_, output}, f);
    if (events_) {
        events_->audio_format_changed(session_number_, output, names);
        events_->connection_status_changed(session_number_);
    }
}

void ws_client_recv_t::on_outputs(const nlohmann::json& m)
{
    std::map<std::string, std::shared_ptr<shared::output_t>> by_name;
    std::map<std::string, std::shared_ptr<shared::output_t>> by_id;
    std::map<int32_t, std::shared_ptr<shared::output_t>> by_base;
    const nlohmann::json outputs = m.value("outputs", nlohmann::json::array());
    // When "outputs" is not an array, the empty maps below still replace the current ones, and
    // status_outputs is set.
    if (outputs.is_array()) {
        for (const auto& e : outputs) {
            if (!e.is_object())
                continue;
            auto o = std::make_shared<shared::output_t>();
            o->id = e.value("id", std::string());
            o->name = e.value("name", std::string());
            // Missing members take the defaults base -1 and one channel; an entry without base_num
            // is then skipped below.
            o->base_num = integer_or(e, "base_num", int32_t(-1));
            o->num_channels = integer_or(e, "num_channels", int32_t(1));
            const std::string flags = e.value("flags", std::string("0x0"));
            // The first two characters are skipped unchecked and the rest is read as hex: "0x1f"
            // gives 31, and any string of two characters or fewer gives 0.
            o->flags = flags.size() > 2 ? std::strtoull(flags.c_str() + 2, nullptr, 16) : 0;
            if (o->base_num == -1 || o->num_channels == -1 || o->name.empty() || o->id.empty())
                continue;
            // A duplicate name, id or base overwrites only the entry in its own map, so the three
            // maps can hold different outputs.
            by_name[o->name] = o;
            by_id[o->id] = o;
            by_base[o->base_num] = o;
        }
    }
    // The list comes from by_base, so it holds one output per distinct base_num, in ascending
    // order of base_num.
    std::vector<std::shared_ptr<shared::output_t>> list;
    for (const auto& [base, o] : by_base)
        list.push_back(o);
    {
        // All three maps are replaced under one lock, so readers never see a mix of old and new
        // tables.
        std::unique_lock lock(state_lock_);
        outputs_by_name_ = std::move(by_name);
        outputs_by_id_ = std::move(by_id);
        outputs_by_base_ = std::move(by_base);
        status_.fetch_or(status_outputs);
    }
    if (events_) {
        events_->outputs_changed(session_number_, list);
        events_->connection_status_changed(session_number_);
    }
}

// Only the status bit is set; no status_changed or event follows.
void ws_client_recv_t::on_limit_connections(const nlohmann::json&) { status_.fetch_or(status_connection_limit); }

void ws_client_recv_t::on_requires_password(const nlohmann::json& m)
{
    // A message without "requires" counts as requiring a password.
    if (m.value("requires", true)) {
        std::string digest;
        {
            std::shared_lock lock(state_lock_);
            digest = password_digest_;
        }
        status_.fetch_or(status_password_required);
        // With a stored digest, the password is verified automatically and the owner is not asked.
        if (!digest.empty()) {
            // The flag is part of the status the owner shows.
            status_changed();
            // The service holds the listener to the last digest it got. The
            // owner may store a new one meanwhile and send it itself, maybe
            // before the one read above goes out: the newest then goes again.
            for (;;) {
                send({{"message_type", "b2s_session_verify_password"}, {"enc_pwd", digest}}, -1, nullptr);
                // The lock is scoped to each turn of the loop, so it is released before the next
                // send.
                std::shared_lock lock(state_lock_);
                if (password_digest_ == digest)
                    break;
                digest = password_digest_;
            }
        } else if (events_) {
            // This branch sets the bit but does not call status_changed; the password_required
            // event carries the news.
            events_->password_required(session_number_);
        }
        return;
    }
    // Once a password is no longer required, all three password bits are cleared together.
    status_.fetch_and(~(status_password_required | status_wrong_password | status_password_ok));
    status_changed();
}

void ws_client_recv_t::on_verify_result(const nlohmann::json& m)
{
    // A missing "result" counts as a failed verification; the ok and wrong bits are set as
    // opposites.
    if (m.value("result", false)) {
        status_.fetch_or(status_password_ok);
        status_.fetch_and(~status_wrong_password);
    } else {
        status_.fetch_or(status_wrong_password);
        status_.fetch_and(~status_password_ok);
    }
    status_changed();
}

void ws_client_recv_t::on_session_name(const nlohmann::json& m)
{
    // A missing name is stored as the empty string, and status_session_name is set anyway.
    const std::string name = m.value("session_name", std::string());
    {
        std::unique_lock lock(state_lock_);
        session_name_ = name;
        status_.fetch_or(status_session_name);
    }
    status_changed();
}

// A message without "latency" sets 0.5.
void ws_client_recv_t::on_latency(const nlohmann::json& m) { set_latency(m.value("latency", 0.5)); }

void ws_client_recv_t::on_mute(const nlohmann::json& m)
{
    const bool muted = m.value("is_muted", false);
    audio_.set_muted(muted);
    if (events_)
        events_->mute_changed(session_number_, muted);
}

void ws_client_recv_t::on_sync(const nlohmann::json& m)
{
    const double sec = m.value("sec", 0.0);
    const double eo = m.value("eo", 0.0);
    // The event fires only when the offset differs exactly from the stored one.
    if (eo != sync_offset_.load()) {
        sync_offset_.store(eo);
        if (events_)
            events_->sync_received(session_number_, eo);
    }
    // Without "frate" the rate is nullopt, so a rate that disappears also counts as a change.
    std::optional<frame_rate_t> rate;
    if (const auto it = m.find("frate"); it != m.end())
        rate = frame_rate_from_json(*it);
    bool changed = false;
    {
        std::unique_lock lock(frame_rate_lock_);
        if (rate != frame_rate_) {
            frame_rate_ = rate;
            changed = true;
        }
    }
    if (changed && events_)
        events_->frame_rate_changed(session_number_, rate);
    // The time is put on every sync: sec 10.0 with eo 0.25 gives 10.25.
    audio_.put_time(sec + eo);
}

void ws_client_recv_t::on_chat(const nlohmann::json& m)
{
    if (events_)
        events_->app_message(session_number_, m);
}

void ws_client_recv_t::on_clock_reset(const nlohmann::json& m)
{
    const auto daw = m.find("daw");
    // All five members are required; a message lacking any of them is logged once and ignored.
    if (daw == m.end() || !daw->is_string() || !is_number(m, "sec") || !is_number(m, "nsec") ||
        !is_number(m, "net_lat_sec") || !is_number(m, "net_lat_nsec")) {
        if (!logged_reset_invalid.exchange(true))
            lgr_message(lgr_area_sync, "ws_client_recv_t::on_s2b_clock_rst_time: wrong message: %s",
                        shared::log_excerpt_json(m).c_str());
        return;
    }
    clock_reset_t r;
    r.daw = daw->get<std::string>();
    r.sec = shared::json_integer<int64_t>(m["sec"], "sec");
    r.nsec = shared::json_integer<int64_t>(m["nsec"], "nsec");
    // Seconds and nanoseconds are joined: 0 s and 5,000,000 ns give 0.005 s.
    r.net_latency = m["net_lat_sec"].get<double>() + m["net_lat_nsec"].get<double>() / 1000000000.0;
    // The latency becomes whole microseconds of every clock sample: bounded
    // like the playout latency.
    if (!(r.net_latency >= 0.0 && r.net_latency <= max_latency_seconds)) {
        lgr_error(lgr_area_sync, "ws_client_recv_t::on_s2b_clock_rst_time - network latency %g s out of range, bounded",
                  r.net_latency);
        // NaN fails both comparisons and the test above, so it becomes 0; a negative value becomes
        // 0 and a too-large one becomes max_latency_seconds.
        r.net_latency = r.net_latency > 0.0 ? max_latency_seconds : 0.0;
    }
    r.valid = true;
    r.used = false;
    // A MIDI reset wins when is_midi is true and sr is given; its sample position is always 0.
    if (is_true(m, "is_midi") && is_number(m, "sr")) {
        r.sample_rate = m["sr"].get<double>();
        r.sample_position = 0;
        std::unique_lock lock(state_lock_);
        midi_clock_reset_ = r;
    } else if (is_number(m, "smp") && is_number(m, "sr")) {
        r.sample_rate = m["sr"].get<double>();
        r.sample_position = shared::json_integer<int64_t>(m["smp"], "smp");
        std::unique_lock lock(state_lock_);
        audio_clock_reset_ = r;
    } else if (!logged_reset_kind.exchange(true)) {
        lgr_message(lgr_area_sync, "ws_client_recv_t::on_s2b_clock_rst_time: wrong message: %s",
                    shared::log_excerpt_json(m).c_str());
    }
    // The transport state is set even for a reset of neither kind; a missing is_playing means
    // playing.
    audio_.put_transport(m.value("is_playing", true));
}

void ws_client_recv_t::on_clock(const nlohmann::json& m)
{
    // While an output change is pending, every clock is dropped; on_output_changed clears the
    // flag.
    if (output_change_pending_.load())
        return;
    const auto daw = m.find("daw");
    if (daw == m.end() || !daw->is_string() || !is_number(m, "sec") || !is_number(m, "nsec")) {
        if (!logged_clock_invalid.exchange(true))
            lgr_message(lgr_area_websocket | lgr_area_audio, "ws_client_recv_t::on_s2b_clock - wrong clock: %s",
                        shared::log_excerpt_json(m).c_str());
        return;
    }
    // MIDI clocks are recognised and ignored here.
    if (is_true(m, "is_midi") && is_number(m, "bs"))
        return;  // a MIDI clock
    if (!is_number(m, "smp") || !is_number(m, "bs")) {
        lgr_error(lgr_area_websocket, "ws_client_recv_t::on_s2b_clock bad message: %s",
                  shared::log_excerpt_json(m).c_str());
        return;
    }
    const int32_t bs = shared::json_integer<int32_t>(m["bs"], "bs");
    const uint64_t smp = shared::json_integer<uint64_t>(m["smp"], "smp");
    const uint64_t sec = shared::json_integer<uint64_t>(m["sec"], "sec");
    const uint64_t nsec = shared::json_integer<uint64_t>(m["nsec"], "nsec");
    // A zero block size with a zero sample position marks a plug-in without a clock; it is logged
    // once and ignored.
    if (bs == 0 && smp == 0) {
        if (!logged_old_clock.exchange(true))
            lgr_message(lgr_area_websocket | lgr_area_audio, "Old plug-in clock detected. Assuming non-clocked!");
        return;
    }
    clock_sample_t s;
    s.daw = daw->get<std::string>();
    s.sample_position = smp;
    // The time becomes microseconds: sec 2 and nsec 1,500,000 give 2,001,500.
    s.time_us = sec * 1000000u + nsec / 1000u;
    s.block_size = bs;
    std::string output;
    {
        std::unique_lock lock(state_lock_);
        if (audio_clock_reset_.valid) {
            s.hold = !audio_clock_reset_.used;
            audio_clock_reset_.used = false;
            s.reset_sample_rate = audio_clock_reset_.sample_rate;
            // The fraction is truncated: 0.0054 s becomes 5400 us.
            s.latency_us = uint64_t(audio_clock_reset_.net_latency * 1000000.0);
        }
        output = output_id_;
    }
    // Without sync_ the sample is built and then discarded; the registry's clock time reaches the
    // decoder only when one exists.
    if (!sync_)
        return;
    if (std::shared_ptr<decoder_t> d = audio_.decoder())
        d->note_input_time(session_sync_registry().clock_time({server_session_id_, output}, s));
}

void ws_client_recv_t::on_measure_latency(const nlohmann::json& m)
{
    if (!is_number(m, "sec") || !is_number(m, "nsec")) {
        lgr_error(lgr_area_websocket, "ws_client_recv_t::on_s2b_measure_latency - bad json: %s",
                  shared::log_excerpt_json(m).c_str());
        return;
    }
    // The reply echoes the server's own sec and nsec and adds this side's time: now = 5,250,000 us
    // gives br_sec 5 and br_nsec 250,000,000.
    const int64_t now = shared::unix_time_us();
    nlohmann::json reply = {{"message_type", "b2s_measure_latency"},
                            {"sec", m["sec"]},
                            {"nsec", m["nsec"]},
                            {"br_sec", now / 1000000},
                            {"br_nsec", (now % 1000000) * 1000}};
    send(reply, 4, "ws_client_recv_t::on_s2b_measure_latency");
}

void ws_client_recv_t::on_disable_remote_recorder(const nlohmann::json& m)
{
    if (events_)
        events_->disable_remote_recorder_changed(session_number_, m.value("value", false));
}

// This clears the flag that makes on_clock drop clocks.
void ws_client_recv_t::on_output_changed(const nlohmann::json&) { output_change_pending_.store(false); }

void ws_client_recv_t::on_midi_output_changed(const nlohmann::json& m)
{
    const auto it = m.find("new_output_id");
    // A missing id is ignored; a non-string one makes get throw, and on_message drops the message.
    if (it == m.end())
        return;
    const std::string id = it->get<std::string>();
    {
        std::unique_lock lock(state_lock_);
        midi_output_id_ = id;
    }
    if (events_)
        events_->midi_output_changed(session_number_, id);
}

void ws_client_recv_t::on_channel_names(const nlohmann::json& m)
{
    const auto it = m.find("channel_names");
    if (it == m.end())
        return;
    std::vector<channel_name_t> names;
    // Unlike on_audio_format, each entry carries its own index, and at() requires both index and
    // name.
    for (const auto& e : *it)
        names.push_back({shared::json_integer<int32_t>(e.at("index"), "index"), e.at("name").get<std::string>()});
    if (events_)
        events_->channel_names_changed(session_number_, names);
}

void ws_client_recv_t::on_midi(const nlohmann::json& m)
{
    const midi_message_t message = midi_message_from_json(m);
    clock_reset_t reset;
    {
        std::shared_lock lock(state_lock_);
        // The last MIDI reset is copied under a shared lock; its latency is passed both inside the
        // copy and on its own.
        reset = midi_clock_reset_;
    }
    if (events_)
        events_->received_midi_data(session_number_, message, reset, reset.net_latency);
}

void ws_client_recv_t::on_video_message(const nlohmann::json& m) { audio_.push_video_message(m); }

void ws_client_recv_t::on_network_warning(const nlohmann::json&)
{
    // The warning is a fixed text, whatever the message holds.
    if (events_)
        events_->show_warning(session_number_, recv_audio_path_t::network_warning_text);
}
