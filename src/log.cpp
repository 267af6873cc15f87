#include "src/log.h"

#include <cstdarg>

int _logMode = 0;
FILE* logFile = nullptr;

namespace {
const char* const kLogFileName = "quonLibrary.xlog";
const char* const prefixes[] = {"", "NOTE: ", "WARNING: ", "ERROR: ", "FATAL: "};

void write_line(FILE* out, const char* prefix, const char* text, int newline) {
    std::fputs(prefix, out);
    std::fputs(text, out);
    if (newline != 0) {
        std::fputc('\n', out);
        std::fflush(out);
    }
}
} // namespace

void log_open(int mode) {
    _logMode = mode;
    if (mode <= 1) return;
    logFile = std::fopen(kLogFileName, "w");
    if (logFile == nullptr) {
        std::fputs("WARNING: could not open log file.\n", stderr);
        std::fflush(stderr);
    }
}

void log_close() {
    if (logFile != nullptr) {
        std::fclose(logFile);
        logFile = nullptr;
    }
}

void log_message(int level, int newline, const char* format, ...) {
    if (_logMode <= 0) return;
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    const char* prefix = (level >= 0 && level <= 4) ? prefixes[level] : "";
    if ((_logMode & 1) != 0) write_line(stdout, prefix, text, newline);
    if ((_logMode & 2) != 0 && logFile != nullptr) write_line(logFile, prefix, text, newline);
}
