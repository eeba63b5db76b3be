// Signs the fixture's transmitter in through its scripted login with a grant
// for the local test service's streaming endpoint, and waits until the
// streaming connection is open.
#pragma once

#include <string>

#include "../transmitter/tr_test_support.h"
#include "service/http/auth.h"
#include "support/page_probe.h"
#include "support/test_service.h"
#include "transmitter/transmitter_processor.h"

namespace gui_test {

// The token the service is told to accept (reset it with {"p2s_tokens": [it]}).
inline const std::string streaming_token = "at-gui-test-token";

inline bool sign_in_to_service(transmitter_processor_t& transmitter, tr_test::session_env_t& env,
                               const test::test_service_t& service) {
    const size_t before = env.logins.count();
    transmitter.login("user", "secret", false, false, false, nullptr);
    env.logins.wait_for(before + 1);
    con_info_t granted;
    granted.proto = "wss";
    granted.host = service.host_port();
    granted.ws_root = "connections/p2s/";
    granted.access_token = streaming_token;
    granted.code = access_granged;
    granted.local_token_expires_at = 4102444800;  // 2100: no refresh
    env.logins.at(before).on_done(granted);
    return test::page_probe_t::spin_until([&] { return transmitter.login_status().connected; });
}

}  // namespace gui_test
