// The weather relay (tests/service/weather_relay.py) for one test or one
// benchmark case: a network with a named profile's delay, jitter, cap,
// stalls and datagram loss between the program and the local test service.
// Started by the constructor on free loopback ports, stopped by the
// destructor.
//
//   test::weather_relay_t relay({.profile = "wifi", .seed = 7,
//                                .legs = {{"tx", "tcp", service.host(), service.port()}}});
//   ASSERT_TRUE(relay.running()) << relay.error_text();
//   ... point the client at 127.0.0.1:relay.port("tx") ...
//   relay.command({{"cmd", "stall"}, {"ms", 300}});
//
// The streaming server's address a login or a discovery hands out is the
// service's state ("connection_info", "sessions"): `sender_info` and
// `receiver_info` give the values that send each role through a leg.
// Not thread-safe: one thread drives it.
#pragma once

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/json_line_child.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace test {

struct weather_leg_t {
    std::string name;
    std::string proto;  // "tcp" or "udp"
    std::string target_host;
    int target_port = 0;
};

struct weather_relay_options_t {
    std::string profile = "lan";
    int seed = 1;
    std::vector<weather_leg_t> legs;
    std::chrono::milliseconds start_limit = test::server_start_limit;
};

class weather_relay_t {
public:
    explicit weather_relay_t(const weather_relay_options_t& options) {
        const std::string script = std::string(test::source_dir()) + "/tests/service/weather_relay.py";
        std::vector<std::string> argv = {"/usr/bin/python3", script, "--profile", options.profile, "--seed",
                                         std::to_string(options.seed)};
        for (const weather_leg_t& l : options.legs)
            argv.insert(argv.end(), {"--leg", l.name + ":" + l.proto + ":" + l.target_host + ":" +
                                                  std::to_string(l.target_port)});
        const nlohmann::json ready =
            child_.start(argv, dir_.file("relay.stderr"), options.start_limit, "the weather relay");
        if (ready.is_null()) return;
        for (const auto& [name, port] : ready["legs"].items()) ports_[name] = port.get<int>();
        profile_ = ready["profile"];
    }
    ~weather_relay_t() { stop(); }
    weather_relay_t(const weather_relay_t&) = delete;
    weather_relay_t& operator=(const weather_relay_t&) = delete;

    bool running() const { return child_.started() && !ports_.empty(); }
    // The port a leg listens on (0: no such leg).
    int port(const std::string& leg) const {
        const auto it = ports_.find(leg);
        return it == ports_.end() ? 0 : it->second;
    }
    // The profile's numbers, by the table's column names.
    const nlohmann::json& profile() const { return profile_; }
    std::string error_text() const {
        std::ifstream in(dir_.file("relay.stderr"));
        std::stringstream s;
        s << in.rdbuf();
        return child_.error() + "\n" + s.str();
    }

    // One command (see weather_relay.py); its "result", or null on failure
    // with the reason in error_text().
    nlohmann::json command(nlohmann::json message, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        if (!running()) return nullptr;
        return child_.command(std::move(message), limit);
    }
    // Starts the profile's schedule; its start on the steady clock (the
    // relay's clock is CLOCK_MONOTONIC too), or nothing on failure.
    std::optional<std::chrono::steady_clock::time_point> start() {
        const nlohmann::json at = command({{"cmd", "start"}});
        if (!at.is_number()) return std::nullopt;
        return std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(at.get<double>())));
    }

    // The service state that sends a transmitter's stream through `leg`
    // ("connection_info" of its login reply).
    nlohmann::json sender_info(const std::string& leg) const {
        return {{"proto", "wss"}, {"host", "127.0.0.1:" + std::to_string(port(leg))}, {"ws_root", "connections/p2s/"}};
    }
    // The entry of the service's "sessions" that sends a receiver of the
    // session through `leg`, and its talkback voice through the datagram
    // leg `voice_leg` when given.
    nlohmann::json receiver_info(const std::string& leg, const std::string& voice_leg = {}) const {
        nlohmann::json s = {{"host", "127.0.0.1:" + std::to_string(port(leg))}};
        if (!voice_leg.empty()) s["talkback"] = {{"tb_h3_port", port(voice_leg)}};
        return s;
    }

    void stop() { child_.stop(); }

private:
    temp_dir_t dir_;
    json_line_child_t child_;
    std::map<std::string, int> ports_;
    nlohmann::json profile_;
};

}  // namespace test
