// Stop requests of the process. The first SIGINT, SIGTERM or SIGHUP sets the stop flag, which a run
// reads at its step and stage boundaries (Run::set_stop_flag); a second one removes the live
// temporary files and ends the process at once by that signal. SIGPIPE is ignored, so that a
// write into a pipe whose reader has gone is a failed write (EPIPE) the run reports.
#pragma once

#include <atomic>

namespace quon {

void install_stop_handlers();

// Set by the first stop signal or by request_stop().
const std::atomic<bool>* stop_flag();
bool stop_requested();

// A stop for the front end's own reason (a failed write): the flag set, no signal recorded.
void request_stop();

// The signal that set the flag, 0 when none did.
int stop_signal();

// Removes the live temporary files and dies by the signal that asked to stop, with its default
// action restored, so that the parent sees that death (a shell shows 130, 143 or 129).
[[noreturn]] void die_by_stop_signal();

} // namespace quon
