// The console this program runs in: whether a stream is a terminal, and the
// lines typed (or piped) into standard input.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace wrenlift::platform {

// Sets the console up for the program's output before anything is written:
// UTF-8 text, line feeds written as they are, and colour codes understood.
// Only Windows needs any of it.
void prepare_console();

bool is_terminal(std::FILE* stream);

// One line of standard input without its line break ("\n" or "\r\n"); none
// at the end of input when nothing was read. Read a byte at a time, so that
// nothing after the line break is taken from a pipe that a later question or
// a child process reads. A line longer than `max_line` bytes keeps its first
// `max_line` bytes; the rest is read and dropped.
Result<std::optional<std::string>> read_input_line(std::size_t max_line = 64 * 1024);

}  // namespace wrenlift::platform
