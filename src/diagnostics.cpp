#include "src/diagnostics.h"

#include "quon/error.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace quon {

namespace {

const char* level_word(Level level) {
    switch (level) {
    case Level::plain:
        return "";
    case Level::note:
        return "NOTE";
    case Level::warning:
        return "WARNING";
    case Level::error:
        return "ERROR";
    case Level::fatal:
        return "FATAL";
    }
    return "";
}

constexpr std::size_t body_limit = 255;     // leading space included
constexpr std::size_t base_name_limit = 31; // characters of the source base name
constexpr std::size_t line_limit = 254;     // characters of an error-line text

void emit(Context& context, const std::string& text) {
    if (context.sinks.err) context.sinks.err(text);
}

// Base name of a source path: no drive, no directory, no last extension.
std::string source_base_name(Context& context, const char* source) {
    std::string rest = source;
    if (rest.size() >= 2 && rest[1] == ':') rest = rest.substr(2);
    std::size_t first = rest.find_first_of("\\/");
    if (first != std::string::npos) rest = rest.substr(rest.rfind(rest[first]) + 1);
    std::size_t dot = rest.rfind('.');
    if (dot != std::string::npos) rest.resize(dot);
    if (rest.size() > base_name_limit) {
        report_error_line(context, "pathsplit: file name overrun");
        rest.resize(base_name_limit);
    }
    return rest;
}

} // namespace

int report_pieces(Context& context, Level level, const char* source, int line, int project_line,
                  std::initializer_list<const char*> pieces) {
    if (level < Level::note) {
        if (level < Level::plain) context.error_count = 0;
        return context.error_count;
    }
    if (level > Level::fatal) level = Level::fatal;
    if (level == Level::error) ++context.error_count;

    std::string body = " ";
    for (const char* piece : pieces) {
        if (piece == nullptr || *piece == '\0') break;
        body += piece;
        if (body.size() >= body_limit) break;
    }
    if (body.size() > body_limit) body.resize(body_limit);

    const std::string base = source_base_name(context, source);
    char location[96];
    std::snprintf(location, sizeof location, "  (file %s, line %d)\n", base.c_str(), line);
    emit(context, std::string(level_word(level)) + location + body + "\n");

    std::string text = body.substr(1);
    context.diagnostics.push_back({level, source, line, text});
    if (level == Level::fatal) throw Error(source, line, std::move(text), project_line);
    return context.error_count;
}

void report_error_line(Context& context, const std::string& text) {
    const std::string line = text.substr(0, strnlen(text.c_str(), line_limit));
    emit(context, "ERROR: " + line + "\n");
    context.diagnostics.push_back({Level::error, "", 0, line});
}

namespace {

void log_line(Context& context, Level level, bool newline, const char* format, va_list args) {
    if (context.log_mode <= 0) return;
    char text[256];
    std::vsnprintf(text, sizeof text, format, args);
    std::string line = level == Level::plain ? "" : std::string(level_word(level)) + ": ";
    line += text;
    if (newline) line += '\n';
    if ((context.log_mode & 1) != 0 && context.sinks.out) context.sinks.out(line);
    if ((context.log_mode & 2) != 0 && context.sinks.log_file) context.sinks.log_file(line);
}

} // namespace

void log_message(Context& context, Level level, bool newline, const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_line(context, level, newline, format, args);
    va_end(args);
}

void write_out(Context& context, const char* text) {
    if (context.sinks.out) context.sinks.out(text);
}

} // namespace quon
