#include "src/plausibility.h"
#include "quon/constants.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace quon {

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

double none_below(const Inputs&) {
    return -inf;
}
double run_end(const Inputs& in) {
    return in.duration_s;
}

void modes_of(const SizeDistribution& d, std::vector<double>& out, double LogNormalMode::*field) {
    if (!d.from_table)
        for (const LogNormalMode& m : d.modes) out.push_back(m.*field);
}

const std::vector<PlausibilityRule> rules = {
    {"grid.density_g_cm3", "g/cm3",
     [](const Inputs& in, std::vector<double>& v) { v.push_back(in.density_g_cm3); },
     [](const Inputs&) { return 0.1; }, [](const Inputs&) { return 25.0; },
     "no particle material is lighter than 0.1 g/cm3 (soot agglomerates) or denser than 25 "
     "g/cm3 (osmium is 22.6)"},
    {"ventilation.air_changes_per_h", "1/h",
     [](const Inputs& in, std::vector<double>& v) {
         for (const ZoneInputs& z : in.zones) {
             v.push_back(z.air_changes_per_s * constants::s_per_h);
             for (const double x : z.ventilation_per_h.value) v.push_back(x);
         }
     },
     none_below, [](const Inputs&) { return 100.0; },
     "more than 100 air changes an hour is a duct or a fume hood, not a room"},
    {"zone.volume_m3", "m3",
     [](const Inputs& in, std::vector<double>& v) {
         for (const ZoneInputs& z : in.zones)
             if (z.volume_m3 > 0) v.push_back(z.volume_m3);
     },
     [](const Inputs&) { return 0.01; }, [](const Inputs&) { return 1e6; },
     "a room lies between 0.01 m3 (a test chamber of 10 litres) and 1e6 m3 (a great hall); "
     "check the unit"},
    {"initial.number_cm3", "/cm3",
     [](const Inputs& in, std::vector<double>& v) {
         for (const ZoneInputs& z : in.zones) {
             if (z.initial_given)
                 modes_of(z.initial, v, &LogNormalMode::number_cm3);
             else
                 v.push_back(z.number_cm3);
         }
     },
     none_below, [](const Inputs&) { return 1e9; },
     "above 1e9 /cm3 an aerosol coagulates within a fraction of a second; indoor aerosols stay "
     "below 1e7 /cm3"},
    {"outdoor.number_cm3", "/cm3",
     [](const Inputs& in, std::vector<double>& v) {
         if (in.outdoor.present) modes_of(in.outdoor.size, v, &LogNormalMode::number_cm3);
     },
     none_below, [](const Inputs&) { return 1e9; },
     "outdoor air holds below 1e6 /cm3 even beside a road; above 1e9 /cm3 check the unit"},
    {"initial.gsd", "",
     [](const Inputs& in, std::vector<double>& v) {
         for (const ZoneInputs& z : in.zones) {
             if (z.initial_given)
                 modes_of(z.initial, v, &LogNormalMode::gsd);
             else if (z.distribution == Distribution::lognormal)
                 v.push_back(z.gsd);
         }
     },
     none_below, [](const Inputs&) { return 5.0; },
     "measured aerosol modes have a GSD below about 3; above 5 one mode spans more than two "
     "decades of diameter either side of its median"},
    {"source.gsd", "",
     [](const Inputs& in, std::vector<double>& v) {
         for (const ZoneInputs& z : in.zones)
             for (const Source& s : z.sources) modes_of(s.size, v, &LogNormalMode::gsd);
     },
     none_below, [](const Inputs&) { return 5.0; },
     "measured emission modes have a GSD below about 3; above 5 one mode spans more than two "
     "decades of diameter either side of its median"},
    {"outdoor.gsd", "",
     [](const Inputs& in, std::vector<double>& v) {
         if (in.outdoor.present) modes_of(in.outdoor.size, v, &LogNormalMode::gsd);
     },
     none_below, [](const Inputs&) { return 5.0; },
     "measured outdoor modes have a GSD below about 3; above 5 one mode spans more than two "
     "decades of diameter either side of its median"},
    {"ventilation.schedule", "s",
     [](const Inputs& in, std::vector<double>& v) {
         for (const ZoneInputs& z : in.zones)
             for (const double t : z.ventilation_per_h.time_s) v.push_back(t);
     },
     none_below, run_end, "a schedule time past the end of the run never takes effect"},
    {"filter.schedule", "s",
     [](const Inputs& in, std::vector<double>& v) {
         for (const ZoneInputs& z : in.zones)
             for (const Filter& f : z.filters)
                 for (const double t : f.on.time_s) v.push_back(t);
     },
     none_below, run_end, "a schedule time past the end of the run never takes effect"},
    {"source.start_s", "s",
     [](const Inputs& in, std::vector<double>& v) {
         for (const ZoneInputs& z : in.zones)
             for (const Source& s : z.sources) v.push_back(s.start_s);
     },
     none_below, run_end, "a source that starts after the end of the run emits nothing"},
    {"time.step_s", "s",
     [](const Inputs& in, std::vector<double>& v) {
         if (in.duration_s > 0) v.push_back(in.step_s);
     },
     none_below, run_end, "a step longer than the run makes no whole step: the run ends at 0 s"},
};

std::string number(double x) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", x);
    return text;
}

} // namespace

const std::vector<PlausibilityRule>& plausibility_rules() {
    return rules;
}

std::vector<Implausible> implausible_values(const Inputs& inputs) {
    std::vector<Implausible> found;
    std::vector<double> values;
    for (const PlausibilityRule& r : rules) {
        values.clear();
        r.values(inputs, values);
        const double low = r.low(inputs), high = r.high(inputs);
        for (const double x : values) {
            if (!std::isfinite(x) || (x >= low && x <= high)) continue;
            const std::string unit = *r.unit ? std::string(" ") + r.unit : std::string();
            const std::string bound = x > high ? "above " + number(high) : "below " + number(low);
            found.push_back({r.key, x, "is " + bound + unit + ": " + r.reason});
            break; // one finding a key
        }
    }
    return found;
}

} // namespace quon
