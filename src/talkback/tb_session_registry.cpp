/*
 * Publishes this process's talkback sessions into a table in a shared memory segment, and watches
 * that table for changes. Reporters keep a private base record per id under a mutex. my_session
 * fills in the session fields and writes the record into the table under the segment's
 * cross-process lock. Every change then bumps the table's change counter and wakes waiting
 * readers. A reader thread sleeps on the segment until the counter differs from the last value it
 * saw or the period passes; then it copies every record under the lock and hands the list to its
 * sink.
 */
#include "talkback/tb_session_registry.h"

#include <unistd.h>

#include <cstring>

#include "foundation/identifiers.h"
#include "foundation/log_excerpt.h"
#include "foundation/logger.h"

namespace {

// A reader that gets no wake-up still rechecks the change counter after this long. The same period
// is the pause after a failed wait.
constexpr std::chrono::milliseconds reader_period{5000};
// A refused session's name shows whole in its log line up to this many
// bytes, well past what a record keeps; the service's text is cut beyond.
constexpr size_t name_shown = 1024;

// Opens the segment, logging a failure; null then.
std::unique_ptr<shm::shared_segment_it> open_table(const shm::segment_opener_t& opener, const std::string& name) {
    std::string error;
    // Asks for the segment at the full table size. On failure the opener fills `error` and returns
    // null, and the caller then keeps no table.
    auto segment = opener(name, tb_table_size, error);
    if (!segment)
        lgr_error(lgr_area_ui, "tb_create_memory creation of shared memory: %s failed: %s", name.c_str(),
                  error.c_str());
    return segment;
}

// Holds the table lock for a scope; `held()` is false when it could not be
// taken. A lock whose holder died is taken like any other: the count is
// clamped on every read, so a half-written table stays usable.
class table_lock_t {
public:
    // A failed lock leaves held_ false, so the destructor never unlocks what it did not take. Any
    // other result counts as held, including a lock taken over from a dead holder.
    explicit table_lock_t(shm::shared_segment_it& s) : s_(s), held_(s.lock() != shm::lock_result_e::failed) {}
    ~table_lock_t() {
        if (held_) s_.unlock();
    }
    table_lock_t(const table_lock_t&) = delete;
    table_lock_t& operator=(const table_lock_t&) = delete;
    bool held() const { return held_; }

private:
    shm::shared_segment_it& s_;
    bool held_;
};

// Callers run this after releasing the lock, and readers compare the counter without the lock, so
// the bump alone marks the change. wake_all ends their waits now rather than after the period.
void pulse(shm::shared_segment_it& segment, uint8_t* table) {
    tb_table_bump_change_counter(table);
    segment.wake_all();
}

// The key of a reporter of this process: its id and our process id.
tb_session_record_t id_record(const std::string& reporter_id) {
    // The session fields stay empty. Only the id and the process id matter here, because those are
    // what tb_table_find compares.
    tb_session_record_t r;
    r.set_reporter_id(reporter_id);
    r.set_process_id(shared::current_process_id());
    return r;
}

// Under the table's lock, finds the reporter's record and hands its slot to
// `change`; the readers are woken when a record was found and changed.
template <class Change>
void change_reporter_record(tb_session_reporter_impl_t& impl, const std::string& reporter_id, Change change) {
    // Without a segment there is nothing to change and no wake-up is sent.
    if (impl.table == nullptr) return;
    const tb_session_record_t key = id_record(reporter_id);
    {
        table_lock_t lock(*impl.segment);
        if (!lock.held()) return;
        // Matches on the reporter id and this process's id, so a record with the same id from
        // another process is never touched.
        const int32_t slot = tb_table_find(impl.table, key);
        if (slot < 0) return;
        change(impl.table, slot);
    }
    pulse(*impl.segment, impl.table);
}

}  // namespace

std::string tb_session_segment_name(uint32_t uid) { return "kf_tb_session_memory_v0-" + std::to_string(uid); }

