// Shared by the benchmark programs: a case loaded into the model record and brought to the
// start of the time integration the way the driver brings it there.
#pragma once

#include "src/model.h"
#include "src/quonLibrary.h"

#include <fstream>
#include <string>

// Reads the project file at path into the model record; false when it cannot be read.
inline bool load_case(const std::string& path) {
    std::ifstream project(path);
    return project.is_open() && read_project(project, path) == 0;
}

// Runs every stage the driver runs before the time integration, then sets the concentrations
// as the integration starts them.
inline void prepare_case() {
    ModelState& m = model;
    alloc_arrays();
    air_properties();
    zone_properties();
    bin_properties();
    deposition_rates(m._depMethod);
    volume_fractions();
    initial_distribution();
    kernel_rates(m._kernelType);
    for (int k = 1; k <= m._iRad; ++k) {
        m._concV[k] = m._volume[k] * m._distrib[k];
        m._concN[k] = m._distrib[k];
        m._concDep[k] = 0;
        m._concAcr[k] = 0;
    }
}
