// quon._core: projects loaded and run through quon::Simulation with the GIL released, the series
// handed to Python as numpy arrays, refusals as quon.ProjectError, and every text of a run
// collected in the run's sinks and passed to Python's logging and warnings once the GIL is back.
#include "quon/keyword.h"
#include "quon/series.h"
#include "quon/accuracy.h"
#include "quon/dataset.h"
#include "quon/files.h"
#include "quon/fit.h"
#include "quon/run_outputs.h"
#include "quon/simulation.h"
#include "quon/sweep.h"
#include "src/output/columns.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

PyObject* project_error = nullptr; // quon.ProjectError
PyObject* quon_warning = nullptr;  // quon.QuonWarning

// Text a run writes while the GIL is released, kept until it can go to Python; a run on a
// thread of its own writes it while this thread hands it over.
struct Collected {
    std::mutex lock;
    std::string log;                      // run log lines; an unfinished line stays
    std::vector<std::string> diagnostics; // one report per call of the err sink
    std::vector<std::string> warnings;    // the run's warnings, in order
};

quon::Sinks collecting_sinks(Collected& c) {
    quon::Sinks sinks;
    sinks.out = [&c](std::string_view text) {
        const std::lock_guard<std::mutex> hold(c.lock);
        c.log.append(text);
    };
    sinks.err = [&c](std::string_view text) {
        const std::lock_guard<std::mutex> hold(c.lock);
        c.diagnostics.emplace_back(text);
    };
    // The allocation ledger's report is quonClient's business, not a Python user's.
    sinks.ledger = [](std::string_view) {};
    return sinks;
}

// Python's logging level of a report: its first word names its level.
int logging_level(const std::string& report) {
    const auto starts = [&](const char* word) { return report.rfind(word, 0) == 0; };
    if (starts("FATAL")) return 50;
    if (starts("ERROR")) return 40;
    if (starts("WARNING")) return 30;
    return 20;
}

// Run log lines to logging.getLogger("quon") at INFO, reports at their level. With the GIL.
void hand_over(Collected& c, bool all = false) {
    std::string text;
    std::vector<std::string> reports;
    {
        const std::lock_guard<std::mutex> hold(c.lock);
        const std::size_t end = all ? c.log.size() : c.log.rfind('\n');
        if (end != std::string::npos && end > 0) {
            text = c.log.substr(0, end);
            c.log.erase(0, std::min(c.log.size(), end + 1));
        }
        reports.swap(c.diagnostics);
    }
    if (text.empty() && reports.empty()) return;
    py::object logger = py::module_::import("logging").attr("getLogger")("quon");
    if (!text.empty() && logger.attr("isEnabledFor")(20).cast<bool>()) {
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) logger.attr("log")(20, line);
    }
    for (std::string& r : reports) {
        while (!r.empty() && r.back() == '\n') r.pop_back();
        logger.attr("log")(logging_level(r), r);
    }
}

void warn(const std::string& text, int stacklevel) {
    if (PyErr_WarnEx(quon_warning, text.c_str(), stacklevel) < 0) throw py::error_already_set();
}

// A refusal as Python sees it: a bad --set assignment is a ValueError, the rest ProjectError
// with the file, the line of the project (None when unknown) and the message.
[[noreturn]] void raise_refusal(const quon::Error& e, const std::string& project_file) {
    if (e.file.rfind("--set", 0) == 0) throw py::value_error(e.what());
    const std::string file = e.file.empty() ? project_file : e.file;
    std::string text = e.what();
    // Legacy refusals carry the bare message: the file and line go in front as the keyword
    // loader writes them.
    if (e.file.empty() && !file.empty()) text = quon::located(file, e.project_line, text);
    py::object type = py::reinterpret_borrow<py::object>(project_error);
    py::object error = type(text);
    error.attr("file") = file;
    error.attr("line") = e.project_line > 0 ? py::object(py::int_(e.project_line)) : py::none();
    error.attr("message") = e.text;
    error.attr("source") = e.source;
    PyErr_SetObject(project_error, error.ptr());
    throw py::error_already_set();
}

