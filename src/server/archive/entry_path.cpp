/*
 * Turns the name of an archive entry into a relative path by walking its slash-separated
 * components, or refuses it with an error that quotes the name.
 */
#include "server/archive/entry_path.hpp"

#include <string>

namespace wrenlift {

Result<std::filesystem::path> checked_entry_path(std::string_view name) {
    // Taken first, because the loop below eats `name` up while its errors still quote the whole of
    // it.
    const std::string shown = quote_message(std::string(name));
    if (name.empty()) return Error::message("Archive entry with an empty name refused");
    if (name.front() == '/')
        return Error::message("Archive entry " + shown + " has an absolute name: refused");
    if (name.find('\0') != std::string_view::npos)
        return Error::message("Archive entry " + shown + " holds a NUL character: refused");
    std::filesystem::path path;
    // Each round cuts off one component: "./a//b/" gives ".", "a", "", "b" and ends as "a/b".
    while (!name.empty()) {
        std::size_t slash = name.find('/');
        std::string_view component = name.substr(0, slash);
        name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
        if (component.empty() || component == ".") continue;
        if (component == "..")
            return Error::message("Archive entry " + shown +
                                  " reaches outside the release directory: refused");
        path /= std::string(component);
    }
    // Reached by names such as "." or "./", whose components were all skipped.
    if (path.empty()) return Error::message("Archive entry " + shown + " names no file");
    return path;
}

}  // namespace wrenlift
