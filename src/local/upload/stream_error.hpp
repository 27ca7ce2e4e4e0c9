// The error of a file stream operation that just failed.
#pragma once

#include <filesystem>

#include <fmt/format.h>

#include "base/result.hpp"
#include "base/text.hpp"

namespace wrenlift {

// The errno it left behind (clear errno before the operation), or a plain
// message naming the file when the library set none.
inline Error stream_error(const char* what, const std::filesystem::path& path) {
    return Error::last_os_or(fmt::format("could not {} {}", what, display_path(path)));
}

}  // namespace wrenlift
