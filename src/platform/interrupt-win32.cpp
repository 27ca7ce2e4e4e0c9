// On Windows an interrupt is a console control event (Ctrl-C, Ctrl-Break,
// the console window closing). The system runs the handler on a thread of
// its own, so it records the event and sets a manual-reset event that the
// waits for children and for input watch beside their own handles.
#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/interrupt.hpp"
#include "platform/win32_support-win32.hpp"

namespace wrenlift::platform {
namespace {

// Named after the POSIX signals that the rest of the program knows: an
// interrupt and a request to end.
constexpr int interrupt_signal = 2;
constexpr int terminate_signal = 15;

std::atomic<int> received_signal{0};
HANDLE wake_event = nullptr;

BOOL WINAPI record_interrupt(DWORD event) {
    const int signal =
        (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) ? interrupt_signal : terminate_signal;
    int none = 0;
    received_signal.compare_exchange_strong(none, signal);
    ::SetEvent(wake_event);
    // Handled: the process unwinds through its own return path. For a
    // closing console the system ends the process once this returns anyway.
    return TRUE;
}

}  // namespace

namespace win32 {
HANDLE interrupt_event() { return wake_event; }
}  // namespace win32

Status watch_interrupts() {
    if (wake_event != nullptr) return {};
    wake_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (wake_event == nullptr) return win32::last_error();
    if (!::SetConsoleCtrlHandler(record_interrupt, TRUE)) return win32::last_error();
    return {};
}

int pending_interrupt() { return received_signal.load(); }

// No descriptor can be waited for on Windows; the waits there use the event.
int interrupt_wake_fd() { return -1; }

Error interrupted() { return Error::os(EINTR); }

bool is_interrupted(const Error& error) { return error.source() == ErrorSource::os && error.code() == EINTR; }

// Children attached to the same console have had the event themselves.
int signal_for_child(int received) { return received; }

void end_by_pending_interrupt() {
    const int signal = pending_interrupt();
    if (signal == 0) return;
    std::fflush(nullptr);
    ::ExitProcess(static_cast<UINT>(128 + signal));
}

}  // namespace wrenlift::platform
