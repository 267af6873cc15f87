// The time step on its own, for the benchmarks and the bit-for-bit check of the step loop:
// tables built once per run from the model record, then one step at a time.
#pragma once

struct StepTables;

StepTables* step_tables_build();
void step_tables_release(StepTables* tables);
void step_take(StepTables& tables);
