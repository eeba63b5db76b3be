// The talkback session registry over the in-process fake segment: the table's
// bytes, the limits, the change counter and the reader's wake-ups.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "foundation/identifiers.h"
#include "platform/shm/fake_shared_segment.h"
#include "support/captured_log.h"
#include "talkback/tb_session_registry.h"

namespace {

// The segment name shared by the reporter under test, the test's own view and the readers.
constexpr const char* seg = "tb-test";

// Reads little-endian. Casting the top byte before shifting by 24 keeps a byte of 0x80 or more
// from overflowing a signed int.
uint32_t u32_at(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t u16_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The reporter is built as a member, before SetUp runs, so it creates the segment and `view` is a
// second opening of the same bytes. The table is a 4-byte record count at offset 0, a 4-byte
// change counter at 4, and 648-byte slots from offset 8.
class registry_test : public ::testing::Test {
protected:
    shm::fake_shared_segments_t fake;
    std::unique_ptr<shm::shared_segment_it> view;  // the table as another process sees it
    tb_session_reporter_t reporter{fake.opener(), seg};

    void SetUp() override {
        std::string error;
        view = fake.open(seg, tb_table_size, error);
        ASSERT_TRUE(view);
    }
    const uint8_t* table() { return view->data(); }
    int32_t count() { return static_cast<int32_t>(u32_at(table())); }
    uint32_t counter() { return u32_at(table() + 4); }
    // Slot i starts at 8 + 648·i; for example, slot 2 starts at 1304.
    const uint8_t* slot(int i) { return table() + 8 + i * 648; }
};

TEST_F(registry_test, a_new_table_is_empty_and_add_reporter_leaves_it_alone) {
    EXPECT_TRUE(reporter.has_table());
    // 20096 = 8 header bytes + 31 slots × 648 bytes.
    EXPECT_EQ(view->size(), 20096u);
    // Registering a reporter writes no record and does not bump the counter; only publishing does.
    reporter.add_reporter("r1", true);
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(counter(), 0u);
}

// Record layout checked field by field. A length byte at 0 is followed by up to 63 id bytes. The
// session id length is at 64 with its text from 65. The name has a 16-bit length at 128 and text
// from 130, and the url a 16-bit length at 384 and text from 386. The process id is at 640, the
// transmitter flag at 644, and 645–647 are zero.
TEST_F(registry_test, my_session_writes_the_record_field_by_field) {
    reporter.add_reporter("uuid-t-standalone-app", true);
    reporter.my_session("uuid-t-standalone-app", "0123abcd", "Show", "https://host:8443");
    ASSERT_EQ(count(), 1);
    EXPECT_EQ(counter(), 1u);
    const uint8_t* r = slot(0);
    EXPECT_EQ(r[0], 21);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 1), 21), "uuid-t-standalone-app");
    EXPECT_EQ(r[1 + 21], 0);
    EXPECT_EQ(r[64], 8);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 65), 8), "0123abcd");
    EXPECT_EQ(u16_at(r + 128), 4);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 130), 4), "Show");
    EXPECT_EQ(u16_at(r + 384), 17);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 386), 17), "https://host:8443");
    EXPECT_EQ(u32_at(r + 640), shared::current_process_id());
    EXPECT_EQ(r[644], 1);
    EXPECT_EQ(r[645] | r[646] | r[647], 0);

    // A second publication overwrites the slot in place.
    reporter.my_session("uuid-t-standalone-app", "ffff", "Other", "");
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(counter(), 2u);
    EXPECT_EQ(r[64], 4);
    EXPECT_EQ(r[65 + 4], 0);  // the rest of the old id is zeroed
    EXPECT_EQ(u16_at(r + 384), 0);
}

// Limits traced: the 70-byte id and the 80-byte session id are both cut to 63 bytes. The 300-byte
// name and the 260-byte url are both cut to 254. The reporter was added as non-transmitter, so the
// flag byte is 0.
TEST_F(registry_test, texts_are_cut_to_their_fields_and_ids_match_on_the_cut_form) {
    const std::string long_id(70, 'a');
    const std::string same_first_63 = std::string(63, 'a') + "zzz";
    reporter.add_reporter(long_id, false);
    reporter.add_reporter(same_first_63, false);
    reporter.my_session(long_id, std::string(80, 's'), std::string(300, 'n'), std::string(260, 'u'));
    ASSERT_EQ(count(), 1);
    EXPECT_EQ(slot(0)[0], 63);
    EXPECT_EQ(slot(0)[64], 63);
    EXPECT_EQ(u16_at(slot(0) + 128), 254);
    EXPECT_EQ(u16_at(slot(0) + 384), 254);
    EXPECT_EQ(slot(0)[644], 0);
    // Same first 63 bytes: the same reporter in the table.
    reporter.my_session(same_first_63, "x", "y", "z");
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(slot(0)[64], 1);
    reporter.clear_my_session(long_id);
    EXPECT_EQ(slot(0)[64], 0);
}

