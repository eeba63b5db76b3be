#include "foundation/digest.h"

#include <openssl/evp.h>

#include "foundation/logger.h"
#include "foundation/text.h"

namespace shared {

std::string sha256_hex(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    // Only fails when libcrypto cannot allocate; an empty text then cannot
    // be mistaken for anyone's identifier.
    if (EVP_Digest(bytes.data(), bytes.size(), md, &md_len, EVP_sha256(), nullptr) != 1) {
        lgr_error(lgr_area_exception, "digest, sha256_hex - EVP_Digest failed");
        return std::string();
    }
    return bytes_to_hex(md, md_len);
}

std::string session_link_digest(const std::string& a, const std::string& b) {
    std::string joined = a + b;
    for (char& c : joined) c = ascii_to_lower(c);
    return sha256_hex(joined).substr(0, 32);
}

std::string session_password_hash(const std::string& password, const std::string& second) {
    return sha256_hex(password + second);
}

}  // namespace shared
