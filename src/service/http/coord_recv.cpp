// Coordinator discovery: one "find_agent" request and its reply.
#include "service/http/coord_recv.h"

#include <cstdio>

#include "foundation/logger.h"
#include "foundation/text.h"
#include "service/http/json_fields.h"

namespace {

// Sent as "client_version" in every request body.
constexpr int32_t client_version = 867;
constexpr const char* origin = "coord_recv_t::discover_ws";

}  // namespace

// Maps each client kind to its "client" text; a value outside the enum falls through the switch to
// "standalone-receiver".
const char* coord_recv_t::client_text(client_e client) {
    switch (client) {
        case veltrano_receiver:
            return "veltrano-receiver";
        case standalone_receiver:
            return "standalone-receiver";
        case veltrano_talkback:
            return "veltrano-talkback";
    }
    return "standalone-receiver";
}

// For example, standalone_receiver with session id "abc" gives an object whose "client" is
// "standalone-receiver" and whose "sess_id" is "abc".
nlohmann::json coord_recv_t::request_body(client_e client, const std::string& session_id) {
    return {{"message_type", "find_agent"},
            {"sess_id", session_id},
            {"client", client_text(client)},
            {"client_version", client_version}};
}

void coord_recv_t::discover_ws_async(const auth_config_it& config, client_e client, const std::string& base,
                                     const std::string& session_id,
                                     const std::function<void(const con_recv_t&)>& on_done) {
    // The GUI loop's executor receives both the refusal and the reply callback, so on_done runs on
    // the GUI thread and never inside this call.
    evl::access_base_it* executor = evl::get_ui_event_loop().get_access();
    // The coordinator is asked on the link's own host: only over verified
    // https, unless the whole configuration has https turned off.
    if (!shared::is_https_url(base) && shared::is_https_url(config.login_url())) {
        lgr_error(lgr_area_curl, "coord_recv_t::discover_ws_async - refused, the session link is not https: %s",
                  base.c_str());
        // The refusal is a completed, failed result, so the caller handles it like any failed
        // reply; it is posted, not called, to keep the callback asynchronous.
        con_recv_t refused;
        refused.failed = true;
        refused.error_text = https_required_text;
        refused.completed = true;
        executor->post([on_done, refused]() {
            if (on_done) on_done(refused);
        });
        return;
    }
    make_post_request_async(base + config.login_path(), request_body(client, session_id), executor,
                            [on_done](request_error_e code, const nlohmann::json& reply) {
                                con_recv_t result;
                                discover_ws(result, code, reply);
                                if (on_done) on_done(result);
                            });
}

// Every outcome ends with completed set; failed is set for a non-object reply, a status outside
// 200..299, a transport failure or any other code.
void coord_recv_t::discover_ws(con_recv_t& out, request_error_e code, const nlohmann::json& reply) {
    switch (code) {
        case req_ok:
            if (!reply.is_object()) {
                lgr_error(lgr_area_curl, "%s - the reply is not a JSON object", origin);
                out.failed = true;
                out.error_text = "Server error";
                break;
            }
            {
                // A reply without a numeric "http_status" counts as 500 and so fails as "server
                // error, http_status: 500".
                const int32_t status = shared::json_i32(reply, "http_status", 500, origin);
                // Update info is read before the status check, so a refused reply, notably a 426,
                // still carries the link and message to show.
                auto update = reply.find("update_info");
                if (update != reply.end() && update->is_object()) {
                    out.update_available = shared::json_bool(*update, "update_available", false, origin);
                    out.update_link = shared::json_string(*update, "update_link", "", origin);
                    out.update_message = shared::json_string(*update, "update_message", "", origin);
                    out.update_mandatory = shared::json_bool(*update, "update_mandatory", false, origin);
                    // A 426 makes the update mandatory whatever the reply's own flag says.
                    if (status == 426) out.update_mandatory = true;
                }
                if (status < 200 || status >= 300) {
                    out.failed = true;
                    // A 404 is reported as waiting for the transmitter, with its own flag, rather
                    // than as a plain server error.
                    if (status == 404) {
                        out.waiting_for_transmitter = true;
                        out.error_text = "Waiting for Transmitter";
                    } else if (status == 426) {
                        out.error_text = !out.update_message.empty() ? out.update_message : "plug-in update required";
                    } else {
                        out.error_text = "server error, http_status: " + std::to_string(status);
                    }
                    break;
                }
                // Only a 2xx reply gets here; missing or mistyped fields keep the current values,
                // which are the defaults of con_recv_t.
                out.proto = shared::json_string(reply, "proto", out.proto, origin);
                out.host = shared::json_string(reply, "host", out.host, origin);
                out.ws_root = shared::json_string(reply, "ws_root", out.ws_root, origin);
                out.tracker = shared::json_string(reply, "tracker", out.tracker, origin);
                out.tb_h3_port = shared::json_i32(reply, "tb_h3_port", 7239, origin);
            }
            break;
        case req_err_no_connection:
            out.failed = true;
            out.error_text = "No internet connection";
            break;
        case req_err_server:
        default:
            out.failed = true;
            out.error_text = "Server error";
            // A code outside the known ones is also written to stderr, outside the logger.
            if (code != req_err_server)
                fprintf(stderr, "coord_recv_t::discover_ws - unknown return code: %d\n", static_cast<int>(code));
            break;
    }
    out.completed = true;
}
