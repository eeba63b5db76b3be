// What the service clients ask of the configuration: the coordinator's
// addresses, the login path, this machine's identifier and the additional
// server. `config_t` implements it; the clients hold it by reference.
//
// Threads: every operation only reads and may be called from any thread.
// Failures: none; each returns a new text.
#pragma once

#include <string>

class auth_config_it {
public:
    virtual ~auth_config_it() = default;
    // The base address followed by "/coord/login/".
    virtual std::string login_url() const = 0;
    // The base address followed by "/coord/agents/".
    virtual std::string agents_url() const = 0;
    // Twelve lower-case hex digits, the same for the life of the process.
    virtual std::string machine_id() const = 0;
    // The "additional_server" of the configuration (empty by default).
    virtual std::string additional_server() const = 0;
    // "/coord/login/" alone, appended by the clients to a session link's base.
    virtual std::string login_path() const = 0;
};
