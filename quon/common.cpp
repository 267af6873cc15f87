// What the subcommands share: the message forms and the names of a run's outputs.
#include "commands.h"

#include <filesystem>
#include <iostream>

namespace quon_cli {

namespace {

// The legacy loader's refusal of a token, said as what was found and what belongs there.
std::string token_message(const quon::Error& e) {
    if (e.at_terminator)
        return "found \"" + e.found + "\" where the terminator of the " +
               e.field.substr(0, e.field.find(',')) + " belongs; write it as -999";
    if (e.found.empty()) return "the file ends where " + e.field + " belongs";
    const bool integer = e.field.find("type") != std::string::npos ||
                         e.field.find("method") != std::string::npos ||
                         e.field.find("number of size bins") != std::string::npos ||
                         e.field.find("detail bits") != std::string::npos;
    return e.field + ": \"" + e.found + "\" is not " + (integer ? "an integer" : "a number");
}

} // namespace

int report_error(const quon::Error& e, const std::string& project_path) {
    if (e.source == "file") {
        std::cerr << "quon: error: " << e.what() << "\n";
        return kExitFile;
    }
    std::string where;
    std::string text = e.text;
    if (!e.file.empty()) {
        // A keyword refusal says its file and line itself.
        std::cerr << "quon: error: " << e.what() << "\n";
        return kExitRefused;
    }
    where = project_path;
    if (e.project_line > 0) where += ":" + std::to_string(e.project_line);
    if (!e.field.empty()) text = token_message(e);
    std::cerr << "quon: error: " << where << ": " << text << "\n";
    return kExitRefused;
}

void report_warning(const std::string& text) {
    std::cerr << "quon: warning: " << text << "\n";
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
