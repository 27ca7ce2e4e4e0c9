#include "local/upload/working_directory.hpp"

#include <fmt/format.h>

#include "local/ssh/openssh.hpp"
#include "local/ssh/server_text.hpp"
#include "local/ssh/shell_word.hpp"
#include "platform/process.hpp"

namespace wrenlift {

Result<std::string> working_directory_command(const std::string& project) {
    auto directory = shell_word("/tmp/" + project);
    if (!directory) return std::move(directory).error();
    auto archive = shell_word(project + ".tar.gz");
    if (!archive) return std::move(archive).error();
    // POSIX sh, for dash and bash alike, and only utilities that busybox
    // has too. `ls -ldn` does not follow a link and shows the owner's
    // number; the name is for the message. A name in /tmp owned by the login
    // user cannot be renamed or removed by anyone else (the sticky bit), so
    // what is checked stays what the copy goes into.
    return fmt::format(
        "set -f; d={0}; a={1}; u=$(id -u); n=$(id -un)\n"
        "[ -e \"$d\" ] || [ -L \"$d\" ] || mkdir -m 700 \"$d\" || exit 1\n"
        "set -- $(ls -ldn \"$d\"); m=$1 o=$3; set -- $(ls -ld \"$d\"); on=$3\n"
        "case $m in\n"
        "l*) p=\"is a symbolic link owned by $on\" ;;\n"
        "d*) p=; [ \"$o\" = \"$u\" ] || p=\"is a directory owned by $on, not by $n\" ;;\n"
        "*) p=\"is not a directory (it is owned by $on)\" ;;\n"
        "esac\n"
        "if [ -z \"$p\" ]; then\n"
        "chmod 700 \"$d\" || exit 1\n"
        "set -- $(ls -ldn \"$d\")\n"
        "case $1 in drwx------|drwx------[.+]) ;; *) p=\"is writable by others than $n ($1)\" ;; esac\n"
        "fi\n"
        "if [ -n \"$p\" ]; then\n"
        "w=\"$on or root\"; [ \"$on\" != root ] || w=root\n"
        "printf '%s\\n' \"The working directory $d on the server $p: remove it (as $w) and push again\"\n"
        "exit 1\n"
        "fi\n"
        "rm -f \"$d/$a\" && exit 0\n"
        "printf '%s\\n' \"The working directory $d on the server holds $a, which cannot be removed: remove it "
        "and push again\"\n"
        "exit 1",
        *directory, *archive);
}

Status make_working_directory(const Config& config, const std::string& project) {
    auto script = working_directory_command(project);
    if (!script) return std::move(script).error();
    platform::Command command = ssh_command(config, *script);
    auto made = platform::run_with_bounded_output(command, server_answer_limit);
    if (!made) return std::move(made).error();
    if (made->status.success()) return {};
    std::string refusal = last_printable_line(made->out);
    if (!refusal.empty()) return Error::message(refusal);
    return Error::message(fmt::format("Cannot make the working directory /tmp/{} on the server", project));
}

}  // namespace wrenlift
