#include "platform/process_group.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace wrenlift::platform {
namespace {

struct Namespace {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const Namespace&) const = default;
};

Result<Namespace> pid_namespace_of(int pid) {
    struct stat info {};
    const std::string link = "/proc/" + std::to_string(pid) + "/ns/pid";
    if (::stat(link.c_str(), &info) != 0) return Error::last_os();
    return Namespace{info.st_dev, info.st_ino};
}

}  // namespace

Status kill_group_in_namespace_of(int leader, int member) {
    if (leader <= 1 || member <= 1) return Error::message("no process to end: pid " + std::to_string(leader));
    auto wanted = pid_namespace_of(member);
    if (!wanted) return std::move(wanted).error();
    auto found = pid_namespace_of(leader);
    if (!found) return found.error().code() == ENOENT ? Status() : Status(std::move(found).error());
    if (!(*found == *wanted))
        return Error::message("process " + std::to_string(leader) + " does not run where " +
                              std::to_string(member) + " does: left alone");
    const pid_t group = ::getpgid(leader);
    if (group < 0) return errno == ESRCH ? Status() : Status(Error::last_os());
    const int target = group == leader ? -leader : leader;
    if (::kill(target, SIGKILL) != 0 && errno != ESRCH) return Error::last_os();
    return {};
}

}  // namespace wrenlift::platform
