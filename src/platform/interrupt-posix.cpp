#include "platform/interrupt.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace wrenlift::platform {
namespace {

constexpr std::array<int, 3> watched_signals{SIGINT, SIGTERM, SIGHUP};

// Only what a signal handler may touch: a lock-free atomic and descriptors
// that are set before any handler is installed and never change after.
std::atomic<int> received_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);
int wake_read = -1;
int wake_write = -1;

extern "C" void record_interrupt(int signal) {
    const int saved_errno = errno;
    int none = 0;
    // The first signal decides how the program ends; a second Ctrl-C while
    // the first is being handled changes nothing.
    received_signal.compare_exchange_strong(none, signal);
    // The pipe is never read, so one byte keeps it readable for good; when
    // it is full the write fails harmlessly (the end is non-blocking).
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_write, &byte, 1);
    errno = saved_errno;
}

}  // namespace

Status watch_interrupts() {
    if (wake_read >= 0) return {};
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Error::last_os();
    wake_read = fds[0];
    wake_write = fds[1];

    struct sigaction action {};
    action.sa_handler = record_interrupt;
    // Blocking calls elsewhere (a console read, a file write) carry on; the
    // waits that must notice an interrupt watch the pipe instead of EINTR.
    action.sa_flags = SA_RESTART;
    sigfillset(&action.sa_mask);
    for (int signal : watched_signals) {
        struct sigaction previous {};
        if (::sigaction(signal, nullptr, &previous) != 0) return Error::last_os();
        if (previous.sa_handler == SIG_IGN) continue;
        if (::sigaction(signal, &action, nullptr) != 0) return Error::last_os();
    }
    return {};
}

int pending_interrupt() { return received_signal.load(); }

int interrupt_wake_fd() { return wake_read; }

Error interrupted() { return Error::os(EINTR); }

bool is_interrupted(const Error& error) { return error.source() == ErrorSource::os && error.code() == EINTR; }

int signal_for_child(int received) { return received == SIGINT ? SIGINT : SIGTERM; }

void end_by_pending_interrupt() {
    const int signal = pending_interrupt();
    if (signal == 0) return;
    // The default action ends the process without flushing stdio buffers.
    std::fflush(nullptr);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(signal, &default_action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    // Not reached while the default action is to end the process.
    std::_Exit(128 + signal);
}

}  // namespace wrenlift::platform
