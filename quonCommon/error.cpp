#include "quonCommon/error.h"

#include <cstdlib>
#include <cstring>
#include <string>

ErrorOutputHook errorOutputHook = nullptr;
ErrorExitHook errorExitHook = nullptr;
FILE** errorLogFile = nullptr;
int errorCount = 0;

namespace {

const char* const levelWords[] = {"NOTE", "WARNING", "ERROR", "FATAL"};

constexpr std::size_t kBodyLimit = 255;    // leading space included
constexpr std::size_t kBaseNameLimit = 31; // characters of the source base name
constexpr std::size_t kLineLimit = 254;    // characters of an error_line text

void copy_to_log_file(const char* a, const char* b, const char* c) {
    if (errorLogFile == nullptr || *errorLogFile == nullptr) return;
    FILE* f = *errorLogFile;
    if (std::ftell(f) < 0) return;
    std::fputs(a, f);
    std::fputs(b, f);
    std::fputs(c, f);
    std::fflush(f);
}

// Base name of a source path: no drive, no directory, no last extension.
std::string source_base_name(const char* source) {
    std::string rest = source;
    if (rest.size() >= 2 && rest[1] == ':') rest = rest.substr(2);
    std::size_t first = rest.find_first_of("\\/");
    if (first != std::string::npos) rest = rest.substr(rest.rfind(rest[first]) + 1);
    std::size_t dot = rest.rfind('.');
    if (dot != std::string::npos) rest.resize(dot);
    if (rest.size() > kBaseNameLimit) {
        error_line("pathsplit: file name overrun");
        rest.resize(kBaseNameLimit);
    }
    return rest;
}

} // namespace

int error_pieces(int level, const char* source, int line,
                 std::initializer_list<const char*> pieces) {
    if (level < 0) {
        if (level <= -2) errorCount = 0;
        return errorCount;
    }
    if (level > LEVEL_FATAL) level = LEVEL_FATAL;
    if (level == LEVEL_ERROR) ++errorCount;

    std::string body = " ";
    for (const char* piece : pieces) {
        if (piece == nullptr || *piece == '\0') break;
        body += piece;
        if (body.size() >= kBodyLimit) break;
    }
    if (body.size() > kBodyLimit) body.resize(kBodyLimit);
    body += '\n';

    std::string base = source_base_name(source);
    char location[96];
    std::snprintf(location, sizeof location, "  (file %s, line %d)\n", base.c_str(), line);

    const char* word = levelWords[level];
    if (errorOutputHook != nullptr) {
        errorOutputHook(word, location, body.c_str(), errorCount);
    } else {
        std::fputs(word, stderr);
        std::fputs(location, stderr);
        std::fputs(body.c_str(), stderr);
        std::fflush(stderr);
    }
    copy_to_log_file(word, location, body.c_str());

    if (level == LEVEL_FATAL) {
        if (errorExitHook != nullptr) {
            errorExitHook(2);
        } else {
            std::exit(2);
        }
    }
    return errorCount;
}

void error_line(const char* text) {
    std::string line(text, strnlen(text, kLineLimit));
    line += '\n';
    if (errorOutputHook != nullptr) {
        errorOutputHook("ERROR", ": ", line.c_str(), errorCount);
    } else {
        std::fputs("ERROR", stderr);
        std::fputs(": ", stderr);
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    }
    copy_to_log_file("ERROR", ": ", line.c_str());
}
