// Child processes started from an argument vector, the program looked up on
// the search path. There is never a local shell in between, so no argument
// can be reinterpreted on this machine.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace wrenlift::platform {

enum class Stream {
    inherit,  // the console's own stream
    null,     // the null device: discarded output, empty input
    pipe,     // read (or, for input, written) by this process
};

struct Command {
    std::string program;            // looked up on PATH
    std::vector<std::string> args;  // without the program name
    Stream in = Stream::inherit;
    Stream out = Stream::inherit;
    Stream err = Stream::inherit;
    // "NAME=value" entries set for the child on top of this process's
    // environment, which is otherwise passed on unchanged.
    std::vector<std::string> env = {};
    // The child's working directory; this process's own when empty.
    std::string working_dir = {};
};

// How a child ended: its exit code, or 128 + the signal that killed it, the
// way a POSIX shell reports it.
struct ExitStatus {
    int code = 0;
    bool success() const { return code == 0; }
};

struct CapturedRun {
    ExitStatus status;
    std::string out;
    std::string err;
    bool out_cut_short = false;  // more output came than was read
};

// How much of a streamed child's standard error is kept: its last lines,
// however much it writes.
inline constexpr std::size_t streamed_error_limit = 1024 * 1024;

struct StreamedRun {
    ExitStatus status;
    std::string err;                 // the end of the child's standard error, from a line's start
    std::uint64_t err_left_out = 0;  // bytes of standard error before `err`
};

// Every wait for a child here ends early when this program is interrupted
// (see interrupt.hpp): the child is then asked to end, is waited for, and the
// call fails with interrupted(). No child is started once an interrupt has
// arrived.

// Whether PATH (or, unset, the system's default search path) holds an
// executable file of that name: what starting it would find.
bool is_on_search_path(std::string_view program);
// Where that search finds it: none when it is not there.
std::optional<std::filesystem::path> find_on_search_path(std::string_view program);

// Starts the command with the streams it asks for (Stream::pipe for input is
// treated as Stream::null here) and waits for it.
Result<ExitStatus> run(const Command& command);

// Input from the null device, output and errors captured whole.
Result<CapturedRun> run_captured(Command command);

// For answers from another machine, which can be anything: output piped and
// read up to its first `limit` bytes, after which the pipe is closed (a
// child writing more gets an error there); errors, when the command pipes
// them, kept to their last `limit` bytes (from a line's start where one lies
// within them) however much comes. Input and errors not piped are the
// command's own.
Result<CapturedRun> run_with_bounded_output(Command command, std::size_t limit);

// As run_captured, for a child that may never end by itself: one still
// running at `deadline` (or still holding its output open) is killed there,
// with no grace, and the result is none. What it started in turn is not
// reached: those are the caller's to find.
Result<std::optional<CapturedRun>> run_captured_until(Command command,
                                                      std::chrono::steady_clock::time_point deadline);

// Output read line by line while the child runs and each line handed to
// on_line without its line break ("\n" or "\r\n"; a final line without one is
// delivered too, and a line longer than 64 KiB is handed on in pieces of that
// size); errors gathered at the same time so that a chatty standard error
// never stalls the child, keeping at most its last streamed_error_limit
// bytes. Input is inherited.
Result<StreamedRun> run_streamed(Command command, const std::function<void(std::string_view line)>& on_line);

// Starts the command without waiting for it; its streams are inherited (or,
// when the command asks for it, the null device; Stream::pipe counts as null).
// Nothing ever waits for the child: it is meant for one that outlives this
// process, which ends soon after starting it.
Status spawn_detached(const Command& command);

}  // namespace wrenlift::platform
