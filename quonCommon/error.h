// Diagnostics: notes, warnings, errors and fatal errors on standard error, each with the
// reporting source's base name and line. A FATAL report ends the process with exit code 2
// unless a host program has installed errorExitHook.
#pragma once

#include <cstdio>
#include <initializer_list>

enum ErrorLevel { LEVEL_NOTE = 0, LEVEL_WARNING = 1, LEVEL_ERROR = 2, LEVEL_FATAL = 3 };

// Sinks a host program may install; all null at start.
using ErrorOutputHook = void (*)(const char* levelWord, const char* location, const char* body,
                                 int& count);
using ErrorExitHook = void (*)(int code);
extern ErrorOutputHook errorOutputHook;
extern ErrorExitHook errorExitHook;
extern FILE** errorLogFile;

// Number of ERROR-level reports so far; only negative levels reset it.
extern int errorCount;

// The report itself; the pieces are joined up to the first empty one.
int error_pieces(int level, const char* source, int line,
                 std::initializer_list<const char*> pieces);

// error(level, source, line, piece, ..., "") as callers write it.
template <class... Pieces>
int error(int level, const char* source, int line, const Pieces&... pieces) {
    return error_pieces(level, source, line, {static_cast<const char*>(pieces)...});
}

// One "ERROR: " line that never stops the run.
void error_line(const char* text);
