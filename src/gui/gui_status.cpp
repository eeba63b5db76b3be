// Status texts, the receive status line, the transmitter's connection
// feedback and the receive tab's session bodies.
#include <algorithm>
#include <cstdio>

#include "devices/frontend/audio_devices.h"
#include "foundation/logger.h"
#include "gui/standalone_gui.h"
#include "mixer/channels_mixer.h"
#include "mixer/mixer_text.h"
#include "receiver/receiver_processor.h"
#include "transmitter/transmitter_processor.h"
#include "video/video_receiver.h"

using nlohmann::json;

namespace {

// Joined sessions at once.
constexpr uint32_t rc_session_limit = 4;

}  // namespace

// --- transmitter events -------------------------------------------------------------------

void standalone_gui_t::connection_status_changed() {
    // Queued work lives in the controller's own queue, which goes with it,
    // so the body never runs on a controller that is gone. The page is told
    // first: the error box below waits for the user.
    notify_tr_connection_status_changed();
    // The feedback is queued rather than run here, so the page hears of the new status before any
    // warning box below can hold the GUI thread.
    call_on_gui_thread([this] { connection_feedback(); });
}

// Refreshes `tr_streaming_on` from the transmitter, then shows an update panel on the transmit tab
// when one is offered. When connected, it asks for the chat users list if authorization is
// requested; otherwise it opens a login error box if the login status wants one. The streaming
// meter colour is redrawn last, whichever branch ran.
void standalone_gui_t::connection_feedback() {
    // The transmitter turns the stream off when its connection gives up.
    tr_streaming_on = transmitter.is_streaming();
    // Login status and connection info are read once as local values, so the branches below all
    // see the same snapshot.
    const login_status_t ls = transmitter.login_status();
    const con_info_t ci = transmitter.get_con_info();
    if (ci.update_available) {
        gui_message_info_t m;
        m.panel_color = "#007D99";
        m.text = ci.update_message;
        m.text_color = "#FFFFFF";
        m.link = ci.update_link;
        m.link_color = "#00FFFF";
        m.button_text = "Cancel";
        m.button_text_color = "#007D99";
        m.button_color = "#272728";
        m.timer_time_ms = 0;
        activate_info_message_panel(current_tab_transmit, m);
    }
    if (transmitter.is_connected()) {
        // The users list is asked for only while connected and only while the chat state requests
        // authorization.
        if (transmitter.get_chat_state().request_authorization) transmitter.request_chat_users_list();
    } else if (ls.show_error && !login_error_box_open_) {
        // One box at a time: the presenter's box runs a nested loop in which
        // further status changes arrive.
        login_error_box_open_ = true;
        // The flag is set before the box and cleared after it returns, so a status change that
        // arrives in the box's nested loop skips this branch instead of stacking a second box.
        show_warning_box("Login Error", ls.text);
        login_error_box_open_ = false;
    }
    // Runs after `tr_streaming_on` was refreshed at the top, so the colour follows the
    // transmitter's current streaming state.
    update_tr_streaming_meter_colour();
}

// The page hears of the change at once; the list request is queued and checks the connection and
// the flag again when it runs, since either may have changed by then.
void standalone_gui_t::request_authorization_changed() {
    notify_users_list_changed();
    call_on_gui_thread([this] {
        if (transmitter.is_connected() && transmitter.get_chat_state().request_authorization)
            transmitter.request_chat_users_list();
    });
}

// Sent straight away, unlike `update_status_texts`, which queues all its texts on the GUI thread.
void standalone_gui_t::latency_changed() {
    notify_textContent_changed("status_latency_text", transmitter.latency_text());
}

