// Helpers for the URLs of the WebSocket clients.
//
// Threads: reentrant. Failures: none.
#pragma once

#include <string>

// The URL as a log line may show it: each of the last two path segments
// (the session and output ids) cut to its first 4 characters followed by
// "...", and the query and fragment dropped. Segments of 4 characters or
// fewer stay as they are.
// "wss://h:1/connections/p2s/0123456789/abcdef" ->
// "wss://h:1/connections/p2s/0123.../abcd...".
std::string ws_url_for_log(const std::string& url);
