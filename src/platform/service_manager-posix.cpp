#include "platform/service_manager.hpp"

#include <string_view>

#include "base/text.hpp"
#include "platform/process.hpp"

namespace wrenlift::platform {

bool systemd_runs() {
    if (!is_on_search_path("systemctl")) return false;
    auto state = run_captured(Command{"systemctl", {"is-system-running"}});
    if (!state) return false;
    const std::string_view answer = trim(state->out);
    return !answer.empty() && answer != "offline";
}

}  // namespace wrenlift::platform
