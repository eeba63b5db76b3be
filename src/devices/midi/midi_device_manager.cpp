/*
 * Keeps the lists of MIDI input and output ports from the port layer, keyed by a hash of each
 * port's 7-bit name, and opens ports for listeners and senders. rescan rebuilds both maps at
 * creation, on a port-change notice passed through the GUI thread and on a 5-second timer;
 * subscribers are notified after the last two. Callers get copies of endpoint records. An input
 * copy owns a link that turns raw port bytes into listener calls, and sends to an output go
 * through one shared slot per key, opened lazily. lock is taken before outputs_mutex, and no
 * slot's mutex is held with either.
 */
#include "devices/midi/midi_device_manager.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "devices/midi/fnv1a.h"
#include "devices/mt_notification.h"
#include "foundation/logger.h"
#include "foundation/ui_event_loop.h"
#include "foundation/ui_timer.h"
#include "foundation/utf16_text.h"
#include "platform/alsa_seq/midi_ports.h"

namespace {

constexpr double rescan_interval_ms = 5000.0;
// What a close of an input that never opened reports.
constexpr int not_open_error = -9;

// Length of a short message by its status byte; -1 for what is never
// delivered as one (data bytes, system exclusive, undefined statuses).
int message_length(uint8_t status) noexcept {
    if (status < 0x80) return -1;
    // 0x80 to 0xBF (note off, note on, key pressure, control change): a status byte and two data
    // bytes.
    if (status < 0xC0) return 3;
    // 0xC0 to 0xDF (program change, channel pressure) carry one data byte.
    if (status < 0xE0) return 2;
    // 0xE0 to 0xEF is pitch bend, with two data bytes.
    if (status < 0xF0) return 3;
    switch (status) {
    case 0xF1:
    case 0xF3:
        return 2;
    case 0xF2:
        return 3;
    case 0xF0:
    case 0xF4:
    case 0xF5:
        return -1;
    default:
        return 1;  // 0xF6, 0xF7, 0xF8..0xFF
    }
}

}  // namespace

// The link between an open input and its listener: the port layer's sink.
struct md_input_link_t : midi_input_sink_it {
    explicit md_input_link_t(midi_callback_it* l) : listener(l) {}
    ~md_input_link_t() override {
        // Close before the rest of the link goes: the input's thread may be
        // inside on_midi_input until close returns.
        if (input) input->close();
    }

    void on_midi_input(const uint8_t* bytes, size_t size, uint64_t time_ms) noexcept override {
        // The size check comes before bytes[0] is read; with no listener, input is ignored.
        if (size == 0 || listener == nullptr) return;
        const int length = message_length(bytes[0]);
        if (length < 0) return;
        md_message_t m;
        m.time = time_ms;
        m.length = static_cast<int16_t>(length);
        // Copies at most the status's length, so any extra bytes are ignored: size 5 with status
        // 0x90 copies 3.
        std::memcpy(m.bytes, bytes, std::min(size, static_cast<size_t>(length)));
        listener->on_midi_message(&m);
    }

    // Not owned; this is the listener passed to mdm_connect_input_endpoint.
    midi_callback_it* listener;
    // Filled by the port layer's open_input; it is reset when that open fails.
    std::unique_ptr<midi_input_it> input;
};

md_endpoint_t::md_endpoint_t() = default;
md_endpoint_t::~md_endpoint_t() = default;

namespace {

// The one open output of an endpoint, shared by every thread that sends to
// it; its mutex makes sends to one endpoint take turns.
struct output_slot_t {
    std::mutex mutex;
    uint32_t device = 0;
    std::unique_ptr<midi_output_it> output;
};

using endpoint_map_t = std::map<int32_t, md_endpoint_ptr>;

// Only the name, key and device index are copied, so each caller owns a record of its own, which
// later rescans leave untouched when they replace the map's records.
md_endpoint_ptr copy_of(const md_endpoint_t& e) {
    auto c = std::make_shared<md_endpoint_t>();
    c->name = e.name;
    c->key = e.key;
    c->device_index = e.device_index;
    return c;
}

}  // namespace

struct md_manager_t {
    std::shared_ptr<midi_ports_it> ports;
    mdm_gui_hooks_t gui;
    std::weak_ptr<md_manager_t> self;

    mt_notification_tt<midi_endpoint_list_change_it*> subscribers;

    std::shared_mutex lock;  // guards both maps
    endpoint_map_t inputs;
    endpoint_map_t outputs;

    std::mutex outputs_mutex;  // guards open_outputs (not the slots)
    std::map<int32_t, std::shared_ptr<output_slot_t>> open_outputs;

