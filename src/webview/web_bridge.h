// The page bridge's texts and rules, apart from WebKit so that they can be
// checked on their own: the start-up object, the call envelope, the page
// message's clean-up, which pages may be shown, and where the views keep
// their data.
//
// Threads: any thread; no state. Failures: as each function says; nothing
// throws.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace wv {

// "var kf_cpp = " + the compact JSON of `initial_state` (UTF-8 kept, invalid
// UTF-8 replaced) + ";\n". A null state gives "var kf_cpp = null;\n".
std::string startup_script(const nlohmann::json& initial_state);

// {"message_type":"kf_js2cpp_call","fn":<fn as a JSON string>,"arg":<arg>},
// compact, keys in that order. `fn` is escaped as JSON, so no name can break
// out of its quotes.
std::string call_envelope(const std::string& fn, const nlohmann::json& arg);

// The script that hands `envelope` (a JSON text) to the page's bridge, as a
// string the bridge parses: kf.receive("<envelope, escaped>");
std::string envelope_script(const std::string& envelope);

// What became of one page message.
enum class page_message_e {
    dispatch,         // an object with a string "message_type": `message` and `type` are set
    not_json,         // the text is no JSON
    no_message_type,  // JSON, but not an object with a string "message_type"
};

struct page_message_t {
    page_message_e result = page_message_e::not_json;
    nlohmann::json message;  // the cleaned object (dispatch only)
    std::string type;        // its "message_type" (dispatch only)
    const char* kind = "";   // the JSON kind of the text for logs: "object", "array", "string", ...
    size_t size = 0;         // the text's size in bytes
    bool wants_files = false;  // the message has "has_files"
};

// Parses `text` and cleans it: any "file_paths" the page put in is removed;
// when the message has "has_files" (whatever its value) "file_paths" is set
// to `dropped_paths` (the host's own, from a GTK drop; possibly empty).
page_message_t parse_page_message(const std::string& text, const std::vector<std::string>& dropped_paths);

// True when `uri` (a file:// URI, query and fragment allowed) names an
// existing file inside `html_folder` (both resolved: links and "..").
// Every other scheme, and anything that cannot be resolved, is false.
bool is_page_inside(const std::string& uri, const std::string& html_folder);

// A local path or a file:// URI as a file:// URI; empty when it cannot be
// made (a relative path).
std::string page_uri(const std::string& url);

// `app_id` when not empty, else "com.kestrelfolk." + `exe_stem`.
std::string deduce_app_id(const std::string& app_id, const std::string& exe_stem);

// <data_home>/<app id>/WebView2_user_data.
std::string user_data_folder_of(const std::string& data_home, const std::string& app_id);

}  // namespace wv
