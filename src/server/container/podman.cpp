/*
 * Runs podman once or more for each method and turns its exit status and output into results. Most
 * methods go through captured(), which puts the store's options in front, waits for the end and
 * gives back standard output or an error. The build, the health check and the logs start podman
 * themselves, because they need lines as they come, a deadline or both output streams. The store
 * is the only state held, so each answer about a container is asked of podman anew. A health check
 * takes a list of exec sessions before it starts, which tells what to end if it is cut off.
 */
#include "server/container/podman.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/process_group.hpp"

namespace wrenlift {
namespace {

// Standard output stands in only when standard error is entirely empty. For `what` "port" and the
// error text "no such container" the message is "podman port failed: no such container"; with no
// text at all it ends after "failed".
Error podman_failed(std::string_view what, const platform::CapturedRun& run) {
    std::string detail(trim(run.err.empty() ? run.out : run.err));
    return Error::message("podman " + std::string(what) + " failed" + (detail.empty() ? "" : ": " + detail));
}

constexpr std::string_view go_value_dump = "imagebuilder.Step{";

// podman's own "Error: " lines, without the prefix (the agent prints its
// own) and without the dump of its parser's state that follows a Dockerfile
// mistake; its log lines and progress are left out. When it wrote no such
// line, all it wrote.
std::string build_failure_detail(std::string_view err) {
    // A line "Error: bad step &imagebuilder.Step{...}" comes out as "bad step": the prefix goes,
    // then everything from the marker on, then the "&" that Go prints before a pointer to a
    // struct, then the space left at the end. Several such lines are joined by line breaks.
    std::string detail;
    for_each_line(err, [&](std::string_view line) {
        line = trim(line);
        if (!line.starts_with("Error: ")) return;
        line.remove_prefix(7);
        if (std::size_t dump = line.find(go_value_dump); dump != std::string_view::npos) {
            line = line.substr(0, dump);
            if (line.ends_with('&')) line.remove_suffix(1);
            line = trim(line);
        }
        if (!detail.empty()) detail += '\n';
        detail += line;
    });
    if (detail.empty()) detail = std::string(trim(err));
    return detail;
}

}  // namespace

// The base of most calls here. `args` must not be empty and must begin with the subcommand, which
// names the call in an error. A podman that could not be run and one that ended with a failure
// both come back as errors; what a successful run wrote to standard error is dropped.
Result<std::string> Podman::captured(std::vector<std::string> args) const {
    std::vector<std::string> all = podman_global_args(store_);
    // Copied, not moved: args.front() is still needed for the error below.
    all.insert(all.end(), args.begin(), args.end());
    auto run = platform::run_captured(platform::Command{"podman", std::move(all)});
    if (!run) return std::move(run).error();
    if (!run->status.success()) return podman_failed(args.front(), *run);
    return std::move(run->out);
}

Status Podman::build(const ImageBuild& options, const std::function<void(std::string_view)>& on_line) const {
    std::vector<std::string> args = podman_global_args(store_);
    auto build_args = podman_build_args(options);
    args.insert(args.end(), build_args.begin(), build_args.end());
    platform::Command command{"podman", std::move(args), platform::Stream::null};
    auto run = platform::run_streamed(std::move(command), on_line);
    if (!run) return std::move(run).error();
    if (run->status.success()) return {};
    // The caller has already been handed the lines of the output, so the error carries only the
    // part that says what went wrong.
    std::string detail = build_failure_detail(run->err);
    return Error::message("The image build failed" + (detail.empty() ? "" : ":\n" + detail));
}

// podman prints the new container's id, which is dropped since later calls use the name. Success
// means that the container was started, not that the program in it is ready; state() and
// run_healthcheck() tell more.
Status Podman::run(const ContainerRun& options) const {
    auto out = captured(podman_run_args(options));
    if (!out) return std::move(out).error();
    return {};
}

Result<std::uint16_t> Podman::published_port(const std::string& container,
                                             std::uint16_t container_port) const {
    auto out = captured({"port", container, std::to_string(container_port) + "/tcp"});
    if (!out) return std::move(out).error();
    auto port = parse_published_port(*out);
    // podman can succeed and still print nothing that holds a port, so the text itself goes into
    // the error.
    if (!port) return Error::message("podman port gave no host port for " + container + ": " + *out);
    return *port;
}

// Has no way to report an error: any failed inspect, even a podman that could not be run, reads as
// missing. "running 0" gives running, but "running 2" gives exited, so the restart count has to be
// looked at before the status.
ContainerState Podman::state(const std::string& container) const {
    auto out = captured(
        {"inspect", "--type", "container", "--format", "{{.State.Status}} {{.RestartCount}}", container});
    if (!out) return ContainerState::missing;
    std::string_view text = trim(*out);
    std::size_t space = text.find(' ');
    std::string_view status = text.substr(0, space);
    // With no space in the text, the whole of it is the status and the count is taken as zero.
    std::string_view restarts = space == std::string_view::npos ? "0" : trim(text.substr(space + 1));
    // With --restart=always a container that ended is started again: that
    // it had to be restarted is what tells that it ended.
    if (restarts != "0") return ContainerState::exited;
    if (status == "running") return ContainerState::running;
    if (status == "created" || status == "configured" || status == "initialized")
        return ContainerState::starting;
    // Every other status lands here, "paused" and "stopping" among them.
    return ContainerState::exited;
}

// Two kinds of nothing are kept apart: an error when podman could not be asked, and an empty
// optional when it answered that there is no check.
Result<std::optional<ImageHealthcheck>> Podman::healthcheck(const std::string& container) const {
    auto out = captured({"inspect", "--type", "container", "--format", healthcheck_format, container});
    if (!out) return std::move(out).error();
    return parse_healthcheck(*out);
}

Result<int> Podman::main_pid(const std::string& container) const {
    auto out = captured({"inspect", "--type", "container", "--format", "{{.State.Pid}}", container});
    if (!out) return std::move(out).error();
    const std::string_view digits = trim(*out);
    int pid = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // podman prints 0 for a container that is not running, so a successful inspect is not enough.
    // The pid holds only for this start of the container; a restart gives another.
    if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 1)
        return Error::message("The container " + container + " has no process running");
    return pid;
}

