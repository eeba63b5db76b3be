// What the benchmarks of the sending road share: a peer for a TLS WebSocket
// client on loopback that answers one upgrade per connection and then reads
// and discards everything, so the client's queue drains as fast as the
// socket allows. It runs in a child process, so the CPU time measured in
// the benchmark's process is the sender's alone.
//
// Given a frame, the peer instead sends that frame again and again after
// the upgrade, as fast as the connection takes it, until the client goes
// (the receiving road's benchmarks).
//
// The constructor makes a throw-away self-signed certificate, points
// SSL_CERT_FILE at it (the client verifies the peer against it), listens on
// 127.0.0.1 and forks; `port()` is 0 when any step failed. The destructor
// ends the child and removes the certificate.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/ws_upgrade_answer.h"

namespace bench {

class draining_peer_t {
public:
    explicit draining_peer_t(std::vector<char> push = {}) : push_(std::move(push)) {
        dir_ = std::filesystem::temp_directory_path() / ("veltrano_bench_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        const std::string cmd = "cd '" + dir_.string() +
                                "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                                "-keyout key.pem -out cert.pem -days 1 -subj /CN=127.0.0.1 "
                                "-addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) return;
        setenv("SSL_CERT_FILE", (dir_ / "cert.pem").c_str(), 1);

        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener_, 4) != 0) return;
        socklen_t len = sizeof addr;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        child_ = fork();
        if (child_ == 0) {
            prctl(PR_SET_NAME, "draining_peer");  // tells it apart in profiles
            serve();
            _exit(0);
        }
        close(listener_);
    }
    ~draining_peer_t() {
        if (child_ > 0) {
            kill(child_, SIGTERM);
            waitpid(child_, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    int port() const { return child_ > 0 ? port_ : 0; }

private:
    void serve() {
        signal(SIGPIPE, SIG_IGN);  // a client that goes ends a connection, not the peer
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(ctx, (dir_ / "cert.pem").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx, (dir_ / "key.pem").c_str(), SSL_FILETYPE_PEM);
        for (;;) {
            // One connection at a time: each benchmark ends its client
            // before the next one connects.
            const int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1 && test::answer_ws_upgrade(ssl)) {
                if (!push_.empty()) {
                    while (SSL_write(ssl, push_.data(), int(push_.size())) > 0) {
                    }
                } else {
                    std::vector<char> buf(1 << 16);
                    while (SSL_read(ssl, buf.data(), int(buf.size())) > 0) {
                    }
                }
            }
            SSL_free(ssl);
            close(fd);
        }
    }

    std::vector<char> push_;
    std::filesystem::path dir_;
    int listener_ = -1;
    int port_ = 0;
    pid_t child_ = -1;
};

}  // namespace bench
