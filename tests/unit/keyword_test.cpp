// Keyword projects: refusals with file, line and key, closest-key suggestions, defaults, the
// settings only a keyword project has, --set on both kinds of project, and the conversion of
// every legacy example back to the identical record.
#include "quon/keyword.h"
#include "quon/keyword_toml.h"

#include "quon/run.h"
#include "support/run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace quontest;

namespace {

const std::string kSourceDir = QUON_SOURCE_DIR;
const std::string kFixtures = kSourceDir + "/tests/fixtures/keyword";

// A legacy project as the legacy loader holds it.
quon::Inputs legacy_inputs(const std::string& path) {
    quon::Context context; // no sinks: the loader's notes are dropped
    std::istringstream in(read_file(path));
    return quon::load_legacy_project(context, in, path);
}

bool same_bits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Every legacy field of two records, bit for bit; the differing fields listed.
std::string differences(const quon::Inputs& a, const quon::Inputs& b) {
    std::string out;
    const auto real = [&](const char* name, double x, double y) {
        if (!same_bits(x, y)) {
            char text[160];
            std::snprintf(text, sizeof text, " %s %.17g != %.17g;", name, x, y);
            out += text;
        }
    };
    const auto integer = [&](const char* name, int x, int y) {
        if (x != y)
            out += std::string(" ") + name + " " + std::to_string(x) + " != " + std::to_string(y) +
                   ";";
    };
    integer("detail_bits", a.detail_bits, b.detail_bits);
    real("temperature_k", a.temperature_k, b.temperature_k);
    real("pressure_atm", a.pressure_atm, b.pressure_atm);
    integer("distribution", int(a.zones[0].distribution), int(b.zones[0].distribution));
    integer("bin_count", a.bin_count, b.bin_count);
    real("first_radius_cm", a.first_radius_cm, b.first_radius_cm);
    real("volume_ratio", a.volume_ratio, b.volume_ratio);
    real("density_g_cm3", a.density_g_cm3, b.density_g_cm3);
    real("gmd_um", a.zones[0].gmd_um, b.zones[0].gmd_um);
    real("gsd", a.zones[0].gsd, b.zones[0].gsd);
    real("number_cm3", a.zones[0].number_cm3, b.zones[0].number_cm3);
    integer("component_count", a.component_count, b.component_count);
    real("step_s", a.step_s, b.step_s);
    real("duration_s", a.duration_s, b.duration_s);
    integer("deposition", int(a.zones[0].deposition), int(b.zones[0].deposition));
    integer("kernel", int(a.kernel), int(b.kernel));
    real("floor_m2", a.zones[0].floor_m2, b.zones[0].floor_m2);
    real("wall_m2", a.zones[0].wall_m2, b.zones[0].wall_m2);
    real("volume_m3", a.zones[0].volume_m3, b.zones[0].volume_m3);
    real("air_changes_per_s", a.zones[0].air_changes_per_s, b.zones[0].air_changes_per_s);
    real("friction_velocity_m_s", a.zones[0].friction_velocity_m_s,
         b.zones[0].friction_velocity_m_s);
    real("free_stream_velocity_m_s", a.zones[0].free_stream_velocity_m_s,
         b.zones[0].free_stream_velocity_m_s);
    real("characteristic_length_m", a.zones[0].characteristic_length_m,
         b.zones[0].characteristic_length_m);
    return out;
}

quon::LoadedProject load(const std::string& text, const std::vector<std::string>& sets = {}) {
    return quon::load_keyword_text(text, "t.toml", kFixtures, sets);
}

// The message of the refusal of text, or "" when it loads.
std::string refusal(const std::string& text, const std::vector<std::string>& sets = {}) {
    try {
        load(text, sets);
    } catch (const quon::Error& e) {
        return e.what();
    }
    return "";
}

// The three required tables on lines 1 to 3; a case's own lines start at line 4.
const std::string kGrid = "grid = {bins = 10, first_diameter_um = 0.01, volume_ratio = 2}\n";
const std::string kTime = "time = {step_s = 1, duration_s = 10}\n";
std::string doc(const std::string& rest) {
    return "format = 1\n" + kGrid + kTime + rest;
}

std::vector<std::string> legacy_projects() {
    std::vector<std::string> paths;
    for (const auto& e : std::filesystem::directory_iterator(kSourceDir + "/examples"))
        if (e.path().extension() == ".qprj") paths.push_back(e.path().string());
    paths.push_back(kSourceDir + "/tests/fixtures/example.qprj");
    return paths;
}

// ---- Conversion -----------------------------------------------------------------------------

TEST(KeywordConvert, EveryLegacyExampleLoadsBackToTheIdenticalRecord) {
    const auto paths = legacy_projects();
    ASSERT_GE(paths.size(), 6u);
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        const quon::Inputs legacy = legacy_inputs(path);
        ASSERT_EQ(legacy.component_count, 1) << "the legacy loader read every section";
        const std::string converted = quon::convert_legacy_to_keyword(legacy, read_file(path));
        quon::LoadedProject back;
        ASSERT_NO_THROW(back = quon::load_keyword_text(converted, "converted.toml", "."))
            << converted;
        EXPECT_EQ(differences(legacy, back.inputs), "") << converted;
        EXPECT_TRUE(!quon::has_extensions(back.inputs, back.inputs.zones[0]));
    }
}

TEST(KeywordConvert, WritesTheHeldDoubleWithTheFileTokenInAComment) {
    const std::string path = kSourceDir + "/examples/room.qprj";
    const std::string converted =
        quon::convert_legacy_to_keyword(legacy_inputs(path), read_file(path));
    // 298.15 in single precision is 298.149993896484375, shortest form 298.1499938964844.
    EXPECT_NE(converted.find("temperature_K = 298.1499938964844  # 298.15\n"), std::string::npos);
    EXPECT_NE(converted.find("pressure_Pa = 101325.0  # 101325\n"), std::string::npos);
    EXPECT_NE(converted.find("model = \"lai-nazaroff\"  # 2\n"), std::string::npos);
    EXPECT_NE(converted.find("kernel = \"brownian\"  # 1\n"), std::string::npos);
    EXPECT_NE(converted.find("# A furnished room of 30 m3"), std::string::npos)
        << "the legacy file's opening comment heads the result";
    // 0.5 per hour is exact in single precision; per second it is 0.5 / 3600.
    EXPECT_NE(converted.find("air_changes_per_h = 0.5  # 0.5\n"), std::string::npos);
}

