// Session links: "https://host[:port]/sessions/?sess_id=<id>#<output>".
//
// Threads: any thread (the pattern is compiled once per process, under a
// one-time initialisation). Failures: a link that does not match changes
// nothing; the caller sees the empty session id.
#pragma once

#include <string>

#include "service/http/sess_info.h"

// Takes `link` apart into `out`: `sess_id` (word characters after
// "sess_id="), `output_id` and `midi_output_id` (word characters after "#",
// empty without them), `server_url` ("https" or "http" in lower case, "://"
// and the host with its port when the link names one) and `link` (the text
// unchanged). The scheme is read in any letter case; trailing white space is
// allowed, leading white space is not; parameters after the session id are
// dropped. A link whose host is not a plain host name, IPv4 address or
// bracketed IPv6 address with an optional port (1 to 65535) is refused
// (logged): no user part, query, control, NUL or non-ASCII byte reaches
// `server_url`.
void parse_session_link(sess_info_t& out, const std::string& link);
