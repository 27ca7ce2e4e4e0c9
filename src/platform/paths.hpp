// Where things are on this machine: the user's home, the temporary
// directory, the running executable, the current directory.
#pragma once

#include <filesystem>
#include <optional>

#include "base/result.hpp"

namespace wrenlift::platform {

// $HOME when set and non-empty, else the password database's entry; on
// Windows the user's profile directory (%USERPROFILE%).
std::optional<std::filesystem::path> home_dir();

// $TMPDIR when set and non-empty, else /tmp; on Windows the system's
// temporary directory (%TMP%, %TEMP%).
std::filesystem::path temp_dir();

Result<std::filesystem::path> current_dir();

Result<std::filesystem::path> current_exe();

}  // namespace wrenlift::platform
