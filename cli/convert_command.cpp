// quon convert: the keyword form of a legacy project, every value as the double the legacy
// loader holds, with the original token in a comment; and the upgrade of a keyword project of
// format 1 to format 2, its comments kept.
#include "commands.h"
#include "outputs.h"

#include "quon/files.h"
#include "quon/keyword.h"
#include "quon/run.h"

#include <filesystem>
#include <iostream>
#include <sstream>

namespace quon_cli {

int convert_command(const ConvertOptions& o) {
    std::string text;
    try {
        text = quon::read_file_bounded(o.project, quon::input_file_limit);
    } catch (const quon::FileError& e) {
        report_file_error(e.what());
        return kExitFile;
    }
    const bool legacy = std::filesystem::path(o.project).extension() == ".qprj";
    const int to = o.to != 0 ? o.to : legacy ? 1 : 2;
    if (!legacy && to == 1) {
        std::cerr << "quon: error: " << o.project
                  << ": a keyword project is converted to format 2 only (--to 2)\n";
        return kExitRefused;
    }
    std::string keyword;
    try {
        if (legacy) {
            quon::Context context; // the legacy loader's notes are not this command's output
            std::istringstream stream(text);
            const quon::Inputs inputs = quon::load_legacy_project(context, stream, o.project);
            keyword = quon::convert_legacy_to_keyword(inputs, text);
        } else {
            keyword = text;
        }
        if (to == 2) keyword = quon::upgrade_to_format_2(keyword, o.project, o.zone_name);
    } catch (const quon::Error& e) {
        return report_error(e, o.project);
    }
    if (o.output == "-") {
        std::cout << keyword;
        return standard_output_written() ? kExitDone : kExitFile;
    }
    std::string out = o.output;
    if (out.empty())
        out = std::filesystem::path(o.project)
                  .replace_extension(legacy ? ".toml" : ".format2.toml")
                  .string();
    // Even --force never replaces the project it reads (a link or a second name of it too).
    if (quon::same_file(out, o.project) ||
        std::filesystem::absolute(out).lexically_normal() ==
            std::filesystem::absolute(o.project).lexically_normal()) {
        report_file_error(out + " is the project being converted; give another -o");
        return kExitRefused;
    }
    try {
        // Without --force the file is made only where none is, in one step.
        if (o.force) {
            quon::write_file_whole(out, keyword);
        } else if (!quon::create_file_whole(out, keyword)) {
            report_file_error(out + " exists; give --force to replace it");
            return kExitRefused;
        }
    } catch (const quon::FileError& e) {
        report_file_error(e.what());
        return kExitFile;
    }
    std::cout << "quon: wrote " << out << "\n";
    return standard_output_written() ? kExitDone : kExitFile;
}

} // namespace quon_cli
