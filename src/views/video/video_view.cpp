/*
 * Shows decoded video pictures in a GtkGLArea, with a cairo fallback when GL is unavailable.
 * Decoding threads call `display_frame`, `set_stream_parameters` or `clear`; each changes the kept
 * picture or flags under `mutex`, bumps `kept_serial` where the picture changes, and calls
 * `post_redraw`, which queues one draw on the GUI thread. On the GUI thread, `render` or
 * `draw_with_cairo` takes a snapshot, uploads or converts only when the serial changed, and draws
 * the picture fitted into the widget. `realize` and `unrealize` build and free the GL objects of
 * the area's context. The facade owns the state through a shared pointer, while idle callbacks
 * hold only weak ones.
 */
#include "views/video/video_view.h"
#include "views/video/video_gl_upload.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>

#include <epoxy/gl.h>
#include <gtk/gtk.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "foundation/logger.h"
#include "media/video/video_pixel_converter.h"
#include "media/video_colour.h"
#include "media/video_decoder.h"
#include "media/video_geometry.h"

namespace md {

namespace {

// Each vertex is x, y in quad space and u, v in the picture; only the position goes through
// `to_ndc`.
const char* const vertex_shader_text = R"(#version 330 core
layout(location = 0) in vec4 vertex;  // x, y of the quad's corner; u, v of the picture
uniform mat4 to_ndc;
out vec2 tex;
void main()
{
    gl_Position = vec4((to_ndc * vec4(vertex.xy, 0.0, 1.0)).xy, 0.0, 1.0);
    tex = vertex.zw;
}
)";

// Scales the raw samples to code values, removes the offset, applies the colour matrix, clamps to
// 0..1 and draws opaque.
const char* const yuv_shader_text = R"(#version 330 core
in vec2 tex;
out vec4 colour;
uniform sampler2D plane_y;
uniform sampler2D plane_u;  // U, or U and V interleaved (nv12, p010)
uniform sampler2D plane_v;
uniform int interleaved;
uniform float sample_scale;  // samples to code values over 2^bits - 1 (16-bit textures of 10-bit planes)
uniform mat3 yuv_to_rgb;
uniform vec3 yuv_offset;
void main()
{
    float y = texture(plane_y, tex).r;
    vec2 uv = interleaved != 0 ? texture(plane_u, tex).rg : vec2(texture(plane_u, tex).r, texture(plane_v, tex).r);
    vec3 rgb = yuv_to_rgb * (vec3(y, uv) * sample_scale - yuv_offset);
    colour = vec4(clamp(rgb, 0.0, 1.0), 1.0);
}
)";

// Alpha is forced to 1, so the converted picture draws opaque whatever its alpha channel holds.
const char* const rgba_shader_text = R"(#version 330 core
in vec2 tex;
out vec4 colour;
uniform sampler2D picture;
void main()
{
    colour = vec4(texture(picture, tex).rgb, 1.0);
}
)";

// Two triangles over the quad, the picture's top left at (-1, 1).
const float quad_vertices[24] = {-1, 1, 0, 0, 1, 1, 1, 0, 1, -1, 1, 1, 1, -1, 1, 1, -1, -1, 0, 1, -1, 1, 0, 0};

// Returns 0 and logs the compiler's message, cut to the 1024-byte buffer, when compilation fails.
GLuint compile_shader(GLenum kind, const char* text)
{
    const GLuint s = glCreateShader(kind);
    glShaderSource(s, 1, &text, nullptr);
    glCompileShader(s);
    GLint ok = GL_FALSE;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (ok != GL_TRUE) {
        char log[1024] = {};
        glGetShaderInfoLog(s, sizeof log, nullptr, log);
        lgr_log(lgr_area_video | lgr_area_ui, lgr_lod_err, "video_view, a shader does not compile: %s", log);
        glDeleteShader(s);
        return 0;
    }
    return s;
}

