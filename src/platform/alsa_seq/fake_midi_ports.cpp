/*
 * Implements the scripted test double for the MIDI port layer. Port lists, scripted errors, open
 * inputs and outputs, sent messages and counters all live in the owner behind mutex_, and the
 * input_t and output_t handles reach that state through a shared_ptr to their owner. An open
 * checks the scripted error first, then that the device is plugged, then records the handle.
 * Closing an input removes its sink entry, and destroying an output removes one count. Sinks and
 * the change function are copied out under mutex_ and called after it is released, so they may
 * call back into the fake without deadlocking on the non-recursive mutex.
 */
#include "platform/alsa_seq/fake_midi_ports.h"

#include <algorithm>

class fake_midi_ports_t::input_t : public midi_input_it {
public:
    // Holding the owner by shared_ptr keeps its state alive for as long as any handle exists.
    input_t(std::shared_ptr<fake_midi_ports_t> owner, uint32_t device, midi_input_sink_it* sink)
        : owner_(std::move(owner)), device_(device), sink_(sink) {}
    ~input_t() override { close(); }

    // closed_ makes later calls, including the one from the destructor, return 0 without counting
    // again. Locks are taken in the same order as in feed (feed_mutex_, then mutex_), so a close
    // waits for a delivery that is running and cannot deadlock with it.
    int close() override {
        if (closed_) return 0;
        closed_ = true;
        std::lock_guard<std::mutex> feeding(owner_->feed_mutex_);
        std::lock_guard<std::mutex> lock(owner_->mutex_);
        auto range = owner_->open_inputs_.equal_range(device_);
        // The multimap may hold the same sink twice for one device, so only the first matching
        // entry is removed per close.
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == sink_) {
                owner_->open_inputs_.erase(it);
                break;
            }
        }
        ++owner_->input_closes_;
        return 0;
    }

private:
    std::shared_ptr<fake_midi_ports_t> owner_;
    uint32_t device_;
    midi_input_sink_it* sink_;
    bool closed_ = false;
};

class fake_midi_ports_t::output_t : public midi_output_it {
public:
    output_t(std::shared_ptr<fake_midi_ports_t> owner, uint32_t device) : owner_(std::move(owner)), device_(device) {}
    ~output_t() override {
        std::lock_guard<std::mutex> lock(owner_->mutex_);
        // Only one instance is erased from the multiset. Two opens of one device (with
        // exclusive_outputs_ off) need two destructions before open_output_count drops by two.
        owner_->open_outputs_.erase(owner_->open_outputs_.find(device_));
    }

    int send_short(uint32_t word) override {
        // The low three bytes are sent in little-endian order and the top byte is dropped. For
        // example, 0x00403C90 records 0x90, 0x3C, 0x40.
        std::vector<uint8_t> bytes = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                                      static_cast<uint8_t>(word >> 16)};
        return record(false, std::move(bytes));
    }
    int send_long(const uint8_t* bytes, size_t size) override {
        return record(true, std::vector<uint8_t>(bytes, bytes + size));
    }

private:
    // A scripted nonzero code fails the send before anything is stored, so failed sends never
    // appear in sent(). Setting the code to 0 restores recording.
    int record(bool is_long, std::vector<uint8_t> bytes) {
        std::lock_guard<std::mutex> lock(owner_->mutex_);
        auto err = owner_->send_errors_.find(device_);
        if (err != owner_->send_errors_.end() && err->second != 0) return err->second;
        owner_->sent_.push_back(sent_t{device_, is_long, std::move(bytes)});
        return 0;
    }

    std::shared_ptr<fake_midi_ports_t> owner_;
    uint32_t device_;
};

void fake_midi_ports_t::plug_input(const std::string& name, uint32_t device) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        inputs_.push_back(midi_port_desc_t{name, device});
    }
    changed();
}

void fake_midi_ports_t::plug_output(const std::string& name, uint32_t device) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        outputs_.push_back(midi_port_desc_t{name, device});
    }
    changed();
}

void fake_midi_ports_t::unplug_input(uint32_t device) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the listing changes. Inputs already open keep their entries, and feed still reaches
        // them.
        std::erase_if(inputs_, [device](const midi_port_desc_t& p) { return p.device == device; });
    }
    changed();
}

