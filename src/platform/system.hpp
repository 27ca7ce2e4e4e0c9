// Facts about this process and its privileges, and handing the process over
// to another program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace wrenlift::platform {

enum class ResourceLimit { open_files, processes };

// The hard limit this process runs under; none when it is unlimited.
std::optional<std::uint64_t> hard_limit(ResourceLimit resource);

bool is_superuser();

// Replaces this process with the program (looked up on PATH); returns only
// when that failed.
Status replace_process(const std::string& program, const std::vector<std::string>& args);

}  // namespace wrenlift::platform