GLuint link_program(const char* fragment_text)
{
    const GLuint vs = compile_shader(GL_VERTEX_SHADER, vertex_shader_text);
    const GLuint fs = compile_shader(GL_FRAGMENT_SHADER, fragment_text);
    if (vs == 0 || fs == 0) {
        if (vs != 0) glDeleteShader(vs);
        if (fs != 0) glDeleteShader(fs);
        return 0;
    }
    const GLuint p = glCreateProgram();
    glAttachShader(p, vs);
    glAttachShader(p, fs);
    glLinkProgram(p);
    // Shaders that are still attached are only flagged for deletion; they go away with the
    // program.
    glDeleteShader(vs);
    glDeleteShader(fs);
    GLint ok = GL_FALSE;
    glGetProgramiv(p, GL_LINK_STATUS, &ok);
    if (ok != GL_TRUE) {
        char log[1024] = {};
        glGetProgramInfoLog(p, sizeof log, nullptr, log);
        lgr_log(lgr_area_video | lgr_area_ui, lgr_lod_err, "video_view, a shader program does not link: %s", log);
        glDeleteProgram(p);
        return 0;
    }
    return p;
}

// The size the picture shows at: the frame turned by the display matrix.
std::pair<float, float> display_size(const float* m, int width, int height)
{
    const float w = float(width);
    const float h = float(height);
    // Only the 2 x 2 part of the matrix counts. The identity keeps 1920 x 1080; a quarter turn
    // (m[0] = m[4] = 0, m[1] = 1, m[3] = -1) gives |-1080| by 1920, so 1080 x 1920.
    return {std::fabs(w * m[0] + h * m[3]), std::fabs(w * m[1] + h * m[4])};
}

}  // namespace

struct video_view_impl_t : std::enable_shared_from_this<video_view_impl_t> {
    // Destroying the widget first lets its unrealize handler free the GL objects while this object
    // is still whole. Handlers are then disconnected so none can reach it afterwards, and the last
    // reference is dropped.
    ~video_view_impl_t()
    {
        if (widget != nullptr) {
            // Unrealizing releases the GL objects through the handler.
            gtk_widget_destroy(widget);
            g_signal_handlers_disconnect_by_data(widget, this);
            g_object_unref(widget);
            widget = nullptr;
        }
    }

    // GUI thread.
    void realize();
    void unrealize();
    // In an overlay, the window the overlay keeps for this child alone,
    // which the area draws into and makes its input window in; else null.
    GdkWindow* overlay_window() const;
    // That window takes no input: clicks and drops fall through to the page
    // below.
    void refuse_input();
    void render();
    void draw_with_cairo(cairo_t* cr);
    // What the GUI thread draws from, taken under the mutex: the picture
    // itself (a new reference) only when its serial is not `have_serial`.
    struct snapshot_t {
        bool empty = true;  // the draw after a clear, or no picture
        uint64_t serial = 0;
        int width = 0;
        int height = 0;
        std::shared_ptr<video_view_parameters_t> parameters;
        std::shared_ptr<frame_t> picture;
    };
    snapshot_t take_snapshot(uint64_t have_serial);
    // A new stream on the GUI side: its converter and its log flags start anew.
    void note_parameters(const std::shared_ptr<video_view_parameters_t>& p);
    bool upload(const std::shared_ptr<frame_t>& picture);
    bool check_size(const AVFrame* f, int limit);
    std::shared_ptr<frame_t> converted(const std::shared_ptr<frame_t>& picture, converter_output_e output);
    // The identity is used until a stream brings its own display matrix.
    const float* matrix() const
    {
        static const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        return gui_parameters ? gui_parameters->display_matrix : identity;
    }
    void release_gl();

    // Any thread.
    void post_redraw();

    GtkWidget* widget = nullptr;
    // Set: the view has a native window of its own, this colour around the picture.
    std::optional<video_backdrop_t> backdrop;
    double width = 0;
    double height = 0;
    video_view_drag_and_drop_sink_it* sink = nullptr;
    void* sink_context = nullptr;

