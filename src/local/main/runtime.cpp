#include "local/main/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detail/reactor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "platform/interrupt.hpp"

namespace wrenlift {
namespace {

class Runtime {
public:
    // Throws when an operating-system resource (the reactor's descriptors,
    // a thread) cannot be had.
    Runtime() : work_(asio::make_work_guard(io_)) {
        // Asio creates its reactor lazily; make it exist now, so that a
        // failure shows up here and not in the middle of a command.
        asio::use_service<asio::detail::reactor>(io_);
        unsigned count = std::max(2u, std::thread::hardware_concurrency());
        try {
            for (unsigned i = 0; i < count; ++i) workers_.emplace_back([this] { io_.run(); });
        } catch (...) {
            shut_down();
            throw;
        }
    }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime() { shut_down(); }

    asio::io_context& context() { return io_; }

private:
    void shut_down() {
        work_.reset();
        io_.stop();
        for (auto& worker : workers_)
            if (worker.joinable()) worker.join();
        workers_.clear();
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> workers_;
};

int report(const BodyOutcome& outcome) {
    if (const auto* exit = std::get_if<CliExit>(&outcome)) {
        std::FILE* stream = exit->to_stderr ? stderr : stdout;
        std::fwrite(exit->text.data(), 1, exit->text.size(), stream);
        std::fflush(stream);
        return exit->status;
    }
    const Status& status = std::get<Status>(outcome);
    if (status) return exit_success;
    // The program is about to end by the signal itself, which says it all;
    // whatever failed on the way (a client that had the interrupt too and
    // ended before we noticed ours, say) failed because of it.
    if (platform::pending_interrupt() != 0) return exit_failure;
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %s\n", status.error().diagnostic().c_str());
    return exit_failure;
}

}  // namespace

int run_on_runtime(const std::function<asio::awaitable<BodyOutcome>()>& body) {
    // Before the worker threads exist, so that none of them can see an
    // interrupt with its default action.
    if (auto watched = platform::watch_interrupts(); !watched) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", watched.error().diagnostic().c_str());
        return exit_runtime;
    }
    std::optional<Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        return exit_runtime;
    }

    std::promise<BodyOutcome> done;
    auto outcome = done.get_future();
    asio::co_spawn(runtime->context(), body(), [&done](std::exception_ptr failure, BodyOutcome result) {
        if (!failure) {
            done.set_value(std::move(result));
            return;
        }
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            done.set_value(Status(Error::message(e.what())));
        } catch (...) {
            done.set_value(Status(Error::message("unknown failure")));
        }
    });
    BodyOutcome result = outcome.get();
    runtime.reset();
    return report(result);
}

}  // namespace wrenlift
