// What the push and rm commands start from: the merged server connection
// and the project file's defaults.
#pragma once

#include "base/result.hpp"
#include "shared/config/config.hpp"
#include "shared/config/local_config.hpp"

namespace wrenlift {

// The merged connection; any failure becomes the one message that tells
// the user how to configure the program.
Result<Config> load_server_connection();

// The project file's defaults, or the empty record when the file is absent
// or cannot be read.
LocalConfig load_project_defaults();

}  // namespace wrenlift
