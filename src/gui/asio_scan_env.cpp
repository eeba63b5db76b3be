// The device scan's environment in the program: the mixer's device manager
// and the default GLib main context.
#include <glib.h>

#include "devices/frontend/audio_devices.h"
#include "gui/asio_scan.h"

const std::set<std::string>& asio_scan_exclusion_set() {
    static const std::set<std::string> names = {"ASIO: Realtek ASIO"};
    return names;
}

namespace {

class glib_asio_scan_env_t final : public asio_scan_env_it {
public:
    explicit glib_asio_scan_env_t(std::shared_ptr<adm_cx_t> manager) : manager_(std::move(manager)) {}

    std::vector<scan_device_t> devices(bool input) override {
        std::vector<scan_device_t> out;
        if (!manager_) return out;
        for (const std::shared_ptr<ad_cx_t>& d : adm_devices(manager_, input)) {
            scan_device_t s;
            s.id = ad_device_id(d);
            s.name = ad_name(d);
            s.driver = ad_device_api(d) == ad_api_asio;
            s.handle = d;
            out.push_back(std::move(s));
        }
        return out;
    }

    void query_channels(const scan_device_t& device, bool input) override {
        if (!device.handle) return;
        if (input)
            (void)ad_num_input_channels(device.handle);
        else
            (void)ad_num_output_channels(device.handle);
    }

    void dispatch_pending() override {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

    void wait_one(int32_t timeout_ms) override {
        // A timer of our own ends the wait when nothing else happens.
        // The flag is the call's own: a scan started inside the wait waits
        // with a timer of its own.
        bool fired = false;
        const guint timer = g_timeout_add(static_cast<guint>(timeout_ms > 0 ? timeout_ms : 1), on_timeout, &fired);
        g_main_context_iteration(nullptr, TRUE);
        if (!fired) g_source_remove(timer);
    }

private:
    static gboolean on_timeout(gpointer data) {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
    }

    std::shared_ptr<adm_cx_t> manager_;
};

}  // namespace

std::shared_ptr<asio_scan_env_it> make_asio_scan_env(std::shared_ptr<adm_cx_t> manager) {
    return std::make_shared<glib_asio_scan_env_t>(std::move(manager));
}
