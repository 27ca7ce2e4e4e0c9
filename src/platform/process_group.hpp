// Ending processes this program did not start itself and knows only by a
// number that some other program wrote down, as a container's runtime
// does for what it runs inside the container.
#pragma once

#include "base/result.hpp"

namespace wrenlift::platform {

// Kills (SIGKILL) the process group that `leader` leads, or `leader` alone
// when it leads none, provided it runs in the pid namespace of `member`: a
// number read from a file may be stale, and must then never reach a process
// outside that namespace. A `leader` that is gone already is no failure.
Status kill_group_in_namespace_of(int leader, int member);

}  // namespace wrenlift::platform
