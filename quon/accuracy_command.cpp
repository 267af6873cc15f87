#include "accuracy_command.h"
#include "commands.h"
#include "outputs.h"

#include "frontend/signals.h"
#include "quon/keyword.h"
#include "quon/accuracy.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <iostream>

namespace quon {

int accuracy_command(const std::string& project, const std::vector<std::string>& sets,
                     double threshold_percent) {
    if (!(threshold_percent > 0) || !std::isfinite(threshold_percent)) {
        std::cerr << "quon: error: --threshold must be a percentage above 0\n";
        return 2;
    }
    try {
        const Project p = load_project(project, sets);
        AccuracyOptions options;
        options.threshold = threshold_percent / 100;
        options.stop = stop_flag(); // five runs: a stop must not wait for them
        const AccuracyReport report = estimate_accuracy(p, options);
        std::cout << format_accuracy_table(report);
        return quon_cli::standard_output_written() ? 0 : 1;
    } catch (const Error& e) {
        if (e.kind == quon::ErrorKind::stopped) quon_cli::finish_interrupted(0, 0);
        return quon_cli::report_error(e, project);
    }
}

} // namespace quon
