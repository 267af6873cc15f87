#include "src/reader.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>

void ProjectReader::check_state() {
    if (in.eof())
        throw std::runtime_error("The reader input stream has reached the end during a read.");
    if (in.bad()) throw std::runtime_error("The reader input stream has gone into a bad state.");
    if (in.fail())
        throw std::runtime_error("The reader input stream has gone into a failed state.");
}

namespace {
std::string read_token(std::istream& in) {
    std::string token;
    in >> token;
    return token;
}

void discard_line(std::istream& in) {
    std::string rest;
    std::getline(in, rest);
}
} // namespace

std::string ProjectReader::next_token(int mode) {
    check_state();
    std::string token;
    if (mode == 0) {
        token = read_token(in);
    } else if (mode == 1) {
        discard_line(in);
        check_state();
        token = read_token(in);
    } else {
        throw std::out_of_range("The option given is invalid: " + std::to_string(mode));
    }
    while (!token.empty() && token[0] == '!') {
        check_state();
        discard_line(in);
        check_state();
        token = read_token(in);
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