    // GUI thread only: GL objects of the area's context.
    bool gl_ready = false;
    bool gl_failed = false;
    GLuint yuv_program = 0;
    GLuint rgba_program = 0;
    GLuint vertex_array = 0;
    GLuint vertex_buffer = 0;
    video_gl_picture_t textures;
    GLint max_texture_size = max_picture_side;
    // What the textures hold: the picture of this serial, drawn by this program.
    uint64_t uploaded_serial = 0;
    bool uploaded_ok = false;
    GLuint uploaded_program = 0;
    yuv_colour_t uploaded_colour;
    // The cairo path's picture.
    cairo_surface_t* cairo_picture = nullptr;
    uint64_t cairo_serial = 0;
    // The stream the GUI thread last drew; conversion and upload run here,
    // outside the mutex, so a decoding thread never waits for them.
    std::shared_ptr<video_view_parameters_t> gui_parameters;
    std::shared_ptr<converter_cx_t> converter;
    bool oversize_logged = false;
    bool converter_failure_logged = false;
    bool planes_refused = false;  // this stream's 10-bit planes would not upload: they are converted

    // Guarded by the mutex.
    std::mutex mutex;
    std::shared_ptr<video_view_parameters_t> parameters;
    std::shared_ptr<frame_t> kept = std::make_shared<frame_t>();
    uint64_t kept_serial = 0;
    bool cleared = false;  // the next draw is blank

    std::atomic<bool> redraw_pending{false};
};

void video_view_impl_t::post_redraw()
{
    // At most one idle source is queued however many pictures arrive before it runs.
    if (redraw_pending.exchange(true)) return;
    // The weak pointer lives on the heap until GLib's destroy notify deletes it, whether or not
    // the callback ran; a view freed in between is simply skipped.
    auto* weak = new std::weak_ptr<video_view_impl_t>(weak_from_this());
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            auto* w = static_cast<std::weak_ptr<video_view_impl_t>*>(data);
            if (auto self = w->lock()) {
                // Cleared before the draw is queued, so a picture arriving during the draw posts a
                // new one.
                self->redraw_pending = false;
                if (self->widget != nullptr) gtk_widget_queue_draw(self->widget);
            }
            return G_SOURCE_REMOVE;
        },
        weak, +[](gpointer data) { delete static_cast<std::weak_ptr<video_view_impl_t>*>(data); });
}

void video_view_impl_t::realize()
{
    GtkGLArea* area = GTK_GL_AREA(widget);
    gtk_gl_area_make_current(area);
    // Without a context the view stays on cairo for good: `gl_failed` makes the draw handler
    // paint. The message is logged only the first time.
    if (GError* e = gtk_gl_area_get_error(area)) {
        if (!gl_failed)
            lgr_log(lgr_area_video | lgr_area_ui, lgr_lod_err,
                    "video_view, OpenGL is not available (%s); the view draws with cairo", e->message);
        gl_failed = true;
        return;
    }
    yuv_program = link_program(yuv_shader_text);
    rgba_program = link_program(rgba_shader_text);
    if (yuv_program == 0 || rgba_program == 0) {
        lgr_log(lgr_area_video | lgr_area_ui, lgr_lod_err, "video_view, the shaders cannot be built; the view draws with cairo");
        // Frees whichever program did link, with the context still current.
        release_gl();
        gl_failed = true;
        return;
    }
    glGenVertexArrays(1, &vertex_array);
    glBindVertexArray(vertex_array);
    glGenBuffers(1, &vertex_buffer);
    glBindBuffer(GL_ARRAY_BUFFER, vertex_buffer);
    glBufferData(GL_ARRAY_BUFFER, sizeof quad_vertices, quad_vertices, GL_STATIC_DRAW);
    glEnableVertexAttribArray(0);
    // Attribute 0 reads four floats per vertex with a 16-byte stride, matching the x, y, u, v
    // layout of `quad_vertices`.
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 4 * sizeof(float), nullptr);
    glBindVertexArray(0);
    textures.create();
    // Pictures larger than this on either side are refused by `check_size` in `upload`.
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_texture_size);
    gl_ready = true;
    // A new context holds nothing: the kept picture is uploaded again.
    uploaded_serial = 0;
    uploaded_ok = false;
}

