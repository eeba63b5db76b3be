/*
 * A test double of an audio driver whose behaviour comes from a shared script object and whose
 * host is driven by the test thread. Each fake_audio_driver_t call records its name in the script,
 * fails when that name is listed in `failing`, and otherwise answers from the script's settings.
 * On create_buffers the driver hands the host pointers into the script's storage, two halves per
 * channel. deliver_block then acts as the driver's thread: it fills the current input halves,
 * calls the host, copies the output halves back and flips the half. The registry maps ids to
 * scripts and builds a driver sharing the script on each load.
 */
#include "platform/jack/fake_audio_driver.h"

#include <algorithm>
#include <cstring>

// Reads `failing` without the mutex, so the list must not change once drivers run; a linear
// search, where duplicates do no harm.
bool fake_driver_script_t::fails(const std::string& call) const {
    return std::find(failing.begin(), failing.end(), call) != failing.end();
}

void fake_driver_script_t::record(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(call);
}

std::vector<std::string> fake_driver_script_t::call_log() const {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
}

bool fake_driver_script_t::has_buffers() const {
    std::lock_guard<std::mutex> lock(mutex);
    return host != nullptr;
}

bool fake_driver_script_t::deliver_block(const drv_time_info_t* time,
                                         const std::vector<std::vector<unsigned char>>& inputs,
                                         std::vector<std::vector<unsigned char>>* outputs) {
    // Held across the host call: dispose_buffers takes `delivery` and then `mutex` in the same
    // order, so it waits for a running block and the halves cannot be freed under the host.
    std::lock_guard<std::mutex> block(delivery);
    audio_driver_host_it* h;
    int half;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (host == nullptr) return false;
        h = host;
        half = index;
        // Bytes per half, e.g. 256 frames × 4 bytes = 1024.
        const size_t bytes = static_cast<size_t>(buffer_size) * sample_bytes;
        size_t in = 0;
        for (auto& info : infos) {
            // Inputs are matched in the order of the input entries in `infos`. A shorter vector
            // fills only its own bytes (100 of 1024, the rest zero), a longer one is cut at 1024,
            // and channels without a vector stay silent.
            if (!info.is_input) continue;
            auto* dst = static_cast<unsigned char*>(info.buffers[half]);
            std::memset(dst, 0, bytes);
            if (in < inputs.size()) std::memcpy(dst, inputs[in].data(), std::min(bytes, inputs[in].size()));
            ++in;
        }
    }
    // The host is called without `mutex`, because std::mutex is not recursive and a host that
    // calls back into get_sample_rate would otherwise deadlock.
    if (time != nullptr) {
        // The host gets a mutable copy, so the caller's time info stays as given.
        drv_time_info_t t = *time;
        h->buffer_switch_time_info(&t, half, true);
    } else {
        h->buffer_switch(half, true);
    }
    // `delivery` is still held here, so infos and storage are the same ones the host just wrote.
    std::lock_guard<std::mutex> lock(mutex);
    if (outputs != nullptr) {
        // Filled in place: once the sizes stand, a block allocates nothing.
        const size_t bytes = static_cast<size_t>(buffer_size) * sample_bytes;
        const auto count = std::count_if(infos.begin(), infos.end(), [](const auto& i) { return !i.is_input; });
        // Resizing keeps the inner vectors' capacity, so assign below reuses it after the first
        // block.
        outputs->resize(static_cast<size_t>(count));
        size_t out = 0;
        for (auto& info : infos) {
            if (info.is_input) continue;
            const auto* src = static_cast<const unsigned char*>(info.buffers[half]);
            (*outputs)[out++].assign(src, src + bytes);
        }
    }
    // Halves alternate 0, 1, 0…; position grows by buffer_size per block, e.g. 256, 512, 768.
    index = 1 - half;
    position += static_cast<uint64_t>(buffer_size);
    return true;
}