Result<ExecSessions> Podman::exec_sessions(const std::string& container) const {
    auto out = captured({"inspect", "--type", "container", "--format", exec_sessions_format, container});
    if (!out) return std::move(out).error();
    auto sessions = parse_exec_sessions(*out);
    // A container that is not running ends up here too, as its pid of 0 is refused by the parser.
    if (!sessions)
        return Error::message("podman inspect gave no exec sessions of " + container + ": " + *out);
    return std::move(*sessions);
}

// Reads the sessions again and ends those that `before` lacks. It uses the container pid and
// static folder of the new reading, which match the sessions found now. The first process group
// that cannot be ended stops the loop, and its error is returned.
Status Podman::end_new_sessions(const std::string& container, const ExecSessions& before) const {
    auto after = exec_sessions(container);
    if (!after) return std::move(after).error();
    for (const std::string& id : new_sessions(before, *after)) {
        // Written once the process runs: without it, nothing of it started.
        auto pid_text = platform::read_file(std::filesystem::path(after->static_dir) / id / "exec_pid");
        if (!pid_text) continue;
        const std::string_view digits = trim(*pid_text);
        int pid = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
        // A pid file that does not hold exactly one number is passed over like a missing one.
        if (ec != std::errc() || end != digits.data() + digits.size()) continue;
        if (auto ended = platform::kill_group_in_namespace_of(pid, after->container_pid); !ended)
            return ended;
    }
    return {};
}

// Only the check itself is held to the deadline; the inspect calls around it are not. An error in
// the first listing does not keep the check from running, as the listing matters only after a
// timeout.
HealthcheckRun Podman::run_healthcheck(const std::string& container,
                                       std::chrono::steady_clock::time_point deadline) const {
    // What ran before this run is not this run's to end: an owner's `podman
    // exec` into the container, for one.
    auto before = exec_sessions(container);
    std::vector<std::string> args = podman_global_args(store_);
    args.insert(args.end(), {"healthcheck", "run", container});
    auto run = platform::run_captured_until(platform::Command{"podman", std::move(args)}, deadline);
    if (!run) return {false, run.error().text()};
    // Two layers: an error above means that podman could not be run, an empty optional here that
    // the deadline passed. Ending podman does not end the process it started in the container,
    // hence the clean-up. `seen` stays empty when that succeeds.
    if (!*run) {
        const std::string left = "its process in the container may be left running: ";
        if (!before) return {false, left + before.error().text(), true};
        if (auto ended = end_new_sessions(container, *before); !ended)
            return {false, left + ended.error().text(), true};
        return {false, {}, true};
    }
    const platform::CapturedRun& done = **run;
    if (done.status.success()) return {true, {}};
    // The check's own output is kept in the container's health log; %q keeps
    // each run on one line.
    auto log =
        captured({"inspect", "--type", "container", "--format",
                  "{{range .State.Health.Log}}exit {{.ExitCode}}, output {{printf \"%q\" .Output}}\n{{end}}",
                  container});
    // The last line of the log is reported, for example: exit 1, output "refused\n". When the log
    // cannot be read or is empty, podman's own words are used, then a fixed phrase, so that a
    // failed check has something to show.
    if (log) {
        const std::vector<std::string> runs = trimmed_lines(*log);
        if (!runs.empty()) return {false, runs.back()};
    }
    std::string said(trim(done.err.empty() ? done.out : done.err));
    return {false, said.empty() ? "it did not pass" : said};
}

