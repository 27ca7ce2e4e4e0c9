// The console conventions: which stream a line goes to and how a piece of
// it is coloured. Colour is foreground only, from the sixteen standard
// terminal colours, and applies to exactly the piece that is painted.
#pragma once

#include <string>
#include <string_view>

namespace wrenlift {

enum class Color {
    red,
    green,
    yellow,
    blue,
    cyan,
    bright_red,
    bright_green,
    bright_yellow,
    bright_cyan,
};

enum class Out { stdout_stream, stderr_stream };

// Whether text painted for this stream carries colour: on for a terminal,
// off when NO_COLOR is set to a non-empty value, forced on by
// CLICOLOR_FORCE=1. Decided once per stream.
bool color_enabled(Out stream);

// The text wrapped in the colour's escape sequences when colour is on for
// the stream, else the text unchanged.
std::string paint(Out stream, Color color, std::string_view text);

// A line (a line break is added) on standard output, flushed so that it is
// seen before any child process writes to the same console.
void say(std::string_view line);
// The same on standard error.
void say_error(std::string_view line);

}  // namespace wrenlift
