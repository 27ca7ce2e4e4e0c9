/*
 * Derives a project name from path text by splitting strings, without touching the file system,
 * and checks whether a name is a single path component.
 */
#include "shared/mod/project_name.hpp"

#include <vector>

#include "base/text.hpp"

namespace wrenlift {

std::string derive_project_name(std::string_view path_text,
                                const std::optional<std::filesystem::path>& current_dir) {
    if (path_text == ".") {
        if (!current_dir) return "current-project";
        // The parameter path_text hides the function of the same name, hence the qualified call.
        // At the root, filename() is empty and the fallback applies.
        std::string last = wrenlift::path_text(current_dir->filename());
        if (last.empty() || !is_valid_utf8(last)) return "current-project";
        return last;
    }

    std::vector<std::string_view> components;
    if (!path_text.empty() && path_text.front() == '/') components.push_back("/");
    std::size_t start = 0;
    while (start <= path_text.size()) {
        std::size_t end = path_text.find('/', start);
        if (end == std::string_view::npos) end = path_text.size();
        std::string_view part = path_text.substr(start, end - start);
        bool leading = components.empty();
        // Kept only when first, "." lets "./" end as "unknown-project", while "./app/." still
        // gives "app"; empty parts from repeated or trailing slashes drop out.
        if (!part.empty() && (part != "." || leading)) components.push_back(part);
        start = end + 1;
    }
    if (components.empty()) return "unknown-project";
    std::string_view last = components.back();
    if (last == "/" || last == "." || last == ".." || !is_valid_utf8(last)) return "unknown-project";
    return std::string(last);
}

// An empty name would make the server's working directory /tmp itself.
bool is_single_path_component(std::string_view name) {
    return !name.empty() && name.find_first_of("/\\") == std::string_view::npos && name != "." &&
           name != "..";
}

}  // namespace wrenlift
