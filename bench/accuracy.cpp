// The accuracy estimate of a project and plain runs of it on any grid and step, as JSON for
// bench/accuracy_validation.py:
//   bench_accuracy estimate PROJECT [--bins N] [--ratio V] [--first-diameter-um D] [--step S]
//   bench_accuracy run      PROJECT [the same]
// estimate prints {"report": ..., "table": "...", "runs": [...]}, run prints one run; every run
// with its headline quantities and its final dN/dlog10Dp.
#include "quon/accuracy.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

std::string num(double v) {
    if (!std::isfinite(v)) return "null";
    char b[40];
    std::snprintf(b, sizeof b, "%.17g", v);
    return b;
}

std::string run_json(const quon::AccuracyRun& r) {
    std::string j =
        "{\"label\": " + quon::json_string(r.label) + ", \"bins\": " + std::to_string(r.bins) +
        ", \"volume_ratio\": " + num(r.volume_ratio) + ", \"step_s\": " + num(r.step_s) +
        ", \"steps\": " + std::to_string(r.steps) + ", \"setup_s\": " + num(r.setup_s) +
        ", \"loop_s\": " + num(r.loop_s) + ", \"quantities\": {";
    const auto q = quon::headline_quantities(r);
    for (std::size_t i = 0; i < q.size(); ++i)
        j += (i ? ", " : "") + quon::json_string(q[i].name) + ": " + num(q[i].value);
    j += "}, \"diameter_um\": [";
    for (std::size_t k = 0; k < r.grid.size(); ++k)
        j += (k ? ", " : "") + num(r.grid.diameter_um[k]);
    j += "], \"dn_dlog10dp_start\": [";
    for (std::size_t k = 0; k < r.grid.size(); ++k)
        j += (k ? ", " : "") + num(r.start.number_cm3[k] / (r.grid.dlogdp[k] / std::log(10.0)));
    j += "], \"dn_dlog10dp\": [";
    for (std::size_t k = 0; k < r.grid.size(); ++k)
        j += (k ? ", " : "") + num(r.end.number_cm3[k] / (r.grid.dlogdp[k] / std::log(10.0)));
    return j + "]}";
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: bench_accuracy estimate|run PROJECT [--bins N] [--ratio V] "
                     "[--first-diameter-um D] [--step S] [--threshold PCT]\n";
        return 2;
    }
    const std::string mode = argv[1];
    try {
        quon::Project p = quon::load_project(argv[2]);
        quon::AccuracyOptions options;
        for (int i = 3; i + 1 < argc; i += 2) {
            const std::string key = argv[i];
            const double v = std::atof(argv[i + 1]);
            if (key == "--bins")
                p.inputs.bin_count = static_cast<int>(v);
            else if (key == "--ratio")
                p.inputs.volume_ratio = v;
            else if (key == "--first-diameter-um")
                p.inputs.first_radius_cm = v / 20000.0;
            else if (key == "--step")
                p.inputs.step_s = v;
            else if (key == "--threshold")
                options.threshold = v / 100;
            else {
                std::cerr << "unknown option " << key << "\n";
                return 2;
            }
        }
        if (mode == "run") {
            quon::AccuracyRun r = quon::run_for_accuracy(p);
            r.label = "run";
            std::cout << run_json(r) << "\n";
        } else {
            const quon::AccuracyReport report = quon::estimate_accuracy(p, options);
            std::cout << "{\"report\": " << quon::accuracy_json(report)
                      << ", \"table\": " << quon::json_string(quon::format_accuracy_table(report))
                      << ", \"runs\": [";
            for (std::size_t i = 0; i < report.runs.size(); ++i)
                std::cout << (i ? ", " : "") << run_json(report.runs[i]);
            std::cout << "]}\n";
        }
    } catch (const std::exception& e) {
        std::cerr << "bench_accuracy: " << e.what() << "\n";
        return 2;
    }
    return 0;
}
