// Validation runs as a user makes them: a case's project file is copied from its folder into a
// temporary directory and run there with the log on standard output; the results file and the
// log are then read back as numbers.
#pragma once

#include "support/run.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace quonval {

// One size distribution of the results file, bin 1 first.
struct Snapshot {
    double time = 0;                     // s
    std::vector<double> diameter;        // um
    std::vector<double> number;          // #/cm3
    std::vector<std::string> numberText; // as printed, for the rounding of its last digit
};

struct CaseRun {
    quontest::RunResult run; // run.out is the log
    std::string results;     // the .qsim file
    std::vector<Snapshot> snapshots;
};

inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

inline std::vector<std::string> tokens(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string t; in >> t;) out.push_back(t);
    return out;
}

// The snapshot blocks of a results file: "!time(s)", the time, the column labels, one row per bin.
inline std::vector<Snapshot> parse_results(const std::string& text) {
    const std::vector<std::string> lines = split_lines(text);
    std::vector<Snapshot> snaps;
    for (size_t i = 0; i + 2 < lines.size(); ++i) {
        if (lines[i] != "!time(s)") continue;
        Snapshot s;
        s.time = std::strtod(lines[i + 1].c_str(), nullptr);
        size_t j = i + 3;
        for (; j < lines.size() && !lines[j].empty() && lines[j][0] != '!'; ++j) {
            const std::vector<std::string> f = tokens(lines[j]);
            if (f.size() != 3) break;
            s.diameter.push_back(std::strtod(f[1].c_str(), nullptr));
            s.number.push_back(std::strtod(f[2].c_str(), nullptr));
            s.numberText.push_back(f[2]);
        }
        snaps.push_back(s);
        i = j - 1;
    }
    return snaps;
}

inline CaseRun run_case(const std::string& folder, const std::string& base) {
    quontest::TempDir dir;
    const std::string source =
        std::string(QUON_SOURCE_DIR) + "/tests/validation/" + folder + "/" + base + ".qprj";
    std::filesystem::copy_file(source, dir.file(base + ".qprj"));
    CaseRun c;
    c.run = quontest::run_client({base, "1"}, dir.path);
    c.results = quontest::read_file(dir.file(base + ".qsim"));
    c.snapshots = parse_results(c.results);
    return c;
}

// The first token after label on the first log line that starts with label; "" if none does.
inline std::string log_field(const std::string& log, const std::string& label) {
    for (const std::string& line : split_lines(log))
        if (line.compare(0, label.size(), label) == 0) {
            const std::vector<std::string> f = tokens(line.substr(label.size()));
            return f.empty() ? "" : f[0];
        }
    return "";
}

// The numeric rows under the log line that starts with heading: every following line whose
// first token is a bin number, further heading lines skipped, up to the first other line.
inline std::vector<std::vector<std::string>> table_rows(const std::string& log,
                                                        const std::string& heading) {
    const std::vector<std::string> lines = split_lines(log);
    std::vector<std::vector<std::string>> rows;
    size_t i = 0;
    while (i < lines.size() && lines[i].compare(0, heading.size(), heading) != 0) ++i;
    for (++i; i < lines.size(); ++i) {
        const std::vector<std::string> f = tokens(lines[i]);
        if (!f.empty() && f[0] == "bin") continue;
        if (f.empty() || f[0].find_first_not_of("0123456789") != std::string::npos) break;
        rows.push_back(f);
    }
    return rows;
}

// Half a unit in the last printed digit of a number in "%.Ne" form: the printed value lies
// within this distance of the value the program held.
inline double half_unit(const std::string& printed) {
    const size_t dot = printed.find('.');
    const size_t e = printed.find_first_of("eE");
    const int digits = static_cast<int>(e - dot - 1);
    const int exponent = std::atoi(printed.c_str() + e + 1);
    return 0.5 * std::pow(10.0, exponent - digits);
}

inline double to_number(const std::string& printed) {
    return std::strtod(printed.c_str(), nullptr);
}

inline double relative_error(double measured, double expected) {
    return measured / expected - 1.0;
}

} // namespace quonval
