// The argument vectors given to podman, kept apart from running it so that
// what a deployment asks of podman can be read and checked on its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wrenlift {

struct PodmanStore {
    std::optional<std::string> root;     // --root: the image and container store
    std::optional<std::string> runroot;  // --runroot: its state while running
};

// Options that come before every podman subcommand.
std::vector<std::string> podman_global_args(const PodmanStore& store);

using Labels = std::vector<std::pair<std::string, std::string>>;

struct ImageBuild {
    std::string tag;
    std::filesystem::path context;
    Labels labels;
    bool pull_never = false;  // no registry can be reached: use local images only
};

std::vector<std::string> podman_build_args(const ImageBuild& options);

struct ContainerRun {
    std::string name;
    std::string image;
    std::uint16_t container_port = 8080;
    Labels labels;
    std::optional<std::filesystem::path> env_file;
    // Read before env_file, which so wins for a name both set.
    std::vector<std::filesystem::path> extra_env_files;
    std::optional<std::string> network;
    // Names and their addresses for the container's hosts file.
    std::vector<std::pair<std::string, std::string>> hosts;
    std::optional<std::uint64_t> open_files;  // nofile, soft and hard
    std::optional<std::uint64_t> processes;   // nproc, soft and hard
};

std::vector<std::string> podman_run_args(const ContainerRun& options);

// The --ulimit options of a run that holds its processes to these limits,
// soft and hard alike, each only when given.
void add_ulimit_args(std::vector<std::string>& args, std::optional<std::uint64_t> open_files,
                     std::optional<std::uint64_t> processes);

// "127.0.0.1:43567" as `podman port` prints it: the host port.
std::optional<std::uint16_t> parse_published_port(std::string_view text);

// One container as `podman ps --all` lists it, with the labels that tell
// which deployment made it (empty when it has none).
struct ContainerEntry {
    std::string name;
    std::string project;  // label wrenlift.project
    std::string release;  // label wrenlift.release
    std::vector<std::uint16_t> host_ports;

    bool operator==(const ContainerEntry&) const = default;
};

// The --format given to `podman ps` for parse_container_list: one line per
// container, its fields separated by tabs.
extern const char* const container_list_format;
std::vector<ContainerEntry> parse_container_list(std::string_view text);

}  // namespace wrenlift
