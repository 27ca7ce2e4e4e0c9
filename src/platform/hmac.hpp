// Keyed hashes from the system's own cryptography: OpenSSL on POSIX systems,
// CNG on Windows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wrenlift::platform {

// The 20 bytes of HMAC-SHA1 of `data` under `key` (the hash OpenSSH uses for
// hashed host names); none when the system's library fails.
std::optional<std::string> hmac_sha1(std::string_view key, std::string_view data);

}  // namespace wrenlift::platform
