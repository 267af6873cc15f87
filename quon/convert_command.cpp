// quon convert: the keyword form of a legacy project, every value as the double the legacy
// loader holds, with the original token in a comment.
#include "commands.h"
#include "outputs.h"

#include "quon/keyword.h"
#include "quon/run.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace quon_cli {

int convert_command(const ConvertOptions& o) {
    std::ifstream in(o.project, std::ios::binary);
    if (!in) {
        std::cerr << "quon: error: " << o.project << ": cannot be read\n";
        return kExitFile;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string keyword;
    try {
        quon::Context context; // the legacy loader's notes are not this command's output
        std::istringstream stream(text.str());
        const quon::Inputs inputs = quon::load_legacy_project(context, stream, o.project);
        keyword = quon::convert_legacy_to_keyword(inputs, text.str());
    } catch (const quon::Error& e) {
        return report_error(e, o.project);
    }
    if (o.output == "-") {
        std::cout << keyword;
        std::cout.flush();
        return std::cout ? kExitDone : kExitFile;
    }
    std::string out = o.output;
    if (out.empty()) out = std::filesystem::path(o.project).replace_extension(".toml").string();
    if (!o.force && std::filesystem::exists(out)) {
        std::cerr << "quon: error: " << out << " exists; give --force to replace it\n";
        return kExitRefused;
    }
    PendingFile file(out);
    if (!file.ok()) {
        std::cerr << "quon: error: " << out << ": cannot be written (" << file.error() << ")\n";
        return kExitFile;
    }
    file.stream() << keyword;
    if (!file.commit()) {
        std::cerr << "quon: error: " << out << ": cannot be written (" << file.error() << ")\n";
        return kExitFile;
    }
    std::cout << "quon: wrote " << out << "\n";
    return kExitDone;
}

} // namespace quon_cli
