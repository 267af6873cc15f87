// Results file and end-of-run summary, written from inside the time integration.
#pragma once

#include "quonCommon/heap.h"

// Work data of the time integration that the summary reads.
struct SolverWork {
    IndexedVec<int*> NRBIN;      // [m][k]: index of component m, bin k in _concV
    IndexedVec<double> tvolinit; // initial volume total per component, cm3/cm3
    IndexedVec<double> tvolfin;  // final volume total per component, cm3/cm3
    int planned = 0;             // planned step count
    int completed = 0;           // steps done
};

void write_results_header();
void writeSnapshot(double t);
void write_summary(SolverWork& work);