    // A change notice is on its way to the GUI thread: further notices
    // before it runs need no post of their own.
    std::atomic<bool> change_posted{false};

    // Held as shared_ptr<void> so the manager keeps the timer alive without knowing its type; the
    // shared_ptr still runs the timer's own destructor.
    std::shared_ptr<void> rescan_timer;

    void rescan();
    void notify() { subscribers.notify(&midi_endpoint_list_change_it::midi_endpoint_list_changed); }
    void close_stale_outputs();
};

void md_manager_t::rescan() {
    // The port layer is asked before the lock is taken, so readers are not held up by it.
    const std::vector<midi_port_desc_t> in = ports->inputs();
    const std::vector<midi_port_desc_t> out = ports->outputs();
    {
        std::unique_lock<std::shared_mutex> guard(lock);
        // Both maps are rebuilt from scratch, so a port that left the list loses its entry.
        inputs.clear();
        outputs.clear();
        const auto fill = [](endpoint_map_t& map, const std::vector<midi_port_desc_t>& list) {
            for (const midi_port_desc_t& p : list) {
                auto e = std::make_shared<md_endpoint_t>();
                e->name = md_name_to_7bit(p.name);
                e->key = md_name_key(e->name);
                e->device_index = p.device;
                map[e->key] = std::move(e);  // of two ports with one name, the later stays
            }
        };
        fill(inputs, in);
        fill(outputs, out);
    }
    // Called after the unique lock is released: it takes the same shared_mutex in shared mode,
    // which the thread that holds it may not do.
    close_stale_outputs();
}

