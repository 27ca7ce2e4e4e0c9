#include "local/main/agent_run.hpp"

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "base/text.hpp"
#include "local/console/console.hpp"
#include "local/ssh/agent_command.hpp"
#include "local/ssh/openssh.hpp"
#include "platform/process.hpp"

namespace wrenlift {
namespace {

// The agent's error lines, each indented and in red; lines that are not
// text are left out. Only the end of a long error output is kept; a line
// before it says how much is missing.
void show_error_lines(std::string_view errors, std::uint64_t left_out) {
    if (left_out > 0) say_error(fmt::format("  ... {} bytes of earlier error output left out", left_out));
    for_each_line(errors, [](std::string_view line) {
        if (is_valid_utf8(line)) say_error("  " + paint(Out::stderr_stream, Color::red, line));
    });
}

// The shell's answer when the file is there but the kernel will not run it:
// exit status 126 and "Permission denied". The agent was made executable
// just before, so it is the file system that refuses.
bool agent_could_not_be_executed(const platform::StreamedRun& run) {
    return run.status.code == 126 && run.err.find("Permission denied") != std::string::npos;
}

}  // namespace

Status run_agent(const Config& config, const std::string& command_line, AgentAction action) {
    // The server's login shell runs the command line, which may hold a
    // database password: every local user of the server sees the shell's
    // arguments for as long as it lives. exec makes the agent take its place
    // at once (bash does so by itself for a single command, dash does not and
    // would wait out the whole push), and the agent wipes the password from
    // its own arguments first thing.
    platform::Command ssh = ssh_command(config, "exec " + command_line);
    ssh.out = platform::Stream::pipe;
    ssh.err = platform::Stream::pipe;
    // A line that is not valid UTF-8 is shown with replacement characters:
    // stopping early would close the pipe and kill the agent mid-deployment.
    auto run = platform::run_streamed(ssh, [](std::string_view line) { say("  " + utf8_lossy(line)); });
    if (!run) return std::move(run).error();

    bool deployment = action == AgentAction::deployment;
    if (run->status.success()) {
        say("");
        say(paint(Out::stdout_stream, Color::green, "✅") + (deployment
                                                                ? " Server deployment completed successfully!"
                                                                : " Server removal completed successfully!"));
        return {};
    }
    show_error_lines(run->err, run->err_left_out);
    if (agent_could_not_be_executed(*run))
        say_error(fmt::format("The server refuses to run {} (Permission denied): its /tmp is mounted noexec. "
                              "Mount /tmp with exec there (mount -o remount,exec /tmp, and drop noexec from "
                              "the /tmp line of /etc/fstab to keep it so), then run this command again",
                              agent_path));
    return Error::message(deployment ? "Server deployment failed" : "Server removal failed");
}

}  // namespace wrenlift
