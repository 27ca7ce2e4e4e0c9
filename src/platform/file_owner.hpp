// Who owns a file, for archive headers.
#pragma once

#include <cstdint>
#include <string>

namespace wrenlift::platform {

struct FileOwner {
    std::uint64_t uid = 0;
    std::uint64_t gid = 0;
    std::string user;  // empty when the id has no name
    std::string group;
};

// The ids with their names, for a caller that has stat()ed the file itself.
FileOwner owner_of(std::uint64_t uid, std::uint64_t gid);

}  // namespace wrenlift::platform
