// Volume conservation in every configuration: each kernel with each Lai/Nazaroff deposition
// method, with and without air change, on a grid whose top bins fill by coagulation. The volume
// that is airborne, deposited and afterAirChange at the end must equal the initial volume to the
// printed digit. Two balances that the physics fixes check that each run does what its name
// says: without coagulation the number balance closes too, and without deposition the airborne
// volume is exp(-ach t) of the initial whatever coagulation does, since air change takes every
// size alike.
#include "validation/case_run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>

using namespace quonval;

namespace {

const char* const kMethodLabels[] = {"none", "LaiNaz(Num+Analyt)", "LaiNaz(Numerical)"};
constexpr double kAch = 6.0 / 3600; // air changes of the "vent" projects, 1/s

// The tokens of the log line that follows the line equal to header.
std::vector<std::string> line_after(const std::string& log, const std::string& header) {
    const std::vector<std::string> lines = split_lines(log);
    for (size_t i = 0; i + 1 < lines.size(); ++i)
        if (lines[i] == header) return tokens(lines[i + 1]);
    return {};
}

// The tokens of the first log line that ends with tail.
std::vector<std::string> line_ending(const std::string& log, const std::string& tail) {
    for (const std::string& line : split_lines(log))
        if (line.size() >= tail.size() &&
            line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
            return tokens(line);
    return {};
}

using Config = std::tuple<int, int, bool>; // kernel, deposition method, air change

std::string project_name(const Config& c) {
    return "k" + std::to_string(std::get<0>(c)) + "_d" + std::to_string(std::get<1>(c)) +
           (std::get<2>(c) ? "_vent" : "_still");
}

class Conservation : public testing::TestWithParam<Config> {};

TEST_P(Conservation, VolumeBalanceCloses) {
    const auto [kernel, method, vent] = GetParam();
    const CaseRun r = run_case("conservation", project_name(GetParam()));
    ASSERT_EQ(r.run.exitCode, 0) << r.run.err;
    const std::string& log = r.run.out;
    ASSERT_EQ(log_field(log, "Deposition rate calculation method ="), kMethodLabels[method]);
    ASSERT_EQ(log_field(log, "SMOLK =").empty(), kernel != 2);

    EXPECT_EQ(log_field(log, "TotalVolInit/VolFinal"), "1.00000e+00");

    const std::vector<std::string> numbers = line_after(log, "NumInit NumFinal");
    ASSERT_EQ(numbers.size(), 3u);
    const double numInit = to_number(numbers[0]);
    const double change = to_number(log_field(log, "Diff(Final-Init)"));
    if (kernel == 0)
        EXPECT_LE(std::fabs(change), 1e-9 * numInit);
    else
        EXPECT_LT(change, -0.1 * numInit) << "too little coagulation to test anything";

    // Airborne volume from the final distribution, um3/cm3, against the logged initial volume.
    // The printed digits (7 of the diameters and numbers, 6 of the volume) allow 1e-5.
    ASSERT_EQ(r.snapshots.size(), 2u);
    const Snapshot& end = r.snapshots[1];
    double airborne = 0;
    for (size_t k = 0; k < end.number.size(); ++k)
        airborne += 3.14159265358979 / 6 * std::pow(end.diameter[k], 3.0) * end.number[k];
    const std::vector<std::string> um3 = line_ending(log, "(um3/cm3)");
    ASSERT_EQ(um3.size(), 3u);
    ASSERT_EQ(um3[2], "(um3/cm3)");
    const double volInit = to_number(um3[0]);
    const double afterAirChange = std::exp(-(vent ? kAch : 0.0) * end.time);
    if (method == 0)
        EXPECT_NEAR(airborne / volInit, afterAirChange, 1e-5 * afterAirChange);
    else
        EXPECT_LT(airborne / volInit, 0.99 * afterAirChange) << "too little deposition";
}

INSTANTIATE_TEST_SUITE_P(Configurations, Conservation,
                         testing::Combine(testing::Values(0, 1, 2), testing::Values(0, 1, 2),
                                          testing::Bool()),
                         [](const testing::TestParamInfo<Config>& info) {
                             return project_name(info.param);
                         });

} // namespace