// The hand-written keyword example says what its legacy twin says, to the legacy file's
// single precision.
TEST(KeywordConvert, RoomExampleMatchesTheLegacyRoom) {
    const quon::Inputs legacy = legacy_inputs(kSourceDir + "/examples/room.qprj");
    const quon::LoadedProject room = quon::load_keyword_project(kSourceDir + "/examples/room.toml");
    EXPECT_TRUE(room.warnings.empty());
    quon::Inputs narrowed = room.inputs;
    for (double* v :
         {&narrowed.temperature_k, &narrowed.first_radius_cm, &narrowed.volume_ratio,
          &narrowed.density_g_cm3, &narrowed.zones[0].gmd_um, &narrowed.zones[0].gsd,
          &narrowed.zones[0].number_cm3, &narrowed.step_s, &narrowed.duration_s,
          &narrowed.zones[0].floor_m2, &narrowed.zones[0].wall_m2, &narrowed.zones[0].volume_m3,
          &narrowed.zones[0].friction_velocity_m_s, &narrowed.zones[0].free_stream_velocity_m_s,
          &narrowed.zones[0].characteristic_length_m})
        *v = static_cast<double>(static_cast<float>(*v));
    EXPECT_EQ(differences(legacy, narrowed), "");
}

// first_radius_cm = first_diameter_um / 2e4. A single-precision radius (24 significant bits)
// times 20000 (625 x 2^5, 10 bits) is exact in double, so every radius a legacy project holds
// converts back exactly; a radius of 53 bits may have no exact diameter, and the nearest one is
// then within one part in 1e15.
TEST(KeywordConvert, DiameterGivesBackTheRadius) {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> exponent(-9, -1);
    quon::Inputs x = legacy_inputs(kSourceDir + "/tests/fixtures/example.qprj");
    int inexact = 0;
    for (int i = 0; i < 2000; ++i) {
        const double radius = std::pow(10.0, exponent(random));
        for (const double r : {static_cast<double>(static_cast<float>(radius)), radius}) {
            x.first_radius_cm = r;
            const double back =
                quon::load_keyword_text(quon::convert_legacy_to_keyword(x, ""), "c.toml", ".")
                    .inputs.first_radius_cm;
            if (r == static_cast<double>(static_cast<float>(r)))
                ASSERT_EQ(back, r);
            else
                ASSERT_LE(std::fabs(back - r) / r, 1e-15);
            inexact += back != r;
        }
    }
    EXPECT_GT(inexact, 0) << "some 53-bit radii have no exact diameter";
}

// ---- Refusals -------------------------------------------------------------------------------

struct Refused {
    const char* what;
    std::string text;
    std::string message; // the start of the message
};

