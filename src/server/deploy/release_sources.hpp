// A release's sources on the server: the upload unpacked into a directory
// that only root can enter, since it holds the project's production secrets.
#pragma once

#include <filesystem>

#include "base/result.hpp"
#include "platform/files.hpp"
#include "server/deploy/settings.hpp"

namespace wrenlift {

// Makes `release_dir` (and its parent, the releases directory) root-only,
// unpacks the upload into it within the server's limits, leaves
// .env.production readable by root alone and checks that there is something
// to build. Whatever it wrote stays for the caller to remove on failure.
Status unpack_release(platform::InputFile& upload, const std::filesystem::path& release_dir,
                      const ServerSettings& settings);

}  // namespace wrenlift
