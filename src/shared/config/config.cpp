/*
 * Assembles the server settings in layers, each overriding the one before. load() starts from the
 * user's file, applies the environment and then insists on an address and a user; load_merged()
 * puts the project's values on top of that result. save() writes a Config back through
 * to_file_text(), to the same path that load() reads.
 */
#include "shared/config/config.hpp"

#include <cstdlib>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "shared/config/config_file.hpp"
#include "shared/config/json_object_reader.hpp"
#include "shared/config/local_config.hpp"

namespace wrenlift {
namespace {

namespace fs = std::filesystem;

constexpr JsonField config_fields[] = {
    {"ip", JsonFieldType::text, true},
    {"user", JsonFieldType::text, true},
    {"ssh_key_path", JsonFieldType::text, false},
};

// A variable overrides a setting only when it is set to valid UTF-8; an
// empty value counts.
std::optional<std::string> environment_override(const char* name) {
    auto value = platform::environment_variable(name);
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

}  // namespace

// Reading goes through here too, so load() also creates the folder; one that already exists is no
// error.
Result<fs::path> Config::config_path() {
    auto home = platform::home_dir();
    if (!home) return Error::message("Could not determine home directory");
    fs::path dir = *home / ".wrenlift";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error::os(ec);
    return dir / "config.json";
}

Result<Config> Config::parse(std::string_view text) {
    auto fields = read_json_object(text, "Config", config_fields);
    if (!fields) return std::move(fields).error();
    Config config;
    config.ip = fields->text("ip").value_or("");
    config.user = fields->text("user").value_or("");
    config.ssh_key_path = fields->text("ssh_key_path");
    return config;
}

Result<Config> Config::load() {
    auto path = config_path();
    if (!path) return std::move(path).error();
    auto text = read_config_text(*path);
    if (!text) return std::move(text).error();

    // Without a file the fields start empty, and the environment alone can supply them.
    Config config;
    if (*text) {
        auto parsed = parse(**text);
        if (!parsed) return parsed;
        config = std::move(*parsed);
    }
    // These run before the test below, so a variable set to the empty string clears the file's
    // value and makes load() fail for the address or the user.
    if (auto ip = environment_override("WRENLIFT_IP")) config.ip = std::move(*ip);
    if (auto user = environment_override("WRENLIFT_USER")) config.user = std::move(*user);
    if (auto key = environment_override("WRENLIFT_SSH_KEY_PATH")) config.ssh_key_path = std::move(*key);

    if (config.ip.empty() || config.user.empty())
        return Error::message("Missing required configuration: WRENLIFT_IP and WRENLIFT_USER must be set");
    return config;
}

Result<Config> Config::load_merged() {
    auto merged = load();
    // The address and user must already be present here: a project file can override them but
    // cannot make up for a missing one.
    if (!merged) return merged;
    // A project file that cannot be read or is invalid is ignored as a
    // whole, so that none of its values apply.
    auto project = LocalConfig::load();
    if (!project) return merged;
    if (project->ip) merged->ip = *project->ip;
    if (project->user) merged->user = *project->user;
    if (project->ssh_key_path) merged->ssh_key_path = *project->ssh_key_path;
    return merged;
}

std::string Config::get_version() { return WRENLIFT_VERSION; }

// The ordered document keeps keys as inserted, ip first, where the library's default type would
// sort them. A missing key path is written as null, so its entry stays in the file.
std::string Config::to_file_text() const {
    nlohmann::ordered_json document;
    document["ip"] = ip;
    document["user"] = user;
    document["ssh_key_path"] = ssh_key_path ? nlohmann::ordered_json(*ssh_key_path) : nullptr;
    // Bytes that are not UTF-8 can only come from the keyboard; they are
    // written as U+FFFD rather than refusing to save.
    return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Writes the fields as they stand: saving a Config that came from load() also stores the values
// the environment gave it.
Status Config::save() const {
    auto path = config_path();
    if (!path) return std::move(path).error();
    return platform::write_file_atomically(*path, to_file_text());
}

}  // namespace wrenlift