// work() on a thread of its own, while this thread, holding the GIL between waits of 50 ms,
// hands the run's text to Python and looks for signals: Ctrl-C sets the stop flag, the work
// ends at its next step or file, and KeyboardInterrupt is raised once it has, with every
// temporary of it removed.
template <class F>
auto interruptible(Collected* collected, std::atomic<bool>& stop, F work) -> decltype(work()) {
    using Result = decltype(work());
    std::optional<Result> result;
    std::exception_ptr failure;
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    std::thread worker([&] {
        try {
            result.emplace(work());
        } catch (...) {
            failure = std::current_exception();
        }
        const std::lock_guard<std::mutex> hold(lock);
        done = true;
        ended.notify_all();
    });
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr; // the interruption, kept
    for (bool finished = false; !finished;) {
        {
            py::gil_scoped_release release;
            std::unique_lock<std::mutex> hold(lock);
            finished = ended.wait_for(hold, std::chrono::milliseconds(50), [&] { return done; });
        }
        if (type != nullptr) continue;
        if (collected != nullptr) hand_over(*collected);
        if (PyErr_CheckSignals() != 0) {
            stop = true;
            PyErr_Fetch(&type, &value, &trace);
        }
    }
    worker.join();
    if (type != nullptr) {
        PyErr_Restore(type, value, trace);
        throw py::error_already_set();
    }
    if (collected != nullptr) hand_over(*collected, true);
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

// Where the project comes from: a file path, or keyword text with a name and a table directory.
struct ProjectSource {
    std::string path;
    bool from_text = false;
    std::string text, name, base_dir;
    std::vector<std::string> sets;
};

quon::Project load(const ProjectSource& source, Collected& collected) {
    quon::Project p =
        source.from_text
            ? quon::load_project_text(source.text, source.name, source.base_dir, source.sets)
            : quon::load_project(source.path, source.sets, collecting_sinks(collected), 1);
    return p;
}

const std::string& source_file(const ProjectSource& source) {
    return source.from_text ? source.name : source.path;
}

// A vector handed to numpy without a copy: the array owns it through a capsule.
py::array_t<double> to_numpy(std::vector<double>&& values, std::vector<py::ssize_t> shape) {
    auto* owned = new std::vector<double>(std::move(values));
    py::capsule free_when_done(owned, [](void* p) { delete static_cast<std::vector<double>*>(p); });
    return py::array_t<double>(shape, owned->data(), free_when_done);
}

// The series as quon/dataset.h describes it for the netCDF file, for quon._dataset:
// "dims" [(name, size)], "variables" [(name, dims, values, attributes)] in file order and
// "attrs" [(name, value)]. The values move into numpy without a copy; a text variable is an
// array of bytes, as xarray opens a char variable.
py::dict series_data(const quon::Series& series) {
    quon::Dataset d = quon::describe_series(series);
    for (quon::DatasetAttribute& a : d.attributes)
        if (a.name == "version" && a.text.empty()) a.text = QUON_VERSION;
    const auto value = [](const quon::DatasetAttribute& a) -> py::object {
        return a.numeric ? py::object(py::float_(a.number)) : py::object(py::str(a.text));
    };
    const auto attributes = [&](const std::vector<quon::DatasetAttribute>& list) {
        py::list out;
        for (const quon::DatasetAttribute& a : list) out.append(py::make_tuple(a.name, value(a)));
        return out;
    };
    py::list dims;
    for (const quon::DatasetDimension& dim : d.dims)
        dims.append(py::make_tuple(dim.name, dim.size));
    py::list variables;
    for (quon::DatasetVariable& v : d.variables) {
        std::vector<py::ssize_t> shape;
        for (const std::string& name : v.dims)
            for (const quon::DatasetDimension& dim : d.dims)
                if (dim.name == name) shape.push_back(static_cast<py::ssize_t>(dim.size));
        py::object values;
        if (v.type == quon::DatasetType::float64) {
            values = to_numpy(std::move(v.values), shape);
        } else if (v.type == quon::DatasetType::int32) {
            values = to_numpy(std::move(v.values), shape).attr("astype")("int32");
        } else {
            py::list texts;
            for (const std::string& t : v.texts) texts.append(py::str(t));
            values = py::module_::import("numpy").attr("array")(texts, "O").attr("reshape")(shape);
        }
        variables.append(
            py::make_tuple(v.name, py::tuple(py::cast(v.dims)), values, attributes(v.attributes)));
    }
    py::dict data;
    data["dims"] = dims;
    data["variables"] = variables;
    data["attrs"] = attributes(d.attributes);
    return data;
}

// One run, stepped in chunks of about 20 ms of work so that Ctrl-C is seen between them.
class PySimulation {
  public:
    PySimulation(ProjectSource source, double every_s, int stacklevel, int exposure = -1)
        : file_(source_file(source)) {
        bool loaded = false;
        try {
            py::gil_scoped_release release;
            project_ = load(source, collected_);
            loaded = true;
            quon::SimulationOptions options;
            options.sinks = collecting_sinks(collected_);
            options.log_mode = 1;
            options.every_s = every_s;
            options.exposure = exposure;
            sim_ = std::make_unique<quon::Simulation>(project_, std::move(options));
        } catch (const quon::Error& e) {
            hand_over(collected_, true);
            if (loaded)
                for (const std::string& w : project_.warnings) warn(w, stacklevel);
            raise_refusal(e, file_);
        }
        hand_over(collected_);
        warn_new(stacklevel);
    }
    PySimulation(const PySimulation&) = delete;
    PySimulation& operator=(const PySimulation&) = delete;

    // Whole steps up to the step count the program's rule gives for the absolute time t.
    void advance_to(double t, int stacklevel = 1) {
        running();
        if (std::isnan(t)) throw py::value_error("the time to advance to is NaN");
        // The clock only goes on: an earlier time takes no step and leaves it where it is.
        clock_s_ = std::max(clock_s_, t);
        // In chunks up to the last one, which Simulation::advance_to takes.
        const int target = sim_->steps_at(t);
        while (sim_->completed_steps() + chunk_ < target) {
            steps(chunk_);
        }
        {
            py::gil_scoped_release release;
            sim_->advance_to(t);
        }
        after_chunk(stacklevel);
    }

    // From the time asked for last, not the last whole step: pieces that are not whole steps
    // add up to the time they say, and the step count follows the program's rule for that sum.
    void advance(double seconds) {
        if (!(seconds >= 0))
            throw py::value_error("advance(" + std::to_string(seconds) +
                                  "): the seconds to advance must be 0 or above");
        advance_to(clock_s_ + seconds);
    }
    double clock_s() const { return clock_s_; }

    void advance_to_end(int stacklevel) {
        running();
        while (sim_->completed_steps() < sim_->planned_steps()) steps(chunk_, stacklevel);
    }

    // finish(): the last row recorded, the end-of-run warnings handed over.
    void finish(int stacklevel) {
        if (!sim_) return;
        if (!sim_->finished()) {
            try {
                py::gil_scoped_release release;
                sim_->finish();
            } catch (const quon::Error& e) {
                hand_over(collected_, true);
                raise_refusal(e, file_);
            }
        }
        hand_over(collected_, true);
        warn_new(stacklevel);
    }

    double time_s() const { return sim_->time_s(); }
    double step_s() const { return sim_->step_s(); }
    int planned_steps() const { return sim_->planned_steps(); }
    int completed_steps() const { return sim_->completed_steps(); }
    bool finished() const { return sim_->finished(); }

    quon::SeriesRow row() const {
        if (sim_->finished()) return sim_->series().rows.back();
        return sim_->current_row();
    }

    py::array_t<double> number_cm3() const {
        quon::SeriesRow r = row();
        const auto n = static_cast<py::ssize_t>(r.number_cm3.size());
        return to_numpy(std::move(r.number_cm3), {n});
    }

    py::dict summary() const {
        const quon::SeriesRow r = row();
        py::dict out;
        out["time_s"] = r.time_s;
        for (const quon::output::Column& c : quon::output::columns(sim_->series()))
            out[py::str(c.name)] = quon::output::value(c, r.summary);
        return out;
    }

    const quon::SizeGrid& grid() const { return sim_->grid(); }
    const quon::Series& series() const { return sim_->series(); }
    py::dict series_data() const { return ::series_data(sim_->series()); }
    std::vector<std::string> warnings() const { return sim_->warnings(); }

    // Changes a controller makes; a name the project lacks is a ValueError.
    template <class F> void change(F f) {
        running();
        try {
            f(*sim_);
        } catch (const quon::Error& e) {
            throw py::value_error(e.what());
        }
    }

    const quon::Project& project() const { return project_; }

  private:
    void running() const {
        if (sim_->finished()) throw py::value_error("the simulation is finished");
    }

    void steps(int count, int stacklevel = 1) {
        const auto start = std::chrono::steady_clock::now();
        {
            py::gil_scoped_release release;
            sim_->advance_steps(count);
        }
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        // Aim at 20 ms a chunk: short enough for Ctrl-C, long enough that the GIL round trip
        // costs nothing against the steps.
        const double scale = ms > 0 ? std::clamp(20.0 / ms, 0.25, 4.0) : 4.0;
        chunk_ = std::clamp(static_cast<int>(count * scale), 1, 1 << 20);
        after_chunk(stacklevel);
    }

    void after_chunk(int stacklevel) {
        hand_over(collected_);
        warn_new(stacklevel);
        if (PyErr_CheckSignals() != 0) {
            clock_s_ = sim_->time_s(); // an interrupted advance asked for no more than it did
            throw py::error_already_set();
        }
    }

    void warn_new(int stacklevel) {
        if (!sim_) return;
        const std::vector<std::string>& all = sim_->warnings();
        while (warned_ < all.size()) warn(all[warned_++], stacklevel);
    }

    std::string file_;
    Collected collected_;
    quon::Project project_;
    std::unique_ptr<quon::Simulation> sim_;
    std::size_t warned_ = 0;
    int chunk_ = 16;
    double clock_s_ = 0; // the absolute time the last advance asked for, s
};

ProjectSource make_source(py::object path, py::object text, std::string name, std::string base_dir,
                          std::vector<std::string> sets) {
    ProjectSource source;
    if (!text.is_none()) {
        source.from_text = true;
        source.text = text.cast<std::string>();
        source.name = std::move(name);
        source.base_dir = std::move(base_dir);
    } else {
        source.path = path.cast<std::string>();
    }
    source.sets = std::move(sets);
    return source;
}

// quon.run's body: the run sequence of quon run (quon/run_outputs.h) on a thread of its own, its
// series, and for the tests the files quon run writes.
// Files written as one set NAME in dir, as quon's commands commit theirs (quon/files.h): each
// member a link through dir/.NAME.current, switched in one rename; members of an earlier set
// that this one lacks go. OSError when dir cannot hold them.
void write_set(const std::string& dir, const std::string& name,
               const std::vector<std::pair<std::string, std::string>>& members) {
    quon::Staging staging;
    std::vector<std::string> names;
    bool ok = staging.create(dir, name);
    if (ok) {
        for (const auto& [member, text] : members) {
            staging.add(member) << text;
            names.push_back(member);
        }
        ok = staging.commit_set(names);
    }
    if (!ok) {
        errno = staging.error();
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, staging.failed_path().c_str());
        throw py::error_already_set();
    }
}

