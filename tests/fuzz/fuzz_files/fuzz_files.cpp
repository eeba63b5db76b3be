// The files the program reads back: the configuration, the transmitter's and
// the receiver's session files, the saved login, the window settings file and
// the waveform cache files. The first byte picks the kind; the rest is the
// file's content.
//
// Each kind goes through the program's own reader. Where the reader takes a
// path, the bytes are written to a file in a temporary home made once (HOME
// and the XDG folders point there). The processors the settings apply to are
// the real ones, with the service, the devices and MIDI stood in; they are
// made once and keep their state from input to input, as the program keeps
// it from file to file. What a reader must hold to is checked here and
// aborts the run when broken: a file it rejects changes nothing it held and
// is reported, a file it wrote reads back.
#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "devices/midi/midi_device_manager.h"
#include "foundation/config.h"
#include "foundation/presenter.h"
#include "foundation/text.h"
#include "foundation/ui_event_loop.h"
#include "fuzz/fuzz_support.h"
#include "mixer/channels_mixer.h"
#include "platform/alsa_seq/fake_midi_ports.h"
#include "platform/shm/fake_shared_segment.h"
#include "receiver/receiver_processor.h"
#include "support/fake_timer_clock.h"
#include "transmitter/saved_login.h"
#include "transmitter/tr_settings_file.h"
#include "transmitter/transmitter_processor.h"
#include "views/wv_cache.h"
#include "views/wv_data.h"

namespace {

using nlohmann::json;

enum class kind_e : uint8_t {
    config = 0,
    tr_session = 1,
    saved_login = 2,
    rc_session = 3,
    window_settings = 4,
    waveform_cache = 5,
    count = 6,
};

// A broken promise of a reader: reported and the run ends as a crash would.
[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "fuzz_files: %s\n", what);
    std::abort();
}

