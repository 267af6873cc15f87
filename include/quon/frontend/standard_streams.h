// Front-end support shared by the command-line programs: the sinks onto the process's
// standard output and standard error, the run log file, and the progress line on a terminal.
#pragma once

#include "quon/context.h"
#include "quon/run.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace quon {

// Descriptors 0, 1 and 2 made safe before anything opens a file: a closed one is given
// /dev/null opened the other way round, so that it behaves as closed (reads or writes fail
// with EBADF) and no file of the run can take its number and receive the stream's text.
// Ends the process when even that cannot be done.
void secure_standard_descriptors();

// Sinks out and err onto standard output and standard error, each text flushed when it ends
// a line, as the legacy client wrote them. The writes of out are checked (see
// first_write_failure); standard error is where failures are told, and is not.
Sinks standard_sinks();

// Text onto standard output, flushed when it ends a line, checked as the out sink is.
void write_standard_output(std::string_view text);

// The first failed write of standard output or of the run log file in this process: the name
// the report gives ("standard output", "quonLibrary.xlog") and errno. A failure also asks the
// run to stop (request_stop), and the stream that failed is written no more.
struct WriteFailure {
    std::string name;
    int error = 0;
};
std::optional<WriteFailure> first_write_failure();

// "ERROR: could not write NAME: REASON" through the context's diagnostics.
void report_write_failure(Context& context, const WriteFailure& failure);

// The run log file "quonLibrary.xlog" in the working directory, opened (truncated) for a log
// mode with bit 2; a failure to open it is a warning on standard error and the run goes on.
// Its writes are checked.
class LogFile {
  public:
    LogFile() = default;
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    // Opens the file for mode > 1 and installs context.sinks.log_file; sets the log mode.
    void open(Context& context, int mode);
    // Writes out what is buffered; false when this or an earlier write of the file failed.
    bool flush();
    void close();

  private:
    std::FILE* file_ = nullptr;
    bool failed_ = false;
};

// The progress of the step loop on standard error when that is a terminal: steps done of
// planned and the time since the first step, redrawn in place at most every 0.25 s, looked
// at every 256 steps; the line is ended after the last state. Attach it only where
// standard_error_is_terminal().
bool standard_error_is_terminal();
Observer terminal_progress();

} // namespace quon
