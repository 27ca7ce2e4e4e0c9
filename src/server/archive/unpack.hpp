// Unpacking the project archive that the local program uploads: a gzip'd tar
// of regular files and directories, long names in the GNU form.
#pragma once

#include <filesystem>

#include "base/result.hpp"

namespace wrenlift {

// Unpacks the archive into `destination`, an existing directory. Entries
// that would land outside it and links of either kind are refused: the
// unpacking stops with an error and whatever was written so far stays for
// the caller to remove.
Status unpack_project_archive(const std::filesystem::path& archive, const std::filesystem::path& destination);

}  // namespace wrenlift
