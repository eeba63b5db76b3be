// File dialogs on a scripted presenter: what is asked for, and what the
// callback gets for each answer.
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/file_dialog.h"
#include "support/captured_log.h"
#include "support/temp_dir.h"
#include "foundation/ui_event_loop.h"

namespace {

using shared::file_dialog_action_e;
using shared::file_dialog_answer_t;
using shared::file_dialog_options_t;
using shared::file_dialog_request_t;
using shared::file_dialog_result_e;

// Records each request and answers it at once with the next scripted
// answer; without one it keeps the dialog open until `answer_held`.
class scripted_file_dialogs_t : public shared::file_dialog_presenter_it {
public:
    // Records the request and owner before deciding anything, so the test sees every show; with no
    // scripted answer left, the callback is stored rather than called, modelling a dialog still
    // open on screen.
    void show(const file_dialog_request_t& request, void* owner,
              std::function<void(const file_dialog_answer_t&)> done) override {
        requests.push_back(request);
        owners.push_back(owner);
        if (answers.empty()) {
            held = std::move(done);
            return;
        }
        // Takes answers from the front so that consecutive shows consume them in the order they
        // were queued.
        const file_dialog_answer_t a = answers.front();
        answers.erase(answers.begin());
        done(a);
    }
    // Moves the callback out and clears held before calling it, so held is empty afterwards
    // instead of being in a moved-from state whose contents are unspecified.
    void answer_held(const file_dialog_answer_t& a) {
        auto done = std::move(held);
        held = nullptr;
        done(a);
    }

    std::vector<file_dialog_request_t> requests;
    std::vector<void*> owners;
    std::vector<file_dialog_answer_t> answers;
    std::function<void(const file_dialog_answer_t&)> held;
};

// Each callback increments calls and overwrites ok and paths, so after several dialogs only the
// last answer remains visible.
struct outcome_t {
    int calls = 0;
    bool ok = false;
    std::vector<std::string> paths;
};

class file_dialog : public ::testing::Test {
protected:
    void SetUp() override {
        evl::get_ui_event_loop();
        // Installs the scripted presenter in place of the current one; the returned presenter is
        // put back in TearDown so that later tests see the earlier one.
        presenter_ = std::make_shared<scripted_file_dialogs_t>();
        previous_ = shared::set_file_dialog_presenter(presenter_);
    }
    void TearDown() override { shared::set_file_dialog_presenter(previous_); }

    // Runs the GUI loop until nothing is left to do.
    static void pump() {
        // Passing FALSE keeps g_main_context_iteration from blocking, and it returns false once
        // nothing was dispatched; the 1000 cap ends the loop if some source keeps firing.
        for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
        }
    }

    shared::file_dialog_callback_t recorder() {
        // Captures this, so the callback must not run after the fixture is gone.
        return [this](bool ok, const std::vector<std::string>& paths) {
            ++outcome_.calls;
            outcome_.ok = ok;
            outcome_.paths = paths;
        };
    }

    // Shows a dialog answered with `a` and returns its request.
    file_dialog_request_t run(const file_dialog_options_t& options, bool open, const file_dialog_answer_t& a) {
        // The answer is queued before the show, because the presenter answers immediately only
        // when an answer is waiting; otherwise it would hold the callback and the outcome would
        // stay untouched after pump.
        presenter_->answers.push_back(a);
        auto cx = shared::file_dialog_show_int(recorder(), options, nullptr, open);
        EXPECT_TRUE(cx);
        // Pumping is needed because the presenter is only reached from the loop after the show
        // call has returned.
        pump();
        EXPECT_FALSE(presenter_->requests.empty());
        // Falls back to a default request when nothing was shown, so the test goes on after the
        // failed expectation instead of reading back() of an empty vector.
        return presenter_->requests.empty() ? file_dialog_request_t{} : presenter_->requests.back();
    }

    static file_dialog_answer_t accepted(std::vector<std::string> paths) {
        return {file_dialog_result_e::accepted, std::move(paths), 0};
    }

    std::shared_ptr<scripted_file_dialogs_t> presenter_;
    std::shared_ptr<shared::file_dialog_presenter_it> previous_;
    outcome_t outcome_;
};