std::string tb_session_segment_name() { return tb_session_segment_name(static_cast<uint32_t>(geteuid())); }

tb_session_reporter_t::tb_session_reporter_t()
    : tb_session_reporter_t(shm::posix_segment_opener(), tb_session_segment_name()) {}

tb_session_reporter_t::tb_session_reporter_t(const shm::segment_opener_t& opener, const std::string& segment_name)
    : impl_(std::make_shared<tb_session_reporter_impl_t>()) {
    impl_->segment = open_table(opener, segment_name);
    // A failed open leaves table null, and every table operation then returns early.
    if (impl_->segment) impl_->table = impl_->segment->data();
}

bool tb_session_reporter_t::has_table() const { return impl_->table != nullptr; }

void tb_session_reporter_t::add_reporter(const std::string& reporter_id, bool is_transmitter) {
    // Only the base record is kept here; the table first gets it on my_session.
    tb_session_record_t r = id_record(reporter_id);
    r.set_is_transmitter(is_transmitter);
    std::lock_guard<std::mutex> l(impl_->records_mutex);
    // operator[] replaces an earlier record under the same id.
    impl_->records[reporter_id] = r;
}

void tb_session_reporter_t::my_session(const std::string& reporter_id, const std::string& sess_id,
                                       const std::string& sess_name, const std::string& server_url) {
    tb_session_record_t r;
    {
        std::lock_guard<std::mutex> l(impl_->records_mutex);
        auto it = impl_->records.find(reporter_id);
        if (it == impl_->records.end()) {
            lgr_error(lgr_area_talkback, "tb_session_reporter_t::my_session - no record found for reporter_id: %s",
                      shared::log_excerpt(reporter_id).c_str());
            return;
        }
        // The base record is copied out so the mutex is released before the shared lock is taken;
        // the two locks are never held together.
        r = it->second;
    }
    r.set_sess_id(sess_id);
    r.set_sess_name(sess_name);
    r.set_server_url(server_url);
    // Without a table the filled record is dropped, and nothing retries it later.
    if (impl_->table == nullptr) return;
    uint8_t* table = impl_->table;
    {
        // Looking up and appending under one hold of the lock, so two
        // processes never append the same reporter twice.
        table_lock_t lock(*impl_->segment);
        if (!lock.held()) return;
        const int32_t slot = tb_table_find(table, r);
        if (slot >= 0) {
            // An existing record is overwritten whole, so a record earlier emptied by
            // clear_my_session gets its session id back.
            std::memcpy(tb_table_slot(table, slot), r.bytes.data(), tb_record_size);
        } else {
            const int32_t count = tb_table_count(table);
            // The count is clamped to 31, so once 31 records are in use a new reporter is refused,
            // since slot 31 does not exist.
            if (count >= tb_max_records) {
                lgr_error(lgr_area_talkback,
                          "tb_session_reporter_t::my_session - too much sessions, record with reporter_id: %s, "
                          "sess_id: %s, sess_name: %s was not added",
                          shared::log_excerpt(reporter_id).c_str(), shared::log_excerpt(sess_id).c_str(),
                          shared::log_excerpt(sess_name, name_shown).c_str());
                return;
            }
            // Records are packed from slot 0, so the next free slot is index count. The count is
            // raised only after the bytes are in place.
            std::memcpy(tb_table_slot(table, count), r.bytes.data(), tb_record_size);
            tb_table_set_count(table, count + 1);
        }
    }
    pulse(*impl_->segment, table);
}

void tb_session_reporter_t::clear_my_session(const std::string& reporter_id) {
    change_reporter_record(*impl_, reporter_id, [](uint8_t* table, int32_t slot) {
        // Zeroing this length byte empties the id. Its old text bytes stay, and readers ignore
        // them past the length.
        tb_table_slot(table, slot)[64] = 0;  // the session id's length
    });
}

