// What the players and the receiver see of a video view: the stream it
// shows, the newest picture, and a way to blank it. The view itself lives
// in the GUI layer; this interface keeps GTK out of its users.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "media/media_common.h"

namespace md {

class video_view_it {
public:
    virtual ~video_view_it() = default;
    // A new stream: its codec parameters, time base and display matrix. The
    // picture shown so far is dropped. Any thread.
    virtual void set_stream_parameters(std::shared_ptr<video_view_parameters_t> parameters) = 0;
    // Keeps a reference to the picture (the newest one wins) and asks for
    // one redraw; the picture is drawn later on the GUI thread. Any thread;
    // never blocks for long (the view's mutex only).
    virtual void display_frame(const std::shared_ptr<frame_t>& frame) = 0;
    // Shows nothing (transparent) until the next picture. Any thread.
    virtual void clear() = 0;
};

// Receives the files dropped on a video view (the GUI controller).
class video_view_drag_and_drop_sink_it {
public:
    virtual ~video_view_drag_and_drop_sink_it() = default;
    // `context` is the one given with the sink; true when the files were taken.
    virtual bool on_files_dropped(void* context, const std::vector<std::string>& paths) = 0;
};

}  // namespace md
