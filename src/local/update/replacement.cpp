/*
 * Swaps the files by copy and rename under names beside exe, which is looked up once, before the
 * first rename. The first failing step ends the run with its error.
 */
#include "local/update/replacement.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"
#include "local/console/console.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace wrenlift {

namespace fs = std::filesystem;

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
    fs::path::string_type name = path.native();
    // Appended element by element, since the native string is wide on Windows; that suits plain
    // ASCII suffixes.
    name.append(suffix.begin(), suffix.end());
    return fs::path(std::move(name));
}

Result<Restarted> perform_binary_replacement(const fs::path& new_path, const std::vector<std::string>& args) {
    auto exe = platform::current_exe();
    if (!exe) return std::move(exe).error();
    fs::path backup = with_suffix(*exe, ".backup");
    fs::path old = with_suffix(*exe, ".old");
    say("Updating binary...");

    std::error_code ec;
    if (fs::exists(*exe, ec)) {
        // The copy must come first: after the rename nothing is left at exe to copy.
        if (Status copied = platform::copy_file_atomically(*exe, backup); !copied) return copied.error();
        say(fmt::format("Created backup at: {}", display_path(backup)));
        // The running image is only renamed, never written to.
        if (Status moved = platform::rename_replacing(*exe, old); !moved) return moved.error();
    }
    // A failure here leaves nothing at exe; `check_and_update` then puts the backup back.
    if (Status placed = platform::rename_replacing(new_path, *exe); !placed) return placed.error();
    say("Updated successfully.");

    platform::Command restart{path_text(*exe), args};
    restart.env.push_back(fmt::format("{}=1", restart_marker));
    if (Status started = platform::spawn_detached(restart); !started) return started.error();
    // Only after the start, so a failed start leaves ".old" in place.
    platform::discard_replaced_executable(old);
    return Restarted{};
}

}  // namespace wrenlift
