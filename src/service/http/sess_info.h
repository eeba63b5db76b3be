// What the receiver knows of one joined session from its link.
//
// `parse_session_link` fills the texts; the session's `ws_client_recv_t`
// reads them when it is made. The receiver session owns the record (through a
// shared_ptr) and adds its own state beside these fields.
#pragma once

#include <string>

struct sess_info_t {
    std::string sess_id;         // the service's session id, the word after "sess_id="
    std::string output_id;       // the output the session plays: the link's fragment
    std::string midi_output_id;  // the MIDI output it sends: the link's fragment
    std::string server_url;      // "https" or "http", "://" and the link's host[:port]
    std::string link;            // the whole link as given
};
