// The GUI controller's video glue that stands on its own: the video file
// extensions, which of the files dropped on a page view is opened, and the
// receiver's video source chosen in the page's popup.
//
// Threads: GUI thread (the functions hold no state but the extension set).
#pragma once

#include <optional>
#include <string>
#include <vector>

class video_receiver_player_t;

// Lower case, without the dot, in the file dialog's order.
const std::vector<std::string>& video_file_extensions();

// The first path whose extension (after the last '.', compared in lower
// case) is a video one; paths without '.' are skipped. Empty when none is.
std::optional<std::string> first_video_file(const std::vector<std::string>& paths);

// The source popup's value: "vrsk_file" shows the local file (the chosen
// stream number stays); a decimal number chooses that session's stream (0
// is logged and still used). Anything else is logged and changes nothing
// (false).
bool rc_video_source_change(video_receiver_player_t& player, const std::string& value);
