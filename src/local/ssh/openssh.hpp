// The argument vectors of the OpenSSH client programs. Every ssh and scp run
// reaches the server as "{user}@{ip}", with "-i {key}" just before the target
// when a key path is configured, and gives up on a server that does not
// answer: "-o ConnectTimeout=30 -o ServerAliveInterval=15
// -o ServerAliveCountMax=4" come first.
#pragma once

#include <string>

#include "platform/process.hpp"
#include "shared/config/config.hpp"

namespace wrenlift {

std::string ssh_target(const Config& config);

// ssh {liveness options} [-i key] user@ip remote_command
platform::Command ssh_command(const Config& config, std::string remote_command);

// scp -q {liveness options} [-i key] local_path user@ip:remote_path, output and errors discarded.
platform::Command scp_command(const Config& config, std::string local_path, const std::string& remote_path);

// ssh -o BatchMode=yes -o ConnectTimeout=5 -o ServerAliveInterval=15
// -o ServerAliveCountMax=4 [-i key] user@ip exit: a login that fails rather
// than asks for a password or pass phrase, and gives up on a server that
// does not answer within 5 seconds. Streams are inherited.
platform::Command connection_test_command(const Config& config);

// ssh-keyscan -t rsa,ecdsa,ed25519 ip
platform::Command keyscan_command(const std::string& ip);

}  // namespace wrenlift
