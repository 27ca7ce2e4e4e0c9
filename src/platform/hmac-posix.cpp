/*
 * Computes HMAC-SHA1 with one OpenSSL call and returns raw bytes, not hex.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/hmac.hpp"

namespace wrenlift::platform {

std::optional<std::string> hmac_sha1(std::string_view key, std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &size) == nullptr)
        return std::nullopt;
    // HMAC has set size to 20, so the unused rest of the buffer is left out.
    return std::string(reinterpret_cast<const char*>(digest), size);
}

}  // namespace wrenlift::platform
