// The error a caller receives when work cannot go on: a FATAL diagnostic of a run (already
// reported through the run's sinks), a refused input, a file that cannot be read, a stop, or a
// state that is no longer finite. Callers tell them apart by kind.
#pragma once

#include <stdexcept>
#include <string>

namespace quon {

enum class ErrorKind {
    fatal,      // a FATAL diagnostic of the run's stages, with its source and line code
    refused,    // a project, table, setting or option that cannot be used
    unreadable, // a file that cannot be read, or a folder given as one
    stopped,    // the stop flag ended the work before it was done
    not_finite, // the state became infinite or NaN at a step
};

// "FILE:LINE: TEXT", "FILE: TEXT" without a line, "TEXT" without a file: the one form in which
// every message that names where it comes from is written.
std::string located(const std::string& file, int line, const std::string& text);

class Error : public std::runtime_error {
  public:
    // A FATAL diagnostic: its reporting source and line code, the message body and the line of
    // the project being read (0 when unknown); what() is the body.
    Error(std::string source_path, int source_line, std::string body, int line_in_project = 0)
        : std::runtime_error(body), kind(ErrorKind::fatal), source(std::move(source_path)),
          line(source_line), text(std::move(body)), project_line(line_in_project) {}
    // Any other error: what() is located(file_name, line_in_project, body); source names the
    // part of the program that found it.
    Error(ErrorKind error_kind, std::string body, std::string file_name = "",
          int line_in_project = 0, std::string source_name = "")
        : Error(error_kind, body, file_name, line_in_project, std::move(source_name),
                located(file_name, line_in_project, body)) {}
    // The same with what() written by the caller (a column after the line).
    Error(ErrorKind error_kind, std::string body, std::string file_name, int line_in_project,
          std::string source_name, const std::string& message)
        : std::runtime_error(message), kind(error_kind), source(std::move(source_name)), line(0),
          text(std::move(body)), project_line(line_in_project), file(std::move(file_name)) {}

    ErrorKind kind;
    std::string source; // reporting source of a diagnostic ("src/quonLibrary.cpp"), or the part
    int line;           // the diagnostic's line code
    std::string text;   // the message body
    int project_line;   // line in the project file of the token being read; 0 when unknown
    std::string file;   // the project file, table or "--set KEY=VALUE" the message names
    // For a legacy project's token that could not be read: the field being read ("Zone section,
    // air-change rate") and the token found there ("" when the file ended first).
    std::string field;
    std::string found;
    bool at_terminator = false; // the token stands where a section terminator belongs
};

inline std::string located(const std::string& file, int line, const std::string& text) {
    if (file.empty()) return text;
    return (line > 0 ? file + ":" + std::to_string(line) : file) + ": " + text;
}

} // namespace quon