void tb_session_reporter_t::remove_reporter(const std::string& reporter_id) {
    change_reporter_record(*impl_, reporter_id, [](uint8_t* table, int32_t slot) {
        // Shifts the later records down by one. For example, with count 5 and slot 1, slots 2..4
        // move to 1..3 and count becomes 4. Removing the last slot moves zero bytes.
        const int32_t count = tb_table_count(table);
        std::memmove(tb_table_slot(table, slot), tb_table_slot(table, slot + 1),
                     static_cast<size_t>(count - slot - 1) * tb_record_size);
        tb_table_set_count(table, count - 1);
    });
}

namespace {

std::vector<tb_session_info_t> take_snapshot(tb_session_reader_impl_t& reader) {
    std::vector<tb_session_info_t> out;
    table_lock_t lock(*reader.segment);
    // If the lock cannot be taken, the list is empty and is still handed to the sink.
    if (!lock.held()) return out;
    const int32_t count = tb_table_count(reader.table);
    out.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        // Each slot is copied out before its fields are decoded, and its lengths are clamped while
        // decoding.
        const tb_session_record_t r = tb_table_record(reader.table, i);
        out.push_back({r.reporter_id(), r.sess_id(), r.sess_name(), r.server_url(), r.is_transmitter()});
    }
    return out;
}

void reader_loop(tb_session_reader_impl_t* reader) {
    while (!reader->stop.load()) {
        // The wait returns when the counter moves, a stop is asked, the period passes or the wait
        // fails.
        const shm::wait_result_e result = reader->segment->wait(
            [reader] { return !reader->stop.load() && tb_table_change_counter(reader->table) == reader->last_counter; },
            reader_period);
        // Checked right after the wait, so a stop asked during the wait never reaches the sink.
        if (reader->stop.load()) return;
        if (result == shm::wait_result_e::failed) {
            // The wait cannot be made: look again after the period instead of spinning.
            std::unique_lock<std::mutex> l(reader->stop_mutex);
            reader->stop_wake.wait_for(l, reader_period, [reader] { return reader->stop.load(); });
        }
        const uint32_t counter = tb_table_change_counter(reader->table);
        // The counter is read again after the wait. A timeout with no change loops back without
        // taking a snapshot.
        if (counter == reader->last_counter) continue;
        // last_counter is set before the snapshot. A change landing during the copy moves the
        // counter again and yields another snapshot.
        reader->last_counter = counter;
        const std::vector<tb_session_info_t> sessions = take_snapshot(*reader);
        // The sink runs on this thread with no lock held.
        reader->sink->sessions_changed(sessions);
    }
}

}  // namespace

tb_session_reader_impl_t::~tb_session_reader_impl_t() {
    {
        std::lock_guard<std::mutex> l(stop_mutex);
        // stop is set under stop_mutex, so a thread about to wait on stop_wake cannot miss it.
        // Both the pause and the segment wait are then woken before the join.
        stop.store(true);
    }
    stop_wake.notify_all();
    if (segment) segment->wake_all();
    if (thread.joinable()) thread.join();
}

std::shared_ptr<tb_session_reader_impl_t> make_session_reader(tb_session_reader_sink_it* sink) {
    return make_session_reader(sink, shm::posix_segment_opener(), tb_session_segment_name());
}

std::shared_ptr<tb_session_reader_impl_t> make_session_reader(tb_session_reader_sink_it* sink,
                                                              const shm::segment_opener_t& opener,
                                                              const std::string& segment_name) {
    auto reader = std::make_shared<tb_session_reader_impl_t>();
    reader->sink = sink;
    reader->segment = open_table(opener, segment_name);
    // Without a segment no thread starts; the reader stays idle and the destructor has nothing to
    // join.
    if (!reader->segment) return reader;
    reader->table = reader->segment->data();
    // Starting from the current counter means records already present are not reported until the
    // first change.
    reader->last_counter = tb_table_change_counter(reader->table);
    // The thread gets a raw pointer. It stays valid because the destructor joins the thread before
    // the members are destroyed.
    reader->thread = std::thread(reader_loop, reader.get());
    return reader;
}