// Two file types: the extensions of each are joined into "*.wav;*.aif", and the first extension of
// the first type becomes the default extension.
const file_dialog_options_t audio_options{
    "Open Audio File", "", false, false, {{"Audio Files", {"wav", "aif"}}, {"Other", {"mp3"}}}};

TEST_F(file_dialog, cancel_calls_back_false_without_paths) {
    run(audio_options, true, {file_dialog_result_e::cancelled, {}, 0});
    EXPECT_EQ(outcome_.calls, 1);
    EXPECT_FALSE(outcome_.ok);
    EXPECT_TRUE(outcome_.paths.empty());
}

TEST_F(file_dialog, open_dialog_asks_with_patterns_and_returns_paths_in_order) {
    const file_dialog_request_t r = run(audio_options, true, accepted({"/music/a.wav"}));
    EXPECT_EQ(r.action, file_dialog_action_e::open);
    EXPECT_EQ(r.title, "Open Audio File");
    EXPECT_FALSE(r.multi_select);
    ASSERT_EQ(r.filters.size(), 2u);
    EXPECT_EQ(r.filters[0].name, "Audio Files");
    EXPECT_EQ(r.filters[0].pattern, "*.wav;*.aif");
    EXPECT_EQ(r.filters[1].pattern, "*.mp3");
    EXPECT_EQ(r.default_extension, "wav");
    EXPECT_EQ(outcome_.paths, (std::vector<std::string>{"/music/a.wav"}));
    EXPECT_TRUE(outcome_.ok);

    // Multi-select is passed through as is, and every path, including one with a space and a
    // non-ASCII letter, comes back in the order given.
    file_dialog_options_t multi = audio_options;
    multi.multi_select = true;
    const std::vector<std::string> three{"/m/c.wav", "/m/a.wav", "/m/b é.wav"};
    EXPECT_TRUE(run(multi, true, accepted(three)).multi_select);
    EXPECT_EQ(outcome_.paths, three);
    EXPECT_EQ(outcome_.calls, 2);
}

TEST_F(file_dialog, folder_picking_ignores_file_types) {
    // Picking folders changes the action to select_folder and discards multi-select, the filters
    // and the default extension, even though all of them were set.
    file_dialog_options_t o = audio_options;
    o.pick_folders = true;
    o.multi_select = true;
    const file_dialog_request_t r = run(o, true, accepted({"/home/user/Music"}));
    EXPECT_EQ(r.action, file_dialog_action_e::select_folder);
    EXPECT_FALSE(r.multi_select);
    EXPECT_TRUE(r.filters.empty());
    EXPECT_TRUE(r.default_extension.empty());
    EXPECT_EQ(outcome_.paths, (std::vector<std::string>{"/home/user/Music"}));
}

TEST_F(file_dialog, save_appends_the_first_extension_to_a_bare_name) {
    const file_dialog_options_t o{"Save Settings File", "", false, false, {{"Setting Files", {"json"}}}};
    struct case_t {
        std::string chosen;
        std::string expected;
    };
    // A name without an extension gains ".json", while any existing extension is kept as it is;
    // the dot in the folder "/s.d" does not count, and a name that starts with a dot, ".hidden",
    // counts as bare.
    const case_t cases[] = {{"/s/mine", "/s/mine.json"},
                            {"/s/mine.json", "/s/mine.json"},
                            {"/s/mine.txt", "/s/mine.txt"},
                            {"/s.d/.hidden", "/s.d/.hidden.json"}};
    for (const case_t& c : cases) {
        const file_dialog_request_t r = run(o, false, accepted({c.chosen}));
        EXPECT_EQ(r.action, file_dialog_action_e::save);
        EXPECT_EQ(outcome_.paths, (std::vector<std::string>{c.expected})) << c.chosen;
    }
    // No type at all: nothing to append, every file offered for a type
    // without extensions.
    const file_dialog_request_t r =
        run(file_dialog_options_t{"", "", false, false, {{"Any", {}}}}, false, accepted({"/s/plain"}));
    EXPECT_EQ(r.filters[0].pattern, "*");
    EXPECT_EQ(outcome_.paths, (std::vector<std::string>{"/s/plain"}));
}

