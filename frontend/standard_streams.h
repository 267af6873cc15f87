// Front-end support shared by the command-line programs: the sinks onto the process's
// standard output and standard error, the run log file, and the progress line on a terminal.
#pragma once

#include "quon/context.h"
#include "quon/run.h"

#include <cstdio>
#include <string>

namespace quon {

// Sinks out and err onto standard output and standard error, each text flushed when it ends
// a line, as the legacy client wrote them.
Sinks standard_sinks();

// The run log file "quonLibrary.xlog" in the working directory, opened (truncated) for a log
// mode with bit 2; a failure to open it is a warning on standard error and the run goes on.
class LogFile {
  public:
    LogFile() = default;
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    // Opens the file for mode > 1 and installs context.sinks.log_file; sets the log mode.
    void open(Context& context, int mode);
    void close();

  private:
    std::FILE* file_ = nullptr;
};

// The progress of the step loop on standard error when that is a terminal: steps done of
// planned and the time since the first step, redrawn in place at most every 0.25 s, looked
// at every 256 steps; the line is ended after the last state. Null observer (nothing to
// attach) when standard error is no terminal.
bool standard_error_is_terminal();
Observer terminal_progress();

} // namespace quon
