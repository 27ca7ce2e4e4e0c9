#include "platform/file_owner.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <vector>

namespace wrenlift::platform {
namespace {

// The name recorded for an id in the user or group database, or "" when
// there is none. A project is nearly always owned by one user and group, so
// the last answer is kept to spare a database lookup per file.
template <class Id, class Entry, int (*Lookup)(Id, Entry*, char*, std::size_t, Entry**), char* Entry::*Name>
std::string name_of(Id id) {
    thread_local std::optional<Id> last_id;
    thread_local std::string last_name;
    if (last_id == id) return last_name;
    std::vector<char> buffer(16384);
    Entry entry{};
    Entry* found = nullptr;
    std::string name;
    if (Lookup(id, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        name = found->*Name;
    last_id = id;
    last_name = name;
    return name;
}

std::string user_name(uid_t uid) { return name_of<uid_t, passwd, ::getpwuid_r, &passwd::pw_name>(uid); }

std::string group_name(gid_t gid) { return name_of<gid_t, group, ::getgrgid_r, &group::gr_name>(gid); }

}  // namespace

FileOwner owner_of(std::uint64_t uid, std::uint64_t gid) {
    return FileOwner{uid, gid, user_name(static_cast<uid_t>(uid)), group_name(static_cast<gid_t>(gid))};
}

}  // namespace wrenlift::platform