// Counts the message boxes instead of showing them.
class counting_presenter_t : public shared::presenter_it {
public:
    void show_message(const std::string&, const std::string&, shared::message_kind_e) override { ++shown; }
    shared::answer_e ask_yes_no(const std::string&, const std::string&, shared::answer_e answer) override {
        return answer;
    }
    int shown = 0;
};

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the GUI work the processors queued, as the program's loop would.
void drain_gui() {
    evl::get_ui_event_loop();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// MIDI ports that run their changes at once on the calling thread.
md_manager_ptr make_midi_manager() {
    mdm_gui_hooks_t hooks;
    hooks.post = [](std::function<void()> work) { work(); };
    return mdm_create(std::make_shared<fake_midi_ports_t>(), std::move(hooks));
}

struct world_t {
    std::filesystem::path home;
    std::shared_ptr<counting_presenter_t> presenter = std::make_shared<counting_presenter_t>();
    shm::fake_shared_segments_t segments;
    config_t config = [] {
        // Nothing leaves the machine: the service is a closed loopback port.
        config_t c;
        c.host = "127.0.0.1";
        c.port = 9;
        return c;
    }();
    std::unique_ptr<transmitter_processor_t> transmitter;
    std::unique_ptr<receiver_processor_t> receiver;
    std::unique_ptr<channels_mixer_t> mixer;

    std::string file(const std::string& name) const { return (home / name).string(); }

    explicit world_t(std::filesystem::path h) : home(std::move(h)) {
        shared::set_presenter(presenter);
        drain_gui();  // the GUI loop belongs to this thread
        tr_session_setup_t t;
        t.config = &config;
        t.settings_path = file("tr-session");
        t.clock = std::make_shared<evl_test::fake_timer_clock_t>();
        t.registry_opener = segments.opener();
        t.registry_name = "tb-tr";
        t.login = [](const std::string&, const std::string&, const std::string&,
                     std::function<void(const con_info_t&)>) {};  // never answered
        t.server_list = [](std::function<void(const server_list_t&)>) {};
        t.start_http = false;
        t.midi_manager = make_midi_manager();
        transmitter = std::make_unique<transmitter_processor_t>(std::move(t));
        rc_session_setup_t r;
        r.config = &config;
        r.settings_path = file("rc-session");
        r.registry_opener = segments.opener();
        r.registry_name = "tb-rc";
        r.midi_manager = make_midi_manager();
        r.start_http = false;
        receiver = std::make_unique<receiver_processor_t>(std::move(r));
        mixer = std::make_unique<channels_mixer_t>(*transmitter, *receiver, nullptr);
        drain_gui();
    }
};

// Made once and kept across inputs; released at exit before the libraries'
// own statics, in the order the program releases them.
world_t* world = nullptr;

void release_world() {
    if (world == nullptr) return;
    world->mixer->stop_audio();
    world->mixer.reset();
    world->receiver.reset();
    world->transmitter.reset();
    drain_gui();
    shared::set_presenter(nullptr);
    const std::filesystem::path home = world->home;
    delete world;
    world = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
}

// A JSON object as the settings readers take it (no comments); null when the
// text is none.
bool is_json_object(const std::string& text) {
    const json j = json::parse(text, nullptr, false, false);
    return !j.is_discarded() && j.is_object();
}

void fuzz_config(const std::string& text) {
    const int before = world->presenter->shown;
    const config_t c = config_t::read_from_text(app_identifier, text, world->file("config.json"));
    // A text that is not JSON is reported to the user.
    if (!text.empty() && json::parse(text, nullptr, false).is_discarded() && world->presenter->shown == before)
        broken("config.json that is not JSON went unreported");
    (void)c.base_url();
    (void)c.login_url();
    (void)c.session_link("user", "session", "output");
}

void fuzz_tr_session(const std::string& text) {
    const std::string path = world->file("tr-session-read");
    write_file(path, text);
    const std::optional<tr_settings_t> s = read_tr_settings_file(path);
    if (!s) return;
    if (s->credentials) (void)unscramble_saved_password(s->credentials->password);
    // What was read is written back at exit; that file must read again.
    const std::string again = world->file("tr-session-written");
    if (!write_tr_settings_file(again, *s)) broken("the transmitter session file could not be written");
    if (!read_tr_settings_file(again)) broken("a written transmitter session file does not read back");
}

void fuzz_saved_login(const std::string& stored) {
    const std::string plain = unscramble_saved_password(stored);
    if (!stored.empty() && static_cast<unsigned char>(stored[0]) <= 6) {
        // The stored form must survive a round trip: the same key gives it back.
        if (scramble_saved_password(plain, static_cast<unsigned char>(stored[0])) != stored)
            broken("a saved password does not scramble back to its stored form");
    }
    // The file keeps the stored form in base64.
    (void)unscramble_saved_password(shared::base64_decode(stored));
}

void fuzz_rc_session(const std::string& text) {
    receiver_processor_t& rc = *world->receiver;
    const std::string& path = rc.settings_file();
    // A known state first, from a file the receiver itself would write.
    write_file(path, R"({"session_list": [["Held", "https://127.0.0.1:9/sessions/?sess_id=held"]],)"
                     R"( "user_id": "held-id", "user_name": "Held Name"})");
    rc.load_settings();
    const auto held = rc.recent_sessions();
    const std::string held_id = rc.get_user_id(), held_name = rc.user_name();
    write_file(path, text);
    rc.load_settings();
    if (!is_json_object(text) &&
        (rc.recent_sessions() != held || rc.get_user_id() != held_id || rc.user_name() != held_name))
        broken("a receiver session file that is no object changed what was held");
    // One that cannot be used is kept aside whole before the next save
    // writes over it; the copy goes again so that the next input's is ".bad"
    // too and copies do not pile up.
    const std::string kept = path + ".bad";
    if (!is_json_object(text) && (rc.take_settings_file_notice().empty() || read_file(kept) != text))
        broken("a receiver session file that is no object was not kept aside whole");
    std::remove(kept.c_str());
    (void)rc.recent_session_names();
    rc.save_settings();
    drain_gui();
}

// The controller reads the window settings file in parts, each on its own, a
// part that throws being logged and the next still read.
void fuzz_window_settings(const std::string& text) {
    // A known state first: a file without a channel list adds a channel to
    // those held, which over many inputs would pile up.
    world->mixer->read_settings(json{{"tr_channels_list", json::array({json{{"channel_label", "Held"}}})}});
    json settings;
    try {
        settings = json::parse(text);
    } catch (const std::exception&) {
        return;  // the whole file is refused before any part reads it
    }
    if (!settings.is_object()) return;
    auto part = [](auto&& read) {
        try {
            read();
        } catch (const std::exception&) {
        }
    };
    part([&] { world->mixer->read_settings(settings); });
    part([&] { world->transmitter->read_settings(settings); });
    part([&] { world->receiver->read_settings(settings); });
    drain_gui();
    // What was read is what the next exit writes.
    json out = json::object();
    world->receiver->write_settings(out);
    world->transmitter->write_settings(out);
    world->mixer->write_settings(out);
    (void)out.dump(4, ' ', false, json::error_handler_t::replace);
}

void fuzz_waveform_cache(const std::string& bytes) {
    const std::filesystem::path path = world->home / "cache" / "media_1_2_3.kfwd";
    write_file(path.string(), bytes);
    auto data = std::make_shared<wv_data_t>(world->file("media.wav"), 20.0);
    if (!wv_load_data_from_cache(*data, path, 1'800'000'000)) {
        if (std::filesystem::exists(path)) broken("a rejected waveform cache file was kept");
        if (data->size() != 0) broken("a rejected waveform cache file left points");
        return;
    }
    // What the views read: around the start, the middle, past the end and
    // before it, in widths up to a screen's.
    std::vector<int8_t> mins(4096), maxs(4096);
    const double seconds = static_cast<double>(data->size()) / 20.0;
    for (const double t : {0.0, seconds / 2, seconds, seconds + 10.0, -5.0, 1e300, -1e300})
        for (const int32_t width : {1, 7, 640, 4096}) {
            data->slice(mins.data(), maxs.data(), t, width);
            data->tail(mins.data(), maxs.data(), width, width / 3);
        }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::log_everything_nowhere();
    std::string tmpl = (std::filesystem::temp_directory_path() / "fuzz_files-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) broken("no temporary folder");
    const std::filesystem::path home(tmpl);
    std::filesystem::create_directories(home / "cache");
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    world = new world_t(home);
    std::atexit(release_world);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (static_cast<kind_e>(data[0] % static_cast<uint8_t>(kind_e::count))) {
        case kind_e::config: fuzz_config(text); break;
        case kind_e::tr_session: fuzz_tr_session(text); break;
        case kind_e::saved_login: fuzz_saved_login(text); break;
        case kind_e::rc_session: fuzz_rc_session(text); break;
        case kind_e::window_settings: fuzz_window_settings(text); break;
        case kind_e::waveform_cache: fuzz_waveform_cache(text); break;
        case kind_e::count: break;
    }
    return 0;
}
