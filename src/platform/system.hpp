// Facts about this process and its privileges, and handing the process over
// to another program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace wrenlift::platform {

enum class ResourceLimit { open_files, processes };

// The hard limit this process runs under; none when it is unlimited.
std::optional<std::uint64_t> hard_limit(ResourceLimit resource);

bool is_superuser();

// Whether this process may write to the file (or, for a directory, create
// files in it): what the kernel would answer, read-only mounts included.
bool is_writable(const std::filesystem::path& path);

// Gives the file (not a link's target) to that user and group, as a file
// rewritten in place of another keeps the first one's owner.
Status set_owner(const std::filesystem::path& path, std::uint64_t uid, std::uint64_t gid);

// Sets a variable of this process's environment, which a program started
// or replace_process'd from here on inherits.
Status set_environment_variable(const std::string& name, const std::string& value);

// The variable's value, then removed from this process's environment with
// its bytes overwritten where they were: /proc/PID/environ no longer shows
// it. None when it was not set.
std::optional<std::string> take_environment_variable(const std::string& name);

// Replaces this process with the program (looked up on PATH); returns only
// when that failed.
Status replace_process(const std::string& program, const std::vector<std::string>& args);

}  // namespace wrenlift::platform
