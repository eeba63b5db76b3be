/*
 * Writes the stream clock's JSON messages by hand into a caller's buffer. Each writer builds a
 * text_out_t over that buffer and appends punctuation, keys and values in sorted key order. It
 * then returns the text's size, which is 0 once any piece failed to fit. ws_split_seconds turns a
 * double time into the sec/nsec pair that the first two writers take.
 */
#include "service/ws_clock_messages.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace {

// Appends to a fixed room; once something did not fit, everything after it
// is refused too and `size` says 0.
class text_out_t {
public:
    text_out_t(char* out, size_t room) noexcept : p_(out), end_(out + room), begin_(out) {}

    text_out_t& raw(std::string_view s) noexcept
    {
        // The room is checked before copying, so p_ never passes end_ and a piece is never written
        // in part.
        if (ok_ && static_cast<size_t>(end_ - p_) >= s.size()) {
            std::memcpy(p_, s.data(), s.size());
            p_ += s.size();
        } else {
            ok_ = false;
        }
        return *this;
    }
    text_out_t& key(std::string_view name) noexcept { return raw("\"").raw(name).raw("\":"); }

    template <class I>
    text_out_t& integer(I v) noexcept
    {
        if (!ok_) return *this;
        // to_chars reports value_too_large when the digits do not fit between p_ and end_, and
        // that marks the whole text as failed.
        const auto r = std::to_chars(p_, end_, v);
        if (r.ec != std::errc()) {
            ok_ = false;
        } else {
            p_ = r.ptr;
        }
        return *this;
    }

    text_out_t& real(double v) noexcept
    {
        // This check comes before ok_, but raw still honours a failed state. Finite values go
        // through to_chars: 0.5 prints "0.5" and is kept, while 25.0 prints "25" and gets ".0"
        // appended.
        if (!std::isfinite(v)) return raw("null");
        if (!ok_) return *this;
        char* const start = p_;
        const auto r = std::to_chars(p_, end_, v);
        if (r.ec != std::errc()) {
            ok_ = false;
            return *this;
        }
        p_ = r.ptr;
        // An integral value must still read back as a floating-point number.
        if (std::string_view(start, static_cast<size_t>(p_ - start)).find_first_of(".e") == std::string_view::npos)
            raw(".0");
        return *this;
    }

    // A JSON string: quotes, backslashes and control characters escaped.
    text_out_t& string(std::string_view s) noexcept
    {
        static constexpr char hex[] = "0123456789abcdef";
        raw("\"");
        for (const char c : s) {
            const auto u = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                const char esc[2] = {'\\', c};
                raw({esc, 2});
            } else if (u < 0x20) {
                const char esc[6] = {'\\', 'u', '0', '0', hex[u >> 4], hex[u & 15]};
                raw({esc, 6});
            } else {
                raw({&c, 1});
            }
        }
        return raw("\"");
    }

    // Returning 0 for a failed text lets the caller drop it instead of sending a cut-off message.
    size_t size() const noexcept { return ok_ ? static_cast<size_t>(p_ - begin_) : 0; }

private:
    char* p_;
    char* end_;
    char* begin_;
    bool ok_ = true;
};

}  // namespace

ws_clock_time_t ws_split_seconds(double seconds) noexcept
{
    // Outside int64_t's range (and NaN) the cast would be undefined.
    if (!(std::fabs(seconds) < 9.2e18)) return {};
    const double sec = std::trunc(seconds);
    // Both trunc and the cast go toward zero, so nsec takes the input's sign. For example, 2.25
    // gives 2 and 250000000, and -1.5 gives -1 and -500000000.
    return {static_cast<int64_t>(sec), static_cast<int64_t>((seconds - sec) * 1e9)};
}

size_t p2s_clock_rst_time_text(char* out, size_t room, std::string_view daw, double sample_rate,
                               ws_clock_time_t start) noexcept
{
    text_out_t t(out, room);
    // Keys are written in alphabetical order, so a new key must go in its sorted place to match
    // nlohmann's output.
    t.raw("{").key("daw").string(daw);
    t.raw(",").key("is_playing").raw("true");
    t.raw(",").key("message_type").raw("\"p2s_clock_rst_time\"");
    t.raw(",").key("nsec").integer(start.nsec);
    t.raw(",").key("sec").integer(start.sec);
    t.raw(",").key("smp").raw("0");
    t.raw(",").key("sr").real(sample_rate);
    t.raw("}");
    return t.size();
}

size_t p2s_clock_text(char* out, size_t room, std::string_view daw, uint64_t smp, int32_t block_size,
                      ws_clock_time_t at) noexcept
{
    text_out_t t(out, room);
    t.raw("{").key("bs").integer(block_size);
    t.raw(",").key("daw").string(daw);
    t.raw(",").key("message_type").raw("\"p2s_clock\"");
    t.raw(",").key("nsec").integer(at.nsec);
    t.raw(",").key("sec").integer(at.sec);
    t.raw(",").key("smp").integer(smp);
    t.raw("}");
    return t.size();
}

size_t p2s_sync_text(char* out, size_t room, double sec, double offset, double frame_rate, bool drop_frame,
                     bool ntsc) noexcept
{
    text_out_t t(out, room);
    t.raw("{").key("eo").real(offset);
    t.raw(",").key("frate").raw("{").key("b").real(frame_rate);
    t.raw(",").key("d").raw(drop_frame ? "1" : "0");
    t.raw(",").key("p").raw(ntsc ? "1" : "0").raw("}");
    t.raw(",").key("message_type").raw("\"p2s_sync\"");
    // "ppq" is a fixed 0. The frame-rate flags above are written as 1 or 0, not as true or false.
    t.raw(",").key("ppq").raw("0");
    t.raw(",").key("sec").real(sec);
    t.raw("}");
    return t.size();
}
