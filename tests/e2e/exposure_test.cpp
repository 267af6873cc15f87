// quon end to end with the exposure keys: [exposure] and [[occupant]] loaded from a project of
// two zones, the occupants' doses against the closed form of each zone's decay, quon check's
// listing, and every refusal of the keys with its file and line (or its --set).
#include "support/run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>

using namespace quontest;

namespace {

RunResult quon(const std::vector<std::string>& args, const std::string& dir) {
    return run_program(QUON_CLI, args, dir);
}

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, ',')) out.push_back(field);
    if (!line.empty() && line.back() == ',') out.push_back("");
    return out;
}

// Rows of a CSV file as header name -> field.
std::vector<std::map<std::string, std::string>> records(const std::string& path) {
    std::istringstream in(read_file(path));
    std::string line;
    std::getline(in, line);
    const std::vector<std::string> header = fields(line);
    std::vector<std::map<std::string, std::string>> out;
    while (std::getline(in, line)) {
        const std::vector<std::string> f = fields(line);
        std::map<std::string, std::string> r;
        for (std::size_t i = 0; i < header.size() && i < f.size(); ++i) r[header[i]] = f[i];
        out.push_back(r);
    }
    return out;
}

double number(const std::string& text) {
    return std::strtod(text.c_str(), nullptr);
}

// Two rooms without coagulation, deposition or flows between them, each ventilated with clean
// air: every bin of a room decays as exp(-lambda t), so what a person breathes there has a
// closed form. The cook stays in the kitchen until 1200 s, then in the living room; the guest
// sits in the living room, exercises lightly from 600 s and leaves at 1800 s.
const char* kTwoRooms = R"(format = 2

[grid]
bins = 10
first_diameter_um = 0.02
volume_ratio = 2.0

[time]
step_s = 60.0
duration_s = 3600.0
output_every_s = 600.0

[coagulation]
kernel = "none"

[exposure]
average_over_s = 28800
rolling_window_s = 600

[[zone]]
name = "kitchen"
volume_m3 = 30.0
[zone.ventilation]
air_changes_per_h = 2.0
[zone.initial]
number_cm3 = 10000
gmd_um = 0.05
gsd = 1.5

[[zone]]
name = "living"
volume_m3 = 60.0
[zone.ventilation]
air_changes_per_h = 1.0
[zone.initial]
number_cm3 = 2000
gmd_um = 0.08
gsd = 1.6

[[occupant]]
name = "cook"
schedule = [[0, "kitchen"], [1200, "living"]]
breathing_m3_h = 1.2

[[occupant]]
name = "guest"
schedule = [[0, "living"], [1800, "away"]]
activity = [[0, "sitting"], [600, "light_exercise"]]
)";

// The integral of n0 exp(-lambda t) from a to b, in the quantity's unit x h.
double decay_integral_h(double n0, double per_h, double a_s, double b_s) {
    const double lambda = per_h / 3600;
    return n0 / lambda * (std::exp(-lambda * a_s) - std::exp(-lambda * b_s)) / 3600;
}

