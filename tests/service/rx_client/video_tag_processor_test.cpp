#include "service/rx_client/video_tag_processor.h"

#include "service/rx_client/frame_decoder.h"
#include "support/captured_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using test::frame_decoder_t;

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Reads one block and files the released tags.
void play(frame_decoder_t& d, video_tag_processor_t& v, unsigned frames)
{
    d.read_frames(frames);
    std::vector<decoder_tag_t> tags;
    d.fetch_tags(tags);
    v.process_tags(tags);
}

// Drains the queue as the client does: "m:<type>@offset" / "p:<bytes>@offset".
std::vector<std::string> drain(video_tag_processor_t& v)
{
    std::vector<std::string> out;
    for (;;) {
        uint32_t offset = 99;
        if (v.has_due_message()) {
            nlohmann::json m;
            EXPECT_TRUE(v.pop_video_message(m, offset));
            out.push_back("m:" + m.value("message_type", std::string()) + "@" + std::to_string(offset));
        } else if (v.has_due_packet()) {
            std::vector<uint8_t> b;
            EXPECT_TRUE(v.pop_video_packet(b, offset));
            out.push_back("p:" + std::string(b.begin(), b.end()) + "@" + std::to_string(offset));
        } else {
            return out;
        }
    }
}

void push_packet(video_tag_processor_t& v, const std::string& s)
{
    const auto b = bytes_of(s);
    v.push_video_packet(b.data(), b.size());
}

void push_message(video_tag_processor_t& v, const std::string& type)
{
    v.push_video_message(nlohmann::json{{"message_type", type}});
}

TEST(video_tag_processor, items_come_due_in_arrival_order_when_playback_reaches_them)
{
    auto d = frame_decoder_t::make();
    video_tag_processor_t v(d);
    d->add_frames(240);
    push_packet(v, "P1");
    push_message(v, "s2b_video_format");
    d->add_frames(480);
    push_packet(v, "P2");
    d->add_frames(480);

    play(*d, v, 200);
    EXPECT_TRUE(drain(v).empty());  // not reached yet
    play(*d, v, 400);               // covers 200..600: the first two
    EXPECT_FALSE(v.has_due_message());
    ASSERT_TRUE(v.has_due_packet());
    // Strictly from the front: the message waits behind the packet.
    nlohmann::json m;
    uint32_t off = 0;
    EXPECT_FALSE(v.pop_video_message(m, off));
    EXPECT_EQ(drain(v), (std::vector<std::string>{"p:P1@40", "m:s2b_video_format@40"}));
    play(*d, v, 400);  // 600..1000 holds 720
    EXPECT_EQ(drain(v), (std::vector<std::string>{"p:P2@120"}));
    EXPECT_EQ(v.pending_count(), 0u);
    // Freed records are reused, emptied: a message in a former packet's record.
    EXPECT_EQ(v.pool_size(), 3u);
    push_message(v, "s2b_video_was_sought");
    push_packet(v, "P3");
    d->add_frames(10);
    play(*d, v, 210);
    EXPECT_EQ(drain(v), (std::vector<std::string>{"m:s2b_video_was_sought@200", "p:P3@200"}));
    EXPECT_EQ(v.pool_size(), 3u);
}

TEST(video_tag_processor, passed_over_packets_are_discarded_and_messages_delivered_at_offset_zero)
{
    struct case_t {
        const char* name;
        bool reset;  // else an overrun
    };
    for (const case_t& c : {case_t{"reset", true}, case_t{"overrun", false}}) {
        SCOPED_TRACE(c.name);
        test::captured_log_t log;
        auto d = frame_decoder_t::make(48000, 0.05);  // ring of 8192 frames
        video_tag_processor_t v(d);
        d->add_frames(100);
        push_packet(v, "lost");
        push_message(v, "s2b_video_was_sought");
        if (c.reset)
            d->reset();
        else
            d->add_frames(20000);
        d->add_frames(480);
        play(*d, v, 480);
        EXPECT_EQ(drain(v), (std::vector<std::string>{"m:s2b_video_was_sought@0"}));
        EXPECT_EQ(log.count("video_tag_processor_t::process_tags - discarding video packets what may have not so good "
                            "visual results"),
                  1u);
        EXPECT_EQ(v.pending_count(), 0u);
        // Both records are free again: two more pushes make no new one.
        push_packet(v, "a");
        push_message(v, "b");
        EXPECT_EQ(v.pool_size(), 2u);
    }
}

