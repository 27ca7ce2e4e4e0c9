// Where an archive entry may land: always below the directory it is
// unpacked into, never beside or above it.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace wrenlift {

// The entry's name as a relative path with "." components dropped. Fails for
// an empty name, an absolute one, and one with a ".." component.
Result<std::filesystem::path> checked_entry_path(std::string_view name);

}  // namespace wrenlift