GdkWindow* video_view_impl_t::overlay_window() const
{
    GdkWindow* window = gtk_widget_get_window(widget);
    // Only a child window the area got from an overlay parent counts; anything else is left as it
    // is.
    if (window == nullptr || !GTK_IS_OVERLAY(gtk_widget_get_parent(widget)) ||
        gdk_window_get_window_type(window) != GDK_WINDOW_CHILD)
        return nullptr;
    return window;
}

void video_view_impl_t::refuse_input()
{
    GdkWindow* window = overlay_window();
    if (window == nullptr) return;
    cairo_region_t* none = cairo_region_create();
    // An empty input region makes the window take no pointer input at all.
    gdk_window_input_shape_combine_region(window, none, 0, 0);
    cairo_region_destroy(none);
}

void video_view_impl_t::release_gl()
{
    textures.release();
    if (vertex_buffer != 0) glDeleteBuffers(1, &vertex_buffer);
    if (vertex_array != 0) glDeleteVertexArrays(1, &vertex_array);
    if (yuv_program != 0) glDeleteProgram(yuv_program);
    if (rgba_program != 0) glDeleteProgram(rgba_program);
    // Zeroed so a later realize starts from nothing and a second release deletes nothing.
    vertex_buffer = vertex_array = yuv_program = rgba_program = 0;
    gl_ready = false;
    uploaded_ok = false;
    uploaded_serial = 0;
}

void video_view_impl_t::unrealize()
{
    if (!gl_ready) return;
    GtkGLArea* area = GTK_GL_AREA(widget);
    gtk_gl_area_make_current(area);
    // GL calls need the context current; when it cannot be made current nothing is deleted, and
    // the objects are left to the context itself.
    if (gtk_gl_area_get_error(area) == nullptr) release_gl();
    gl_ready = false;
}

video_view_impl_t::snapshot_t video_view_impl_t::take_snapshot(uint64_t have_serial)
{
    snapshot_t snap;
    std::lock_guard lock(mutex);
    snap.parameters = parameters;
    snap.serial = kept_serial;
    // A clear blanks the view for one draw; the kept picture stays, and the
    // next redraw (a resize, an expose) shows it again.
    if (std::exchange(cleared, false) || !kept->has_data) return snap;
    snap.empty = false;
    snap.width = kept->frame->width;
    snap.height = kept->frame->height;
    // The picture is copied only when it is new to the caller: if the textures hold serial 7 and
    // `kept_serial` is 7, no reference is taken and the old textures are drawn again.
    if (kept_serial != have_serial) {
        auto picture = std::make_shared<frame_t>();
        // When the reference fails, `picture` stays null while `serial` advances, so the caller
        // records the serial, fails the upload, and draws nothing until the next picture.
        if (picture->frame != nullptr && av_frame_ref(picture->frame, kept->frame) >= 0) {
            picture->has_data = true;
            snap.picture = std::move(picture);
        }
    }
    return snap;
}

void video_view_impl_t::note_parameters(const std::shared_ptr<video_view_parameters_t>& p)
{
    // The same parameters object means the same stream, and nothing is reset.
    if (p == gui_parameters) return;
    gui_parameters = p;
    converter.reset();
    oversize_logged = false;
    converter_failure_logged = false;
    planes_refused = false;
}

bool video_view_impl_t::check_size(const AVFrame* f, int limit)
{
    // Both sides must be positive and within `limit`; the first refusal of each stream is logged.
    if (f->width > 0 && f->height > 0 && f->width <= limit && f->height <= limit) return true;
    if (!oversize_logged) {
        oversize_logged = true;
        lgr_log(lgr_area_video | lgr_area_ui, lgr_lod_err,
                "video_view, a picture of %d x %d px is larger than %d px on a side; it is not drawn", f->width,
                f->height, limit);
    }
    return false;
}

