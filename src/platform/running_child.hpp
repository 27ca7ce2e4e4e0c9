// The operating system's half of running a child: starting it with its
// streams set up, reading its piped output, waiting for it. process.cpp
// builds the ways of running a command on these, once for every platform.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "platform/process.hpp"

namespace wrenlift::platform {

class RunningChild {
public:
    using Sink = std::function<void(std::string_view piece)>;
    using Deadline = std::chrono::steady_clock::time_point;

    // Starts `command` with the given streams, not its own; Stream::pipe for
    // input means the null device here, as nothing writes to a child.
    static Result<RunningChild> start(const Command& command, Stream in, Stream out, Stream err);

    RunningChild(RunningChild&&) noexcept;
    RunningChild& operator=(RunningChild&&) = delete;
    // Closes our ends of the pipes first, then waits for a child still
    // running, so that none is left behind as a zombie.
    ~RunningChild();

    // Reads the piped output and errors as data arrives on either, each to
    // its end, handing every piece to its sink: reading one after the other
    // could leave the child blocked on the full one. An interrupt stops the
    // reading with interrupted(). Once `output_done` (asked after each piece
    // of output) says so, our end of the output pipe is closed: a child that
    // writes more gets an error there (ssh then ends at once), and the errors
    // are still read to their end.
    Status drain(const Sink& on_out, const Sink& on_err, const std::function<bool()>& output_done = {});
    // As drain, giving up at `deadline`: false then, with the pipes left
    // unread and the child as it was (on Windows already ended, as nothing
    // else stops its readers).
    Result<bool> drain_until(const Sink& on_out, const Sink& on_err, Deadline deadline);

    // Waits for the child to end. On an interrupt the child is asked to end
    // and is waited for all the same, and the wait fails with interrupted().
    Result<ExitStatus> wait();
    // As wait, giving up at `deadline`: none then, the child still running.
    Result<std::optional<ExitStatus>> wait_until(Deadline deadline);
    // Ends the child at once, with no chance to clean up, and reaps it.
    void kill();

    // Gives up the duty to wait: for a child that is meant to outlive us.
    void release();

    struct State;

private:
    explicit RunningChild(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
};

}  // namespace wrenlift::platform
