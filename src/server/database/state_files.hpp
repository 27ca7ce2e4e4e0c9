// Where a project's database keeps its state on the server, root-only:
// databases/{project}/ under the state root holds the credentials (committed
// and pending), Redis's configuration file, the app's variables and which
// type was named last.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "server/database/credentials.hpp"
#include "server/database/database_host.hpp"
#include "server/database/database_type.hpp"

namespace wrenlift::database_files {

std::filesystem::path state_dir(const DatabaseHost& host, const std::string& project);
// The credentials the project's releases have been committed with.
std::filesystem::path credentials_file(const DatabaseHost& host, const std::string& project,
                                       DatabaseType type);
// Credentials a push recorded before it made or changed anything, which no
// release has been committed with yet.
std::filesystem::path pending_file(const DatabaseHost& host, const std::string& project, DatabaseType type);
std::filesystem::path redis_config_file(const DatabaseHost& host, const std::string& project);
// The type the last push with --db named, when the project has two.
std::filesystem::path latest_file(const DatabaseHost& host, const std::string& project);

// None when the file is not there; damage is an error naming the file.
Result<std::optional<DatabaseCredentials>> read_stored(const std::filesystem::path& path);
// Root-only: the folder is, and so is the file.
Status write_private_file(const std::filesystem::path& path, std::string_view content);

// The commands that take one database of the project away for good.
std::string removal_commands(const DatabaseHost& host, const std::string& project, DatabaseType type);

}  // namespace wrenlift::database_files
