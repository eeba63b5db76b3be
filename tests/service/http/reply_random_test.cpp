// Random replies and links: the reply readers and the link parser take
// whatever a peer or the clipboard sends without throwing.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "service/http/auth.h"
#include "service/http/coord_recv.h"
#include "service/http/session_link.h"
#include "support/captured_log.h"
#include "support/test_seed.h"

namespace {

using nlohmann::json;

const char* const field_names[] = {"code",           "message",        "access_token",     "token_expires_at",
                                   "token_expires_in", "connection_info", "update_info",      "host",
                                   "proto",          "ws_root",        "update_available", "update_link",
                                   "update_message", "http_status",    "tracker",          "tb_h3_port",
                                   "onetime",        "distance_meters", "external_ip",     "location",
                                   "update_mandatory"};

json random_value(std::mt19937& rng, int depth) {
    std::uniform_int_distribution<int> kind(0, depth > 2 ? 6 : 8);
    switch (kind(rng)) {
        case 0:
            return nullptr;
        case 1:
            return std::uniform_int_distribution<int>(0, 1)(rng) == 1;
        case 2:
            return std::uniform_int_distribution<int64_t>(INT64_MIN, INT64_MAX)(rng);
        case 3:
            return std::uniform_int_distribution<uint64_t>(0, UINT64_MAX)(rng);
        case 4:
            return std::uniform_real_distribution<double>(-1e300, 1e300)(rng);
        case 5:
            return std::uniform_int_distribution<int>(-1, 1000)(rng);
        case 6:
            return std::string(std::uniform_int_distribution<size_t>(0, 8)(rng), 'x');
        case 7: {
            json array = json::array();
            const int n = std::uniform_int_distribution<int>(0, 4)(rng);
            for (int i = 0; i < n; ++i) array.push_back(random_value(rng, depth + 1));
            return array;
        }
        default: {
            json object = json::object();
            const int n = std::uniform_int_distribution<int>(0, 8)(rng);
            std::uniform_int_distribution<size_t> pick(0, std::size(field_names) - 1);
            for (int i = 0; i < n; ++i) object[field_names[pick(rng)]] = random_value(rng, depth + 1);
            return object;
        }
    }
}

TEST(reply_random, readers_never_throw_on_random_replies) {
    std::mt19937 rng(test::random_seed("reply_random.readers_never_throw_on_random_replies"));
    test::captured_log_t log;  // keeps the dbg lines about wrong types out of the test output
    std::uniform_int_distribution<int> code(0, 2);
    for (int i = 0; i < 3000; ++i) {
        const json reply = random_value(rng, 0);
        const auto re = static_cast<request_error_e>(code(rng));
        SCOPED_TRACE(reply.dump());
        EXPECT_NO_THROW(auth_t::read_login_reply(re, reply, 1'700'000'000));
        EXPECT_NO_THROW(auth_t::read_prolong_reply(re, reply, 1'700'000'000));
        EXPECT_NO_THROW(auth_t::read_one_time_token_reply(reply));
        EXPECT_NO_THROW(auth_t::read_server_list_reply(re, reply, "extra"));
        con_recv_t result;
        EXPECT_NO_THROW(coord_recv_t::discover_ws(result, re, reply));
        EXPECT_TRUE(result.completed);
    }
}

TEST(reply_random, link_parser_takes_random_text) {
    std::mt19937 rng(test::random_seed("reply_random.link_parser_takes_random_text"));
    const std::string alphabet = "hHtTpPsS:/?#=&_-.x1 \t\n%[]";
    const std::string prefixes[] = {"", "https://", "http://h/", "https://h/sessions/?sess_id="};
    for (int i = 0; i < 2000; ++i) {
        std::string link = prefixes[std::uniform_int_distribution<size_t>(0, 3)(rng)];
        const size_t n = std::uniform_int_distribution<size_t>(0, 200)(rng);
        for (size_t k = 0; k < n; ++k) {
            link += std::uniform_int_distribution<int>(0, 3)(rng) == 0
                        ? static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng))
                        : alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
        }
        sess_info_t info;
        EXPECT_NO_THROW(parse_session_link(info, link)) << link;
        if (!info.sess_id.empty()) {
            EXPECT_EQ(info.link, link);
            EXPECT_TRUE(info.server_url.rfind("http://", 0) == 0 || info.server_url.rfind("https://", 0) == 0);
        }
    }
}

}  // namespace
