// Stage benchmarks on the timing cases of bench/cases: each stage runs on the model record
// set up from the case as the driver sets it up, with the run log and diagnostics silenced.
#include "bench/case_setup.h"
#include "quonCommon/error.h"
#include "src/log.h"
#include "src/model.h"
#include "src/solver.h"
#include "src/quonLibrary.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <sstream>
#include <string>

// The step loop of src/solver.cpp: its tables are built once per run, then one call a step.

namespace {

const char* const kCases[] = {"room70", "grid150", "grid300"};

void quiet(const char*, const char*, const char*, int&) {}

// Loads a case and runs every stage the driver runs before the time integration, then sets
// the concentrations as the integration starts them.
void set_up(const char* name) {
    static bool loaded = false;
    if (loaded) free_arrays();
    loaded = true;
    errorOutputHook = quiet;
    log_open(0);
    const std::string path = std::string(QUON_SOURCE_DIR) + "/bench/cases/" + name + ".qprj";
    if (!load_case(path)) {
        std::fprintf(stderr, "cannot load %s\n", path.c_str());
        std::exit(1);
    }
    prepare_case();
}

void BM_kernel(benchmark::State& state) {
    set_up(kCases[state.range(0)]);
    for (auto _ : state) kernel_rates(1);
    state.SetLabel(kCases[state.range(0)]);
}

void BM_fractions(benchmark::State& state) {
    set_up(kCases[state.range(0)]);
    for (auto _ : state) volume_fractions();
    state.SetLabel(kCases[state.range(0)]);
}

void BM_deposition(benchmark::State& state) {
    set_up(kCases[state.range(0)]);
    for (auto _ : state) deposition_rates(2);
    state.SetLabel(kCases[state.range(0)]);
}

void BM_step_tables(benchmark::State& state) {
    set_up(kCases[state.range(0)]);
    for (auto _ : state) step_tables_release(step_tables_build());
    state.SetLabel(kCases[state.range(0)]);
}

void BM_step(benchmark::State& state) {
    set_up(kCases[state.range(0)]);
    StepTables* tables = step_tables_build();
    for (auto _ : state) step_take(*tables);
    step_tables_release(tables);
    state.SetLabel(kCases[state.range(0)]);
}

} // namespace

BENCHMARK(BM_kernel)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_fractions)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_deposition)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_step_tables)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_step)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
