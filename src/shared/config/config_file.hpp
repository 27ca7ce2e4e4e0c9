// Reading our JSON configuration files from disk, shared by the per-user and
// the per-project file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace wrenlift {

// The file's whole content, which must be UTF-8; empty when the file's
// metadata cannot be read (there is no such file, most of the time), which
// the callers take as "no file" rather than as an error.
Result<std::optional<std::string>> read_config_text(const std::filesystem::path& path);

}  // namespace wrenlift
