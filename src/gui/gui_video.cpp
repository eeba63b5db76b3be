/*
 * Recognizes a video file by the extension after its last dot, compared in lower case against a
 * fixed list. It also turns the receiver's source popup value into a player source choice. The set
 * used for lookups is built once from the list and shared by every later call.
 */
#include "gui/gui_video.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <set>

#include "foundation/logger.h"
#include "video/video_receiver.h"

const std::vector<std::string>& video_file_extensions()
{
    static const std::vector<std::string> list = {"mkv",  "mp4", "m4v", "mov", "avi",
                                                  "webm", "mpeg", "mpg", "flv", "3gp"};
    return list;
}

std::optional<std::string> first_video_file(const std::vector<std::string>& paths)
{
    // Built from the list on the first call and kept. Lookups are exact and case-sensitive, which
    // is why the extension is lowered first: "clip.MP4" gives "mp4", which matches.
    static const std::set<std::string> set(video_file_extensions().begin(), video_file_extensions().end());
    for (const std::string& path : paths) {
        // Only the last dot counts, so "a.tar.mkv" yields "mkv". A path whose only dot sits in a
        // directory name yields the rest of the path, and that fails the lookup.
        const size_t dot = path.rfind('.');
        if (dot == std::string::npos) continue;
        std::string ext = path.substr(dot + 1);
        std::transform(ext.begin(), ext.end(), ext.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (set.count(ext) != 0) return path;
    }
    return std::nullopt;
}

bool rc_video_source_change(video_receiver_player_t& player, const std::string& value)
{
    if (value == "vrsk_file") {
        player.set_source_kind(vrsk_file);
        return true;
    }
    // Decimal digits only: a session number from the popup.
    const bool digits = !value.empty() && value.size() <= 9 &&
                        std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
    if (!digits) {
        lgr_log(lgr_area_video | lgr_area_ui, lgr_lod_err,
                "standalone_gui_t::rc_video_source_change - not a source value, ignored: %s", value.c_str());
        return false;
    }
    // The nine-digit limit keeps the value at or below 999,999,999. So stoul cannot throw here,
    // and the cast to uint32_t never truncates.
    const uint32_t number = static_cast<uint32_t>(std::stoul(value));
    if (number == 0)
        lgr_log(lgr_area_video | lgr_area_ui, lgr_lod_err,
                "standalone_gui_t::rc_video_source_change - unexpected source_value: %s", value.c_str());
    // Zero is still stored, after the log, and the source switches to stream as for any other
    // number.
    player.set_selected_stream(number);
    player.set_source_kind(vrsk_stream);
    return true;
}
