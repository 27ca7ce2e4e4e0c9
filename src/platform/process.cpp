#include "platform/process.hpp"

#include <utility>

#include "base/line_splitter.hpp"
#include "base/tail_buffer.hpp"
#include "platform/running_child.hpp"

namespace wrenlift::platform {
namespace {

// Neither run nor spawn_detached drains a pipe, so a child given one could block once it filled.
Stream without_pipe(Stream mode) { return mode == Stream::pipe ? Stream::null : mode; }

Result<RunningChild> start_with_own_streams(const Command& command) {
    return RunningChild::start(command, without_pipe(command.in), without_pipe(command.out),
                               without_pipe(command.err));
}

}  // namespace

Result<ExitStatus> run(const Command& command) {
    auto child = start_with_own_streams(command);
    if (!child) return std::move(child).error();
    return child->wait();
}

Result<CapturedRun> run_captured(Command command) {
    auto child = RunningChild::start(command, Stream::null, Stream::pipe, Stream::pipe);
    if (!child) return std::move(child).error();
    CapturedRun result;
    auto drained = child->drain([&](std::string_view piece) { result.out.append(piece); },
                                [&](std::string_view piece) { result.err.append(piece); });
    if (!drained) return std::move(drained).error();
    auto status = child->wait();
    if (!status) return std::move(status).error();
    result.status = *status;
    return result;
}

Result<CapturedRun> run_with_bounded_output(Command command, std::size_t limit) {
    auto child = RunningChild::start(command, without_pipe(command.in), Stream::pipe, command.err);
    if (!child) return std::move(child).error();
    std::string out;
    TailBuffer err_tail(limit);
    auto drained = child->drain(
        [&](std::string_view piece) { out.append(piece.substr(0, limit - out.size())); },
        [&](std::string_view piece) { err_tail.append(piece); }, [&] { return out.size() >= limit; });
    if (!drained) return std::move(drained).error();
    auto status = child->wait();
    if (!status) return std::move(status).error();
    const bool cut_short = out.size() >= limit;
    return CapturedRun{*status, std::move(out), std::move(err_tail).finish().text, cut_short};
}

Result<std::optional<CapturedRun>> run_captured_until(Command command,
                                                      std::chrono::steady_clock::time_point deadline) {
    auto child = RunningChild::start(command, Stream::null, Stream::pipe, Stream::pipe);
    if (!child) return std::move(child).error();
    CapturedRun result;
    auto drained = child->drain_until([&](std::string_view piece) { result.out.append(piece); },
                                      [&](std::string_view piece) { result.err.append(piece); }, deadline);
    if (!drained) return std::move(drained).error();
    std::optional<ExitStatus> status;
    if (*drained) {
        auto ended = child->wait_until(deadline);
        if (!ended) return std::move(ended).error();
        status = *ended;
    }
    if (!status) {
        child->kill();
        return std::optional<CapturedRun>();
    }
    result.status = *status;
    return std::optional(std::move(result));
}

Result<StreamedRun> run_streamed(Command command, const std::function<void(std::string_view line)>& on_line) {
    auto child = RunningChild::start(command, Stream::inherit, Stream::pipe, Stream::pipe);
    if (!child) return std::move(child).error();
    LineSplitter lines;
    TailBuffer errors(streamed_error_limit);
    auto deliver = [&](std::string_view line) {
        if (on_line) on_line(line);
    };
    // On Windows these sinks run on two reader threads at once. They share no data, so no lock is
    // needed, but on_line is called off the caller's thread.
    auto drained = child->drain([&](std::string_view piece) { lines.feed(piece, deliver); },
                                [&](std::string_view piece) { errors.append(piece); });
    if (!drained) return std::move(drained).error();
    // The last piece is in only after the drain: for "a\nb", "a" is delivered above and "b" here.
    lines.finish(deliver);
    auto status = child->wait();
    if (!status) return std::move(status).error();
    Tail tail = std::move(errors).finish();
    return StreamedRun{*status, std::move(tail.text), tail.left_out};
}

Status spawn_detached(const Command& command) {
    auto child = start_with_own_streams(command);
    if (!child) return std::move(child).error();
    // Otherwise the destructor would wait for the child.
    child->release();
    return {};
}

}  // namespace wrenlift::platform