// Keeps the user's quality choice across a change of the list by matching the old option in the
// new list. Index 0 is left as it is. Example: previous list A, B, C with index 2 picks C; a new
// list A, C finds C at 1, so the index becomes 1. If C is gone, `default_quality_index()` is used.
void standalone_gui_t::quality_options_changed(const std::vector<quality_option_t>& previous,
                                               const quality_options_set_t& current) {
    const int32_t i = transmitter.quality_index();
    if (i > 0) {
        quality_option_t old_choice{0, 0, 0.0};
        // An index past the end of the previous list leaves `old_choice` at {0, 0, 0.0}, which is
        // then searched for like any other option.
        if (static_cast<size_t>(i) < previous.size()) old_choice = previous[static_cast<size_t>(i)];
        int32_t index = default_quality_index();
        for (size_t k = 0; k < current.options.size(); ++k)
            if (current.options[k] == old_choice) {
                index = static_cast<int32_t>(k);
                break;
            }
        // An old choice of AAC at 320000 always maps to index 0, even when the search above found
        // it in the new list.
        if (old_choice.codec == audio_codec_aac && old_choice.bitrate == 320000.0) index = 0;
        // Range-checked by the transmitter: an index outside the list is ignored.
        transmitter.set_quality_index(index);
    }
    // The page is told of the new list in every case, including when the index was left untouched.
    notify_quality_list_changed();
}

// Chat messages go to the transmitter unchanged.
void standalone_gui_t::app_message(const json& message) { transmitter.on_chat_message(message); }

// --- status texts ------------------------------------------------------------------------

void standalone_gui_t::update_rc_gradient_line() {
    // The mixer's devices are the GUI thread's: computed there.
    call_on_gui_thread([this] {
        // The output device is checked before any session: missing, then unavailable. Each gives a
        // red bar and returns without looking at sessions.
        if (!mixer.output_device) {
            notify_rc_gradient_line_status(
                false, "#FF0303", "#FFFFFF",
                "Output device is not configured. Please assign output device in application settings");
            return;
        }
        if (!ad_is_available(mixer.output_device)) {
            notify_rc_gradient_line_status(
                false, "#FF0303", "#FFFFFF",
                "Output device is not available. Please check it or assign another in application settings");
            return;
        }
        // Otherwise the bar names what holds the joined sessions' audio back,
        // as their rows do: the first of stopped audio, a password, an
        // approval, a service out of reach.
        bool stalled = false;
        bool password = false;
        bool approval = false;
        std::string unreachable;
        // The first session that plays with its audio not stalled, or whose audio arrives, turns
        // the bar green and ends the scan.
        for (int32_t id : receiver.session_ids()) {
            const rc_session_status_t st = receiver.session_status(id);
            // Connected, not waiting for its password or the transmitter's
            // approval, with a stream (the states its row shows as
            // "Waiting for Password ...", "... Please Wait for Approval ..."
            // and "No Streaming. Waiting for Stream to Start ...") and its
            // audio arriving; or waiting for approval while the service
            // sends the audio all the same, which plays.
            if ((rc_session_plays(st) && !st.audio_stalled) || st.audio_arriving) {
                notify_rc_gradient_line_status(true, "#06E537", "#272728", "Receiving Audio");
                return;
            }
            // Otherwise the flags gather over all sessions, and the text below picks one by fixed
            // priority: stalled, password, approval, unreachable. Example: session 1 waits for its
            // password and session 2 is stalled, so the bar says audio stopped arriving.
            stalled = stalled || st.audio_stalled;
            password = password || rc_session_waits_for_password(st);
            approval = approval || rc_session_waits_for_approval(st);
            // Only the first inactive, unreachable session's status text is kept.
            if (unreachable.empty() && st.inactive && st.unreachable) unreachable = st.status_text;
        }
        // The fallback when there are no sessions or none of them set a flag.
        std::string text = "No audio. No session connected or no stream on connected sessions";
        if (stalled)
            text = "No audio. Audio stopped arriving from connected sessions";
        else if (password)
            text = "No audio. Waiting for the session password";
        else if (approval)
            text = "No audio. Waiting for approval from the remote transmitter";
        else if (!unreachable.empty())
            text = "No audio. " + unreachable;
        notify_rc_gradient_line_status(false, "#FFBF00", "#272728", text);
    });
}

