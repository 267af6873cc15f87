#include "quon/accuracy_command.h"

#include "frontend/standard_streams.h"
#include "quon/accuracy.h"

#include <cmath>
#include <cstdio>
#include <iostream>

namespace quon {

int accuracy_command(const std::string& project, const std::vector<std::string>& sets,
                     double threshold_percent) {
    if (!(threshold_percent > 0) || !std::isfinite(threshold_percent)) {
        std::cerr << "quon check: --threshold must be a percentage above 0\n";
        return 2;
    }
    Sinks sinks;
    sinks.err = standard_sinks().err; // the loader's refusals, as every run reports them
    try {
        const Project p = load_project(project, sets, sinks);
        AccuracyOptions options;
        options.threshold = threshold_percent / 100;
        const AccuracyReport report = estimate_accuracy(p, options);
        const std::string text = format_accuracy_table(report);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        return 0;
    } catch (const Error& e) {
        // Keyword refusals carry their whole message; legacy ones went to the err sink.
        if (!e.file.empty() || e.source == "accuracy" || e.source == "file")
            std::cerr << "quon check: " << e.what() << "\n";
        return 2;
    }
}

} // namespace quon
