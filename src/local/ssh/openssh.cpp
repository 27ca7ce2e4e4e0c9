#include "local/ssh/openssh.hpp"

#include <string_view>
#include <utility>

namespace wrenlift {
namespace {

// A server that accepts the connection and never speaks, or one that goes
// silent in the middle of a transfer, ends the command with ssh's own error
// instead of holding it for ever: 30 s to connect and finish the handshake,
// and a connection whose server has not answered for a minute is dropped.
void add_liveness_options(std::vector<std::string>& args, std::string_view connect_timeout) {
    args.insert(args.end(), {"-o", "ConnectTimeout=" + std::string(connect_timeout), "-o",
                             "ServerAliveInterval=15", "-o", "ServerAliveCountMax=4"});
}

// Without a configured path nothing is added, and ssh picks its keys by its own settings.
void add_key_option(const Config& config, std::vector<std::string>& args) {
    if (config.ssh_key_path) {
        args.emplace_back("-i");
        args.push_back(*config.ssh_key_path);
    }
}

}  // namespace

std::string ssh_target(const Config& config) { return config.user + "@" + config.ip; }

platform::Command ssh_command(const Config& config, std::string remote_command) {
    platform::Command command;
    command.program = "ssh";
    add_liveness_options(command.args, "30");
    add_key_option(config, command.args);
    command.args.push_back(ssh_target(config));
    command.args.push_back(std::move(remote_command));
    return command;
}

platform::Command scp_command(const Config& config, std::string local_path, const std::string& remote_path) {
    platform::Command command;
    command.program = "scp";
    command.args = {"-q"};
    add_liveness_options(command.args, "30");
    add_key_option(config, command.args);
    command.args.push_back(std::move(local_path));
    command.args.push_back(ssh_target(config) + ":" + remote_path);
    command.out = platform::Stream::null;
    command.err = platform::Stream::null;
    return command;
}

platform::Command connection_test_command(const Config& config) {
    platform::Command command;
    command.program = "ssh";
    command.args = {"-o", "BatchMode=yes"};
    add_liveness_options(command.args, "5");
    add_key_option(config, command.args);
    command.args.push_back(ssh_target(config));
    command.args.emplace_back("exit");
    return command;
}

platform::Command keyscan_command(const std::string& ip) {
    platform::Command command;
    command.program = "ssh-keyscan";
    command.args = {"-t", "rsa,ecdsa,ed25519", ip};
    return command;
}

}  // namespace wrenlift
