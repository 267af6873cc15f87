// Reports of a run: notes, warnings, errors and fatal errors through the context's err sink,
// each with the reporting source's base name and line, kept as records too; a FATAL report
// then throws quon::Error. And the run log through the out and log_file sinks by log mode.
#pragma once

#include "quon/context.h"

#include <initializer_list>

namespace quon {

// The report itself; the pieces are joined up to the first empty one. A level below note
// prints nothing and gives the count (below plain it resets it first); above fatal acts as
// fatal. project_line goes into the thrown error.
int report_pieces(Context& context, Level level, const char* source, int line, int project_line,
                  std::initializer_list<const char*> pieces);

// report(context, level, source, line, piece, ..., "") as callers write it.
template <class... Pieces>
int report(Context& context, Level level, const char* source, int line, const Pieces&... pieces) {
    return report_pieces(context, level, source, line, 0, {static_cast<const char*>(pieces)...});
}

// A report about the project line project_line.
template <class... Pieces>
int report_at(Context& context, int project_line, Level level, const char* source, int line,
              const Pieces&... pieces) {
    return report_pieces(context, level, source, line, project_line,
                         {static_cast<const char*>(pieces)...});
}

constexpr Level level_note = Level::note, level_warning = Level::warning,
                level_error = Level::error, level_fatal = Level::fatal;

// Run-log line with its level word in front ("NOTE: ", ...; nothing for a plain line), the
// formatted text cut at 255 characters and, when newline is set, a line end.
void log_message(Context& context, Level level, bool newline, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Text straight to the out sink (balance and allocation reports).
void write_out(Context& context, const char* text);

} // namespace quon
