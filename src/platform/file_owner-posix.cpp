#include "platform/file_owner.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <vector>

namespace wrenlift::platform {
namespace {

// A project is nearly always owned by one user, so the last answer is kept
// to spare a database lookup per file.
template <class Id>
struct LastName {
    std::optional<Id> id;
    std::string name;
};

std::string user_name(uid_t uid) {
    thread_local LastName<uid_t> last;
    if (last.id == uid) return last.name;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    std::string name;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        name = found->pw_name;
    last = {uid, name};
    return name;
}

std::string group_name(gid_t gid) {
    thread_local LastName<gid_t> last;
    if (last.id == gid) return last.name;
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    std::string name;
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        name = found->gr_name;
    last = {gid, name};
    return name;
}

}  // namespace

Result<FileOwner> file_owner(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return Error::last_os();
    return FileOwner{info.st_uid, info.st_gid, user_name(info.st_uid), group_name(info.st_gid)};
}

}  // namespace wrenlift::platform
