// The project name a deployment takes when none is given: the name of the
// directory being deployed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace wrenlift {

// From the path text exactly as typed. Only the exact text "." stands for
// the current directory (`current_dir`, none when it cannot be determined),
// whose last component is taken, else "current-project". Otherwise the last
// component of the text, ignoring empty and "." components after the first;
// "unknown-project" when that is "..", a leading ".", the root, or not UTF-8.
std::string derive_project_name(std::string_view path_text,
                                const std::optional<std::filesystem::path>& current_dir);

// Whether a name can serve as one path component, locally and on the
// server: not empty, no "/" or "\", not "." or "..".
bool is_single_path_component(std::string_view name);

}  // namespace wrenlift
