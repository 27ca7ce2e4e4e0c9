// The asynchronous runtime the program's body runs on: an io_context served
// by worker threads, the body co_spawned on it as a single task.
#pragma once

#include <functional>

#include <asio/awaitable.hpp>

#include "local/main/dispatch.hpp"

namespace wrenlift {

inline constexpr int exit_success = 0;
inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 2;
inline constexpr int exit_runtime = 101;

// Builds the runtime, runs the body to its end on it and turns the outcome
// into the process's exit status, printing the parser's text or the one
// "Error: " line on the way.
int run_on_runtime(const std::function<asio::awaitable<BodyOutcome>()>& body);

}  // namespace wrenlift
