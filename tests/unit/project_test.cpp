// Project loader: the values of every section stored in model units as 32-bit reals widened,
// the version check and its log lines, and the record as far as a broken file was read.
#include "quon/run.h"
#include "src/model/stages.h"
#include "support/run.h"
#include "support/stage.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace quontest;

namespace {

// A fresh record, the log on the out sink, diagnostics collected one by one.
class Loader : public ::testing::Test {
  protected:
    quontest::CapturedContext c;
    quon::Inputs in;
    std::vector<std::string> diagnostics; // level word, location and body joined
    std::string log;
    void SetUp() override {
        c.ctx.log_mode = 1;
        c.ctx.sinks.err = [this](std::string_view text) { diagnostics.emplace_back(text); };
    }
    // Loads text and gives read_project's result; the log lines land in log.
    int load(const std::string& text, const std::string& path = "t.qprj") {
        std::istringstream stream(text);
        quon::LegacyRefusal refusal;
        quon::FieldLines lines;
        c.out.clear();
        int result = -1;
        try {
            result = quon::read_project(c.ctx, stream, path, in, refusal, lines);
        } catch (...) {
            log = c.out;
            throw;
        }
        log = c.out;
        return result;
    }
    int check_version(const std::string& text) { return quon::check_version(c.ctx, text); }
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
    const quon::Inputs& m = in;
    EXPECT_EQ(m.detail_bits, 0);
    EXPECT_EQ(m.temperature_k, 298.149993896484375);
    EXPECT_EQ(m.pressure_atm, 1.0) << "101325 Pa is exactly 1 atm";
    EXPECT_EQ(static_cast<int>(m.zones[0].distribution), 0);
    EXPECT_EQ(m.bin_count, 70);
    EXPECT_EQ(m.first_radius_cm, 0.006000000052154064178466796875);
    EXPECT_EQ(m.volume_ratio, 1.5);
    EXPECT_EQ(m.density_g_cm3, 1.0);
    EXPECT_EQ(m.zones[0].gmd_um, 0.0199999995529651641845703125);
    EXPECT_EQ(m.zones[0].gsd, 1.39999997615814208984375);
    EXPECT_EQ(m.zones[0].number_cm3, 1e6);
    EXPECT_EQ(m.component_count, 1);
    EXPECT_EQ(m.step_s, 1.0);
    EXPECT_EQ(m.duration_s, 3600.0);
    EXPECT_EQ(static_cast<int>(m.zones[0].deposition), 0);
    EXPECT_EQ(static_cast<int>(m.kernel), 1);
    EXPECT_EQ(m.zones[0].floor_m2, 10.0);
    EXPECT_EQ(m.zones[0].wall_m2, 40.0);
    EXPECT_EQ(m.zones[0].volume_m3, 30.0);
    EXPECT_EQ(m.zones[0].air_changes_per_s, 0.5 / 3600.0);
    EXPECT_EQ(m.zones[0].friction_velocity_m_s, 0.0);
    EXPECT_EQ(m.zones[0].free_stream_velocity_m_s, 0.0);
    EXPECT_EQ(m.zones[0].characteristic_length_m, 2.5);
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
        this->c.out.clear();
        EXPECT_EQ(check_version(c.text), c.result) << c.text;
        EXPECT_EQ(this->c.out, c.log) << c.text;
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
    EXPECT_EQ(in.detail_bits, 3);
    EXPECT_EQ(in.pressure_atm, 0.5);
    EXPECT_EQ(static_cast<int>(in.zones[0].distribution), 1);
    EXPECT_EQ(in.bin_count, 12);
    EXPECT_EQ(in.first_radius_cm, 6.000000212225131690502166748046875e-07);
    EXPECT_EQ(in.volume_ratio, 2.0);
    EXPECT_EQ(static_cast<int>(in.zones[0].deposition), 2);
    EXPECT_EQ(static_cast<int>(in.kernel), 1);
    EXPECT_EQ(in.zones[0].air_changes_per_s, 0.5 / 3600.0);
    EXPECT_EQ(in.zones[0].characteristic_length_m, 0.0);
}

TEST_F(Loader, RefusedMagicReadsNothingElse) {
    for (const char* magic : {"quon", "QUONX", "QUO", "\"QUON\""}) {
        in = quon::Inputs{};
        EXPECT_EQ(load(std::string(magic) + "\n0.4.0\n0\n300 50000\n-999\n"), 1) << magic;
        EXPECT_EQ(log, "NOTE: Reading project file: t.qprj (src/quonLibrary.cpp, 67)\n"
                       "ERROR: t.qprj is not a QUON input file.\n")
            << magic;
        EXPECT_EQ(in.temperature_k, 298.15);
        EXPECT_EQ(in.detail_bits, 0);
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
    EXPECT_EQ(static_cast<int>(in.zones[0].deposition), 4);
    EXPECT_EQ(static_cast<int>(in.kernel), 2);
    EXPECT_EQ(in.zones[0].floor_m2, 10.0);
    EXPECT_EQ(in.zones[0].wall_m2, 40.0);
    EXPECT_EQ(in.zones[0].volume_m3, 0.0) << "fields not reached keep their initial values";
    EXPECT_EQ(in.zones[0].characteristic_length_m, 0.0);
}

} // namespace