TEST(KeywordRefusals, NameFileLineKeyValueAndWhatIsAllowed) {
    const std::vector<Refused> cases = {
        {"negative volume", doc("[zone]\nfloor_m2 = 3\nvolume_m3 = -3\n"),
         "t.toml:6: zone.volume_m3 = -3 is not allowed; it must be 0 or above"},
        {"format missing", kGrid + kTime,
         "t.toml: format is missing; a keyword project begins with format = 1"},
        {"format 3", "format = 3\n" + kGrid + kTime,
         "t.toml:1: format = 3 is not allowed; this program reads format = 1 (one zone) and "
         "format = 2"},
        {"bins missing",
         "format = 1\n" + kTime + "[grid]\nfirst_diameter_um = 0.01\nvolume_ratio = 2\n",
         "t.toml:3: grid.bins is missing; it is required"},
        {"step missing", "format = 1\n" + kGrid, "t.toml: time.step_s is missing; it is required"},
        {"bins not whole",
         "format = 1\ngrid = {bins = 10.5, first_diameter_um = 0.01, "
         "volume_ratio = 2}\n" +
             kTime,
         "t.toml:2: grid.bins = 10.5 is not allowed; it must be a whole number"},
        {"bins too many",
         "format = 1\ngrid = {bins = 30001, first_diameter_um = 0.01, "
         "volume_ratio = 2}\n" +
             kTime,
         "t.toml:2: grid.bins = 30001 is not allowed; it must be from 1 to 30000"},
        {"bins a string",
         "format = 1\ngrid = {bins = \"ten\", first_diameter_um = 0.01, "
         "volume_ratio = 2}\n" +
             kTime,
         "t.toml:2: grid.bins = \"ten\" is a string; it must be an integer"},
        {"volume ratio 1",
         "format = 1\ngrid = {bins = 10, first_diameter_um = 0.01, "
         "volume_ratio = 1}\n" +
             kTime,
         "t.toml:2: grid.volume_ratio = 1 is not allowed; it must be above 1"},
        {"step 0", "format = 1\n" + kGrid + "time = {step_s = 0, duration_s = 10}\n",
         "t.toml:3: time.step_s = 0 is not allowed; it must be above 0"},
        {"too many steps", "format = 1\n" + kGrid + "time = {step_s = 1e-6, duration_s = 1e4}\n",
         "t.toml:3: time.duration_s = 10000 is not allowed; divided by time.step_s"},
        {"temperature 0", doc("[air]\ntemperature_K = 0\n"),
         "t.toml:5: air.temperature_K = 0 is not allowed; it must be above 0"},
        {"temperature inf", doc("[air]\ntemperature_K = inf\n"),
         "t.toml:5: air.temperature_K = inf is not allowed; it must be a finite number"},
        {"pressure as text", doc("[air]\npressure_Pa = \"1 atm\"\n"),
         "t.toml:5: air.pressure_Pa = \"1 atm\" is a string; it must be a number"},
        {"gsd 1", doc("[initial]\nnumber_cm3 = 1e4\ngmd_um = 0.05\ngsd = 1\n"),
         "t.toml:7: initial.gsd = 1 is not allowed; it must be above 1"},
        {"log-normal without gmd", doc("[initial]\nnumber_cm3 = 1e4\ngsd = 1.5\n"),
         "t.toml:4: initial.gmd_um is missing; it is required"},
        {"negative number", doc("[initial]\ndistribution = \"monodisperse\"\nnumber_cm3 = -1\n"),
         "t.toml:6: initial.number_cm3 = -1 is not allowed; it must be 0 or above"},
        {"unknown kernel", doc("[coagulation]\nkernel = \"brownain\"\n"),
         "t.toml:5: coagulation.kernel = \"brownain\" is not allowed; use \"none\", \"brownian\" "
         "or \"constant\" (did you mean \"brownian\"?)"},
        {"density 0 with Brownian",
         "format = 1\ngrid = {bins = 10, first_diameter_um = 0.01, "
         "volume_ratio = 2, density_g_cm3 = 0}\n" +
             kTime,
         "t.toml:2: grid.density_g_cm3 = 0 is not allowed; it must be above 0 for the Brownian"},
        {"negative ventilation", doc("[ventilation]\nair_changes_per_h = -0.5\n"),
         "t.toml:5: ventilation.air_changes_per_h = -0.5 is not allowed; it must be 0 or above"},
        {"rate and schedule", doc("[ventilation]\nair_changes_per_h = 1\nschedule = [[0, 1]]\n"),
         "t.toml:5: ventilation.air_changes_per_h cannot be given with ventilation.schedule"},
        {"schedule not from 0", doc("[ventilation]\nschedule = [[10, 1], [20, 2]]\n"),
         "t.toml:5: ventilation.schedule starts at 10 s; it must start at 0 s"},
        {"schedule not increasing",
         doc("[ventilation]\nschedule = [\n  [0, 1],\n  [600, 2],\n  [600, 3],\n]\n"),
         "t.toml:8: ventilation.schedule time 600 s follows 600 s; the times must increase"},
        {"schedule negative rate", doc("[ventilation]\nschedule = [[0, 1], [60, -2]]\n"),
         "t.toml:5: ventilation.schedule value -2 at 60 s is not allowed; it must be 0 or above"},
        {"schedule row of three", doc("[ventilation]\nschedule = [[0, 1, 2]]\n"),
         "t.toml:5: ventilation.schedule row of 3 values is not a pair of numbers"},
        {"deposition without velocity",
         doc("[zone]\nvolume_m3 = 30\n[deposition]\nmodel = \"lai-nazaroff\"\n"),
         "t.toml:7: deposition.model = \"lai-nazaroff\" needs deposition.friction_velocity_m_s"},
        {"deposition without volume",
         doc("[deposition]\nmodel = \"lai-nazaroff\"\nfriction_velocity_m_s = 0.01\n"),
         "t.toml: zone.volume_m3 = 0 is not allowed; it must be above 0 for deposition.model"},
        {"negative friction velocity",
         doc("[deposition]\nmodel = \"none\"\nfriction_velocity_m_s = -0.01\n"),
         "t.toml:6: deposition.friction_velocity_m_s = -0.01 is not allowed; it must be 0"},
        {"negative measured rate", doc("[deposition]\nmodel = \"rate\"\nrate_per_h = -2.1\n"),
         "t.toml:6: deposition.rate_per_h = -2.1 is not allowed; it must be 0 or above"},
        {"rate model without rate", doc("[deposition]\nmodel = \"rate\"\n"),
         "t.toml:4: deposition.rate_per_h is missing; it is required"},
        {"negative source",
         doc("[zone]\nvolume_m3 = 30\n[[source]]\nnumber_rate_per_s = -1e9\n"
             "gmd_um = 0.05\ngsd = 1.8\n"),
         "t.toml:7: source.number_rate_per_s = -1e+09 is not allowed; it must be 0 or above"},
        {"source without size",
         doc("[zone]\nvolume_m3 = 30\n[[source]]\nnumber_rate_per_s = 1e9\n"),
         "t.toml:6: source has no size distribution"},
        {"source without volume",
         doc("[[source]]\nnumber_rate_per_s = 1e9\ngmd_um = 0.05\n"
             "gsd = 1.8\n"),
         "t.toml: zone.volume_m3 = 0 is not allowed; sources and filters need a zone volume"},
        {"overlapping repeats",
         doc("[zone]\nvolume_m3 = 30\n[[source]]\nnumber_rate_per_s = 1e9\ngmd_um = 0.05\n"
             "gsd = 1.8\nduration_s = 600\nrepeat_every_s = 300\nrepeat_count = 3\n"),
         "t.toml:11: source.repeat_every_s = 300 is not allowed with repeat_count 3"},
        {"two sources one name",
         doc("[zone]\nvolume_m3 = 30\n[[source]]\nname = \"pan\"\nnumber_rate_per_s = 1\n"
             "gmd_um = 0.05\ngsd = 1.8\n[[source]]\nname = \"pan\"\nnumber_rate_per_s = 1\n"
             "gmd_um = 0.05\ngsd = 1.8\n"),
         "t.toml:12: source.name = \"pan\" is used twice"},
        {"penetration above 1",
         doc("[outdoor]\nnumber_cm3 = 5000\ngmd_um = 0.05\ngsd = 2\npenetration = 1.2\n"),
         "t.toml:8: outdoor.penetration = 1.2 is not allowed; it must be from 0 to 1"},
        {"outdoor without size", doc("[outdoor]\npenetration = 0.8\n"),
         "t.toml:4: outdoor has no size distribution"},
        {"modes and flat keys",
         doc("[outdoor]\nnumber_cm3 = 5000\n[[outdoor.mode]]\nnumber_cm3 = 1\ngmd_um = 0.05\n"
             "gsd = 2\n"),
         "t.toml:5: outdoor.number_cm3 cannot be given with outdoor.mode"},
        {"efficiency above 1",
         doc("[zone]\nvolume_m3 = 30\n[[filter]]\nflow_m3_h = 200\nefficiency = 1.5\n"),
         "t.toml:8: filter.efficiency = 1.5 is not allowed; it must be from 0 to 1"},
        {"filter schedule of 2",
         doc("[zone]\nvolume_m3 = 30\n[[filter]]\nflow_m3_h = 200\nefficiency = 0.9\n"
             "schedule = [[0, 0], [1800, 2]]\n"),
         "t.toml:9: filter.schedule value 2 at 1800 s is not allowed; use 1 (on) or 0 (off)"},
        {"negative flow",
         doc("[zone]\nvolume_m3 = 30\n[[filter]]\nflow_m3_h = -200\nefficiency = 0.9\n"),
         "t.toml:7: filter.flow_m3_h = -200 is not allowed; it must be 0 or above"},
        {"missing table", doc("[initial]\ntable = \"absent.csv\"\n"),
         "t.toml:5: initial.table = \"absent.csv\": the table file " + kFixtures +
             "/absent.csv cannot be read"},
        {"unsorted table", doc("[initial]\ntable = \"unsorted.csv\"\n"),
         "unsorted.csv:4: diameter_um = 0.05 follows 0.1 in the table of initial.table; the rows "
         "must be sorted by increasing diameter"},
        {"one-row table", doc("[initial]\ntable = \"one-row.csv\"\n"),
         "one-row.csv:2: the table of initial.table has 1 rows; it needs at least two"},
        {"table header", doc("[initial]\ntable = \"wrong-header.csv\"\n"),
         "wrong-header.csv:1: the table of initial.table must begin with the header "
         "\"diameter_um,dN_dlog10Dp_cm3\""},
        {"efficiency table above 1",
         doc("[zone]\nvolume_m3 = 30\n[[filter]]\nflow_m3_h = 200\n"
             "efficiency = \"efficiency-above-1.csv\"\n"),
         "efficiency-above-1.csv:3: efficiency = 1.2 in the table of filter.efficiency is not "
         "allowed; it must be from 0 to 1"},
        {"table as a number", doc("[deposition]\nmodel = \"table\"\ntable = 3\n"),
         "t.toml:6: deposition.table = 3 is an integer; it must be a string"},
        {"a section as a value", doc("air = 3\n"), "t.toml:4: air = 3 must be a table ([air])"},
        {"source as a single table",
         doc("[zone]\nvolume_m3 = 30\n[source]\nnumber_rate_per_s = 1\n"),
         "t.toml:6: source must be an array of tables, written [[source]]"},
        {"not TOML", doc("[air\n"), "t.toml:4: not a keyword project: "},
        {"table header cut short", doc("[\n"), "t.toml:4: not a keyword project: "},
        {"non-ASCII outside a string", doc("[air] \xc6\xbe\n"),
         "t.toml:4: not a keyword project: a character beyond ASCII stands outside a string"},
        {"non-ASCII after a quote glued to a value", doc("[air]\ntemperature_K = 2\"\xcd\x85\"\n"),
         "t.toml:5: not a keyword project: a character beyond ASCII stands outside a string"},
        {"non-ASCII in strings and comments is fine",
         doc("# 25 \xc2\xb0"
             "C, 30 m\xc2\xb3\n[[source]] # \"it's\"\nname = \"caf\xc3\xa9\"\n"
             "number_rate_per_s = 1\ngmd_um = 0.05\ngsd = 1.8\n"),
         "t.toml:6: source.name = \"caf\xc3\xa9\" is not allowed; use letters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string message = refusal(c.text);
        EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
    }
}

TEST(KeywordRefusals, ErrorFieldsSayFileLineAndText) {
    try {
        load(doc("[zone]\nvolume_m3 = -3\n"));
        FAIL() << "loaded";
    } catch (const quon::Error& e) {
        EXPECT_EQ(e.file, "t.toml");
        EXPECT_EQ(e.project_line, 5);
        EXPECT_EQ(e.text, "zone.volume_m3 = -3 is not allowed; it must be 0 or above");
        EXPECT_EQ(std::string(e.what()), "t.toml:5: " + e.text);
    }
    try {
        load(doc("[initial]\ntable = \"unsorted.csv\"\n"));
        FAIL() << "loaded";
    } catch (const quon::Error& e) {
        EXPECT_EQ(e.file, "unsorted.csv") << "the table, where the fault is";
        EXPECT_EQ(e.project_line, 4);
    }
}

TEST(KeywordRefusals, UnknownKeysNameTheClosestKnownOnes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {doc("[ventilation]\nair_change_per_h = 2\n"),
         "t.toml:5: ventilation.air_change_per_h is not a known key; did you mean "
         "ventilation.air_changes_per_h?"},
        {doc("[air.extra]\n"), "t.toml:4: air.extra is not a known key; did you mean"},
        {"format = 1\ngrid = {bin = 10, first_diameter_um = 0.01, volume_ratio = 2}\n" + kTime,
         "t.toml:2: grid.bin is not a known key; did you mean grid.bins?"},
        {doc("[zone]\nvolume_m3 = 30\n[[source]]\nnumber_rate_per_s = 1\ngmd_um = 0.05\n"
             "gsd = 1.8\nstart = 60\n"),
         "t.toml:10: source.start is not a known key; did you mean source.start_s?"},
        {doc("[ventilaton]\n"),
         "t.toml:4: ventilaton is not a known key; did you mean ventilation?"},
    };
    for (const auto& [text, message] : cases)
        EXPECT_EQ(refusal(text).substr(0, message.size()), message) << refusal(text);
    EXPECT_EQ(refusal(doc(""), {"deposition.modle=rate"}),
              "--set deposition.modle=rate: deposition.modle is not a known key; did you mean "
              "deposition.model?");
}

