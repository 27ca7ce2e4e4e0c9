/*
 * Checks the names a user may give to projects, containers and domains, and derives image names
 * from the project. Two character rules are combined: a plain name fits a directory or container,
 * and a project name must also fit an image repository. The checks leave their input as it is;
 * lower case is applied when a domain is normalized or a repository is built. image_repository()
 * does no checking, so its argument should have passed check_project_name() first.
 */
#include "server/deploy/names.hpp"

#include <algorithm>
#include <cctype>

namespace wrenlift {
namespace {

// The cast is needed because the cctype functions are undefined for negative values, which a plain
// char can hold for bytes outside ASCII.
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool is_upper(char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; }

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

// Safe as a directory and as a container name.
bool is_plain_name(std::string_view name) {
    // Needing a letter or digit in front rules out "." and "..", as well as names a command would
    // read as an option; "/" is not in the set at all.
    return !name.empty() && name.size() <= 63 && is_alnum(name.front()) &&
           std::all_of(name.begin(), name.end(),
                       [](char c) { return is_alnum(c) || c == '_' || c == '.' || c == '-'; });
}

// What an image repository's path component may be: letters and digits in
// runs joined by one ".", one or two "_", or any number of "-".
bool is_image_component(std::string_view name) {
    // With both ends known to be letters or digits, every separator run found below lies between
    // two of them.
    if (name.empty() || !is_alnum(name.front()) || !is_alnum(name.back())) return false;
    for (std::size_t i = 0; i < name.size();) {
        if (is_alnum(name[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < name.size() && !is_alnum(name[end])) ++end;
        const std::string_view separator = name.substr(i, end - i);
        const bool dashes = separator.find_first_not_of('-') == std::string_view::npos;
        // "a--b" and "a__b" pass, while "a___b", "a..b" and the mixed "a.-b" do not.
        if (!dashes && separator != "." && separator != "_" && separator != "__") return false;
        i = end;
    }
    return true;
}

Error invalid_name(std::string_view what, std::string_view name, std::string_view rule) {
    return Error::message("Invalid " + std::string(what) + " name " + quote_message(std::string(name)) +
                          ": " + std::string(rule));
}

}  // namespace

Status check_project_name(std::string_view name) {
    // Both rules are needed: the first limits the length and the characters, the second how
    // separators may be placed. Capitals pass both.
    if (is_plain_name(name) && is_image_component(name)) return {};
    return invalid_name("project", name,
                        "use up to 63 letters and digits, joined by single '.', single or double '_', or "
                        "'-', starting and ending with a letter or digit");
}

// Looser than check_project_name(): "web_" or "a..b" can be removed although neither is accepted
// as a project name there.
Status check_removable_project_name(std::string_view name) {
    if (is_plain_name(name)) return {};
    return invalid_name("project", name,
                        "use up to 63 letters, digits, '_', '.' and '-', starting with a letter or digit");
}

Status check_container_name(std::string_view name) {
    if (is_plain_name(name)) return {};
    return invalid_name("container", name,
                        "use up to 63 letters, digits, '_', '.' and '-', starting with a letter or digit");
}

Result<std::string> normalized_domain(std::string_view domain) {
    // Named whole, and as a line of its own when it holds line breaks.
    auto invalid = [&] { return Error::message("Invalid domain " + quote_message(std::string(domain))); };
    // These are the DNS limits, 253 characters for the whole name and 63 for one label below.
    if (domain.empty() || domain.size() > 253) return invalid();
    std::string_view rest = domain;
    while (!rest.empty()) {
        std::size_t dot = rest.find('.');
        std::string_view label = rest.substr(0, dot);
        // An empty label comes from a leading dot or from two dots in a row, as in "a..b".
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return invalid();
        if (!std::all_of(label.begin(), label.end(), [](char c) { return is_alnum(c) || c == '-'; }))
            return invalid();
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
        // Refuses a trailing dot: after "example.org." nothing is left, and the loop would
        // otherwise end as if the name were valid.
        if (rest.empty()) return invalid();
    }
    return lowered(domain);
}

Status check_domain(std::string_view domain) {
    auto normalized = normalized_domain(domain);
    if (!normalized) return std::move(normalized).error();
    return {};
}

Result<std::string> project_from_directory(const std::filesystem::path& directory) {
    std::filesystem::path trimmed = directory;
    // A path ending in a slash has an empty last component: "/srv/shop/" becomes "/srv/shop" and
    // gives "shop". For "/" the name stays empty and the check refuses it.
    if (!trimmed.has_filename()) trimmed = trimmed.parent_path();
    std::string name = trimmed.filename().string();
    if (auto checked = check_project_name(name); !checked) return std::move(checked).error();
    return name;
}

std::string image_repository(std::string_view project) {
    std::string repository = "localhost/wrenlift-" + lowered(project);
    // Names that differ only in case would share the repository: the
    // positions of the capitals go into a path component of their own, which
    // no all-lower-case name has.
    std::string capitals;
    // Positions count from 0 in the name as given, so "MyApp" yields
    // "localhost/wrenlift-myapp/capitals-0-2" and "myapp" yields "localhost/wrenlift-myapp". The
    // dash between numbers keeps 1 and 2 apart from 12.
    for (std::size_t i = 0; i < project.size(); ++i)
        if (is_upper(project[i])) capitals += (capitals.empty() ? "" : "-") + std::to_string(i);
    if (!capitals.empty()) repository += "/capitals-" + capitals;
    return repository;
}

std::string image_tag(std::string_view project, std::string_view release) {
    return image_repository(project) + ":" + std::string(release);
}

}  // namespace wrenlift