TEST(QuonExposureKeys, OccupantsOfTwoRoomsBreatheEachRoomsClosedFormIntegral) {
    TempDir dir;
    write_file(dir.file("rooms.toml"), kTwoRooms);
    const RunResult r = quon({"run", "rooms.toml", "--out", "out"}, dir.path);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("  exposure, from every step: TWA over 8 h (none counted after the "
                         "run), highest 10 min average\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("    cook breathed 1.2 m3, "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("    guest breathed 0.59 m3, "), std::string::npos)
        << "0.54 m3/h for 600 s and 1.5 m3/h for 1200 s\n"
        << r.out;

    // Each room's start as the run holds it (the grid's share of the asked-for mode).
    std::map<std::string, double> n0, m0;
    for (const auto& row : records(dir.file("out/rooms.summary.csv")))
        if (row.at("time_s") == "0") {
            n0[row.at("zone")] = number(row.at("number_cm3"));
            m0[row.at("zone")] = number(row.at("mass_ug_m3"));
        }
    ASSERT_EQ(n0.count("kitchen") + n0.count("living"), 2u);
    const double k = 2.0, l = 1.0; // air changes per hour

    // What each breathed: the breathing rate times each room's integral over the time there.
    struct Expected {
        const char* occupant;
        double integral_number_h, integral_mass_h; // #/cm3 h, ug/m3 h
        double inhaled_number, inhaled_mass_ug;
    };
    const double cook_n =
        decay_integral_h(n0["kitchen"], k, 0, 1200) + decay_integral_h(n0["living"], l, 1200, 3600);
    const double cook_m =
        decay_integral_h(m0["kitchen"], k, 0, 1200) + decay_integral_h(m0["living"], l, 1200, 3600);
    const double sit_n = decay_integral_h(n0["living"], l, 0, 600);
    const double move_n = decay_integral_h(n0["living"], l, 600, 1800);
    const double sit_m = decay_integral_h(m0["living"], l, 0, 600);
    const double move_m = decay_integral_h(m0["living"], l, 600, 1800);
    const Expected expected[] = {
        {"cook", cook_n, cook_m, 1.2 * cook_n * 1e6, 1.2 * cook_m},
        {"guest", sit_n + move_n, sit_m + move_m, (0.54 * sit_n + 1.5 * move_n) * 1e6,
         0.54 * sit_m + 1.5 * move_m},
    };
    std::map<std::string, double> got;
    for (const auto& row : records(dir.file("out/rooms.exposure.csv")))
        if (!row.at("occupant").empty())
            got[row.at("occupant") + " " + row.at("quantity") + " " + row.at("metric")] =
                number(row.at("value"));
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.occupant);
        const std::string o = e.occupant;
        EXPECT_NEAR(got.at(o + " number_cm3 integral"), e.integral_number_h,
                    1e-9 * e.integral_number_h);
        EXPECT_NEAR(got.at(o + " mass_ug_m3 integral"), e.integral_mass_h,
                    1e-9 * e.integral_mass_h);
        EXPECT_NEAR(got.at(o + " number inhaled"), e.inhaled_number, 1e-9 * e.inhaled_number);
        EXPECT_NEAR(got.at(o + " mass inhaled"), e.inhaled_mass_ug, 1e-9 * e.inhaled_mass_ug);
        // Over the 8-hour period, nothing counted after the hour of the run.
        EXPECT_NEAR(got.at(o + " number_cm3 twa"), e.integral_number_h / 8,
                    1e-9 * e.integral_number_h);
    }

    // The occupants' file: where each is and what they have breathed in by each output time.
    for (const auto& row : records(dir.file("out/rooms.occupants.csv"))) {
        const double t = number(row.at("time_s"));
        SCOPED_TRACE(row.at("occupant") + " at " + row.at("time_s"));
        double inhaled = 0;
        if (row.at("occupant") == "cook") {
            EXPECT_EQ(row.at("place"), t < 1200 ? "kitchen" : "living");
            EXPECT_EQ(row.at("breathing_m3_h"), "1.2");
            inhaled = 1.2 * (decay_integral_h(n0["kitchen"], k, 0, std::min(t, 1200.0)) +
                             (t > 1200 ? decay_integral_h(n0["living"], l, 1200, t) : 0));
        } else {
            EXPECT_EQ(row.at("place"), t < 1800 ? "living" : "away");
            EXPECT_EQ(row.at("breathing_m3_h"), t >= 1800 ? "1.5" : t < 600 ? "0.54" : "1.5");
            inhaled =
                0.54 * decay_integral_h(n0["living"], l, 0, std::min(t, 600.0)) +
                (t > 600 ? 1.5 * decay_integral_h(n0["living"], l, 600, std::min(t, 1800.0)) : 0);
        }
        EXPECT_NEAR(number(row.at("inhaled_number")), inhaled * 1e6, 1e-9 * inhaled * 1e6 + 1e-6);
    }
}

TEST(QuonExposureKeys, CheckListsTheSettingsAndTheOccupants) {
    TempDir dir;
    write_file(dir.file("rooms.toml"), kTwoRooms);
    const RunResult r = quon({"check", "rooms.toml"}, dir.path);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("exposure ([exposure]), from every step\n"
                         "  time-weighted average over 28800 s (none counted after the run's "
                         "3600 s); highest rolling average over 600 s\n"
                         "occupants\n"
                         "  cook: kitchen from 0 s, living from 1200 s; breathing 1.2 m3/h\n"
                         "  guest: living from 0 s, away from 1800 s; breathing sitting "
                         "(0.54 m3/h) from 0 s, light_exercise (1.5 m3/h) from 600 s\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  exposure.rolling_window_s = 600 s\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  occupant.cook.breathing_m3_h = 1.2 m³/h\n"), std::string::npos);

    // --set reaches an occupant by name and makes [exposure] where the project has none.
    const RunResult set = quon({"check", "rooms.toml", "--set", "occupant.cook.breathing_m3_h=3",
                                "--set", "exposure.average_over_s=0"},
                               dir.path);
    ASSERT_EQ(set.exitCode, 0) << set.err;
    EXPECT_NE(set.out.find("  cook: kitchen from 0 s, living from 1200 s; breathing 3 m3/h\n"),
              std::string::npos)
        << set.out;
    EXPECT_NE(set.out.find("  time-weighted average over 3600 s; highest rolling"),
              std::string::npos);
}

