// Token reader over a project file: white-space separated tokens, '!' comments to the end of
// their line, a stream check before every read, and the line each token starts on.
#pragma once

#include <istream>
#include <string>

namespace quon {

struct ProjectReader {
    std::istream& in;
    int line = 1;       // line of the stream position, from 1
    int token_line = 0; // line on which the last token started (or the stream ended)

    explicit ProjectReader(std::istream& stream) : in(stream) {}

    // Throws std::runtime_error when the stream is at its end, bad or failed.
    void check_state();
    // Mode 0: the next token; mode 1: the first token after the current line.
    std::string next_token(int mode);

  private:
    std::string read_token();
    void discard_line();
};

// strtol / strtof conversions that throw std::invalid_argument or std::out_of_range.
int to_int(const std::string& token);
float to_float(const std::string& token);

} // namespace quon
