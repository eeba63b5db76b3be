/*
 * Tests the MIDI device manager that mdm_create builds over a port layer and a set of GUI hooks.
 * Most tests use fake_midi_ports_t to plug and unplug ports, feed input, record sends and inject
 * failures, and fake_gui_t to run posted work and timer ticks by hand. Endpoints are keyed by a
 * 32-bit FNV-1a hash of their 7-bit name. Inputs deliver to a listener, and outputs open on the
 * first send. A port-change notice posts one rescan to the GUI thread, a 5000 ms timer rescans as
 * well, and subscribers are told after every rescan. The last two tests use the real ALSA port
 * layer and run only on machines without a sequencer device.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <unistd.h>

#include "devices/midi/midi_device_manager.h"
#include "midi_test_helpers.h"
#include "platform/alsa_seq/fake_midi_ports.h"

namespace {

using midi_test::counting_subscriber_t;
using midi_test::fake_gui_t;
using midi_test::recording_listener_t;
using bytes_t = std::vector<uint8_t>;

// Each test plugs its ports into `ports` before calling make(). The fixture keeps the shared port
// layer, so a test can still plug, unplug and feed after the manager exists.
class midi_manager_t : public ::testing::Test {
protected:
    md_manager_ptr make() { return mdm_create(ports, gui.hooks()); }

    test::captured_log_t log;
    std::shared_ptr<fake_midi_ports_t> ports = std::make_shared<fake_midi_ports_t>();
    fake_gui_t gui;
};

// The 256-byte message below relies on m.bytes holding that many bytes.
md_message_t message(const bytes_t& bytes) {
    md_message_t m;
    m.length = static_cast<int16_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), m.bytes);
    return m;
}

// The expected values are the 32-bit FNV-1a hashes of the bytes, cast to int32_t. A string with an
// embedded NUL hashes only up to the NUL.
TEST(md_name, key_is_fnv1a_32_of_the_name_up_to_a_nul) {
    EXPECT_EQ(md_name_key(""), static_cast<int32_t>(0x811C9DC5u));
    EXPECT_EQ(md_name_key("a"), static_cast<int32_t>(0xE40C292Cu));
    EXPECT_EQ(md_name_key("foobar"), static_cast<int32_t>(0xBF9CF968u));
    EXPECT_EQ(md_name_key(std::string("foobar\0tail", 11)), md_name_key("foobar"));
}

// Each UTF-16 unit keeps its low seven bits. For example, 0xD83C & 0x7F = 0x3C is '<' and 0xDFB9 &
// 0x7F = 0x39 is '9'. A unit that reduces to 0 ends the name.
TEST(md_name, names_are_reduced_to_seven_bits_per_utf16_unit) {
    EXPECT_EQ(md_name_to_7bit("Synth:Out"), "Synth:Out");
    EXPECT_EQ(md_name_to_7bit("Caf\xC3\xA9 Piano"), "Cafi Piano");   // U+00E9 -> 0x69
    EXPECT_EQ(md_name_to_7bit("A\xF0\x9F\x8E\xB9" "B"), "A<9B");     // U+1F3B9: surrogates D83C DFB9
    EXPECT_EQ(md_name_to_7bit("A\xC4\x80" "B"), "A");                // U+0100 -> 0: the name ends
    EXPECT_EQ(md_name_to_7bit("A\xFF" "B"), "A}B");                   // invalid byte -> U+FFFD
    for (char c : md_name_to_7bit("\xE4\xBD\xA0\xE5\xA5\xBD Keys")) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
}

TEST_F(midi_manager_t, lists_are_keyed_by_the_name_hash_and_sorted_as_signed_numbers) {
    ports->plug_input("USB Keys:Port 1", 0x1400);
    ports->plug_input("Midi Through:Midi Through Port-0", 0x0E00);
    ports->plug_input("Caf\xC3\xA9 Piano", 0x1500);
    ports->plug_output("Synth:Out", 0x1601);
    ports->plug_output("Midi Through:Midi Through Port-0", 0x0E00);
    auto m = make();

    // The keys are sorted as signed numbers, so hashes with the top bit set come first. The "Midi
    // Through" name appears in both lists with the same key (-1016749403), because the key depends
    // only on the name.
    EXPECT_EQ(mdm_input_endpoint_keys(m), (std::vector<int32_t>{-1016749403, -424401463, 759569903}));
    EXPECT_EQ(mdm_output_endpoint_keys(m), (std::vector<int32_t>{-1016749403, -581075597}));
    // The accented name is listed and looked up in its reduced form, "Cafi".
    EXPECT_EQ(mdm_endpoint_name_from_key(m, -424401463), "Cafi Piano");
    EXPECT_EQ(mdm_endpoint_name_from_key(m, -581075597), "Synth:Out");
    EXPECT_EQ(mdm_endpoint_name_from_key(m, 12345), "");

    // The same names give the same keys in every run.
    auto again = mdm_create(ports, fake_gui_t().hooks());
    EXPECT_EQ(mdm_input_endpoint_keys(again), mdm_input_endpoint_keys(m));
}

// Both ports hash to one key, so the list has a single entry, and the port plugged later (0x2100)
// replaces the earlier one.
TEST_F(midi_manager_t, of_two_ports_with_one_name_the_later_stays) {
    ports->plug_output("Twin:Port", 0x2000);
    ports->plug_output("Twin:Port", 0x2100);
    auto m = make();
    ASSERT_EQ(mdm_output_endpoint_keys(m).size(), 1u);
    auto out = mdm_get_output_endpoint(m, md_name_key("Twin:Port"));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->device_index, 0x2100u);
    EXPECT_EQ(mdm_endpoint_name(out), "Twin:Port");
    EXPECT_EQ(mdm_endpoint_key(out), md_name_key("Twin:Port"));
}

// Key 42 matches no port, so connecting gives an empty handle. An empty handle has the name "" and
// the key 0, and every call on it does nothing and logs nothing.
TEST_F(midi_manager_t, unknown_keys_and_empty_handles_are_neutral_and_silent) {
    auto m = make();
    recording_listener_t listener;
    md_endpoint_ptr in = mdm_connect_input_endpoint(m, 42, &listener);
    EXPECT_FALSE(in);
    EXPECT_EQ(mdm_endpoint_name(in), "");
    EXPECT_EQ(mdm_endpoint_key(in), 0);
    EXPECT_FALSE(mdm_get_output_endpoint(m, 42));

    md_endpoint_ptr none;
    const md_message_t msg = message({0x90, 60, 1});
    mdm_send_message_to_endpoint(m, none, &msg);
    mdm_send_all_notes_off(m, none);
    mdm_disconnect_input_endpoint(m, none);
    mdm_release_output_endpoint(m, none);
    EXPECT_TRUE(ports->sent().empty());
    EXPECT_EQ(log.text(), "");
}

TEST_F(midi_manager_t, virtual_port_requests_change_neither_list) {
    ports->plug_input("In:1", 0x100);
    auto m = make();
    // Virtual endpoints appear in neither list and cannot be fetched by md_virtual_output_key.
    mdm_create_virtual_endpoint(m, "Veltrano App MIDI Out Port", md_virtual_output_key, false);
    mdm_create_virtual_endpoint(m, "Veltrano App MIDI In Port", md_virtual_input_key, true);
    EXPECT_EQ(mdm_input_endpoint_keys(m), (std::vector<int32_t>{md_name_key("In:1")}));
    EXPECT_TRUE(mdm_output_endpoint_keys(m).empty());
    EXPECT_FALSE(mdm_get_output_endpoint(m, md_virtual_output_key));
    mdm_delete_virtual_endpoint(m, "Veltrano App MIDI Out Port", false);
    mdm_delete_virtual_endpoint(m, "Veltrano App MIDI In Port", true);
    EXPECT_EQ(mdm_input_endpoint_keys(m).size(), 1u);
}

// Each feed offers three bytes. The manager keeps the number of bytes its table gives for the
// status and drops the whole event when the length is -1, as for data bytes used as status, 0xF0,
// 0xF4 and 0xF5.
TEST_F(midi_manager_t, input_delivers_short_messages_by_the_status_length_table) {
    ports->plug_input("Keys:1", 0x300);
    auto m = make();
    recording_listener_t listener;
    md_endpoint_ptr in = mdm_connect_input_endpoint(m, md_name_key("Keys:1"), &listener);
    ASSERT_TRUE(in);
    EXPECT_EQ(ports->open_input_count(), 1u);

    struct case_t {
        uint8_t status;
        int length;  // -1: not delivered
    };
    // For example, 0xC0 has length 2, so {0xC0, 0x11, 0x22} arrives as {0xC0, 0x11}.
    const case_t cases[] = {
        {0x00, -1}, {0x45, -1}, {0x7F, -1}, {0x80, 3}, {0x9F, 3}, {0xA0, 3}, {0xBF, 3}, {0xC0, 2},
        {0xD5, 2},  {0xE0, 3},  {0xEF, 3},  {0xF0, -1}, {0xF1, 2}, {0xF2, 3}, {0xF3, 2}, {0xF4, -1},
        {0xF5, -1}, {0xF6, 1},  {0xF7, 1},  {0xF8, 1},  {0xFA, 1}, {0xFE, 1}, {0xFF, 1},
    };
    // The time goes up before each feed, so each delivery can be matched to its own timestamp.
    uint64_t time = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const size_t before = listener.received().size();
        ports->feed(0x300, {c.status, 0x11, 0x22}, ++time);
        const auto got = listener.received();
        if (c.length < 0) {
            EXPECT_EQ(got.size(), before);
            continue;
        }
        ASSERT_EQ(got.size(), before + 1);
        const bytes_t full = {c.status, 0x11, 0x22};
        EXPECT_EQ(got.back(), bytes_t(full.begin(), full.begin() + c.length));
        EXPECT_EQ(listener.times().back(), time);
    }
}


// 0x90 alone has length 3 and is padded with zeros, the four bytes after 0xC1 are cut to two, and
// an empty feed delivers nothing.
TEST_F(midi_manager_t, a_short_feed_is_padded_and_a_long_one_cut_to_the_status_length) {
    ports->plug_input("Keys:1", 0x300);
    auto m = make();
    recording_listener_t listener;
    md_endpoint_ptr in = mdm_connect_input_endpoint(m, md_name_key("Keys:1"), &listener);
    ports->feed(0x300, {0x90}, 1);
    ports->feed(0x300, {0xC1, 5, 6, 7}, 2);
    ports->feed(0x300, {}, 3);
    EXPECT_EQ(listener.received(), (std::vector<bytes_t>{{0x90, 0, 0}, {0xC1, 5}}));
}

TEST_F(midi_manager_t, disconnect_closes_the_input_and_empties_the_handle) {
    ports->plug_input("Keys:1", 0x300);
    auto m = make();
    recording_listener_t listener;
    md_endpoint_ptr in = mdm_connect_input_endpoint(m, md_name_key("Keys:1"), &listener);
    ASSERT_TRUE(in);
    EXPECT_EQ(mdm_endpoint_name(in), "Keys:1");
    ports->feed(0x300, {0x90, 1, 2}, 1);

    // A rescan that no longer lists the port leaves the input open: the
    // subscriber decides.
    ports->unplug_input(0x300);
    gui.run_posted();
    EXPECT_TRUE(mdm_input_endpoint_keys(m).empty());
    EXPECT_EQ(ports->open_input_count(), 1u);

    // Disconnect takes the handle by reference and empties it. The later feed returns false
    // because no input is open, and the listener still holds only the first message.
    mdm_disconnect_input_endpoint(m, in);
    EXPECT_FALSE(in);
    EXPECT_EQ(ports->open_input_count(), 0u);
    EXPECT_FALSE(ports->feed(0x300, {0x90, 3, 4}, 2));
    EXPECT_EQ(listener.received().size(), 1u);
    EXPECT_EQ(log.text(), "");
}

// Dropping the last copy of a connected handle closes its input as a disconnect would.
TEST_F(midi_manager_t, a_handle_dropped_without_disconnect_closes_its_input) {
    ports->plug_input("Keys:1", 0x300);
    auto m = make();
    recording_listener_t listener;
    {
        md_endpoint_ptr in = mdm_connect_input_endpoint(m, md_name_key("Keys:1"), &listener);
        EXPECT_EQ(ports->open_input_count(), 1u);
    }
    EXPECT_EQ(ports->open_input_count(), 0u);
}

// Even when the open fails, connect returns a named handle and logs the error text. A later
// disconnect of that handle logs one snd_seq_close line.
TEST_F(midi_manager_t, an_input_that_does_not_open_is_logged_and_still_named) {
    ports->plug_input("Keys:1", 0x300);
    ports->fail_input_open(0x300, -5);
    auto m = make();
    recording_listener_t listener;
    md_endpoint_ptr in = mdm_connect_input_endpoint(m, md_name_key("Keys:1"), &listener);
    ASSERT_TRUE(in);
    EXPECT_EQ(mdm_endpoint_name(in), "Keys:1");
    EXPECT_EQ(log.count("mdm_connect_input_endpoint, snd_seq_connect_from(): fake error -5"), 1u) << log.text();
    EXPECT_FALSE(ports->feed(0x300, {0x90, 1, 2}, 1));

    mdm_disconnect_input_endpoint(m, in);
    EXPECT_FALSE(in);
    EXPECT_EQ(log.count("mdm_disconnect_input_endpoint, snd_seq_close(): "), 1u) << log.text();
}

// A message of at most three bytes goes as a short event padded with zeros, so 0xF8 becomes F8 00
// 00. Four bytes or more go as a long event, unchanged, up to 256. The port is opened on the first
// send and reused after that.
TEST_F(midi_manager_t, up_to_three_bytes_go_as_a_short_message_more_as_a_long_one) {
    ports->plug_output("Synth:Out", 0x1601);
    auto m = make();
    md_endpoint_ptr out = mdm_get_output_endpoint(m, md_name_key("Synth:Out"));
    ASSERT_TRUE(out);
    EXPECT_EQ(ports->open_output_count(), 0u);  // getting an endpoint opens nothing

    const md_message_t one = message({0xF8});
    const md_message_t three = message({0x90, 60, 100});
    const md_message_t four = message({0xF0, 0x7E, 0x01, 0xF7});
    bytes_t big(256, 0x11);
    big.front() = 0xF0;
    big.back() = 0xF7;
    const md_message_t full = message(big);
    for (const md_message_t* msg : {&one, &three, &four, &full}) mdm_send_message_to_endpoint(m, out, msg);

    const auto sent = ports->sent();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_FALSE(sent[0].is_long);
    EXPECT_EQ(sent[0].bytes, (bytes_t{0xF8, 0, 0}));
    EXPECT_FALSE(sent[1].is_long);
    EXPECT_EQ(sent[1].bytes, (bytes_t{0x90, 60, 100}));
    EXPECT_TRUE(sent[2].is_long);
    EXPECT_EQ(sent[2].bytes, (bytes_t{0xF0, 0x7E, 0x01, 0xF7}));
    EXPECT_TRUE(sent[3].is_long);
    EXPECT_EQ(sent[3].bytes, big);
    for (const auto& s : sent) EXPECT_EQ(s.device, 0x1601u);
    EXPECT_EQ(ports->output_opens(), 1u);
    EXPECT_EQ(log.text(), "");
}

// A length of 0, a negative length, or one over 256 is refused with one log line each. A null
// message is refused without a line, so five calls give four lines.
TEST_F(midi_manager_t, a_length_outside_the_message_is_refused_with_a_log_line) {
    ports->plug_output("Synth:Out", 0x1601);
    auto m = make();
    md_endpoint_ptr out = mdm_get_output_endpoint(m, md_name_key("Synth:Out"));
    for (int16_t length : {int16_t{0}, int16_t{-1}, int16_t{257}, int16_t{32767}}) {
        md_message_t msg = message({0x90, 1, 2});
        msg.length = length;
        mdm_send_message_to_endpoint(m, out, &msg);
    }
    mdm_send_message_to_endpoint(m, out, nullptr);
    EXPECT_TRUE(ports->sent().empty());
    EXPECT_EQ(log.count("mdm_send_message_to_endpoint, invalid message length"), 4u) << log.text();
}

// Thirty-two short control changes: index i % 16 gives the channel, and controller 123 goes to all
// sixteen channels before controller 120 does.
TEST_F(midi_manager_t, all_notes_off_is_controls_123_then_120_on_every_channel) {
    ports->plug_output("Synth:Out", 0x1601);
    auto m = make();
    md_endpoint_ptr out = mdm_get_output_endpoint(m, md_name_key("Synth:Out"));
    mdm_send_all_notes_off(m, out);
    const auto sent = ports->sent();
    ASSERT_EQ(sent.size(), 32u);
    for (size_t i = 0; i < 32; ++i) {
        const uint8_t channel = static_cast<uint8_t>(i % 16);
        const uint8_t controller = i < 16 ? 123 : 120;
        EXPECT_FALSE(sent[i].is_long);
        EXPECT_EQ(sent[i].bytes, (bytes_t{static_cast<uint8_t>(0xB0 | channel), controller, 0})) << i;
    }
}

// Error -16 on open drops the message with no log line. Setting the failure to 0 lets the next
// send open the port and go out.
TEST_F(midi_manager_t, an_output_that_does_not_open_drops_the_message_silently) {
    ports->plug_output("Synth:Out", 0x1601);
    ports->fail_output_open(0x1601, -16);
    auto m = make();
    md_endpoint_ptr out = mdm_get_output_endpoint(m, md_name_key("Synth:Out"));
    const md_message_t msg = message({0x90, 60, 100});
    mdm_send_message_to_endpoint(m, out, &msg);
    EXPECT_TRUE(ports->sent().empty());
    EXPECT_EQ(log.text(), "");

    ports->fail_output_open(0x1601, 0);
    mdm_send_message_to_endpoint(m, out, &msg);
    EXPECT_EQ(ports->sent().size(), 1u);
}

// With the send failing, each send opens the port, fails, logs and closes it, so nothing stays
// open. Short and sysex failures log distinct texts. The count of three opens is the two failed
// sends plus the one that succeeds and stays open.
TEST_F(midi_manager_t, a_failed_send_is_logged_and_the_next_send_opens_afresh) {
    ports->plug_output("Synth:Out", 0x1601);
    auto m = make();
    md_endpoint_ptr out = mdm_get_output_endpoint(m, md_name_key("Synth:Out"));
    const md_message_t short_msg = message({0x90, 60, 100});
    const md_message_t long_msg = message({0xF0, 1, 2, 0xF7});

    ports->fail_send(0x1601, -5);
    mdm_send_message_to_endpoint(m, out, &short_msg);
    EXPECT_EQ(ports->open_output_count(), 0u);
    mdm_send_message_to_endpoint(m, out, &long_msg);
    EXPECT_EQ(log.count("mdm_send_message_to_endpoint, snd_seq_event_output_direct(): fake error -5"), 1u) << log.text();
    EXPECT_EQ(log.count("mdm_send_message_to_endpoint, snd_seq_event_output_direct() (sysex): fake error -5"), 1u) << log.text();

    ports->fail_send(0x1601, 0);
    mdm_send_message_to_endpoint(m, out, &short_msg);
    EXPECT_EQ(ports->sent().size(), 1u);
    EXPECT_EQ(ports->output_opens(), 3u);
    EXPECT_EQ(ports->open_output_count(), 1u);
}

// With exclusive outputs, every thread's handle must share the manager's single open port. The
// channel nibble encodes the thread, and the index is data1 | data2 << 7, which fits the values up
// to 249.
TEST_F(midi_manager_t, sends_from_many_threads_all_go_out_in_order_per_thread) {
    ports->set_exclusive_outputs(true);  // a second open of the port would fail
    ports->plug_output("Synth:Out", 0x1601);
    auto m = make();
    constexpr int threads = 4;
    constexpr int per_thread = 250;
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            // Each thread its own handle, as the receiver's threads have.
            md_endpoint_ptr out = mdm_get_output_endpoint(m, md_name_key("Synth:Out"));
            for (int i = 0; i < per_thread; ++i) {
                const md_message_t msg = message({static_cast<uint8_t>(0x90 | t), static_cast<uint8_t>(i & 0x7F),
                                                  static_cast<uint8_t>(i >> 7)});
                mdm_send_message_to_endpoint(m, out, &msg);
                if (i % 50 == 0) {
                    const md_message_t sysex = message({0xF0, static_cast<uint8_t>(t), 0x00, 0xF7});
                    mdm_send_message_to_endpoint(m, out, &sysex);
                }
            }
        });
    }
    for (auto& s : senders) s.join();

    const auto sent = ports->sent();
    // Each thread adds a sysex when i % 50 == 0, at i = 0, 50, 100, 150 and 200, so the total is 4
    // * (250 + 5) = 1020.
    ASSERT_EQ(sent.size(), static_cast<size_t>(threads * (per_thread + per_thread / 50)));
    std::vector<int> next(threads, 0);
    for (const auto& s : sent) {
        // Sysex messages carry no index, so only the short ones are checked for per-thread order.
        if (s.is_long) continue;
        const int t = s.bytes[0] & 0x0F;
        const int i = s.bytes[1] | (s.bytes[2] << 7);
        EXPECT_EQ(i, next[t]) << "thread " << t;
        next[t] = i + 1;
    }
    EXPECT_EQ(next, std::vector<int>(threads, per_thread));
    EXPECT_EQ(ports->output_opens(), 1u);
}

TEST_F(midi_manager_t, subscribers_hear_after_every_rescan_by_timer_or_port_change) {
    ports->plug_input("Keys:1", 0x300);
    auto m = make();
    // The manager sets its rescan timer to 5000 ms.
    EXPECT_DOUBLE_EQ(gui.interval_ms(), 5000.0);
    counting_subscriber_t a, b;
    mdm_subscribe_endpoint_list_change(m, &a);
    mdm_subscribe_endpoint_list_change(m, &b);

    // Nothing changed, and still every tick tells everyone.
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(gui.tick());
        EXPECT_EQ(a.count, i);
        EXPECT_EQ(b.count, i);
    }

    // A port change rescans on the GUI thread, never on the port layer's.
    std::vector<int32_t> seen;
    a.on_change = [&] { seen = mdm_output_endpoint_keys(m); };
    ports->plug_output("Synth:Out", 0x1601);
    EXPECT_EQ(a.count, 3);
    EXPECT_TRUE(mdm_output_endpoint_keys(m).empty());
    // The plug only posted a rescan, so the list stays empty until run_posted. Inside its notice
    // the subscriber already sees the new list.
    EXPECT_EQ(gui.run_posted(), 1u);
    EXPECT_EQ(a.count, 4);
    EXPECT_EQ(b.count, 4);
    EXPECT_EQ(seen, (std::vector<int32_t>{md_name_key("Synth:Out")}));

    // A burst of changes before the GUI thread runs is one rescan that sees
    // all of them.
    ports->plug_output("Drums:Out", 0x1701);
    ports->unplug_input(0x300);
    ports->announce();
    EXPECT_EQ(gui.run_posted(), 1u);
    EXPECT_EQ(a.count, 5);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_TRUE(mdm_input_endpoint_keys(m).empty());

    // Unsubscribing succeeds once, and a second attempt returns false.
    EXPECT_TRUE(mdm_unsubscribe_endpoint_list_change(m, &a));
    EXPECT_FALSE(mdm_unsubscribe_endpoint_list_change(m, &a));
    gui.tick();
    EXPECT_EQ(a.count, 5);
    EXPECT_EQ(b.count, 6);
}

// A subscriber removes itself inside its own notice, and the second tick no longer reaches it.
TEST_F(midi_manager_t, a_subscriber_may_unsubscribe_itself_while_being_told) {
    auto m = make();
    counting_subscriber_t a;
    a.on_change = [&] { EXPECT_TRUE(mdm_unsubscribe_endpoint_list_change(m, &a)); };
    mdm_subscribe_endpoint_list_change(m, &a);
    gui.tick();
    gui.tick();
    EXPECT_EQ(a.count, 1);
}

// The rescan closes the open output when its port is gone, and the old handle's sends are dropped
// from then on.
TEST_F(midi_manager_t, an_output_whose_port_went_away_is_closed_by_the_rescan) {
    ports->plug_output("Synth:Out", 0x1601);
    auto m = make();
    md_endpoint_ptr out = mdm_get_output_endpoint(m, md_name_key("Synth:Out"));
    const md_message_t msg = message({0x90, 60, 100});
    mdm_send_message_to_endpoint(m, out, &msg);
    EXPECT_EQ(ports->open_output_count(), 1u);

    ports->unplug_output(0x1601);
    gui.run_posted();
    EXPECT_EQ(ports->open_output_count(), 0u);
    mdm_send_message_to_endpoint(m, out, &msg);  // the port is gone: dropped
    EXPECT_EQ(ports->sent().size(), 1u);

    // Back under another address: a fresh handle reaches it.
    ports->plug_output("Synth:Out", 0x1801);
    gui.run_posted();
    md_endpoint_ptr again = mdm_get_output_endpoint(m, md_name_key("Synth:Out"));
    mdm_send_message_to_endpoint(m, again, &msg);
    ASSERT_EQ(ports->sent().size(), 2u);
    EXPECT_EQ(ports->sent()[1].device, 0x1801u);
}

// Each lookup returns a distinct copy. A rescan leaves an old copy's device_index as it was, while
// a new lookup sees the new address.
TEST_F(midi_manager_t, handles_are_private_copies_that_rescans_leave_alone) {
    ports->plug_output("Synth:Out", 0x1601);
    auto m = make();
    md_endpoint_ptr first = mdm_get_output_endpoint(m, md_name_key("Synth:Out"));
    md_endpoint_ptr second = mdm_get_output_endpoint(m, md_name_key("Synth:Out"));
    EXPECT_NE(first, second);
    ports->unplug_output(0x1601);
    ports->plug_output("Synth:Out", 0x1901);
    gui.run_posted();
    EXPECT_EQ(first->device_index, 0x1601u);
    EXPECT_EQ(mdm_get_output_endpoint(m, md_name_key("Synth:Out"))->device_index, 0x1901u);
}

// The announce posts a rescan. After the manager is gone, its timer has stopped and the posted
// task still runs, but it tells no subscriber. A later announce posts nothing.
TEST_F(midi_manager_t, a_manager_that_is_gone_stops_its_timer_and_ignores_late_notices) {
    auto m = make();
    counting_subscriber_t a;
    mdm_subscribe_endpoint_list_change(m, &a);
    ports->announce();
    EXPECT_TRUE(gui.timer_running());
    m.reset();
    EXPECT_FALSE(gui.timer_running());
    EXPECT_EQ(gui.run_posted(), 1u);
    ports->announce();
    EXPECT_EQ(gui.posted(), 0u);
    EXPECT_EQ(a.count, 0);
}

// Skipped when /dev/snd/seq exists. With no sequencer, the lists and lookups are empty, and the
// log holds exactly one line even after a timer tick.
TEST(midi_manager_alsa, without_a_sequencer_the_lists_are_empty_and_everything_is_safe) {
    if (access("/dev/snd/seq", F_OK) == 0) GTEST_SKIP() << "this machine has an ALSA sequencer";
    test::captured_log_t log;
    fake_gui_t gui;
    auto m = mdm_create(alsa_seq_midi_ports_create(), gui.hooks());
    EXPECT_TRUE(mdm_input_endpoint_keys(m).empty());
    EXPECT_TRUE(mdm_output_endpoint_keys(m).empty());
    recording_listener_t listener;
    EXPECT_FALSE(mdm_connect_input_endpoint(m, md_name_key("Midi Through:Midi Through Port-0"), &listener));
    EXPECT_FALSE(mdm_get_output_endpoint(m, 1));
    gui.tick();
    const std::string text = log.text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("no ALSA sequencer"), std::string::npos) << text;
}

// With no sequencer, both opens return nonzero and leave their pointers empty, and the error code
// still has a text.
TEST(midi_manager_alsa, ports_without_a_sequencer_refuse_to_open) {
    if (access("/dev/snd/seq", F_OK) == 0) GTEST_SKIP() << "this machine has an ALSA sequencer";
    test::captured_log_t log;
    auto ports = alsa_seq_midi_ports_create();
    ports->watch_changes([] {});
    std::unique_ptr<midi_output_it> out;
    std::unique_ptr<midi_input_it> in;
    EXPECT_NE(ports->open_output(0x0E00, out), 0);
    EXPECT_NE(ports->open_input(0x0E00, nullptr, in), 0);
    EXPECT_FALSE(out);
    EXPECT_FALSE(in);
    EXPECT_FALSE(ports->error_text(-19).empty());
}

}  // namespace