// Each refusal: the project's text changed by one line (or a --set), what quon says and that it
// writes nothing.
TEST(QuonExposureKeys, EveryRefusalNamesTheKeyAndItsLine) {
    struct Case {
        std::string from, to; // a line of the project replaced
        std::vector<std::string> sets;
        std::string error;
    };
    const std::string schedule = "schedule = [[0, \"kitchen\"], [1200, \"living\"]]";
    const std::vector<Case> cases = {
        {schedule,
         "schedule = [[0, \"kitchen\"], [1200, \"hall\"]]",
         {},
         "rooms.toml:42: occupant.schedule place \"hall\" at 1200 s is not allowed; it names no "
         "zone (did you mean \"away\"?); use a zone's name (\"kitchen\" or \"living\"), "
         "\"outdoors\" or \"away\""},
        {schedule,
         "schedule = [[0, \"indoors\"]]",
         {},
         "rooms.toml:42: occupant.schedule place \"indoors\" at 0 s is not allowed; it names no "
         "zone (did you mean \"outdoors\"?); use a zone's name (\"kitchen\" or \"living\"), "
         "\"outdoors\" or \"away\""},
        {schedule,
         "schedule = [[60, \"kitchen\"]]",
         {},
         "rooms.toml:42: occupant.schedule starts at 60 s; it must start at 0 s"},
        {schedule,
         "schedule = [[0, \"kitchen\"], [0, \"living\"]]",
         {},
         "rooms.toml:42: occupant.schedule time 0 s follows 0 s; the times must increase"},
        {schedule,
         "schedule = [[0, 1]]",
         {},
         "rooms.toml:42: occupant.schedule row of 2 values is not a time and a place; write it "
         "as [[time_s, \"place\"], ...]"},
        {schedule,
         "schedule = \"kitchen\"",
         {},
         "rooms.toml:42: occupant.schedule = \"kitchen\" is a string; it must be an array of "
         "[time_s, \"place\"] pairs"},
        {"breathing_m3_h = 1.2",
         "breathing_m3_h = -0.5",
         {},
         "rooms.toml:43: occupant.breathing_m3_h = -0.5 is not allowed; it must be 0 or above"},
        {"name = \"guest\"",
         "name = \"cook\"",
         {},
         "rooms.toml:46: occupant.name = \"cook\" is used twice; names must differ"},
        {"name = \"guest\"",
         "name = \"the guest\"",
         {},
         "rooms.toml:46: occupant.name = \"the guest\" is not allowed; use letters, digits, '_' "
         "and '-' (it names columns)"},
        {"name = \"guest\"",
         "",
         {},
         "rooms.toml:45: occupant.name is missing; it is required (the occupant's name)"},
        {"activity = [[0, \"sitting\"], [600, \"light_exercise\"]]",
         "activity = [[0, \"sitting\"], [600, \"jogging\"]]",
         {},
         "rooms.toml:48: occupant.activity \"jogging\" at 600 s is not allowed; use "
         "\"sleeping\", \"sitting\", \"light_exercise\" or \"heavy_exercise\" (did you mean "
         "\"sitting\"?)"},
        {"activity = [[0, \"sitting\"], [600, \"light_exercise\"]]",
         "activity = \"resting\"",
         {},
         "rooms.toml:48: occupant.activity = \"resting\" is not allowed; use \"sleeping\", "
         "\"sitting\", \"light_exercise\" or \"heavy_exercise\" (did you mean \"sitting\"?)"},
        {"activity = [[0, \"sitting\"], [600, \"light_exercise\"]]",
         "activity = \"sitting\"\nbreathing_m3_h = 0.8",
         {},
         "rooms.toml:49: occupant.breathing_m3_h cannot be given with occupant.activity; the "
         "activity's reference rate is the breathing rate; give one of the two"},
        {"rolling_window_s = 600",
         "rolling_window_s = 30",
         {},
         "rooms.toml:18: exposure.rolling_window_s = 30 is not allowed; it must be at least the "
         "step (60 s) and at most the run (3600 s)"},
        {"rolling_window_s = 600",
         "rolling_window_s = 7200",
         {},
         "rooms.toml:18: exposure.rolling_window_s = 7200 is not allowed; it must be at least the "
         "step (60 s) and at most the run (3600 s)"},
        {"average_over_s = 28800",
         "average_over_s = -1",
         {},
         "rooms.toml:17: exposure.average_over_s = -1 is not allowed; it must be 0 (the run) or "
         "above"},
        {"",
         "",
         {"occupant.cook.breathing_m3_h=-1"},
         "--set occupant.cook.breathing_m3_h=-1: occupant.breathing_m3_h = -1 is not allowed; "
         "it must be 0 or above"},
        {"",
         "",
         {"occupant.cook.schedule=[[0, \"garden\"]]"},
         "--set occupant.cook.schedule=[[0, \"garden\"]]: occupant.schedule place \"garden\" at 0 "
         "s is not allowed; it names no zone (did you mean \"kitchen\" or \"away\"?); use a "
         "zone's name (\"kitchen\" or \"living\"), \"outdoors\" or \"away\""},
        {"",
         "",
         {"occupant.host.breathing_m3_h=1"},
         "--set occupant.host.breathing_m3_h=1: occupant.host.breathing_m3_h: there is no "
         "[[occupant]] named host (the project's are named cook, guest)"},
        {"",
         "",
         {"exposure.window_s=600"},
         "--set exposure.window_s=600: exposure.window_s is not a known key; did you mean "
         "exposure.rolling_window_s?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        TempDir dir;
        std::string text = kTwoRooms;
        if (!c.from.empty()) {
            // The last such line: the guest's where both occupants have one.
            const auto at = text.rfind(c.from + "\n");
            ASSERT_NE(at, std::string::npos);
            text.replace(at, c.from.size(), c.to);
        }
        write_file(dir.file("rooms.toml"), text);
        std::vector<std::string> args = {"run", "rooms.toml", "--out", "out"};
        for (const std::string& s : c.sets) {
            args.push_back("--set");
            args.push_back(s);
        }
        const RunResult r = quon(args, dir.path);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err, "quon: error: " + c.error + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(file_exists(dir.file("out/rooms.summary.csv")));
        EXPECT_FALSE(file_exists(dir.file("out/rooms.exposure.csv")));
    }
}

// Format 1 has one zone and no zone names: "indoors" is that zone.
TEST(QuonExposureKeys, AnOccupantOfOneZoneIsIndoorsOrOutdoors) {
    TempDir dir;
    write_file(dir.file("room.toml"), R"(format = 1
[grid]
bins = 8
first_diameter_um = 0.02
volume_ratio = 2.0
[time]
step_s = 60.0
duration_s = 1200.0
[coagulation]
kernel = "none"
[zone]
volume_m3 = 30
[ventilation]
air_changes_per_h = 3.0
[initial]
number_cm3 = 10000
gmd_um = 0.05
gsd = 1.5
[[occupant]]
name = "me"
schedule = [[0, "indoors"], [600, "outdoors"]]
)");
    const RunResult r = quon({"run", "room.toml", "--out", "out"}, dir.path);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    double n0 = 0;
    for (const auto& row : records(dir.file("out/room.summary.csv")))
        if (row.at("time_s") == "0") n0 = number(row.at("number_cm3"));
    // Outdoors without [outdoor] is clean air: only the first 600 s count, at 0.54 m3/h.
    const double expected = 0.54 * decay_integral_h(n0, 3.0, 0, 600) * 1e6;
    bool found = false;
    for (const auto& row : records(dir.file("out/room.exposure.csv")))
        if (row.at("occupant") == "me" && row.at("quantity") == "number" &&
            row.at("metric") == "inhaled") {
            EXPECT_NEAR(number(row.at("value")), expected, 1e-9 * expected);
            found = true;
        }
    EXPECT_TRUE(found);

    const RunResult wrong =
        quon({"run", "room.toml", "--set", "occupant.me.schedule=[[0, \"room\"]]"}, dir.path);
    EXPECT_EQ(wrong.exitCode, 2);
    EXPECT_EQ(wrong.err, "quon: error: --set occupant.me.schedule=[[0, \"room\"]]: "
                         "occupant.schedule place \"room\" at 0 s is not allowed; it names no "
                         "place (did you mean \"away\"?); use \"indoors\" (the project's one "
                         "zone), \"outdoors\" or \"away\"\n");
}

} // namespace
