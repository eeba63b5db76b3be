#include "media/audio_file_player.h"

namespace md {

void audio_file_player_t::unload()
{
    reader_.reset();
    position_ = 0;
    time_base_ = {0, 1};
}

void audio_file_player_t::open_file(const std::string& path, int32_t output_rate)
{
    reader_.open(path, output_rate);
    if (reader_.has_audio()) {
        position_ = 0;
        time_base_ = reader_.audio_time_base();
    }
}

void audio_file_player_t::seek_sec(double seconds)
{
    if (!reader_.is_open()) return;
    reader_.seek_audio_sec(seconds);
    position_ = reader_.audio_position();
}

bool audio_file_player_t::is_unloaded() const { return !reader_.is_open(); }
bool audio_file_player_t::is_loaded() const { return reader_.has_audio(); }
std::string audio_file_player_t::file_path() const { return reader_.path(); }
int32_t audio_file_player_t::num_channels() const { return reader_.num_channels(); }
double audio_file_player_t::duration_sec() const { return reader_.duration_sec(); }
double audio_file_player_t::position_sec() const { return ticks_to_sec(position_, time_base_); }
bool audio_file_player_t::is_at_end() const { return reader_.is_at_end(); }

int32_t audio_file_player_t::read_samples(float** channels, int32_t frames, int32_t channel_count)
{
    const int32_t n = reader_.read_audio(channels, frames, channel_count);
    position_ = reader_.audio_position();
    return n;
}

}  // namespace md
