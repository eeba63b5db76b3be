// Streams: set-up, start and stop, the per-block work and the watch thread.
#include "devices/wasapi/wasapi_records.h"

#include "foundation/log_once.h"
#include "foundation/logger.h"
#include "foundation/samples.h"
#include "foundation/thread_helpers.h"

#include <algorithm>

namespace wasapi {

namespace {

// Attempts ad_prepare_stream makes, each with a fresh client and stream record, while opening or
// starting reports the endpoint invalidated; after the fifth it logs and returns null.
constexpr int max_open_attempts = 5;
// Host times are CLOCK_MONOTONIC nanoseconds.
constexpr uint64_t host_counter_frequency = 1'000'000'000ull;

// A device record that has already gone gives an empty name, so the thread names become their
// prefix alone; the name is read under a shared lock on name_lock.
std::string device_name(const std::weak_ptr<ad_cx_t>& weak) {
    auto d = weak.lock();
    if (!d) return {};
    std::shared_lock l(d->name_lock);
    return d->name;
}

// Points one pointer per channel into `samples`, `frames` apart, zeroed.
// The storage only grows, so a steady stream allocates nothing.
void size_block(std::vector<float>& samples, std::vector<float*>& ptrs, int32_t channels, uint32_t frames) {
    // With 2 channels and 256 frames, count is 512 and the pointers land at samples+0 and
    // samples+256; only those first 512 values are zeroed, and anything stored beyond them is left
    // as it was.
    const size_t count = size_t(channels) * frames;
    if (samples.size() < count) samples.resize(count);
    std::fill(samples.begin(), samples.begin() + count, 0.0f);
    ptrs.resize(size_t(channels));
    for (int32_t c = 0; c < channels; ++c) ptrs[size_t(c)] = samples.data() + size_t(c) * frames;
}

// PipeWire's quantum never exceeds 8192 frames (its hard limit).
constexpr uint32_t largest_engine_block = 8192;

}  // namespace

// The rate is truncated to an integer, and one outside (0, 2^32) gives a {0, 0} position fraction.
// At 48000 a frame lasts 1000000 / 48 ns; the nanosecond host clock gives 100 / 100, one
// nanosecond per tick.
void fill_time_record(block_time_t& record, uint64_t position, double rate, uint64_t host_time_ns) {
    const ad_fraction_t p = ad_duration_fraction(rate > 0.0 && rate < 4294967296.0 ? uint32_t(rate) : 0);
    const ad_fraction_t h = ad_counter_fraction(host_counter_frequency);
    record.position = position;
    record.position_num = p.num;
    record.position_den = p.den;
    record.host_time = host_time_ns;
    record.host_num = h.num;
    record.host_den = h.den;
}

// ---- the stream record ----

ad_stream_cx_t::ad_stream_cx_t(audio_callback_it* cb, const std::shared_ptr<ad_cx_t>& dev, bool capture,
                               std::chrono::milliseconds watch_interval)
    : callback(cb), device(dev), is_capture(capture), watch_interval_(watch_interval) {}

// Only a client that started is stopped; running is set just after a successful start in
// ad_prepare_stream.
ad_stream_cx_t::~ad_stream_cx_t() {
    if (running && client) {
        client->stop();
        running = false;
    }
    // The watch thread reads the client, so it ends first; ending the
    // endpoint stream then ends the processing thread.
    if (watch_thread_.joinable()) {
        {
            // Setting the flag under the mutex means watch_proc cannot test its predicate, miss
            // the change and then sleep through the notify.
            std::lock_guard l(watch_mutex_);
            watch_stop_ = true;
        }
        watch_wake_.notify_all();
        watch_thread_.join();
    }
    // The endpoint stream's processing thread reads `client` until the
    // stream has ended, which its destructor waits for: the pointer is
    // cleared only after that (a plain reset clears it first).
    if (client) {
        client.get_deleter()(client.get());
        (void)client.release();
    }
}

// std::thread throws std::system_error when no thread can be created; that is logged here and
// turned into false, so ad_prepare_stream gives up with null.
bool ad_stream_cx_t::start_watch_thread() {
    try {
        watch_thread_ = std::thread([this] { watch_proc(); });
        return true;
    } catch (const std::system_error& e) {
        lgr_error(lgr_area_audio, "audio_devices.win.wasapi, ad_prepare_stream - cannot start the watch thread: %s",
                  e.what());
        return false;
    }
}

// True on the processing thread, whose id on_stream_thread_start records, or on the watch thread.
// stream_thread_ is read atomically because the processing thread writes it.
bool ad_stream_cx_t::on_own_thread() const {
    const std::thread::id self = std::this_thread::get_id();
    return stream_thread_.load() == self || watch_thread_.get_id() == self;
}

// Runs first on the processing thread: it records the thread's id for on_own_thread, names the
// thread with the text ad_prepare_stream built, and calls mmcss_pro_audio.
void ad_stream_cx_t::on_stream_thread_start() {
    stream_thread_ = std::this_thread::get_id();
    shared::set_thread_name(thread_name.c_str());
    shared::mmcss_pro_audio();
}

// The locked pointer keeps the device record alive for the whole block. A device that is gone
// skips the block entirely.
void ad_stream_cx_t::on_stream_ready() {
    auto dev = device.lock();
    if (!dev) return;
    if (is_capture)
        process_input(dev);
    else
        process_output(dev);
}

// Drains every waiting packet, each as a block of its own, and stops at a zero size or a failed
// query. Each packet is copied out and released before the callback runs, so the callback never
// holds the engine's buffer.
void ad_stream_cx_t::process_input(const std::shared_ptr<ad_cx_t>& dev) {
    // Static, so a single flag covers every input stream: the failure is logged only when
    // logged.first() reports true.
    static lgr_once_t logged;
    for (;;) {
        uint32_t frames = 0;
        if (client->next_packet_size(&frames) != ae_result_e::ok || frames == 0) return;
        const float* data = nullptr;
        uint64_t position = 0, host_ns = 0;
        const ae_result_e r = client->get_capture_buffer(&data, &frames, &position, &host_ns);
        if (r != ae_result_e::ok) {
            if (logged.first())
                lgr_error(lgr_area_audio, "audio_devices.win.wasapi, ad_audio_process_input, PipeWire get_capture_buffer: %s",
                          ae_result_text(r));
            return;
        }
        size_block(samples, channel_ptrs, channels, frames);
        shared::deinterleave(reinterpret_cast<void* const*>(channel_ptrs.data()), data, int32_t(frames),
                             int16_t(channels));
        client->release_capture_buffer(frames);
        ad_block_t block;
        block.inputs = channel_ptrs.data();
        block.num_inputs = uint32_t(channels);
        block.num_frames = int32_t(frames);
        block.device = dev;
        fill_time_record(block.input_time, position, sample_rate, host_ns);
        callback->process_block(&block);
    }
}

// The block fills the free room, size minus padding: a 960-frame buffer with 480 queued gives 480
// frames. A failed query counts as 0, so a failed buffer_size gives an empty block.
void ad_stream_cx_t::process_output(const std::shared_ptr<ad_cx_t>& dev) {
    static lgr_once_t logged;
    uint32_t size = 0, padding = 0;
    if (client->buffer_size(&size) != ae_result_e::ok) size = 0;
    if (client->current_padding(&padding) != ae_result_e::ok) padding = 0;
    const uint32_t frames = size > padding ? size - padding : 0;
    size_block(samples, channel_ptrs, channels, frames);
    ad_block_t block;
    block.outputs = channel_ptrs.data();
    block.num_outputs = uint32_t(channels);
    block.num_frames = int32_t(frames);
    block.device = dev;
    uint64_t position = 0, host_ns = 0;
    // On failure output_time stays all zero, the empty record. The rate here is the device's
    // current one, not the stream's own sample_rate.
    if (client->device_position(&position, &host_ns) == ae_result_e::ok)
        fill_time_record(block.output_time, position, dev->sample_rate.load(), host_ns);
    callback->process_block(&block);
    float* out = nullptr;
    const ae_result_e r = client->get_render_buffer(frames, &out);
    // The callback has already run, so when no buffer is given this block's output is dropped.
    if (r != ae_result_e::ok) {
        if (logged.first())
            lgr_error(lgr_area_audio, "audio_devices.win.wasapi, ad_audio_process_output, PipeWire get_render_buffer: %s",
                      ae_result_text(r));
        return;
    }
    shared::interleave(out, reinterpret_cast<const void* const*>(channel_ptrs.data()), int32_t(frames),
                       int16_t(channels));
    client->release_render_buffer(frames);
}

// Checks every watch_interval_ for a buffer size change until the destructor sets watch_stop_. The
// mutex is released during the check so the destructor can set the flag meanwhile.
void ad_stream_cx_t::watch_proc() {
    const std::string name = "ad_buffer_change_detecting_thread: " + device_name(device);
    shared::set_thread_name(name.c_str());
    shared::mmcss_pro_audio();
    std::unique_lock l(watch_mutex_);
    for (;;) {
        if (watch_wake_.wait_for(l, watch_interval_, [&] { return watch_stop_; })) return;
        l.unlock();
        if (auto dev = device.lock()) ad_detect_buffer_size_change(dev, *this);
        l.lock();
    }
}

// ---- set-up, start, stop ----

std::shared_ptr<ad_stream_cx_t> ad_prepare_stream(const std::shared_ptr<ad_cx_t>& device,
                                                  audio_callback_it* callback, double sample_rate,
                                                  uint32_t period, uint32_t channels) {
    // The manager is held only while its interval is read; without one the interval is 2000 ms.
    auto adm = device->adm.lock();
    const auto watch_interval = adm ? adm->options.watch_interval : std::chrono::milliseconds(2000);
    adm.reset();
    const uint32_t rate = sample_rate > 0.0 && sample_rate < 4294967296.0 ? uint32_t(sample_rate) : 0;
    const ae_format_t format = ae_float_format(channels, rate);
    // An invalidated result continues the loop, and the loop destroys that attempt's stream,
    // stopping its client and joining its watch thread; any other failure returns null.
    for (int attempt = 0; attempt < max_open_attempts; ++attempt) {
        auto endpoints = get_audio_client(device);
        if (!endpoints) return nullptr;
        auto stream = std::make_shared<ad_stream_cx_t>(callback, device, device->is_capture.load(), watch_interval);
        uint32_t stream_period = period;
        ae_result_e r = endpoints->open_stream(device->id, format, stream_period, stream.get(), &stream->client);
        // A locked period is adopted, not fought: asked 256 while the engine runs 1024, the stream
        // reopens with 1024, and a nonzero requested_buffer_size becomes 1024; ad_start then sees
        // 1024 != 256 and posts a change.
        if (r == ae_result_e::period_locked) {
            uint32_t current = 0;
            r = endpoints->current_engine_period(device->id, &current);
            if (r == ae_result_e::invalidated) continue;
            if (r != ae_result_e::ok) {
                lgr_error(lgr_area_audio,
                          "audio_devices.win.wasapi, ad_prepare_stream,3 PipeWire current_engine_period failed: %s",
                          ae_result_text(r));
                return nullptr;
            }
            if (device->requested_buffer_size.load() != 0) device->requested_buffer_size = current;
            stream_period = current;
            r = endpoints->open_stream(device->id, format, stream_period, stream.get(), &stream->client);
            if (r == ae_result_e::invalidated) continue;
            if (r != ae_result_e::ok) {
                lgr_error(lgr_area_audio,
                          "audio_devices.win.wasapi, ad_prepare_stream,2 PipeWire open_stream failed: %s",
                          ae_result_text(r));
                return nullptr;
            }
        } else if (r == ae_result_e::invalidated) {
            continue;
        } else if (r != ae_result_e::ok) {
            lgr_error(lgr_area_audio,
                      "audio_devices.win.wasapi, ad_prepare_stream,1 PipeWire open_stream failed: %s",
                      ae_result_text(r));
            return nullptr;
        }
        // The engine may run another period than the one asked for.
        uint32_t engine_period = 0;
        if (stream->client->current_engine_period(&engine_period) == ae_result_e::ok && engine_period != 0)
            stream_period = engine_period;
        // The engine can hand a block of up to its largest quantum whatever
        // the period: room for that now keeps the audio thread from growing it.
        stream->samples.reserve(size_t(std::max(stream_period, largest_engine_block)) * channels);
        stream->channel_ptrs.reserve(channels);
        stream->thread_name = "ad_audio_process_thread: " + device_name(device);
        stream->sample_rate = sample_rate;
        stream->period = int32_t(stream_period);
        stream->channels = int32_t(channels);
        // The watch thread starts before the client does, and a failure here drops the stream
        // before anything runs.
        if (!stream->start_watch_thread()) return nullptr;
        r = stream->client->start();
        if (r == ae_result_e::invalidated) continue;
        if (r != ae_result_e::ok) {
            lgr_error(lgr_area_audio, "audio_devices.win.wasapi, ad_prepare_stream, PipeWire stream start failed: %s",
                      ae_result_text(r));
            return nullptr;
        }
        stream->running = true;
        device->latency = 0;
        uint64_t latency_ns = 0;
        if (stream->client->stream_latency_ns(&latency_ns) == ae_result_e::ok)
            device->latency = int32_t(double(latency_ns) * sample_rate / 1e9);
        return stream;
    }
    lgr_error(lgr_area_audio,
              "audio_devices.win.wasapi, ad_prepare_stream maximum number of retries(%d) with "
              "AUDCLNT_E_DEVICE_INVALIDATED reached. Giving up",
              max_open_attempts);
    return nullptr;
}

// One stream per device and callback. The map is checked under a shared lock and the stream is
// built with no lock held. Another ad_start for the same callback can win in between; emplace then
// fails and the spare stream is discarded.
bool ad_start(const std::shared_ptr<ad_cx_t>& device, audio_callback_it* callback) {
    if (!device || callback == nullptr) return false;
    {
        std::shared_lock l(device->streams_lock);
        if (device->streams.count(callback) != 0) {
            lgr_error(lgr_area_audio, "audio_devices.win.wasapi, ad_start - device is started already");
            return false;
        }
    }
    const double rate = device->sample_rate.load();
    const uint32_t period = ad_buffer_size(device);
    auto stream = ad_prepare_stream(device, callback, rate, period, device->channels.load());
    if (!stream) return false;
    {
        std::unique_lock l(device->streams_lock);
        if (!device->streams.emplace(callback, stream).second) {
            l.unlock();
            // Destroying a stream stops its client and joins its threads, which may block while
            // others wait on streams_lock.
            stream.reset();  // destroyed outside the lock
            return false;
        }
    }
    // Tells listeners that the buffer size differs from the one asked for, as when the engine's
    // period was locked.
    if (stream->running && uint32_t(stream->period.load()) != period)
        post_device_changed(device, adcf_buffer_size | adcf_buffer_sizes);
    return true;
}

// The stream leaves the map under the lock and is destroyed after it. When the map held the last
// reference, this returns only once the client is stopped and the stream's threads have ended.
void ad_stop_sync(const std::shared_ptr<ad_cx_t>& device, audio_callback_it* callback) {
    if (!device) return;
    std::shared_ptr<ad_stream_cx_t> stream;
    {
        std::unique_lock l(device->streams_lock);
        auto it = device->streams.find(callback);
        if (it == device->streams.end()) return;
        stream = std::move(it->second);
        device->streams.erase(it);
    }
    stream.reset();
}

}  // namespace wasapi
