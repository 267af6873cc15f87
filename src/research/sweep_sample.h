// The Monte Carlo part of sweep plans: the distributions of --vary, read by parse_vary.
#pragma once

#include "quon/sweep.h"

#include <string>

namespace quon {

// Whether list (what follows "KEY=") names a distribution: "normal:", "lognormal:",
// "uniform:" or "triangular:".
bool names_distribution(const std::string& list);

// The distribution of list; at is the start of every refusal ("--vary KEY=LIST: "). Throws
// SweepError.
SweepDistribution parse_distribution(const std::string& list, const std::string& at);

} // namespace quon
