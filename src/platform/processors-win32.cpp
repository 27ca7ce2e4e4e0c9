/*
 * Counts the set bits of the process's affinity mask, so a mask of 0b1011 gives 3.
 */
#include "platform/processors.hpp"

#include <bit>

#include "platform/win32_support-win32.hpp"

namespace wrenlift::platform {

unsigned usable_processors() {
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0)
        return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process_mask)));
    // Reached when the call fails or reports a zero mask, which would count as no processors.
    SYSTEM_INFO info{};
    ::GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

}  // namespace wrenlift::platform
