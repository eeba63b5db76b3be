// The registry on real POSIX shared memory between processes: a forked
// reader sees what this process publishes, a writer killed while holding
// the lock blocks no one, and the segment goes with its last user.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>

#include "talkback/tb_session_registry.h"

namespace {

// A segment name of this test process alone, removed afterwards.
class posix_registry_test : public ::testing::Test {
protected:
    // The process id keeps two test processes running at once off each other's segment, and the
    // test name gives each test its own segment.
    std::string name = "veltrano-test-tb-" + std::to_string(getpid()) + "-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Removing any leftover segment of this name before and after each test means every test opens
    // a fresh table and leaves nothing in /dev/shm.
    void SetUp() override { shm::unlink_posix_shared_segment(name); }
    void TearDown() override { shm::unlink_posix_shared_segment(name); }
};

// Writes one line per snapshot to a pipe: "<count> <reporter>:<sess_id> ...".
class pipe_sink_t : public tb_session_reader_sink_it {
public:
    explicit pipe_sink_t(int fd) : fd_(fd) {}
    // The line is written before the count goes up, so once wait_for(n) returns at least n lines
    // are already in the pipe. A failed write ends the forked child with status 3, which the
    // parent's exit-status check catches.
    void sessions_changed(const std::vector<tb_session_info_t>& sessions) override {
        std::string line = std::to_string(sessions.size());
        for (const auto& s : sessions) line += " " + s.reporter_id + ":" + s.sess_id;
        line += "\n";
        if (write(fd_, line.data(), line.size()) < 0) _exit(3);
        std::lock_guard<std::mutex> l(mutex_);
        ++seen_;
        changed_.notify_all();
    }
    // Blocks with no time-out until n snapshots have been written; a reader that never reports
    // hangs the test rather than failing it.
    void wait_for(int n) {
        std::unique_lock<std::mutex> l(mutex_);
        changed_.wait(l, [&] { return seen_ >= n; });
    }

private:
    int fd_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int seen_ = 0;
};

// Gives "<eof>" when the writer has closed its end, so a child that died shows up as a mismatched
// line. A line longer than 511 bytes comes back in pieces.
std::string read_line(FILE* f) {
    char buf[512];
    if (fgets(buf, sizeof buf, f) == nullptr) return "<eof>";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

TEST_F(posix_registry_test, a_forked_reader_sees_publish_and_clear) {
    // The reporter creates the segment, so its file exists under /dev/shm before the child forks,
    // and its mode must be owner read and write only.
    tb_session_reporter_t reporter(shm::posix_segment_opener(), name);
    ASSERT_TRUE(reporter.has_table());
    struct stat st {};
    const std::string path = "/dev/shm/" + name;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    int to_parent[2];
    ASSERT_EQ(pipe(to_parent), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(to_parent[0]);
        pipe_sink_t sink(to_parent[1]);
        // The child opens its own reader and only then says "ready", so the parent publishes after
        // the reader is attached. Otherwise the first change could be missed.
        auto reader = make_session_reader(&sink, shm::posix_segment_opener(), name);
        if (write(to_parent[1], "ready\n", 6) != 6) _exit(2);
        // Two snapshots are expected: one for the publish and one for the clear. _exit skips the
        // test framework's exit handlers in the forked copy.
        sink.wait_for(2);
        reader.reset();
        _exit(0);
    }
    close(to_parent[1]);
    FILE* in = fdopen(to_parent[0], "r");
    ASSERT_EQ(read_line(in), "ready");
    reporter.add_reporter("tx", true);
    reporter.my_session("tx", "sess-1", "Show", "https://h");
    EXPECT_EQ(read_line(in), "1 tx:sess-1");
    reporter.clear_my_session("tx");
    // Clearing keeps the record and empties only its session id, so the count stays 1 and the line
    // ends in "tx:".
    EXPECT_EQ(read_line(in), "1 tx:");
    int status = 0;
    // Exit status 0 shows the child got both snapshots and wrote both lines without error.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    fclose(in);
}

// Forks a child that runs `take` (false: it failed), says so and then waits
// to be killed, holding what `take` left in the variables it captured. The
// child's id once it holds them; -1 on failure.
pid_t fork_holder(const std::function<bool()>& take) {
    // If `take` fails, the child exits without writing, its pipe end closes and read_line gives
    // "<eof>". The parent then reaps it and returns -1. On success the child pauses forever, so
    // the mapping and any lock it took stay held until it is killed.
    int to_parent[2];
    if (pipe(to_parent) != 0) return -1;
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        close(to_parent[0]);
        if (!take() || write(to_parent[1], "held\n", 5) != 5) _exit(2);
        for (;;) pause();
    }
    close(to_parent[1]);
    FILE* in = fdopen(to_parent[0], "r");
    const bool held = read_line(in) == "held";
    fclose(in);
    if (held) return child;
    waitpid(child, nullptr, 0);
    return -1;
}

// SIGKILL gives the child no chance to unlock or unmap. The waitpid makes sure it is gone before
// the caller touches the segment.
bool kill_holder(pid_t child) {
    int status = 0;
    return kill(child, SIGKILL) == 0 && waitpid(child, &status, 0) == child;
}

TEST_F(posix_registry_test, a_writer_killed_while_holding_the_lock_does_not_block_the_reader) {
    std::unique_ptr<shm::shared_segment_it> segment;
    // `segment` is filled only in the child's memory; the lock is taken and never released. Any
    // lock result other than failed counts as held.
    const pid_t child = fork_holder([&] {
        std::string error;
        segment = shm::open_posix_shared_segment(name, tb_table_size, error);
        return segment && segment->lock() != shm::lock_result_e::failed;
    });
    ASSERT_GT(child, 0);
    ASSERT_TRUE(kill_holder(child));

    // If the dead child's lock were still in force, the publish below could not complete and
    // read_line would block, so this test fails by hanging.
    tb_session_reporter_t reporter(shm::posix_segment_opener(), name);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pipe_sink_t sink(fds[1]);
    auto reader = make_session_reader(&sink, shm::posix_segment_opener(), name);
    reporter.add_reporter("tx", true);
    reporter.my_session("tx", "s", "n", "u");
    FILE* out = fdopen(fds[0], "r");
    EXPECT_EQ(read_line(out), "1 tx:s");
    reader.reset();
    fclose(out);
    // The sink writes to fds[1], so this end is closed only after the reader that calls the sink
    // is gone.
    close(fds[1]);
}

// The name is looked up under /dev/shm, where the POSIX segment of that name shows up as a file.
bool segment_file_exists(const std::string& name) {
    struct stat st {};
    return stat(("/dev/shm/" + name).c_str(), &st) == 0;
}

TEST_F(posix_registry_test, the_segment_stays_while_a_user_lives_and_goes_with_the_last) {
    // Three users attach in turn: a reporter, a reader and a second reporter. They are then
    // dropped one by one to see when the file goes.
    auto first = std::make_unique<tb_session_reporter_t>(shm::posix_segment_opener(), name);
    struct : tb_session_reader_sink_it {
        void sessions_changed(const std::vector<tb_session_info_t>&) override {}
    } sink;
    auto reader = make_session_reader(&sink, shm::posix_segment_opener(), name);
    auto second = std::make_unique<tb_session_reporter_t>(shm::posix_segment_opener(), name);
    ASSERT_TRUE(first->has_table() && second->has_table());
    second->add_reporter("rx", false);
    second->my_session("rx", "sess-2", "Show", "https://h");

    first.reset();
    EXPECT_TRUE(segment_file_exists(name)) << "removed under a live writer and a live reader";
    reader.reset();
    EXPECT_TRUE(segment_file_exists(name)) << "removed under a live writer";
    // A user that comes now shares the table the live one writes.
    std::string error;
    // Opening directly with the table size joins the existing segment. Its count of 1 is the
    // record the second reporter published, not a fresh table.
    auto late = shm::open_posix_shared_segment(name, tb_table_size, error);
    ASSERT_TRUE(late) << error;
    EXPECT_EQ(tb_table_count(late->data()), 1) << "a new, empty table beside the live one";
    late.reset();
    EXPECT_TRUE(segment_file_exists(name));
    second.reset();
    // Only when the second reporter, the last user, closes does the file go.
    EXPECT_FALSE(segment_file_exists(name)) << "left behind by the last user";
}

TEST_F(posix_registry_test, a_user_killed_leaves_the_segment_to_the_last_one_that_closes) {
    std::unique_ptr<tb_session_reporter_t> reporter;
    const pid_t child = fork_holder([&] {
        // The child's reporter is never destroyed; SIGKILL ends it while it is still a user of the
        // segment.
        reporter = std::make_unique<tb_session_reporter_t>(shm::posix_segment_opener(), name);
        return reporter->has_table();
    });
    ASSERT_GT(child, 0);
    // The parent attaches before the child is killed, so the segment stays as long as this
    // reporter lives.
    reporter = std::make_unique<tb_session_reporter_t>(shm::posix_segment_opener(), name);
    ASSERT_TRUE(kill_holder(child));
    EXPECT_TRUE(segment_file_exists(name));
    // Closing the parent's reporter removes the file even though the killed user never left.
    reporter.reset();
    EXPECT_FALSE(segment_file_exists(name));
}

TEST_F(posix_registry_test, a_segment_of_another_size_is_refused) {
    std::string error;
    // The first open creates a 100-byte segment. A later open asking for 200 bytes must fail, with
    // an error naming both sizes.
    auto a = shm::open_posix_shared_segment(name, 100, error);
    ASSERT_TRUE(a);
    auto b = shm::open_posix_shared_segment(name, 200, error);
    EXPECT_FALSE(b);
    EXPECT_NE(error.find("bytes, not"), std::string::npos);
}

}  // namespace