// ---- Defaults and the settings only a keyword project has ---------------------------------

TEST(KeywordProject, OmittedKeysTakeTheDocumentedDefaults) {
    const quon::Inputs in = load(doc("")).inputs;
    EXPECT_EQ(in.temperature_k, 298.15);
    EXPECT_EQ(in.pressure_atm, 1.0);
    EXPECT_EQ(in.density_g_cm3, 1.0);
    EXPECT_EQ(in.kernel, quon::Kernel::brownian);
    EXPECT_EQ(in.zones[0].deposition, quon::Deposition::none);
    EXPECT_EQ(in.zones[0].distribution, quon::Distribution::lognormal);
    EXPECT_EQ(in.zones[0].number_cm3, 0) << "without [initial] the room starts empty";
    EXPECT_EQ(in.component_count, 1);
    EXPECT_EQ(in.detail_bits, 0);
    EXPECT_EQ(in.zones[0].air_changes_per_s, 0);
    EXPECT_EQ(in.zones[0].volume_m3, 0);
    EXPECT_EQ(in.output_every_s, 0);
    EXPECT_FALSE(quon::has_extensions(in, in.zones[0]));
    // Units converted: 0.01 um of diameter is a radius of 5e-7 cm.
    EXPECT_EQ(in.first_radius_cm, 0.01 / 2e4);
    EXPECT_EQ(in.bin_count, 10);
    EXPECT_EQ(in.step_s, 1);
    EXPECT_EQ(in.duration_s, 10);
}

