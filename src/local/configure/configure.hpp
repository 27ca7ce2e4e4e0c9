// `wrenlift configure`: the dialogue that writes ~/.wrenlift/config.json.
#pragma once

#include "base/result.hpp"
#include "shared/types/local_cli.hpp"

namespace wrenlift {

// With --ssh only the key is chosen again; otherwise the full setup, which
// first shows an existing configuration and asks before replacing it.
Status run_configure(const Configure& options);

// From the advice on what is needed to the saved configuration's summary.
Status welcome_flow();

// Keeps the saved address and user, chooses the key again and saves.
Status configure_ssh_only();

}  // namespace wrenlift