py::dict run(py::object path, py::object text, std::string name, std::string base_dir,
             std::vector<std::string> sets, double every_s, bool summary_csv,
             py::object netcdf_path, std::string command_line, bool accuracy,
             double threshold_percent, int exposure) {
    const ProjectSource source =
        make_source(path, text, std::move(name), std::move(base_dir), std::move(sets));
    Collected collected;
    std::atomic<bool> stop{false};
    quon::RunRequest request;
    request.project = source_file(source);
    request.sets = source.sets;
    request.from_text = source.from_text;
    request.text = source.text;
    request.base_dir = source.base_dir;
    request.every_s = every_s;
    request.exposure = exposure;
    request.sinks = collecting_sinks(collected);
    request.log_mode = 1;
    request.stop = &stop;
    request.accuracy = accuracy;
    request.threshold_percent = threshold_percent;
    request.command_line = command_line;
    request.version = QUON_VERSION;
    if (!netcdf_path.is_none()) request.netcdf_path = netcdf_path.cast<std::string>();
    request.on_warning = [&collected](const std::string& w) {
        const std::lock_guard<std::mutex> hold(collected.lock);
        collected.warnings.push_back(w);
    };
    quon::RunOutcome outcome;
    try {
        outcome = interruptible(&collected, stop, [&] { return quon::run_to_outputs(request); });
    } catch (const quon::Error& e) {
        for (const std::string& w : collected.warnings) warn(w, 2);
        raise_refusal(e, source_file(source));
    } catch (const quon::FileError& e) {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, e.path.c_str());
        throw py::error_already_set();
    }
    for (const std::string& w : collected.warnings) warn(w, 2);
    if (outcome.stopped) { // only this call sets the flag, and it raised then: not reached
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    }
    py::dict data = series_data(outcome.series);
    if (accuracy) {
        data["accuracy"] = outcome.accuracy_json;
        data["accuracy_table"] = outcome.accuracy_table;
    }
    if (summary_csv) {
        std::ostringstream csv;
        quon::write_summary_csv(outcome.series, csv);
        data["summary_csv"] = csv.str();
    }
    return data;
}

