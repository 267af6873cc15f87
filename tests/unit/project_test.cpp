// Project loader: the values of every section stored in model units as 32-bit reals widened,
// the version check and its log lines, and the record as far as a broken file was read.
#include "quonCommon/error.h"
#include "src/log.h"
#include "src/model.h"
#include "src/quonLibrary.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

int check_version(const std::string& text);

using namespace quontest;

namespace {

std::vector<std::string> diagnostics; // level word, location and body joined
void collect(const char* word, const char* location, const char* body, int&) {
    diagnostics.push_back(std::string(word) + location + body);
}

// A fresh model record, the log on standard output, diagnostics collected.
class Loader : public ::testing::Test {
  protected:
    void SetUp() override {
        model = ModelState{};
        _logMode = 1;
        diagnostics.clear();
        errorOutputHook = collect;
    }
    void TearDown() override {
        model = ModelState{};
        _logMode = 0;
        errorOutputHook = nullptr;
        error(-2, "", 0, "");
    }
    // Loads text and gives read_project's result; the log lines land in log.
    int load(const std::string& text, const std::string& path = "t.qprj") {
        std::istringstream in(text);
        ::testing::internal::CaptureStdout();
        int result = -1;
        try {
            result = read_project(in, path);
        } catch (...) {
            log = ::testing::internal::GetCapturedStdout();
            throw;
        }
        log = ::testing::internal::GetCapturedStdout();
        return result;
    }
    std::string log;
};

TEST_F(Loader, ExampleFileFillsEveryField) {
    const std::string text =
        read_file(std::string(QUON_SOURCE_DIR) + "/tests/fixtures/example.qprj");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(load(text, "example.qprj"), 0);
    EXPECT_EQ(log, "NOTE: Reading project file: example.qprj (src/quonLibrary.cpp, 67)\n"
                   "NOTE: QPRJ version = 0.4.0\n");
    EXPECT_EQ(diagnostics, std::vector<std::string>{"NOTE  (file quonLibrary, line 68)\n"
                                                    " Reading project file: example.qprj and "
                                                    "writing via error()\n"});
    const ModelState& m = model;
    EXPECT_EQ(m._printFlags, 0);
    EXPECT_EQ(m.TKELVIN, 298.149993896484375);
    EXPECT_EQ(m._PATM, 1.0) << "101325 Pa is exactly 1 atm";
    EXPECT_EQ(m._distType, 0);
    EXPECT_EQ(m._iRad, 70);
    EXPECT_EQ(m._rad1, 0.006000000052154064178466796875);
    EXPECT_EQ(m._vRat, 1.5);
    EXPECT_EQ(m._partRho, 1.0);
    EXPECT_EQ(m._geoMean, 0.0199999995529651641845703125);
    EXPECT_EQ(m._geoStdDev, 1.39999997615814208984375);
    EXPECT_EQ(m._numConc, 1e6);
    EXPECT_EQ(m._NAERTY, 1);
    EXPECT_EQ(m._tStep, 1.0);
    EXPECT_EQ(m._tSim, 3600.0);
    EXPECT_EQ(m._depMethod, 0);
    EXPECT_EQ(m._kernelType, 1);
    EXPECT_EQ(m._floorArea, 10.0);
    EXPECT_EQ(m._wallArea, 40.0);
    EXPECT_EQ(m._zoneVol, 30.0);
    EXPECT_EQ(m._ach, 0.5 / 3600.0);
    EXPECT_EQ(m._Ufric, 0.0);
    EXPECT_EQ(m._Ufree, 0.0);
    EXPECT_EQ(m._Lchar, 2.5);
}

TEST_F(Loader, Version) {
    const struct {
        const char* text;
        int result;
        const char* log;
    } cases[] = {
        {"0.4.0", 0, "NOTE: QPRJ version = 0.4.0\n"},
        {"0.4.1", 1, "NOTE: QPRJ version = 0.4.1\nNOTE: Incorrect QPRJ version.\n"},
        {"1.5.2", 1,
         "NOTE: QPRJ version = 1.5.2\nNOTE: Incorrect QPRJ version.\n"
         "NOTE: Incorrect QPRJ version.\nNOTE: Incorrect QPRJ version.\n"},
        {"00.004.000", 0, "NOTE: QPRJ version too long.\nNOTE: QPRJ version = 0.4.0\n"},
        {"12345678", 1,
         "NOTE: QPRJ version = 12345678.0.0\nNOTE: Incorrect QPRJ version.\n"
         "NOTE: Incorrect QPRJ version.\n"},
        // Fewer than three numbers: the missing ones show as 0 and the version is refused.
        {"0.4", 1, "NOTE: QPRJ version = 0.4.0\n"},
        {"0", 1, "NOTE: QPRJ version = 0.0.0\nNOTE: Incorrect QPRJ version.\n"},
        {"v0.4.0", 1, "NOTE: QPRJ version = 0.0.0\nNOTE: Incorrect QPRJ version.\n"},
        {"", 1, "NOTE: QPRJ version = 0.0.0\nNOTE: Incorrect QPRJ version.\n"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(check_version(c.text), c.result) << c.text;
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.log) << c.text;
    }
}

TEST_F(Loader, ValuesAnywhereOnTheirLinesAndConverted) {
    // Detail bits 3.5 read as 3, a distribution type 1e2 as 1, values split over lines, a
    // comment before a terminator and text after a section's last value.
    const std::string text = "! header comment\nQUON ! magic\n0.4.0\n3.5\n"
                             "298.15\n50662.5 ignored after the last value\n-999\n"
                             "1e2 12\n6e-7 2 1.0\n0.02 1.4 1e6\n! between\n-999\n"
                             "1 10\n2 1 -999 still ignored\n-999\n"
                             "0 0 0 0.5 0 0 0\n-999";
    EXPECT_EQ(load(text), 0);
    EXPECT_EQ(model._printFlags, 3);
    EXPECT_EQ(model._PATM, 0.5);
    EXPECT_EQ(model._distType, 1);
    EXPECT_EQ(model._iRad, 12);
    EXPECT_EQ(model._rad1, 6.000000212225131690502166748046875e-07);
    EXPECT_EQ(model._vRat, 2.0);
    EXPECT_EQ(model._depMethod, 2);
    EXPECT_EQ(model._kernelType, 1);
    EXPECT_EQ(model._ach, 0.5 / 3600.0);
    EXPECT_EQ(model._Lchar, 0.0);
}

TEST_F(Loader, RefusedMagicReadsNothingElse) {
    for (const char* magic : {"quon", "QUONX", "QUO", "\"QUON\""}) {
        model = ModelState{};
        EXPECT_EQ(load(std::string(magic) + "\n0.4.0\n0\n300 50000\n-999\n"), 1) << magic;
        EXPECT_EQ(log, "NOTE: Reading project file: t.qprj (src/quonLibrary.cpp, 67)\n"
                       "ERROR: t.qprj is not a QUON input file.\n")
            << magic;
        EXPECT_EQ(model.TKELVIN, 298.15);
        EXPECT_EQ(model._printFlags, 0);
    }
}

TEST_F(Loader, BrokenFileKeepsWhatWasRead) {
    const std::string text =
        "QUON\n0.4.0\n0\n298.15 101325\n-999\n0 70 0.006 1.5 1.0 0.02 1.4 1e6\n"
        "-999\n1 3600 4 2\n-999\n10 40 abc 0.5 0 0 2.5\n-999\n";
    try {
        load(text);
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "invalid stof argument");
    }
    EXPECT_EQ(model._depMethod, 4);
    EXPECT_EQ(model._kernelType, 2);
    EXPECT_EQ(model._floorArea, 10.0);
    EXPECT_EQ(model._wallArea, 40.0);
    EXPECT_EQ(model._zoneVol, 0.0) << "fields not reached keep their initial values";
    EXPECT_EQ(model._Lchar, 0.0);
}

} // namespace
