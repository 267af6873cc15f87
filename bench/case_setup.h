// Shared by the benchmark programs: a case loaded and prepared as a run, with its run log and
// diagnostics dropped, ready for its first step.
#pragma once

#include "quon/run.h"
#include "src/model/run_record.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

struct BenchCase {
    quon::Context context; // no sinks: everything is dropped
    std::unique_ptr<quon::Run> run;
    quon::Run::Record& record() { return quon::record_of(*run); }
};

// Loads the project at path and prepares its run; null when it cannot be read or prepared.
inline std::unique_ptr<BenchCase> load_case(const std::string& path) {
    auto c = std::make_unique<BenchCase>();
    std::ifstream project(path);
    if (!project.is_open()) return nullptr;
    try {
        c->run = std::make_unique<quon::Run>(c->context,
                                             quon::load_legacy_project(c->context, project, path));
        c->run->prepare();
    } catch (const quon::Error&) {
        return nullptr;
    }
    return c;
}

// Loads bench/cases/NAME.qprj; null, with the path said on standard error, when it cannot.
inline std::unique_ptr<BenchCase> load_bench_case(const std::string& name) {
    const std::string path = std::string(QUON_SOURCE_DIR) + "/bench/cases/" + name + ".qprj";
    std::unique_ptr<BenchCase> c = load_case(path);
    if (c == nullptr) std::fprintf(stderr, "cannot load %s\n", path.c_str());
    return c;
}
