// The controller's video glue: the two tabs' players report here, the
// video windows report here, files dropped on the page video views open
// here, and the player states and the receiver file's offset go to the
// pages from here. Every page message of this file is checked field by
// field: a value of the wrong type or a number that does not parse is
// logged and changes nothing (nothing escapes to the page bridge).
#include <algorithm>
#include <cmath>
#include <limits>

#include "desktop/window_placement.h"
#include "foundation/config.h"
#include "foundation/file_helpers.h"
#include "foundation/logger.h"
#include "gui/gui_video.h"
#include "gui/standalone_gui.h"
#include "mixer/channels_mixer.h"
#include "receiver/receiver_processor.h"
#include "transmitter/transmitter_processor.h"
#include "video/video_receiver.h"
#include "views/video/video_view.h"
#include "webview/overlay_composition.h"

using nlohmann::json;

namespace {

constexpr const char* video_window_title = "Veltrano Video Player";
// Every placement part, used only when saving. Loading in open_video_window asks for position and
// full-screen only, so a reopened window takes its size from the video each time.
constexpr int placement_parts_all = placement_part_position | placement_part_size | placement_part_fullscreen;

// Writes out only when the message is an object and the key holds a string. On false, out keeps
// its previous value; callers that ignore the result therefore see an id that is still empty.
bool text_field(const json& m, const char* key, std::string& out) {
    if (!m.is_object()) return false;
    auto it = m.find(key);
    if (it == m.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// Accepts only JSON integers inside int32 range. 5 passes; 5.0 and "5" fail the type check;
// 3000000000 fails the range check. On failure out is left untouched.
bool int_field(const json& m, const char* key, int32_t& out) {
    if (!m.is_object()) return false;
    auto it = m.find(key);
    if (it == m.end() || !it->is_number_integer()) return false;
    const int64_t v = it->get<int64_t>();
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return false;
    out = static_cast<int32_t>(v);
    return true;
}

// A whole decimal number of int32 range ("3", "-1"); nothing else.
bool int_text(const std::string& text, int32_t& out) {
    // Eleven characters is the length of "-2147483648", so longer text is refused before parsing.
    // stol throws when there are no digits or the value overflows long, and that is caught below.
    // The used != size check rejects trailing text such as "3x".
    if (text.empty() || text.size() > 11) return false;
    try {
        size_t used = 0;
        const long v = std::stol(text, &used, 10);
        if (used != text.size() || v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
            return false;
        out = static_cast<int32_t>(v);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// The players' sink: a forwarder, so that its `call_on_gui_thread` does not
// meet the controller's own overloads.
class gui_video_player_sink_t final : public video_player_sink_it {
public:
    // Holds only a reference, so the controller must outlive the sink. The controller owns it
    // through player_sink_, which init_video creates.
    explicit gui_video_player_sink_t(standalone_gui_t& gui) : gui_(gui) {}
    // Each callback passes the player's context pointer through unchanged. The controller compares
    // it with rc_video_player_ to tell the receiver's player from the transmitter's.
    void on_started(void* c) override { gui_.on_started(c); }
    void on_stopped(void* c) override { gui_.on_stopped(c); }
    void on_location(void* c, int64_t position, md::time_base_t base, bool jumped) override {
        gui_.on_location(c, position, base, jumped);
    }
    void on_end_reached(void* c) override { gui_.on_end_reached(c); }
    void on_sync_changed(void* c, int32_t session, bool on) override { gui_.on_sync_changed(c, session, on); }
    void on_offset_changed(void* c, int32_t frames) override { gui_.on_offset_changed(c, frames); }
    session_sync_info_t session_sync_info(void* c, int32_t session) override {
        return gui_.session_sync_info(c, session);
    }
    void call_on_gui_thread(const std::function<void()>& fn) override { gui_.call_on_gui_thread(fn); }
    void video_source_changed(void* c, vr_source_kind_t kind, uint32_t stream) override {
        gui_.video_source_changed(c, kind, stream);
    }

private:
    standalone_gui_t& gui_;
};

// --- players ------------------------------------------------------------------------------------

void standalone_gui_t::init_video() {
    // The sink must exist before any player receives it. set_rc_video_player later hands this same
    // sink to the receiver's player.
    player_sink_ = std::make_unique<gui_video_player_sink_t>(*this);
    video_player_t& tr = transmitter.video_player();
    // The player itself is the context. Its reports never equal rc_video_player_, so they are
    // routed to the transmit tab.
    tr.set_transport_sink(player_sink_.get(), &tr);
}

void standalone_gui_t::set_rc_video_player(video_receiver_player_t* player) {
    // Passing the current player again does nothing, so its window and view survive.
    if (rc_video_player_ == player) return;
    // The old player is detached in a fixed order: first its window, then its view. It is then
    // waited on until idle before its sink is cleared, so work still pending finishes while the
    // sink is set.
    if (rc_video_player_) {
        rc_video_window.reset();
        rc_video_player_->set_video_view(nullptr);
        rc_video_player_->wait_until_idle();
        rc_video_player_->set_transport_sink(nullptr, nullptr);
    }
    rc_video_player_ = player;
    if (!player) return;
    // The new player reports with itself as context, which is what the on_* handlers compare
    // against.
    player->set_transport_sink(player_sink_.get(), player);
    if (rc_video_view) player->set_video_view(rc_video_view);
    // The remembered offset is applied only when it is a JSON integer inside int32 range. 12 is
    // applied; "12", a null or 10000000000 leave the player's own offset as it is.
    if (rc_video_file_last_offset.is_number_integer()) {
        const int64_t frames = rc_video_file_last_offset.get<int64_t>();
        if (frames >= std::numeric_limits<int32_t>::min() && frames <= std::numeric_limits<int32_t>::max())
            player->file_source().set_file_offset_frames(static_cast<int32_t>(frames));
    }
}

void standalone_gui_t::release_video() {
    // The receiver's player first: it lets go of every view and source, its
    // offset is kept for the save, then its window goes (saving its
    // placement while the player still names the window's tab).
    if (rc_video_player_) {
        rc_video_player_->set_video_view(nullptr);
        rc_video_player_->wait_until_idle();
        rc_video_player_->set_transport_sink(nullptr, nullptr);
        rc_video_player_->detach_all();
        // Read while rc_video_player_ is still set, because rc_video_offset_to_save falls back to
        // the stored value once the pointer is null.
        rc_video_file_last_offset = rc_video_offset_to_save();
    }
    rc_video_window.reset();
    rc_video_player_ = nullptr;
    // The transmitter's file player stops before it loses its view and
    // sink; then its window goes. Nothing of ours stays with the players,
    // which outlive the controller.
    transmitter.video_file_player().stop();
    video_player_t& tr = transmitter.video_player();
    tr.set_video_view(nullptr);
    tr.set_transport_sink(nullptr, nullptr);
    tr_video_window.reset();
    // The views may stay alive after this, so their drag-and-drop sinks are cleared and the views
    // no longer call into the controller.
    if (tr_video_view) tr_video_view->set_drag_and_drop_sink(nullptr, nullptr);
    if (rc_video_view) rc_video_view->set_drag_and_drop_sink(nullptr, nullptr);
}

nlohmann::json standalone_gui_t::rc_video_offset_to_save() const {
    // Gives the live offset while a receiver player is attached, and otherwise the stored value as
    // it stands.
    return rc_video_player_ ? json(rc_video_player_->file_source().file_offset_frames()) : rc_video_file_last_offset;
}

// The players report from inside their own locked steps (also on the GUI
// thread): the page work, which asks the players again, runs after them.
void standalone_gui_t::on_started(void* context) {
    // A null rc_video_player_ makes rc false, so while no receiver player is set, every report is
    // handled as the transmitter's.
    const bool rc = rc_video_player_ && context == rc_video_player_;
    deferred_call([this, rc] { rc ? update_rc_video_player_state() : update_tr_video_player_state(); });
}

void standalone_gui_t::on_stopped(void* context) {
    const bool rc = rc_video_player_ && context == rc_video_player_;
    deferred_call([this, rc] {
        if (rc) {
            // The receiver's player may have been released between the report and this deferred
            // run.
            if (!rc_video_player_) return;
            video_receiver_file_player_t& f = rc_video_player_->file_source();
            // A stop is sent with jumped set, as a seek would be, so the page takes the file
            // position as a new place.
            notify_js_transport_location_updated(current_tab_receive, true, f.file_position(), f.file_time_base());
            update_rc_video_player_state();
        } else {
            md::video_file_player_t& f = transmitter.video_file_player();
            notify_js_transport_location_updated(current_tab_transmit, true, f.position(), f.video_time_base());
            update_tr_video_player_state();
        }
    });
}

void standalone_gui_t::on_location(void* context, int64_t position, md::time_base_t time_base, bool jumped) {
    const bool rc = rc_video_player_ && context == rc_video_player_;
    // Not deferred: only the page is told, and the players are not asked again.
    notify_js_transport_location_updated(rc ? current_tab_receive : current_tab_transmit, jumped, position, time_base);
}

void standalone_gui_t::on_end_reached(void* context) {
    const bool rc = rc_video_player_ && context == rc_video_player_;
    // Reaching the end rewinds whichever player reported, on the GUI thread after the report
    // returns.
    deferred_call([this, rc] {
        if (rc) {
            if (rc_video_player_) rc_video_player_->rewind();
        } else {
            transmitter.video_player().rewind();
        }
    });
}

// The context is not checked, so a sync report from either player refreshes the receiver tab's
// state.
void standalone_gui_t::on_sync_changed(void*, int32_t, bool) {
    deferred_call([this] { update_rc_video_player_state(); });
}

// The reported frames become the stored offset, so rc_video_offset_to_save still has them after
// the player is released. The page is then sent the player's live offset.
void standalone_gui_t::on_offset_changed(void*, int32_t frames) {
    deferred_call([this, frames] {
        rc_video_file_last_offset = frames;
        update_rc_video_offset();
    });
}

// Any context other than the receiver's player gets a default-built info. For the receiver, the
// rate and sync time come from the receiver's session.
session_sync_info_t standalone_gui_t::session_sync_info(void* context, int32_t session) {
    session_sync_info_t info;
    if (!rc_video_player_ || context != rc_video_player_) return info;
    const auto [rate, seconds] = receiver.session_sync_info(session);
    info.frame_rate = rate;
    info.sync_time = seconds;
    return info;
}

void standalone_gui_t::video_source_changed(void*, vr_source_kind_t, uint32_t) {
    // From the receiver's worker: the controller may be gone when it runs.
    std::weak_ptr<standalone_gui_t> weak = weak_from_this();
    call_on_gui_thread([weak] {
        std::shared_ptr<standalone_gui_t> self = weak.lock();
        if (!self) return;
        self->update_rc_video_player_state();
        // The time field belongs to what is shown now: the stream's own, or
        // the file's place (the stream's reports went where the file's go).
        if (video_receiver_player_t* p = self->rc_video_player_) {
            video_receiver_file_player_t& f = p->file_source();
            self->notify_js_transport_location_updated(current_tab_receive, true, f.file_position(), f.file_time_base());
        }
    });
}

// --- player states --------------------------------------------------------------------------

json standalone_gui_t::rc_video_player_state_json() {
    // Built for a null player too. Every flag then comes out false, the source kind is vrsk_none
    // and the stream id is 0, so the page shows its controls disabled.
    video_receiver_player_t* p = rc_video_player_;
    const bool loaded = p && p->is_loaded();
    const bool playing = loaded && p->shows_playing();
    const bool sync = p && p->file_source().is_file_sync_on();
    const vr_source_kind_t kind = p ? p->source_kind() : vrsk_none;
    const bool show_loop = app_config().video_player_loop_button;
    std::string sess_name = "File";
    // With sync on, the synced session's name replaces "File" in the sync label.
    if (sync) sess_name = receiver.session_name(p->file_source().file_sync_session());
    json j = {{"prefix", "rc_"},
              {"video_rewind_button", {{"disabled", !loaded || sync}}},
              {"video_play_pause_button", {{"is_pause", loaded && playing}, {"disabled", !loaded || sync}}},
              {"video_sync_on_button", {{"is_on", sync}, {"disabled", false}}},
              {"close_video_file_button", {{"disabled", !loaded}}},
              {"sync_to", {{"sess_name", sess_name}}},
              {"video_source",
               {{"source_kind", string_from_vr_source_kind(kind)}, {"source_sess_id", p ? p->selected_stream() : 0u}}},
              {"video_play_loop_button", {{"enabled", loaded && show_loop}, {"show", show_loop}}}};
    if (p) {
        video_receiver_file_player_t& f = p->file_source();
        // A user override wins over the file's own start timecode. With neither, the key is left
        // out of the state.
        if (const std::optional<timecode_t> o = f.file_start_timecode_override())
            j["file_start_timecode_overridden_by_user"] = timecode_to_string(*o);
        else if (f.file_has_start_timecode())
            j["file_start_timecode_overridden_by_user"] = timecode_to_string(f.file_start_timecode());
    }
    if (loaded) {
        json d = p->video_description();
        // Path and size are added only for a file source. A stream keeps the player's description
        // exactly as given.
        if (kind == vrsk_file) {
            // A description that is not an object is replaced by an empty one, so that the path
            // and size keys can be set.
            if (!d.is_object()) d = json::object();
            const std::string path = p->file_source().file_path();
            d["file_path"] = path;
            d["file_size"] = shared::get_file_size(path);
        }
        j["video_description"] = std::move(d);
    }
    return j;
}

// The transmit tab has no sync: its sync button is always off and its label is fixed to "File".
json standalone_gui_t::tr_video_player_state_json() {
    md::video_file_player_t& f = transmitter.video_file_player();
    const bool loaded = f.has_video();
    const bool playing = loaded && f.is_playing();
    json j = {{"prefix", "tr_"},
              {"video_rewind_button", {{"disabled", !loaded}}},
              {"video_play_pause_button", {{"is_pause", loaded && playing}, {"disabled", !loaded}}},
              {"video_sync_on_button", {{"is_on", false}, {"disabled", false}}},
              {"close_video_file_button", {{"disabled", !loaded}}},
              {"sync_to", {{"sess_name", "File"}}}};
    if (loaded) {
        json d = transmitter.video_player().video_description();
        if (!d.is_object()) d = json::object();
        const std::string path = transmitter.video_player().file().file_path();
        d["file_path"] = path;
        d["file_size"] = shared::get_file_size(path);
        j["video_description"] = std::move(d);
    }
    return j;
}

void standalone_gui_t::update_rc_video_player_state() { send_rc_video_player_state(rc_video_player_state_json()); }

void standalone_gui_t::send_rc_video_player_state(json j) {
    // Views are placed before the state goes out. The embedded receiver view is cleared whenever
    // nothing is loaded, including when there is no player.
    place_video_views();
    if (!(rc_video_player_ && rc_video_player_->is_loaded()) && rc_video_view) rc_video_view->clear();
    call_main("cpp2js_video_player_state", j);
    if (rc_video_window) {
        // j is this call's own copy. The detached window's page uses unprefixed ids, so the prefix
        // is emptied only for the window; the main page has already received "rc_".
        j["prefix"] = "";
        rc_video_window->call_js("cpp2js_video_player_state", j);
    }
}

void standalone_gui_t::update_tr_video_player_state() {
    place_video_views();
    json j = tr_video_player_state_json();
    call_main("cpp2js_video_player_state", j);
    if (tr_video_window) {
        j["prefix"] = "";
        tr_video_window->call_js("cpp2js_video_player_state", j);
    }
}

void standalone_gui_t::update_rc_video_offset() {
    // Skipped without a log before the main page has loaded or while there is no player.
    // video_page_loaded sends the offset once the page is up.
    if (!main_view || !main_page_loaded.load() || !rc_video_player_) return;
    const json j = {{"offset", rc_video_player_->file_source().file_offset_frames()}};
    call_main("cpp2js_rc_video_offset_changed", j);
    if (rc_video_window) rc_video_window->call_js("cpp2js_rc_video_offset_changed", j);
}

// --- video windows ----------------------------------------------------------------------------

void standalone_gui_t::open_video_window(int32_t tab, bool full_screen) {
    const bool rc = tab == current_tab_receive;
    // With no receiver player, player is null and the call returns, as it does for a player with
    // nothing loaded.
    video_player_it* player = rc ? static_cast<video_player_it*>(rc_video_player_) : &transmitter.video_player();
    if (!player || !player->is_loaded()) return;
    const std::pair<float, float> size = player->video_size();
    // The initial size is the video's own size cut to whole numbers: 1920.6 by 1080.4 becomes 1920
    // by 1080.
    video_window_placement_t placement = video_window_initial_placement(
        overlay.get_hwnd(), {static_cast<int32_t>(size.first), static_cast<int32_t>(size.second)});
    json& section = rc ? rc_video_window_placement : tr_video_window_placement;
    logical_rect_t stored{placement.x, placement.y, placement.width, placement.height};
    bool stored_full_screen = false;
    // Only position and full-screen are read from the section. The width and height stay those
    // computed from the video.
    window_placement_load(stored, stored_full_screen, section, placement_part_position | placement_part_fullscreen);
    placement.x = stored.x;
    placement.y = stored.y;
    // The window opens full screen when either the saved state or the request asks for it.
    full_screen = stored_full_screen || full_screen;

    // Held until return, so the player stays paused across the window swap and the final wait
    // below.
    video_player_pause_guard_t guard(*player);
    std::shared_ptr<video_window_t>& slot = rc ? rc_video_window : tr_video_window;
    if (slot) {
        // The player lets go of the old window's view before that window is destroyed.
        player->set_video_view(nullptr);
        // Its destructor saves its placement into the section.
        std::shared_ptr<video_window_t> old = std::move(slot);
        old.reset();
    }
    slot = std::make_shared<video_window_t>(placement, this, *player, full_screen, section);
    slot->set_title(video_window_title);
    player->set_video_view(slot->view());
    // The receiver takes its view on its worker, and a new view stops the
    // local file: the guard plays it again only after that.
    if (rc) rc_video_player_->wait_until_idle();
}

const std::string& standalone_gui_t::video_window_prefix(video_window_t* window) const {
    static const std::string rc = "rc_", tr = "tr_";
    // Any window not showing the receiver's player, a null one included, counts as the
    // transmitter's.
    return window && rc_video_player_ && &window->player() == rc_video_player_ ? rc : tr;
}

void standalone_gui_t::vw_save_placement(video_window_t* window) {
    if (!window) return;
    const bool rc = video_window_prefix(window) == "rc_";
    json& section = rc ? rc_video_window_placement : tr_video_window_placement;
    // A section that is not yet an object, such as one never saved, becomes an empty object so the
    // save can write its keys.
    if (!section.is_object()) section = json::object();
    window_placement_save(section, window->hwnd(), placement_parts_all);
}

void standalone_gui_t::vw_will_be_closed(video_window_t* window) {
    if (window && window == rc_video_window.get()) {
        // The player goes back to the embedded page view first. The window pointer is moved into a
        // local, so the slot is already empty when the window is released at the end of the
        // branch.
        if (rc_video_player_) rc_video_player_->set_video_view(rc_video_view);
        std::shared_ptr<video_window_t> gone = std::move(rc_video_window);
    } else if (window && window == tr_video_window.get()) {
        transmitter.video_player().set_video_view(tr_video_view);
        std::shared_ptr<video_window_t> gone = std::move(tr_video_window);
    } else {
        lgr_error(lgr_area_video | lgr_area_ui,
                  "standalone_gui_t::vw_will_be_closed some unrecognized video is closed. Likely it's wrong");
    }
}

void standalone_gui_t::vw_js2cpp_page_loaded(video_window_t* window) {
    // The prefix decides which tab's state and position the window's freshly loaded page receives.
    // A position is sent only when something is loaded.
    if (video_window_prefix(window) == "rc_") {
        update_rc_video_player_state();
        if (rc_video_player_ && rc_video_player_->is_loaded()) {
            video_receiver_file_player_t& f = rc_video_player_->file_source();
            notify_js_transport_location_updated(current_tab_receive, true, f.file_position(), f.file_time_base());
        }
    } else {
        update_tr_video_player_state();
        md::video_file_player_t& f = transmitter.video_file_player();
        if (f.has_video())
            notify_js_transport_location_updated(current_tab_transmit, true, f.position(), f.video_time_base());
    }
}

void standalone_gui_t::vw_js2cpp_on_click(video_window_t* window, const json& message) {
    std::string id;
    // A missing control_id, or one that is not a string, is logged and the click is dropped.
    if (!text_field(message, "control_id", id)) {
        log_bad_message("js2cpp_on_click", "");
        return;
    }
    json copy = message;
    // Window ids have no tab prefix. Prepending one lets the main click handler route them:
    // "video_rewind_button" from the receiver's window becomes "rc_video_rewind_button".
    copy["control_id"] = video_window_prefix(window) + id;
    js2cpp_on_click(copy);
}

void standalone_gui_t::vw_js2cpp_on_checkbox(video_window_t* window, const json& message) {
    std::string id;
    bool checked = false;
    // Only vw_autohide_panel with a boolean checked is accepted. Anything else is logged, with the
    // id cut to 64 characters.
    const bool has_checked = message.is_object() && message.contains("checked") && message["checked"].is_boolean();
    if (has_checked) checked = message["checked"].get<bool>();
    text_field(message, "control_id", id);
    if (id != "vw_autohide_panel" || !has_checked) {
        lgr_error(lgr_area_ui, "standalone_gui_t::vw_js2cpp_on_checkbox called with invalid control ID: %.64s",
                  id.c_str());
        return;
    }
    json& section = video_window_prefix(window) == "rc_" ? rc_video_window_placement : tr_video_window_placement;
    if (!section.is_object()) section = json::object();
    // Stored per tab in the placement section, alongside the window's saved placement.
    section["autohide_panel"] = checked;
}

void standalone_gui_t::vw_js2cpp_video_offset_changed(video_window_t*, const json& message) {
    // The window is ignored: the offset always goes to the receiver's player.
    js2cpp_video_offset_changed(message);
}

void standalone_gui_t::vw_js2cpp_video_seek_to_timecode(video_window_t* window, const json& message) {
    // A message that is not an object becomes an empty one. A missing control_id leaves just the
    // prefix, which still routes the seek by tab.
    json copy = message.is_object() ? message : json::object();
    std::string id;
    text_field(message, "control_id", id);
    copy["control_id"] = video_window_prefix(window) + id;
    js2cpp_video_seek_to_timecode(copy);
}

// --- drops, the source popup, files --------------------------------------------------------------

bool standalone_gui_t::on_files_dropped(void* context, const std::vector<std::string>& paths) {
    // The context must be one of the two embedded views. A drop on anything else, or one with no
    // video path, returns false.
    const bool rc = context != nullptr && context == rc_video_view.get();
    const bool tr = context != nullptr && context == tr_video_view.get();
    if (!rc && !tr) return false;
    // Only the first video path is opened: ["a.txt", "b.MOV", "c.mp4"] opens b.MOV and ignores the
    // rest.
    const std::optional<std::string> path = first_video_file(paths);
    if (!path) return false;
    if (rc) {
        receiver.load_video_file(*path);
        update_rc_video_player_state();
    } else {
        transmitter.load_video_file(*path);
        update_tr_video_player_state();
    }
    return true;
}

void standalone_gui_t::rc_video_source_change(const std::string& value) {
    if (!rc_video_player_) return;
    // Read before the change, so the page is sent the stream id that a switch to file leaves in
    // place.
    const uint32_t stream_before = rc_video_player_->selected_stream();
    if (!::rc_video_source_change(*rc_video_player_, value)) return;
    // The player applies the choice on its worker and reports only its own
    // switches: the page hears the choice now, as the player will show it.
    json j = rc_video_player_state_json();
    // The state's source fields are replaced by the choice just made. For a number, stoul parses
    // the same digits the free function already accepted, so it cannot throw here.
    const bool file = value == "vrsk_file";
    j["video_source"] = {{"source_kind", string_from_vr_source_kind(file ? vrsk_file : vrsk_stream)},
                         {"source_sess_id", file ? stream_before : static_cast<uint32_t>(std::stoul(value))}};
    send_rc_video_player_state(std::move(j));
}

void standalone_gui_t::close_rc_video_file() {
    if (rc_video_player_) {
        // Closing the file also retires a detached window: the player gets the embedded view
        // first, then the window is released.
        rc_video_player_->close_file();
        if (rc_video_window) {
            rc_video_player_->set_video_view(rc_video_view);
            rc_video_window.reset();
        }
    }
    if (rc_video_view) rc_video_view->clear();
    // Clearing the remembered file keeps video_page_loaded from reopening it.
    rc_video_player_last_file.clear();
    update_rc_video_player_state();
}

void standalone_gui_t::close_tr_video_file() {
    transmitter.unload_video_file();
    if (tr_video_window) {
        transmitter.video_player().set_video_view(tr_video_view);
        tr_video_window.reset();
    }
    if (tr_video_view) tr_video_view->clear();
    tr_video_player_last_file.clear();
    update_tr_video_player_state();
}

// --- page messages -------------------------------------------------------------------------------

bool standalone_gui_t::video_click(const json& m, const std::string& id) {
    // substr(3) drops the three-character tab prefix: "rc_video_progress" gives "video_progress".
    const bool rc = starts_with_rc_prefix(id);
    if (!rc && !starts_with_tr_prefix(id)) return false;
    const std::string row = id.substr(3);
    const int32_t tab = rc ? current_tab_receive : current_tab_transmit;
    // For the receiver this may be null; each branch that uses it checks first.
    video_player_it* player = rc ? static_cast<video_player_it*>(rc_video_player_) : &transmitter.video_player();
    if (row == "choose_video_file_button") {
        on_open_video_file_button(tab);
    } else if (row == "close_video_file_button") {
        rc ? close_rc_video_file() : close_tr_video_file();
    } else if (row == "video_play_pause_button") {
        if (player) player->toggle_play();
    } else if (row == "video_rewind_button") {
        // The transmitter rewinds and seeks through the transmitter object itself, while the
        // receiver's commands go to its player.
        if (!rc)
            transmitter.rewind_video_file();
        else if (player)
            player->rewind();
    } else if (row == "video_progress") {
        double fraction = 0.0;
        auto it = m.find("progress");
        // progress must be a finite number. A missing, NaN or infinite value is logged, yet true
        // is returned because the id itself was recognized.
        if (it == m.end() || !it->is_number() || !std::isfinite(it->get<double>())) {
            log_bad_message("js2cpp_on_click", id);
            return true;
        }
        // Clamped to the range 0 to 1: 1.4 seeks to the end and -0.2 to the start.
        fraction = std::clamp(it->get<double>(), 0.0, 1.0);
        if (!rc)
            transmitter.seek_video_file(fraction);
        else if (player)
            player->seek_fraction(fraction);
    } else if (row == "video_sync_on_button" && rc) {
        if (rc_video_player_) rc_video_player_->file_source().toggle_file_sync();
    } else if (row == "video_detach_button" || row == "video_full_screen_button") {
        // Detach and full screen both open a window; they differ only in the full_screen flag
        // passed.
        open_video_window(tab, row == "video_full_screen_button");
    } else {
        return false;
    }
    return true;
}

bool standalone_gui_t::video_popup(const std::string& id, const std::string& value) {
    if (id == "rc_video_source") {
        rc_video_source_change(value);
        return true;
    }
    if (id == "rc_video_sync_source_popup") {
        int32_t session = 0;
        // The session must be whole decimal text within int32 range. A value that is refused is
        // logged, but the id is still reported as handled.
        if (!int_text(value, session)) {
            log_bad_message("js2cpp_on_popup", id);
            return true;
        }
        if (rc_video_player_) rc_video_player_->file_source().set_file_sync_session(session);
        return true;
    }
    return false;
}

void standalone_gui_t::js2cpp_video_files_dropped(const json& m) {
    std::string element;
    if (!text_field(m, "element_id", element)) {
        log_bad_message("js2cpp_video_files_dropped", "");
        return;
    }
    void* view = nullptr;
    // The views are ensured before the lookup, so a drop arriving before the views exist still
    // finds one. Any other id leaves view null, which on_files_dropped refuses.
    if (starts_with_rc_prefix(element) || starts_with_tr_prefix(element)) ensure_video_views();
    if (starts_with_rc_prefix(element))
        view = rc_video_view.get();
    else if (starts_with_tr_prefix(element))
        view = tr_video_view.get();
    std::vector<std::string> paths;
    auto it = m.find("file_paths");
    // Entries that are not strings are skipped. An empty list stops here without a log.
    if (it != m.end() && it->is_array())
        for (const json& p : *it)
            if (p.is_string()) paths.push_back(p.get<std::string>());
    if (paths.empty()) return;
    on_files_dropped(view, paths);
}

void standalone_gui_t::js2cpp_video_offset_changed(const json& m) {
    int32_t frames = 0;
    if (!int_field(m, "value", frames)) {
        log_bad_message("js2cpp_video_offset_changed", "");
        return;
    }
    // Only the receiver's player has an offset. With no player, even a valid value is dropped.
    if (rc_video_player_) rc_video_player_->file_source().set_file_offset_frames(frames);
}

void standalone_gui_t::js2cpp_video_seek_to_timecode(const json& m) {
    std::string text;
    if (!text_field(m, "value", text)) {
        log_bad_message("js2cpp_video_seek_to_timecode", "");
        return;
    }
    const std::optional<timecode_t> tc = timecode_from_string(text);
    // Timecode text that does not parse is dropped without a log.
    if (!tc) return;
    // The transmitter's window sends its own tab's prefix; the main page
    // seeks the receiver's file.
    std::string id;
    text_field(m, "control_id", id);
    // Any id without the transmit prefix, including a missing one, seeks the receiver's player.
    if (starts_with_tr_prefix(id))
        transmitter.video_player().seek_to_timecode(*tc);
    else if (rc_video_player_)
        rc_video_player_->seek_to_timecode(*tc);
}

void standalone_gui_t::js2cpp_video_start_time(const json& m) {
    std::string text;
    if (!text_field(m, "value", text)) {
        log_bad_message("js2cpp_video_start_time", "");
        return;
    }
    if (!rc_video_player_) return;
    video_receiver_file_player_t& f = rc_video_player_->file_source();
    std::optional<timecode_t> tc = timecode_from_string(text);
    if (tc) {
        // An all-zero timecode written with ':', or one equal to the file's own start, becomes
        // nullopt and clears the override. "00:00:00;00" has another separator and is kept as an
        // override.
        const bool zero = tc->hours == 0 && tc->minutes == 0 && tc->seconds == 0 && tc->frames == 0 && tc->separator == ':';
        if (zero || (f.file_has_start_timecode() && f.file_start_timecode() == *tc)) tc.reset();
    }
    f.set_file_start_timecode_override(tc);
    update_rc_video_player_state();
}

void standalone_gui_t::video_page_loaded() {
    // Files remembered from before are reopened now that the page can show them. The receiver's
    // file is reopened only when a player exists.
    if (!tr_video_player_last_file.empty()) transmitter.load_video_file(tr_video_player_last_file);
    if (!rc_video_player_last_file.empty() && rc_video_player_) receiver.load_video_file(rc_video_player_last_file);
    update_tr_video_player_state();
    update_rc_video_player_state();
    // The offset goes out separately after both states and, like any update_rc_video_offset call,
    // only once the main page is marked loaded.
    update_rc_video_offset();
}
