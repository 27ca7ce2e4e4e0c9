// Putting a downloaded program in place of the running one and handing over
// to it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace wrenlift {

// Set in the environment of the program that a successful update starts, so
// that the restarted `update` command knows its work is done.
inline constexpr std::string_view restart_marker = "WRENLIFT_RESTARTED_BY_UPDATE";

// The new program is running in this one's place, with the same arguments;
// all that is left to this process is to end with success.
struct Restarted {};

// Keeps a backup of the running executable at exe + ".backup", moves the
// running image aside to exe + ".old", renames `new_path` to exe and starts
// it with `args` (the current run's, without the program name), then removes
// the ".old" file. Each step's error is returned as it is; nothing is undone.
Result<Restarted> perform_binary_replacement(const std::filesystem::path& new_path,
                                             const std::vector<std::string>& args);

// `path` with `suffix` appended to its whole name: wrenlift.exe + ".new" is
// wrenlift.exe.new.
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix);

}  // namespace wrenlift
