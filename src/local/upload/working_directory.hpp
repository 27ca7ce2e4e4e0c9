// The project's working directory on the server, /tmp/{project}, which the
// archive is copied into. /tmp is every local user's: a folder or link that
// someone else left at that name would let them read the archive (with the
// project's secrets), replace it before the agent takes it, or have the copy
// written through a link into a file of the login user's.
#pragma once

#include <string>

#include "base/result.hpp"
#include "shared/config/config.hpp"

namespace wrenlift {

// The server's shell commands that make the directory (0700) when it is
// not there, and succeed only when it is then a directory, not a link,
// owned by the login user and writable by nobody else. An archive name left
// in it from before is removed, so that the copy makes a new file. On a
// refusal they print one line on standard output saying what is there,
// whose it is and what to remove.
Result<std::string> working_directory_command(const std::string& project);

// Runs those commands over ssh; standard input and errors are the console's.
// A refusal fails with the server's line, any other failure with a message
// naming the directory.
Status make_working_directory(const Config& config, const std::string& project);

}  // namespace wrenlift