// The row is pushed only when the main view exists; the gradient line is recomputed in any case
// and queues its own work.
void standalone_gui_t::update_rc_connected_session_status(uint32_t session_id) {
    call_on_gui_thread([this, session_id] {
        if (main_view)
            call_main("cpp2js_update_rc_session_stream", receiver.session_status_json(static_cast<int32_t>(session_id)));
    });
    update_rc_gradient_line();
}

// --- receiver events ---------------------------------------------------------------------------

void standalone_gui_t::session_timecode_changed(int32_t session, const std::string& text) {
    // The element id carries the session number, e.g. session 3 gives "rc_stream_label_time_3".
    notify_textContent_changed("rc_stream_label_time_" + std::to_string(session), text);
}

void standalone_gui_t::remote_recorder_disabled_changed(int32_t session) {
    update_rc_connected_session_status(static_cast<uint32_t>(session));
}

void standalone_gui_t::session_audio_flow_changed(int32_t session) {
    update_rc_connected_session_status(static_cast<uint32_t>(session));
}

// The mute value is not used: the row is rebuilt from the receiver's status of the session.
void standalone_gui_t::session_mute_changed(int32_t session, bool) {
    update_rc_connected_session_status(static_cast<uint32_t>(session));
}

void standalone_gui_t::session_connection_status_changed(int32_t session) {
    call_on_gui_thread([this, session] {
        // One prompt serves every joined session. It asks for a named session
        // whose stored password was refused; while it asks for one, another
        // session's change leaves it alone, and when that one is answered or
        // left it moves on to the next session that waits, if any.
        auto asks = [](const rc_session_status_t& s) {
            return s.has_session_name && rc_session_waits_for_password(s);
        };
        // Several sessions may wait for theirs: the prompt names the one it
        // asks for as that session's row does.
        auto ask_for = [this](int32_t id, const rc_session_status_t& s) {
            session_awaiting_password = id;
            rc_password_panel_collapsed = false;
            notify_textContent_changed("rc_password_session_text", s.session_name);
        };
        const rc_session_status_t st = receiver.session_status(session);
        // True while the prompt is open for a different session that still has a name and still
        // waits for its password. This change then leaves the prompt alone.
        const bool elsewhere = !rc_password_panel_collapsed.load() && session_awaiting_password != session &&
                               asks(receiver.session_status(session_awaiting_password));
        if (!elsewhere) {
            if (st.has_session_name) {
                // The message is chosen before `rc_password_submitted` is reset. A named session
                // that needs its password again right after a submit gets the wrong-password text.
                const char* text = rc_password_submitted
                                       ? "Wrong Password. Please try again"
                                       : "Session is Password protected. Enter Session Password to connect";
                if (asks(st)) {
                    ask_for(session, st);
                } else {
                    // A named session that no longer waits closes the prompt, which lets the loop
                    // below hand it to another waiting session.
                    rc_password_panel_collapsed = true;
                }
                rc_password_submitted = false;
                notify_textContent_changed("rc_password_message_text", text);
            } else if (session == session_awaiting_password) {
                rc_password_panel_collapsed = true;
            }
            if (rc_password_panel_collapsed.load()) {
                // Passes the closed prompt to the first other waiting session, with the plain
                // message. Example: sessions 1 and 2 both wait and the prompt asks for 1; when 1
                // connects, it moves to 2.
                for (int32_t id : receiver.session_ids()) {
                    if (id == session) continue;
                    const rc_session_status_t other = receiver.session_status(id);
                    if (!asks(other)) continue;
                    ask_for(id, other);
                    rc_password_submitted = false;
                    notify_textContent_changed("rc_password_message_text",
                                               "Session is Password protected. Enter Session Password to connect");
                    break;
                }
            }
        }
        // Names, the session row and the panel state are pushed even when the prompt was left
        // alone.
        notify_rc_connected_sessions_names_changed();
        update_rc_connected_session_status(static_cast<uint32_t>(session));
        notify_password_panel_collapse(current_tab_receive);
    });
}

