#include "server/deploy/names.hpp"

#include <algorithm>
#include <cctype>

namespace wrenlift {
namespace {

bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

Status check_name(std::string_view what, std::string_view name) {
    const bool ok = !name.empty() && name.size() <= 63 && is_alnum(name.front()) &&
                    std::all_of(name.begin(), name.end(),
                                [](char c) { return is_alnum(c) || c == '_' || c == '.' || c == '-'; });
    if (ok) return {};
    return Error::message(
        "Invalid " + std::string(what) + " name " + quote_message(std::string(name)) +
        ": use up to 63 letters, digits, '_', '.' and '-', starting with a letter or digit");
}

}  // namespace

Status check_project_name(std::string_view name) { return check_name("project", name); }

Status check_container_name(std::string_view name) { return check_name("container", name); }

Status check_domain(std::string_view domain) {
    auto invalid = [&] { return Error::message("Invalid domain " + quote_message(std::string(domain))); };
    if (domain.empty() || domain.size() > 253) return invalid();
    while (!domain.empty()) {
        std::size_t dot = domain.find('.');
        std::string_view label = domain.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return invalid();
        if (!std::all_of(label.begin(), label.end(), [](char c) { return is_alnum(c) || c == '-'; }))
            return invalid();
        if (dot == std::string_view::npos) break;
        domain.remove_prefix(dot + 1);
        if (domain.empty()) return invalid();
    }
    return {};
}

Result<std::string> project_from_directory(const std::filesystem::path& directory) {
    std::filesystem::path trimmed = directory;
    if (!trimmed.has_filename()) trimmed = trimmed.parent_path();
    std::string name = trimmed.filename().string();
    if (auto checked = check_project_name(name); !checked) return std::move(checked).error();
    return name;
}

std::string image_tag(std::string_view project, std::string_view release) {
    std::string lower(project);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return "localhost/wrenlift-" + lower + ":" + std::string(release);
}

}  // namespace wrenlift