// The exit status is not looked at, so podman's own complaint about an unknown container is
// returned as text. All of standard output comes before all of standard error, whatever order the
// lines were written in.
std::string Podman::last_logs(const std::string& container, int lines) const {
    std::vector<std::string> args = podman_global_args(store_);
    args.insert(args.end(), {"logs", "--tail", std::to_string(lines), container});
    auto run = platform::run_captured(platform::Command{"podman", std::move(args)});
    if (!run) return {};
    // A container's own standard error arrives on podman's.
    return run->out + run->err;
}

// podman sends the stop signal, waits up to `grace_seconds` for the container to end and then
// kills it.
Status Podman::stop(const std::string& container, int grace_seconds) const {
    auto out = captured({"stop", "--time", std::to_string(grace_seconds), container});
    if (!out) return std::move(out).error();
    return {};
}

// --force takes a running container too, and --ignore makes a missing one a success, so the call
// can be repeated.
Status Podman::remove_container(const std::string& container) const {
    auto out = captured({"rm", "--force", "--ignore", container});
    if (!out) return std::move(out).error();
    return {};
}

Status Podman::remove_image(const std::string& image) const {
    auto out = captured({"rmi", "--ignore", image});
    if (!out) return std::move(out).error();
    return {};
}

Result<std::vector<std::string>> Podman::containers_labelled(const std::string& label) const {
    auto out = captured({"ps", "--all", "--quiet", "--no-trunc", "--filter", "label=" + label});
    if (!out) return std::move(out).error();
    return trimmed_lines(*out);
}

// Each label becomes a filter of its own. An empty list adds no filter and so lists every image in
// the store.
Result<std::vector<std::string>> Podman::images_labelled(const std::vector<std::string>& labels) const {
    std::vector<std::string> args{"images", "--all", "--quiet", "--no-trunc"};
    for (const std::string& label : labels) args.insert(args.end(), {"--filter", "label=" + label});
    auto out = captured(std::move(args));
    if (!out) return std::move(out).error();
    auto ids = trimmed_lines(*out);
    // An image tagged twice is listed twice.
    std::sort(ids.begin(), ids.end());
    // std::unique drops only neighbours that are equal, which is why the ids are sorted first: b,
    // a, b becomes a, b.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

}  // namespace wrenlift

namespace wrenlift {

// Removes one image at a time through the unforced remove_image(). The first refusal ends the loop
// and is returned; images removed by then stay removed.
Status Podman::remove_dangling_images(const std::string& label) const {
    auto out = captured(
        {"images", "--quiet", "--no-trunc", "--filter", "dangling=true", "--filter", "label=" + label});
    if (!out) return std::move(out).error();
    for (const std::string& id : trimmed_lines(*out))
        if (auto removed = remove_image(id); !removed) return removed;
    return {};
}

Status Podman::remove_images(const std::vector<std::string>& images) const {
    // podman refuses an rmi that names no image, so an empty list is a success without running it.
    if (images.empty()) return {};
    std::vector<std::string> args{"rmi", "--force", "--ignore"};
    args.insert(args.end(), images.begin(), images.end());
    auto out = captured(std::move(args));
    if (!out) return std::move(out).error();
    return {};
}

Result<std::vector<ContainerEntry>> Podman::containers() const {
    auto out = captured({"ps", "--all", "--format", container_list_format});
    if (!out) return std::move(out).error();
    return parse_container_list(*out);
}

Result<std::vector<std::string>> Podman::image_tags_labelled(const std::string& label) const {
    auto out = captured({"images", "--format", "{{.Repository}}:{{.Tag}}", "--filter", "label=" + label});
    if (!out) return std::move(out).error();
    std::vector<std::string> tags;
    for (std::string& line : trimmed_lines(*out))
        if (line.find("<none>") == std::string::npos) tags.push_back(std::move(line));
    return tags;
}

}  // namespace wrenlift