bool fake_driver_script_t::deliver_float_block(float value, uint64_t now_ns, std::vector<std::vector<float>>* outputs) {
    drv_time_info_t t;
    int size;
    {
        // Rate, position and size are read together under the lock so the time info matches the
        // current buffers.
        std::lock_guard<std::mutex> lock(mutex);
        size = buffer_size;
        t.sample_rate = rate;
        t.sample_position = position;
        t.system_time_ns = now_ns;
        t.flags = drv_time_system_valid | drv_time_position_valid | drv_time_rate_valid;
    }
    // The raw blocks are kept between calls and filled in place, so that a
    // block allocates nothing once the sizes stand.
    float_inputs.resize(static_cast<size_t>(std::max(num_inputs, 0)));
    // Each input gets `size` 4-byte slots holding the bit pattern of `value`: 256 frames give 1024
    // bytes. A negative count or size yields no data.
    for (auto& in : float_inputs) {
        in.resize(static_cast<size_t>(std::max(size, 0)) * 4);
        for (size_t i = 0; i < in.size(); i += 4) std::memcpy(in.data() + i, &value, 4);
    }
    // Fails without buffers, leaving `outputs` untouched.
    if (!deliver_block(&t, float_inputs, &float_outputs)) return false;
    if (outputs != nullptr) {
        outputs->resize(float_outputs.size());
        for (size_t c = 0; c < float_outputs.size(); ++c) {
            auto& f = (*outputs)[c];
            // Raw bytes become floats four at a time: 1024 bytes give 256 values.
            f.resize(float_outputs[c].size() / 4);
            // Without buffers the block is empty, and memcpy must not see null pointers.
            if (!f.empty()) std::memcpy(f.data(), float_outputs[c].data(), f.size() * 4);
        }
    }
    return true;
}

// The host pointer is taken under the lock but called outside it, so the host may call back into
// the driver. The result is 0 when no buffers exist.
long fake_driver_script_t::send_message(int selector, int value) {
    audio_driver_host_it* h;
    {
        std::lock_guard<std::mutex> lock(mutex);
        h = host;
    }
    return h != nullptr ? h->driver_message(selector, value, nullptr, nullptr) : 0;
}

void fake_driver_script_t::announce_rate(double new_rate) {
    audio_driver_host_it* h;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Stored before the host is told, so a get_sample_rate from inside sample_rate_did_change
        // already sees the new rate; stored even without a host.
        rate = new_rate;
        h = host;
    }
    if (h != nullptr) h->sample_rate_did_change(new_rate);
}

fake_audio_driver_t::fake_audio_driver_t(std::shared_ptr<fake_driver_script_t> script) : script_(std::move(script)) {
    // Paired with `releases` in the destructor, so a test can check that each loaded driver was
    // released.
    ++script_->loads;
}

fake_audio_driver_t::~fake_audio_driver_t() {
    // Only the driver that created the buffers disposes them, which also records a
    // "dispose_buffers" call.
    if (owns_buffers_) dispose_buffers();
    script_->running = false;
    ++script_->releases;
}

bool fake_audio_driver_t::init() {
    script_->record("init");
    return script_->init_ok;
}

int fake_audio_driver_t::get_channels(int& inputs, int& outputs) {
    script_->record("get_channels");
    if (script_->fails("get_channels")) return drv_not_present;
    inputs = script_->num_inputs;
    outputs = script_->num_outputs;
    return drv_ok;
}

int fake_audio_driver_t::can_sample_rate(double rate) {
    script_->record("can_sample_rate");
    const auto& r = script_->rates;
    // Exact equality with a listed rate: 44100 gives drv_ok, 44100.5 gives drv_no_clock.
    return std::find(r.begin(), r.end(), rate) != r.end() ? drv_ok : drv_no_clock;
}

int fake_audio_driver_t::get_sample_rate(double& rate) {
    script_->record("get_sample_rate");
    if (script_->fails("get_sample_rate")) return drv_not_present;
    std::lock_guard<std::mutex> lock(script_->mutex);
    rate = script_->rate;
    return drv_ok;
}

int fake_audio_driver_t::set_sample_rate(double rate) {
    script_->record("set_sample_rate");
    // Calling can_sample_rate also logs "can_sample_rate" after "set_sample_rate" in the call log.
    if (script_->fails("set_sample_rate") || can_sample_rate(rate) != drv_ok) return drv_no_clock;
    std::lock_guard<std::mutex> lock(script_->mutex);
    script_->rate = rate;
    return drv_ok;
}

int fake_audio_driver_t::get_buffer_size(int& min, int& max, int& preferred, int& granularity) {
    script_->record("get_buffer_size");
    if (script_->fails("get_buffer_size")) return drv_not_present;
    min = script_->min_size;
    max = script_->max_size;
    preferred = script_->preferred_size;
    granularity = script_->granularity;
    return drv_ok;
}

int fake_audio_driver_t::get_latencies(int& input, int& output) {
    script_->record("get_latencies");
    if (script_->fails("get_latencies")) return drv_not_present;
    input = script_->input_latency;
    output = script_->output_latency;
    return drv_ok;
}

