// The video view: decoded pictures drawn into a GtkGLArea stacked above the
// page, scaled to fit with bars on the short side and turned by the
// stream's display matrix.
//
// 4:2:0 pictures of 8 bits (yuv420p, yuvj420p, nv12) and of 10 bits
// (yuv420p10le, p010le; 16-bit textures) are uploaded as planes and turned
// into RGB by the YUV shader with the picture's own colour matrix and range;
// every other picture, and 10-bit PQ or HLG material, goes through the pixel
// converter to 8-bit RGBA and is drawn by the RGBA shader. The GL context of the view holds its own
// programs and textures, made in "realize" and released in "unrealize"; a
// new realize makes them again and the kept picture is drawn again.
//
// Without GL (realize fails: GDK_GL=disable, an X server without GLX) the
// view logs once and draws with cairo from the converter's BGRA output.
//
// The widget is an overlay child like the meter views: placed by its
// margins in logical units, it takes no input, so clicks and drops land on
// the page below. A picture larger than the GL texture limit (or 8192 px on
// a side) is not drawn; the view logs it once per stream.
//
// Two ways to sit in the window. Without a backdrop the view draws in its
// parent's window, transparent around the picture, so a page may lie above
// it (the video window); GTK then paints that whole top-level window with
// GL. With a backdrop the view gets a native window of its own, opaque,
// the backdrop colour around the picture: only that window is painted with
// GL, the rest of the top-level window (a page painted without compositing)
// as before. Nothing drawn in the parent's window shows above such a view.
//
// Threads: the constructor, the destructor, `set_size`, `set_position`,
// `show`, `widget` and `set_drag_and_drop_sink` on the GUI thread (GTK
// initialised). `set_stream_parameters`, `display_frame` and `clear` from
// any thread: they hold the view's mutex briefly and post one redraw to the
// GUI thread's main loop. Conversion, upload and drawing happen in "render"
// on the GUI thread, from a reference taken under the mutex, so a decoding
// thread never waits for them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media/video_view_it.h"

typedef struct _GtkWidget GtkWidget;

namespace md {

struct video_view_impl_t;

// An opaque colour, each part 0 to 1.
struct video_backdrop_t {
    float red = 0.0f;
    float green = 0.0f;
    float blue = 0.0f;
};

class video_view_t : public video_view_it {
public:
    // `parent`: a GtkOverlay (the view becomes an overlay child), another
    // container, or null. `backdrop`: none for a view in its parent's
    // window, else the colour around the picture, in a window of its own
    // when the parent is a GtkOverlay.
    // The view starts hidden.
    video_view_t(double width, double height, GtkWidget* parent,
                 std::optional<video_backdrop_t> backdrop = std::nullopt);
    ~video_view_t() override;
    video_view_t(const video_view_t&) = delete;
    video_view_t& operator=(const video_view_t&) = delete;

    void set_stream_parameters(std::shared_ptr<video_view_parameters_t> parameters) override;
    void display_frame(const std::shared_ptr<frame_t>& frame) override;
    void clear() override;

    // Logical units, truncated to whole units.
    void set_size(double width, double height);
    void set_position(double x, double y);
    void show(bool visible);
    bool is_visible() const;
    // The GtkGLArea; null when none could be made.
    GtkWidget* widget() const;
    // False before realize and after GL failed (the cairo path).
    bool draws_with_gl() const;

    // Where dropped files go. The view has no drop target of its own: a drop
    // over it lands on the page, whose host calls `files_dropped`.
    void set_drag_and_drop_sink(video_view_drag_and_drop_sink_it* sink, void* context);
    // Hands the first path to the sink; false without a sink or paths, or
    // when the sink refuses them.
    bool files_dropped(const std::vector<std::string>& paths);

private:
    std::shared_ptr<video_view_impl_t> impl_;
};

}  // namespace md