std::shared_ptr<frame_t> video_view_impl_t::converted(const std::shared_ptr<frame_t>& picture,
                                                      converter_output_e output)
{
    // A default-constructed set of parameters stands in when the stream has none yet.
    static video_view_parameters_t no_parameters;
    const converter_input_t input = converter_input_of(gui_parameters ? *gui_parameters : no_parameters, picture);
    // The converter's buffer source is fixed at set-up: a new size, format or
    // colour system needs a new graph.
    const bool fits = converter && converter->output_format == output && converter_fits(*converter, picture) &&
                      converter->input.color_space == input.color_space &&
                      converter->input.color_trc == input.color_trc &&
                      converter->input.color_range == input.color_range;
    // A failed set-up leaves `converter` empty, so each later picture tries a new set-up again;
    // only the first failure of the stream is logged.
    if (!fits) {
        converter = converter_init(input, output);
        if (!converter) {
            if (!converter_failure_logged)
                lgr_log(lgr_area_video | lgr_area_ui, lgr_lod_err,
                        "video_view, pictures of format %d cannot be converted; they are not drawn", input.format);
            converter_failure_logged = true;
            return nullptr;
        }
    }
    auto out = convert(converter, picture);
    // Null when conversion produced no picture.
    return out->has_data ? out : nullptr;
}

bool video_view_impl_t::upload(const std::shared_ptr<frame_t>& picture)
{
    if (!picture) return false;
    const AVFrame* f = picture->frame;
    // The limit is the smaller of GL's texture size and `max_picture_side`.
    if (!check_size(f, std::min<int>(max_texture_size, max_picture_side))) return false;
    // The picture's own colour facts, else the stream's.
    static video_view_parameters_t no_parameters;
    const converter_input_t in = converter_input_of(gui_parameters ? *gui_parameters : no_parameters, picture);
    // `planes_refused` keeps a stream on the RGBA path once its 10-bit planes have failed, so it
    // is not tried again for every picture.
    if (video_gl_path_of(f->format, in.color_trc) == video_gl_path_e::planes && !planes_refused) {
        if (textures.upload_planes(f)) {
            uploaded_colour = yuv_colour_of(in.color_space, in.color_range, f->format);
            uploaded_program = yuv_program;
            return true;
        }
        // 10-bit planes that GL would not take (no 16-bit textures, line
        // sizes it cannot step through): this stream's pictures go through
        // the converter from now on.
        if (video_gl_layout_of(f->format).bytes_per_sample == 1) return false;
        planes_refused = true;
        lgr_log(lgr_area_video | lgr_area_ui, lgr_lod_err,
                "video_view, 10-bit planes of %d x %d px cannot be uploaded as 16-bit textures; the stream's pictures "
                "are converted on the CPU",
                f->width, f->height);
    }
    const auto rgba = converted(picture, converter_output_e::rgba);
    if (!rgba || !textures.upload_rgba(rgba->frame)) return false;
    uploaded_program = rgba_program;
    return true;
}

