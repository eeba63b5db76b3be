#include "foundation/ui_event_loop.h"

#include <glib.h>

#include <deque>
#include <mutex>
#include <thread>

#include "foundation/call_logged.h"

namespace evl {

namespace {

class context_access_t final : public access_base_it {
public:
    explicit context_access_t(ui_event_loop_impl_t* loop) : loop_(loop) {}
    bool is_loop_thread() override;
    void post(std::function<void()>&& work) override;
    void post(const std::function<void()>& work) override;

private:
    ui_event_loop_impl_t* loop_;
};

}  // namespace

class ui_event_loop_impl_t {
public:
    ui_event_loop_impl_t()
        : context_(g_main_context_ref_thread_default()), owner_(std::this_thread::get_id()) {}

    ~ui_event_loop_impl_t() {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (source_) {
                g_source_destroy(source_);
                g_source_unref(source_);
                source_ = nullptr;
            }
            dropped.swap(queue_);
            posted_ = false;
        }
        // `dropped` goes out of scope here, outside the lock: a work item's
        // captures may take locks of their own when they are released.
        dropped.clear();
        g_main_context_unref(context_);
    }

    bool is_owner_thread() const noexcept { return std::this_thread::get_id() == owner_; }

    void post(std::function<void()>&& work) {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(work));
        if (posted_) return;
        posted_ = true;
        // The wake-up is attached under the lock so that a drain (or the
        // destructor) always sees the source it has to finish.
        source_ = g_idle_source_new();
        g_source_set_priority(source_, G_PRIORITY_DEFAULT);
        // A work item may run a nested loop (a modal box): the queue keeps
        // moving inside it instead of waiting for the box to close.
        g_source_set_can_recurse(source_, TRUE);
        g_source_set_callback(source_, &ui_event_loop_impl_t::on_wake, this, nullptr);
        g_source_attach(source_, context_);
    }

    void set_access(std::shared_ptr<access_base_it> access) { access_ = std::move(access); }
    access_base_it* access() const noexcept { return access_.get(); }

private:
    static gboolean on_wake(gpointer self) {
        static_cast<ui_event_loop_impl_t*>(self)->drain();
        return G_SOURCE_REMOVE;
    }

    // Each item is taken under its own lock hold and runs with the lock
    // released, so running work may post again. A drain nested in an item's
    // own loop takes the next items; when it empties the queue it ends the
    // wake-up, so the nested loop does not spin on an idle source, and a
    // later post attaches a new one. The outer drain then leaves that newer
    // wake-up as it is.
    void drain() {
        GSource* const running = g_main_current_source();
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (queue_.empty()) {
                if (source_ == nullptr || source_ == running) {
                    if (source_) g_source_unref(source_);
                    source_ = nullptr;
                    posted_ = false;
                }
                return;
            }
            std::function<void()> work = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            call_logged(work, "ui_event_loop_t::drain - work item failed");
            work = nullptr;
            lock.lock();
        }
    }

    GMainContext* context_;
    GSource* source_ = nullptr;  // the pending wake-up; set while posted_ is true
    std::shared_ptr<access_base_it> access_;
    std::deque<std::function<void()>> queue_;
    bool posted_ = false;  // a wake-up is on its way or a drain is running
    std::mutex mutex_;     // guards queue_, posted_ and source_
    std::thread::id owner_;
};

namespace {

bool context_access_t::is_loop_thread() { return loop_->is_owner_thread(); }

void context_access_t::post(std::function<void()>&& work) { loop_->post(std::move(work)); }

void context_access_t::post(const std::function<void()>& work) {
    std::function<void()> copy(work);
    loop_->post(std::move(copy));
}

}  // namespace

ui_event_loop_t::ui_event_loop_t() : impl_(std::make_shared<ui_event_loop_impl_t>()) {
    impl_->set_access(std::make_shared<context_access_t>(impl_.get()));
}

ui_event_loop_t::~ui_event_loop_t() = default;

access_base_it* ui_event_loop_t::get_access() const noexcept { return impl_->access(); }

ui_event_loop_t& get_ui_event_loop() {
    static ui_event_loop_t loop;
    return loop;
}

}  // namespace evl
