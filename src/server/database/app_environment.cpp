/*
 * Builds the connection settings an app receives for its database and writes them out as an env
 * file. The URL and the separate values come from the same user, name and port, so the two forms
 * agree. The names found in an existing env file can be passed on as the set to leave out, which
 * is how a project's own value takes precedence.
 */
#include "server/database/app_environment.hpp"

#include "base/text.hpp"

namespace wrenlift {

std::string percent_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are read as unsigned so that c >> 4 stays within 0 to 15; a negative char from
    // UTF-8 text would index outside hex. "@" (0x40) becomes "%40".
    for (unsigned char c : text) {
        bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    return out;
}

EnvVariables app_variables(DatabaseType type, const std::string& host,
                           const DatabaseCredentials& credentials) {
    const DatabaseTraits& traits = traits_of(type);
    const std::string port = std::to_string(traits.port);
    const std::string address = host + ":" + port;
    // Redis has one password and numbered databases rather than users and
    // names: the URL names its "default" user, database 0. The user is
    // spelled out because redis-cli 7.0 sends an empty one for
    // "redis://:password@" and is refused.
    const bool redis = type == DatabaseType::redis;
    const std::string user = redis ? "default" : credentials.user;
    const std::string name = redis ? "0" : credentials.name;
    // Only the URL is encoded: a raw "@" or "/" in the password would be read as a delimiter.
    // "p@ss" appears here as "p%40ss", while DB_PASSWORD below keeps "p@ss".
    const std::string url = std::string(traits.url_scheme) + "://" + percent_encode(user) + ":" +
                            percent_encode(credentials.password) + "@" + address + "/" + percent_encode(name);
    return {
        {std::string(traits.url_variable), url}, {"DB_HOST", host}, {"DB_PORT", port}, {"DB_USER", user},
        {"DB_PASSWORD", credentials.password},   {"DB_NAME", name},
    };
}

std::set<std::string> names_in_env_file(std::string_view text) {
    std::set<std::string> names;
    for_each_line(text, [&](std::string_view line) {
        line = trim(line);
        if (line.empty() || line.front() == '#') return;
        // Without "=", find gives npos and the whole line is taken as the name, so a bare
        // "DB_HOST" counts as set too.
        std::string_view name = trim(line.substr(0, line.find('=')));
        if (!name.empty()) names.emplace(name);
    });
    return names;
}

std::string env_file_text(const EnvVariables& variables, const std::set<std::string>& keep) {
    std::string text;
    for (const auto& [name, value] : variables)
        if (!keep.contains(name)) text += name + "=" + value + "\n";
    return text;
}

}  // namespace wrenlift
