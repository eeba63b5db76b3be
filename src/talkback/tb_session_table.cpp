/*
 * Encodes and decodes the fixed session-table bytes. Records are read and written field by field
 * at fixed offsets, with integers spelled out byte by byte in little-endian. Table helpers read
 * the count, locate slots and find a reporter's record. Text fields carry a length prefix that is
 * clamped on both write and read, so a bad count or length left by another process is cut to the
 * field's limit when read.
 */
#include "talkback/tb_session_table.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

namespace {

// The change counter is accessed as a native uint32 through atomic_ref, while the other integers
// use the byte helpers. The assert makes both agree on little-endian order.
static_assert(std::endian::native == std::endian::little, "the change counter is updated in place");

constexpr size_t reporter_id_at = 0;
constexpr size_t sess_id_at = 64;
constexpr size_t sess_name_at = 128;
constexpr size_t server_url_at = 384;
constexpr size_t process_id_at = 640;
constexpr size_t is_transmitter_at = 644;
// 63 fits the one-byte prefix of a 64-byte field, and 254 fills a 256-byte field after its
// two-byte prefix.
constexpr size_t short_text_max = 63;
constexpr size_t long_text_max = 254;

uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void put_u16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
uint32_t get_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
void put_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A text field with a one-byte length in front (63 bytes of text).
void put_short_text(uint8_t* field, std::string_view text) {
    // Longer texts are cut: a 70-byte id keeps its first 63 bytes with length 63.
    const size_t n = std::min(text.size(), short_text_max);
    field[0] = static_cast<uint8_t>(n);
    // The whole field is zeroed first, so bytes left from an older, longer text never survive past
    // the new length.
    std::memset(field + 1, 0, short_text_max);
    std::memcpy(field + 1, text.data(), n);
}
std::string get_short_text(const uint8_t* field) {
    // A length byte above 63 from another writer is read as 63.
    const size_t n = std::min<size_t>(field[0], short_text_max);
    return std::string(reinterpret_cast<const char*>(field + 1), n);
}

// A text field with a two-byte length in front (254 bytes of text).
void put_long_text(uint8_t* field, std::string_view text) {
    const size_t n = std::min(text.size(), long_text_max);
    put_u16(field, static_cast<uint16_t>(n));
    std::memset(field + 2, 0, long_text_max);
    std::memcpy(field + 2, text.data(), n);
}
std::string get_long_text(const uint8_t* field) {
    const size_t n = std::min<size_t>(get_u16(field), long_text_max);
    return std::string(reinterpret_cast<const char*>(field + 2), n);
}

bool same_reporter(const uint8_t* a, const uint8_t* b) {
    // Compares the length bytes, then that many text bytes, with the length clamped so memcmp
    // stays inside the field. An empty id matches only another empty id.
    const size_t n = std::min<size_t>(a[0], short_text_max);
    return a[0] == b[0] && std::memcmp(a + 1, b + 1, n) == 0;
}

}  // namespace

void tb_session_record_t::set_reporter_id(std::string_view text) { put_short_text(&bytes[reporter_id_at], text); }
void tb_session_record_t::set_sess_id(std::string_view text) { put_short_text(&bytes[sess_id_at], text); }
void tb_session_record_t::set_sess_name(std::string_view text) { put_long_text(&bytes[sess_name_at], text); }
void tb_session_record_t::set_server_url(std::string_view text) { put_long_text(&bytes[server_url_at], text); }
void tb_session_record_t::set_process_id(uint32_t pid) { put_u32(&bytes[process_id_at], pid); }
void tb_session_record_t::set_is_transmitter(bool on) { bytes[is_transmitter_at] = on ? 1 : 0; }

std::string tb_session_record_t::reporter_id() const { return get_short_text(&bytes[reporter_id_at]); }
std::string tb_session_record_t::sess_id() const { return get_short_text(&bytes[sess_id_at]); }
std::string tb_session_record_t::sess_name() const { return get_long_text(&bytes[sess_name_at]); }
std::string tb_session_record_t::server_url() const { return get_long_text(&bytes[server_url_at]); }
uint32_t tb_session_record_t::process_id() const { return get_u32(&bytes[process_id_at]); }
bool tb_session_record_t::is_transmitter() const { return bytes[is_transmitter_at] != 0; }

int32_t tb_table_count(const uint8_t* table) {
    // The stored value is read as signed. A count above 31 becomes 31, and 0xFFFFFFFF reads as -1
    // and becomes 0.
    const auto n = static_cast<int32_t>(get_u32(table));
    return std::clamp(n, 0, tb_max_records);
}

void tb_table_set_count(uint8_t* table, int32_t count) { put_u32(table, static_cast<uint32_t>(count)); }

uint32_t tb_table_change_counter(uint8_t* table) {
    // Read atomically so readers can poll it outside the lock.
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(table + 4)).load();
}

void tb_table_bump_change_counter(uint8_t* table) {
    // fetch_add wraps at 2^32. Readers only test for inequality, so a wrap still counts as a
    // change.
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(table + 4)).fetch_add(1);
}

uint8_t* tb_table_slot(uint8_t* table, int32_t index) {
    // There is no bounds check: index must lie in 0..30 to stay inside the table.
    return table + tb_records_offset + static_cast<size_t>(index) * tb_record_size;
}

const uint8_t* tb_table_slot(const uint8_t* table, int32_t index) {
    return table + tb_records_offset + static_cast<size_t>(index) * tb_record_size;
}

tb_session_record_t tb_table_record(const uint8_t* table, int32_t index) {
    tb_session_record_t r;
    // Copies the whole slot, so later decoding never reads the shared bytes.
    std::memcpy(r.bytes.data(), tb_table_slot(table, index), tb_record_size);
    return r;
}

int32_t tb_table_find(const uint8_t* table, const tb_session_record_t& record) {
    const int32_t count = tb_table_count(table);
    // Scans the clamped count linearly. The process id is compared as 4 raw bytes, the encoding
    // both sides wrote.
    for (int32_t i = 0; i < count; ++i)
        if (same_reporter(tb_table_slot(table, i) + reporter_id_at, record.bytes.data() + reporter_id_at) &&
            std::memcmp(tb_table_slot(table, i) + process_id_at, record.bytes.data() + process_id_at, 4) == 0)
            return i;
    return -1;
}
