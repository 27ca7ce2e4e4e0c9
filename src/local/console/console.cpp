/*
 * Writes flushed lines to the two standard streams and wraps text in colour sequences. The colour
 * decision belongs to the stream named in paint, so a caller must name the one it then writes to.
 */
#include "local/console/console.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/environment.hpp"
#include "platform/terminal.hpp"

namespace wrenlift {
namespace {

bool decide_color(std::FILE* stream) {
    auto no_color = platform::environment_variable("NO_COLOR");
    // Looked at first, so a non-empty NO_COLOR wins even over CLICOLOR_FORCE=1.
    if (no_color && !no_color->empty()) return false;
    if (platform::environment_variable("CLICOLOR_FORCE") == "1") return true;
    return platform::is_terminal(stream);
}

std::string_view code(Color color) {
    switch (color) {
    case Color::red: return "31";
    case Color::green: return "32";
    case Color::yellow: return "33";
    case Color::blue: return "34";
    case Color::cyan: return "36";
    case Color::bright_red: return "91";
    case Color::bright_green: return "92";
    case Color::bright_yellow: return "93";
    case Color::bright_cyan: return "96";
    }
    // The default foreground, reached only by a value outside the enumerators.
    return "39";
}

void write_line(std::FILE* stream, std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

}  // namespace

bool color_enabled(Out stream) {
    static const bool out = decide_color(stdout);
    static const bool err = decide_color(stderr);
    return stream == Out::stdout_stream ? out : err;
}

std::string paint(Out stream, Color color, std::string_view text) {
    if (!color_enabled(stream)) return std::string(text);
    std::string painted = "\x1b[";
    painted += code(color);
    painted += 'm';
    painted += text;
    // Red "x" becomes ESC[31m, x, ESC[0m. The closing 0 resets every attribute, so a painted piece
    // nested in another also ends the outer colour.
    painted += "\x1b[0m";
    return painted;
}

void say(std::string_view line) { write_line(stdout, line); }

void say_error(std::string_view line) { write_line(stderr, line); }

}  // namespace wrenlift