TEST(video_tag_processor, the_16385th_due_item_pushes_out_the_oldest)
{
    test::captured_log_t log;
    auto d = frame_decoder_t::make();
    video_tag_processor_t v(d);
    // In two reads: the decoder itself keeps at most 16384 released tags.
    for (int i = 0; i < 10000; ++i)
        push_packet(v, std::to_string(i));
    d->add_frames(10);
    play(*d, v, 10);
    for (int i = 10000; i < 16385; ++i)
        push_packet(v, std::to_string(i));
    d->add_frames(10);
    play(*d, v, 10);
    const std::vector<std::string> got = drain(v);
    ASSERT_EQ(got.size(), video_tag_processor_t::max_due);
    EXPECT_EQ(got.front(), "p:1@0");
    EXPECT_EQ(got.back(), "p:16384@0");
    EXPECT_EQ(log.count("video_tag_processor_t::process_tags_video - video packet lost because nobody takes processed "
                        "ones. It may have sad results"),
              1u);
}

TEST(video_tag_processor, a_replaced_decoder_keeps_due_items_and_loses_its_pending_ones)
{
    auto d = frame_decoder_t::make();
    video_tag_processor_t v(d);
    push_packet(v, "due");
    d->add_frames(10);
    push_packet(v, "pending");
    play(*d, v, 5);
    auto d2 = frame_decoder_t::make();
    v.set_decoder(d2);
    push_packet(v, "new");
    d2->add_frames(10);
    play(*d2, v, 10);
    EXPECT_EQ(drain(v), (std::vector<std::string>{"p:due@0", "p:new@0"}));
    EXPECT_EQ(v.pending_count(), 1u);  // the one left in the old decoder
    v.drop_pending();
    EXPECT_EQ(v.pending_count(), 0u);
}

TEST(video_tag_processor, a_tag_of_a_reclaimed_record_is_ignored_after_reuse)
{
    auto d = frame_decoder_t::make();
    video_tag_processor_t v(d);
    push_packet(v, "old");
    v.drop_pending();         // its tag is still in the decoder
    push_message(v, "reuse");  // takes the same record
    EXPECT_EQ(v.pool_size(), 1u);
    d->add_frames(10);
    play(*d, v, 10);
    EXPECT_EQ(drain(v), (std::vector<std::string>{"m:reuse@0"}));
}

TEST(video_tag_processor, the_pool_stays_bounded_over_a_long_run_with_lost_tags)
{
    // Every fifth decoder is dropped with its tags (as a closed connection
    // does); lost records are reclaimed by age on the injected clock.
    uint64_t now = 0;
    auto d = frame_decoder_t::make();
    video_tag_processor_t v(d, [&now] { return now; });
    v.set_max_age_us(2'000'000);
    size_t delivered = 0;
    int since_start = 0;
    for (int round = 0; round < 5000; ++round) {
        now += 40'000;  // 25 packets per second
        push_packet(v, "frame");
        d->add_frames(1920);
        if (round % 50 == 49) {
            // Replaced without handing the tags on: the 12 in flight never
            // come back.
            d = frame_decoder_t::make();
            v.set_decoder(d);
            since_start = 0;
            continue;
        }
        // Playback runs 12 frames of video behind the arrivals.
        if (++since_start > 12)
            play(*d, v, 1920);
        delivered += drain(v).size();
    }
    EXPECT_GT(delivered, 3000u);
    // Twelve in flight, at most 2 s (50 packets) of lost ones awaiting
    // reclamation, one being filled.
    EXPECT_LE(v.pool_size(), 64u);
}

TEST(video_tag_processor, nothing_is_parked_without_a_decoder)
{
    video_tag_processor_t v(nullptr);
    push_packet(v, "x");
    push_message(v, "y");
    EXPECT_EQ(v.pool_size(), 0u);
}

}  // namespace
