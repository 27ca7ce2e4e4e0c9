/*
 * Writes a line and its newline to stdout, then flushes both.
 */
#include "server/deploy/output.hpp"

#include <cstdio>

namespace wrenlift {

void say(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace wrenlift
