/*
 * Carries video messages and packets inside the audio stream, so that they come out when playback
 * reaches them. The network thread copies each item into a pooled record, marks it pending and
 * puts a decoder tag whose value packs the record's id and generation. On the audio thread,
 * process_tags matches the released tags to records that are still pending and moves those records
 * into a fixed ring of due records. pop_video_message and pop_video_packet take records from the
 * front of that ring. Records left pending longer than the maximum age are reclaimed on the next
 * acquire, and every release bumps the generation so stale tags miss.
 */
#include "service/rx_client/video_tag_processor.h"

#include "codecs/decoder.h"
#include "foundation/logger.h"
#include "foundation/time_utils.h"
#include "service/rx_client/stream_clock_tracker.h"

namespace {

uint64_t tag_value(uint32_t id, uint32_t generation) noexcept
{
    // Generation in the high 32 bits and id in the low: id 5 with generation 2 gives 0x200000005.
    return (uint64_t(generation) << 32) | id;
}

}  // namespace

video_tag_processor_t::video_tag_processor_t(std::shared_ptr<decoder_t> decoder, std::function<uint64_t()> clock_us)
    : clock_us_(clock_us ? std::move(clock_us) : std::function<uint64_t()>(&shared::qpc_time_us)),
      decoder_(std::move(decoder)),
      due_(max_due, nullptr)
{
}

video_tag_processor_t::~video_tag_processor_t() = default;

void video_tag_processor_t::set_decoder(std::shared_ptr<decoder_t> decoder)
{
    std::lock_guard lock(pool_mutex_);
    decoder_ = std::move(decoder);
}

void video_tag_processor_t::set_max_age_us(uint64_t age_us)
{
    std::lock_guard lock(pool_mutex_);
    max_age_us_ = age_us;
}

void video_tag_processor_t::reclaim_locked(record_t& r)
{
    // Only for records still pending, since pending_count_ counts exactly those.
    --pending_count_;
    release_locked(r);
}

void video_tag_processor_t::release_locked(record_t& r) noexcept
{
    r.state = state_e::free;
    // Bumping the generation makes every tag and pending entry that still names the old one miss.
    ++r.generation;
    r.message = nullptr;
    r.bytes.clear();
    // Never allocates: the capacity follows the pool's size.
    free_ids_.push_back(r.id);
}

video_tag_processor_t::record_t* video_tag_processor_t::acquire_locked(uint64_t now, uint16_t kind)
{
    // Reclaim, oldest first, what can no longer come back; entries of
    // records that came back meanwhile are only dropped from the list.
    size_t reclaimed = 0;
    while (!pending_.empty()) {
        const pending_entry_t e = pending_.front();
        record_t& r = *records_[e.id];
        // Stale entry: the record has been released since, delivered or reclaimed, and may be in
        // use again.
        if (r.generation != e.generation || r.state != state_e::pending) {
            pending_.pop_front();
            continue;
        }
        // Entries are in acquisition order, so the first live entry no older than max_age_us_ ends
        // the scan.
        if (now - r.taken_us <= max_age_us_)
            break;
        pending_.pop_front();
        reclaim_locked(r);
        ++reclaimed;
    }
    if (reclaimed)
        lgr_debug(lgr_area_video, "video_tag_processor_t::acquire_record - %zu video items never reached playback, reclaimed",
                  reclaimed);

    record_t* r = nullptr;
    // The most recently freed record is reused before the pool grows.
    if (!free_ids_.empty()) {
        r = records_[free_ids_.back()].get();
        free_ids_.pop_back();
    } else {
        auto made = std::make_unique<record_t>();
        // The id is the record's index in records_, which is how process_tags finds it from a tag.
        made->id = uint32_t(records_.size());
        r = made.get();
        records_.push_back(std::move(made));
        // Reserving to the pool's size here is what lets release_locked push ids without
        // allocating on the audio thread.
        free_ids_.reserve(records_.size());
    }
    r->state = state_e::pending;
    r->kind = kind;
    r->taken_us = now;
    r->offset = 0;
    pending_.push_back({r->id, r->generation});
    ++pending_count_;
    return r;
}

void video_tag_processor_t::push_video_message(const nlohmann::json& message)
{
    nlohmann::json copy = message;
    std::shared_ptr<decoder_t> d;
    uint64_t value = 0;
    {
        std::lock_guard lock(pool_mutex_);
        // Without a decoder the item is dropped and no record is taken.
        if (!decoder_)
            return;
        record_t* r = acquire_locked(clock_us_(), stream_tag_video_message);
        r->message = std::move(copy);
        // The shared pointer keeps the decoder alive for put_tag outside the lock, even if
        // set_decoder replaces it meanwhile.
        d = decoder_;
        value = tag_value(r->id, r->generation);
    }
    // The record is filled before its tag exists; the decoder's tag queue
    // (a release store, read with acquire) hands it over to the audio thread.
    d->put_tag(stream_tag_video_message, 0, value);
}

