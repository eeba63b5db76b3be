// The web view host.
//
// Threads: GUI thread.
#pragma once

#include <string>

class web_view_t {
public:
    // Stores the application identifier, which names the folder where every
    // web view keeps its data (cookies, storage, caches). Call before the
    // first web view is made; later web views use the last value.
    static void set_app_id(const std::string& app_id);
    // The stored identifier; empty until `set_app_id` was called.
    static const std::string& app_id();
};
