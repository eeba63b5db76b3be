/*
 * Turns a saved password into its stored form and back. The first stored byte is the index of one
 * of seven key strings, and each following byte is a password byte exclusive-ored with the key
 * byte at the same position, the key repeating when the password is longer. The keys are rebuilt
 * from their shifted text on every call. The random-index form seeds the C generator once per
 * process and draws under a mutex.
 */
#include "transmitter/saved_login.h"

#include <cstdlib>
#include <ctime>
#include <mutex>

namespace {

// Kept as character codes offset by 3, so the texts do not stand in the
// binary as they are; made at run time.
std::string decode_key(const char* shifted) {
    std::string s;
    // Each character is moved down by 3 until the terminating zero.
    for (const char* p = shifted; *p != '\0'; ++p) s += static_cast<char>(*p - 3);
    return s;
}

}  // namespace

std::string saved_password_key(int index) {
    static const char* const keys[7] = {
        "Ndpsifvw#Idpp$Uljj2=",                    // 20
        "Yhowudqr2Vwxglr+Pl{0",                    // 20
        "Nhvwuho#Ilhog#Qrwh=",                     // 19
        "Wkh#txlfn#eurzq#ir{#mxpsv#ryhu#7;;=",     // 35
        "Vwuhdp#Prqlwru#Vhfuhw0",                  // 22
        "Kxp#Vwdqgdorqh5<",                        // 16
        "Oljkw#Rshud#Krxvh#Uhkhduvdo#Urrp#Wkuhh",  // 38
    };
    // Any index outside 0..6 yields an empty key, which the callers treat as failure.
    if (index < 0 || index > 6) return std::string();
    return decode_key(keys[index]);
}

std::string scramble_saved_password(const std::string& password, int index) {
    const std::string key = saved_password_key(index);
    if (key.empty()) return std::string();
    // The index goes first so that unscrambling can pick the same key.
    std::string out(1, static_cast<char>(index));
    out.reserve(password.size() + 1);
    // The key repeats: with a 20-character key, password bytes 20..24 reuse key bytes 0..4.
    for (size_t i = 0; i < password.size(); ++i) out += static_cast<char>(password[i] ^ key[i % key.size()]);
    return out;
}

std::string scramble_saved_password(const std::string& password) {
    static std::once_flag seeded;
    static std::mutex rand_mutex;
    std::call_once(seeded, [] { srand(static_cast<unsigned>(time(nullptr))); });
    int index;
    {
        std::lock_guard<std::mutex> l(rand_mutex);
        // rand() % 7 is always 0..6, so the chosen key always exists.
        index = rand() % 7;
    }
    return scramble_saved_password(password, index);
}

std::string unscramble_saved_password(const std::string& saved) {
    if (saved.empty()) return std::string();
    const auto index = static_cast<unsigned char>(saved[0]);
    if (index > 6) return std::string();
    const std::string key = saved_password_key(index);
    std::string out;
    out.reserve(saved.size() - 1);
    // Byte 0 is the index, so stored byte i pairs with key byte i-1.
    for (size_t i = 1; i < saved.size(); ++i) out += static_cast<char>(saved[i] ^ key[(i - 1) % key.size()]);
    return out;
}
