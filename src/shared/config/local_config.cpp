#include "shared/config/local_config.hpp"

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "platform/paths.hpp"
#include "shared/config/config_file.hpp"
#include "shared/config/json_object_reader.hpp"

namespace wrenlift {
namespace {

constexpr JsonFieldSpec local_fields[] = {
    {"domain", JsonFieldType::text, false},      {"ip", JsonFieldType::text, false},
    {"user", JsonFieldType::text, false},        {"ssh_key_path", JsonFieldType::text, false},
    {"project", JsonFieldType::text, false},     {"container", JsonFieldType::text, false},
    {"container_port", JsonFieldType::u16, false},
};

std::optional<std::string> text_field(std::optional<JsonFieldValue>& slot) {
    if (!slot) return std::nullopt;
    return std::get<std::string>(std::move(*slot));
}

std::optional<std::uint16_t> port_field(const std::optional<JsonFieldValue>& slot) {
    if (!slot) return std::nullopt;
    return std::get<std::uint16_t>(*slot);
}

// The next code point of valid UTF-8 at `pos`, advancing `pos`; nothing for
// a broken sequence.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(pos);
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || pos + length > text.size()) return std::nullopt;
    char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (byte(pos + i) & 0x3F);
    }
    pos += length;
    return cp;
}

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

bool is_white_space(char32_t cp) {
    return cp == ' ' || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
           cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Characters that mean something to a shell on either end or in the SSH
// client's configuration (where %, = and , are expanded or split on).
bool is_special(char32_t cp) {
    constexpr std::string_view special = "|&;<>()$`\\\"'*?[]#~=%!{},";
    return cp < 0x80 && special.find(static_cast<char>(cp)) != std::string_view::npos;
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
        if (is_special(*cp) || *cp == '@')
            return invalid(fmt::format("must not contain '{}'", static_cast<char>(*cp)));
    }
    return {};
}

}  // namespace

Result<LocalConfig> LocalConfig::parse(std::string_view text) {
    auto fields = read_json_object(text, "LocalConfig", local_fields);
    if (!fields) return std::move(fields).error();
    LocalConfig config;
    config.domain = text_field((*fields)[0]);
    config.ip = text_field((*fields)[1]);
    config.user = text_field((*fields)[2]);
    config.ssh_key_path = text_field((*fields)[3]);
    config.project = text_field((*fields)[4]);
    config.container = text_field((*fields)[5]);
    config.container_port = port_field((*fields)[6]);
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
