#include "server/main/privileges.hpp"

#include "base/text.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "server/deploy/settings.hpp"

namespace wrenlift {
namespace {

// Set by the sudo run, so that a sudo that leaves us unprivileged cannot
// make us start sudo again and again.
constexpr const char* rerun_marker = "WRENLIFT_SERVER_SUDO";

bool passwordless_sudo() {
    auto run = platform::run(platform::Command{
        "sudo", {"-n", "true"}, platform::Stream::null, platform::Stream::null, platform::Stream::null});
    return run && run->success();
}

}  // namespace

std::vector<std::string> sudo_args(const std::string& executable, const std::vector<std::string>& args,
                                   const std::vector<std::string>& kept_variables) {
    std::vector<std::string> words{"-n"};
    const std::string keep = join(kept_variables, ",");
    if (!keep.empty()) words.push_back("--preserve-env=" + keep);
    words.insert(words.end(), {"--", "env", std::string(rerun_marker) + "=1", executable});
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

bool is_sudo_rerun() { return process_env(rerun_marker).has_value(); }

Status become_root(const std::vector<std::string>& args, const std::vector<SecretVariable>& secrets) {
    if (platform::is_superuser()) return {};
    const std::string user = process_env("USER").value_or(process_env("LOGNAME").value_or("this user"));
    // Anything short of every command would not do: the check below runs
    // `sudo -n true`, the re-run goes through `env`, and keeping the
    // settings' variables needs the right to set them, which a rule for all
    // commands carries.
    const Error needed = Error::message("wrenlift-server must run as root: log in as root, or give " + user +
                                        " passwordless sudo (the line \"" + user +
                                        " ALL=(ALL:ALL) NOPASSWD: ALL\" in a file under /etc/sudoers.d)");
    if (process_env(rerun_marker) || !passwordless_sudo()) return needed;
    auto executable = platform::current_exe();
    if (!executable) return std::move(executable).error();
    std::vector<std::string> kept;
    for (const char* name : server_setting_names)
        if (process_env(name)) kept.emplace_back(name);
    for (const SecretVariable& secret : secrets) {
        if (auto set = platform::set_environment_variable(secret.name, secret.value); !set) return set;
        kept.push_back(secret.name);
    }
    return platform::replace_process("sudo", sudo_args(executable->string(), args, kept));
}

}  // namespace wrenlift
