// A helper server of the tests that speaks one JSON object a line on its
// standard input and output (the local test service, the weather relay):
// started, then waited for until it writes {"event": "ready", ...};
// commands carry an "id" and are answered by the line with the same id.
// Ended by closing its input, then SIGTERM, then SIGKILL (end_piped_child).
//
//   json_line_child_t child;
//   nlohmann::json ready = child.start(argv, stderr_path, std::chrono::seconds(15), "the relay");
//   if (ready.is_null()) ... child.error() says why ...
//   nlohmann::json result = child.command({{"cmd", "stats"}});
//
// Not thread-safe: one thread drives it.
#pragma once

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/piped_child.h"

namespace test {

class json_line_child_t {
public:
    json_line_child_t() = default;
    ~json_line_child_t() { stop(); }
    json_line_child_t(const json_line_child_t&) = delete;
    json_line_child_t& operator=(const json_line_child_t&) = delete;

    // Starts `argv` (argv[0] a full path, its standard error into
    // `stderr_path`) and waits up to `limit` for its ready line. Returns that
    // line's object; null when the child could not start, ended or stayed
    // silent (it is then stopped, and error() names `what`). Lines before
    // the ready line are passed over.
    nlohmann::json start(const std::vector<std::string>& argv, const std::string& stderr_path,
                         std::chrono::milliseconds limit, const std::string& what) {
        stop();
        out_buffer_.clear();
        child_ = spawn_piped_child(argv, stderr_path);
        if (child_.pid <= 0) {
            error_ = "cannot start " + (argv.empty() ? std::string() : argv.front());
            return nullptr;
        }
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::optional<std::string> line = read_piped_line(child_, out_buffer_, deadline);
            if (!line) {
                error_ = what + " did not start";
                stop();
                return nullptr;
            }
            nlohmann::json value = nlohmann::json::parse(*line, nullptr, false);
            if (value.is_object() && value.value("event", std::string()) == "ready") return value;
        }
    }

    bool started() const { return child_.pid > 0; }

    // Sends one command and waits for its answer (at most `limit`). Returns
    // the answer's "result"; a failed or missing answer is null and leaves
    // its text in error().
    nlohmann::json command(nlohmann::json message, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        if (!started()) return nullptr;
        const int id = ++command_id_;
        message["id"] = id;
        const std::string line = message.dump() + "\n";
        if (write(child_.stdin_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            error_ = "command channel closed";
            return nullptr;
        }
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::optional<std::string> answer = read_piped_line(child_, out_buffer_, deadline);
            if (!answer) {
                error_ = "no answer to " + message.dump();
                return nullptr;
            }
            nlohmann::json value = nlohmann::json::parse(*answer, nullptr, false);
            if (!value.is_object() || value.value("id", -1) != id) continue;
            if (!value.value("ok", false)) {
                error_ = value.value("error", std::string("failed"));
                return nullptr;
            }
            return value.value("result", nlohmann::json());
        }
    }

    // Ends the child (if it runs) and drops what it wrote and nobody read.
    void stop() {
        end_piped_child(child_);
        if (child_.stdout_fd >= 0) close(child_.stdout_fd);
        child_.stdout_fd = -1;
        out_buffer_.clear();
    }

    const std::string& error() const { return error_; }
    void set_error(std::string text) { error_ = std::move(text); }

private:
    piped_child_t child_;
    std::string out_buffer_;
    std::string error_;
    int command_id_ = 0;
};

}  // namespace test
