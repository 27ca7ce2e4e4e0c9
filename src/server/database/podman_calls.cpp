#include "server/database/podman_calls.hpp"

#include <chrono>
#include <thread>

#include "base/text.hpp"
#include "platform/process.hpp"

namespace wrenlift::database_podman {

// The line of a program's complaint worth showing: podman's own "Error:"
// line when there is one, else the first; podman's note that it could not
// reach syslog is noise on servers without one.
std::string first_line(std::string_view text) {
    std::string first;
    std::string podman_error;
    for_each_line(text, [&](std::string_view line) {
        line = trim(line);
        if (line.empty() || line.find("failed to connect to syslog") != std::string_view::npos) return;
        if (first.empty()) first = line;
        if (podman_error.empty() && line.starts_with("Error: ")) podman_error = line.substr(7);
    });
    return podman_error.empty() ? first : podman_error;
}

Result<PodmanOutcome> call_podman(const PodmanStore& store, const PodmanCall& call) {
    std::vector<std::string> args = podman_global_args(store);
    args.insert(args.end(), call.args.begin(), call.args.end());
    platform::Command command{
        "podman", std::move(args), platform::Stream::null, platform::Stream::pipe, platform::Stream::pipe,
        call.env};
    auto run = platform::run_captured(std::move(command));
    if (!run) return std::move(run).error();
    return PodmanOutcome{run->status.success(), std::move(run->out), std::move(run->err)};
}

Result<std::string> podman_output(const PodmanStore& store, std::vector<std::string> args) {
    const std::string what = args.front() + (args.size() > 1 ? " " + args[1] : "");
    auto outcome = call_podman(store, PodmanCall{std::move(args), {}});
    if (!outcome) return std::move(outcome).error();
    if (!outcome->ok) {
        std::string detail = first_line(outcome->err.empty() ? outcome->out : outcome->err);
        return Error::message("podman " + what + " failed" + (detail.empty() ? "" : ": " + detail));
    }
    return std::move(outcome->out);
}

// `podman ... exists` answers with its status alone.
Result<bool> exists(const PodmanStore& store, std::vector<std::string> args) {
    auto outcome = call_podman(store, PodmanCall{std::move(args), {}});
    if (!outcome) return std::move(outcome).error();
    return outcome->ok;
}

// A container its restart policy is starting again at that moment can
// refuse the removal: it is asked again, a few times.
void remove_container(const PodmanStore& store, const std::string& container) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        (void)call_podman(store, PodmanCall{{"rm", "--force", "--time", "0", container}, {}});
        auto found = exists(store, {"container", "exists", container});
        if (!found || !*found) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

}  // namespace wrenlift::database_podman
