// The project archive that a deployment uploads: the project directory as a
// gzip-compressed tar, with dependencies, build output, version-control data,
// local secrets and logs left out by a fixed list of name fragments.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "local/upload/tar_writer.hpp"

namespace wrenlift {

// Writes out_dir / "{project}.tar.gz" (replacing any file of that name) and
// returns its path. `project` must be a single path component. On failure
// no archive is left behind; the caller owns `out_dir`, which is left out of
// the archive when it lies inside the project.
Result<std::filesystem::path> create_project_tar_gz(const std::filesystem::path& project_dir,
                                                    const std::string& project,
                                                    const std::filesystem::path& out_dir);

// Adds the files below `dir` to `builder`, named by their path relative to
// `base` with "/" between components, in the order the directory lists them
// and depth-first. Symbolic links are followed, except into a directory that
// is already being walked. Directories get no entries of their own, and
// `left_out` (when given) is not entered. An interrupt of the program stops
// the walk with interrupted().
Status add_dir_contents(TarWriter& builder, const std::filesystem::path& dir,
                        const std::filesystem::path& base, const std::filesystem::path& left_out = {});

}  // namespace wrenlift
