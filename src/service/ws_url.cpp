/*
 * Shortens a URL for logging: the query and fragment are cut off, then up to two path segments,
 * walked backwards from the path's end, are each cut by shorten_segment, while the host and
 * earlier segments stay whole.
 */
#include "service/ws_url.h"

#include <cstddef>

namespace {

constexpr size_t kept_id_chars = 4;

std::string shorten_segment(const std::string& segment)
{
    if (segment.size() <= kept_id_chars) return segment;
    return segment.substr(0, kept_id_chars) + "...";
}

}  // namespace

std::string ws_url_for_log(const std::string& url)
{
    std::string base = url.substr(0, url.find_first_of("?#"));
    const size_t scheme_end = base.find("://");
    // The search starts past "://" so that the scheme's slashes are not taken for the path.
    const size_t path_start = base.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
    if (path_start == std::string::npos) return base;

    // Shorten the last two segments of the path.
    std::string path = base.substr(path_start);
    std::string out;
    size_t end = path.size();
    for (int k = 0; k < 2 && end > 0; ++k) {
        // With a trailing slash the first segment found is empty and stays empty, so only one real
        // segment is shortened: "/a/bcdefg/" gives "/a/bcde.../".
        const size_t slash = path.rfind('/', end - 1);
        if (slash == std::string::npos) break;
        out = "/" + shorten_segment(path.substr(slash + 1, end - slash - 1)) + out;
        end = slash;
    }
    return base.substr(0, path_start) + path.substr(0, end) + out;
}
