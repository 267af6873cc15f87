// `quon check --accuracy PROJECT [--set KEY=VALUE ...] [--threshold PCT]`: the estimate of the
// grid and step errors of a project's run, printed as a table.
#pragma once

#include <string>
#include <vector>

namespace quon {

// Loads the project with the sets, makes the five runs and prints the table on standard
// output. Returns 0, or 2 when the project or a refined run is refused (the reason on standard
// error).
int accuracy_command(const std::string& project, const std::vector<std::string>& sets,
                     double threshold_percent);

} // namespace quon
