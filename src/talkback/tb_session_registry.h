// The talkback session registry: which streaming session each side of each
// running instance of the program is in, published in a table that every
// process of the same user sees.
//
// Each session processor owns one writer (`tb_session_reporter_t`): it
// registers its reporter id once (`add_reporter`), publishes its session
// while its connection is open and authorised (`my_session`), clears it when
// the connection goes (`clear_my_session`) and removes its record when it
// ends (`remove_reporter`). A reader (`make_session_reader`) watches the
// table on a thread of its own and hands a snapshot of every record to its
// sink after each change; the program itself makes no reader.
//
// The table is shared with other processes and programs, so its layout is
// fixed to the byte (tb_session_table.h). It lives in one shared segment per
// user (mode 0600) with a robust lock, so a writer that dies while holding it
// never locks the others out, and a wake-up that readers sleep on; every
// change adds one to the table's change counter and wakes the readers.
//
// Threads: the writer's operations may be called from any thread (the
// processors call them from their network threads and destroy the writer on
// the GUI thread). Failures: a segment that cannot be opened is logged once
// at construction; the object then keeps no table and its table operations
// do nothing. Nothing is returned to the caller.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/shm/shared_segment.h"
#include "talkback/tb_session_table.h"

// The name of the shared segment of the user with id `uid`.
std::string tb_session_segment_name(uint32_t uid);
// The segment name of the user running this process.
std::string tb_session_segment_name();

struct tb_session_reporter_impl_t {
    std::unique_ptr<shm::shared_segment_it> segment;
    uint8_t* table = nullptr;  // the segment's bytes; null when it could not be opened
    // This process's registered reporters with their base records (reporter
    // id, process id, side; session fields empty), by full reporter id.
    std::map<std::string, tb_session_record_t> records;
    std::mutex records_mutex;
};

class tb_session_reporter_t {
public:
    // Opens the user's segment.
    tb_session_reporter_t();
    // Opens `segment_name` through `opener` (tests).
    tb_session_reporter_t(const shm::segment_opener_t& opener, const std::string& segment_name);

    // Registers a reporter of this process; the table is not touched. A second
    // call with the same id replaces the first.
    void add_reporter(const std::string& reporter_id, bool is_transmitter);
    // Publishes the reporter's session: overwrites its record in place, or
    // appends one. An id never registered is logged and changes nothing; a
    // full table (31 records) refuses a new record with a log line.
    void my_session(const std::string& reporter_id, const std::string& sess_id, const std::string& sess_name,
                    const std::string& server_url);
    // Empties the session id of the reporter's record; the other fields stay.
    void clear_my_session(const std::string& reporter_id);
    // Removes the reporter's record, moving the later ones down. The id stays
    // registered, so a later `my_session` appends a new record.
    void remove_reporter(const std::string& reporter_id);

    // Whether the segment is open (tests and diagnostics).
    bool has_table() const;

private:
    std::shared_ptr<tb_session_reporter_impl_t> impl_;
};

// One record of a snapshot.
struct tb_session_info_t {
    std::string reporter_id;
    std::string sess_id;
    std::string sess_name;
    std::string server_url;
    bool is_transmitter = false;
};

class tb_session_reader_sink_it {
public:
    virtual ~tb_session_reader_sink_it() = default;
    // Every record of the table after a change, on the reader's thread. Must
    // not release the reader (its destruction waits for this thread).
    virtual void sessions_changed(const std::vector<tb_session_info_t>& sessions) = 0;
};

struct tb_session_reader_impl_t {
    tb_session_reader_impl_t() = default;
    // Stops the thread (waiting for a running `sessions_changed`) and closes
    // the segment.
    ~tb_session_reader_impl_t();
    tb_session_reader_impl_t(const tb_session_reader_impl_t&) = delete;
    tb_session_reader_impl_t& operator=(const tb_session_reader_impl_t&) = delete;

    tb_session_reader_sink_it* sink = nullptr;
    std::unique_ptr<shm::shared_segment_it> segment;
    uint8_t* table = nullptr;
    std::atomic<bool> stop{false};
    std::mutex stop_mutex;  // with stop_wake: the pause after a failed wait
    std::condition_variable stop_wake;
    std::thread thread;
    uint32_t last_counter = 0;
};

// Starts a reader at once: it reports nothing until the table's change
// counter moves, then every record; without a wake-up it still looks every
// 5 s. The last pointer's release stops it. Any thread. A segment that cannot
// be opened is logged and the reader stays idle.
std::shared_ptr<tb_session_reader_impl_t> make_session_reader(tb_session_reader_sink_it* sink);
std::shared_ptr<tb_session_reader_impl_t> make_session_reader(tb_session_reader_sink_it* sink,
                                                              const shm::segment_opener_t& opener,
                                                              const std::string& segment_name);