void video_view_impl_t::render()
{
    const int scale = gtk_widget_get_scale_factor(widget);
    // The viewport is in device pixels: an allocation of 640 x 360 at scale 2 gives 1280 x 720.
    const int w = gtk_widget_get_allocated_width(widget) * scale;
    const int h = gtk_widget_get_allocated_height(widget) * scale;
    glViewport(0, 0, w, h);
    if (backdrop)
        glClearColor(backdrop->red, backdrop->green, backdrop->blue, 1);
    else
        glClearColor(0, 0, 0, 0);
    // Clears to the opaque backdrop or, without one, to transparent, so the page shows around the
    // picture.
    glClear(GL_COLOR_BUFFER_BIT);
    if (!gl_ready) return;
    const snapshot_t snap = take_snapshot(uploaded_serial);
    note_parameters(snap.parameters);
    if (snap.empty) return;
    if (uploaded_serial != snap.serial) {
        // The serial is recorded before uploading, so a picture that fails is not retried at every
        // redraw.
        uploaded_serial = snap.serial;
        uploaded_ok = upload(snap.picture);
    }
    if (!uploaded_ok) return;
    const auto [dw, dh] = display_size(matrix(), snap.width, snap.height);
    const auto to_ndc = video_to_ndc(matrix(), video_fit(dw, dh, float(w), float(h)));
    const GLuint program = uploaded_program;
    glUseProgram(program);
    // The matrices are stored row by row, so they are passed with transpose set.
    glUniformMatrix4fv(glGetUniformLocation(program, "to_ndc"), 1, GL_TRUE, to_ndc.data());
    if (program == yuv_program) {
        // Y, U and V go to units 0, 1 and 2; with interleaved chroma the `v` texture is bound but
        // the shader never reads it.
        for (int i = 0; i < 3; ++i) {
            glActiveTexture(GLenum(GL_TEXTURE0 + i));
            glBindTexture(GL_TEXTURE_2D, textures.texture(video_gl_picture_t::texture_e(i)));
        }
        glUniform1i(glGetUniformLocation(program, "plane_y"), 0);
        glUniform1i(glGetUniformLocation(program, "plane_u"), 1);
        glUniform1i(glGetUniformLocation(program, "plane_v"), 2);
        glUniform1i(glGetUniformLocation(program, "interleaved"), textures.interleaved() ? 1 : 0);
        glUniform1f(glGetUniformLocation(program, "sample_scale"), textures.sample_scale());
        glUniformMatrix3fv(glGetUniformLocation(program, "yuv_to_rgb"), 1, GL_TRUE, uploaded_colour.matrix.data());
        glUniform3fv(glGetUniformLocation(program, "yuv_offset"), 1, uploaded_colour.offset.data());
    } else {
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, textures.texture(video_gl_picture_t::rgba));
        glUniform1i(glGetUniformLocation(program, "picture"), 0);
    }
    glBindVertexArray(vertex_array);
    glDrawArrays(GL_TRIANGLES, 0, 6);
    glBindVertexArray(0);
    glUseProgram(0);
    // Leaves unit 0 active for whatever GTK draws next.
    glActiveTexture(GL_TEXTURE0);
}

void video_view_impl_t::draw_with_cairo(cairo_t* cr)
{
    if (backdrop) {
        cairo_save(cr);
        cairo_set_source_rgb(cr, backdrop->red, backdrop->green, backdrop->blue);
        // SOURCE replaces what is below with the backdrop instead of blending over it.
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_paint(cr);
        cairo_restore(cr);
    }
    const snapshot_t snap = take_snapshot(cairo_serial);
    note_parameters(snap.parameters);
    if (snap.empty) return;
    // `cairo_serial` tracks the surface separately from the GL textures, because only one of the
    // two paths ever draws.
    if (cairo_serial != snap.serial) {
        cairo_serial = snap.serial;
        if (cairo_picture != nullptr) cairo_surface_destroy(cairo_picture);
        cairo_picture = nullptr;
        const auto bgra = snap.picture && check_size(snap.picture->frame, max_picture_side)
                              ? converted(snap.picture, converter_output_e::bgra)
                              : nullptr;
        if (bgra && bgra->frame->linesize[0] > 0) {
            const AVFrame* f = bgra->frame;
            cairo_picture = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, f->width, f->height);
            cairo_surface_flush(cairo_picture);
            uint8_t* dst = cairo_image_surface_get_data(cairo_picture);
            const int stride = cairo_image_surface_get_stride(cairo_picture);
            // Rows are copied one at a time because the surface's stride and the frame's line size
            // can differ; each row is `width` x 4 bytes.
            for (int y = 0; y < f->height && dst != nullptr; ++y)
                std::memcpy(dst + y * stride, f->data[0] + y * f->linesize[0], size_t(f->width) * 4);
            cairo_surface_mark_dirty(cairo_picture);
        }
    }
    if (cairo_picture == nullptr) return;
    // Allocated sizes are logical units, matching the cairo context GTK passes to the draw
    // handler.
    const double W = gtk_widget_get_allocated_width(widget);
    const double H = gtk_widget_get_allocated_height(widget);
    const double iw = cairo_image_surface_get_width(cairo_picture);
    const double ih = cairo_image_surface_get_height(cairo_picture);
    const auto [dw, dh] = display_size(matrix(), snap.width, snap.height);
    const auto n = video_to_ndc(matrix(), video_fit(dw, dh, float(W), float(H)));
    // Picture pixels to the quad's corners (x = 2u - 1, y = 1 - 2v), through
    // the same transform as the shader, to widget pixels.
    const double a = n[0], b = n[1], c = n[4], d = n[5];
    cairo_matrix_t m;
    // Picture pixel (px, py) maps to quad point (2px/iw - 1, 1 - 2py/ih), then to NDC through a,
    // b, c and d, then to widget X = W/2 (1 + x) and Y = H/2 (1 - y). Expanding these gives these
    // six terms; for example X = W a px / iw - W b py / ih + W/2 (1 - a + b).
    cairo_matrix_init(&m, W * a / iw, -H * c / iw, -W * b / ih, H * d / ih, W / 2 * (1 - a + b), H / 2 * (1 + c - d));
    cairo_save(cr);
    cairo_transform(cr, &m);
    cairo_set_source_surface(cr, cairo_picture, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
    cairo_rectangle(cr, 0, 0, iw, ih);
    cairo_fill(cr);
    cairo_restore(cr);
}

