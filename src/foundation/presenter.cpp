/*
 * Keeps the installed presenter in one shared pointer; while it is empty, presenter() falls back
 * to a static presenter that prints boxes to standard error and answers questions with their
 * default.
 */
#include "foundation/presenter.h"

#include <cstdio>

namespace shared {
namespace {

class stderr_presenter_t final : public presenter_it {
public:
    void show_message(const std::string& title, const std::string& text, message_kind_e) override {
        fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
    }
    answer_e ask_yes_no(const std::string& title, const std::string& text, answer_e default_answer) override {
        fprintf(stderr, "%s%s%s [answered %s]\n", title.c_str(), title.empty() ? "" : ": ", text.c_str(),
                default_answer == answer_e::yes ? "Yes" : "No");
        return default_answer;
    }
};

stderr_presenter_t g_stderr_presenter;
std::shared_ptr<presenter_it> g_presenter;

}  // namespace

presenter_it& presenter() { return g_presenter ? *g_presenter : g_stderr_presenter; }

std::shared_ptr<presenter_it> set_presenter(std::shared_ptr<presenter_it> p) {
    // After the swap `p` holds the old presenter, so the caller gets it back, empty when none was
    // installed.
    std::swap(g_presenter, p);
    return p;
}

}  // namespace shared
