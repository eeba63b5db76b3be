// What the entry point relies on of the real processors and mixer.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/temp_dir.h"
#include "foundation/logger.h"
#include "mixer/channels_mixer.h"
#include "receiver/receiver_processor.h"
#include "transmitter/transmitter_processor.h"

namespace {

// Sends the log to a file for the life of the object.
class log_to_file_t {
public:
    log_to_file_t() {
        lgr_.output1 = fopen(dir_.file("log").c_str(), "w");
        lgr_.lod = lgr_lod_dbg;
        lgr_set_current(&lgr_);
    }
    ~log_to_file_t() {
        lgr_set_current(nullptr);
        if (lgr_.output1 != nullptr) fclose(lgr_.output1);
    }
    std::string text() {
        fflush(lgr_.output1);
        return test::read_file(dir_.file("log"));
    }

private:
    test::temp_dir_t dir_;
    lgr_t lgr_;
};

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(channels_mixer, start_and_stop_act_once_per_change_of_state) {
    // The real transmitter session keeps its settings under the user's
    // folders: a folder of the test's own stands in for them.
    test::temp_dir_t home;
    test::scoped_env_t home_env("HOME", home.path().string());
    test::scoped_env_t config_env("XDG_CONFIG_HOME", (home.path() / ".config").string());
    log_to_file_t log;
    transmitter_processor_t tr;
    receiver_processor_t rc;
    channels_mixer_t mixer(tr, rc);
    mixer.stop_audio();  // nothing runs: nothing to stop
    mixer.start_audio();
    mixer.start_audio();  // already running
    mixer.stop_audio();
    mixer.stop_audio();
    const std::string text = log.text();
    EXPECT_EQ(count(text, "======== PLAYBACK STARTED ========"), 1u) << text;
    EXPECT_EQ(count(text, "======== PLAYBACK STOPPED ========"), 1u) << text;
    EXPECT_LT(text.find("STARTED"), text.find("STOPPED"));
}

}  // namespace