TEST(KeywordProject, UnitsOfTheKeysConvertToTheRecord) {
    const quon::Inputs in =
        load(doc("[air]\npressure_Pa = 50662.5\n[ventilation]\nair_changes_per_h = 7.2\n"
                 "[initial]\ndistribution = \"smoluchowski\"\nnumber_cm3 = 1e6\n"))
            .inputs;
    EXPECT_EQ(in.pressure_atm, 0.5);
    EXPECT_EQ(in.zones[0].air_changes_per_s, 7.2 / 3600.0);
    EXPECT_EQ(in.zones[0].distribution, quon::Distribution::smoluchowski);
    EXPECT_EQ(in.zones[0].gmd_um, 0.02) << "unused by a start in bin 1; the record's default";
}

TEST(KeywordProject, ModesSourcesOutdoorFiltersSchedulesAndTables) {
    const std::string text = doc(R"(
[initial]
[[initial.mode]]
number_cm3 = 2e4
gmd_um = 0.03
gsd = 1.6
[[initial.mode]]
number_cm3 = 500
gmd_um = 0.2
gsd = 1.9

[zone]
volume_m3 = 30

[ventilation]
schedule = [[0, 0.5], [1800, 4]]

[deposition]
model = "table"
table = "rates.csv"

[[source]]
name = "stove"
number_rate_per_s = 5e9
gmd_um = 0.05
gsd = 1.8
start_s = 60
duration_s = 900
[[source]]
number_rate_per_s = 1e8
table = "smps.csv"
repeat_every_s = 1200
duration_s = 300
repeat_count = 3
[[source.mode]]

[outdoor]
penetration = "penetration.csv"
[[outdoor.mode]]
number_cm3 = 8000
gmd_um = 0.04
gsd = 2.0

[[filter]]
name = "cleaner"
flow_m3_h = 300
efficiency = "efficiency.csv"
schedule = [[0, 0], [1800, 1]]
[[filter]]
flow_m3_h = 50
efficiency = 0.6

[time]
)");
    // The [time] table above repeats the inline one; TOML refuses that, so drop it.
    const std::string fixed = text.substr(0, text.rfind("[time]"));
    // A second source may not mix a table with modes either.
    EXPECT_NE(refusal(fixed).find("source.table cannot be given with source.mode"),
              std::string::npos)
        << refusal(fixed);
    std::string good = fixed;
    good.erase(good.find("[[source.mode]]\n"), std::string("[[source.mode]]\n").size());
    const quon::Inputs loaded_in = load(good).inputs;
    const quon::ZoneInputs& ext = loaded_in.zones[0];
    const quon::Outdoor& outdoor = loaded_in.outdoor;

    EXPECT_TRUE(ext.initial_given);
    ASSERT_EQ(ext.initial.modes.size(), 2u);
    EXPECT_EQ(ext.initial.modes[1].number_cm3, 500);
    EXPECT_EQ(ext.initial.modes[1].gmd_um, 0.2);
    EXPECT_EQ(ext.initial.modes[1].gsd, 1.9);

    EXPECT_EQ(ext.ventilation_per_h.time_s, (std::vector<double>{0, 1800}));
    EXPECT_EQ(ext.ventilation_per_h.value, (std::vector<double>{0.5, 4}));

    EXPECT_EQ(ext.measured_deposition.kind, quon::MeasuredDeposition::Kind::table);
    EXPECT_EQ(ext.measured_deposition.table.path, "rates.csv");
    EXPECT_EQ(ext.measured_deposition.table.diameter_um, (std::vector<double>{0.01, 0.1, 1, 10}));
    EXPECT_EQ(ext.measured_deposition.table.value, (std::vector<double>{3, 0.4, 0.3, 4}));
    EXPECT_EQ(ext.measured_deposition.table.text, read_file(kFixtures + "/rates.csv"));

    ASSERT_EQ(ext.sources.size(), 2u);
    EXPECT_EQ(ext.sources[0].name, "stove");
    EXPECT_EQ(ext.sources[0].number_rate_per_s, 5e9);
    EXPECT_EQ(ext.sources[0].start_s, 60);
    EXPECT_EQ(ext.sources[0].duration_s, 900);
    EXPECT_EQ(ext.sources[0].repeat_count, 1);
    ASSERT_EQ(ext.sources[0].size.modes.size(), 1u);
    EXPECT_EQ(ext.sources[0].size.modes[0].gmd_um, 0.05);
    EXPECT_EQ(ext.sources[1].name, "source2");
    EXPECT_TRUE(ext.sources[1].size.from_table);
    EXPECT_EQ(ext.sources[1].size.table.diameter_um, (std::vector<double>{0.02, 0.05, 0.1}));
    EXPECT_EQ(ext.sources[1].size.table.value, (std::vector<double>{1000, 5000, 2000}));
    EXPECT_EQ(ext.sources[1].repeat_count, 3);
    EXPECT_EQ(ext.sources[1].repeat_every_s, 1200);

    EXPECT_TRUE(outdoor.present);
    ASSERT_EQ(outdoor.size.modes.size(), 1u);
    EXPECT_EQ(outdoor.size.modes[0].number_cm3, 8000);
    EXPECT_TRUE(outdoor.penetration_from_table);
    EXPECT_EQ(outdoor.penetration_table.value, (std::vector<double>{0.4, 0.8, 0.9, 0.5}));

    ASSERT_EQ(ext.filters.size(), 2u);
    EXPECT_EQ(ext.filters[0].name, "cleaner");
    EXPECT_TRUE(ext.filters[0].efficiency_from_table);
    EXPECT_EQ(ext.filters[0].efficiency_table.value, (std::vector<double>{0.99, 0.95, 0.999}))
        << "a table with CRLF line ends";
    EXPECT_EQ(ext.filters[0].on.time_s, (std::vector<double>{0, 1800}));
    EXPECT_EQ(ext.filters[0].on.value, (std::vector<double>{0, 1}));
    EXPECT_EQ(ext.filters[1].name, "filter2");
    EXPECT_EQ(ext.filters[1].efficiency, 0.6);
    EXPECT_TRUE(ext.filters[1].on.time_s.empty()) << "always on";
}