// ---- Sweeps: the plan, the directory and its cases through the library's sweep functions, so a
// sweep from Python writes the files `quon sweep` writes.

const char* outcome_name(quon::CaseOutcome o) {
    switch (o) {
    case quon::CaseOutcome::done:
        return "done";
    case quon::CaseOutcome::already_done:
        return "already_done";
    case quon::CaseOutcome::refused:
        return "refused";
    case quon::CaseOutcome::failed:
        return "failed";
    case quon::CaseOutcome::stopped:
        return "stopped";
    }
    return "failed";
}

// axes: (key, "LIST") as --vary takes it, or (key, [value texts]). sample 0: the full grid.
py::tuple sweep_plan(const std::vector<std::pair<std::string, py::object>>& axes, int sample,
                     std::uint64_t seed) {
    try {
        std::vector<quon::SweepAxis> parsed;
        for (const auto& [key, list] : axes) {
            if (py::isinstance<py::str>(list)) {
                parsed.push_back(quon::parse_vary(key + "=" + list.cast<std::string>()));
                continue;
            }
            // Values given one by one go through the list rules, comma included.
            parsed.push_back(quon::list_axis(key, list.cast<std::vector<std::string>>()));
        }
        const quon::SweepPlan plan =
            sample > 0 ? quon::latin_hypercube(parsed, sample, seed) : quon::full_grid(parsed);
        return py::make_tuple(plan.keys, plan.values);
    } catch (const quon::SweepError& e) {
        throw py::value_error(e.what());
    }
}

