// Each case runs in a child process of its own (a death test): an interrupt
// is recorded for good, and the case ends by re-raising it. Inside, a failed
// expectation ends the process with a code of its own, which the death
// test's expected ending does not accept.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/interrupt.hpp"
#include "platform/process.hpp"
#include "platform/terminal.hpp"

namespace wrenlift::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Codes for what went wrong inside a case.
constexpr int not_watched = 20;
constexpr int not_interrupted = 21;
constexpr int child_still_there = 22;
constexpr int took_too_long = 23;
constexpr int returned_too_soon = 24;
constexpr int child_was_started = 25;
constexpr int survived_the_signal = 26;

[[noreturn]] void fail_with(int code) { std::_Exit(code); }

Command sh(std::string script, std::vector<std::string> args = {}) {
    Command command{"sh", {"-c", std::move(script), "sh"}};
    command.args.insert(command.args.end(), args.begin(), args.end());
    return command;
}

std::string signal_name(int signal) {
    switch (signal) {
    case SIGINT: return "INT";
    case SIGTERM: return "TERM";
    case SIGHUP: return "HUP";
    }
    return std::to_string(signal);
}

fs::path scratch_file(const std::string& name) {
    return fs::temp_directory_path() / ("wrenlift-interrupt-" + std::to_string(::getpid()) + "-" + name);
}

pid_t read_pid(const fs::path& path) {
    std::ifstream in(path);
    pid_t pid = -1;
    in >> pid;
    return pid;
}

using Wait = std::function<Status(const Command&)>;

struct WaitKind {
    const char* name;
    Wait wait;
};

const WaitKind wait_kinds[] = {
    {"run",
     [](const Command& c) {
         auto r = run(c);
         return r ? Status() : Status(std::move(r).error());
     }},
    {"run_captured",
     [](const Command& c) {
         auto r = run_captured(c);
         return r ? Status() : Status(std::move(r).error());
     }},
    {"run_streamed",
     [](const Command& c) {
         auto r = run_streamed(c, [](std::string_view) {});
         return r ? Status() : Status(std::move(r).error());
     }},
};

// The child interrupts us, then becomes a long sleep; the wait must end
// early, with the child ended.
void interrupted_wait_ends_the_child(int signal, const Wait& wait) {
    if (!watch_interrupts()) fail_with(not_watched);
    const fs::path pid_file = scratch_file("pid");
    const std::string script = "echo $$ > \"$1\"; kill -" + signal_name(signal) + " $PPID; exec sleep 30";
    const auto started = Clock::now();
    Status outcome = wait(sh(script, {pid_file.string()}));
    const auto elapsed = Clock::now() - started;
    const pid_t child = read_pid(pid_file);
    fs::remove(pid_file);
    if (outcome || !is_interrupted(outcome.error())) fail_with(not_interrupted);
    // Reaped, not merely signalled: the number is free again.
    if (child <= 0 || ::kill(child, 0) == 0 || errno != ESRCH) fail_with(child_still_there);
    if (elapsed > std::chrono::seconds(2)) fail_with(took_too_long);
    end_by_pending_interrupt();
    fail_with(survived_the_signal);
}

TEST(InterruptDeathTest, WaitForAChildEndsItAndTheProgramEndsByTheSignal) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        for (const auto& kind : wait_kinds) {
            SCOPED_TRACE(std::string(kind.name) + " SIG" + signal_name(signal));
            EXPECT_EXIT(interrupted_wait_ends_the_child(signal, kind.wait), testing::KilledBySignal(signal),
                        "");
        }
    }
}

// A child that ignores the request to end is killed once the grace period
// is over: it must not keep the program from ending.
TEST(InterruptDeathTest, ChildIgnoringTheRequestIsKilledAfterAGracePeriod) {
    const auto started = Clock::now();
    EXPECT_EXIT(
        [] {
            if (!watch_interrupts()) fail_with(not_watched);
            const fs::path pid_file = scratch_file("stubborn");
            const auto begun = Clock::now();
            Status outcome = wait_kinds[0].wait(
                sh("trap '' INT TERM HUP; echo $$ > \"$1\"; kill -TERM $PPID; exec sleep 30", {pid_file}));
            const auto elapsed = Clock::now() - begun;
            const pid_t child = read_pid(pid_file);
            fs::remove(pid_file);
            if (outcome || !is_interrupted(outcome.error())) fail_with(not_interrupted);
            if (child <= 0 || ::kill(child, 0) == 0 || errno != ESRCH) fail_with(child_still_there);
            if (elapsed < std::chrono::seconds(2)) fail_with(returned_too_soon);
            if (elapsed > std::chrono::seconds(10)) fail_with(took_too_long);
            end_by_pending_interrupt();
            fail_with(survived_the_signal);
        }(),
        testing::KilledBySignal(SIGTERM), "");
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(15));
}

TEST(InterruptDeathTest, NothingIsStartedOnceInterrupted) {
    EXPECT_EXIT(
        [] {
            if (!watch_interrupts()) fail_with(not_watched);
            ::raise(SIGTERM);
            const fs::path witness = scratch_file("witness");
            Status outcome = wait_kinds[0].wait(sh("touch \"$1\"", {witness}));
            const bool started = fs::exists(witness);
            fs::remove(witness);
            if (started) fail_with(child_was_started);
            if (outcome || !is_interrupted(outcome.error())) fail_with(not_interrupted);
            end_by_pending_interrupt();
            fail_with(survived_the_signal);
        }(),
        testing::KilledBySignal(SIGTERM), "");
}

TEST(InterruptDeathTest, SignalIgnoredByWhoeverStartedUsStaysIgnored) {
    EXPECT_EXIT(
        [] {
            ::signal(SIGHUP, SIG_IGN);
            if (!watch_interrupts()) fail_with(not_watched);
            ::raise(SIGHUP);
            if (pending_interrupt() != 0) fail_with(survived_the_signal);
            end_by_pending_interrupt();  // nothing pending: returns
            std::_Exit(0);
        }(),
        testing::ExitedWithCode(0), "");
}

TEST(InterruptDeathTest, QuestionWaitingForAnAnswerEndsOnAnInterrupt) {
    EXPECT_EXIT(
        [] {
            if (!watch_interrupts()) fail_with(not_watched);
            // Standard input that stays open and silent.
            int fds[2];
            if (::pipe(fds) != 0 || ::dup2(fds[0], STDIN_FILENO) < 0) fail_with(not_watched);
            std::thread interrupter([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                ::kill(::getpid(), SIGINT);
            });
            auto line = read_input_line();
            interrupter.join();
            if (line || !is_interrupted(line.error())) fail_with(not_interrupted);
            end_by_pending_interrupt();
            fail_with(survived_the_signal);
        }(),
        testing::KilledBySignal(SIGINT), "");
}

}  // namespace
}  // namespace wrenlift::platform
