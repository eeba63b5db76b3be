// The mixer on a private PipeWire session: its output on a null sink and its
// input on a null source, both playing, and each node destroyed in the
// daemon while in use. The mixer lets the device go as if "None" had been
// chosen (with the talkback or listenback device on it), tells the page so,
// keeps no dead device in its settings, and takes a node that comes back
// only once it is chosen again.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/frontend/frontend_fixture.h"
#include "mixer_fakes.h"
#include "support/pipewire_session.h"

namespace {

using namespace mixer_test;

// One side of the mixer and the session node it plays on.
struct side_t {
    const char* what;
    bool input;
    const char* node;          // node.name
    const char* description;   // node.description
    const char* media_class;
    std::shared_ptr<ad_cx_t> channels_mixer_t::*device;
    std::shared_ptr<ad_cx_t> channels_mixer_t::*side_device;  // talkback or listenback
    const char* device_key;
    const char* side_device_key;
    const char* status_text;
};

const side_t sides[] = {
    {"output on the sink", false, "veltrano_mixer_sink", "Veltrano Mixer Sink", "Audio/Sink",
     &channels_mixer_t::output_device, &channels_mixer_t::listenback_device, "output_device", "listenback_device",
     "status_output_text_audio"},
    {"input on the source", true, "veltrano_mixer_source", "Veltrano Mixer Source", "Audio/Source/Virtual",
     &channels_mixer_t::input_device, &channels_mixer_t::talkback_device, "input_device", "talkback_device",
     "status_input_text_audio"},
};

std::vector<std::string> create_node(const side_t& s) {
    return {"pw-cli", "create-node", "adapter",
            std::string("{ factory.name=support.null-audio-sink node.name=") + s.node + " node.description=\"" +
                s.description + "\" media.class=" + s.media_class + " object.linger=true audio.position=[FL FR] }"};
}

std::string listed_name(const side_t& s) { return std::string("PipeWire: ") + s.description; }

// A private PipeWire session, the front-end over it (with no driver on the
// driver side), and a mixer whose GUI work runs on this thread in `settle`
// and `pump`.
class mixer_pipewire : public frontend_test::frontend_managers_t {
protected:
    void SetUp() override {
        session.emplace();
        ASSERT_TRUE(session->ok()) << session->error() << "\n" << session->log_text();
        for (auto& [k, v] : session->env()) session_env.push_back(std::make_unique<test::scoped_env_t>(k.c_str(), v));
        asio::adm_env_t e;
        e.registry = std::make_shared<fake_driver_registry_t>();
        e.loop = gui.access();
        asio_adm = asio::adm_create(std::move(e));
        wasapi_adm = wasapi::adm_create(ae_create_pipewire_endpoints(), gui.access());
        make_front_end();
        if (HasFatalFailure()) return;
        gui_fake.queue = true;
        mixer = std::make_unique<channels_mixer_t>(tr, rc, adm);
        mixer->set_gui(&gui_fake);
        mixer->set_talkback_timer(std::make_unique<fake_timer_t>());
        wire(*mixer, tr, rc);
        mixer->add_tr_channels(2);
        mixer->add_rc_channels(2, 1);
    }
    void TearDown() override {
        if (mixer) mixer->stop_audio();
        mixer.reset();
        frontend_managers_t::TearDown();
    }

    // The device the manager lists for `s`, null when none.
    std::shared_ptr<ad_cx_t> listed(const side_t& s) {
        for (auto& d : adm_held_devices(adm, s.input))
            if (ad_instance_uid(d) == s.node) return d;
        return {};
    }
    // The mixer's device of the side, and its talkback or listenback device.
    const ad_cx_t* device_of(const side_t& s) { return (mixer.get()->*s.device).get(); }
    const ad_cx_t* side_device_of(const side_t& s) { return (mixer.get()->*s.side_device).get(); }
    // The id the mixer's device menu of `s` shows for its node, 0 when none.
    int32_t menu_id(const side_t& s) {
        for (const auto& e : mixer->make_device_list_json(s.input))
            if (e["element_name"] == listed_name(s)) return e["element_value"].get<int32_t>();
        return 0;
    }
    // Runs the GUI loop and the mixer's GUI work until `done` holds (bounded).
    bool pump(const std::function<bool()>& done) {
        return gui.run_until([&] {
            gui_fake.drain();
            return done();
        }, test::server_start_limit);
    }
    // Runs what the device layer posted to the GUI loop and what the mixer
    // handed on to the GUI thread, until neither has more.
    void settle() { mixer_test::settle(gui, gui_fake); }
    // The side's callback gets `more` further blocks.
    bool blocks_flow(const side_t& s, int more) {
        counting_callback_t& c = s.input ? tr.callback : rc.callback;
        const int from = c.blocks;
        return pump([&] { return c.blocks >= from + more; });
    }
    bool has_text(const std::string& text) {
        return std::find(gui_fake.texts.begin(), gui_fake.texts.end(), text) != gui_fake.texts.end();
    }