void sweep_prepare(const std::string& dir, const std::string& base,
                   const std::vector<std::string>& keys,
                   const std::vector<std::vector<std::string>>& values, double every_s, bool netcdf,
                   int jobs) {
    quon::SweepSetup setup;
    setup.base = base;
    setup.every_s = every_s;
    setup.netcdf = netcdf;
    setup.version = QUON_VERSION;
    setup.command = "quon.sweep(" + base + ", out=" + dir + ")";
    setup.plan.keys = keys;
    setup.plan.values = values;
    try {
        py::gil_scoped_release release;
        quon::check_sweep(setup, jobs);
        quon::prepare_sweep(dir, setup);
    } catch (const quon::SweepError& e) {
        throw py::value_error(e.what());
    } catch (const std::exception& e) {
        throw std::runtime_error(e.what());
    }
}

std::string sweep_case(const std::string& dir, int index) {
    quon::SweepSetup setup = quon::read_sweep(dir);
    setup.version = QUON_VERSION;
    if (index < 0 || index >= static_cast<int>(setup.plan.values.size()))
        throw py::index_error(dir + " has no case " + std::to_string(index));
    py::gil_scoped_release release;
    return outcome_name(quon::run_sweep_case(dir, setup, index));
}

std::vector<std::string> sweep_local(const std::string& dir, int jobs) {
    quon::SweepSetup setup = quon::read_sweep(dir);
    setup.version = QUON_VERSION;
    std::atomic<bool> stop{false};
    const std::vector<quon::CaseOutcome> outcomes = interruptible(
        nullptr, stop, [&] { return quon::run_sweep_local(dir, setup, jobs, &stop); });
    std::vector<std::string> names;
    for (quon::CaseOutcome o : outcomes) names.push_back(outcome_name(o));
    return names;
}

int sweep_collect(const std::string& dir) {
    std::atomic<bool> stop{false};
    return interruptible(nullptr, stop,
                         [&] { return quon::collect_sweep(dir, QUON_VERSION, &stop); })
        .done;
}

// The accuracy sample of a prepared sweep: DIR/accuracy.txt's text and the cases not estimated.
py::tuple sweep_accuracy(const std::string& dir, int k, double threshold_percent, int jobs) {
    const quon::SweepSetup setup = quon::read_sweep(dir);
    std::atomic<bool> stop{false};
    quon::AccuracyOptions options;
    options.threshold = threshold_percent / 100;
    options.stop = &stop;
    const quon::SweepAccuracy a = interruptible(
        nullptr, stop, [&] { return quon::check_sweep_accuracy(dir, setup, k, options, jobs); });
    return py::make_tuple(a.text, a.refused);
}

// ---- Fits: quon::fit::fit on a thread of its own while this one waits with the GIL released,
// taking it back every 50 ms to look for Ctrl-C (which stops the fit's runs at their next step).