// 31 slots fill the table. The 32nd publish leaves count and counter as they were, and the log
// quotes the name in full, 300 bytes, not the cut form.
TEST_F(registry_test, thirty_one_records_fit_and_the_next_is_refused_with_its_full_texts) {
    test::captured_log_t log;
    for (int i = 0; i < 31; ++i) {
        reporter.add_reporter("r" + std::to_string(i), false);
        reporter.my_session("r" + std::to_string(i), "s", "n", "u");
    }
    ASSERT_EQ(count(), 31);
    const uint32_t before = counter();
    const std::string long_name(300, 'n');
    reporter.add_reporter("extra", true);
    reporter.my_session("extra", "sid", long_name, "u");
    EXPECT_EQ(count(), 31);
    EXPECT_EQ(counter(), before);
    EXPECT_EQ(log.count("too much sessions, record with reporter_id: extra, sess_id: sid, sess_name: " + long_name +
                        " was not added"),
              1u);
    // Records already there still change.
    reporter.my_session("r3", "new", "n", "u");
    // A full table blocks only new records; rewriting r3's slot still bumps the counter.
    EXPECT_EQ(counter(), before + 1);
}

TEST_F(registry_test, clear_and_remove_keep_the_table_packed_and_pulse_once_each) {
    for (const char* id : {"a", "b", "c"}) {
        reporter.add_reporter(id, true);
        reporter.my_session(id, std::string("sid-") + id, std::string("name-") + id, "url");
    }
    EXPECT_EQ(counter(), 3u);
    // Clearing sets only the session id length to 0. The old id bytes and the name ("name-b", 6
    // bytes) stay in the slot, and the counter goes up by one.
    reporter.clear_my_session("b");
    EXPECT_EQ(count(), 3);
    EXPECT_EQ(counter(), 4u);
    EXPECT_EQ(slot(1)[0], 1);
    EXPECT_EQ(slot(1)[64], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(slot(1) + 65), 5), "sid-b");  // old bytes stay
    EXPECT_EQ(u16_at(slot(1) + 128), 6);

    // Removing slot 0 shifts the later records down by one slot, so "b" and "c" now lie in slots 0
    // and 1 with the count at 2.
    reporter.remove_reporter("a");
    EXPECT_EQ(count(), 2);
    EXPECT_EQ(counter(), 5u);
    EXPECT_EQ(slot(0)[1], 'b');
    EXPECT_EQ(slot(1)[1], 'c');

    // Unknown ids: no change, no pulse, no message.
    test::captured_log_t log;
    reporter.clear_my_session("zz");
    reporter.remove_reporter("zz");
    EXPECT_EQ(counter(), 5u);
    EXPECT_EQ(log.text(), "");

    // The id stays registered: publishing again appends.
    reporter.my_session("a", "again", "n", "u");
    EXPECT_EQ(count(), 3);
    EXPECT_EQ(slot(2)[1], 'a');
}

// Two running instances whose receivers both report with an empty id: each
// publishes, clears and removes only the record of its own process, whichever
// order the records lie in.
TEST_F(registry_test, an_instance_never_changes_the_record_of_another_with_the_same_id) {
    // A process id one above ours stands for another running instance, whose record must be told
    // apart from ours by process id alone since both ids are empty.
    const uint32_t other_pid = shared::current_process_id() + 1;
    // The other instance's record, written as that process writes it.
    auto put_other = [&](int32_t at) {
        tb_session_record_t other;
        other.set_reporter_id("");
        other.set_sess_id("other-sid");
        other.set_sess_name("Other");
        other.set_process_id(other_pid);
        std::memcpy(view->data() + 8 + at * 648, other.bytes.data(), 648);
        const int32_t n = std::max(count(), at + 1);
        std::memcpy(view->data(), &n, 4);
    };
    for (const bool other_first : {true, false}) {
        SCOPED_TRACE(other_first ? "the other record first" : "ours first");
        // Zeroing the whole table resets count and counter before each order is tried.
        std::memset(view->data(), 0, tb_table_size);
        reporter.add_reporter("", false);
        if (other_first) put_other(0);
        reporter.my_session("", "our-sid", "Ours", "url");
        if (!other_first) put_other(1);
        ASSERT_EQ(count(), 2);
        const int32_t ours = other_first ? 1 : 0, theirs = 1 - ours;
        EXPECT_EQ(tb_table_record(table(), ours).sess_id(), "our-sid");
        EXPECT_EQ(tb_table_record(table(), theirs).sess_id(), "other-sid");

        // Publishing again overwrites our record in place.
        reporter.my_session("", "our-sid-2", "Ours", "url");
        ASSERT_EQ(count(), 2);
        EXPECT_EQ(tb_table_record(table(), ours).sess_id(), "our-sid-2");

        reporter.clear_my_session("");
        EXPECT_EQ(tb_table_record(table(), ours).sess_id(), "");
        EXPECT_EQ(tb_table_record(table(), theirs).sess_id(), "other-sid");

        // Removal drops only our record and shifts the other process's record into slot 0
        // unchanged.
        reporter.remove_reporter("");
        ASSERT_EQ(count(), 1);
        const tb_session_record_t left = tb_table_record(table(), 0);
        EXPECT_EQ(left.process_id(), other_pid);
        EXPECT_EQ(left.sess_id(), "other-sid");
        EXPECT_EQ(left.sess_name(), "Other");
        // Nothing of ours is left to remove: the other record stays.
        reporter.remove_reporter("");
        EXPECT_EQ(count(), 1);
    }
}

