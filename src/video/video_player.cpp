/*
 * Converts the receiver's source kinds to and from text and implements the transmitter tab's
 * player. That player forwards almost every operation to a `video_file_player_t`, and adds a held
 * view reference, a packet sink and location reports. `open_file` on success, and `close_file`
 * always, report location 0 as a jump through the transport sink. The pause guard stops any
 * `video_player_it` on construction and restarts it on destruction only if it had been playing.
 */
#include "video/video_player.h"

#include "foundation/logger.h"
#include "media/video_view_it.h"

std::string string_from_vr_source_kind(vr_source_kind_t kind)
{
    switch (kind) {
    case vrsk_none: return "vrsk_none";
    case vrsk_file: return "vrsk_file";
    case vrsk_stream: return "vrsk_stream";
    }
    // Reached only for a value outside the three enumerators, such as an integer cast to the enum.
    lgr_log(lgr_area_video | lgr_area_ui, lgr_lod_err,
            "string_from_vr_source_kind - unrecognized vr_source_kind_t with int value: %d, casting to none",
            static_cast<int>(kind));
    return "vrsk_none";
}

std::optional<vr_source_kind_t> vr_source_kind_from_string(const std::string& text)
{
    // Exact, case-sensitive matches; any other text gives an empty optional.
    if (text == "vrsk_none") return vrsk_none;
    if (text == "vrsk_file") return vrsk_file;
    if (text == "vrsk_stream") return vrsk_stream;
    return std::nullopt;
}

video_player_t::video_player_t(std::unique_ptr<md::video_file_player_t> player) : file_(std::move(player)) {}

video_player_t::~video_player_t()
{
    // The sink is cleared first so that `stop()` reports to no one. The view and packet sink are
    // then detached before `file_` is destroyed along with this object.
    file_.set_transport_sink(nullptr, nullptr);
    file_.stop();
    file_.player().set_video_view(nullptr);
    file_.player().set_video_packet_sink(nullptr);
}

void video_player_t::set_video_view(const std::shared_ptr<md::video_view_it>& view)
{
    // The player draws through the raw pointer; the reference keeps the view
    // alive while it is attached.
    file_.player().set_video_view(view.get());
    // The player is pointed at the new view before `view_` drops its reference to the old one.
    view_ = view;
}

bool video_player_t::open_file(const std::string& path, int32_t sample_rate)
{
    const bool ok = file_.open_file(path, sample_rate);
    // A failed open reports no location.
    if (ok) {
        if (auto* sink = file_.transport_sink())
            sink->on_location(file_.player().transport_context(), 0, file_.video_time_base(), true);
    }
    return ok;
}

void video_player_t::close_file()
{
    file_.close_file();
    // Reported even when no file was open.
    if (auto* sink = file_.transport_sink())
        sink->on_location(file_.player().transport_context(), 0, file_.video_time_base(), true);
}

bool video_player_t::is_loaded() const { return file_.is_video_loaded(); }
bool video_player_t::is_playing() const { return file_.is_playing(); }
void video_player_t::stop() { file_.stop(); }
void video_player_t::play() { file_.play(); }
void video_player_t::rewind() { file_.rewind(); }
void video_player_t::toggle_play() { file_.toggle_play(); }
void video_player_t::seek_fraction(double fraction) { file_.seek_fraction(fraction); }
void video_player_t::seek_to_timecode(const timecode_t& timecode) { file_.seek_to_timecode(timecode); }
std::pair<float, float> video_player_t::video_size() const { return file_.video_size(); }
nlohmann::json video_player_t::video_description() const { return file_.video_description(); }

void video_player_t::set_video_packet_sink(md::video_packet_sink_it* sink)
{
    // Kept so that `video_packet_sink()` can return it, and also handed to the md player.
    packet_sink_ = sink;
    file_.player().set_video_packet_sink(sink);
}

void video_player_t::set_transport_sink(md::file_player_transport_sink_it* sink, void* context)
{
    file_.set_transport_sink(sink, context);
}

video_player_pause_guard_t::video_player_pause_guard_t(video_player_it& player)
    : player_(player), was_playing_(player.is_playing())
{
    // Stops even a player that was not playing.
    player_.stop();
}

video_player_pause_guard_t::~video_player_pause_guard_t()
{
    // A player that was paused on entry stays paused.
    if (was_playing_) player_.play();
}
