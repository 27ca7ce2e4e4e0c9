// Interrupts (Ctrl-C, a hang-up, a request to terminate) turned into an
// ordinary failure: the handler only records the signal and wakes whatever
// waits, the command unwinds through its normal return path so that every
// owner cleans up (the archive with its secrets above all), and the program
// then ends by the same signal, so that its caller sees what happened.
#pragma once

#include "base/result.hpp"

namespace wrenlift::platform {

// Records SIGINT, SIGTERM and SIGHUP from now on. A signal that whoever
// started us had set to be ignored stays ignored (a hang-up under nohup, an
// interrupt for a job started in the background). Call once, before any
// thread is started.
Status watch_interrupts();

// The first interrupting signal received, or 0.
int pending_interrupt();

// A descriptor that becomes readable once an interrupt has arrived and stays
// so, to wait for it beside other descriptors with poll(); -1 while
// interrupts are not watched (poll() skips a negative descriptor).
int interrupt_wake_fd();

// The failure that a step stopped by an interrupt returns.
Error interrupted();
bool is_interrupted(const Error& error);

// The signal that ends a child when we are interrupted: the interrupt
// itself, so a child in our process group that already had it sees
// nothing new, and a plain request to terminate for a hang-up, which a child
// started under nohup would ignore.
int signal_for_child(int received);

// When an interrupt was recorded, restores its default action and raises it,
// which ends the process (status 128 + the signal's number to a shell);
// otherwise returns. Standard output and error are flushed first.
void end_by_pending_interrupt();

}  // namespace wrenlift::platform
