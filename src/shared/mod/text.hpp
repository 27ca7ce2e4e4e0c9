// Small text helpers shared by both programs.
#pragma once

#include <string>
#include <string_view>

namespace wrenlift {

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Without ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string_view trim(std::string_view text);

}  // namespace wrenlift