void standalone_gui_t::auth_status_changed(int32_t session, const json& status) {
    // Only objects whose "message_type" is "auth_status" pass; the rest of the status is not read,
    // since the receiver is asked instead.
    if (!status.is_object() || status.value("message_type", std::string()) != "auth_status") return;
    call_on_gui_thread([this, session] {
        // The user dialog opens only for a session used for authorization while the user name is
        // still "Unknown".
        if (receiver.is_for_authorization(session) && receiver.user_name() == "Unknown") activate_user_dialog_view();
        update_rc_connected_session_status(static_cast<uint32_t>(session));
        notify_value_changed("rc_user_name", receiver.user_name());
    });
}

void standalone_gui_t::session_latency_changed(int32_t session, double seconds) {
    char text[64];
    // Two decimals, e.g. 1.234 gives "1.23 sec"; `snprintf` never writes past the 64 bytes.
    std::snprintf(text, sizeof text, "%.2f sec", seconds);
    notify_textContent_changed("rc_stream_status_latency_" + std::to_string(session), text);
}

void standalone_gui_t::session_audio_format_changed(int32_t session, const std::string&,
                                                    const std::vector<channel_name_t>& names) {
    // The names are copied into plain pairs and moved into the queued call, so it does not depend
    // on `names` after this method returns.
    std::vector<std::pair<std::string, int32_t>> labels;
    for (const channel_name_t& n : names) labels.emplace_back(n.name, n.index);
    call_on_gui_thread([this, session, labels = std::move(labels)] {
        // The channels first: the names follow them.
        receiver.update_rc_stream_channels_list(static_cast<uint32_t>(session));
        mixer.set_rc_channel_labels(static_cast<uint32_t>(session), labels);
    });
}

void standalone_gui_t::update_status_texts() {
    // All eight texts are read on the GUI thread, where the mixer's devices live.
    call_on_gui_thread([this] {
        notify_textContent_changed("status_latency_text", transmitter.latency_text());
        notify_textContent_changed("status_quality_text", transmitter.quality_text());
        notify_textContent_changed("status_output_text_midi", receiver.midi_output_name());
        notify_textContent_changed("status_input_text_midi", transmitter.midi_input_name());
        notify_textContent_changed("status_tr_sample_rate_text",
                                   sample_rate_to_khz_text(mixer.get_input_sample_rate()));
        notify_textContent_changed("status_rc_sample_rate_text",
                                   sample_rate_to_khz_text(mixer.get_output_sample_rate()));
        notify_textContent_changed("status_input_text_audio", mixer.get_device_status_text(true));
        notify_textContent_changed("status_output_text_audio", mixer.get_device_status_text(false));
    });
}

void standalone_gui_t::update_listenback_output_text() {
    call_on_gui_thread([this] {
        // Read even with no listenback device, since it also decides whether the panner shows.
        const int32_t left = mixer.get_listenback_output_channel(0);
        std::string text = "None";
        if (mixer.listenback_device) {
            const std::string name = ad_name(mixer.listenback_device);
            const std::string output_name = mixer.output_device ? ad_name(mixer.output_device) : std::string();
            const int32_t right = mixer.get_listenback_output_channel(1);
            // The device is compared to the output device by name. Example: left 2 and right -1
            // give "Output 3"; left 0 and right 1 give "Outputs 1-2"; left -1 gives "No Output".
            if (name == output_name)
                text = "Mixer Master Section";
            else if (left == -1)
                text = name + " - No Output";
            else if (right == -1)
                text = name + " - Output " + std::to_string(left + 1);
            else
                text = name + " - Outputs " + std::to_string(left + 1) + "-" + std::to_string(right + 1);
        }
        notify_textContent_changed("listenback_output_text", text);
        // The panner shows only when the left channel is -2.
        notify_display_changed("mixer_channel_panner_listenback", left == -2 ? "flex" : "hidden");
    });
}

