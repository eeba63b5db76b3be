/*
 * Converts MIDI bytes to and from "p2s_midi" JSON objects, and appends or detects the six-byte
 * trailer that marks a binary packet as video. The timed writer extends the untimed object, and
 * the timed reader builds on the byte reader, adding a time only when both "sec" and "nsec" are
 * present.
 */
#include "service/midi_json.h"

#include <cstring>
#include <string>

#include "foundation/text.h"
#include "foundation/time_utils.h"
#include "foundation/json_integer.h"

namespace {

constexpr const char* midi_message_type = "p2s_midi";

}  // namespace

nlohmann::json midi_bytes_to_json(const uint8_t* bytes, size_t length)
{
    nlohmann::json message = nlohmann::json::object();
    message["message_type"] = midi_message_type;
    // A null pointer passes length 0, so bytes_to_hex never reads through it whatever `length`
    // says.
    message["bytes"] = shared::bytes_to_hex(bytes, bytes != nullptr ? length : 0);
    return message;
}

nlohmann::json midi_message_to_json(const uint8_t* bytes, size_t length, const double* time_seconds)
{
    nlohmann::json message = midi_bytes_to_json(bytes, length);
    if (time_seconds != nullptr) {
        int64_t sec = 0;
        int64_t nsec = 0;
        shared::seconds_to_timespec(*time_seconds, sec, nsec);
        message["sec"] = sec;
        message["nsec"] = nsec;
    }
    return message;
}

std::vector<uint8_t> midi_bytes_from_json(const nlohmann::json& message)
{
    if (message.value("message_type", std::string()) != midi_message_type) return {};
    const std::string hex = message.value("bytes", std::string());
    // Size comes from the hex text: "90407f" (6 characters) gives 3 bytes; a single character
    // gives an empty vector, and hex_to_bytes is then skipped.
    std::vector<uint8_t> bytes(hex.size() / 2, 0);
    if (!bytes.empty()) shared::hex_to_bytes(bytes.data(), bytes.size(), hex);
    return bytes;
}

midi_message_t midi_message_from_json(const nlohmann::json& message)
{
    midi_message_t result;
    result.bytes = midi_bytes_from_json(message);
    // An empty or foreign message returns with time 0 before "sec" and "nsec" are read, so their
    // type errors cannot arise then.
    if (result.bytes.empty()) return result;
    const auto sec_it = message.find("sec");
    const auto nsec_it = message.find("nsec");
    const int32_t sec = sec_it == message.end() ? -1 : shared::json_integer<int32_t>(*sec_it, "sec");
    const int32_t nsec = nsec_it == message.end() ? -1 : shared::json_integer<int32_t>(*nsec_it, "nsec");
    if (sec != -1 && nsec != -1) result.time = shared::sec_nsec_to_seconds(sec, nsec);
    return result;
}

void video_tag_append(std::vector<uint8_t>& packet, bool key)
{
    const char* tag = key ? "!videk" : "!video";
    const size_t at = packet.size();
    // Grows the packet and writes the tag after its existing bytes: a 100-byte packet becomes 106,
    // with the tag at 100 to 105.
    packet.resize(at + video_tag_size());
    std::memcpy(packet.data() + at, tag, video_tag_size());
}

bool has_video_tag(const uint8_t* data, size_t size, bool* key)
{
    if (data == nullptr || size < video_tag_size()) return false;
    const uint8_t* tail = data + size - video_tag_size();
    // Only five bytes are compared, so the sixth is free: 'k' reads as a key frame, any other byte
    // as a non-key frame.
    if (std::memcmp(tail, "!vide", 5) != 0) return false;
    if (key != nullptr) *key = tail[5] == 'k';
    return true;
}

bool has_video_tag(const std::vector<uint8_t>& data, bool* key)
{
    return has_video_tag(data.data(), data.size(), key);
}
