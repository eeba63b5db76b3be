// Taking a session link apart.
//
// The link's grammar, in one left-to-right pass (the letters of the scheme
// and of "sess_id=" in any case; "white space" is space, \t, \n, \v, \f,
// \r; a word character is an ASCII letter, digit or '_'):
//     "http" ["s"] "://" host "/" path "sess_id=" id rest ["#" output] [white space]
// - host: from the first character up to the first '/' after it, no white
//   space; it must be a plain host: a host name or IPv4 address (labels of
//   ASCII letters, digits and '-') or an IPv6 address in brackets, with an
//   optional ":port" (1 to 65535); anything else refuses the link;
// - path: at least one character, no white space; the id's "sess_id=" is
//   the last one that white space does not precede and that a word
//   character follows;
// - id: the longest run of word characters;
// - rest: anything but a line break (\n, \r), as short as it can be: the
//   output is the word characters after the first '#' that only white space
//   follows them; without such a '#' there is no output;
// - a line break anywhere but in the trailing white space refuses the link.
// It used to be one regular expression, whose backtracking took seconds on a
// long pasted text that fails late; this takes one pass.
#include "service/http/session_link.h"

#include <cstddef>
#include <string_view>

#include "foundation/logger.h"

namespace {

// A text far longer than any link is refused before it is looked at.
constexpr size_t longest_link = 4096;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool is_word(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `text` at `at` starts with `word` (lower case), in any letter case.
bool starts_with_nocase(std::string_view text, size_t at, std::string_view word) {
    if (text.size() < at || text.size() - at < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (lower(text[at + i]) != word[i]) return false;
    return true;
}

// The length of the run of word characters at `at`.
size_t word_run(std::string_view text, size_t at) {
    size_t end = at;
    while (end < text.size() && is_word(text[end])) ++end;
    return end - at;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex(char c) { return is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f'); }

// A port: 1 to 5 digits, 1 to 65535.
bool is_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (char c : text) {
        if (!is_digit(c)) return false;
        value = value * 10 + unsigned(c - '0');
    }
    return value >= 1 && value <= 65535;
}

// A host name (or an IPv4 address): labels of 1 to 63 ASCII letters, digits
// and '-', joined by '.', at most 253 characters.
bool is_host_name(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    size_t label = 0;
    for (char c : name) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
        } else if (is_word(c) && c != '_') {
            if (++label > 63) return false;
        } else if (c == '-') {
            if (++label > 63) return false;
        } else {
            return false;
        }
    }
    return label > 0;
}

// The host part of a link: a host name, an IPv4 address or an IPv6 address
// in brackets, and an optional ":port". Nothing else may stand there: a user
// part ("name@"), a query, a NUL, control or non-ASCII bytes would each
// lead the connection to another server than the one the link shows.
bool is_plain_host(std::string_view host) {
    std::string_view rest;
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        if (close == std::string_view::npos || close < 3) return false;
        for (size_t i = 1; i < close; ++i)
            if (!is_hex(host[i]) && host[i] != ':' && host[i] != '.') return false;
        rest = host.substr(close + 1);
    } else {
        const size_t colon = host.find(':');
        if (!is_host_name(host.substr(0, colon))) return false;
        if (colon != std::string_view::npos) rest = host.substr(colon);
    }
    return rest.empty() || (rest[0] == ':' && is_port(rest.substr(1)));
}

struct link_parts_t {
    bool secure = false;
    std::string_view host;
    std::string_view sess_id;
    std::string_view output;
};

bool split_link(std::string_view link, link_parts_t& out) {
    constexpr std::string_view key = "sess_id=";
    if (!starts_with_nocase(link, 0, "http")) return false;
    size_t at = 4;
    if (at < link.size() && lower(link[at]) == 's') {
        out.secure = true;
        ++at;
    }
    if (link.substr(at, 3) != "://") return false;
    at += 3;

    // Line breaks may only stand in the trailing white space.
    size_t trailing = link.size();
    while (trailing > at && is_space(link[trailing - 1])) --trailing;
    for (size_t i = at; i < trailing; ++i)
        if (link[i] == '\n' || link[i] == '\r') return false;

    // The host: up to the first '/' after its first character.
    const size_t host_begin = at;
    if (at >= link.size() || is_space(link[at])) return false;
    ++at;
    while (at < link.size() && link[at] != '/' && !is_space(link[at])) ++at;
    if (at >= link.size() || link[at] != '/') return false;
    out.host = link.substr(host_begin, at - host_begin);
    if (!is_plain_host(out.host)) {
        lgr_error(lgr_area_info, "parse_session_link - the link's host is not a plain host name and port, refused");
        return false;
    }
    const size_t path_begin = at + 1;

    // The path runs at most up to the first white space after it.
    size_t path_limit = path_begin;
    while (path_limit < link.size() && !is_space(link[path_limit])) ++path_limit;
    // The last "sess_id=" within it, with a word character after it and at
    // least one character of path before it.
    size_t id_begin = 0;
    bool found = false;
    for (size_t k = path_limit >= key.size() ? path_limit - key.size() : 0; k > path_begin; --k) {
        if (starts_with_nocase(link, k, key) && k + key.size() < link.size() && is_word(link[k + key.size()])) {
            id_begin = k + key.size();
            found = true;
            break;
        }
    }
    if (!found) return false;
    const size_t id_length = word_run(link, id_begin);
    out.sess_id = link.substr(id_begin, id_length);

    // The rest, as short as it can be: the first '#' followed by word
    // characters and then only white space, or else the trailing white space.
    for (size_t k = id_begin + id_length; k < trailing; ++k) {
        if (link[k] != '#') continue;
        const size_t run = word_run(link, k + 1);
        if (k + 1 + run == trailing) {
            out.output = link.substr(k + 1, run);
            break;
        }
    }
    return true;
}

}  // namespace

void parse_session_link(sess_info_t& out, const std::string& link) {
    if (link.size() > longest_link) {
        lgr_error(lgr_area_info, "parse_session_link - link of %zu characters refused", link.size());
        return;
    }
    link_parts_t parts;
    if (!split_link(link, parts)) return;
    out.sess_id = std::string(parts.sess_id);
    out.output_id = std::string(parts.output);
    out.midi_output_id = out.output_id;
    out.server_url = std::string(parts.secure ? "https" : "http") + "://" + std::string(parts.host);
    out.link = link;
}
