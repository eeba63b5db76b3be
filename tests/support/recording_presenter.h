// A presenter that records what would have been shown and answers
// questions from a script (default: No).
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "foundation/presenter.h"

namespace test {

class recording_presenter_t : public shared::presenter_it {
public:
    struct shown_t {
        std::string title;
        std::string text;
        shared::message_kind_e kind;
    };

    void show_message(const std::string& title, const std::string& text, shared::message_kind_e kind) override {
        shown.push_back({title, text, kind});
    }
    shared::answer_e ask_yes_no(const std::string& title, const std::string& text, shared::answer_e) override {
        shown.push_back({title, text, shared::message_kind_e::question});
        if (answers.empty()) return shared::answer_e::no;
        const shared::answer_e a = answers.front();
        answers.pop_front();
        return a;
    }

    std::vector<shown_t> shown;
    std::deque<shared::answer_e> answers;
};

// Installs a recording presenter for the life of the object.
class scoped_presenter_t {
public:
    scoped_presenter_t() : p(std::make_shared<recording_presenter_t>()) { prev_ = shared::set_presenter(p); }
    ~scoped_presenter_t() { shared::set_presenter(prev_); }
    std::shared_ptr<recording_presenter_t> p;

private:
    std::shared_ptr<shared::presenter_it> prev_;
};

}  // namespace test