void standalone_gui_t::update_talkback_input_text() {
    call_on_gui_thread([this] {
        std::string text = "None";
        // The stored input index is zero-based and shown one-based.
        if (mixer.talkback_device)
            text = ad_name(mixer.talkback_device) + " - Input " +
                   std::to_string(mixer.talkback_input_channel_index.load() + 1);
        notify_textContent_changed("talkback_input_text", text);
    });
}

void standalone_gui_t::notify_mixer_listenback_channel_changed() {
    call_on_gui_thread([this] {
        // Here the same device means the same pointer. Routing into the master section needs that
        // and a left channel of -2.
        const bool same = mixer.listenback_device && mixer.listenback_device == mixer.output_device;
        const int32_t left = mixer.get_listenback_output_channel(0);
        const bool into_master = same && left == -2;
        if (main_view)
            call_main("cpp2js_update_popup_list",
                      json{{"popup_element_name", "mixer_channel_popup_listenback"},
                           {"selected_element", left},
                           {"elements", mixer.make_rc_output_list_json(true)}});
        notify_display_changed("mixer_channel_panner_listenback", into_master ? "flex" : "hidden");
        notify_display_changed("listenback_mixer_channel_and_label_block", same ? "flex" : "none");
        // The raw channel number is sent as text, e.g. "-2".
        notify_mixer_value_changed("mixer_channel_display_text_listenback", std::to_string(left));
    });
}

// --- receive tab sessions --------------------------------------------------------------------

void standalone_gui_t::notify_rc_connected_sessions_list_changed() {
    call_on_gui_thread([this] {
        if (!main_view) return;
        // The page gets the session list together with the limit of four joined sessions.
        call_main("cpp2js_update_rc_connected_sessions_list",
                  json{{"connected_sessions_list", receiver.sessions_status_json()},
                       {"maximum_allowed_sessions_number", rc_session_limit}});
        // The local video follows a joined session: when its session left
        // and another remains, the first one.
        if (rc_video_player_) {
            const std::vector<int32_t> ids = receiver.session_ids();
            video_receiver_file_player_t& f = rc_video_player_->file_source();
            // When the file's sync session has left and sessions remain, sync moves to the first
            // id; an empty list leaves it as it is.
            if (!ids.empty() && std::find(ids.begin(), ids.end(), f.file_sync_session()) == ids.end())
                f.set_file_sync_session(ids.front());
        }
    });
}

void standalone_gui_t::notify_rc_connect_button_disable_changed() {
    call_on_gui_thread([this] {
        call_main("cpp2js_update_rc_connect_buttom_disabled", json{{"maximum_allowed_sessions_number", rc_session_limit}});
    });
}

void standalone_gui_t::notify_rc_connected_sessions_names_changed() {
    call_on_gui_thread([this] {
        if (!main_view) return;
        // Session ids below zero are clamped to 0 before the cast to unsigned, e.g. -1 is sent as
        // 0.
        call_main("cpp2js_update_popup_list",
                  json{{"popup_element_name", "rc_midi_source_popup"},
                       {"selected_element", static_cast<uint32_t>(std::max(0, receiver.midi_source_session()))},
                       {"elements", receiver.midi_sources_json()}});
        call_main("cpp2js_update_popup_list",
                  json{{"popup_element_name", "rc_mtcg_source_popup"},
                       {"selected_element", static_cast<uint32_t>(std::max(0, receiver.mtcg_source_session()))},
                       {"elements", receiver.sessions_list_json(true)}});
        // The page takes null for "no session".
        json video_sessions = receiver.sessions_list_json(false);
        // An empty list is sent as JSON null, which the page takes for no session.
        if (video_sessions.empty()) video_sessions = json();
        video_receiver_player_t* p = rc_video_player_;
        // With no player the sync session is 0, and the source kind below is the none kind.
        const int32_t sync_session = p ? p->file_source().file_sync_session() : 0;
        call_main("cpp2js_rc_video_list_of_session_changed",
                  json{{"elements", video_sessions},
                       {"sync_to_sess_id", static_cast<uint32_t>(std::max(0, sync_session))},
                       {"source_kind", string_from_vr_source_kind(p ? p->source_kind() : vrsk_none)},
                       {"source_sess_id", p ? p->selected_stream() : 0u}});
        if (rc_video_window) {
            // The window names the sync session while file sync is on, else "File".
            const bool sync = p && p->file_source().is_file_sync_on();
            rc_video_window->call_js("cpp2js_video_sync_to_changed",
                                     json{{"sess_name", sync ? receiver.session_name(sync_session) : "File"}});
        }
    });
}

