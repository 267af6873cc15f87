// Run log: the user-selected report of a run on standard output, in "quonLibrary.xlog" or both.
#pragma once

#include <cstdio>

// Destination bits: 1 standard output, 2 the log file; 0 no log.
extern int _logMode;
// The open log file, or null.
extern FILE* logFile;

void log_open(int mode);
void log_close();
void log_message(int level, int newline, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