void video_tag_processor_t::push_video_packet(const uint8_t* data, size_t size)
{
    // Copied before the pool lock, which the audio thread takes too.
    std::vector<uint8_t> copy(data, data + size);
    std::shared_ptr<decoder_t> d;
    uint64_t value = 0;
    {
        std::lock_guard lock(pool_mutex_);
        if (!decoder_)
            return;
        record_t* r = acquire_locked(clock_us_(), stream_tag_video_packet);
        r->bytes.swap(copy);
        d = decoder_;
        value = tag_value(r->id, r->generation);
    }
    d->put_tag(stream_tag_video_packet, 0, value);
}

void video_tag_processor_t::drop_pending()
{
    std::lock_guard lock(pool_mutex_);
    // Tags already queued for these records then fail the generation check in process_tags.
    for (const pending_entry_t& e : pending_) {
        record_t& r = *records_[e.id];
        if (r.generation == e.generation && r.state == state_e::pending)
            reclaim_locked(r);
    }
    pending_.clear();
}

void video_tag_processor_t::push_due(record_t* r) noexcept
{
    // Ring full: the oldest due record is released to make room, so if nobody pops, items are lost
    // oldest first.
    if (due_count_ == max_due) {
        record_t* old = front();
        pop_front();
        {
            std::lock_guard lock(pool_mutex_);
            release_locked(*old);
        }
        lgr_message(lgr_area_video,
                    "video_tag_processor_t::process_tags_video - video packet lost because nobody takes processed ones. "
                    "It may have sad results");
    }
    due_[(due_head_ + due_count_) % max_due] = r;
    ++due_count_;
}

void video_tag_processor_t::pop_front() noexcept
{
    due_head_ = (due_head_ + 1) % max_due;
    --due_count_;
}

void video_tag_processor_t::process_tags(const std::vector<decoder_tag_t>& tags) noexcept
{
    for (const decoder_tag_t& tag : tags) {
        if (tag.type != stream_tag_video_message && tag.type != stream_tag_video_packet)
            continue;
        // Unpacks what tag_value packed.
        const uint32_t id = uint32_t(tag.value);
        const uint32_t generation = uint32_t(tag.value >> 32);
        record_t* r = nullptr;
        bool discard = false;
        {
            std::lock_guard lock(pool_mutex_);
            // An id past the end of the pool matches no record, so the tag is skipped.
            if (id >= records_.size())
                continue;
            r = records_[id].get();
            // A tag of a record that was reclaimed (and perhaps reused).
            if (r->generation != generation || r->state != state_e::pending || r->kind != tag.type)
                continue;
            --pending_count_;
            // A packet the decoder passed over out of band is dropped, while a passed-over message
            // is still delivered.
            if ((tag.delivered_out_of_band & 1) && tag.type == stream_tag_video_packet) {
                release_locked(*r);
                discard = true;
            } else {
                r->state = state_e::due;
            }
        }
        // The log call comes after the pool lock is released.
        if (discard) {
            lgr_debug(lgr_area_video | lgr_area_audio | lgr_area_websocket,
                      "video_tag_processor_t::process_tags - discarding video packets what may have not so good visual "
                      "results");
            continue;
        }
        // A tag offset of 0 or less becomes 0.
        r->offset = tag.offset > 0 ? uint32_t(tag.offset) : 0;
        // The due ring is not guarded by the pool lock; push_due takes that lock only to release
        // an evicted record.
        push_due(r);
    }
}

bool video_tag_processor_t::has_due_message() const noexcept
{
    const record_t* r = front();
    // Only the front record is checked, so items leave strictly in order and a due packet at the
    // front holds back any message behind it.
    return r && r->kind == stream_tag_video_message;
}

bool video_tag_processor_t::has_due_packet() const noexcept
{
    const record_t* r = front();
    return r && r->kind == stream_tag_video_packet;
}

bool video_tag_processor_t::pop_video_message(nlohmann::json& message, uint32_t& offset) noexcept
{
    if (!has_due_message())
        return false;
    record_t* r = front();
    pop_front();
    // The record is already off the ring, so its message is moved out before the lock is taken to
    // free the record.
    message = std::move(r->message);
    offset = r->offset;
    std::lock_guard lock(pool_mutex_);
    release_locked(*r);
    return true;
}

bool video_tag_processor_t::pop_video_packet(std::vector<uint8_t>& bytes, uint32_t& offset) noexcept
{
    if (!has_due_packet())
        return false;
    record_t* r = front();
    pop_front();
    // The swap hands over the buffer without copying; the caller's old buffer ends up in the
    // record, where release_locked clears it.
    bytes.swap(r->bytes);
    offset = r->offset;
    std::lock_guard lock(pool_mutex_);
    release_locked(*r);
    return true;
}

size_t video_tag_processor_t::pool_size() const
{
    std::lock_guard lock(pool_mutex_);
    return records_.size();
}

size_t video_tag_processor_t::pending_count() const
{
    std::lock_guard lock(pool_mutex_);
    return pending_count_;
}