TEST_F(registry_test, publishing_an_unregistered_id_is_logged_and_changes_nothing) {
    test::captured_log_t log;
    // "ghost" was never passed to add_reporter, so no slot is taken and the counter stays 0.
    reporter.my_session("ghost", "s", "n", "u");
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(counter(), 0u);
    EXPECT_EQ(log.count("tb_session_reporter_t::my_session - no record found for reporter_id: ghost"), 1u);
}

TEST_F(registry_test, a_lock_whose_holder_died_is_taken_and_the_table_stays_usable) {
    reporter.add_reporter("a", true);
    // The fake marks the lock as held by a holder that died; the next lock call must take it over
    // instead of waiting.
    fake.abandon_lock(seg);
    reporter.my_session("a", "s", "n", "u");
    EXPECT_EQ(count(), 1);
}

TEST(registry_open, a_segment_that_cannot_be_opened_is_logged_and_operations_do_nothing) {
    shm::fake_shared_segments_t fake;
    // With every open failing, the reporter keeps no table. Each later call must return quietly,
    // and a reader with no table starts no thread.
    fake.fail_opens(true);
    test::captured_log_t log;
    tb_session_reporter_t reporter(fake.opener(), seg);
    EXPECT_FALSE(reporter.has_table());
    EXPECT_EQ(log.count("tb_create_memory creation of shared memory: tb-test failed: shm_open failed"), 1u);
    reporter.add_reporter("a", true);
    reporter.my_session("a", "s", "n", "u");
    reporter.clear_my_session("a");
    reporter.remove_reporter("a");
    auto reader = make_session_reader(nullptr, fake.opener(), seg);
    EXPECT_FALSE(reader->thread.joinable());
}

// Collects snapshots for the test thread.
class collecting_sink_t : public tb_session_reader_sink_it {
public:
    // Each call stores a copy of the snapshot under the mutex and wakes any waiter.
    void sessions_changed(const std::vector<tb_session_info_t>& sessions) override {
        std::lock_guard<std::mutex> l(mutex_);
        snapshots_.push_back(sessions);
        changed_.notify_all();
    }
    // Blocks with no time-out until n snapshots have arrived, then returns the n-th, counting from
    // 1.
    std::vector<tb_session_info_t> wait_for(size_t n) {
        std::unique_lock<std::mutex> l(mutex_);
        changed_.wait(l, [&] { return snapshots_.size() >= n; });
        return snapshots_[n - 1];
    }
    size_t size() {
        std::lock_guard<std::mutex> l(mutex_);
        return snapshots_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<tb_session_info_t>> snapshots_;
};

TEST_F(registry_test, a_reader_reports_nothing_until_a_change_and_then_every_record) {
    reporter.add_reporter("old", false);
    reporter.my_session("old", "s0", "n0", "u0");
    collecting_sink_t sink;
    auto reader = make_session_reader(&sink, fake.opener(), seg);
    // Waiting for one waiter makes sure the reader is blocked on the segment before the fake clock
    // moves. The second wait shows it went back to waiting after its time-out.
    fake.wait_for_waiters(seg, 1);
    fake.advance(std::chrono::milliseconds(5000));  // a time-out with nothing changed
    fake.wait_for_waiters(seg, 1);
    EXPECT_EQ(sink.size(), 0u);

    reporter.add_reporter("new", true);
    // add_reporter does not bump the counter, so the single snapshot comes from this publish. It
    // lists both records in slot order, the one already there first.
    reporter.my_session("new", "s1", "n1", "u1");
    const auto s = sink.wait_for(1);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].reporter_id, "old");
    EXPECT_EQ(s[0].sess_id, "s0");
    EXPECT_FALSE(s[0].is_transmitter);
    EXPECT_EQ(s[1].reporter_id, "new");
    EXPECT_EQ(s[1].sess_name, "n1");
    EXPECT_EQ(s[1].server_url, "u1");
    EXPECT_TRUE(s[1].is_transmitter);
}

TEST_F(registry_test, without_a_wake_up_the_reader_finds_the_change_after_five_seconds) {
    collecting_sink_t sink;
    auto reader = make_session_reader(&sink, fake.opener(), seg);
    fake.wait_for_waiters(seg, 1);
    // Another program bumps the counter and wakes no one.
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(view->data() + 4)).fetch_add(1);
    EXPECT_EQ(fake.waiters(seg), 1);
    EXPECT_EQ(sink.size(), 0u);
    // After the 5000 ms time-out the reader compares the counter, finds it moved and reports the
    // table's zero records.
    fake.advance(std::chrono::milliseconds(5000));
    EXPECT_EQ(sink.wait_for(1).size(), 0u);
}

}  // namespace
