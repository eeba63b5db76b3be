#include "webview/web_view.h"

namespace {

std::string& stored_app_id() {
    static std::string id;
    return id;
}

}  // namespace

void web_view_t::set_app_id(const std::string& app_id) { stored_app_id() = app_id; }

const std::string& web_view_t::app_id() { return stored_app_id(); }