// A missing default folder whose parent exists is created and passed on as the request's folder;
// one under a missing parent cannot be created, so the request gets an empty folder and two lines
// are logged.
TEST_F(file_dialog, a_missing_default_folder_is_made_and_an_impossible_one_is_logged) {
    test::temp_dir_t dir;
    const std::string made = (dir.path() / "media").string();
    file_dialog_options_t o = audio_options;
    o.default_folder = made;
    EXPECT_EQ(run(o, true, accepted({})).folder, made);
    EXPECT_TRUE(std::filesystem::is_directory(made));

    test::captured_log_t log;
    o.default_folder = (dir.path() / "no" / "such").string();
    EXPECT_EQ(run(o, true, {file_dialog_result_e::cancelled, {}, 0}).folder, "");
    EXPECT_EQ(outcome_.calls, 2);  // the dialog still opened
    const std::string text = log.text();
    EXPECT_NE(text.find("Failed to create directory: " + o.default_folder + ", mkdir error: No such file or directory"), std::string::npos)
        << text;
    EXPECT_NE(text.find("open_file_dialog.win32, stat of the default folder failed: No such file or directory ignoring for now"),
              std::string::npos)
        << text;
}

TEST_F(file_dialog, shows_only_after_the_caller_returned_and_never_once_dropped) {
    presenter_->answers.push_back(accepted({"/a"}));
    // The show call only queues the dialog: no request exists until pump, and the owner pointer
    // reaches the presenter unchanged.
    auto cx = shared::open_file_dialog_show(recorder(), audio_options, reinterpret_cast<void*>(0x1234));
    ASSERT_TRUE(cx);
    EXPECT_TRUE(presenter_->requests.empty());
    pump();
    ASSERT_EQ(presenter_->owners.size(), 1u);
    EXPECT_EQ(presenter_->owners[0], reinterpret_cast<void*>(0x1234));

    // Dropped at once: no dialog, no call.
    shared::save_file_dialog_show(recorder(), audio_options, nullptr).reset();
    pump();
    EXPECT_EQ(presenter_->requests.size(), 1u);
    EXPECT_EQ(outcome_.calls, 1);
}

TEST_F(file_dialog, a_shown_dialog_keeps_its_context_until_answered) {
    auto cx = shared::open_file_dialog_show(recorder(), audio_options, nullptr);
    pump();
    ASSERT_TRUE(presenter_->held);
    // The presenter's stored callback keeps the context alive after the caller's pointer is reset;
    // calling it with an answer releases the last reference.
    std::weak_ptr<shared::file_dialog_cx_t> weak = cx;
    cx.reset();
    EXPECT_FALSE(weak.expired());
    presenter_->answer_held(accepted({"/late.wav"}));
    EXPECT_EQ(outcome_.calls, 1);
    EXPECT_EQ(outcome_.paths, (std::vector<std::string>{"/late.wav"}));
    EXPECT_TRUE(weak.expired());
}

TEST_F(file_dialog, failures_are_logged_with_the_system_texts) {
    test::captured_log_t log;
    // A failed dialog never calls back; it only logs.
    run(audio_options, true, {file_dialog_result_e::failed, {}, 19});
    EXPECT_EQ(outcome_.calls, 0);

    // An item without a local path is skipped.
    run(audio_options, true, {file_dialog_result_e::accepted, {"/a.wav", "", "/c.wav"}, 2});
    EXPECT_EQ(outcome_.paths, (std::vector<std::string>{"/a.wav", "/c.wav"}));

    // A saved item without a path: (true, no paths); no item at all: false.
    run(audio_options, false, {file_dialog_result_e::accepted, {""}, 2});
    EXPECT_TRUE(outcome_.ok);
    EXPECT_TRUE(outcome_.paths.empty());
    run(audio_options, false, accepted({}));
    EXPECT_FALSE(outcome_.ok);
    // The count is 3, not 4, because the failed run made no call.
    EXPECT_EQ(outcome_.calls, 3);

    const std::string text = log.text();
    for (const char* line : {"open_file_dialog.win32, gtk_native_dialog_show failed: No such device",
                             "open_file_dialog.win32, g_file_get_path failed: No such file or directory for index: 1",
                             "open_file_dialog.win32, g_file_get_path failed: No such file or directory\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

}  // namespace
