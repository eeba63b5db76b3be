// The HTTP/3 client against an independent server: Debian's gtlsserver (the
// ngtcp2 example server on GnuTLS), which serves files and takes no datagrams.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <uv.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "h3_client_fixture.h"
#include "h3_peer.h"
#include "support/loopback_port.h"
#include "support/child_process.h"

namespace {

TEST(h3_interop_test, gtlsserver_answers_a_file_200_a_missing_file_404_and_takes_no_datagrams) {
    ASSERT_TRUE(std::filesystem::exists("/usr/sbin/gtlsserver")) << "package ngtcp2-server (scripts/install-deps.sh)";
    // Our peer makes the throw-away CA and certificate (and trusts the CA);
    // gtlsserver serves with the same certificate.
    test::h3_peer_t certificates;
    ASSERT_TRUE(certificates.running()) << certificates.error_text();
    const std::filesystem::path htdocs = certificates.folder() / "htdocs";
    std::filesystem::create_directories(htdocs);
    test::write_file((htdocs / "hello.txt").string(), "hello over http/3\n");
    const std::string port = std::to_string(test::unused_loopback_port(SOCK_DGRAM));
    test::child_spec_t spec;
    spec.argv = {"/usr/sbin/gtlsserver", "-q", "-d", htdocs.string(), "127.0.0.1", port,
                 (certificates.folder() / "server.key").string(), (certificates.folder() / "server.pem").string()};
    spec.stderr_path = (certificates.folder() / "gtlsserver.stderr").string();
    test::child_process_t server(spec);
    ASSERT_TRUE(server.started());

    // The server binds its port a moment after it starts: the queries wait
    // until the system lists the port as bound (or the server ends). The
    // bound only ends a hung run.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!test::loopback_udp_port_bound(std::stoi(port)) && !server.ended()) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "gtlsserver never bound port " << port;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(server.ended()) << "gtlsserver ended";

    kf_http3::kf_uv_runner_t runner("h3_interop_uv", false);
    struct row_t {
        const char* path;
        int libuv_err;
        int http_status;
    };
    const row_t rows[] = {
        {"/hello.txt", UV_ENOTSUP, 200},  // answered, but the server announces no datagrams
        {"/missing.txt", 0, 404},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        test::recording_h3_sink_t sink;
        test::query_waiter_t waiter;
        auto config = test::h3_config("localhost", port);
        auto client = kf_http3_make_client(config, &sink, &runner);
        client->get_query_async(waiter.callback(), test::h3_url(config, row.path), {});
        ASSERT_TRUE(waiter.wait());
        const kf_http3_query_result_t result = waiter.result();
        EXPECT_EQ(result.libuv_err, row.libuv_err) << result.reason;
        EXPECT_EQ(result.http_status, row.http_status);
    }
}

}  // namespace
