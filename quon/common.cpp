// What the subcommands share: the message forms and the names of a run's outputs.
#include "commands.h"

#include <cstdio>
#include <filesystem>
#include <iostream>

namespace quon_cli {

namespace {

constexpr std::size_t message_limit = 2000; // bytes of a message, about 25 lines of a terminal
constexpr std::size_t token_limit = 40;     // bytes of a file's token echoed in a refusal

// The length of the UTF-8 sequence at text[i] that is printable, 0 when it is not one.
std::size_t utf8_at(const std::string& text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    if (n == 0 || i + n > text.size()) return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    if (c == 0xC2 && byte(i + 1) < 0xA0) return 0; // C1 controls (0x9B opens a terminal command)
    if (c == 0xE0 && byte(i + 1) < 0xA0) return 0; // overlong
    if (c == 0xF0 && byte(i + 1) < 0x90) return 0;
    if (c == 0xF4 && byte(i + 1) > 0x8F) return 0;
    if (c == 0xED && byte(i + 1) > 0x9F) return 0; // surrogates
    return n;
}

// A token of a file as a refusal shows it: its start only.
std::string token_shown(const std::string& token) {
    if (token.size() <= token_limit) return token;
    std::size_t cut = token_limit;
    while (cut > 0 && (static_cast<unsigned char>(token[cut]) & 0xC0) == 0x80) --cut;
    return token.substr(0, cut) + "...";
}

// The legacy loader's refusal of a token, said as what was found and what belongs there.
std::string token_message(const quon::Error& e) {
    if (e.at_terminator)
        return "found \"" + token_shown(e.found) + "\" where the terminator of the " +
               e.field.substr(0, e.field.find(',')) + " belongs; write it as -999";
    if (e.found.empty()) return "the file ends where " + e.field + " belongs";
    const bool integer = e.field.find("type") != std::string::npos ||
                         e.field.find("method") != std::string::npos ||
                         e.field.find("number of size bins") != std::string::npos ||
                         e.field.find("detail bits") != std::string::npos;
    return e.field + ": \"" + token_shown(e.found) + "\" is not " +
           (integer ? "an integer" : "a number");
}

} // namespace

std::string printable(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += text[i++];
            continue;
        }
        if (const std::size_t n = c >= 0x80 ? utf8_at(text, i) : 0) {
            out.append(text, i, n);
            i += n;
            continue;
        }
        char escaped[8];
        std::snprintf(escaped, sizeof escaped,
                      c == '\n'   ? "\\n"
                      : c == '\t' ? "\\t"
                                  : "\\x%02x",
                      c);
        out += escaped;
        ++i;
    }
    if (out.size() <= message_limit) return out;
    // Both ends kept: the start says where, the end what to do.
    const auto boundary = [&](std::size_t at) {
        while (at > 0 && (static_cast<unsigned char>(out[at]) & 0xC0) == 0x80) --at;
        return at;
    };
    const std::size_t head = boundary(message_limit / 2);
    const std::size_t tail = boundary(out.size() - message_limit / 2);
    return out.substr(0, head) + " [" + std::to_string(tail - head) + " bytes left out] " +
           out.substr(tail);
}

int report_error(const quon::Error& e, const std::string& project_path) {
    using quon::ErrorKind;
    switch (e.kind) {
    case ErrorKind::unreadable:
        std::cerr << "quon: error: " << printable(e.what()) << "\n";
        return kExitFile;
    case ErrorKind::not_finite:
    case ErrorKind::stopped:
        std::cerr << "quon: error: " << e.text << "\n";
        return kExitRefused;
    case ErrorKind::refused:
        // A refusal that names its file and line says them itself; another names the project.
        if (!e.file.empty()) {
            std::cerr << "quon: error: " << printable(e.what()) << "\n";
            return kExitRefused;
        }
        break;
    case ErrorKind::fatal:
        break;
    }
    const std::string text = e.field.empty() ? e.text : token_message(e);
    std::cerr << "quon: error: " << printable(quon::located(project_path, e.project_line, text))
              << "\n";
    return kExitRefused;
}

void report_warning(const std::string& text) {
    std::cerr << "quon: warning: " << printable(text) << "\n";
}

void report_file_error(const std::string& text) {
    std::cerr << "quon: error: " << printable(text) << "\n";
}

bool standard_output_written() {
    std::cout.flush();
    if (std::cout) return true;
    std::cerr << "quon: error: standard output could not be written\n";
    return false;
}

std::string base_name(const std::string& path) {
    return std::filesystem::path(path).stem().string();
}

std::string output_dir(const std::string& project, const std::string& out_dir) {
    if (!out_dir.empty()) return out_dir;
    const std::filesystem::path parent = std::filesystem::path(project).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

} // namespace quon_cli