// The facade.

video_view_t::video_view_t(double width, double height, GtkWidget* parent, std::optional<video_backdrop_t> backdrop)
    : impl_(std::make_shared<video_view_impl_t>())
{
    auto& s = *impl_;
    s.backdrop = backdrop;
    s.width = width;
    s.height = height;
    GtkWidget* w = gtk_gl_area_new();
    if (w == nullptr) {
        lgr_log(lgr_area_video | lgr_area_ui, lgr_lod_err, "video_view, gtk_gl_area_new returned null");
        return;
    }
    g_object_ref_sink(w);
    s.widget = w;
    // Version 3.3 matches the `#version 330 core` of the shaders.
    gtk_gl_area_set_required_version(GTK_GL_AREA(w), 3, 3);
    // Without a backdrop the area needs alpha, so its transparent clear lets the page show
    // through.
    gtk_gl_area_set_has_alpha(GTK_GL_AREA(w), backdrop ? FALSE : TRUE);
    gtk_widget_set_no_show_all(w, TRUE);  // shown and hidden only by its view
    gtk_widget_set_halign(w, GTK_ALIGN_START);
    gtk_widget_set_valign(w, GTK_ALIGN_START);
    gtk_widget_set_size_request(w, int(width), int(height));
    video_view_impl_t* self = impl_.get();
    // Connected after GTK's own realize, so the area's context exists when `realize` makes it
    // current.
    g_signal_connect_after(w, "realize", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                               static_cast<video_view_impl_t*>(data)->realize();
                           }),
                           self);
    // With a backdrop the overlay's window for the area turns native before
    // the area makes its GL context in it, so GTK paints only that window
    // with GL. It refuses input from then on, and again at each map (a view
    // made before its top-level window first showed took clicks otherwise).
    g_signal_connect(w, "create-context", G_CALLBACK(+[](GtkGLArea*, gpointer data) -> GdkGLContext* {
                         auto* s = static_cast<video_view_impl_t*>(data);
                         if (GdkWindow* window = s->overlay_window(); window != nullptr && s->backdrop)
                             gdk_window_ensure_native(window);
                         s->refuse_input();
                         return nullptr;  // GTK's own handler makes the context
                     }),
                     self);
    g_signal_connect_after(w, "map", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                               static_cast<video_view_impl_t*>(data)->refuse_input();
                           }),
                           self);
    g_signal_connect(w, "unrealize",
                     G_CALLBACK(+[](GtkWidget*, gpointer data) { static_cast<video_view_impl_t*>(data)->unrealize(); }),
                     self);
    g_signal_connect(w, "render", G_CALLBACK(+[](GtkGLArea*, GdkGLContext*, gpointer data) -> gboolean {
                         static_cast<video_view_impl_t*>(data)->render();
                         // FALSE lets later handlers run, including GtkGLArea's own.
                         return FALSE;  // later handlers (and read-backs) still run
                     }),
                     self);
    g_signal_connect(w, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer data) -> gboolean {
                         auto* s = static_cast<video_view_impl_t*>(data);
                         // FALSE leaves drawing to GtkGLArea; TRUE after the cairo paint stops any
                         // further handler.
                         if (!s->gl_failed) return FALSE;  // the GL area draws itself
                         s->draw_with_cairo(cr);
                         return TRUE;
                     }),
                     self);
    // Last: joining a window already on the screen realizes the area at
    // once, and the handlers above must be there to build its programs
    // (else it draws nothing). Clicks and drops go through to the page: the
    // overlay passes them on.
    if (parent != nullptr) {
        if (GTK_IS_OVERLAY(parent)) {
            gtk_overlay_add_overlay(GTK_OVERLAY(parent), w);
            gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(parent), w, TRUE);
        } else if (GTK_IS_CONTAINER(parent)) {
            gtk_container_add(GTK_CONTAINER(parent), w);
        }
    }
}

