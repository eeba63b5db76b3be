/*
 * Builds the scripts and message texts that pass between native code and the page, and decides
 * which file URIs may load. JSON leaves through dump, which writes compact text, keeps non-ASCII
 * UTF-8 and replaces invalid bytes instead of throwing. parse_page_message parses without
 * exceptions and replaces any file_paths with the host's own drop list. is_page_inside compares
 * realpath-resolved paths on a '/' boundary.
 */
#include "webview/web_bridge.h"

#include <glib.h>

#include <cstdlib>

namespace wv {

namespace {

std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

const char* kind_of(const nlohmann::json& j) {
    switch (j.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::object: return "object";
        case nlohmann::json::value_t::array: return "array";
        case nlohmann::json::value_t::string: return "string";
        case nlohmann::json::value_t::boolean: return "boolean";
        case nlohmann::json::value_t::binary: return "binary";
        case nlohmann::json::value_t::discarded: return "discarded";
        // Every numeric kind, whether integer, unsigned or float, ends up here.
        default: return "number";
    }
}

// realpath, or empty.
std::string resolved(const std::string& path) {
    // Given a null buffer, realpath allocates with malloc, hence the free; a missing file or a
    // dangling link gives empty.
    char* r = realpath(path.c_str(), nullptr);
    if (r == nullptr) return std::string();
    std::string out = r;
    free(r);
    return out;
}

}  // namespace

std::string startup_script(const nlohmann::json& initial_state) {
    return "var kf_cpp = " + dump(initial_state) + ";\n";
}

std::string call_envelope(const std::string& fn, const nlohmann::json& arg) {
    return "{\"message_type\":\"kf_js2cpp_call\",\"fn\":" + dump(nlohmann::json(fn)) + ",\"arg\":" + dump(arg) + "}";
}

std::string envelope_script(const std::string& envelope) {
    // As a JSON string the text is also a valid JavaScript string literal
    // (U+2028 and U+2029 are allowed in string literals since ES2019).
    return "kf.receive(" + dump(nlohmann::json(envelope)) + ");";
}

page_message_t parse_page_message(const std::string& text, const std::vector<std::string>& dropped_paths) {
    page_message_t out;
    out.size = text.size();
    // With exceptions off, bad input gives a discarded value instead of a throw.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) {
        // result keeps its default of not_json.
        out.kind = "not JSON";
        return out;
    }
    out.kind = kind_of(j);
    auto type = j.is_object() ? j.find("message_type") : j.end();
    if (!j.is_object() || type == j.end() || !type->is_string()) {
        out.result = page_message_e::no_message_type;
        return out;
    }
    out.result = page_message_e::dispatch;
    out.type = type->get<std::string>();
    // Removed before has_files is checked, so a page can never supply its own paths, with or
    // without has_files.
    j.erase("file_paths");
    if (j.contains("has_files")) {
        out.wants_files = true;
        j["file_paths"] = dropped_paths;
    }
    out.message = std::move(j);
    return out;
}

bool is_page_inside(const std::string& uri, const std::string& html_folder) {
    if (html_folder.empty() || uri.rfind("file://", 0) != 0) return false;
    // Query and fragment are cut so that only the path part is converted to a file name.
    const std::string bare = uri.substr(0, uri.find_first_of("?#"));
    gchar* file = g_filename_from_uri(bare.c_str(), nullptr, nullptr);
    if (file == nullptr) return false;
    const std::string page = resolved(file);
    g_free(file);
    const std::string folder = resolved(html_folder);
    // Example: folder /app/html and page /app/html/ui/a.html: the prefix matches and page[9] is
    // '/'. /app/htmlx/a.html fails the '/' test, and /app/html itself fails the size test.
    return !page.empty() && !folder.empty() && page.size() > folder.size() + 1 &&
           page.compare(0, folder.size(), folder) == 0 && page[folder.size()] == '/';
}

std::string page_uri(const std::string& url) {
    if (url.rfind("file://", 0) == 0) return url;
    // Empty or relative input gives empty, which the caller treats as not loadable.
    if (url.empty() || url[0] != '/') return std::string();
    gchar* uri = g_filename_to_uri(url.c_str(), nullptr, nullptr);
    if (uri == nullptr) return std::string();
    std::string out = uri;
    g_free(uri);
    return out;
}

std::string deduce_app_id(const std::string& app_id, const std::string& exe_stem) {
    return !app_id.empty() ? app_id : "com.kestrelfolk." + exe_stem;
}

std::string user_data_folder_of(const std::string& data_home, const std::string& app_id) {
    return data_home + "/" + app_id + "/WebView2_user_data";
}

}  // namespace wv
