// quon run with measured inputs and instruments: the files of the run together with its exit
// code and messages, the instruments' series per zone and for the building.
#include "support/run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>

using namespace quontest;

namespace {

const std::string kFixtures = std::string(QUON_SOURCE_DIR) + "/tests/fixtures/measured/";

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, ',')) out.push_back(field);
    return out;
}

// Two rooms with an instrument each, one for the building and the measured kitchen file: the
// building's channels are the volume-weighted mean of the rooms' (20 and 40 m3) at every time.
TEST(QuonRunInstruments, EachZoneAndTheBuildingInTheInstrumentsChannels) {
    TempDir dir;
    for (const char* name : {"two-rooms.toml", "kitchen.measured.csv"})
        write_file(dir.file(name), read_file(kFixtures + name));
    const RunResult r = run_program(QUON_CLI, {"run", "two-rooms.toml"}, dir.path);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("wrote two-rooms.size.csv two-rooms.exposure.csv "
                         "two-rooms.instruments.csv two-rooms.run.json two-rooms.summary.csv"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.err.find("error"), std::string::npos) << r.err;

    std::istringstream csv(read_file(dir.file("two-rooms.instruments.csv")));
    std::string line;
    std::getline(csv, line);
    EXPECT_EQ(line, "time_s,zone,instrument,channel,lower_um,upper_um,diameter_type,weight,unit,"
                    "dW_dlog10Dp");
    // (time, instrument, channel) -> value
    std::map<std::string, double> value;
    std::map<std::string, int> channels;
    while (std::getline(csv, line)) {
        const std::vector<std::string> f = fields(line);
        ASSERT_EQ(f.size(), 10u) << line;
        EXPECT_EQ(f[8], "#/cm3");
        value[f[0] + " " + f[2] + " " + f[3]] = std::stod(f[9]);
        ++channels[f[0] + " " + f[1] + " " + f[2]];
    }
    for (const char* t : {"0", "300", "600"}) {
        EXPECT_EQ(channels[std::string(t) + " kitchen ops_kitchen"], 3) << t;
        EXPECT_EQ(channels[std::string(t) + " building ops_home"], 3) << t;
        EXPECT_EQ(channels[std::string(t) + " kitchen smps"], 2) << t; // the measured file's
        for (const char* c : {"1", "2", "3"}) {
            const std::string at = std::string(t) + " ";
            const double kitchen = value[at + "ops_kitchen " + c];
            const double bedroom = value[at + "ops_bedroom " + c];
            const double mean = (20 * kitchen + 40 * bedroom) / 60;
            EXPECT_NEAR(value[at + "ops_home " + c], mean, 1e-12 * mean + 1e-300) << t << " " << c;
        }
    }
    // At the start the kitchen's first channel (0.3-0.5 um) lies inside the measured channel of
    // 800 #/cm3 per decade (0.1-0.6 um) but for the grid's sharing near its edges: within 2 %.
    EXPECT_NEAR(value["0 ops_kitchen 1"], 800, 16);
    const std::string json = read_file(dir.file("two-rooms.run.json"));
    EXPECT_NE(json.find("{\"name\": \"smps\", \"zone\": \"kitchen\", \"diameter_type\": "
                        "\"geometric\", \"weight\": \"number\", \"unit\": \"#/cm3\", "
                        "\"measured\": \"smps\", \"channels\": 2}"),
              std::string::npos);
    EXPECT_NE(json.find("\"measured_starts\": [\n    {\"zone\": \"kitchen\", \"source\": \"smps\", "
                        "\"at_s\": 30, \"sample_time_s\": 30, \"sample_s\": 60"),
              std::string::npos);
}

} // namespace
