// The cost of zones: the step of a run of Z zones coupled by airflows against Z times the same
// build's step of one zone of the same kind (a keyword project with a source, counting its
// pathways), measured in one process with the runs alternating; and a three-zone run of eight
// hours at 1-s steps on 47 bins, set up and run whole.
//
//   bench_zones [STEPS]     (default 2000 steps a trial, 9 trials)
#include "quon/run.h"
#include "quon/simulation.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// 47 bins from 2 nm, Brownian coagulation, Lai/Nazaroff deposition, half an air change per
// hour, a source of 1e10 particles per second: one zone of the kind every zone below is.
quon::Inputs one_zone(double duration_s) {
    const std::string text =
        "format = 1\n[grid]\nbins = 47\nfirst_diameter_um = 0.002\nvolume_ratio = 2.0\n"
        "[initial]\nnumber_cm3 = 2e4\ngmd_um = 0.03\ngsd = 1.8\n[time]\nstep_s = 1\n"
        "duration_s = " +
        std::to_string(duration_s) +
        "\n[coagulation]\nkernel = \"brownian\"\n[deposition]\nmodel = \"lai-nazaroff\"\n"
        "friction_velocity_m_s = 0.01\n[zone]\nfloor_m2 = 12\nwall_m2 = 35\nvolume_m3 = 30\n"
        "[ventilation]\nair_changes_per_h = 0.5\n[[source]]\nname = \"s\"\n"
        "number_rate_per_s = 1e10\ngmd_um = 0.05\ngsd = 1.7\n";
    return quon::load_project_text(text, "zone.toml", ".").inputs;
}

// Z such zones in a row, each joined to the next by 100 m3/h each way.
quon::Inputs zones(int count, double duration_s) {
    quon::Inputs in = one_zone(duration_s);
    if (count == 1) return in;
    in.format = 2;
    const quon::ZoneInputs zone = in.zones[0];
    in.zones.clear();
    for (int z = 0; z < count; ++z) {
        in.zones.push_back(zone);
        in.zones.back().name = "z" + std::to_string(z);
        in.zones.back().sources[0].name = "s" + std::to_string(z);
    }
    for (int z = 0; z + 1 < count; ++z) {
        quon::Flow there, back;
        there.from = back.to = z;
        there.to = back.from = z + 1;
        there.flow_m3_h = back.flow_m3_h = 100;
        in.flows.push_back(there);
        in.flows.push_back(back);
    }
    return in;
}

struct Prepared {
    quon::Context context;
    std::unique_ptr<quon::Run> run;
};

std::unique_ptr<Prepared> prepare(const quon::Inputs& in) {
    auto p = std::make_unique<Prepared>();
    p->run = std::make_unique<quon::Run>(p->context, in);
    p->run->set_compact(true);
    p->run->set_accounting(true);
    if (!p->run->prepare()) std::exit(1);
    return p;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

} // namespace

int main(int argc, char** argv) {
    const int steps = argc > 1 ? std::atoi(argv[1]) : 2000;
    const double long_run = 1e9; // the trials never reach the end
    std::printf("| zones | step (us) | Z x one-zone step (us) | ratio | trials x steps |\n");
    std::printf("|---:|---:|---:|---:|---|\n");
    for (const int count : {1, 2, 3, 6}) {
        std::unique_ptr<Prepared> many = prepare(zones(count, long_run));
        std::unique_ptr<Prepared> one = prepare(one_zone(long_run));
        std::vector<double> many_us, one_us;
        for (int trial = 0; trial < 9; ++trial) {
            const Clock::time_point a = Clock::now();
            many->run->advance(steps);
            const Clock::time_point b = Clock::now();
            one->run->advance(steps);
            const Clock::time_point c = Clock::now();
            many_us.push_back(1e6 * seconds(a, b) / steps);
            one_us.push_back(1e6 * seconds(b, c) / steps);
        }
        const double m = median(many_us), o = median(one_us) * count;
        std::printf("| %d | %.2f | %.2f | %.2f | 9 x %d |\n", count, m, o, m / o, steps);
    }
    // Three zones, eight hours at 1-s steps, set up and run whole (rows every 10 minutes), with
    // the exposure metrics a project of zones measures by default and without them.
    for (const int exposure : {1, 0}) {
        std::vector<double> whole;
        for (int trial = 0; trial < 5; ++trial) {
            const Clock::time_point a = Clock::now();
            quon::Project project;
            project.path = "three.toml";
            project.inputs = zones(3, 28800);
            project.inputs.output_every_s = 600;
            quon::SimulationOptions options;
            options.exposure = exposure;
            quon::Simulation sim(project, options);
            sim.advance_to_end();
            sim.finish();
            whole.push_back(seconds(a, Clock::now()));
        }
        std::printf("three zones, 47 bins, 8 h at 1-s steps, exposure %s: %.3f s (median of 5; "
                    "%d steps)\n",
                    exposure ? "measured" : "off", median(whole), 28800);
    }
    return 0;
}