// A fit's refusal as Python sees it: an argument (an option's name first) a ValueError, a file
// or project ProjectError.
[[noreturn]] void raise_fit_refusal(const quon::Error& e, const std::string& project) {
    if (e.file.rfind("--", 0) == 0) throw py::value_error(e.what());
    raise_refusal(e, project);
}

py::dict fit(py::object path, py::object text, std::string name, std::string base_dir,
             py::object experiments, py::object free, py::object log, py::object noise,
             std::vector<std::string> sets, bool background, bool skip_nan, double shape_factor,
             std::vector<std::string> profile, int bootstrap, std::uint64_t seed, int jobs,
             int max_iterations, std::string out_dir, std::string command_line) {
    const std::string project = text.is_none() ? path.cast<std::string>() : name;
    quon::fit::FitOptions o;
    try {
        o = text.is_none()
                ? quon::fit::read_fit_table(project)
                : quon::fit::read_fit_table_text(text.cast<std::string>(), name, base_dir);
        if (!experiments.is_none()) {
            o.experiments.clear();
            for (py::handle h : experiments) {
                const py::dict d = h.cast<py::dict>();
                quon::fit::Experiment e;
                e.data = d["data"].cast<std::string>();
                if (d.contains("name")) e.name = d["name"].cast<std::string>();
                if (d.contains("project")) e.project = d["project"].cast<std::string>();
                if (d.contains("column")) e.column = d["column"].cast<std::string>();
                if (d.contains("zone")) e.zone = d["zone"].cast<std::string>();
                if (d.contains("set")) e.sets = d["set"].cast<std::vector<std::string>>();
                if (d.contains("own")) e.own = d["own"].cast<std::vector<std::string>>();
                e.origin = "data " + e.data;
                o.experiments.push_back(std::move(e));
            }
        }
        if (!free.is_none()) {
            o.free.clear();
            for (const std::string& f : free.cast<std::vector<std::string>>())
                o.free.push_back(quon::fit::parse_free(f));
        }
        if (!log.is_none()) o.log_keys = log.cast<std::vector<std::string>>();
        if (!noise.is_none()) o.noise = quon::fit::parse_noise(noise.cast<std::string>());
        o.sets.insert(o.sets.end(), sets.begin(), sets.end());
        o.background = o.background || background;
        o.skip_nan = o.skip_nan || skip_nan;
        if (shape_factor > 0) o.shape_factor = shape_factor;
        if (!profile.empty()) o.profile = profile;
        if (bootstrap > 0) o.bootstrap = bootstrap;
        o.seed = seed;
        if (jobs > 0) o.jobs = jobs;
        if (max_iterations > 0) o.max_iterations = max_iterations;
    } catch (const quon::Error& e) {
        raise_fit_refusal(e, project);
    }

    std::atomic<bool> stop{false};
    o.stop = &stop;
    quon::fit::FitResult result;
    std::exception_ptr failure;
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    std::thread worker([&]() {
        try {
            result = quon::fit::fit(o);
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard<std::mutex> g(lock);
        done = true;
        finished.notify_all();
    });
    for (;;) {
        {
            py::gil_scoped_release release;
            std::unique_lock<std::mutex> g(lock);
            finished.wait_for(g, std::chrono::milliseconds(50), [&] { return done; });
            if (done) break;
        }
        if (PyErr_CheckSignals() != 0) {
            stop = true;
            {
                py::gil_scoped_release release;
                worker.join();
            }
            throw py::error_already_set();
        }
    }
    worker.join();
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const quon::Error& e) {
            raise_fit_refusal(e, project);
        }
    }
    for (const std::string& w : result.warnings) warn(w, 2);

    py::dict out;
    std::ostringstream json, csv;
    quon::fit::write_fit_json(result, QUON_VERSION, command_line, json);
    quon::fit::write_fit_csv(result, csv);
    out["json"] = json.str();
    out["csv"] = csv.str();
    out["summary"] = quon::fit::format_summary(result);
    // The points as columns.
    const std::size_t n = result.points.size();
    std::vector<double> t(n), sample(n), lo(n), hi(n), data(n), model(n), bg(n), res(n);
    py::list experiment, zone, quantity;
    for (std::size_t i = 0; i < n; ++i) {
        const quon::fit::PointResult& p = result.points[i];
        t[i] = p.time_s;
        sample[i] = p.sample_s;
        lo[i] = p.lower_um;
        hi[i] = p.upper_um;
        data[i] = p.data;
        model[i] = p.model;
        bg[i] = p.background;
        res[i] = p.residual;
        experiment.append(p.experiment);
        zone.append(p.zone);
        quantity.append(p.quantity);
    }
    const auto column = [n](std::vector<double>& v) {
        return to_numpy(std::move(v), {static_cast<py::ssize_t>(n)});
    };
    py::dict points;
    points["time_s"] = column(t);
    points["sample_s"] = column(sample);
    points["lower_um"] = column(lo);
    points["upper_um"] = column(hi);
    points["data"] = column(data);
    points["model"] = column(model);
    points["background"] = column(bg);
    points["residual"] = column(res);
    points["experiment"] = experiment;
    points["zone"] = zone;
    points["quantity"] = quantity;
    out["points"] = points;
    py::list fitted;
    for (std::size_t e = 0; e < result.fitted.size(); ++e) {
        const std::string base =
            result.fitted.size() == 1 ? "fitted" : "fitted-" + result.fitted[e].experiment;
        std::vector<std::pair<std::string, std::string>> tables;
        std::string text;
        try {
            text = quon::fit::fitted_project_text(result, e, out_dir, base, tables);
        } catch (const quon::Error& err) {
            raise_fit_refusal(err, project);
        }
        fitted.append(py::make_tuple(result.fitted[e].experiment, base + ".toml", text, tables));
    }
    out["fitted"] = fitted;
    return out;
}

} // namespace

