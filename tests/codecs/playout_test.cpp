// The playout buffer of decoder_t: ring sizing, underrun fill, overrun skip,
// timed tags, resets and clock jumps.
#include "codec_test_support.h"
#include "support/alloc_probe.h"
#include "codecs/decoder.h"
#include "codecs/decoder_pcm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <thread>

using namespace codec_test;

namespace {

// A decoder whose packets are mono float frames, committed one per packet.
std::shared_ptr<decoder_t> mono(double buffer_seconds, double output_rate = 48000)
{
    return std::make_shared<decoder_pcm_32_t>(make_format(audio_codec_raw, 1, 48000, 32), output_rate, buffer_seconds);
}

void write_values(decoder_t& dec, uint64_t first, size_t frames)
{
    std::vector<float> v(frames);
    for (size_t i = 0; i < frames; ++i)
        v[i] = float(first + i);
    dec.write(reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(float));
}

void enable_tags(decoder_t& dec)
{
    const uint16_t types[] = {0, 1, 2, 3, 4};
    dec.set_tag_types(types, 5);
}

TEST(decoder_t, ring_size_is_the_power_of_two_above_twice_the_buffer)
{
    const struct {
        double seconds, rate;
        uint32_t ring;
    } cases[] = {{2.0, 48000, 262144}, {0.0, 48000, 2048}, {0.02, 48000, 4096}, {1.0, 44100, 131072},
                 {0.5, 8000, 16384},   {0.0, 1, 2048}};
    for (const auto& c : cases) {
        decoder_pcm_16_t dec(make_format(audio_codec_raw, 1, c.rate, 16), c.rate, c.seconds);
        EXPECT_EQ(dec.ring_size(), c.ring) << c.seconds << " s at " << c.rate;
    }
}

TEST(decoder_t, construction_refuses_bad_formats)
{
    const struct {
        int channels;
        double rate, seconds;
        const char* message;
    } cases[] = {
        {16384, 48000, 1, "Bad number of channels in audio format: 16384"},
        {-1, 48000, 1, "Bad number of channels in audio format: -1"},
        {1, 0, 1, "Bad sample rate in audio format: 0.000000"},
        {1, -48000, 1, "Bad sample rate in audio format: -48000.000000"},
        {1, 1e300, 1, "Bad sample rate in audio format: "},
        {1, 48000, 1e9, "Bad sample rate in audio format: 48000.000000"},
        {1, 48000, -1, "Bad sample rate in audio format: 48000.000000"},
    };
    for (const auto& c : cases) {
        try {
            decoder_pcm_16_t dec(make_format(audio_codec_raw, c.channels, c.rate, 16), 48000, c.seconds);
            ADD_FAILURE() << "no exception for " << c.channels << " channels at " << c.rate;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
    }
    // The largest count accepted.
    decoder_pcm_16_t ok(make_format(audio_codec_raw, 16383, 48000, 16), 48000, 0.0);
    EXPECT_EQ(ok.format().num_channels, 16383);
}

TEST(decoder_t, underrun_fills_silence_and_resumes_where_the_data_is)
{
    auto dec = mono(0.1);
    write_values(*dec, 1, 100);
    planar_t out(1, 256);
    std::fill(out.data[0].begin(), out.data[0].end(), 9.0f);
    EXPECT_EQ(dec->read(out.get(), 1, 256), 100u);
    for (size_t f = 0; f < 256; ++f)
        ASSERT_EQ(out.data[0][f], f < 100 ? float(f + 1) : 0.0f) << f;
    std::fill(out.data[0].begin(), out.data[0].end(), 9.0f);
    EXPECT_EQ(dec->read(out.get(), 1, 256), 0u);
    EXPECT_EQ(out.data[0], std::vector<float>(256, 0.0f));
    write_values(*dec, 101, 10);
    EXPECT_EQ(dec->read(out.get(), 1, 256), 10u);
    EXPECT_EQ(out.data[0][0], 101.0f);
}

TEST(decoder_t, extra_output_channels_are_silent)
{
    auto dec = mono(0.1);
    write_values(*dec, 1, 8);
    planar_t out(3, 8);
    for (auto& ch : out.data)
        std::fill(ch.begin(), ch.end(), 9.0f);
    EXPECT_EQ(dec->read(out.get(), 3, 8), 8u);
    EXPECT_EQ(out.data[0][7], 8.0f);
    EXPECT_EQ(out.data[1], std::vector<float>(8, 0.0f));
    EXPECT_EQ(out.data[2], std::vector<float>(8, 0.0f));
}

TEST(decoder_t, overrun_skips_to_one_buffer_behind_and_marks_skipped_tags)
{
    auto dec = mono(0.02);  // ring 4096, buffer 960 frames
    enable_tags(*dec);
    dec->put_tag(1, 0, 11);  // position 0, skipped
    write_values(*dec, 0, 2048);
    dec->put_tag(2, 0, 22);  // position 2048, skipped
    write_values(*dec, 2048, 2049);
    dec->put_tag(3, 0, 33);  // position 4097, delivered by the next read
    const uint64_t w = dec->write_position();
    ASSERT_EQ(w - dec->read_position(), dec->ring_size() + 1);

    planar_t out(1, 256);
    EXPECT_EQ(dec->read(out.get(), 1, 256), 256u);
    EXPECT_EQ(out.data[0][0], float(w - 960));
    EXPECT_EQ(dec->read_position(), w - 960 + 256);
    std::vector<decoder_tag_t> tags;
    ASSERT_EQ(dec->fetch_tags(tags), 2u);
    EXPECT_EQ(tags[0].value, 11u);
    EXPECT_EQ(tags[0].delivered_out_of_band, 1);
    EXPECT_EQ(tags[0].offset, 0);
    EXPECT_EQ(tags[1].value, 22u);
    EXPECT_EQ(tags[1].delivered_out_of_band, 1);
    EXPECT_EQ(tags[1].position, 2048);

    // Exactly a ring ahead is not an overrun yet.
    auto dec2 = mono(0.02);
    write_values(*dec2, 0, 4096);
    EXPECT_EQ(dec2->read(out.get(), 1, 256), 0u);  // (w - r) mod ring is 0
}

TEST(decoder_t, tag_comes_out_of_the_read_that_crosses_its_position)
{
    auto dec = mono(0.1);
    enable_tags(*dec);
    write_values(*dec, 0, 1000);
    dec->put_tag(4, 0, 77);  // position 1000
    dec->put_tag(1, 24, 78);  // position 1024 (rates equal: offset unscaled)
    write_values(*dec, 1000, 1000);
    planar_t out(1, 300);
    std::vector<decoder_tag_t> tags;
    for (int i = 0; i < 3; ++i) {  // reads [0,300) [300,600) [600,900)
        dec->read(out.get(), 1, 300);
        EXPECT_EQ(dec->fetch_tags(tags), 0u);
    }
    dec->read(out.get(), 1, 300);  // [900,1200)
    ASSERT_EQ(dec->fetch_tags(tags), 2u);
    EXPECT_EQ(tags[0].type, 4);
    EXPECT_EQ(tags[0].offset, 100);
    EXPECT_EQ(tags[0].position, 1000);
    EXPECT_EQ(tags[0].delivered_out_of_band, 0);
    EXPECT_EQ(tags[1].offset, 124);
    EXPECT_EQ(tags[1].value, 78u);
    tags.clear();
    EXPECT_EQ(dec->fetch_tags(tags), 0u);
}

TEST(decoder_t, tag_types_filter_and_offsets_scale_to_the_output_rate)
{
    auto dec = mono(0.1, 96000);  // resampled: output twice the stream rate
    const uint16_t only_two[] = {2};
    dec->set_tag_types(only_two, 1);
    dec->put_tag(1, 0, 1);
    dec->put_tag(2, 10, 2);
    dec->put_tag(40, 0, 3);  // beyond the mask: ignored, not undefined
    const uint16_t one_and_three[] = {1, 3};
    dec->set_tag_types(one_and_three, 2);  // replaces the old mask
    dec->put_tag(2, 0, 4);
    dec->put_tag(3, 0, 5);
    dec->flush_tags();
    std::vector<decoder_tag_t> tags;
    ASSERT_EQ(dec->fetch_tags(tags), 2u);
    EXPECT_EQ(tags[0].value, 2u);
    EXPECT_EQ(tags[0].position, 20);
    EXPECT_EQ(tags[0].delivered_out_of_band, 1);
    EXPECT_EQ(tags[1].value, 5u);
}

// The counts that tell where a stream's frames went: every frame written is
// read, skipped by an overrun or left behind by a reset.
TEST(decoder_t, counts_tell_where_every_frame_went)
{
    auto dec = mono(0.02);  // ring 4096, buffer 960 frames
    planar_t out(1, 256);
    write_values(*dec, 0, 1000);
    EXPECT_EQ(dec->read(out.get(), 1, 256), 256u);
    write_values(*dec, 1000, 4000);  // w 5000, r 256: more than a ring ahead
    EXPECT_EQ(dec->read(out.get(), 1, 256), 256u);  // from 5000 - 960 on
    write_values(*dec, 5000, 100);  // w 5100, r 4296
    dec->reset();                   // 804 frames never read
    write_values(*dec, 0, 50);
    EXPECT_EQ(dec->read(out.get(), 1, 256), 50u);
    const decoder_counts_t c = dec->counts();
    EXPECT_EQ(c.written, 5150u);
    EXPECT_EQ(c.read, 562u);
    EXPECT_EQ(c.skipped, 3784u);
    EXPECT_EQ(c.reset, 804u);
    EXPECT_EQ(dec->drop_oldest_beyond(0.0), 0u);  // nothing left to drop
}

TEST(decoder_t, reset_leaves_a_marker_and_empties_the_buffer)
{
    auto dec = mono(0.1);
    enable_tags(*dec);
    write_values(*dec, 1, 500);
    dec->put_tag(1, 0, 9);
    dec->reset();
    EXPECT_EQ(dec->write_position(), 0u);
    EXPECT_EQ(dec->read_position(), 0u);
    std::vector<decoder_tag_t> tags;
    ASSERT_EQ(dec->fetch_tags(tags), 2u);
    EXPECT_EQ(tags[0].value, 9u);
    EXPECT_EQ(tags[0].delivered_out_of_band, 1);
    EXPECT_EQ(tags[1].type, 0);
    EXPECT_EQ(tags[1].position, 500);
    EXPECT_EQ(tags[1].delivered_out_of_band, 1);
    // The rings were cleared: a commit without writing reads zeros.
    planar_t out(1, 10);
    EXPECT_EQ(dec->read(out.get(), 1, 10), 0u);

    // Without type 0 accepted a reset leaves no tag.
    auto quiet = mono(0.1);
    quiet->reset();
    EXPECT_EQ(quiet->fetch_tags(tags), 0u);
}

TEST(decoder_t, clock_times_stamp_committed_frames)
{
    auto dec = mono(2.0);
    dec->note_input_time(5'000'000);
    write_values(*dec, 0, 480);  // 10 ms
    uint64_t pos = 0, time = 0;
    dec->last_write(pos, time);
    EXPECT_EQ(pos, 480u);
    EXPECT_EQ(time, 5'010'000u);
    dec->note_input_time(5'100'000);  // within the buffer: no reset
    EXPECT_EQ(dec->write_position(), 480u);
    write_values(*dec, 0, 48);
    dec->last_write(pos, time);
    EXPECT_EQ(pos, 528u);
    EXPECT_EQ(time, 5'101'000u);
}

// A stream without channels: packets only move the positions and the
// clock, so threads can race on them without touching sample memory.
class clock_only_decoder_t : public decoder_t {
public:
    clock_only_decoder_t() : decoder_t(make_format(audio_codec_raw, 0, 48000, 32), 48000, 0.2) {}

protected:
    void decode_impl(const uint8_t*, size_t frames) override { commit_frames(frames); }
};

// The network thread resets, restamps and commits as fast as it can while
// the audio thread reads aligned blocks and another thread reads the last
// write: every position read comes with the clock time of the same commit.
// Epoch k starts at k × 1000 s, so a time from another commit shows.
TEST(decoder_t, last_write_is_never_torn_by_resets)
{
    clock_only_decoder_t dec;
    constexpr uint64_t epochs = 50000;
    std::atomic<bool> done{false};
    std::thread network([&] {
        for (uint64_t k = 1; k <= epochs; ++k) {
            dec.note_input_time(k * 1'000'000'000);  // a jump: resets
            for (uint64_t p = 0; p < k % 8; ++p)
                dec.write(nullptr, 480);  // 10 ms each
            if (k % 3 == 0)
                dec.reset();
        }
        done = true;
    });
    std::thread audio([&] {
        int64_t target = 0;
        while (!done) {
            ASSERT_LE(dec.read_aligned(nullptr, 0, 256, target), 256u);
            target += 5'333;
        }
    });
    uint64_t reads = 0, torn = 0, position = 0, time = 0;
    while (!done) {
        dec.last_write(position, time);
        ++reads;
        const uint64_t stamped = position / 48 * 1000;  // µs of the committed frames
        const bool whole = position == 0 ? time == 0 : time > stamped && (time - stamped) % 1'000'000'000 == 0;
        if (!whole && torn++ == 0)
            ADD_FAILURE() << "position " << position << " with time " << time;
    }
    network.join();
    audio.join();
    EXPECT_EQ(torn, 0u) << "of " << reads << " reads";
    dec.last_write(position, time);
    EXPECT_EQ(position, 0u);  // the last epoch (50000) commits nothing after its clock jump
    EXPECT_EQ(time, 0u);
}

TEST(decoder_t, ready_list_is_trimmed_to_16384)
{
    test::captured_log_t log;
    auto dec = mono(0.1);
    enable_tags(*dec);
    for (uint64_t i = 0; i < 16385; ++i)
        dec->put_tag(1, 0, i);
    write_values(*dec, 0, 4);
    planar_t out(1, 4);
    dec->read(out.get(), 1, 4);
    std::vector<decoder_tag_t> tags;
    ASSERT_EQ(dec->fetch_tags(tags), 16384u);
    EXPECT_EQ(tags.front().value, 1u);
    EXPECT_EQ(tags.back().value, 16384u);
    EXPECT_EQ(log.count("8000008 err "), 1u);  // areas audio and video
    EXPECT_EQ(log.count("decoder_t::process_tags tags are put but not fetched back, as an emergency - old ones will be lost"),
              1u);
}

// Tags waiting for a reader that never comes stop at
// decoder_max_pending_tags: the newest are dropped, once logged; the
// delivered list then keeps its newest 16384.
TEST(decoder_t, pending_tags_stop_at_their_limit)
{
    test::captured_log_t log;
    auto dec = mono(0.1);
    enable_tags(*dec);
    for (uint64_t i = 0; i <= decoder_max_pending_tags; ++i)
        dec->put_tag(1, 0, i);
    EXPECT_EQ(log.count("decoder_t::put_tag tags are put but playback does not reach them - new ones are dropped"), 1u);
    write_values(*dec, 0, 4);
    planar_t out(1, 4);
    dec->read(out.get(), 1, 4);
    std::vector<decoder_tag_t> tags;
    ASSERT_EQ(dec->fetch_tags(tags), decoder_max_ready_tags);
    EXPECT_EQ(tags.back().value, decoder_max_pending_tags - 1);
    // Room again once the reader took them.
    dec->put_tag(1, 0, 99);
    write_values(*dec, 4, 4);
    dec->read(out.get(), 1, 4);
    ASSERT_EQ(dec->fetch_tags(tags), 1u);
    EXPECT_EQ(tags[0].value, 99u);
}

// The replaced decoder lives on in its successor until the successor's
// reader has taken its tags, and is then let go on the writer's side, so
// the audio thread never deletes it.
TEST(decoder_t, predecessor_is_released_by_the_writer_after_the_reader_took_it)
{
    auto old_dec = mono(0.1);
    auto new_dec = mono(0.1);
    enable_tags(*old_dec);
    old_dec->put_tag(1, 0, 7);
    new_dec->take_tags_from(old_dec);
    std::weak_ptr<decoder_t> watch = old_dec;
    old_dec.reset();
    write_values(*new_dec, 0, 4);  // a commit before the reader took it over
    EXPECT_FALSE(watch.expired());
    std::vector<decoder_tag_t> tags;
    ASSERT_EQ(new_dec->fetch_tags(tags), 1u);
    EXPECT_EQ(tags[0].value, 7u);
    EXPECT_FALSE(watch.expired());  // not on the reader's side
    write_values(*new_dec, 4, 4);
    EXPECT_TRUE(watch.expired());
}

TEST(decoder_t, take_tags_from_moves_pending_and_ready_tags)
{
    auto old_dec = mono(0.1);
    auto new_dec = mono(0.1);
    enable_tags(*old_dec);
    old_dec->put_tag(1, 0, 1);
    write_values(*old_dec, 0, 10);
    old_dec->put_tag(2, 0, 2);  // still pending
    planar_t out(1, 10);
    old_dec->read(out.get(), 1, 10);  // delivers tag 1
    new_dec->take_tags_from(old_dec);
    new_dec->take_tags_from(new_dec);  // from itself: nothing, and no self-deadlock
    new_dec->take_tags_from(nullptr);
    std::vector<decoder_tag_t> tags;
    EXPECT_EQ(old_dec->fetch_tags(tags), 0u);
    ASSERT_EQ(new_dec->fetch_tags(tags), 2u);
    EXPECT_EQ(tags[0].value, 1u);
    EXPECT_EQ(tags[0].delivered_out_of_band, 0);
    EXPECT_EQ(tags[1].value, 2u);
    EXPECT_EQ(tags[1].delivered_out_of_band, 1);
}

TEST(decoder_t, zero_fill_channels_writes_only_the_span)
{
    planar_t b(2, 6);
    for (auto& ch : b.data)
        std::fill(ch.begin(), ch.end(), 1.0f);
    decoder_t::zero_fill_channels(b.get(), 2, 2, 3);
    EXPECT_EQ(b.data[0], (std::vector<float>{1, 1, 0, 0, 0, 1}));
    EXPECT_EQ(b.data[1], (std::vector<float>{1, 1, 0, 0, 0, 1}));
}

// Arrival patterns against what the audio thread hears.
//   P  the next 256-frame packet (its samples count frames from 0) with a
//      type-1 tag whose value is the packet number
//   L  the next packet is lost    D  the last packet arrives again
//   Bn n packets at once          R  the audio thread reads 256 frames
//   Tn a clock message of n milliseconds
struct read_t {
    unsigned got;
    float first;  // -1: silence
};
struct tag_t {
    uint16_t type;
    uint64_t value;
    int oob;
    int32_t offset;
};
struct pattern_t {
    const char* name;
    const char* script;
    std::vector<read_t> reads;
    std::vector<tag_t> tags;
};

void run_pattern(const pattern_t& p)
{
    auto dec = mono(0.2);  // ring 32768, buffer 9600 frames
    enable_tags(*dec);
    std::istringstream in(p.script);
    std::string token;
    uint64_t next = 0;
    std::vector<read_t> reads;
    planar_t out(1, 256);
    auto deliver = [&](uint64_t n) {
        dec->put_tag(1, 0, n);
        write_values(*dec, n * 256, 256);
    };
    while (in >> token) {
        const char op = token[0];
        const uint64_t arg = token.size() > 1 ? std::stoull(token.substr(1)) : 1;
        if (op == 'P') {
            deliver(next++);
        } else if (op == 'L') {
            ++next;
        } else if (op == 'D') {
            write_values(*dec, (next - 1) * 256, 256);
        } else if (op == 'B') {
            for (uint64_t i = 0; i < arg; ++i)
                deliver(next++);
        } else if (op == 'T') {
            dec->note_input_time(arg * 1000);
        } else if (op == 'R') {
            const unsigned got = dec->read(out.get(), 1, 256);
            reads.push_back({got, got ? out.data[0][0] : -1.0f});
            for (size_t f = got; f < 256; ++f)
                ASSERT_EQ(out.data[0][f], 0.0f) << p.name;
            for (size_t f = 1; f < got; ++f)
                ASSERT_EQ(out.data[0][f], out.data[0][0] + float(f)) << p.name;
        }
    }
    ASSERT_EQ(reads.size(), p.reads.size()) << p.name;
    for (size_t i = 0; i < reads.size(); ++i) {
        EXPECT_EQ(reads[i].got, p.reads[i].got) << p.name << " read " << i;
        EXPECT_EQ(reads[i].first, p.reads[i].first) << p.name << " read " << i;
    }
    std::vector<decoder_tag_t> tags;
    dec->fetch_tags(tags);
    ASSERT_EQ(tags.size(), p.tags.size()) << p.name;
    for (size_t i = 0; i < tags.size(); ++i) {
        EXPECT_EQ(tags[i].type, p.tags[i].type) << p.name << " tag " << i;
        EXPECT_EQ(tags[i].value, p.tags[i].value) << p.name << " tag " << i;
        EXPECT_EQ(tags[i].delivered_out_of_band, p.tags[i].oob) << p.name << " tag " << i;
        EXPECT_EQ(tags[i].offset, p.tags[i].offset) << p.name << " tag " << i;
    }
}

TEST(decoder_t, arrival_patterns)
{
    const pattern_t patterns[] = {
        {"in order", "P R P R P R", {{256, 0}, {256, 256}, {256, 512}}, {{1, 0, 0, 0}, {1, 1, 0, 0}, {1, 2, 0, 0}}},
        {"gap", "P R R R P R", {{256, 0}, {0, -1}, {0, -1}, {256, 256}}, {{1, 0, 0, 0}, {1, 1, 0, 0}}},
        {"lost packet", "P L P R R", {{256, 0}, {256, 512}}, {{1, 0, 0, 0}, {1, 2, 0, 0}}},
        {"duplicate", "P D R R", {{256, 0}, {256, 0}}, {{1, 0, 0, 0}}},
        {"late pair", "P R R P P R R",
         {{256, 0}, {0, -1}, {256, 256}, {256, 512}}, {{1, 0, 0, 0}, {1, 1, 0, 0}, {1, 2, 0, 0}}},
        // 130 packets after a gap overfill the 32768-frame ring: the reader
        // jumps to 9600 frames behind the newest and the tags it skips come
        // out marked; packet 94 (frame 24064) lies inside the read.
        {"burst after gap", "P R R R B130 R",
         {{256, 0}, {0, -1}, {0, -1}, {256, 33536 - 9600}},
         [] {
             std::vector<tag_t> t{{1, 0, 0, 0}};
             for (uint64_t n = 1; n <= 93; ++n)
                 t.push_back({1, n, 1, 0});
             t.push_back({1, 94, 0, 24064 - 23936});
             return t;
         }()},
        {"burst within the ring", "P R B20 R R",
         {{256, 0}, {256, 256}, {256, 512}}, {{1, 0, 0, 0}, {1, 1, 0, 0}, {1, 2, 0, 0}}},
        // The first clock time is far from the initial base of 0: one reset.
        {"first clock time", "T1000 P R", {{256, 0}}, {{0, 0, 1, 0}, {1, 0, 0, 0}}},
        {"clock jump forward", "T1000 P R T1100 P R T4100 R P R",
         {{256, 0}, {256, 256}, {0, -1}, {256, 512}},
         {{0, 0, 1, 0}, {1, 0, 0, 0}, {1, 1, 0, 0}, {0, 0, 1, 0}, {1, 2, 0, 0}}},
        {"clock jump backward", "T1000 P R T999 R P R",
         {{256, 0}, {0, -1}, {256, 256}}, {{0, 0, 1, 0}, {1, 0, 0, 0}, {0, 0, 1, 0}, {1, 1, 0, 0}}},
        {"clock jump flushes unplayed tags", "T1000 P P T5000 R",
         {{0, -1}}, {{0, 0, 1, 0}, {1, 0, 1, 0}, {1, 1, 1, 0}, {0, 0, 1, 0}}},
    };
    for (const auto& p : patterns)
        run_pattern(p);
}

TEST(decoder_t, resampled_read_converts_the_rate)
{
    // 48 kHz stream played at 44.1 kHz.
    auto dec = std::make_shared<decoder_pcm_32_t>(make_format(audio_codec_raw, 1, 48000, 32), 44100, 0.5);
    planar_t in(1, 9600);
    fill_sines(in, 0, 48000, 0.5f);
    dec->write(reinterpret_cast<const uint8_t*>(in.data[0].data()), 9600 * 4);
    // Less the converter's delay: half its kernel, 72 taps converting down
    // by 0.91875.
    EXPECT_EQ(dec->available_frames(), int64_t(44100.0 / 48000.0 * (9600 - 36)));

    std::vector<float> played;
    planar_t out(1, 441);
    unsigned got = 0;
    do {
        got = dec->read(out.get(), 1, 441);
        played.insert(played.end(), out.data[0].begin(), out.data[0].begin() + got);
    } while (got > 0);
    // Almost all of the input comes out, less the converter's delay.
    EXPECT_GT(played.size(), 7900u);
    EXPECT_LE(played.size(), 8820u);
    // A 220 Hz sine has 220 cycles per second at the output rate too.
    std::vector<float> expected(played.size());
    for (size_t i = 0; i < expected.size(); ++i)
        expected[i] = 0.5f * float(std::sin(2.0 * M_PI * 220.0 * double(i) / 44100.0));
    int lag = 0;
    EXPECT_GT(best_correlation(expected, played, 2000, lag), 0.99);
}

TEST(decoder_t, resampled_read_with_too_few_outputs_reads_nothing)
{
    test::captured_log_t log;
    auto dec = std::make_shared<decoder_pcm_16_t>(make_format(audio_codec_raw, 2, 48000, 16), 44100, 0.5);
    std::vector<uint8_t> packet(2 * 2 * 4800, 0x10);
    dec->write(packet.data(), packet.size());
    planar_t out(1, 256);
    std::fill(out.data[0].begin(), out.data[0].end(), 3.0f);
    EXPECT_EQ(dec->read(out.get(), 1, 256), 0u);
    EXPECT_EQ(out.data[0], std::vector<float>(256, 0.0f));
    EXPECT_EQ(dec->read_position(), 0u);
}

TEST(decoder_t, read_aligned_plays_the_sample_due_at_the_target_time)
{
    auto dec = mono(0.2);
    dec->note_input_time(1'000'000);
    write_values(*dec, 0, 4800);  // 100 ms: newest sample at 1.1 s
    const int64_t t_w = 1'100'000;
    planar_t out(1, 256);

    // 50 ms before its time the target lies 2400 frames behind the newest.
    int64_t target = t_w + 200'000 - 50'000;
    EXPECT_EQ(dec->read_aligned(out.get(), 1, 256, target), 256u);
    EXPECT_EQ(out.data[0][0], 2400.0f);
    EXPECT_EQ(dec->read_position(), 2656u);

    // Already a block ahead: nothing is read and the outputs stay as they were.
    std::fill(out.data[0].begin(), out.data[0].end(), 7.0f);
    EXPECT_EQ(dec->read_aligned(out.get(), 1, 256, target), 0u);
    EXPECT_EQ(out.data[0][0], 7.0f);

    // 156 frames ahead: that much silence first, then the buffer goes on.
    target += 2083;
    EXPECT_EQ(dec->read_aligned(out.get(), 1, 256, target), 100u);
    for (size_t f = 0; f < 156; ++f)
        ASSERT_EQ(out.data[0][f], 0.0f);
    EXPECT_EQ(out.data[0][156], 2656.0f);
    EXPECT_EQ(out.data[0][255], 2755.0f);

    // A target later than everything buffered reads nothing.
    EXPECT_EQ(dec->read_aligned(out.get(), 1, 256, t_w + 10'000'000), 0u);
}

// After its first blocks the audio thread's reads, tag fetches and buffer
// queries allocate nothing and come out whole, whatever the output rate and
// block size, and a reset does not change that.
TEST(decoder_t, reading_allocates_nothing_on_the_audio_thread)
{
    for (const double rate : {44100.0, 48000.0, 96000.0}) {
        for (const unsigned block : {32u, 256u, 4096u}) {
            auto dec = mono(0.2, rate);
            enable_tags(*dec);
            planar_t out(1, block);
            std::vector<decoder_tag_t> tags;
            tags.reserve(decoder_max_ready_tags);
            uint64_t written = 0;
            auto feed = [&] {
                while (dec->available_frames() < int64_t(2 * block)) {
                    dec->put_tag(1, 0, written);
                    write_values(*dec, written, 480);
                    written += 480;
                }
            };
            for (int warm = 0; warm < 4; ++warm) {
                feed();
                dec->read(out.get(), 1, block);
                dec->fetch_tags(tags);
            }
            test::alloc_probe_t probe;
            for (int i = 0; i < 50; ++i) {
                // The network thread's part, not counted; halfway through a
                // reset, whose new converter the next read takes over.
                if (i == 25)
                    dec->reset();
                feed();
                test::realtime_scope_t rt;
                EXPECT_EQ(dec->read(out.get(), 1, block), block);
                dec->fetch_tags(tags);
                dec->available_frames();
            }
            EXPECT_EQ(probe.count(), 0u) << probe.report() << " at " << rate << " Hz, " << block << " frames";
        }
    }
}

}  // namespace

namespace {

// The network thread writes two real channels (the second the negative of
// the first), puts a numbered tag before every packet and resets the buffer
// every few packets, while the audio thread reads and fetches tags. Sample
// n of generation g is g × 10000 + n. Every frame read comes from one
// generation and in order (a reset never shows as zeros or old samples in
// the middle of a read), and every tag comes out exactly once, in order.
// Under ThreadSanitizer this also shows that a reset never touches what
// the reader reads.
void race_resets_against_reads(double output_rate, uint32_t rounds)
{
    auto dec = std::make_shared<decoder_pcm_32_t>(make_format(audio_codec_raw, 2, 48000, 32), output_rate, 0.2);
    enable_tags(*dec);
    constexpr size_t packet = 480;
    std::atomic<uint64_t> reads{0};
    std::atomic<bool> done{false};
    uint64_t tags_put = 0;

    std::thread network([&] {
        std::vector<float> ch(packet);
        for (uint32_t g = 1; g <= rounds; ++g) {
            // Each generation waits until the reader has taken up the one
            // before, so the writer never laps a reader left in old data.
            const uint64_t seen = reads.load();
            while (reads.load() < seen + 2)
                std::this_thread::yield();
            dec->reset();
            for (size_t p = 0; p < 1 + g % 8; ++p) {
                dec->put_tag(1, 0, ++tags_put);
                for (int c = 0; c < 2; ++c) {
                    for (size_t f = 0; f < packet; ++f)
                        ch[f] = float(g * 10000 + p * packet + f) * (c ? -1.0f : 1.0f);
                    dec->write(reinterpret_cast<const uint8_t*>(ch.data()), packet * sizeof(float));
                }
            }
        }
        dec->reset();  // flushes every tag still pending
        done = true;
    });

    planar_t out(2, 256);
    std::vector<decoder_tag_t> tags;
    tags.reserve(decoder_max_ready_tags);
    uint64_t next_tag = 1, bad_reads = 0, resets = 0;
    auto take_tags = [&] {
        dec->fetch_tags(tags);
        for (const decoder_tag_t& t : tags) {
            if (t.type == 0) {
                ++resets;
            } else if (t.value != next_tag++) {
                ADD_FAILURE() << "tag " << t.value << " where " << next_tag - 1 << " was due";
                next_tag = t.value + 1;
            }
        }
    };
    float next = 0;  // the sample due next at equal rates
    for (bool last = false; !last;) {
        last = done.load();
        const unsigned got = dec->read(out.get(), 2, 256);
        take_tags();
        reads.fetch_add(1);
        bool whole = true;
        if (output_rate == 48000 && got > 0) {
            // The same generation goes on where it stopped; a new one starts
            // at its first sample.
            const float first = out.data[0][0];
            whole = first == next || (first > next && std::fmod(first, 10000.0f) == 0.0f);
            next = first + float(got);
        }
        for (unsigned f = 0; f < got; ++f) {
            const float a = out.data[0][f];
            whole = whole && std::isfinite(a) && out.data[1][f] == -a;
            if (output_rate == 48000)
                whole = whole && a == out.data[0][0] + float(f);
        }
        for (unsigned f = got; f < 256; ++f)
            whole = whole && out.data[0][f] == 0.0f && out.data[1][f] == 0.0f;
        if (!whole && bad_reads++ == 0)
            ADD_FAILURE() << "a read of " << got << " frames mixes data at " << output_rate << " Hz";
    }
    network.join();
    dec->read(out.get(), 2, 256);
    take_tags();
    EXPECT_EQ(bad_reads, 0u);
    EXPECT_EQ(next_tag - 1, tags_put) << "tags delivered at " << output_rate << " Hz";
    EXPECT_EQ(resets, rounds + 1);
}

TEST(decoder_t, resets_race_reads_without_mixing_generations)
{
    race_resets_against_reads(48000, 300);
}

TEST(decoder_t, resets_race_resampled_reads)
{
    race_resets_against_reads(44100, 60);  // a fresh converter after every reset
}

}  // namespace
