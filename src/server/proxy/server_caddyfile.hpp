// The server's own Caddyfile, the one caddy is started and reloaded from.
// The agent's only change to it is the line that imports the agent's sites.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace wrenlift {

// Where the file's text is kept as it was before the agent first changed it.
std::filesystem::path caddyfile_backup_path(const std::filesystem::path& caddyfile);

// The file's text; none when there is no such file.
Result<std::optional<std::string>> read_server_caddyfile(const std::filesystem::path& caddyfile);

// Adds the import line when the file lacks it: a copy of the file is kept
// first (once: an earlier copy is the owner's original and stays), the file
// keeps its owner and mode, and every other byte stays as it was. With no
// file, one is made holding only that line.
Status ensure_import_line(const std::filesystem::path& caddyfile, const std::string& line);

}  // namespace wrenlift
