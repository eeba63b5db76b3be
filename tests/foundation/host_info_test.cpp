/*
 * Tests host and system information gathering. collect_system_info reads os-release and DMI files
 * below a given root, with the kernel release and machine passed in, so fixtures in a temporary
 * folder stand in for the filesystem root. Derived texts such as os_description_of and
 * host_description_of are checked from that data, along with serial placeholder detection and
 * plugin type names. The process-wide cache filled by extract_system_info is tested in a single
 * test, because after one success it never collects again. Random os-release bytes check that
 * parsing never throws.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <random>

#include "support/captured_log.h"
#include "support/temp_dir.h"
#include "foundation/host_info.h"
#include "foundation/logger.h"
#include "support/test_seed.h"

namespace {

// Uses dir as the root and fixes the kernel release and machine, so every description ends the
// same way.
shared::system_info_source_t fixture(const test::temp_dir_t& dir) {
    return {dir.path().string(), "6.1.0-18-amd64", "x86_64"};
}

TEST(host_info, collection_from_fixture_roots) {
    test::temp_dir_t dir;
    const std::string root = dir.path().string();
    test::write_file(root + "/etc/os-release",
                     "# comment\nNAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
    test::write_file(root + "/sys/class/dmi/id/sys_vendor", "ACME Computers\n");
    test::write_file(root + "/sys/class/dmi/id/product_name", "Studio 9\n");
    test::write_file(root + "/sys/class/dmi/id/chassis_serial", "Chassis Serial Number O.E.M.\n");
    test::write_file(root + "/sys/class/dmi/id/board_serial", "BRD-42\n");
    const shared::system_info_t i = shared::collect_system_info(fixture(dir));
    EXPECT_EQ(i.os_caption, "Debian GNU/Linux 12 (bookworm)");
    // The description is the caption, " Build: ", the kernel release and the machine, joined with
    // spaces.
    EXPECT_EQ(shared::os_description_of(i), "Debian GNU/Linux 12 (bookworm) Build: 6.1.0-18-amd64 x86_64");
    EXPECT_EQ(i.serial_number, "BRD-42");  // the chassis's is a placeholder
    // Vendor and product come from sys_vendor and product_name with their trailing newlines
    // removed.
    EXPECT_EQ(i.manufacturer + i.model, "ACME ComputersStudio 9");
}

TEST(host_info, os_release_variants) {
    struct case_t {
        const char* file;  // below the root
        const char* text;
        const char* caption;
    };
    // The table pins down the parsing: quotes of either kind are removed, and backslash escapes
    // inside double quotes are undone. Spaces after the closing quote are dropped, a later
    // PRETTY_NAME wins, and an unclosed quote keeps the rest of the line. Without PRETTY_NAME the
    // caption is "Linux", and usr/lib/os-release is read when etc/os-release is absent.
    const case_t cases[] = {
        {"etc/os-release", "PRETTY_NAME='Single Quoted'\n", "Single Quoted"},
        {"etc/os-release", "PRETTY_NAME=Bare\n", "Bare"},
        {"etc/os-release", "PRETTY_NAME=\"Esc \\\"q\\\" \\\\ end\"  \n", "Esc \"q\" \\ end"},
        {"etc/os-release", "NAME=Only\n", "Linux"},  // the format's default
        {"etc/os-release", "PRETTY_NAME=\"First\"\nPRETTY_NAME=\"Second\"\n", "Second"},
        {"etc/os-release", "PRETTY_NAME=\"Unclosed\n", "Unclosed"},
        {"usr/lib/os-release", "PRETTY_NAME=\"Fallback\"\n", "Fallback"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.text);
        test::temp_dir_t dir;
        test::write_file(dir.file(c.file), c.text);
        EXPECT_EQ(shared::collect_system_info(fixture(dir)).os_caption, c.caption);
    }
}

TEST(host_info, empty_root_gives_empty_texts_and_one_log_line) {
    test::temp_dir_t dir;
    test::captured_log_t log;
    const shared::system_info_t i = shared::collect_system_info(fixture(dir));
    // With no caption the whole description is empty, not just the part before " Build:".
    EXPECT_EQ(shared::os_description_of(i), "");
    EXPECT_EQ(i.serial_number + i.manufacturer + i.model, "");
    const nlohmann::json j = shared::host_description_of("Unknown", 0, shared::os_description_of(i));
    // Host "Unknown" with plugin type 0 leaves only os and os_kind.
    EXPECT_EQ(j, nlohmann::json({{"os", ""}, {"os_kind", "linux"}}));
    EXPECT_NE(log.text().find("extract_system_info, cannot read os-release below: " + dir.path().string()),
              std::string::npos)
        << log.text();
}

TEST(host_info, placeholder_serials) {
    struct case_t {
        const char* text;
        bool placeholder;
    };
    // The table makes matching case-sensitive and keeps "OEM" inside or at the start of a longer
    // word from counting; an empty text is no placeholder.
    const case_t cases[] = {
        {"To be filled by O.E.M.", true}, {"Chassis OEM", true},  {"Default string", true},
        {"OEM123", false},                {"XOEM", false},       {"default string", false},
        {"ABC-123", false},               {"", false},
    };
    for (const case_t& c : cases) EXPECT_EQ(shared::is_placeholder_serial(c.text), c.placeholder) << c.text;

    test::temp_dir_t dir;
    test::write_file(dir.file("sys/class/dmi/id/chassis_serial"), "Default string");
    test::write_file(dir.file("sys/class/dmi/id/board_serial"), "Board Default");
    // Both serials are placeholders, so neither is used and the serial comes out empty.
    EXPECT_EQ(shared::collect_system_info(fixture(dir)).serial_number, "");
}

TEST(host_info, plugin_type_names) {
    const char* names[] = {"undefined", "vst", "vst3", "au", "auv3", "aax", "standalone", "unity", "lv2"};
    // Types 0 to 8 map to these names in order; any other value comes back as its number in text,
    // with one error logged.
    for (int k = 0; k < 9; ++k) EXPECT_EQ(shared::plugin_type_name(k), names[k]);
    test::captured_log_t log;
    EXPECT_EQ(shared::plugin_type_name(9), "9");
    EXPECT_EQ(shared::plugin_type_name(-3), "-3");
    EXPECT_NE(log.text().find("0048 err"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("base_tr_processor::plugin_type unknown type: -3"), std::string::npos);
}

TEST(host_info, host_description_members) {
    using j = nlohmann::json;
    EXPECT_EQ(shared::host_description_of("Unknown", 0, "OS"), j({{"os", "OS"}, {"os_kind", "linux"}}));
    EXPECT_EQ(shared::host_description_of("Some DAW", 2, "OS"),
              j({{"host_description", "Some DAW"}, {"plugin_type", "vst3"}, {"os", "OS"}, {"os_kind", "linux"}}));
}

// The process-wide collection succeeds once, so everything about it lives in
// one test: a failed collection keeps nothing and the next caller tries
// again; after a success nothing is collected again.
TEST(host_info, process_collection_retries_until_it_succeeds) {
    test::temp_dir_t broken, first, second;
    test::write_file(broken.file("sys/class/dmi/id/sys_vendor"), "Broken Maker");  // no os-release
    test::write_file(first.file("etc/os-release"), "PRETTY_NAME=\"Fixture One\"\n");
    test::write_file(first.file("sys/class/dmi/id/sys_vendor"), "Maker");
    test::write_file(second.file("etc/os-release"), "PRETTY_NAME=\"Fixture Two\"\n");
    {
        test::captured_log_t log;
        // The broken root has no os-release, so extraction fails and caches nothing; the next
        // call, with another root, does the work.
        EXPECT_FALSE(shared::extract_system_info(fixture(broken)));
        EXPECT_NE(log.text().find("extract_system_info, cannot read os-release below: "), std::string::npos);
    }
    EXPECT_TRUE(shared::extract_system_info(fixture(first)));
    EXPECT_TRUE(shared::extract_system_info(fixture(second)));  // does no work
    EXPECT_EQ(shared::os_description(), "Fixture One Build: 6.1.0-18-amd64 x86_64");
    EXPECT_EQ(shared::manufacturer_and_model(), "Maker");
    // The first root has no DMI serial files, so the cached serial is empty.
    EXPECT_EQ(shared::machine_serial_number(), "");
    // This program is no plug-in: only "os" and "os_kind".
    EXPECT_EQ(shared::make_host_description(),
              nlohmann::json({{"os", "Fixture One Build: 6.1.0-18-amd64 x86_64"}, {"os_kind", "linux"}}));
}

TEST(host_info, live_system_source) {
    const shared::system_info_source_t s = shared::live_system_info_source();
    EXPECT_EQ(s.root, "/");
    EXPECT_FALSE(s.kernel_release.empty());
    EXPECT_FALSE(s.machine.empty());
    const shared::system_info_t i = shared::collect_system_info(s);
    EXPECT_FALSE(i.os_caption.empty());  // Debian ships os-release
}

TEST(host_info, names) {
    EXPECT_FALSE(shared::user_name().empty());
    EXPECT_EQ(shared::computer_name().find('.'), std::string::npos);
    char host[256] = {};
    // host is zeroed and at most sizeof host - 1 bytes are written, so a terminating zero always
    // remains.
    gethostname(host, sizeof host - 1);
    // computer_name must be a prefix of the host name and, as the check above requires, contain no
    // dot.
    EXPECT_EQ(std::string(host).rfind(shared::computer_name(), 0), 0u);
    const std::string lower = shared::user_name_lower();
    for (char c : lower) EXPECT_FALSE(c >= 'A' && c <= 'Z') << lower;
}

TEST(host_info, os_release_random_bytes) {
    const unsigned seed = test::random_seed("os-release");
    std::mt19937 rng(seed);
    test::temp_dir_t dir;
    const std::string alphabet = "PRETTY_NAME=\"'\\\n# \x80\xc3";
    for (int i = 0; i < 150; ++i) {
        std::string bytes(rng() % 80, '\0');
        // Even cases use fully random bytes. Odd cases draw from os-release syntax and stray high
        // bytes to reach the quoting and escape paths. The seed is printed so a failing case can
        // be replayed.
        for (char& c : bytes) c = (i % 2 == 0) ? static_cast<char>(rng()) : alphabet[rng() % alphabet.size()];
        test::write_file(dir.file("etc/os-release"), bytes);
        EXPECT_NO_THROW(shared::collect_system_info(fixture(dir))) << "seed " << seed << " case " << i;
    }
}

}  // namespace
