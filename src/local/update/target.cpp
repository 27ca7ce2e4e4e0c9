#include "local/update/target.hpp"

namespace wrenlift {
namespace {

struct Target {
    const char* tag;
    ExecutableKind kind;
};

// Fixed when the program is built: it can only ever replace itself with a
// program for the machine it runs on.
#if defined(__linux__) && defined(__x86_64__)
constexpr Target this_build{"linux-amd64", elf_x86_64};
#elif defined(__linux__) && defined(__aarch64__)
constexpr Target this_build{"linux-arm64", elf_aarch64};
#elif defined(_WIN32) && (defined(_M_X64) || defined(__x86_64__))
constexpr Target this_build{"windows-amd64", pe_amd64};
#elif defined(__APPLE__) && defined(__x86_64__)
constexpr Target this_build{"darwin-amd64", mach_o_x86_64};
#elif defined(__APPLE__) && defined(__aarch64__)
constexpr Target this_build{"darwin-arm64", mach_o_arm64};
#else
#error "no published executables for this platform: the self-update has no target tag"
#endif

}  // namespace

std::string get_target() { return this_build.tag; }

ExecutableKind target_executable_kind() { return this_build.kind; }

}  // namespace wrenlift