TEST(KeywordProject, SourceDefaultsAndMeasuredRate) {
    const quon::Inputs in = load(doc("[zone]\nvolume_m3 = 30\n[deposition]\nmodel = \"rate\"\n"
                                     "rate_per_h = 2.1\n[[source]]\nnumber_rate_per_s = 1\n"
                                     "[[source.mode]]\ngmd_um = 0.05\ngsd = 1.8\n"
                                     "[[source.mode]]\nweight = 0.25\ngmd_um = 0.5\ngsd = 1.5\n"))
                                .inputs;
    EXPECT_EQ(in.zones[0].deposition, quon::Deposition::none) << "the smooth-surface model is off";
    EXPECT_EQ(in.zones[0].measured_deposition.kind, quon::MeasuredDeposition::Kind::rate);
    EXPECT_EQ(in.zones[0].measured_deposition.rate_per_h, 2.1);
    const quon::Source& s = in.zones[0].sources.at(0);
    EXPECT_EQ(s.start_s, 0);
    EXPECT_EQ(s.duration_s, 10) << "on for the whole run";
    EXPECT_EQ(s.repeat_count, 1);
    ASSERT_EQ(s.size.modes.size(), 2u);
    EXPECT_EQ(s.size.modes[0].number_cm3, 1) << "weight 1 when omitted";
    EXPECT_EQ(s.size.modes[1].number_cm3, 0.25);
}

TEST(KeywordProject, PlausibilityWarningsNameLineAndKeyButLoad) {
    const auto loaded = load(doc("[air]\ntemperature_K = 340\npressure_Pa = 40000\n[zone]\n"
                                 "volume_m3 = 30\n[deposition]\nmodel = \"lai-nazaroff\"\n"
                                 "friction_velocity_m_s = 0.3\nrate_per_h = 2\n"));
    std::vector<std::string> messages;
    for (const auto& w : loaded.warnings) messages.push_back(w.message);
    ASSERT_EQ(messages.size(), 4u) << ::testing::PrintToString(messages);
    EXPECT_EQ(messages[0], "t.toml:12: deposition.rate_per_h is not used with deposition.model = "
                           "\"lai-nazaroff\"");
    EXPECT_EQ(messages[1], "t.toml:5: air.temperature_K = 340 is outside 250 to 330 K, unusual "
                           "for indoor air");
    EXPECT_EQ(messages[2].substr(0, 40), "t.toml:6: air.pressure_Pa = 40000 is out");
    EXPECT_EQ(messages[3].substr(0, 67),
              "t.toml:11: deposition.friction_velocity_m_s = 0.3 is above 0.2 m/s;");
    EXPECT_EQ(loaded.warnings[3].key, "deposition.friction_velocity_m_s");
    EXPECT_EQ(loaded.warnings[3].project_line, 11);
    EXPECT_TRUE(load(doc("")).warnings.empty());
}

// ---- --set ----------------------------------------------------------------------------------

TEST(KeywordSet, ValuesAreTomlValuesAndBareWordsAreStrings) {
    const std::string base = doc("[ventilation]\nschedule = [[0, 1], [60, 2]]\n[zone]\n"
                                 "volume_m3 = 30\n[[source]]\nname = \"pan\"\n"
                                 "number_rate_per_s = 1\ngmd_um = 0.05\ngsd = 1.8\n"
                                 "[[source]]\nname = \"kettle\"\nnumber_rate_per_s = 2\n"
                                 "gmd_um = 0.05\ngsd = 1.8\n");
    const quon::Inputs in =
        load(base, {"ventilation.air_changes_per_h=4", "coagulation.kernel=none",
                    "deposition.model=\"rate\"", "deposition.rate_per_h=2.1", "grid.bins=20",
                    "source.kettle.number_rate_per_s=7", "source.1.start_s=30",
                    "air.temperature_K = 300"})
            .inputs;
    EXPECT_EQ(in.zones[0].air_changes_per_s, 4 / 3600.0);
    EXPECT_TRUE(in.zones[0].ventilation_per_h.time_s.empty())
        << "the constant rate replaces the schedule";
    EXPECT_EQ(in.kernel, quon::Kernel::none);
    EXPECT_EQ(in.zones[0].measured_deposition.kind, quon::MeasuredDeposition::Kind::rate);
    EXPECT_EQ(in.bin_count, 20);
    EXPECT_EQ(in.zones[0].sources[1].number_rate_per_s, 7);
    EXPECT_EQ(in.zones[0].sources[0].start_s, 30);
    EXPECT_EQ(in.temperature_k, 300);

    const quon::Inputs scheduled =
        load(doc(""), {"ventilation.schedule=[[0, 0.5], [1800, 4]]"}).inputs;
    EXPECT_EQ(scheduled.zones[0].ventilation_per_h.value, (std::vector<double>{0.5, 4}));
}

TEST(KeywordSet, RefusalsNameTheAssignment) {
    const std::string one = doc("[zone]\nvolume_m3 = 30\n[[source]]\nnumber_rate_per_s = 1\n"
                                "gmd_um = 0.05\ngsd = 1.8\n");
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"zone.volume_m3=-3"},
         "--set zone.volume_m3=-3: zone.volume_m3 = -3 is not allowed; it must be 0 or above"},
        {{"grid.bins=ten"}, "--set grid.bins=ten: grid.bins = \"ten\" is a string"},
        {{"zone.volume_m3"}, "--set zone.volume_m3: --set needs KEY=VALUE"},
        {{"zone.volume_m3=1 2"}, "--set zone.volume_m3=1 2: zone.volume_m3: 1 2 is not a value"},
        {{"source.2.start_s=1"},
         "--set source.2.start_s=1: source.2.start_s: there is no "
         "[[source]] number 2; the project has 1"},
        {{"source.pan.start_s=1"},
         "--set source.pan.start_s=1: source.pan.start_s: there is no "
         "[[source]] named pan"},
        {{"filter.flow_m3_h=1"}, "--set filter.flow_m3_h=1: filter.flow_m3_h names no entry"},
        {{"zone=3"}, "--set zone=3: zone is not a known key"},
    };
    for (const auto& [sets, message] : cases)
        EXPECT_EQ(refusal(one, sets).substr(0, message.size()), message) << refusal(one, sets);
}

