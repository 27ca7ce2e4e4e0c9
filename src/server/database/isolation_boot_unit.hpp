// The firewall rules of network_isolation.hpp live in the kernel only, and a
// reboot empties it while podman-restart.service brings the containers back:
// until the next push or rm, a neighbour on the LAN would reach them again.
// Where systemd runs, a unit of the agent's loads the same rules file at boot,
// before any container starts. It needs nothing of the agent's at boot (the
// agent itself lives in /tmp, which a reboot empties): only iptables, at the
// paths found when the unit was written.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "server/database/database_host.hpp"

namespace wrenlift {

inline constexpr const char* isolation_unit_name = "wrenlift-isolation.service";

struct IsolationPrograms {
    std::filesystem::path iptables_restore;
    std::filesystem::path iptables;
};

// The unit's text. Paths go into it unquoted, so one that systemd or the
// shell would read as more than a plain absolute path (a space, a quote, a
// `%` specifier, a `$` variable) is refused.
Result<std::string> isolation_boot_unit(const std::filesystem::path& rules_file, const IsolationPrograms& programs);

// Where systemd runs: writes the unit into `unit_dir` when its text differs
// from what is there, and then has systemd read it again and enables it. A
// failure puts back what was there before. Elsewhere (a container, the test
// stack) nothing is done.
Status keep_isolation_at_boot(const std::filesystem::path& unit_dir, const std::filesystem::path& rules_file,
                              const Say& say);

}  // namespace wrenlift
