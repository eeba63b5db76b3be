// The program's configuration, read once from "config.json".
//
// `config_t::read_from_file` runs once on the GUI thread before any other
// thread exists; `main` copies the result into the process-wide instance
// (`app_config()`), which every component only reads afterwards.
//
// Failures: the reader never fails towards its caller. A broken file is
// reported on the standard error stream and through the presenter's message
// box ("Config read error!"), and the reader returns what it had read so far;
// so is a "config.json" that is not a regular file of at most
// `settings_file_max_bytes` (file_helpers.h), which keeps the defaults.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/auth_config.h"

// The application identifier: it names the application's folder inside the
// user's application-data folder.
inline constexpr const char* app_identifier = "com.kestrelfolk.veltrano";

// The service host used when the configuration names none.
inline constexpr const char* default_service_host = "app.veltrano.net";

// `config_t` keeps its "additional_server" setting in a field of the same
// name as the interface operation, which one class cannot hold both of; this
// layer answers the operation through a hook that `config_t` implements.
class config_auth_base_t : public auth_config_it {
public:
    std::string additional_server() const final { return additional_server_text(); }

protected:
    virtual std::string additional_server_text() const = 0;
};

class config_t : public config_auth_base_t {
public:
    config_t() = default;
    virtual ~config_t() = default;
    config_t(const config_t&) = default;
    config_t& operator=(const config_t&) = default;

    // Reads "config.json" from the application folder of `app_id`, creating
    // that folder and its "Logs" folder when missing.
    static config_t read_from_file(const std::string& app_id);
    // Reads a configuration text as the file reader does; `path` only names
    // the file in the error report. An empty text gives the defaults.
    static config_t read_from_text(const std::string& app_id, const std::string& text, const std::string& path);

    std::string host = default_service_host;
    int32_t port = 443;
    bool use_https = true;
    bool always_keep_signed_in = true;
    std::string additional_server;
    bool sync = false;
    bool expose_latency_to_daw = false;
    double midi_latency = 0.1;
    bool gather_telemetry = true;
    bool mtc_daw_out = false;
    bool mtc_averaging = false;
    bool video_player_loop_button = false;
    bool asio_enum_device_validation = true;
    bool audio_clock_drift_compensation = false;
    std::string lgr_file_folder;
    uint32_t lgr_area = 0xffffffffu;
    std::string lgr_file;
    int32_t lgr_lod = 1;
    std::string app_id;

    // The service addresses below and the `auth_config_it` operations only
    // read fields: any thread, once `main` has filled the instance.

    // "https" when `use_https`, else "http"; "://" and `host`; then ":" and
    // the port unless it is the scheme's default (443, 80).
    std::string base_url() const;
    // A listener's link to a session: `base_url()` (so the port only when it
    // is not the scheme's default), "/sessions/?sess_id=",
    // `shared::session_link_digest` of the two parts, "#" and the fragment
    // (the output's identifier).
    std::string session_link(const std::string& user_part, const std::string& session_part,
                             const std::string& fragment) const;

    std::string login_url() const override;
    std::string agents_url() const override;
    std::string machine_id() const override;
    std::string login_path() const override;

protected:
    std::string additional_server_text() const override;
};

// The process-wide configuration: defaults until `main` overwrites it.
config_t& app_config();

// The application folder ("<user application data>/<app_id>/") and its log
// folder ("<application folder>Logs/"); both end in "/". Not created here.
std::string app_data_folder(const std::string& app_id);
std::string app_log_folder(const std::string& app_id);
