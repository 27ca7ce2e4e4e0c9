// podman, run as a child process for each step of a deployment.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "server/container/healthcheck.hpp"
#include "server/container/podman_args.hpp"

namespace wrenlift {

enum class ContainerState { running, starting, exited, missing };

// One run of the container's HEALTHCHECK: whether it passed and, when it did
// not, what it last reported.
struct HealthcheckRun {
    bool healthy = false;
    std::string seen;
    // Stopped at its time limit; `seen` then says only what could not be
    // cleaned up after it, if anything.
    bool timed_out = false;
};

class Podman {
public:
    explicit Podman(PodmanStore store) : store_(std::move(store)) {}

    // Each line of the build's output handed to on_line as it comes; the
    // error names podman's complaint when the build fails.
    Status build(const ImageBuild& options, const std::function<void(std::string_view)>& on_line) const;
    Status run(const ContainerRun& options) const;
    Result<std::uint16_t> published_port(const std::string& container, std::uint16_t container_port) const;
    ContainerState state(const std::string& container) const;
    // The HEALTHCHECK the container took from its image, if it has one.
    Result<std::optional<ImageHealthcheck>> healthcheck(const std::string& container) const;
    // Runs it once, now: podman runs it by itself only where systemd's
    // timers do. podman does not hold a run to the image's --timeout: one
    // still going at `deadline` is ended there, podman and what it started
    // in the container, and counts as failed.
    HealthcheckRun run_healthcheck(const std::string& container,
                                   std::chrono::steady_clock::time_point deadline) const;
    // The container's first process, as this machine numbers it.
    Result<int> main_pid(const std::string& container) const;
    // The last lines the container wrote; empty when there are none.
    std::string last_logs(const std::string& container, int lines) const;
    Status stop(const std::string& container, int grace_seconds) const;
    Status remove_container(const std::string& container) const;
    // Never forced: an image that a container still uses, or that is the
    // parent of another, stays. Builds share layers between releases.
    Status remove_image(const std::string& image) const;
    // Forced, in one run, so that podman removes children before their
    // parents: only for images no other container or image may still need.
    Status remove_images(const std::vector<std::string>& images) const;
    // Ids of the containers (all states) or images carrying the label, or
    // all of the labels ("name=value" each).
    Result<std::vector<std::string>> containers_labelled(const std::string& label) const;
    Result<std::vector<std::string>> images_labelled(const std::vector<std::string>& labels) const;
    // The untagged images a build left behind carrying the label, when
    // nothing uses them.
    Status remove_dangling_images(const std::string& label) const;
    // Every container in the store, whoever made it.
    Result<std::vector<ContainerEntry>> containers() const;
    // "repository:tag" of each tagged image carrying the label.
    Result<std::vector<std::string>> image_tags_labelled(const std::string& label) const;

private:
    Result<std::string> captured(std::vector<std::string> args) const;
    Result<ExecSessions> exec_sessions(const std::string& container) const;
    // Ends the processes of the exec sessions `after` has that `before` had
    // not: those a killed `podman healthcheck run` leaves running.
    Status end_new_sessions(const std::string& container, const ExecSessions& before) const;

    PodmanStore store_;
};

}  // namespace wrenlift
