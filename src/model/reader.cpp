#include "src/model/reader.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>

namespace quon {

void ProjectReader::check_state() {
    if (in.eof())
        throw std::runtime_error("The reader input stream has reached the end during a read.");
    if (in.bad()) throw std::runtime_error("The reader input stream has gone into a bad state.");
    if (in.fail())
        throw std::runtime_error("The reader input stream has gone into a failed state.");
}

// The white space before a token is skipped here, counting line ends, and then by >> itself
// (which finds none left): the stream ends in the same state as a plain >> would leave it.
std::string ProjectReader::read_token() {
    for (;;) {
        const int c = in.peek();
        if (c == std::char_traits<char>::eof() || !std::isspace(static_cast<unsigned char>(c)))
            break;
        if (c == '\n') ++line;
        in.get();
    }
    token_line = line;
    std::string token;
    in >> token;
    return token;
}

void ProjectReader::discard_line() {
    std::string rest;
    std::getline(in, rest);
    if (!in.eof() && !in.fail()) ++line; // the line end itself was taken
}

std::string ProjectReader::next_token(int mode) {
    token_line = line;
    check_state();
    std::string token;
    if (mode == 0) {
        token = read_token();
    } else if (mode == 1) {
        discard_line();
        check_state();
        token = read_token();
    } else {
        throw std::out_of_range("The option given is invalid: " + std::to_string(mode));
    }
    while (!token.empty() && token[0] == '!') {
        check_state();
        discard_line();
        check_state();
        token = read_token();
    }
    return token;
}

int to_int(const std::string& token) {
    const char* text = token.c_str();
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (end == text) throw std::invalid_argument("invalid stoi argument");
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX)
        throw std::out_of_range("stoi argument out of range");
    return static_cast<int>(value);
}

float to_float(const std::string& token) {
    const char* text = token.c_str();
    char* end = nullptr;
    errno = 0;
    const float value = std::strtof(text, &end);
    if (end == text) throw std::invalid_argument("invalid stof argument");
    if (errno == ERANGE) throw std::out_of_range("stof argument out of range");
    return value;
}

} // namespace quon
