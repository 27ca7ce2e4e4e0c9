#include "shared/config/local_config.hpp"

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/paths.hpp"
#include "shared/config/config_file.hpp"
#include "shared/config/json_object_reader.hpp"

namespace wrenlift {
namespace {

constexpr JsonField local_fields[] = {
    {"domain", JsonFieldType::text, false},        {"ip", JsonFieldType::text, false},
    {"user", JsonFieldType::text, false},          {"ssh_key_path", JsonFieldType::text, false},
    {"project", JsonFieldType::text, false},       {"container", JsonFieldType::text, false},
    {"container_port", JsonFieldType::u16, false},
};

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

bool is_white_space(char32_t cp) {
    return cp == ' ' || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
           cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Characters that mean something to a shell on either end or in the SSH
// client's configuration (where %, = and , are expanded or split on).
bool is_shell_metacharacter(char32_t cp) {
    constexpr std::string_view metacharacters = "|&;<>()$`\\\"'*?[]#~=%!{},";
    return cp < 0x80 && metacharacters.find(static_cast<char>(cp)) != std::string_view::npos;
}

// The user name and the address go to ssh as the target "{user}@{ip}", and a
// project file arrives with a cloned repository; so they must not be able to
// pass for an option, split into more words or name another target.
Status check_server_value(std::string_view field, const std::optional<std::string>& value) {
    if (!value) return {};
    auto invalid = [&](std::string_view why) {
        return Error::message(fmt::format("invalid {} in wrenlift.json: {}", field, why));
    };
    if (value->starts_with('-')) return invalid("must not begin with \"-\"");
    std::size_t pos = 0;
    while (pos < value->size()) {
        auto cp = next_code_point(*value, pos);
        if (!cp) return invalid("is not valid UTF-8");
        if (is_control(*cp)) return invalid("must not contain control characters");
        if (is_white_space(*cp)) return invalid("must not contain white space");
        // "@" splits the target, so in either value it would move the split.
        if (is_shell_metacharacter(*cp) || *cp == '@')
            return invalid(fmt::format("must not contain '{}'", static_cast<char>(*cp)));
    }
    return {};
}

}  // namespace

Result<LocalConfig> LocalConfig::parse(std::string_view text) {
    auto fields = read_json_object(text, "LocalConfig", local_fields);
    if (!fields) return std::move(fields).error();
    LocalConfig config;
    config.domain = fields->text("domain");
    config.ip = fields->text("ip");
    config.user = fields->text("user");
    config.ssh_key_path = fields->text("ssh_key_path");
    config.project = fields->text("project");
    config.container = fields->text("container");
    config.container_port = fields->u16("container_port");
    if (auto checked = check_server_value("user", config.user); !checked) return std::move(checked).error();
    if (auto checked = check_server_value("ip", config.ip); !checked) return std::move(checked).error();
    return config;
}

Result<LocalConfig> LocalConfig::load() {
    auto cwd = platform::current_dir();
    if (!cwd) return std::move(cwd).error();
    auto text = read_config_text(*cwd / "wrenlift.json");
    if (!text) return std::move(text).error();
    if (!*text) return LocalConfig{};
    return parse(**text);
}

}  // namespace wrenlift