void fake_midi_ports_t::unplug_output(uint32_t device) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::erase_if(outputs_, [device](const midi_port_desc_t& p) { return p.device == device; });
    }
    changed();
}

void fake_midi_ports_t::announce() { changed(); }

// The function is copied under the lock and called outside it, so a change function that calls
// inputs() or outputs() does not deadlock.
void fake_midi_ports_t::changed() {
    std::function<void()> f;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        f = on_change_;
    }
    if (f) f();
}

void fake_midi_ports_t::fail_input_open(uint32_t device, int code) {
    std::lock_guard<std::mutex> lock(mutex_);
    input_open_errors_[device] = code;
}

void fake_midi_ports_t::fail_output_open(uint32_t device, int code) {
    std::lock_guard<std::mutex> lock(mutex_);
    output_open_errors_[device] = code;
}

void fake_midi_ports_t::fail_send(uint32_t device, int code) {
    std::lock_guard<std::mutex> lock(mutex_);
    send_errors_[device] = code;
}

void fake_midi_ports_t::set_exclusive_outputs(bool exclusive) {
    std::lock_guard<std::mutex> lock(mutex_);
    exclusive_outputs_ = exclusive;
}

bool fake_midi_ports_t::feed(uint32_t device, const std::vector<uint8_t>& bytes, uint64_t time_ms) {
    std::lock_guard<std::mutex> feeding(feed_mutex_);
    std::vector<midi_input_sink_it*> sinks;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto range = open_inputs_.equal_range(device);
        for (auto it = range.first; it != range.second; ++it) sinks.push_back(it->second);
    }
    // The sinks run without mutex_ so they may query the fake, while feed_mutex_ stays held until
    // the last one returns.
    for (midi_input_sink_it* s : sinks) s->on_midi_input(bytes.data(), bytes.size(), time_ms);
    return !sinks.empty();
}

std::vector<fake_midi_ports_t::sent_t> fake_midi_ports_t::sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

size_t fake_midi_ports_t::open_input_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_inputs_.size();
}

size_t fake_midi_ports_t::open_output_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_outputs_.size();
}

size_t fake_midi_ports_t::output_opens() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_opens_;
}

size_t fake_midi_ports_t::input_closes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return input_closes_;
}

std::vector<midi_port_desc_t> fake_midi_ports_t::inputs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return inputs_;
}

std::vector<midi_port_desc_t> fake_midi_ports_t::outputs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outputs_;
}

int fake_midi_ports_t::open_input(uint32_t device, midi_input_sink_it* sink, std::unique_ptr<midi_input_it>& input) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto err = input_open_errors_.find(device);
    if (err != input_open_errors_.end() && err->second != 0) return err->second;
    // The scripted error takes precedence over absence: a failing code is returned even for an
    // unplugged device.
    const bool present = std::any_of(inputs_.begin(), inputs_.end(),
                                     [device](const midi_port_desc_t& p) { return p.device == device; });
    if (!present) return -19;  // no such device
    open_inputs_.emplace(device, sink);
    // shared_from_this requires the fake itself to be owned by a shared_ptr.
    input = std::make_unique<input_t>(shared_from_this(), device, sink);
    return 0;
}

int fake_midi_ports_t::open_output(uint32_t device, std::unique_ptr<midi_output_it>& output) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto err = output_open_errors_.find(device);
    if (err != output_open_errors_.end() && err->second != 0) return err->second;
    const bool present = std::any_of(outputs_.begin(), outputs_.end(),
                                     [device](const midi_port_desc_t& p) { return p.device == device; });
    if (!present) return -19;
    // The busy error applies only after the device is known to be present, and only while
    // exclusive_outputs_ is set.
    if (exclusive_outputs_ && open_outputs_.count(device) != 0) return fake_busy_error;
    open_outputs_.insert(device);
    // output_opens_ counts successes only; it is never decremented when outputs are destroyed.
    ++output_opens_;
    output = std::make_unique<output_t>(shared_from_this(), device);
    return 0;
}

void fake_midi_ports_t::watch_changes(std::function<void()> on_change) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_change_ = std::move(on_change);
}

std::string fake_midi_ports_t::error_text(int code) { return "fake error " + std::to_string(code); }
