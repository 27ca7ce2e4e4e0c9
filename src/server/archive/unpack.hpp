// Unpacking the project archive that the local program uploads: a gzip'd tar
// of regular files and directories, long names in the GNU form.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/result.hpp"
#include "platform/files.hpp"

namespace wrenlift {

struct UnpackLimits {
    // The most the unpacked files may take; each entry counts as at least
    // one file system block, so that a flood of empty files is bounded too.
    std::uint64_t max_bytes = UINT64_MAX;
    // Free space that must be left on the destination's file system once a
    // file is written: the server has other work than this project.
    std::uint64_t reserve_bytes = 0;
};

// Unpacks the archive into `destination`, an existing directory. Entries
// that would land outside it and links of either kind are refused, and so is
// a file that would go past the limits, before any of it is written: the
// unpacking stops with an error naming the entry, and whatever was written
// so far stays for the caller to remove.
Status unpack_project_archive(platform::InputFile& archive, const std::filesystem::path& destination,
                              const UnpackLimits& limits = {});
Status unpack_project_archive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                              const UnpackLimits& limits = {});

}  // namespace wrenlift
