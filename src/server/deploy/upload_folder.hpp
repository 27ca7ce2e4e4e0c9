// The folder the local program uploads a project's archive into, and the
// taking of that archive out of it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "platform/files.hpp"

namespace wrenlift {

// Where the local program uploads each project's archive.
extern const std::filesystem::path upload_root;

// The project of the upload folder, which is /tmp/{project} exactly: the
// agent runs as root and must not be pointed at files anywhere else.
Result<std::string> upload_folder_project(const std::optional<std::string>& given);

// The upload holds the project's production secrets: it is taken out of the
// shared folder before anything else is looked at, so that it is gone
// whatever happens to this push. Before a byte is read, a folder or archive
// that someone else could have written, swapped or kept a name of is
// refused: a symbolic link, one owned by anyone but root or the user that
// started the agent through sudo (SUDO_UID), one writable by group or
// others, or an archive with a second hard link.
Result<std::shared_ptr<platform::InputFile>> take_upload(const std::string& project);

}  // namespace wrenlift
