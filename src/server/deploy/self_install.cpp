/*
 * Puts a copy of the running agent under an install root and a link to it in that root's bin
 * folder. Control runs one way: the program is compared byte by byte and replaced if it differs,
 * then the command path is classified, a pure decision picks the link step, and that step is
 * carried out. The link comes second so that it is made only once the program it names is in
 * place. Helpers report failures as results, and the entry point turns the first one into a
 * warning and returns.
 */
#include "server/deploy/self_install.hpp"

#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "base/result.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "server/deploy/output.hpp"

namespace wrenlift {

namespace fs = std::filesystem;

namespace {

// Used both as the mode given to what is installed and as the mode a current program must have, so
// a change here makes existing copies be replaced once. New folders get it too.
constexpr unsigned program_mode = 0755;

// Compares the files chunk by chunk, 64 KiB at a time, without loading either one whole. Two equal
// files of 100000 bytes give reads of 65536, 34464 and then 0 bytes, and the 0 ends the loop with
// true.
Result<bool> same_bytes(const fs::path& first_path, const fs::path& second_path) {
    auto first = platform::InputFile::open(first_path);
    if (!first) return std::move(first).error();
    auto second = platform::InputFile::open(second_path);
    if (!second) return std::move(second).error();
    std::vector<char> first_buffer(1 << 16);
    std::vector<char> second_buffer(1 << 16);
    for (;;) {
        auto first_got = first->read(first_buffer);
        if (!first_got) return std::move(first_got).error();
        auto second_got = second->read(second_buffer);
        if (!second_got) return std::move(second_got).error();
        // Each read fills its buffer unless the file ends.
        if (*first_got != *second_got) return false;
        if (std::memcmp(first_buffer.data(), second_buffer.data(), *first_got) != 0) return false;
        // Both counts are equal by now, so a zero here means both files ended together.
        if (*first_got == 0) return true;
    }
}

// A regular file of root's, mode 0755, with the running agent's bytes; a
// link there (even to such a file) is not the agent's own file.
Result<bool> program_is_current(const fs::path& self, const fs::path& program) {
    // symlink_status does not follow a link, which is what lets the next check refuse one. A
    // missing program also ends there as false, an ordinary answer and not an error.
    std::error_code error;
    const fs::file_status status = fs::symlink_status(program, error);
    if (!fs::is_regular_file(status)) return false;
    auto info = platform::file_info(program);
    if (!info) return std::move(info).error();
    if (info->uid != 0 || info->permissions != program_mode) return false;
    return same_bytes(self, program);
}

// The folders missing on the way to `folder` are made as ordinary system
// folders; what is there must be a folder only root can write into, since
// what is put in it is run as root.
Status ensure_root_folder(const fs::path& folder) {
    // Collected from the deepest folder upwards, while the folders have to be made from the top
    // down, hence the reverse walk below. With lib and lib/wrenlift both missing, the list holds
    // lib/wrenlift first and lib is made first.
    std::vector<fs::path> missing;
    std::error_code error;
    for (fs::path at = folder; !at.empty() && !fs::exists(fs::symlink_status(at, error)); at = at.parent_path()) {
        missing.push_back(at);
        // The parent of "/" is "/" itself, so the walk needs this stop besides the empty path that
        // ends a relative one.
        if (at == at.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // create_directory also returns false, without an error, when the folder already exists;
        // only a real error fails here.
        if (!fs::create_directory(*it, error) && error)
            return Error::message("cannot make the folder " + it->string() + ": " + error.message());
        // Set explicitly because the umask can take bits away from a newly made folder.
        fs::permissions(*it, static_cast<fs::perms>(program_mode), error);
        if (error) return Error::message("cannot set the mode of " + it->string() + ": " + error.message());
    }
    // Checked for new and existing folders alike. Mode 0775 & 022 leaves 020, so a folder its
    // group can write into is refused, while 0755 leaves 0 and passes.
    auto info = platform::file_info(folder);
    if (!info) return std::move(info).error();
    if (info->kind != platform::FileKind::directory || info->uid != 0 || (info->permissions & 022) != 0)
        return Error::message(folder.string() + " is not a folder only root can write into");
    return {};
}

// True when a copy was made, false when the program was current already; the caller words its
// message by this. The folder is checked only when something is about to be written into it.
Result<bool> install_program(const fs::path& self, const fs::path& program) {
    auto current = program_is_current(self, program);
    if (!current) return std::move(current).error();
    if (*current) return false;
    if (auto folder = ensure_root_folder(program.parent_path()); !folder) return std::move(folder).error();
    if (auto copied = platform::copy_file_atomically(self, program, program_mode); !copied)
        return std::move(copied).error();
    return true;
}

// A dangling link still counts as a link, since the link itself is looked at and not its target.
// link_target is filled only when the link could be read and is otherwise left untouched.
CommandPathHolds what_command_path_holds(const fs::path& command, std::optional<fs::path>& link_target) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(command, error);
    if (!fs::exists(status)) return CommandPathHolds::nothing;
    if (!fs::is_symlink(status)) return CommandPathHolds::something_else;
    fs::path target = fs::read_symlink(command, error);
    if (!error) link_target = std::move(target);
    return CommandPathHolds::link;
}

void warn(const std::string& what, const Error& error) {
    say("Warning: could not " + what + ": " + error.diagnostic());
}

}  // namespace

AgentCommandPaths agent_command_paths(const fs::path& install_root) {
    return {install_root / "lib" / "wrenlift" / "wrenlift-server", install_root / "bin" / "wrenlift-server"};
}

LinkStep link_step(CommandPathHolds holds, const std::optional<fs::path>& link_target, const fs::path& program) {
    switch (holds) {
        case CommandPathHolds::nothing:
            return LinkStep::make;
        case CommandPathHolds::link:
            // An empty link_target equals no path, so a link that could not be read is made anew.
            // Paths are compared as written: a relative link leading to the same program also
            // counts as a different one.
            return link_target == program ? LinkStep::keep : LinkStep::make;
        case CommandPathHolds::something_else:
            break;
    }
    return LinkStep::leave_alone;
}

void install_agent_command(const fs::path& install_root) {
    const AgentCommandPaths paths = agent_command_paths(install_root);
    auto self = platform::current_exe();
    if (!self) return warn("install the agent as " + paths.program.string(), self.error());
    auto installed = install_program(*self, paths.program);
    if (!installed) return warn("install the agent as " + paths.program.string(), installed.error());

    std::optional<fs::path> link_target;
    // link_step takes link_target by reference and so sees what the nested call stored in it,
    // whichever argument is evaluated first. Passing it by value would lose that.
    const LinkStep step = link_step(what_command_path_holds(paths.command, link_target), link_target, paths.program);
    bool linked = false;
    if (step == LinkStep::make) {
        Status made = ensure_root_folder(paths.command.parent_path());
        if (made) made = platform::replace_with_symbolic_link(paths.command, paths.program);
        if (!made) return warn("put the agent on PATH as " + paths.command.string(), made.error());
        linked = true;
    }
    const std::string on_path = step == LinkStep::leave_alone
                                    ? "not on PATH: " + paths.command.string() + " is not a link of wrenlift's, left alone"
                                    : "on PATH as " + paths.command.string();
    // At most one line is printed, and a fresh copy takes precedence since its line also tells
    // about PATH. When the program was current and the link already right, nothing is said.
    if (*installed)
        say("Installed wrenlift-server " WRENLIFT_VERSION " as " + paths.program.string() + " (" + on_path + ")");
    else if (linked)
        say("Linked " + paths.command.string() + " to " + paths.program.string());
    else if (step == LinkStep::leave_alone)
        say("Left " + paths.command.string() + " alone: it is not a link of wrenlift's (the agent is " +
            paths.program.string() + ")");
}

}  // namespace wrenlift