PYBIND11_MODULE(_core, m) {
    m.doc() = "The compiled part of quon: runs of the coagulation model with the GIL released.";

    project_error = PyErr_NewExceptionWithDoc(
        "quon.ProjectError",
        "A project or setting the model refuses: file, line (None when unknown), message.",
        PyExc_Exception, nullptr);
    quon_warning =
        PyErr_NewExceptionWithDoc("quon.QuonWarning", "A setting that loads but looks implausible.",
                                  PyExc_UserWarning, nullptr);
    if (!project_error || !quon_warning) throw py::error_already_set();
    m.attr("ProjectError") = py::reinterpret_borrow<py::object>(project_error);
    m.attr("QuonWarning") = py::reinterpret_borrow<py::object>(quon_warning);
    // A function: the first call loads the netCDF writer, which an import need not.
    m.def("netcdf_available", &quon::netcdf_available);
    m.def("netcdf_unavailable_reason", &quon::netcdf_unavailable_reason);
    m.attr("version") = QUON_VERSION;

    m.def("run", &run, py::arg("path") = py::none(), py::arg("text") = py::none(),
          py::arg("name") = "", py::arg("base_dir") = "",
          py::arg("sets") = std::vector<std::string>{}, py::arg("every_s") = -1.0,
          py::arg("summary_csv") = false, py::arg("netcdf_path") = py::none(),
          py::arg("command_line") = "", py::arg("accuracy") = false,
          py::arg("threshold_percent") = 1.0, py::arg("exposure") = -1);

    m.def("_fit", &fit, py::arg("path") = py::none(), py::arg("text") = py::none(),
          py::arg("name") = "", py::arg("base_dir") = "", py::arg("experiments") = py::none(),
          py::arg("free") = py::none(), py::arg("log") = py::none(), py::arg("noise") = py::none(),
          py::arg("sets") = std::vector<std::string>{}, py::arg("background") = false,
          py::arg("skip_nan") = false, py::arg("shape_factor") = 0.0,
          py::arg("profile") = std::vector<std::string>{}, py::arg("bootstrap") = 0,
          py::arg("seed") = 1, py::arg("jobs") = 0, py::arg("max_iterations") = 0,
          py::arg("out_dir") = ".", py::arg("command_line") = "");

    m.def("_write_set", &write_set, py::arg("dir"), py::arg("name"), py::arg("members"));
    m.def("_sweep_plan", &sweep_plan, py::arg("axes"), py::arg("sample") = 0, py::arg("seed") = 0);
    m.def("_sweep_prepare", &sweep_prepare, py::arg("dir"), py::arg("base"), py::arg("keys"),
          py::arg("values"), py::arg("every_s") = -1.0, py::arg("netcdf") = false,
          py::arg("jobs") = 1);
    m.def("_sweep_case", &sweep_case, py::arg("dir"), py::arg("index"));
    m.def("_sweep_local", &sweep_local, py::arg("dir"), py::arg("jobs"));
    m.def("_sweep_collect", &sweep_collect, py::arg("dir"));
    m.def("_sweep_accuracy", &sweep_accuracy, py::arg("dir"), py::arg("k"),
          py::arg("threshold_percent") = 1.0, py::arg("jobs") = 1);

    py::class_<PySimulation>(m, "Simulation")
        .def(py::init([](py::object path, py::object text, std::string name, std::string base_dir,
                         std::vector<std::string> sets, double every_s, int exposure) {
                 return std::make_unique<PySimulation>(
                     make_source(path, text, std::move(name), std::move(base_dir), std::move(sets)),
                     every_s, 2, exposure);
             }),
             py::arg("path") = py::none(), py::arg("text") = py::none(), py::arg("name") = "",
             py::arg("base_dir") = "", py::arg("sets") = std::vector<std::string>{},
             py::arg("every_s") = -1.0, py::arg("exposure") = -1)
        .def("advance", &PySimulation::advance, py::arg("seconds"),
             "Whole steps up to the step count of clock_s + seconds (the time asked for so far).")
        .def(
            "advance_to", [](PySimulation& s, double t) { s.advance_to(t); }, py::arg("time_s"),
            "Whole steps up to the step count of the absolute time time_s.")
        .def(
            "advance_to_end", [](PySimulation& s) { s.advance_to_end(1); },
            "Every planned step that is left.")
        .def("_finish", [](PySimulation& s) { s.finish(2); })
        .def("_series_data", &PySimulation::series_data)
        .def_property_readonly("time_s", &PySimulation::time_s,
                               "Completed steps times the step, s.")
        .def_property_readonly("clock_s", &PySimulation::clock_s,
                               "The absolute time the last advance asked for, s.")
        .def_property_readonly("step_s", &PySimulation::step_s)
        .def_property_readonly("planned_steps", &PySimulation::planned_steps)
        .def_property_readonly("completed_steps", &PySimulation::completed_steps)
        .def_property_readonly("finished", &PySimulation::finished)
        .def_property_readonly("number_cm3", &PySimulation::number_cm3,
                               "Airborne number concentration per bin now, #/cm3 (a new array).")
        .def_property_readonly(
            "diameter_um",
            [](py::object self) {
                const std::vector<double>& d = self.cast<PySimulation&>().grid().diameter_um;
                // A read-only view of the grid, kept alive by the simulation.
                py::array_t<double> view({static_cast<py::ssize_t>(d.size())}, d.data(), self);
                view.attr("setflags")(py::arg("write") = false);
                return view;
            },
            "Bin diameters, um (a read-only view).")
        .def_property_readonly("summary", &PySimulation::summary,
                               "The summary columns now, by their CSV names.")
        .def_property_readonly("warnings", &PySimulation::warnings)
        .def(
            "set_air_changes_per_h",
            [](PySimulation& s, double per_h, py::object zone) {
                if (!(per_h >= 0) || std::isinf(per_h))
                    throw py::value_error(
                        "air_changes_per_h = " + py::repr(py::float_(per_h)).cast<std::string>() +
                        " is not allowed; it must be 0 or above");
                if (zone.is_none()) {
                    s.change([&](quon::Simulation& sim) { sim.set_air_changes_per_h(per_h); });
                    return;
                }
                const std::string name = zone.cast<std::string>();
                s.change([&](quon::Simulation& sim) { sim.set_air_changes_per_h(name, per_h); });
            },
            py::arg("per_h"), py::arg("zone") = py::none(),
            "The air-change rate from the next step on, 1/h; of the zone named, else the first.")
        .def(
            "set_source_rate",
            [](PySimulation& s, const std::string& name, double rate) {
                if (!(rate >= 0) || std::isinf(rate))
                    throw py::value_error(
                        "number_rate_per_s = " + py::repr(py::float_(rate)).cast<std::string>() +
                        " is not allowed; it must be 0 or above");
                s.change([&](quon::Simulation& sim) { sim.set_source_rate(name, rate); });
            },
            py::arg("name"), py::arg("number_rate_per_s"),
            "A source's emission rate from the next step on, particles/s.")
        .def(
            "set_filter_on",
            [](PySimulation& s, const std::string& name, bool on) {
                s.change([&](quon::Simulation& sim) { sim.set_filter_on(name, on); });
            },
            py::arg("name"), py::arg("on"), "A filter on or off from the next step on.");
}
