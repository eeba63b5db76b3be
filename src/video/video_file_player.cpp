/*
 * Wraps one md video file player and adds timecode bookkeeping on top of it. Each successful open
 * reads the file's start timecode and frame rate, and `update_start_offset` turns the user's
 * override, else the file's start timecode, into a start offset in seconds. `seek_to_timecode`
 * subtracts that offset so that a timecode lands at a time counted from the file's first frame.
 * Most other calls forward to the md player unchanged. The override is not reset by `open_file`,
 * so every open and every override change recomputes the offset.
 */
#include "video/video_file_player.h"

video_file_player_t::video_file_player_t(std::unique_ptr<md::video_file_player_t> player)
    : player_(player ? std::move(player) : std::make_unique<md::video_file_player_t>())
{
}

video_file_player_t::~video_file_player_t()
{
    // The sink is cleared before `stop()` so that the stop below reports to no one.
    player_->set_transport_sink(nullptr, nullptr);
    player_->stop();
    player_->set_video_view(nullptr);
}

bool video_file_player_t::open_file(const std::string& path, int32_t output_rate)
{
    player_->open_file(path, output_rate);
    // A file without video leaves the previous start timecode and frame rate in place;
    // `update_start_offset` sees no loaded video and sets the offset to 0.
    if (!player_->has_video()) {
        update_start_offset();
        return false;
    }
    start_offset_sec_ = 0.0;
    // Cleared before reading, so a file without a start timecode does not inherit the one of the
    // file before it.
    file_start_timecode_.reset();
    bool drop = false;
    if (player_->has_start_timecode()) {
        file_start_timecode_ = timecode_from_string(player_->start_timecode());
        // A ';' separator marks drop-frame timecode; a string that does not parse leaves the
        // timecode empty and `drop` false.
        drop = file_start_timecode_ && file_start_timecode_->separator == ';';
    }
    // The frame duration is {den, num} of the stream's real rate.
    const md::time_base_t d = player_->video_frame_duration();
    // For example, a duration of 1001/30000 s is passed as 30000 and 1001, a rate of about 29.97
    // fps.
    frame_rate_ = frame_rate_from_rational(d.den, d.num, drop);
    // Runs last so that the offset uses the new frame rate and start timecode.
    update_start_offset();
    return true;
}

void video_file_player_t::close_file() { player_->unload(); }

void video_file_player_t::play() { player_->play_file(); }
void video_file_player_t::stop() { player_->stop(); }
bool video_file_player_t::is_playing() const { return player_->is_playing(); }

void video_file_player_t::toggle_play()
{
    if (player_->is_playing())
        player_->stop();
    else
        player_->play_file();
}

void video_file_player_t::rewind() { player_->seek_sec(0.0); }

void video_file_player_t::seek_fraction(double fraction)
{
    const double d = player_->duration_sec();
    // The fraction is not clamped: with a 120 s file, 0.25 seeks to 30 s; a duration of 0 or less
    // always seeks to 0.
    player_->seek_sec(d > 0.0 ? d * fraction : 0.0);
}

void video_file_player_t::seek_to_timecode(const timecode_t& tc)
{
    // If `timecode_to_seconds` gives 3600 s for the start timecode and 3610 s for `tc`, the seek
    // goes to 10 s into the file.
    player_->seek_sec(timecode_to_seconds(tc, frame_rate_) - start_offset_sec_);
}

int64_t video_file_player_t::position() const { return player_->position(); }
md::time_base_t video_file_player_t::video_time_base() const { return player_->video_time_base(); }
nlohmann::json video_file_player_t::video_description() const { return player_->video_stream_description(); }
std::string video_file_player_t::file_path() const { return player_->file_path(); }

std::pair<float, float> video_file_player_t::video_size() const
{
    if (!player_->has_video()) return {0.0f, 0.0f};
    const auto s = player_->video_size();
    return {static_cast<float>(s.first), static_cast<float>(s.second)};
}

// A video stream that has an error counts as not loaded, which also zeroes the start offset.
bool video_file_player_t::is_video_loaded() const { return player_->has_video() && !player_->has_error(); }

timecode_t video_file_player_t::file_start_timecode() const
{
    return file_start_timecode_.value_or(timecode_t{});
}

void video_file_player_t::set_start_timecode_override(const std::optional<timecode_t>& tc)
{
    start_timecode_override_ = tc;
    // Recomputed at once so that `start_offset_sec` and later seeks use the new override.
    update_start_offset();
}

void video_file_player_t::update_start_offset()
{
    if (!is_video_loaded()) {
        start_offset_sec_ = 0.0;
        return;
    }
    // Order of preference: the override, then the file's start timecode, else 0.
    if (start_timecode_override_)
        start_offset_sec_ = timecode_to_seconds(*start_timecode_override_, frame_rate_);
    else if (file_start_timecode_)
        start_offset_sec_ = timecode_to_seconds(*file_start_timecode_, frame_rate_);
    else
        start_offset_sec_ = 0.0;
}

void video_file_player_t::set_transport_sink(md::file_player_transport_sink_it* sink, void* context)
{
    player_->set_transport_sink(sink, context);
}

md::file_player_transport_sink_it* video_file_player_t::transport_sink() const { return player_->transport_sink(); }
