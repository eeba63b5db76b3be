// A file dialog presenter for tests: it shows nothing, records every
// request, and answers from a script. With the script empty it holds the
// last dialog open (`held`) until the test answers it.
// scoped_file_dialogs_t installs one for its own life.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "desktop/file_dialog.h"

class fake_file_dialog_presenter_t final : public shared::file_dialog_presenter_it {
public:
    void show(const shared::file_dialog_request_t& request, void* owner,
              std::function<void(const shared::file_dialog_answer_t&)> done) override {
        requests.push_back(request);
        owners.push_back(owner);
        if (answers.empty()) {
            held = std::move(done);
            return;
        }
        const shared::file_dialog_answer_t a = answers.front();
        answers.pop_front();
        done(a);
    }
    // An accepted answer with one path.
    static shared::file_dialog_answer_t accept(std::string path) {
        shared::file_dialog_answer_t a;
        a.result = shared::file_dialog_result_e::accepted;
        a.paths.push_back(std::move(path));
        return a;
    }
    static shared::file_dialog_answer_t cancel() { return {}; }

    std::vector<shared::file_dialog_request_t> requests;
    std::vector<void*> owners;
    std::deque<shared::file_dialog_answer_t> answers;
    std::function<void(const shared::file_dialog_answer_t&)> held;
};

class scoped_file_dialogs_t {
public:
    scoped_file_dialogs_t() : p(std::make_shared<fake_file_dialog_presenter_t>()) {
        previous_ = shared::set_file_dialog_presenter(p);
    }
    ~scoped_file_dialogs_t() { shared::set_file_dialog_presenter(previous_); }
    scoped_file_dialogs_t(const scoped_file_dialogs_t&) = delete;
    scoped_file_dialogs_t& operator=(const scoped_file_dialogs_t&) = delete;

    std::shared_ptr<fake_file_dialog_presenter_t> p;

private:
    std::shared_ptr<shared::file_dialog_presenter_it> previous_;
};
