// A stand-in for the server agent. It reads its command line with the real
// agent's declarations, so a command line that the real agent would refuse
// fails here the same way. Instead of deploying anything it records what it
// received and then behaves as the control file (WRENLIFT_AGENT_CONTROL)
// tells it: what to print on which stream, and how to end.
//
// Control file:
//   {"record": "<file to append one JSON line to>",
//    "output": [{"stdout": "line"}, {"stderr": "line"},
//               {"stdout_hex": "ff0a"}, {"stderr_filler": 100000},
//               {"stdout_long_line": 100000},
//               {"pid_file": "<file to write the agent's process id to>"},
//               {"sleep_ms": 1000}],
//    "exit_status": 0}
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/types/server_cli.hpp"

namespace {

using nlohmann::json;
using wrenlift::ServerCli;
using wrenlift::ServerPush;
using wrenlift::ServerRm;

template <class T>
json optional_value(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

std::string shell_word(const std::string& text) {
    std::string word = "'";
    for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

// The archive that the local program copied into the project directory.
json archive_listing(const std::string& project_dir) {
    namespace fs = std::filesystem;
    const fs::path dir(project_dir);
    const std::string path = (dir / (dir.filename().string() + ".tar.gz")).string();
    json listing = {{"path", path}};
    // Who could have read or replaced the upload: the folder's and the
    // archive's owner, permission bits and links, as the agent finds them.
    auto describe = [](const std::string& where) {
        struct stat status {};
        if (::lstat(where.c_str(), &status) != 0) return json(nullptr);
        return json{{"uid", status.st_uid},
                    {"mode", status.st_mode & 07777},
                    {"links", status.st_nlink},
                    {"symlink", S_ISLNK(status.st_mode)}};
    };
    listing["folder"] = describe(project_dir);
    listing["file"] = describe(path);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        listing["error"] = "no such file";
        return listing;
    }
    const std::string command = "tar -tzf " + shell_word(path) + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        listing["error"] = "cannot run tar";
        return listing;
    }
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    const int status = pclose(pipe);
    std::vector<std::string> lines;
    std::istringstream stream(output);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    if (status != 0) {
        listing["error"] = "tar failed: " + output;
    } else {
        listing["entries"] = lines;
    }
    return listing;
}

json options_record(const wrenlift::DeploymentOptions& options) {
    json record = json::object();
    wrenlift::for_each_deployment_field(options,
                                        [&](const wrenlift::DeploymentField& field, const auto& value) {
                                            record[std::string(field.field)] = optional_value(value);
                                        });
    return record;
}

// Each argument's bytes, for the arguments that are not UTF-8.
json hex_arguments(const std::vector<std::string>& args) {
    static const char digits[] = "0123456789abcdef";
    json hex = json::array();
    for (const auto& arg : args) {
        std::string text;
        for (unsigned char c : arg) (text += digits[c >> 4]) += digits[c & 15];
        hex.push_back(text);
    }
    return hex;
}

json run_record(const std::vector<std::string>& args, const ServerCli& cli) {
    json record = {
        {"argv", args}, {"argv_hex", hex_arguments(args)}, {"options", options_record(cli.options)}};
    if (const auto* push = std::get_if<ServerPush>(&cli.command)) {
        record["command"] = "push";
        record["fields"] = options_record(*push);
        record["archive"] = archive_listing(push->project.value_or(""));
    } else {
        const auto& rm = std::get<ServerRm>(cli.command);
        record["command"] = "rm";
        record["fields"] = {{"project", rm.project}, {"domain", rm.domain}};
    }
    return record;
}

void write_bytes(FILE* stream, const std::string& bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
}

std::string from_hex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// Whole lines of filler, the last one cut short so that exactly `size`
// bytes are written.
void write_filler(std::size_t size) {
    const std::string line(79, 'x');
    std::string chunk;
    while (chunk.size() < 65536) chunk += line + "\n";
    while (size > 0) {
        const std::size_t n = std::min(size, chunk.size());
        std::fwrite(chunk.data(), 1, n, stderr);
        size -= n;
    }
    std::fflush(stderr);
}

// `size` bytes of one line on standard output, without its line break.
void write_long_line(std::size_t size) {
    const std::string chunk(65536, 'y');
    while (size > 0) {
        const std::size_t n = std::min(size, chunk.size());
        std::fwrite(chunk.data(), 1, n, stdout);
        size -= n;
    }
    std::fflush(stdout);
}

int perform(const json& control) {
    for (const json& step : control.value("output", json::array())) {
        if (step.contains("stdout")) {
            write_bytes(stdout, step["stdout"].get<std::string>() + "\n");
        } else if (step.contains("stderr")) {
            write_bytes(stderr, step["stderr"].get<std::string>() + "\n");
        } else if (step.contains("stdout_hex")) {
            write_bytes(stdout, from_hex(step["stdout_hex"].get<std::string>()));
        } else if (step.contains("stderr_filler")) {
            write_filler(step["stderr_filler"].get<std::size_t>());
        } else if (step.contains("stdout_long_line")) {
            write_long_line(step["stdout_long_line"].get<std::size_t>());
        } else if (step.contains("pid_file")) {
            // Written whole under another name first: a test waits for it to appear.
            const std::string path = step["pid_file"].get<std::string>();
            std::ofstream(path + ".partial") << getpid() << '\n';
            std::filesystem::rename(path + ".partial", path);
        } else if (step.contains("sleep_ms")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<long>()));
        } else {
            std::fprintf(stderr, "wrenlift-test-agent: unknown output step %s\n", step.dump().c_str());
            return 125;
        }
    }
    return control.value("exit_status", 0);
}

int run(const std::vector<std::string>& args, const ServerCli& cli) {
    const char* control_path = std::getenv("WRENLIFT_AGENT_CONTROL");
    std::ifstream control_file;
    if (control_path != nullptr) control_file.open(control_path);
    if (!control_file.is_open()) {
        std::puts("wrenlift-test-agent: no control file, nothing to do");
        return 0;
    }
    const json control = json::parse(control_file);
    if (control.contains("record")) {
        std::ofstream record(control["record"].get<std::string>(), std::ios::app);
        // Replacement keeps a record of an argument that is not UTF-8 readable.
        record << run_record(args, cli).dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
        if (!record) {
            std::fprintf(stderr, "wrenlift-test-agent: cannot write the record\n");
            return 125;
        }
    }
    return perform(control);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    auto parsed = wrenlift::parse_server_cli(args);
    if (const auto* exit = std::get_if<wrenlift::CliExit>(&parsed)) {
        write_bytes(exit->to_stderr ? stderr : stdout, exit->text);
        return exit->status;
    }
    try {
        return run(args, std::get<ServerCli>(parsed));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "wrenlift-test-agent: %s\n", e.what());
        return 125;
    }
}
