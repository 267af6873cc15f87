// The error a caller receives when a run cannot go on: a FATAL diagnostic, already reported
// through the run's sinks, with where it came from.
#pragma once

#include <stdexcept>
#include <string>

namespace quon {

class Error : public std::runtime_error {
  public:
    Error(std::string source_path, int source_line, std::string body, int line_in_project = 0)
        : std::runtime_error(body), source(std::move(source_path)), line(source_line),
          text(std::move(body)), project_line(line_in_project) {}
    // A refusal of a keyword project or setting: what() is the message as the user reads it,
    // "FILE:LINE: TEXT".
    Error(std::string source_name, std::string body, std::string file_name, int line_in_project,
          const std::string& message)
        : std::runtime_error(message), source(std::move(source_name)), line(0),
          text(std::move(body)), project_line(line_in_project), file(std::move(file_name)) {}

    std::string source; // reporting source, e.g. "src/quonLibrary.cpp"
    int line;           // the diagnostic's line code
    std::string text;   // the message body
    int project_line;   // line in the project file of the token being read; 0 when unknown
    std::string file;   // the project file, table or "--set KEY=VALUE" a keyword refusal names
    // For a legacy project's token that could not be read: the field being read ("Zone section,
    // air-change rate") and the token found there ("" when the file ended first).
    std::string field;
    std::string found;
    bool at_terminator = false; // the token stands where a section terminator belongs
};

} // namespace quon