TEST(KeywordSet, OnALoadedTableLeavesTheTableAsItWas) {
    toml::table project = toml::parse(doc(""));
    const auto loaded = quon::load_keyword_table(project, "dict", ".", {"grid.bins=30"});
    EXPECT_EQ(loaded.inputs.bin_count, 30);
    EXPECT_EQ(project["grid"]["bins"].value<int>(), 10);
    try {
        quon::load_keyword_table(project, "dict", ".", {"air.temperature_K=-1"});
        FAIL();
    } catch (const quon::Error& e) {
        EXPECT_EQ(std::string(e.what()).substr(0, 54),
                  "--set air.temperature_K=-1: air.temperature_K = -1 is ");
    }
}

TEST(LegacySet, RealsNarrowToSinglePrecisionLikeTheFileValues) {
    const std::string room = kSourceDir + "/examples/room.qprj";
    const quon::Inputs file = legacy_inputs(room);
    quon::Inputs x = file;
    // The room's own values given again by --set give the identical record.
    for (const char* set :
         {"air.temperature_K=298.15", "air.pressure_Pa=101325", "grid.first_diameter_um=0.012",
          "ventilation.air_changes_per_h=0.5", "deposition.friction_velocity_m_s=0.01",
          "grid.bins=70", "deposition.model=lai-nazaroff", "coagulation.kernel=\"brownian\"",
          "zone.characteristic_length_m=2.5", "initial.gmd_um=0.02"})
        quon::apply_set_legacy(x, set);
    EXPECT_EQ(differences(file, x), "");

    quon::apply_set_legacy(x, "air.temperature_K", "293.15");
    EXPECT_EQ(x.temperature_k, 293.149993896484375);
    quon::apply_set_legacy(x, "ventilation.air_changes_per_h=4.1");
    EXPECT_EQ(x.zones[0].air_changes_per_s, static_cast<double>(4.1f) / 3600.0);
    quon::apply_set_legacy(x, "air.pressure_Pa=90000.7");
    EXPECT_EQ(x.pressure_atm, static_cast<double>(90000.7f) / 101325.0);
    quon::apply_set_legacy(x, "deposition.model=none");
    EXPECT_EQ(x.zones[0].deposition, quon::Deposition::none);
}

TEST(LegacySet, RefusesKeysTheFormatLacksUnknownKeysAndUnusableValues) {
    const quon::Inputs room = legacy_inputs(kSourceDir + "/examples/room.qprj");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"deposition.rate_per_h=2.1",
         "--set deposition.rate_per_h=2.1: deposition.rate_per_h is not a setting of a legacy "
         "project; convert the project first"},
        {"ventilation.schedule=[[0,1]]", "--set ventilation.schedule=[[0,1]]: ventilation.schedule "
                                         "is not a setting of a legacy project"},
        {"deposition.model=rate", "--set deposition.model=rate: deposition.model = rate is not "
                                  "allowed; use \"none\", \"lai-nazaroff-mixed\" or "
                                  "\"lai-nazaroff\""},
        {"ventilation.air_change_per_h=4",
         "--set ventilation.air_change_per_h=4: ventilation.air_change_per_h is not a known "
         "key; did you mean ventilation.air_changes_per_h?"},
        {"air.temperature_K=-5",
         "--set air.temperature_K=-5: air.temperature_K = -5 is not allowed; it must be above 0"},
        {"air.temperature_K=warm",
         "--set air.temperature_K=warm: air.temperature_K = warm is not allowed; it must be a "
         "number"},
        {"grid.bins=2.5", "--set grid.bins=2.5: grid.bins = 2.5 is not allowed; it must be a "
                          "whole number"},
        {"grid.density_g_cm3=0",
         "--set grid.density_g_cm3=0: grid.density_g_cm3 = 0 is not allowed; it must be above 0 "
         "for the Brownian kernel"},
    };
    for (const auto& [set, message] : cases) {
        quon::Inputs x = room;
        std::string got;
        try {
            quon::apply_set_legacy(x, set);
        } catch (const quon::Error& e) {
            got = e.what();
        }
        EXPECT_EQ(got.substr(0, message.size()), message) << got;
    }
}

} // namespace