video_view_t::~video_view_t()
{
    // The cairo surface is destroyed here, while the state it belongs to may live on through other
    // shared pointers.
    if (impl_ && impl_->cairo_picture != nullptr) cairo_surface_destroy(impl_->cairo_picture);
    if (impl_) impl_->cairo_picture = nullptr;
}

void video_view_t::set_stream_parameters(std::shared_ptr<video_view_parameters_t> parameters)
{
    auto& s = *impl_;
    {
        std::lock_guard lock(s.mutex);
        s.parameters = std::move(parameters);
        // The old stream's picture is dropped and the serial bumped, so no picture from it is
        // drawn with the new parameters.
        if (s.kept->has_data) av_frame_unref(s.kept->frame);
        s.kept->has_data = false;
        ++s.kept_serial;
    }
    s.post_redraw();
}

void video_view_t::display_frame(const std::shared_ptr<frame_t>& frame)
{
    // Frames without data are ignored and leave the last picture in place.
    if (!frame_has_data(frame)) return;
    auto& s = *impl_;
    {
        std::lock_guard lock(s.mutex);
        // A kept frame that could not be allocated is never filled.
        if (s.kept->frame == nullptr) return;
        if (s.kept->has_data) av_frame_unref(s.kept->frame);
        s.kept->has_data = av_frame_ref(s.kept->frame, frame->frame) >= 0;
        ++s.kept_serial;
        // A new picture cancels a pending clear, so it shows at the next draw.
        s.cleared = false;
    }
    s.post_redraw();
}

void video_view_t::clear()
{
    auto& s = *impl_;
    {
        std::lock_guard lock(s.mutex);
        // The kept picture and serial stay as they are, so any later redraw shows the picture
        // again.
        s.cleared = true;
    }
    s.post_redraw();
}

void video_view_t::set_size(double width, double height)
{
    impl_->width = width;
    impl_->height = height;
    // Sizes are truncated: 100.7 gives a request of 100.
    if (impl_->widget != nullptr) gtk_widget_set_size_request(impl_->widget, int(width), int(height));
}

void video_view_t::set_position(double x, double y)
{
    if (impl_->widget == nullptr) return;
    // With start alignment inside an overlay, the margins are the position.
    gtk_widget_set_margin_start(impl_->widget, int(x));
    gtk_widget_set_margin_top(impl_->widget, int(y));
}

void video_view_t::show(bool visible)
{
    if (impl_->widget == nullptr) return;
    if (visible)
        gtk_widget_show(impl_->widget);
    else
        gtk_widget_hide(impl_->widget);
}

bool video_view_t::is_visible() const { return impl_->widget != nullptr && gtk_widget_get_visible(impl_->widget); }

GtkWidget* video_view_t::widget() const { return impl_->widget; }

// True only after a successful realize, and never once GL has failed.
bool video_view_t::draws_with_gl() const { return impl_->gl_ready && !impl_->gl_failed; }

void video_view_t::set_drag_and_drop_sink(video_view_drag_and_drop_sink_it* sink, void* context)
{
    impl_->sink = sink;
    impl_->sink_context = context;
}

bool video_view_t::files_dropped(const std::vector<std::string>& paths)
{
    if (impl_->sink == nullptr || paths.empty()) return false;
    // Only the first path reaches the sink; without a sink or any paths the answer is false.
    return impl_->sink->on_files_dropped(impl_->sink_context, {paths.front()});
}

}  // namespace md
