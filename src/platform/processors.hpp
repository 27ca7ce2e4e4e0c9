// How many processors this process may run on.
#pragma once

namespace wrenlift::platform {

// The processors in the process's affinity mask, so that a run confined to
// some of the machine's cores plans for those alone; at least 1.
unsigned usable_processors();

}  // namespace wrenlift::platform