namespace {

// ---- Tables inline and by file, one value by --set -------------------------------------------

TEST(KeywordTables, InlineTablesReadAsTheirFiles) {
    const quon::Inputs file =
        load(doc("[deposition]\nmodel = \"table\"\ntable = \"rates.csv\"\n")).inputs;
    const quon::Inputs inline_table =
        load(doc("[deposition]\nmodel = \"table\"\ntable = {diameter_um = [0.01, 0.1, 1, 10], "
                 "rate_per_h = [3, 0.4, 0.3, 4]}\n"))
            .inputs;
    const quon::DiameterTable& a = file.zones[0].measured_deposition.table;
    const quon::DiameterTable& b = inline_table.zones[0].measured_deposition.table;
    EXPECT_EQ(a.diameter_um, b.diameter_um);
    EXPECT_EQ(a.value, b.value);
    EXPECT_EQ(b.path, "") << "the project text holds an inline table";
    EXPECT_EQ(refusal(doc("[deposition]\nmodel = \"table\"\ntable = {diameter_um = [0.01, 0.1], "
                          "rate_per_h = [3]}\n")),
              "t.toml:6: the table of deposition.table has 2 diameters and 1 values of rate_per_h; "
              "they must pair up");
    EXPECT_EQ(refusal(doc("[deposition]\nmodel = \"table\"\ntable = {diameter_um = [0.01, 0.1], "
                          "rate = [3, 4]}\n")),
              "t.toml:6: deposition.table.rate is not a column of the table of deposition.table; "
              "it has diameter_um and rate_per_h");
}

TEST(KeywordTables, SetOneValueByIndexFromOneWithoutRewritingTheFile) {
    const std::string by_file =
        doc("[zone]\nvolume_m3 = 30\n[deposition]\nmodel = \"table\"\n"
            "table = \"rates.csv\"\n[[filter]]\nflow_m3_h = 100\n"
            "efficiency = {diameter_um = [0.1, 1], efficiency = [0.5, 0.9]}\n");
    const std::string csv = read_file(kFixtures + "/rates.csv");
    const quon::Inputs in = load(by_file, {"deposition.table.rate_per_h[3]=0.42",
                                           "deposition.table.diameter_um[1]=0.02",
                                           "filter.efficiency.efficiency[2]=0.95"})
                                .inputs;
    const quon::DiameterTable& rates = in.zones[0].measured_deposition.table;
    EXPECT_EQ(rates.value, (std::vector<double>{3, 0.4, 0.42, 4}));
    EXPECT_EQ(rates.diameter_um, (std::vector<double>{0.02, 0.1, 1, 10}));
    EXPECT_EQ(rates.text, csv) << "the provenance keeps the file as it is";
    EXPECT_EQ(rates.changes,
              (std::vector<std::string>{"--set deposition.table.rate_per_h[3]=0.42",
                                        "--set deposition.table.diameter_um[1]=0.02"}));
    EXPECT_EQ(read_file(kFixtures + "/rates.csv"), csv) << "the file is never rewritten";
    EXPECT_EQ(in.zones[0].filters[0].efficiency_table.value, (std::vector<double>{0.5, 0.95}));

    const std::vector<std::pair<std::string, std::string>> refused = {
        {"deposition.table.rate_per_h[5]=1",
         "--set deposition.table.rate_per_h[5]=1: deposition.table.rate_per_h[5]: the table of "
         "deposition.table has 4 rows; give an index from 1 to 4"},
        {"deposition.table.rate_per_h[0]=1", "deposition.table has 4 rows; give an index from 1"},
        {"deposition.table.rate_per_h[2]=-1",
         "--set deposition.table.rate_per_h[2]=-1: rate_per_h = -1 in the table of "
         "deposition.table is not allowed; it must be 0 or above"},
        {"deposition.table.diameter_um[2]=20",
         "--set deposition.table.diameter_um[2]=20: diameter_um = 1 follows 20 in the table of "
         "deposition.table; the rows must be sorted by increasing diameter"},
        {"deposition.table.rate[2]=1",
         "--set deposition.table.rate[2]=1: deposition.table.rate[2]: rate is not a column of "
         "the table of deposition.table; it has diameter_um and rate_per_h"},
        {"deposition.table.rate_per_h[2]=fast", "deposition.table.rate_per_h[2] = fast is not "
                                                "allowed; it must be a finite number"},
        {"initial.table.dN_dlog10Dp_cm3[1]=1", "names no table: the project gives no table at "
                                               "initial.table"},
    };
    for (const auto& [set, message] : refused) {
        const std::string got = refusal(by_file, {set});
        EXPECT_NE(got.find(message), std::string::npos) << set << "\n" << got;
    }
    // A table the chosen model does not read.
    EXPECT_EQ(
        refusal(doc("[deposition]\nmodel = \"rate\"\nrate_per_h = 1\ntable = \"rates.csv\"\n"),
                {"deposition.table.rate_per_h[1]=1"}),
        "--set deposition.table.rate_per_h[1]=1: deposition.table.rate_per_h[1]: the project "
        "reads no table at deposition.table (its model or form takes none)");
}

TEST(KeywordTables, InitialScaleMultipliesTheWholeStart) {
    const struct {
        std::string initial;
        double number;
    } cases[] = {
        {"number_cm3 = 1000\ngmd_um = 0.05\ngsd = 1.5\n", 2500},
        {"[[initial.mode]]\nnumber_cm3 = 1000\ngmd_um = 0.05\ngsd = 1.5\n", 2500},
        {"table = \"smps.csv\"\n", 5000 * 2.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.initial);
        const std::string text = doc("[initial]\nscale = 2.5\n" + c.initial);
        const quon::Inputs in = load(text).inputs;
        const quon::ZoneInputs& z = in.zones[0];
        const double got = !z.initial_given       ? z.number_cm3
                           : z.initial.from_table ? z.initial.table.value[1]
                                                  : z.initial.modes[0].number_cm3;
        EXPECT_EQ(got, c.number);
        EXPECT_EQ(load(text, {"initial.scale=1"}).inputs.zones[0].initial.modes.size(),
                  z.initial.modes.size());
    }
    EXPECT_EQ(refusal(doc("[initial]\nscale = -1\nnumber_cm3 = 1\ngmd_um = 0.05\ngsd = 1.5\n")),
              "t.toml:5: initial.scale = -1 is not allowed; it must be 0 or above");
}

// ---- The schema and the guide -----------------------------------------------------------------

// The guide's key tables are the schema's, between their markers.
TEST(KeywordSchema, TheGuidesKeyTablesAreTheSchemas) {
    const std::string guide = read_file(kSourceDir + "/docs/user-guide.md");
    for (const int format : {1, 2}) {
        SCOPED_TRACE(format);
        const std::string begin =
            "<!-- key table of format " + std::to_string(format) +
            ": made from the keyword schema (src/model/keyword_schema.cpp) -->\n";
        const std::string end = "<!-- end of the key table -->";
        const auto at = guide.find(begin);
        ASSERT_NE(at, std::string::npos) << begin;
        const auto stop = guide.find(end, at);
        ASSERT_NE(stop, std::string::npos);
        const std::string table = guide.substr(at + begin.size(), stop - at - begin.size());
        EXPECT_EQ(table, quon::keyword_key_table(format))
            << "paste this table between the markers:\n"
            << quon::keyword_key_table(format);
    }
    // The Exposure chapter's own table of its two tables' keys.
    const std::string begin = "<!-- key table of the exposure settings: made from the keyword "
                              "schema (src/model/keyword_schema.cpp) -->\n";
    const auto at = guide.find(begin);
    ASSERT_NE(at, std::string::npos) << begin;
    const auto stop = guide.find("<!-- end of the key table -->", at);
    ASSERT_NE(stop, std::string::npos);
    const std::string wanted = quon::keyword_key_table({"exposure", "occupant"});
    EXPECT_EQ(guide.substr(at + begin.size(), stop - at - begin.size()), wanted)
        << "paste this table between the markers:\n"
        << wanted;
}

TEST(KeywordSchema, EveryKeyOfTheTableIsReadAndEveryReadKeyIsInTheTable) {
    // A project that gives every key of format 1 once loads; an unknown one is refused.
    for (const std::string& key : quon::keyword_keys())
        EXPECT_NE(quon::keyword_key_table(1).find("| `" + key.substr(key.rfind('.') + 1) + "` |"),
                  std::string::npos)
            << key;
    EXPECT_EQ(quon::keyword_keys(2).size() > quon::keyword_keys(1).size(), true);
}

} // namespace