    std::optional<test::pipewire_session_t> session;
    std::vector<std::unique_ptr<test::scoped_env_t>> session_env;
    fake_tr_t tr;
    fake_rc_t rc;
    fake_gui_t gui_fake;
    std::unique_ptr<channels_mixer_t> mixer;
};

TEST_F(mixer_pipewire, a_destroyed_node_in_use_is_let_go_and_taken_again_only_when_chosen) {
    // Each node is made once the one before is listed.
    for (const side_t& s : sides) {
        ASSERT_EQ(session->run(create_node(s)), 0) << session->log_text();
        ASSERT_TRUE(pump([&] { return listed(s) && menu_id(s) != 0; })) << s.what << "\n" << log.text();
    }
    const side_t& out = sides[0];
    const side_t& in = sides[1];
    mixer->set_output_device(menu_id(out));
    mixer->set_listenback_device(menu_id(out), -2, -2);
    mixer->set_input_device(menu_id(in));
    mixer->set_talkback_device(menu_id(in), 0);
    settle();
    for (const side_t& s : sides) {
        SCOPED_TRACE(s.what);
        ASSERT_EQ(device_of(s), listed(s).get());
        ASSERT_EQ(side_device_of(s), listed(s).get());
        ASSERT_TRUE(blocks_flow(s, 10)) << log.text();
    }
    tr.streaming = true;

    // The sink goes first, then the source; each removal is followed to its
    // end before the next.
    for (size_t k = 0; k < std::size(sides); ++k) {
        const side_t& s = sides[k];
        SCOPED_TRACE(s.what);
        const std::shared_ptr<ad_cx_t> handle = mixer.get()->*s.device;
        ASSERT_TRUE(handle);
        gui_fake.texts.clear();
        ASSERT_EQ(session->run({"pw-cli", "destroy", s.node}), 0) << session->log_text();
        // The back-end lets go of the node's device and posts the list notice
        // to the mixer in one step on the GUI loop; the mixer's answer waits
        // in the fake GUI's queue until `settle`.
        ASSERT_TRUE(pump([&] { return handle->wasapi_device.expired(); })) << log.text();
        settle();

        EXPECT_EQ(device_of(s), nullptr);
        EXPECT_EQ(side_device_of(s), nullptr);
        EXPECT_EQ(mixer->get_device_name(s.input), "None");
        EXPECT_TRUE(has_text(std::string(s.status_text) + "=None"))
            << ::testing::PrintToString(gui_fake.texts);
        // Only the input going stops the stream.
        EXPECT_EQ(tr.streaming, !s.input);
        EXPECT_EQ(log.count("called on an invalid device"), 0u) << log.text();
        // The settings name the devices of the sides still on their nodes,
        // and those sides play on.
        nlohmann::json settings;
        mixer->write_settings(settings);
        for (size_t j = 0; j < std::size(sides); ++j) {
            for (const char* key : {sides[j].device_key, sides[j].side_device_key})
                EXPECT_EQ(settings.contains(key), j > k) << key << " in " << settings.dump();
            if (j > k) {
                EXPECT_TRUE(blocks_flow(sides[j], 10)) << sides[j].what << "\n" << log.text();
            }
        }
    }

    // The nodes come back under their names: listed again once the notice
    // has reached the mixer, selected only when chosen.
    for (const side_t& s : sides) {
        SCOPED_TRACE(s.what);
        const int lists_before = gui_fake.device_lists[s.input ? 0 : 1];
        ASSERT_EQ(session->run(create_node(s)), 0) << session->log_text();
        ASSERT_TRUE(pump([&] { return gui_fake.device_lists[s.input ? 0 : 1] > lists_before && menu_id(s) != 0; }))
            << log.text();
        settle();
        EXPECT_EQ(device_of(s), nullptr);
        EXPECT_EQ(side_device_of(s), nullptr);
        EXPECT_EQ(mixer->get_device_name(s.input), "None");

        const int32_t id = menu_id(s);
        if (s.input)
            mixer->set_input_device(id);
        else
            mixer->set_output_device(id);
        settle();
        ASSERT_NE(device_of(s), nullptr);
        EXPECT_EQ(device_of(s), listed(s).get());
        EXPECT_EQ(mixer->get_device_name(s.input), listed_name(s));
        EXPECT_TRUE(has_text(std::string(s.status_text) + "=" + listed_name(s)))
            << ::testing::PrintToString(gui_fake.texts);
        EXPECT_TRUE(blocks_flow(s, 10)) << log.text();
    }
    EXPECT_EQ(log.count("called on an invalid device"), 0u) << log.text();
}

}  // namespace
