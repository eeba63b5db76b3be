/*
 * Tests how the configuration builds service addresses and how it answers through the
 * authentication interface. It also covers the identifier helpers: machine id, adapter choice,
 * instance id, dated file names, UUIDs and random hex ids. Addresses drop the port exactly when it
 * is the scheme's default, and every derived address starts from the base address. Where a pure
 * function is exposed, identifiers are checked on fixed inputs; otherwise only their shape,
 * stability or freshness is checked.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <ctime>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "foundation/auth_config.h"
#include "foundation/config.h"
#include "foundation/digest.h"
#include "foundation/identifiers.h"

namespace {

// Fills in only the fields the address tests need; the host defaults to one fixed test name.
config_t make_config(bool https, int32_t port, const std::string& host = "svc.example") {
    config_t c;
    c.use_https = https;
    c.port = port;
    c.host = host;
    return c;
}

TEST(service_addresses, base_url_and_session_link_table) {
    struct case_t {
        bool https;
        int32_t port;
        const char* base;
    };
    // The port is left out only for the scheme's own default, 443 with HTTPS and 80 with HTTP; the
    // other scheme's default port is still written.
    const case_t cases[] = {
        {true, 443, "https://svc.example"},
        {true, 80, "https://svc.example:80"},
        {true, 8443, "https://svc.example:8443"},
        {false, 80, "http://svc.example"},
        {false, 443, "http://svc.example:443"},
        {false, 8443, "http://svc.example:8443"},
    };
    // The session id in a link is a digest of user and session name, so one value serves every
    // row. The third argument of session_link becomes the fragment after '#'.
    const std::string sess = shared::session_link_digest("Alice", "Rehearsal");
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.base);
        const config_t cfg = make_config(c.https, c.port);
        EXPECT_EQ(cfg.base_url(), c.base);
        EXPECT_EQ(cfg.login_url(), std::string(c.base) + "/coord/login/");
        EXPECT_EQ(cfg.agents_url(), std::string(c.base) + "/coord/agents/");
        // The link carries the port exactly when the base address does.
        EXPECT_EQ(cfg.session_link("Alice", "Rehearsal", "out1"),
                  std::string(c.base) + "/sessions/?sess_id=" + sess + "#out1");
    }
}

TEST(service_addresses, read_configuration_gives_addresses) {
    // "use_https" false without "port" means port 80: no port in the address.
    const config_t plain = config_t::read_from_text(app_identifier, R"({"use_https": false, "host": "h"})", "c.json");
    EXPECT_EQ(plain.base_url(), "http://h");
    // Without "use_https" the scheme is HTTPS, so port 8443 is written after the host.
    const config_t alt = config_t::read_from_text(app_identifier, R"({"port": 8443, "host": "h"})", "c.json");
    EXPECT_EQ(alt.base_url(), "https://h:8443");
    // rfind from position 0 can only match at the start, so these check the link's prefix.
    EXPECT_EQ(alt.session_link("u", "s", "f").rfind("https://h:8443/sessions/?sess_id=", 0), 0u);
    EXPECT_EQ(plain.session_link("u", "s", "f").rfind("http://h/sessions/?sess_id=", 0), 0u);
}

TEST(service_addresses, interface_answers_from_the_configuration) {
    config_t cfg = make_config(true, 443);
    cfg.additional_server = "extra.example";
    // Every answer below goes through the auth_config_it interface, not through config_t directly.
    const auth_config_it& auth = cfg;
    EXPECT_EQ(auth.login_url(), "https://svc.example/coord/login/");
    EXPECT_EQ(auth.agents_url(), "https://svc.example/coord/agents/");
    EXPECT_EQ(auth.login_path(), "/coord/login/");
    EXPECT_EQ(auth.additional_server(), "extra.example");
    // The machine id comes from the shared helper, not from a configuration field.
    EXPECT_EQ(auth.machine_id(), shared::machine_id());
    // A copy keeps answering with its own fields.
    config_t copy = cfg;
    // The copy is changed while the original keeps its value, so each object must answer from its
    // own fields.
    copy.additional_server = "other";
    EXPECT_EQ(static_cast<const auth_config_it&>(copy).additional_server(), "other");
    EXPECT_EQ(auth.additional_server(), "extra.example");
}

TEST(machine_id, twelve_hex_digits_stable_across_calls_and_threads) {
    const std::string first = shared::machine_id();
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{12}"))) << first;
    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    // Each of eight threads must get exactly the value of the first call.
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = shared::machine_id(); });
    for (auto& t : threads) t.join();
    for (const auto& s : seen) EXPECT_EQ(s, first);
    // Both calls return a reference to one stored string.
    EXPECT_EQ(&shared::machine_id(), &shared::machine_id());
}

TEST(machine_id, adapter_choice) {
    using e = shared::adapter_entry_t;
    using mac = std::array<uint8_t, 6>;
    const std::vector<uint8_t> lo(6, 0), a = {0x02, 0x42, 0xac, 0x11, 0x00, 0x02}, b = {0xde, 0xad, 0xbe, 0xef, 0, 1};
    struct case_t {
        std::vector<e> list;
        mac expect;
    };
    // The first entry that is not loopback and carries a six-byte address other than all zeros
    // wins. When none qualifies, the result is six zero bytes: an empty address, a short one and
    // loopback are all passed over.
    const case_t cases[] = {
        {{}, mac{}},
        {{e{true, lo}}, mac{}},                                   // loopback only
        {{e{true, lo}, e{false, a}, e{false, b}}, mac{0x02, 0x42, 0xac, 0x11, 0x00, 0x02}},
        {{e{false, lo}, e{false, b}}, mac{0xde, 0xad, 0xbe, 0xef, 0, 1}},  // all-zero skipped
        {{e{true, b}, e{false, {}}, e{false, {1, 2, 3, 4}}}, mac{}},       // loopback, tunnel, odd length
    };
    for (const case_t& c : cases) EXPECT_EQ(shared::pick_adapter_address(c.list), c.expect);
}

TEST(instance_id, sum_of_time_process_and_quarter_address) {
    // The id is address / 4 plus the time plus the process id shifted left 48 bits, taken modulo
    // 2^64 and printed as lowercase hex without leading zeros. For address 0x1000 and process
    // 1234, 0x400 is added to the time, giving the low digits 6553f500, and 1234 (0x4d2) lands
    // above bit 48. In the wrap case, (2^62 - 1) + 1 + 0xffff << 48 drops its carry out of bit 63.
    EXPECT_EQ(shared::make_instance_id_at(0, 0, 0), "0");
    EXPECT_EQ(shared::make_instance_id_at(0x1000, 1700000000, 1234), "4d200006553f500");  // 1700000000 + 0x400
    EXPECT_EQ(shared::make_instance_id_at(7, 10, 0), "b");                                 // 10 + 7/4
    // Wraps in 64 bits rather than overflowing.
    EXPECT_EQ(shared::make_instance_id_at(~0ull, 1, 0xffffffffu), "3fff000000000000");

    const uint64_t n = 0x7ffd12345678ull;
    const int64_t before = static_cast<int64_t>(time(nullptr));
    const std::string live = shared::make_instance_id(n);
    const int64_t after = static_cast<int64_t>(time(nullptr));
    bool matched = false;
    // The live id is taken from the current time, so every second between the two time reads is
    // tried.
    for (int64_t t = before; t <= after; ++t)
        matched |= live == shared::make_instance_id_at(n, t, shared::current_process_id());
    EXPECT_TRUE(matched) << live;
    int object = 0;
    // Only a non-empty id is required here, since its value depends on where object lies.
    const std::string from_ptr = shared::make_instance_id(&object);
    EXPECT_FALSE(from_ptr.empty());
}

TEST(dated_file_name, two_digit_month_and_day) {
    struct case_t {
        int y, m, d;
        int counter;
        const char* expect;
    };
    // A counter of 0 adds nothing; any other counter follows a dash, so -1 gives two dashes.
    const case_t cases[] = {
        {2024, 1, 11, 0, "log-20240111.txt"},
        {2024, 11, 1, 0, "log-20241101.txt"},
        {2024, 11, 1, 3, "log-20241101-3.txt"},
        {1999, 12, 31, -1, "log-19991231--1.txt"},
    };
    for (const case_t& c : cases) {
        tm t{};
        t.tm_year = c.y - 1900;
        t.tm_mon = c.m - 1;
        t.tm_mday = c.d;
        // With tm_isdst at -1, mktime decides on daylight time itself, and the noon hour keeps a
        // one-hour shift from moving the result onto another day.
        t.tm_hour = 12;
        t.tm_isdst = -1;
        EXPECT_EQ(shared::make_dated_file_name("log", mktime(&t), c.counter), c.expect);
    }
}

TEST(uuid, shape_and_freshness) {
    const std::regex hex("[0-9a-f]+");
    std::string previous;
    for (int i = 0; i < 200; ++i) {
        const std::string u = shared::make_uuid_string();
        // 32 lowercase hex digits with dashes at 8, 13, 18 and 23 make 36 characters.
        ASSERT_EQ(u.size(), 36u) << u;
        for (size_t k = 0; k < u.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23)
                EXPECT_EQ(u[k], '-') << u;
            else
                EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(u[k])) && !std::isupper(u[k])) << u;
        }
        // Version and variant sit where the system's record keeps them.
        EXPECT_EQ(u[16], '4') << u;
        EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
        // Each id must differ from the one made just before it.
        EXPECT_NE(u, previous);
        previous = u;
    }
}

TEST(random_hex_id, two_to_sixteen_hex_digits) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = shared::random_hex_id();
        EXPECT_GE(id.size(), 2u);
        EXPECT_LE(id.size(), 16u);
        EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]+"))) << id;
        seen.insert(id);
    }
    // Allowing up to ten repeats in 200 still fails a fixed or barely varying source.
    EXPECT_GT(seen.size(), 190u);
}

}  // namespace
