// The HTTP/3 client against an independent server: Debian's gtlsserver (the
// ngtcp2 example server on GnuTLS), which serves files and takes no datagrams.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <uv.h>

#include <filesystem>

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
        kf_http3_query_result_t result{UV_ECONNREFUSED, 0, ""};
        // The server binds its port soon after it starts: a refused port is
        // asked again.
        for (int attempt = 0; attempt < 100 && result.libuv_err == UV_ECONNREFUSED; ++attempt) {
            test::recording_h3_sink_t sink;
            test::query_waiter_t waiter;
            auto config = test::h3_config("localhost", port);
            auto client = kf_http3_make_client(config, &sink, &runner);
            client->get_query_async(waiter.callback(), test::h3_url(config, row.path), {});
            ASSERT_TRUE(waiter.wait());
            result = waiter.result();
            if (result.libuv_err == UV_ECONNREFUSED) {
                ASSERT_FALSE(server.ended()) << "gtlsserver ended";
            }
        }
        EXPECT_EQ(result.libuv_err, row.libuv_err) << result.reason;
        EXPECT_EQ(result.http_status, row.http_status);
    }
}

}  // namespace