// An open output whose endpoint left the list, or now names another port,
// is closed; the next send to it opens afresh.
void md_manager_t::close_stale_outputs() {
    std::vector<std::shared_ptr<output_slot_t>> stale;
    {
        std::shared_lock<std::shared_mutex> guard(lock);
        // Taken while lock is held shared, keeping the file's lock order; sends take only
        // outputs_mutex, and a slot's mutex after releasing it.
        std::lock_guard<std::mutex> slots(outputs_mutex);
        for (auto it = open_outputs.begin(); it != open_outputs.end();) {
            auto found = outputs.find(it->first);
            if (found == outputs.end()) {
                stale.push_back(it->second);
                it = open_outputs.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& s : stale) {
        // Each stale output is reset outside the map locks, under its slot's mutex, so a send
        // already under way on that slot finishes first.
        std::lock_guard<std::mutex> guard(s->mutex);
        s->output.reset();
    }
}

md_manager_ptr mdm_create(std::shared_ptr<midi_ports_it> ports, mdm_gui_hooks_t gui) {
    auto m = std::make_shared<md_manager_t>();
    m->ports = std::move(ports);
    m->gui = std::move(gui);
    m->self = m;
    // The first rescan fills the maps before the manager is returned, and no notice is sent for
    // it.
    m->rescan();

    // Captured weak so neither the watch nor the timer keeps the manager alive; a callback after
    // the manager is gone does nothing.
    std::weak_ptr<md_manager_t> weak = m;
    // Without a post hook port changes are not watched; without a start_timer hook there is no
    // periodic rescan.
    if (m->gui.post) {
        m->ports->watch_changes([weak] {
            auto strong = weak.lock();
            // Notices come from whatever thread the port layer uses; exchange lets only the first
            // one post, and the rest return until the posted work has run.
            if (!strong || strong->change_posted.exchange(true)) return;
            strong->gui.post([weak] {
                auto manager = weak.lock();
                if (!manager) return;
                // Cleared before the rescan, so a change that arrives during it posts again and is
                // not lost.
                manager->change_posted.store(false);
                manager->rescan();
                manager->notify();
            });
        });
    }
    if (m->gui.start_timer) {
        // Every 5000 ms the maps are rebuilt and subscribers notified, whether or not anything
        // changed.
        m->rescan_timer = m->gui.start_timer(rescan_interval_ms, [weak] {
            auto manager = weak.lock();
            if (!manager) return;
            manager->rescan();
            manager->notify();
        });
    }
    return m;
}

md_manager_ptr mdm_create() {
    mdm_gui_hooks_t gui;
    evl::access_base_it* loop = evl::get_ui_event_loop().get_access();
    gui.post = [loop](std::function<void()> work) { loop->post(std::move(work)); };
    gui.start_timer = [](double interval_ms, std::function<void()> tick) -> std::shared_ptr<void> {
        auto timer = std::make_shared<ui_timer_t>();
        timer->start(interval_ms, std::move(tick));
        return timer;
    };
    return mdm_create(alsa_seq_midi_ports_create(), std::move(gui));
}

md_manager_ptr mdm_instance() {
    // Made once, on the first call, under C++ static-initialization rules, and kept to program
    // end.
    static const md_manager_ptr instance = mdm_create();
    return instance;
}

void mdm_subscribe_endpoint_list_change(const md_manager_ptr& manager, midi_endpoint_list_change_it* subscriber) {
    if (manager && subscriber != nullptr) manager->subscribers.subscribe(subscriber);
}

bool mdm_unsubscribe_endpoint_list_change(const md_manager_ptr& manager, midi_endpoint_list_change_it* subscriber) {
    // Returns the notification list's result, or false for an empty manager.
    return manager ? manager->subscribers.unsubscribe(subscriber) : false;
}

namespace {

std::vector<int32_t> keys_of(const md_manager_ptr& manager, const endpoint_map_t md_manager_t::*map) {
    std::vector<int32_t> keys;
    if (!manager) return keys;
    std::shared_lock<std::shared_mutex> guard(manager->lock);
    // map is a pointer to member, so one function serves inputs and outputs; keys come out in
    // ascending signed order, as std::map keeps them.
    const endpoint_map_t& m = (*manager).*map;
    keys.reserve(m.size());
    for (const auto& [key, e] : m) keys.push_back(key);
    return keys;
}

}  // namespace

std::vector<int32_t> mdm_input_endpoint_keys(const md_manager_ptr& manager) {
    return keys_of(manager, &md_manager_t::inputs);
}

std::vector<int32_t> mdm_output_endpoint_keys(const md_manager_ptr& manager) {
    return keys_of(manager, &md_manager_t::outputs);
}

std::string mdm_endpoint_name_from_key(const md_manager_ptr& manager, int32_t key) {
    if (!manager) return {};
    std::shared_lock<std::shared_mutex> guard(manager->lock);
    // Inputs are searched first, so a key found in both maps gives the input's name.
    if (auto it = manager->inputs.find(key); it != manager->inputs.end()) return it->second->name;
    if (auto it = manager->outputs.find(key); it != manager->outputs.end()) return it->second->name;
    return {};
}

std::string mdm_endpoint_name(const md_endpoint_ptr& endpoint) { return endpoint ? endpoint->name : std::string(); }

int32_t mdm_endpoint_key(const md_endpoint_ptr& endpoint) { return endpoint ? endpoint->key : 0; }

namespace {

std::string error_text(midi_ports_it& ports, int code) {
    // Code 0 gives "No error." and an empty text from the port layer gives "Unknown error."; any
    // other text is reduced to 7 bits.
    if (code == 0) return "No error.";
    std::string text = ports.error_text(code);
    if (text.empty()) return "Unknown error.";
    return md_name_to_7bit(text);
}

}  // namespace

md_endpoint_ptr mdm_connect_input_endpoint(const md_manager_ptr& manager, int32_t key, midi_callback_it* listener) {
    if (!manager) return nullptr;
    // The shared lock is held through the open, so a rescan waits until it returns.
    std::shared_lock<std::shared_mutex> guard(manager->lock);
    auto it = manager->inputs.find(key);
    if (it == manager->inputs.end()) return nullptr;
    md_endpoint_ptr handle = copy_of(*it->second);
    auto link = std::make_unique<md_input_link_t>(listener);
    const int err = manager->ports->open_input(handle->device_index, link.get(), link->input);
    if (err != 0) {
        lgr_error(lgr_area_midi, "mdm_connect_input_endpoint, snd_seq_connect_from(): %s",
                  error_text(*manager->ports, err).c_str());
        // A failed open still returns a handle, with its link attached but no input, so the
        // listener receives nothing.
        link->input.reset();
    }
    handle->input = std::move(link);
    return handle;
}

void mdm_disconnect_input_endpoint(const md_manager_ptr& manager, md_endpoint_ptr& endpoint) {
    if (!endpoint) return;
    // Starts as the not-open code, so disconnecting an endpoint whose input never opened logs an
    // error too.
    int err = not_open_error;
    if (endpoint->input && endpoint->input->input) err = endpoint->input->input->close();
    if (err != 0 && manager) {
        lgr_error(lgr_area_midi, "mdm_disconnect_input_endpoint, snd_seq_close(): %s",
                  error_text(*manager->ports, err).c_str());
    }
    // The caller's pointer is emptied in every case; the record and its link go once no other
    // owner is left.
    endpoint.reset();
}

md_endpoint_ptr mdm_get_output_endpoint(const md_manager_ptr& manager, int32_t key) {
    if (!manager) return nullptr;
    std::shared_lock<std::shared_mutex> guard(manager->lock);
    auto it = manager->outputs.find(key);
    if (it == manager->outputs.end()) return nullptr;
    return copy_of(*it->second);
}

// Only the caller's pointer is emptied; the open output stays in open_outputs for later sends to
// the same key.
void mdm_release_output_endpoint(const md_manager_ptr& manager, md_endpoint_ptr& endpoint) { endpoint.reset(); }

void mdm_send_message_to_endpoint(const md_manager_ptr& manager, const md_endpoint_ptr& endpoint,
                                  const md_message_t* message) {
    if (!manager || !endpoint || message == nullptr) return;
    const int length = message->length;
    // Lengths from 1 up to the size of bytes are accepted; anything else is logged and dropped.
    if (length < 1 || length > static_cast<int>(sizeof message->bytes)) {
        lgr_error(lgr_area_midi, "mdm_send_message_to_endpoint, invalid message length %d", length);
        return;
    }

    std::shared_ptr<output_slot_t> slot;
    {
        std::lock_guard<std::mutex> guard(manager->outputs_mutex);
        // The slot is found or made under outputs_mutex alone, then used under its own mutex.
        // Sends to different endpoints therefore run side by side, while sends to one endpoint
        // take turns.
        auto& s = manager->open_outputs[endpoint->key];
        if (!s) s = std::make_shared<output_slot_t>();
        slot = s;
    }

    std::lock_guard<std::mutex> guard(slot->mutex);
    // A slot opened for a device index other than this endpoint record's is closed, then opened
    // again for this one.
    if (slot->output && slot->device != endpoint->device_index) slot->output.reset();
    if (!slot->output) {
        // A port that is gone or refuses us: the message is dropped.
        if (manager->ports->open_output(endpoint->device_index, slot->output) != 0 || !slot->output) return;
        slot->device = endpoint->device_index;
    }
    // More than three bytes go out as one long message; on error the output is reset, so the next
    // send reopens it.
    if (length > 3) {
        const int err = slot->output->send_long(message->bytes, static_cast<size_t>(length));
        if (err != 0) {
            lgr_error(lgr_area_midi, "mdm_send_message_to_endpoint, snd_seq_event_output_direct() (sysex): %s",
                      error_text(*manager->ports, err).c_str());
            slot->output.reset();
        }
        return;
    }
    uint32_t word = 0;
    // Packs the bytes little-endian: 0x90, 60 and 100 give 0x90 | 0x3C00 | 0x640000 = 0x643C90.
    for (int i = 0; i < length; ++i) word |= static_cast<uint32_t>(message->bytes[i]) << (8 * i);
    const int err = slot->output->send_short(word);
    if (err != 0) {
        lgr_error(lgr_area_midi, "mdm_send_message_to_endpoint, snd_seq_event_output_direct(): %s",
                  error_text(*manager->ports, err).c_str());
        slot->output.reset();
    }
}

void mdm_send_all_notes_off(const md_manager_ptr& manager, const md_endpoint_ptr& endpoint) {
    // Sends control change 123, then 120, with value 0 on each of the 16 channels: 32 messages,
    // the first with status 0xB0.
    for (const uint8_t controller : {uint8_t{123}, uint8_t{120}}) {
        for (uint8_t channel = 0; channel < 16; ++channel) {
            md_message_t m;
            m.length = 3;
            m.bytes[0] = static_cast<uint8_t>(0xB0 | channel);
            m.bytes[1] = controller;
            m.bytes[2] = 0;
            mdm_send_message_to_endpoint(manager, endpoint, &m);
        }
    }
}

void mdm_create_virtual_endpoint(const md_manager_ptr&, std::string, int32_t, bool) {}

void mdm_delete_virtual_endpoint(const md_manager_ptr&, std::string, bool) {}

int32_t md_name_key(const std::string& name) {
    // When there is no NUL, find returns npos and substr takes the whole name.
    const size_t end = name.find('\0');
    // The 32-bit hash is cast to int32_t, so keys may be negative.
    return static_cast<int32_t>(md_fnv1a_32(std::string_view(name).substr(0, end)));
}

std::string md_name_to_7bit(const std::string& utf8) {
    // Converted through shared::to_utf16 and then shared::to_ascii.
    std::string name = shared::to_ascii(shared::to_utf16(utf8));
    // The key covers the name up to its first NUL; so does the name.
    const size_t end = name.find('\0');
    if (end != std::string::npos) name.resize(end);
    return name;
}
