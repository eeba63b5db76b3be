/*
 * Each name opened through one fake maps to one state_t, which holds the bytes, a held flag, one
 * condition variable and a fake millisecond clock. Every fake_segment_t of that name shares that
 * state, so lock, unlock, wake_all and wait in different threads meet on its mutex. The test-side
 * calls reach the same states by name through find. Every change notifies all and each sleeper
 * rechecks its own condition, so one condition variable serves lock, wait and wait_for_waiters
 * alike.
 */
#include "platform/shm/fake_shared_segment.h"

namespace shm {

struct fake_shared_segments_t::state_t {
    std::vector<uint8_t> bytes;
    std::mutex mutex;  // guards everything below and the fake clock's reading
    std::condition_variable changed;
    bool held = false;
    // Set only by abandon_lock, together with held; the next lock clears it and reports
    // owner_died.
    bool holder_died = false;
    // Threads asleep in wait right now: raised before each sleep, lowered after it.
    int waiters = 0;
    int wakes = 0;
    // Milliseconds on the fake clock; only advance moves it, and wait measures its deadline on it.
    int64_t now_ms = 0;
};

namespace {

class fake_segment_t final : public shared_segment_it {
public:
    explicit fake_segment_t(std::shared_ptr<fake_shared_segments_t::state_t> s) : s_(std::move(s)) {}

    uint8_t* data() noexcept override { return s_->bytes.data(); }
    size_t size() const noexcept override { return s_->bytes.size(); }

    lock_result_e lock() override {
        std::unique_lock<std::mutex> l(s_->mutex);
        // Proceeds when the lock is free or its holder died; in the second case held is still true
        // and this caller takes it over.
        s_->changed.wait(l, [&] { return !s_->held || s_->holder_died; });
        const bool died = s_->holder_died;
        s_->holder_died = false;
        s_->held = true;
        return died ? lock_result_e::owner_died : lock_result_e::locked;
    }

    void unlock() override {
        std::lock_guard<std::mutex> l(s_->mutex);
        s_->held = false;
        s_->changed.notify_all();
    }

    void wake_all() override {
        std::lock_guard<std::mutex> l(s_->mutex);
        ++s_->wakes;
        s_->changed.notify_all();
    }

    // keep_waiting runs with the state mutex held. The deadline is fixed on entry: at now_ms 100
    // with a 50 ms time-out it is 150, and after advance(60) the next pass returns timed_out
    // unless keep_waiting has turned false, which is asked first.
    wait_result_e wait(const std::function<bool()>& keep_waiting, std::chrono::milliseconds timeout) override {
        std::unique_lock<std::mutex> l(s_->mutex);
        const int64_t deadline = s_->now_ms + timeout.count();
        for (;;) {
            if (!keep_waiting()) return wait_result_e::woken;
            if (s_->now_ms >= deadline) return wait_result_e::timed_out;
            ++s_->waiters;
            // Lets wait_for_waiters see the raised count before this thread sleeps.
            s_->changed.notify_all();
            // Any notify ends the sleep (unlock, wake_all, advance, another waiter), and the loop
            // asks again.
            s_->changed.wait(l);
            --s_->waiters;
        }
    }

private:
    std::shared_ptr<fake_shared_segments_t::state_t> s_;
};

}  // namespace

fake_shared_segments_t::fake_shared_segments_t() = default;
fake_shared_segments_t::~fake_shared_segments_t() = default;

std::unique_ptr<shared_segment_it> fake_shared_segments_t::open(const std::string& name, size_t size,
                                                                std::string& error) {
    std::lock_guard<std::mutex> l(mutex_);
    if (fail_opens_) {
        error = "shm_open failed: Permission denied";
        return nullptr;
    }
    // operator[] inserts an empty pointer for a new name, which the branch below fills with zero
    // bytes.
    auto& s = segments_[name];
    if (!s) {
        s = std::make_shared<state_t>();
        s->bytes.assign(size, 0);
    } else if (s->bytes.size() != size) {
        error = "shm_open: /" + name + " was made for another size";
        return nullptr;
    }
    return std::make_unique<fake_segment_t>(s);
}

segment_opener_t fake_shared_segments_t::opener() {
    // Captures this, so the opener may be called only while this fake lives.
    return [this](const std::string& name, size_t size, std::string& error) { return open(name, size, error); };
}

void fake_shared_segments_t::fail_opens(bool fail) {
    std::lock_guard<std::mutex> l(mutex_);
    fail_opens_ = fail;
}

std::shared_ptr<fake_shared_segments_t::state_t> fake_shared_segments_t::find(const std::string& name) {
    std::lock_guard<std::mutex> l(mutex_);
    auto it = segments_.find(name);
    return it == segments_.end() ? nullptr : it->second;
}

void fake_shared_segments_t::advance(std::chrono::milliseconds d) {
    // The pointers are copied under the registry mutex and each state is then locked alone, so the
    // two kinds of mutex are never held together here.
    std::vector<std::shared_ptr<state_t>> all;
    {
        std::lock_guard<std::mutex> l(mutex_);
        for (auto& [name, s] : segments_) all.push_back(s);
    }
    for (auto& s : all) {
        std::lock_guard<std::mutex> l(s->mutex);
        s->now_ms += d.count();
        s->changed.notify_all();
    }
}

int fake_shared_segments_t::waiters(const std::string& name) {
    auto s = find(name);
    if (!s) return 0;
    std::lock_guard<std::mutex> l(s->mutex);
    return s->waiters;
}

void fake_shared_segments_t::wait_for_waiters(const std::string& name, int n) {
    auto s = find(name);
    if (!s) return;
    std::unique_lock<std::mutex> l(s->mutex);
    s->changed.wait(l, [&] { return s->waiters >= n; });
}

void fake_shared_segments_t::abandon_lock(const std::string& name) {
    auto s = find(name);
    if (!s) return;
    std::unique_lock<std::mutex> l(s->mutex);
    // Waits for a live holder to unlock first, then marks the lock as held by a holder that is
    // gone.
    s->changed.wait(l, [&] { return !s->held; });
    s->held = true;
    s->holder_died = true;
    s->changed.notify_all();
}

int fake_shared_segments_t::wakes(const std::string& name) {
    auto s = find(name);
    if (!s) return 0;
    std::lock_guard<std::mutex> l(s->mutex);
    return s->wakes;
}

}  // namespace shm