void standalone_gui_t::notify_mtcg_fps_list_changed() {
    call_on_gui_thread([this] {
        if (!main_view) return;
        // The frame rate setting is sent as the selected index of the list.
        call_main("cpp2js_update_popup_list",
                  json{{"popup_element_name", "rc_mtcg_fps_popup"},
                       {"selected_element", static_cast<int32_t>(receiver.mtc_settings().fps)},
                       {"elements", receiver.mtcg_fps_list_json()}});
    });
}

void standalone_gui_t::notify_recent_sessions_list_changed(int32_t tab) {
    call_on_gui_thread([this, tab] {
        // Nothing is sent without the recent sessions view; the list is built for the given tab.
        if (!recent_view) return;
        recent_view->call_js("cpp2js_update_sessions_list",
                             json{{"sessions_list", recent_sessions_list_json(tab)}});
    });
}

// --- transport ---------------------------------------------------------------------------------

void standalone_gui_t::send_transport_state(int32_t tab) {
    const bool rc = tab == current_tab_receive;
    transport_location_t& r = rc ? rc_transport_location : tr_transport_location;
    // The tab's pending-post flag is cleared before its position is read.
    r.post_pending.store(false);
    int64_t position;
    md::time_base_t base;
    {
        // Position and time base are copied together under the location's lock, so they form one
        // consistent pair.
        std::lock_guard<std::mutex> l(r.lock);
        position = r.position;
        base = r.time_base;
    }
    // The receive tab's position also as a timecode from its file's start
    // timecode in use (the user's, else the file's own).
    std::optional<timecode_t> start;
    frame_rate_t rate{};
    bool playing = false;
    // A session's stream shows where its sender's clip is, as far as the
    // stream tells it, else no position at all.
    const bool stream = rc && rc_video_player_ && rc_video_player_->source_kind() == vrsk_stream;
    std::optional<double> stream_position;
    // Three sources. The transmit tab uses the transmitter's player. A receive stream uses what it
    // shows and its stream position. A receive file uses its start timecode, the user's override
    // first, then the file's own. With no player, nothing plays and there is no start.
    if (!rc) {
        playing = transmitter.video_player().is_playing();
    } else if (stream) {
        playing = rc_video_player_->shows_playing();
        stream_position = rc_video_player_->stream_position();
    } else if (rc_video_player_) {
        playing = rc_video_player_->is_playing();
        video_receiver_file_player_t& f = rc_video_player_->file_source();
        start = f.file_start_timecode_override();
        if (!start && f.file_has_start_timecode()) start = f.file_start_timecode();
        rate = f.file_frame_rate();
        // A timecode needs a positive frame rate: a rate of 0 drops the start.
        if (rate.rate <= 0) start.reset();
    }
    json j = transport_state_json(rc ? "rc_" : "tr_", playing, position, base, start, rate);
    if (stream) {
        // For a stream the position key is replaced by the stream's position, or removed when the
        // stream gives none.
        if (stream_position)
            j["playback_pos_sec"] = *stream_position;
        else
            j.erase("playback_pos_sec");
    }
    call_main("cpp2js_video_transport_state", j);
    std::shared_ptr<video_window_t>& window = rc ? rc_video_window : tr_video_window;
    if (window) {
        // The window gets the same state as the main view, but with its "prefix" key set empty.
        j["prefix"] = "";
        window->call_js("cpp2js_video_transport_state", j);
    }
}
