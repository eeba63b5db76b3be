// The service addresses and identifiers that the configuration yields.
#include "foundation/config.h"
#include "foundation/digest.h"
#include "foundation/identifiers.h"

namespace {

constexpr const char* login_path_text = "/coord/login/";
constexpr const char* agents_path_text = "/coord/agents/";

}  // namespace

std::string config_t::base_url() const {
    std::string url = use_https ? "https://" : "http://";
    url += host;
    if (port != (use_https ? 443 : 80)) url += ":" + std::to_string(port);
    return url;
}

std::string config_t::session_link(const std::string& user_part, const std::string& session_part,
                                   const std::string& fragment) const {
    // The port goes into the link when it is not the scheme's default:
    // listeners ask the coordinator on the link's own host and port.
    return base_url() + "/sessions/?sess_id=" + shared::session_link_digest(user_part, session_part) + "#" + fragment;
}

std::string config_t::login_url() const { return base_url() + login_path_text; }
std::string config_t::agents_url() const { return base_url() + agents_path_text; }
std::string config_t::machine_id() const { return shared::machine_id(); }
std::string config_t::login_path() const { return login_path_text; }
std::string config_t::additional_server_text() const { return additional_server; }
