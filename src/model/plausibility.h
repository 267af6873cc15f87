// Values that load but that a person would look at twice: one row per key, with the range a
// room's aerosol plausibly lies in and the reason. A finding is a warning, never a refusal; the
// keyword loader names the file and line of the key, a legacy project the project.
#pragma once

#include "quon/inputs.h"

#include <string>
#include <vector>

namespace quon {

struct PlausibilityRule {
    const char* key;  // the dotted key, as --set names it
    const char* unit; // of the value and its bounds, "" for none
    // The project's values of the key (a key of several modes, sources or rows has several).
    void (*values)(const Inputs&, std::vector<double>&);
    double (*low)(const Inputs&);  // below it is said; -inf for no lower bound
    double (*high)(const Inputs&); // above it is said; +inf for no upper bound
    const char* reason;
};

// The table.
const std::vector<PlausibilityRule>& plausibility_rules();

struct Implausible {
    std::string key;
    double value = 0;
    std::string text; // "is above 25 g/cm3: no particle material is that dense"
};

// Every value of the inputs outside its rule's range, in the table's order, each key once.
std::vector<Implausible> implausible_values(const Inputs& inputs);

} // namespace quon
