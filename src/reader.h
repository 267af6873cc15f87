// Token reader over a project file: white-space separated tokens, '!' comments to the end of
// their line, and a stream check before every read.
#pragma once

#include <istream>
#include <string>

struct ProjectReader {
    std::istream& in;

    explicit ProjectReader(std::istream& stream) : in(stream) {}

    // Throws std::runtime_error when the stream is at its end, bad or failed.
    void check_state();
    // Mode 0: the next token; mode 1: the first token after the current line.
    std::string next_token(int mode);
};

// strtol / strtof conversions that throw std::invalid_argument or std::out_of_range.
int to_int(const std::string& token);
float to_float(const std::string& token);
