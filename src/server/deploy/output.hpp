// What the agent tells the user: each line flushed at once, since it travels
// through ssh to a console that shows it as it comes.
#pragma once

#include <string_view>

namespace wrenlift {

void say(std::string_view line);

}  // namespace wrenlift
