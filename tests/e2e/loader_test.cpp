// The loader end to end: small project files, each a change of one valid file, run through the
// client with the log on standard output; exit code, both streams and the results file together.
#include "support/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace quontest;

namespace {

const std::string kValid = "QUON\n0.4.0\n0\n298.15 101325\n-999\n"
                           "0 10 6e-7 1.5 1.0 0.02 1.4 1e6\n-999\n"
                           "1 10 0 0\n-999\n"
                           "10 40 30 0.5 0 0 2.5\n-999\n";

// kValid with its first occurrence of from replaced by to.
std::string with(const std::string& from, const std::string& to) {
    const std::size_t at = kValid.find(from);
    if (at == std::string::npos) return "change not found: " + from;
    std::string text = kValid;
    text.replace(at, from.size(), to);
    return text;
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

const std::string kEnd = "The reader input stream has reached the end during a read.";

struct Case {
    const char* name;
    std::string text;
    int exitCode;
    std::vector<std::string> err; // parts standard error must hold
    std::vector<std::string> out; // parts standard output must hold
    bool results;                 // whether case.qsim exists afterwards
};

std::string terminator_fatal(int line) {
    return "FATAL  (file quonLibrary, line " + std::to_string(line) +
           ")\n Expected section terminator -999\n";
}

const std::string kAmbientError = "ERROR: Expected section terminator -999, Ambient data.\n";

TEST(Loader, Cases) {
    // clang-format off
    const Case cases[] = {
        {"valid", kValid, 0, {}, {"NOTE: QPRJ version = 0.4.0\n"}, true},
        {"magic quon", with("QUON", "quon"), 2,
         {"(file quonLibrary, line 2002)\n case.qprj is not a valid project file: ", "QUON"},
         {"ERROR: case.qprj is not a QUON input file.\n"}, false},
        {"magic QUONX", with("QUON", "QUONX"), 2, {"case.qprj is not a valid project file"},
         {"ERROR: case.qprj is not a QUON input file.\n"}, false},
        {"comments before the magic", "! first\n!second line\n" + kValid, 0, {}, {}, true},
        {"ends after the magic", "QUON\n", 2,
         {"case.qprj is not a valid project file: it ends before its version.\n"}, {}, false},
        {"version 0.4.1", with("0.4.0", "0.4.1"), 2,
         {"(file quonLibrary, line 2003)\n case.qprj is not a valid project file: ", "0.4.1"},
         {"NOTE: QPRJ version = 0.4.1\nNOTE: Incorrect QPRJ version.\n"}, false},
        {"version 00.004.000", with("0.4.0", "00.004.000"), 0, {},
         {"NOTE: QPRJ version too long.\nNOTE: QPRJ version = 0.4.0\n"}, true},
        {"version 0.4", with("0.4.0", "0.4"), 2, {"case.qprj is not a valid project file"},
         {"NOTE: QPRJ version = 0.4.0\n"}, false},
        {"terminator on the values' line", with("101325\n-999\n", "101325 -999\n"), 2,
         {terminator_fatal(155)}, {kAmbientError}, false},
        {"Ambient -999.0", with("101325\n-999\n", "101325\n-999.0\n"), 2,
         {terminator_fatal(155)}, {kAmbientError}, false},
        {"Particle -999.0", with("1e6\n-999\n", "1e6\n-999.0\n"), 2,
         {terminator_fatal(185)}, {}, false},
        {"Simulation -0999", with("0 0\n-999\n", "0 0\n-0999\n"), 2,
         {terminator_fatal(210)}, {}, false},
        {"Zone -999.0", with("2.5\n-999\n", "2.5\n-999.0\n"), 2,
         {terminator_fatal(237)}, {}, false},
        {"comment before a terminator", with("1e6\n-999\n", "1e6 tail\n! note\n-999\n"), 0,
         {}, {}, true},
        // 3.5 is read as 3, so bit 1 writes the workspace line.
        {"detail bits 3.5", with("0.4.0\n0\n", "0.4.0\n3.5\n"), 0, {},
         {"NOTE: Array info: _NAERTY = 1 (IAERTY = 10), _IAERO = 11\n\n"}, true},
        {"ends in Zone after a line end", with("0.5 0 0 2.5\n-999\n", "0.5\n"), 2,
         {"(file quonLibrary, line 2001)\n Cannot read project file case.qprj",
          "Zone section, friction velocity", "invalid stof argument\n"}, {}, false},
        {"ends in Zone without a line end", with("0.5 0 0 2.5\n-999\n", "0.5"), 2,
         {"case.qprj", "Zone section, friction velocity", kEnd + "\n"}, {}, false},
        {"terminator at the very end", kValid.substr(0, kValid.size() - 1), 0, {}, {}, true},
        {"temperature no number", with("298.15", "warm"), 2,
         {"Ambient section, air temperature", "invalid stof argument"}, {}, false},
        {"pressure out of range", with("101325", "1e60"), 2,
         {"Ambient section, air pressure", "stof argument out of range"}, {}, false},
        {"bin count no number", with("0 10 6e-7", "0 x 6e-7"), 2,
         {"Particle section, number of size bins", "invalid stoi argument"}, {}, false},
        {"kernel type 3", with("1 10 0 0", "1 10 0 3"), 2,
         {"(file quonLibrary, line 2007)", "kernel type 3"}, {}, false},
        {"kernel type -1", with("1 10 0 0", "1 10 0 -1"), 2, {"kernel type -1"}, {}, false},
        {"deposition method 5", with("1 10 0 0", "1 10 5 0"), 2,
         {"(file quonLibrary, line 2006)", "deposition method 5"}, {}, false},
        {"deposition method -1", with("1 10 0 0", "1 10 -1 0"), 2, {"deposition method -1"}, {},
         false},
        {"distribution type 3", with("0 10 6e-7", "3 10 6e-7"), 2,
         {"(file quonLibrary, line 2004)", "distribution type 3"}, {}, false},
        {"distribution type -1", with("0 10 6e-7", "-1 10 6e-7"), 2, {"distribution type -1"},
         {}, false},
        {"bin count 1291", with("0 10 6e-7", "0 1291 6e-7"), 2,
         {"(file quonLibrary, line 2005)", "number of size bins 1291"}, {}, false},
        // A bin count of 0 or below reaches the allocator, whose reports stand; the run it
        // stops leaves no results file.
        {"bin count 0", with("0 10 6e-7", "0 0 6e-7"), 2,
         {"FATAL  (file heap, line 767)\n Max index(0) < min index(1): _radius\n"}, {}, false},
        {"bin count -1", with("0 10 6e-7", "0 -1 6e-7"), 2,
         {"FATAL  (file heap, line 144)\n Failed allocation for _radius\n"},
         {"Attempting to allocate 18446744073709551608 bytes\n"}, false},
    };
    // clang-format on
    for (const Case& c : cases) {
        TempDir dir;
        write_file(dir.file("case.qprj"), c.text);
        const RunResult r = run_client({"case", "1"}, dir.path);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name << "\n" << r.err;
        for (const std::string& part : c.err)
            EXPECT_NE(r.err.find(part), std::string::npos) << c.name << " stderr:\n" << r.err;
        for (const std::string& part : c.out)
            EXPECT_NE(r.out.find(part), std::string::npos) << c.name << " stdout:\n" << r.out;
        EXPECT_EQ(file_exists(dir.file("case.qsim")), c.results) << c.name;
        const bool ambientError =
            std::find(c.out.begin(), c.out.end(), kAmbientError) != c.out.end();
        EXPECT_EQ(r.out.find(kAmbientError) != std::string::npos, ambientError)
            << c.name << ": the Ambient section alone logs its missing terminator";
        EXPECT_EQ(count(r.err, "FATAL"), c.exitCode == 2 ? 1u : 0u) << c.name << "\n" << r.err;
        if (c.exitCode == 0) {
            EXPECT_TRUE(ends_with_even_balance(r.out)) << c.name << "\n" << r.out;
        }
        if (!c.results) {
            EXPECT_EQ(r.out.find("Final:"), std::string::npos) << c.name << ": stages ran";
        }
    }
}

TEST(Loader, VersionNotesCountEachDifferingNumber) {
    for (const auto& [version, lines] : std::vector<std::pair<std::string, std::size_t>>{
             {"0.4.1", 1}, {"1.5.2", 3}, {"0.5.0", 1}}) {
        TempDir dir;
        write_file(dir.file("case.qprj"), with("0.4.0", version));
        const RunResult r = run_client({"case", "1"}, dir.path);
        EXPECT_EQ(r.exitCode, 2) << version;
        EXPECT_EQ(count(r.out, "NOTE: Incorrect QPRJ version.\n"), lines) << version;
    }
}

TEST(Loader, RefusalIsExplainedWithTheLogOff) {
    TempDir dir;
    write_file(dir.file("case.qprj"), with("QUON", "QUONX"));
    const RunResult r = run_client({"case", "0"}, dir.path);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("FATAL  (file quonLibrary, line 2002)\n case.qprj is not a valid "
                         "project file"),
              std::string::npos)
        << r.err;
}

// The example of the project format, kept verbatim as a fixture, and the example a new user
// runs first.
TEST(Loader, ExamplesRunToTheFinalBalance) {
    for (const std::string name : {"tests/fixtures/example", "examples/room"}) {
        TempDir dir;
        const std::string text = read_file(std::string(QUON_SOURCE_DIR) + "/" + name + ".qprj");
        ASSERT_FALSE(text.empty()) << name;
        write_file(dir.file("example.qprj"), text);
        const RunResult r = run_client({"example", "1"}, dir.path);
        EXPECT_EQ(r.exitCode, 0) << name << "\n" << r.err;
        EXPECT_EQ(r.out.rfind("NOTE: Reading project file: example.qprj (src/quonLibrary.cpp, 67)\n"
                              "NOTE: QPRJ version = 0.4.0\n",
                              0),
                  0u)
            << name << "\n"
            << r.out;
        EXPECT_EQ(r.err, "NOTE  (file quonLibrary, line 68)\n"
                         " Reading project file: example.qprj and writing via error()\n"
                         "WARNING  (file heap, line 368)\n MemNet report - Final\n")
            << name;
        EXPECT_TRUE(ends_with_even_balance(r.out)) << name << "\n" << r.out;
        EXPECT_EQ(r.out.find("MemList"), std::string::npos) << name;
        EXPECT_TRUE(file_exists(dir.file("example.qsim"))) << name;
    }
}

} // namespace
