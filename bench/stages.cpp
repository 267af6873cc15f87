// Stage benchmarks on the timing cases of bench/cases: each stage runs on the model record
// set up from the case as the driver sets it up, with the run log and diagnostics silenced.
#include "bench/case_setup.h"
#include "src/model/solver.h"
#include "src/model/stages.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// The step loop of src/model/solver.cpp: its tables are built once per run, then one call a step.

namespace {

const char* const kCases[] = {"room70", "grid150", "grid300"};

// Loads a case and prepares its run: every stage before the time integration, and the
// concentrations as the integration starts them.
std::unique_ptr<BenchCase> set_up(const char* name) {
    std::unique_ptr<BenchCase> c = load_bench_case(name);
    if (c == nullptr) std::exit(1);
    return c;
}

void BM_kernel(benchmark::State& state) {
    auto c = set_up(kCases[state.range(0)]);
    quon::Run::Record& r = c->record();
    for (auto _ : state) quon::kernel_rates(c->context, r.inputs, r.air, r.grid);
    state.SetLabel(kCases[state.range(0)]);
}

void BM_fractions(benchmark::State& state) {
    auto c = set_up(kCases[state.range(0)]);
    quon::Run::Record& r = c->record();
    for (auto _ : state) quon::volume_fractions(c->context, r.inputs, r.grid);
    state.SetLabel(kCases[state.range(0)]);
}

void BM_deposition(benchmark::State& state) {
    auto c = set_up(kCases[state.range(0)]);
    quon::Run::Record& r = c->record();
    for (auto _ : state)
        quon::deposition_rates(c->context, r.inputs, r.inputs.zones[0], r.air, r.zones[0].values,
                               r.grid, r.zones[0].rates);
    state.SetLabel(kCases[state.range(0)]);
}

void BM_step_tables(benchmark::State& state) {
    auto c = set_up(kCases[state.range(0)]);
    quon::Run::Record& r = c->record();
    for (auto _ : state) {
        // The step tables take the splitting lists over; they are made again, untimed.
        state.PauseTiming();
        quon::volume_fractions(c->context, r.inputs, r.grid);
        state.ResumeTiming();
        quon::CoagulationTables tables;
        quon::build_coagulation_tables(r.inputs, r.grid, tables);
        benchmark::DoNotOptimize(tables.gains.data());
    }
    state.SetLabel(kCases[state.range(0)]);
}

void BM_step(benchmark::State& state) {
    auto c = set_up(kCases[state.range(0)]);
    quon::Run::Record& r = c->record();
    for (auto _ : state) quon::take_steps(r.coagulation, r.steps[0], 1, nullptr);
    state.SetLabel(kCases[state.range(0)]);
}

} // namespace

BENCHMARK(BM_kernel)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_fractions)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_deposition)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_step_tables)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_step)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
