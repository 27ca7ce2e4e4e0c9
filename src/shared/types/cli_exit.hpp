// What the command-line parser asks of the entry point when it does not
// yield a command: print a text on one stream and end with a status (help
// and version on standard output with 0, usage errors on standard error
// with 2).
#pragma once

#include <string>

namespace wrenlift {

struct CliExit {
    std::string text;  // complete, ends with a line break
    bool to_stderr = false;
    int status = 0;
};

}  // namespace wrenlift
