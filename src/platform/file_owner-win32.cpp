#include "platform/file_owner.hpp"

namespace wrenlift::platform {

// Windows files have no numeric owner that means anything on the Linux server
// that unpacks the archive: the entries carry none, and the unpacking user
// owns them there.
FileOwner owner_of(std::uint64_t uid, std::uint64_t gid) { return FileOwner{uid, gid, {}, {}}; }

}  // namespace wrenlift::platform
