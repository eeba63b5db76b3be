// The stored password form.
#include <gtest/gtest.h>

#include "transmitter/saved_login.h"

namespace {

// Each of the seven key indices, 0 to 6, round-trips the empty password, a long one, and one with
// UTF-8 and an embedded NUL. The saved form is one leading byte holding the key index, then one
// byte for each password byte.
TEST(saved_login, every_key_round_trips_every_password_including_the_empty_one) {
    const std::vector<size_t> lengths = {20, 20, 19, 35, 22, 16, 38};
    for (int k = 0; k < 7; ++k) {
        EXPECT_EQ(saved_password_key(k).size(), lengths[static_cast<size_t>(k)]) << k;
        for (const std::string& pw : {std::string(), std::string("secret"), std::string(100, 'x'),
                                     std::string("\xc3\xa9t\xc3\xa9\0z", 7)}) {
            const std::string saved = scramble_saved_password(pw, k);
            ASSERT_EQ(saved.size(), pw.size() + 1);
            EXPECT_EQ(saved[0], static_cast<char>(k));
            EXPECT_EQ(unscramble_saved_password(saved), pw) << k;
        }
    }
    // A password scrambled with no index given also round-trips.
    EXPECT_EQ(unscramble_saved_password(scramble_saved_password("abc")), "abc");
    // Key 0 really changes the bytes, so the saved form is not the plain text.
    EXPECT_NE(scramble_saved_password("abc", 0).substr(1), "abc");
}

// An empty form, or one whose first byte is not a key index from 0 to 6, gives an empty password.
// A key index out of range gives an empty key.
TEST(saved_login, empty_or_bad_index_forms_give_an_empty_password) {
    EXPECT_EQ(unscramble_saved_password(""), "");
    EXPECT_EQ(unscramble_saved_password(std::string("\x07" "abc")), "");
    EXPECT_EQ(unscramble_saved_password(std::string("\xff" "abc")), "");
    EXPECT_EQ(saved_password_key(7), "");
    EXPECT_EQ(saved_password_key(-1), "");
}

}  // namespace
