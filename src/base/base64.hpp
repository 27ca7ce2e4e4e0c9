// Base64 with the standard alphabet and padding, as OpenSSH writes it in
// known_hosts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wrenlift {

std::string base64_encode(std::string_view bytes);

// None for text that is not complete, padded base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace wrenlift
