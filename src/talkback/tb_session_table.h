// The byte layout of the talkback session table, shared with other processes
// and programs: every offset, width and limit here is fixed.
//
//   offset 0   int32   count: records in use, 0 to 31, packed from slot 0
//   offset 4   uint32  change counter, one more after every change (wraps)
//   offset 8   31 record slots of 648 bytes; slot i at 8 + i * 648
//
// A record:
//   0    uint8   reporter id length (0..63)   1    63 bytes reporter id
//   64   uint8   session id length (0..63)    65   63 bytes session id
//   128  uint16  session name length (0..254) 130  254 bytes session name
//   384  uint16  server URL length (0..254)   386  254 bytes server URL
//   640  uint32  process id                   644  uint8 1 = transmitter side
//   645  3 bytes zero
//
// Integers are little-endian. Texts are UTF-8 bytes cut to the field (63 or
// 254 bytes, a cut multi-byte character is not repaired), not terminated,
// zero past their length when written. Two records belong to the same
// reporter when their reporter id fields (length and bytes) and their process
// ids are equal: ids need not be unique across processes (a receiver reports
// with an empty id), and one running instance never touches the record of
// another.
//
// Reading treats the table as outside input: a count or a length beyond its
// limit is clamped to the limit.
//
// Threads: plain functions over bytes; the caller holds the table lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr size_t tb_record_size = 648;
inline constexpr int32_t tb_max_records = 31;
inline constexpr size_t tb_records_offset = 8;
inline constexpr size_t tb_table_size = tb_records_offset + tb_max_records * tb_record_size;  // 20,096

static_assert(tb_table_size == 20096);

// One record as it lies in the table.
struct tb_session_record_t {
    std::array<uint8_t, tb_record_size> bytes{};

    void set_reporter_id(std::string_view text);
    void set_sess_id(std::string_view text);
    void set_sess_name(std::string_view text);
    void set_server_url(std::string_view text);
    void set_process_id(uint32_t pid);
    void set_is_transmitter(bool on);

    std::string reporter_id() const;
    std::string sess_id() const;
    std::string sess_name() const;
    std::string server_url() const;
    uint32_t process_id() const;
    bool is_transmitter() const;
};

// The table's record count, clamped to 0..31.
int32_t tb_table_count(const uint8_t* table);
void tb_table_set_count(uint8_t* table, int32_t count);
// The change counter, read and increased atomically (outside the lock).
uint32_t tb_table_change_counter(uint8_t* table);
void tb_table_bump_change_counter(uint8_t* table);

uint8_t* tb_table_slot(uint8_t* table, int32_t index);
const uint8_t* tb_table_slot(const uint8_t* table, int32_t index);
// Reads one slot into a record.
tb_session_record_t tb_table_record(const uint8_t* table, int32_t index);
// The slot, 0..count-1, of the first record of the reporter whose id field
// and process id equal those of `record`; -1 when there is none.
int32_t tb_table_find(const uint8_t* table, const tb_session_record_t& record);
