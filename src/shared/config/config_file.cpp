/*
 * Tells an absent file, returned as an empty optional, from one that exists but cannot be read or
 * is not UTF-8, which is an error.
 */
#include "shared/config/config_file.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/text.hpp"
#include "platform/files.hpp"

namespace wrenlift {

Result<std::optional<std::string>> read_config_text(const std::filesystem::path& path) {
    std::error_code ec;
    // Links are followed, so one leading nowhere counts as no file.
    auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) return std::optional<std::string>();
    auto content = platform::read_file(path);
    if (!content) return std::move(content).error();
    if (!is_valid_utf8(*content)) return Error::os(EILSEQ);
    return std::optional<std::string>(std::move(*content));
}

}  // namespace wrenlift
