// The transmitter's MIDI input port: choosing it, the page's popup, a port
// that vanishes, and the monitor. Sending on the stream clock is checked end
// to end (transmitter_e2e_test.cpp).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "devices/midi/md_message_text.h"
#include "tr_processor_fixture.h"

namespace {

using json = nlohmann::json;

class tr_midi_input : public ::testing::Test {
protected:
    void SetUp() override {
        p.ports->plug_input("Keys:Port 1", 0x1400);
        p.ports->plug_input("Pads:Port 1", 0x1500);
        p.ports->plug_output("Synth:Out", 0x1601);
    }

    tr_test::processor_env_t p;
    transmitter_processor_t& tp = *p.tp;
    const int32_t keys = md_name_key("Keys:Port 1");
    const int32_t pads = md_name_key("Pads:Port 1");
};

TEST_F(tr_midi_input, the_popup_lists_none_and_every_input_port_by_key) {
    json expected = json::array({{{"element_name", "None"}, {"element_value", 0}}});
    for (int32_t key : mdm_input_endpoint_keys(p.midi))
        expected.push_back({{"element_name", mdm_endpoint_name_from_key(p.midi, key)}, {"element_value", key}});
    ASSERT_EQ(expected.size(), 3u);  // outputs are not offered
    EXPECT_EQ(tp.midi_inputs_json(), expected);
}

TEST_F(tr_midi_input, choosing_a_port_connects_it_and_none_or_an_unknown_key_disconnects) {
    EXPECT_EQ(tp.midi_input_name(), "");
    tp.set_midi_input(keys);
    EXPECT_EQ(tp.midi_input_name(), "Keys:Port 1");
    EXPECT_EQ(tp.midi_input_key(), keys);
    EXPECT_EQ(p.ports->open_input_count(), 1u);

    tp.set_midi_input(pads);  // the previous port closes first
    EXPECT_EQ(tp.midi_input_name(), "Pads:Port 1");
    EXPECT_EQ(p.ports->open_input_count(), 1u);

    tp.set_midi_input(0);
    EXPECT_EQ(tp.midi_input_name(), "");
    EXPECT_EQ(tp.midi_input_key(), 0);
    EXPECT_EQ(p.ports->open_input_count(), 0u);

    tp.set_midi_input(md_name_key("Synth:Out"));  // an output is no input
    EXPECT_EQ(tp.midi_input_name(), "");
    EXPECT_EQ(p.ports->open_input_count(), 0u);
}

TEST_F(tr_midi_input, a_vanished_port_is_let_go_and_the_popups_rebuilt) {
    tp.set_midi_input(keys);
    p.ports->unplug_input(0x1500);  // another port: the choice stays
    EXPECT_EQ(tp.midi_input_key(), keys);
    const int lists = p.gui.midi_lists_changed.load();
    EXPECT_GT(lists, 0);
    EXPECT_TRUE(p.gui.last_midi_list_input.load());

    p.ports->unplug_input(0x1400);
    EXPECT_EQ(tp.midi_input_key(), 0);
    EXPECT_EQ(p.ports->open_input_count(), 0u);
    EXPECT_GT(p.gui.midi_lists_changed.load(), lists);

    // Coming back does not reconnect by itself.
    p.ports->plug_input("Keys:Port 1", 0x1400);
    EXPECT_EQ(tp.midi_input_key(), 0);
}

TEST_F(tr_midi_input, messages_show_in_the_transmitter_monitor_and_without_a_stream_go_nowhere) {
    tp.set_midi_input(keys);
    ASSERT_TRUE(p.ports->feed(0x1400, {0x90, 60, 100}, 5));
    ASSERT_TRUE(p.ports->feed(0x1400, {0x80, 60, 0}, 6));
    const auto lines = p.gui.midi_lines();
    ASSERT_EQ(lines.size(), 2u);
    std::vector<std::string> note_on;
    md_message_t m;
    m.length = 3;
    m.bytes[0] = 0x90;
    m.bytes[1] = 60;
    m.bytes[2] = 100;
    md_message_to_text(m, note_on);
    EXPECT_EQ(lines[0].tab, current_tab_transmit);
    EXPECT_EQ(lines[0].columns, note_on);

    // Without the page attached nothing is shown either.
    tp.detach_gui(&p.gui);
    ASSERT_TRUE(p.ports->feed(0x1400, {0x90, 61, 100}, 7));
    EXPECT_EQ(p.gui.midi_lines().size(), 2u);
}

TEST(tr_midi_input_lifetime, the_processor_leaves_the_manager_with_its_port_closed) {
    auto ports = std::make_shared<fake_midi_ports_t>();
    ports->plug_input("Keys:Port 1", 0x1400);
    // The processor closes its port when it goes, and later rescans of the
    // manager no longer reach it.
    tr_test::session_env_t env;
    const md_manager_ptr midi = tr_test::make_test_midi_manager(ports);
    {
        tr_session_setup_t setup = env.setup();
        setup.midi_manager = midi;
        transmitter_processor_t tp(std::move(setup));
        tp.set_midi_input(md_name_key("Keys:Port 1"));
        EXPECT_EQ(ports->open_input_count(), 1u);
    }
    EXPECT_EQ(ports->open_input_count(), 0u);
    ports->plug_input("Pads:Port 1", 0x1500);  // a rescan with the processor gone
    tr_test::drain_gui();
}

}  // namespace
