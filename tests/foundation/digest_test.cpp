/*
 * Checks the digest helpers against the system sha256sum over ASCII, accented, CJK, emoji,
 * control-character and NUL-containing strings. session_link_digest must equal the first 32 hex
 * characters of SHA-256 over the ASCII-lowercased concatenation. session_password_hash must equal
 * the full hex digest of the unchanged concatenation. Further tests pin known values, the case
 * rules, argument order and locale independence.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/temp_dir.h"
#include "foundation/digest.h"

namespace {

// What the system's sha256sum says of these bytes.
std::string sha256sum_of(const std::string& bytes) {
    // The bytes go through a file because a shell command line cannot carry a NUL byte.
    test::temp_dir_t dir;
    const std::string file = dir.file("in.bin");
    test::write_file(file, bytes);
    const std::string cmd = "sha256sum '" + file + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return "popen failed";
    char buf[128] = {};
    // Reads only the 64 hex characters, leaving out the file name sha256sum prints after them.
    const size_t n = fread(buf, 1, 64, p);
    pclose(p);
    return std::string(buf, n);
}

std::string ascii_lower(std::string s) {
    // Shifts only A to Z, so multi-byte UTF-8 and the current locale have no effect.
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

struct pair_t {
    std::string a;
    std::string b;
};

const pair_t pairs[] = {
    {"", ""},
    {"alice", "Friday Rehearsal"},
    {"ZOË", "Ünïcödé Session"},         // non-ASCII letters keep their bytes
    {"Jürgen", "Chorprobe ÄÖÜ"},
    {"李小龍", "練習"},
    {"emoji 🎵", "mix\tdown\n"},
    {std::string("nul\0byte", 8), "x"},
};

TEST(digest, session_identifiers_and_password_proofs_match_sha256sum) {
    for (const pair_t& p : pairs) {
        SCOPED_TRACE(p.a + " | " + p.b);
        const std::string full = sha256sum_of(ascii_lower(p.a + p.b));
        EXPECT_EQ(shared::session_link_digest(p.a, p.b), full.substr(0, 32));
        EXPECT_EQ(shared::session_password_hash(p.a, p.b), sha256sum_of(p.a + p.b));
    }
}

TEST(digest, known_values) {
    EXPECT_EQ(shared::session_link_digest("", ""), "e3b0c44298fc1c149afbf4c8996fb924");
    EXPECT_EQ(shared::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(digest, session_identifier_ignores_ascii_case_but_not_order) {
    EXPECT_EQ(shared::session_link_digest("Alice", "My Session"), shared::session_link_digest("aLICE", "my sESSION"));
    EXPECT_NE(shared::session_link_digest("alice", "bob"), shared::session_link_digest("bob", "alice"));
    // Non-ASCII letters are not folded: "É" and "é" stay different.
    EXPECT_NE(shared::session_link_digest("É", ""), shared::session_link_digest("é", ""));
}

TEST(digest, password_proof_keeps_case) {
    EXPECT_NE(shared::session_password_hash("Secret", "id"), shared::session_password_hash("secret", "id"));
    EXPECT_EQ(shared::session_password_hash("pw", "id").size(), 64u);
}

TEST(digest, same_in_every_locale) {
    const std::string before = shared::session_link_digest("ISTANBUL İ", "ÇAĞ");
    // A locale whose single-byte tables differ from C (Latin-1 or Turkish
    // when installed); the identifier must not move.
    const char* candidates[] = {"tr_TR.ISO-8859-9", "tr_TR.UTF-8", "de_DE.ISO-8859-1", "C.UTF-8"};
    // Saves the current locale so it can be restored after the loop. Locales not installed are
    // skipped.
    const std::string old = setlocale(LC_ALL, nullptr);
    for (const char* loc : candidates) {
        if (setlocale(LC_ALL, loc) == nullptr) continue;
        EXPECT_EQ(shared::session_link_digest("ISTANBUL İ", "ÇAĞ"), before) << loc;
    }
    setlocale(LC_ALL, old.c_str());
}

}  // namespace
