// Taking a session link apart.
#include "service/http/session_link.h"

#include <regex>

#include "foundation/logger.h"

namespace {

// libstdc++ matches recursively: a text far longer than any link could
// exhaust the stack, so such a text is refused before matching.
constexpr size_t longest_link = 4096;

const std::regex& link_pattern() {
    // A function-local static is built once, thread-safely, on first use.
    static const std::regex pattern(R"(http(s?)\:\/\/(\S+?)\/\S+sess_id=(\w+)(.*?)(\#(\w*))?\s*$)",
                                    std::regex::ECMAScript | std::regex::icase);
    return pattern;
}

}  // namespace

void parse_session_link(sess_info_t& out, const std::string& link) {
    if (link.size() > longest_link) {
        lgr_error(lgr_area_info, "parse_session_link - link of %zu characters refused", link.size());
        return;
    }
    std::smatch match;
    if (!std::regex_match(link, match, link_pattern())) return;
    const std::string scheme = match[1].str().empty() ? "http" : "https";
    out.sess_id = match[3].str();
    out.output_id = match[6].str();
    out.midi_output_id = match[6].str();
    out.server_url = scheme + "://" + match[2].str();
    out.link = link;
}
