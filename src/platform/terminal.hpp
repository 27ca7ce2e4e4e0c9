#pragma once

#include <cstdio>

namespace wrenlift::platform {

bool is_terminal(std::FILE* stream);

}  // namespace wrenlift::platform