int fake_audio_driver_t::get_channel_info(drv_channel_info_t& info) {
    script_->record("get_channel_info");
    if (script_->fails("get_channel_info")) return drv_invalid_parameter;
    const int count = info.is_input ? script_->num_inputs : script_->num_outputs;
    // Channels are checked per direction and named from 1: input channel 0 becomes "in 1".
    if (info.channel < 0 || info.channel >= count) return drv_invalid_parameter;
    info.is_active = false;
    info.group = 0;
    info.type = script_->sample_type;
    info.name = (info.is_input ? "in " : "out ") + std::to_string(info.channel + 1);
    return drv_ok;
}

int fake_audio_driver_t::create_buffers(drv_buffer_info_t* infos, int count, int buffer_size,
                                        audio_driver_host_it* host) {
    script_->record("create_buffers");
    if (script_->fails("create_buffers")) return drv_invalid_mode;
    if (buffer_size <= 0 || count < 0) return drv_invalid_parameter;
    std::lock_guard<std::mutex> lock(script_->mutex);
    // One set of buffers per script: a second create, even from another driver, fails until
    // dispose.
    if (script_->host != nullptr) return drv_invalid_mode;
    // Halves of channel i sit at 2i and 2i+1, zero-filled. The pointers handed out stay valid
    // until storage is reassigned by dispose or by the next create.
    script_->storage.assign(static_cast<size_t>(count) * 2,
                            std::vector<unsigned char>(static_cast<size_t>(buffer_size) * script_->sample_bytes, 0));
    script_->infos.clear();
    for (int i = 0; i < count; ++i) {
        infos[i].buffers[0] = script_->storage[2 * i].data();
        infos[i].buffers[1] = script_->storage[2 * i + 1].data();
        // The copy keeps each entry's is_input, from which deliver_block tells inputs from
        // outputs.
        script_->infos.push_back(infos[i]);
    }
    script_->host = host;
    script_->buffer_size = buffer_size;
    script_->index = 0;
    script_->position = 0;
    owns_buffers_ = true;
    return drv_ok;
}

int fake_audio_driver_t::dispose_buffers() {
    script_->record("dispose_buffers");
    std::lock_guard<std::mutex> block(script_->delivery);
    std::lock_guard<std::mutex> lock(script_->mutex);
    // The call is recorded even when it fails here; a driver that did not create the buffers
    // cannot dispose them.
    if (!owns_buffers_) return drv_invalid_mode;
    owns_buffers_ = false;
    script_->host = nullptr;
    script_->infos.clear();
    script_->storage.clear();
    script_->buffer_size = 0;
    return drv_ok;
}

int fake_audio_driver_t::start() {
    script_->record("start");
    if (script_->fails("start")) return drv_hw_malfunction;
    ++script_->starts;
    script_->running = true;
    return drv_ok;
}

int fake_audio_driver_t::stop() {
    script_->record("stop");
    // Counted and marked stopped even when scripted to fail.
    ++script_->stops;
    script_->running = false;
    return script_->fails("stop") ? drv_hw_malfunction : drv_ok;
}

bool fake_audio_driver_t::gone() const { return script_->gone.load(); }

void fake_driver_registry_t::add(const std::string& id, const std::string& name,
                                 std::shared_ptr<fake_driver_script_t> script) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An existing id is replaced, keeping the map's one entry per id.
    entries_[id] = entry_t{name, std::move(script)};
}

void fake_driver_registry_t::remove(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(id);
}

std::vector<drv_entry_t> fake_driver_registry_t::list_drivers() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<drv_entry_t> out;
    // std::map order, so the list is sorted by id.
    for (const auto& [id, e] : entries_) out.push_back({id, e.name});
    return out;
}

std::unique_ptr<audio_driver_it> fake_driver_registry_t::load(const std::string& id, int& error) {
    std::shared_ptr<fake_driver_script_t> script;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end()) {
            error = drv_not_present;
            return nullptr;
        }
        // The script is copied out so the driver is built without holding `mutex_`; the driver
        // shares ownership of it.
        script = it->second.script;
    }
    if (!script->loadable) {
        error = script->load_error;
        return nullptr;
    }
    error = 0;
    return std::make_unique<fake_audio_driver_t>(script);
}

bool fake_driver_registry_t::answers(const std::string& id) {
    // Called before taking `mutex_`, so a hook that blocks here does not stop add or remove on
    // other threads.
    if (on_answers) on_answers();
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(id);
    return it != entries_.end() && it->second.script->loadable;
}
