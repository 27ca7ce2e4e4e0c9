/*
 * Builds podman's argument vectors and reads the text it prints, without running anything or
 * keeping any state. The build and run vectors begin with their subcommand, so the global options
 * have to be put in front of them by the caller. The port that podman picks for a container is not
 * known when the run vector is made; it is read afterwards from podman's port output or container
 * list, both through the same port parser.
 */
#include "server/container/podman_args.hpp"

#include <charconv>

#include "base/text.hpp"

namespace wrenlift {
namespace {

// The label wrenlift.project with the value shop becomes two arguments, "--label" and
// "wrenlift.project=shop". Name and value share one argument, so spaces in a value need no
// quoting.
void add_labels(std::vector<std::string>& args, const Labels& labels) {
    for (const auto& [name, value] : labels) {
        args.push_back("--label");
        args.push_back(name + "=" + value);
    }
}

}  // namespace

// An option that is not set is left to podman's own default. Calls meant to see the same
// containers and images need the same store.
std::vector<std::string> podman_global_args(const PodmanStore& store) {
    std::vector<std::string> args;
    if (store.root) args.insert(args.end(), {"--root", *store.root});
    if (store.runroot) args.insert(args.end(), {"--runroot", *store.runroot});
    return args;
}

std::vector<std::string> podman_build_args(const ImageBuild& options) {
    // The docker format: the OCI format has no place for HEALTHCHECK and
    // drops it, and the image's own check is how a release is judged.
    std::vector<std::string> args{"build", "--format", "docker", "--tag", options.tag};
    if (options.pull_never) args.push_back("--pull=never");
    add_labels(args, options.labels);
    // The context is the positional argument and comes after the options.
    args.push_back(options.context.string());
    return args;
}

// A limit of 1024 open files gives "--ulimit" and "nofile=1024:1024", soft before hard. Zero is
// passed on as a limit; only an absent value leaves the option out.
void add_ulimit_args(std::vector<std::string>& args, std::optional<std::uint64_t> open_files,
                     std::optional<std::uint64_t> processes) {
    if (open_files) {
        std::string n = std::to_string(*open_files);
        args.insert(args.end(), {"--ulimit", "nofile=" + n + ":" + n});
    }
    if (processes) {
        std::string n = std::to_string(*processes);
        args.insert(args.end(), {"--ulimit", "nproc=" + n + ":" + n});
    }
}

std::vector<std::string> podman_run_args(const ContainerRun& options) {
    // --init: a PID 1 that ignores SIGTERM would otherwise hold every stop up
    // for the whole grace period.
    std::vector<std::string> args{"run", "--detach", "--init", "--restart=always", "--name", options.name};
    // Published on loopback only: the proxy is the way in from outside.
    args.push_back("--publish");
    // The empty part between the colons is the host port: podman picks a free one, so that several
    // containers can publish the same container port side by side.
    args.push_back("127.0.0.1::" + std::to_string(options.container_port));
    add_ulimit_args(args, options.open_files, options.processes);
    if (options.network) args.insert(args.end(), {"--network", *options.network});
    for (const auto& [name, address] : options.hosts)
        args.insert(args.end(), {"--add-host", name + ":" + address});
    for (const auto& file : options.extra_env_files) args.insert(args.end(), {"--env-file", file.string()});
    if (options.env_file) args.insert(args.end(), {"--env-file", options.env_file->string()});
    add_labels(args, options.labels);
    // The image must stay last: podman takes whatever follows it as the command to run in the
    // container, not as options.
    args.push_back(options.image);
    return args;
}

std::optional<std::uint16_t> parse_published_port(std::string_view text) {
    text = trim(text);
    // One line per binding; the first is the one asked for.
    text = text.substr(0, text.find('\n'));
    text = trim(text);
    // The last colon is the one before the port, also in an IPv6 address: "[::1]:43567" gives
    // 43567.
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view digits = text.substr(colon + 1);
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // Refuses an empty number, one above 65535, one with text after it such as "8080/tcp", and
    // port 0.
    if (ec != std::errc() || end != digits.data() + digits.size() || port == 0) return std::nullopt;
    return port;
}

// Three tabs make four fields, in the order in which parse_container_list reads them.
const char* const container_list_format =
    "{{.Names}}\t{{index .Labels \"wrenlift.project\"}}\t{{index .Labels \"wrenlift.release\"}}\t{{.Ports}}";

namespace {

// "127.0.0.1:41234->8080/tcp, 127.0.0.1:41235->9090/tcp": the host side of
// each binding.
std::vector<std::uint16_t> host_ports_of(std::string_view ports) {
    std::vector<std::uint16_t> found;
    while (!ports.empty()) {
        std::size_t comma = ports.find(',');
        std::string_view binding = trim(ports.substr(0, comma));
        // The last binding has no comma after it and needs its own case: npos + 1 wraps to 0,
        // which would keep the whole text and never end the loop.
        ports = comma == std::string_view::npos ? std::string_view() : ports.substr(comma + 1);
        std::size_t arrow = binding.find("->");
        // A port that is exposed but not published has no arrow, and so no host port to report.
        if (arrow == std::string_view::npos) continue;
        if (auto port = parse_published_port(binding.substr(0, arrow))) found.push_back(*port);
    }
    return found;
}

}  // namespace

std::vector<ContainerEntry> parse_container_list(std::string_view text) {
    std::vector<ContainerEntry> entries;
    for_each_line(text, [&](std::string_view line) {
        std::vector<std::string_view> fields;
        while (fields.size() < 3) {
            std::size_t tab = line.find('\t');
            if (tab == std::string_view::npos) break;
            fields.push_back(line.substr(0, tab));
            line = line.substr(tab + 1);
        }
        fields.push_back(line);
        if (fields.size() != 4 || trim(fields[0]).empty()) return;
        // A label podman has no value for is printed as "<no value>".
        auto label = [](std::string_view value) {
            value = trim(value);
            return value == "<no value>" ? std::string() : std::string(value);
        };
        entries.push_back(ContainerEntry{std::string(trim(fields[0])), label(fields[1]), label(fields[2]),
                                         host_ports_of(fields[3])});
    });
    return entries;
}

}  // namespace wrenlift
