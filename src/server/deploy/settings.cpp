/*
 * Turns environment variables into one settings object, starting from the defaults in the struct
 * and overwriting a field only after its value has been checked. The environment is reached
 * through a lookup function, so a caller can supply values from elsewhere than the process. The
 * first unusable value ends the reading with an error, and no partly filled settings are returned.
 * The database settings are read last, by their own reader, from the same lookup.
 */
#include "server/deploy/settings.hpp"

#include <charconv>
#include <cstdlib>

namespace wrenlift {
namespace {

// The whole text has to be digits: from_chars takes no leading space or plus sign, and for "60s"
// it stops at the "s", short of the end, which is an error. A number too large for 64 bits sets
// ec. The limit is inclusive, and zero passes, so callers that cannot use zero check for it
// themselves.
Result<std::uint64_t> number(const std::string& name, const std::string& text, std::uint64_t max) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > max)
        return Error::message(name + " must be a number up to " + std::to_string(max) + ", not " +
                              quote_message(text));
    return value;
}

}  // namespace

// Keeps unset apart from set but empty; treating both alike is left to the reader of the settings.
// The text is copied because getenv's pointer may not outlive a later change of the environment.
std::optional<std::string> process_env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

Result<ServerSettings> read_server_settings(const EnvLookup& lookup) {
    ServerSettings settings;
    // Since an empty value comes back as nullopt, the calls to front() below have a character to
    // look at.
    auto get = [&](const char* name) -> std::optional<std::string> {
        auto value = lookup(name);
        if (!value || value->empty()) return std::nullopt;
        return value;
    };
    if (auto root = get("WRENLIFT_SERVER_STATE_ROOT")) {
        if (root->front() != '/')
            return Error::message("WRENLIFT_SERVER_STATE_ROOT must be an absolute path");
        settings.state_root = *root;
    }
    if (auto port = get("WRENLIFT_SERVER_HTTP_PORT")) {
        auto value = number("WRENLIFT_SERVER_HTTP_PORT", *port, 65535);
        if (!value) return std::move(value).error();
        if (*value == 0) return Error::message("WRENLIFT_SERVER_HTTP_PORT must not be 0");
        // The narrowing loses nothing, as number() has already limited the value to 65535.
        settings.proxy.http_port = static_cast<std::uint16_t>(*value);
    }
    if (auto admin = get("WRENLIFT_SERVER_CADDY_ADMIN")) settings.proxy.admin_address = *admin;
    // These three are assigned without a check for presence: with the variable unset they simply
    // become empty.
    settings.podman.root = get("WRENLIFT_SERVER_PODMAN_ROOT");
    settings.podman.runroot = get("WRENLIFT_SERVER_PODMAN_RUNROOT");
    settings.network = get("WRENLIFT_SERVER_PODMAN_NETWORK");
    if (auto pull = get("WRENLIFT_SERVER_PULL")) {
        if (*pull != "never" && *pull != "missing")
            return Error::message("WRENLIFT_SERVER_PULL must be \"never\" or \"missing\", not " +
                                  quote_message(*pull));
        // "missing" is accepted as the explicit form of the default and gives false here.
        settings.pull_never = *pull == "never";
    }
    if (auto timeout = get("WRENLIFT_SERVER_HEALTH_TIMEOUT")) {
        auto value = number("WRENLIFT_SERVER_HEALTH_TIMEOUT", *timeout, 3600);
        if (!value) return std::move(value).error();
        settings.health_timeout = std::chrono::seconds(*value);
    }
    if (auto drain = get("WRENLIFT_SERVER_DRAIN_MS")) {
        auto value = number("WRENLIFT_SERVER_DRAIN_MS", *drain, 600000);
        if (!value) return std::move(value).error();
        settings.drain = std::chrono::milliseconds(*value);
    }
    if (auto limit = get("WRENLIFT_SERVER_UNPACK_LIMIT_MB")) {
        // The limit is 1048576 MiB, which is 2^40 bytes once unpack_release multiplies it by 2^20,
        // well inside 64 bits. A much larger limit could overflow there.
        auto value = number("WRENLIFT_SERVER_UNPACK_LIMIT_MB", *limit, 1024 * 1024);
        if (!value) return std::move(value).error();
        if (*value == 0) return Error::message("WRENLIFT_SERVER_UNPACK_LIMIT_MB must not be 0");
        settings.unpack_limit_mb = *value;
    }
    if (auto caddyfile = get("WRENLIFT_SERVER_CADDYFILE")) {
        if (caddyfile->front() != '/')
            return Error::message("WRENLIFT_SERVER_CADDYFILE must be an absolute path");
        settings.proxy.caddyfile = *caddyfile;
    }
    if (auto wait = get("WRENLIFT_SERVER_HTTPS_WAIT")) {
        auto value = number("WRENLIFT_SERVER_HTTPS_WAIT", *wait, 3600);
        if (!value) return std::move(value).error();
        settings.https_wait = std::chrono::seconds(*value);
    }
    if (auto port = get("WRENLIFT_SERVER_HTTPS_PORT")) {
        auto value = number("WRENLIFT_SERVER_HTTPS_PORT", *port, 65535);
        if (!value) return std::move(value).error();
        if (*value == 0) return Error::message("WRENLIFT_SERVER_HTTPS_PORT must not be 0");
        settings.https_port = static_cast<std::uint16_t>(*value);
    }
    if (auto units = get("WRENLIFT_SERVER_SYSTEMD_UNIT_DIR")) {
        if (units->front() != '/')
            return Error::message("WRENLIFT_SERVER_SYSTEMD_UNIT_DIR must be an absolute path");
        settings.systemd_unit_dir = *units;
    }
    if (auto root = get("WRENLIFT_SERVER_INSTALL_ROOT")) {
        if (root->front() != '/') return Error::message("WRENLIFT_SERVER_INSTALL_ROOT must be an absolute path");
        settings.install_root = *root;
    }
    // Gets the plain lookup and not get, so the rule that empty means unset is not applied on its
    // behalf.
    auto database = read_database_settings(lookup);
    if (!database) return std::move(database).error();
    settings.database = std::move(*database);
    return settings;
}

}  // namespace wrenlift
