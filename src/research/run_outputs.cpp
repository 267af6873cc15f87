// The run sequence of quon run, sweep cases and the Python module: places claimed first, then
// the run, then every file written in one staging directory and committed at once.
#include "quon/run_outputs.h"

#include "quon/accuracy.h"
#include "src/model/messages.h"
#include "quon/version.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace quon {

namespace {

constexpr std::size_t name_max = 255;

std::string stem(const std::string& path) {
    return fs::path(path).stem().string();
}

std::string join(const std::string& dir, const std::string& name) {
    return dir.empty() || dir == "." ? name : (fs::path(dir) / name).string();
}

bool legacy_path(const std::string& path) {
    std::string ext = fs::path(path).extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".qprj";
}

std::string absolute_of(const std::string& path) {
    std::error_code ec;
    const fs::path p = fs::absolute(path, ec);
    return (ec ? fs::path(path) : p).lexically_normal().string();
}

// The same file now, or the same name for a file still to come.
bool same_place(const std::string& a, const std::string& b) {
    return same_file(a, b) || absolute_of(a) == absolute_of(b);
}

// A table's path as the loader opened it: relative to the project's directory.
std::string table_path(const std::string& project, const std::string& table) {
    if (!table.empty() && table[0] == '/') return table;
    const std::string dir = fs::path(project).parent_path().string();
    return dir.empty() ? table : dir + "/" + table;
}

[[noreturn]] void refuse_place(const std::string& text) {
    throw Error(ErrorKind::refused, text, "outputs", 0, "outputs", text);
}

// A path inside the staging directory said as the file it stands for.
std::string said(const Staging& staging, const std::string& final_dir, const std::string& path) {
    // No staging folder yet: its lock in the output folder could not be made, which is the
    // folder's refusal (a read-only or foreign folder), said as the folder.
    if (staging.path().empty()) {
        const std::string dir = final_dir.empty() ? "." : final_dir;
        const bool in_dir = path.rfind(dir + "/", 0) == 0 &&
                            path.find('/', dir.size() + 1) == std::string::npos;
        return in_dir ? dir : path;
    }
    const std::string inside = staging.path() + "/";
    if (path.rfind(inside, 0) == 0) return join(final_dir, path.substr(inside.size()));
    if (path == staging.path()) return staging.final_path();
    return path;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); !from.empty() && at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

[[noreturn]] void throw_staging(const Staging& staging, const std::string& final_dir) {
    const std::string path = said(staging, final_dir, staging.failed_path());
    throw FileError(path, staging.error(),
                    file_message(path, "cannot be written", staging.error()));
}

// Every name the commit needs in dir fits a file name, and none is a directory.
void check_names(const std::string& dir, const std::vector<std::string>& names) {
    for (const std::string& n : names) {
        const std::string path = join(dir, n);
        if (n.size() > name_max)
            throw FileError(path, ENAMETOOLONG,
                            file_message(path, "cannot be written", ENAMETOOLONG));
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            throw FileError(path, EISDIR, file_message(path, "cannot be written", EISDIR));
    }
}

bool stop_set(const std::atomic<bool>* stop) {
    return stop != nullptr && stop->load();
}

} // namespace

std::vector<std::string> output_names(const std::string& base) {
    return {base + ".size.csv",      base + ".nc",
            base + ".qsim",          base + ".exposure.csv",
            base + ".occupants.csv", base + ".instruments.csv",
            base + ".run.json",      base + ".summary.csv"};
}

RunOutcome run_to_outputs(const RunRequest& rq) {
    const auto start = std::chrono::steady_clock::now();
    RunOutcome out;
    const std::string base = rq.base.empty() ? stem(rq.project) : rq.base;
    const bool files = !rq.out_dir.empty();
    const bool whole_directory = files && !rq.directory.empty();
    const std::string final_dir = whole_directory ? join(rq.out_dir, rq.directory) : rq.out_dir;
    const auto warn = [&](const std::string& w) {
        if (rq.on_warning) rq.on_warning(w);
    };

    // No output lands on an input or on another output: the project is known now, its tables
    // once it is loaded.
    std::vector<std::pair<std::string, std::string>> outputs; // path, what it is
    if (whole_directory)
        outputs.push_back({final_dir, "the case directory"});
    else if (files)
        for (const std::string& n : output_names(base))
            outputs.push_back({join(rq.out_dir, n), "an output"});
    if (!rq.log_path.empty()) outputs.push_back({rq.log_path, "the run log (--log)"});
    if (!rq.netcdf_path.empty()) outputs.push_back({rq.netcdf_path, "the netCDF file"});
    for (std::size_t i = 0; i < outputs.size(); ++i)
        for (std::size_t j = i + 1; j < outputs.size(); ++j)
            if (same_place(outputs[i].first, outputs[j].first))
                refuse_place(outputs[i].first + " would be both " + outputs[j].second + " and " +
                             outputs[i].second + "; give it another name");
    const auto refuse_overlap = [&](const std::string& input, const std::string& what) {
        for (const auto& [path, role] : outputs)
            if (same_place(path, input))
                refuse_place(path + " is " + what + " (" + input + "); as " + role +
                             " it would be written over, so the run is refused");
    };
    if (!rq.from_text) {
        refuse_overlap(rq.project, "the project file");
        // A project that cannot be read is said as such, before any place is claimed for it.
        struct stat st;
        const int err = ::stat(rq.project.c_str(), &st) != 0 ? errno
                        : S_ISDIR(st.st_mode)                ? EISDIR
                                                             : 0;
        if (err == EISDIR)
            throw Error(ErrorKind::unreadable, "is a directory, not a project file", rq.project);
        if (err != 0)
            throw Error(ErrorKind::unreadable, file_message(rq.project, "cannot be read", err),
                        rq.project, 0, "file", file_message(rq.project, "cannot be read", err));
    }

    // Every place is claimed before the run: what cannot be written is found before the first
    // step, and what stopped runs left there is cleared.
    Staging staging;
    if (files) {
        std::error_code ec;
        fs::create_directories(rq.out_dir, ec);
        if (!fs::is_directory(rq.out_dir)) {
            const int err = ec ? ec.value() : ENOTDIR;
            throw FileError(rq.out_dir, err,
                            file_message(rq.out_dir, "the output directory cannot be made", err));
        }
        const std::string name = whole_directory ? rq.directory : base;
        if (!whole_directory) check_names(rq.out_dir, output_names(base));
        check_names(rq.out_dir, {"." + name + ".current"});
        if (rq.remove_stale) remove_stale(rq.out_dir, name);
        if (!staging.create(rq.out_dir, name)) throw_staging(staging, final_dir);
        staging.set_stop_flag(rq.stop);
    }
    Staging netcdf_file;
    const std::string netcdf_leaf = fs::path(rq.netcdf_path).filename().string();
    const std::string netcdf_dir = fs::path(rq.netcdf_path).parent_path().string();
    if (!rq.netcdf_path.empty()) {
        remove_stale(netcdf_dir.empty() ? "." : netcdf_dir, netcdf_leaf);
        if (!netcdf_file.create(netcdf_dir, netcdf_leaf)) throw_staging(netcdf_file, netcdf_dir);
    }
    WholeFile log;
    std::ostream* log_stream = nullptr;
    if (!rq.log_path.empty()) {
        const std::string log_dir = fs::path(rq.log_path).parent_path().string();
        remove_stale(log_dir.empty() ? "." : log_dir, fs::path(rq.log_path).filename().string());
        if (!log.open(rq.log_path))
            throw FileError(rq.log_path, log.error(),
                            file_message(rq.log_path, "cannot be written", log.error()));
        log_stream = &log.stream();
    } else if (whole_directory && rq.run_log) {
        log_stream = &staging.add(base + ".log");
    }
    Sinks sinks = rq.sinks;
    int log_mode = rq.log_mode;
    if (log_stream != nullptr) {
        const auto write = [log_stream](std::string_view t) {
            log_stream->write(t.data(), static_cast<std::streamsize>(t.size()));
            if (!t.empty() && t.back() == '\n') log_stream->flush();
        };
        sinks.log_file = write;
        sinks.out = write;
        sinks.err = write;
        log_mode = 2;
    }
    // The log keeps what was written however the run ends, once no input can be at its path:
    // a legacy project reads no table, so only the project itself, checked above.
    bool log_safe = !rq.from_text && legacy_path(rq.project);
    const auto keep_log = [&]() {
        if (!log.is_open() || !log_safe) return;
        log.finish();
        log.commit();
    };
    const auto stopped = [&](int completed, int planned) {
        out.stopped = true;
        out.completed_steps = completed;
        out.planned_steps = planned;
        keep_log();
        return out;
    };

    try {
        Project project = rq.from_text
                              ? load_project_text(rq.text, rq.project, rq.base_dir, rq.sets)
                              : load_project(rq.project, rq.sets, sinks, log_mode);
        if (!rq.from_text)
            for (const TableText& t : project.tables)
                refuse_overlap(table_path(rq.project, t.path), "a table the project reads");
        log_safe = true;
        if (rq.detail >= 0) project.inputs.detail_bits = rq.detail;
        // A legacy project's BASE.qsim is quonClient's file for it: the splitting scheme's.
        if (rq.qsim && project.legacy && project.inputs.scheme != CoagulationScheme::split) {
            const std::string text =
                "coagulation.scheme = \"cell-average\" is refused with --format qsim on a legacy "
                "project, whose results file holds quonClient's numbers (the splitting scheme); "
                "leave out qsim, or convert the project (quon convert) and set the scheme there";
            throw Error(ErrorKind::refused, text, "", 0, "outputs", text);
        }

        std::ostream* qsim = files && rq.qsim ? &staging.add(base + ".qsim") : nullptr;
        SimulationOptions options;
        options.sinks = sinks;
        options.log_mode = log_mode;
        options.every_s = rq.every_s;
        options.qsim = qsim;
        options.stop = rq.stop;
        options.exposure = rq.exposure;
        std::unique_ptr<Simulation> sim;
        try {
            sim = std::make_unique<Simulation>(project, options);
        } catch (const Error& e) {
            if (e.kind == ErrorKind::stopped) return stopped(0, 0);
            throw;
        }
        for (const std::string& w : sim->warnings()) warn(w);
        const std::size_t shown = sim->warnings().size();
        if (!sim->advance_to_end()) return stopped(sim->completed_steps(), sim->planned_steps());
        sim->finish();
        for (std::size_t i = shown; i < sim->warnings().size(); ++i) warn(sim->warnings()[i]);
        for (const Diagnostic& d : sim->context().diagnostics)
            if (d.level == Level::warning && d.source != heap_source)
                warn(rq.project + ": " + d.text);
        out.completed_steps = sim->completed_steps();
        out.planned_steps = sim->planned_steps();
        out.time_s = sim->time_s();
        out.wall_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        Series series = sim->series();
        series.version = rq.version;
        series.command_line = rq.command_line;
        RunFacts facts;
        facts.step_s = project.inputs.step_s;
        facts.steps_planned = sim->planned_steps();
        facts.steps_completed = sim->completed_steps();
        facts.duration_s = project.inputs.duration_s;
        facts.output_every_s = sim->every_steps() * project.inputs.step_s;
        facts.wall_time_s = out.wall_s;
        facts.revision = source_revision();
        if (rq.accuracy) {
            AccuracyOptions accuracy;
            accuracy.threshold = rq.threshold_percent / 100;
            accuracy.stop = rq.stop;
            try {
                const AccuracyReport report = estimate_accuracy(project, accuracy);
                out.accuracy_json = accuracy_json(report);
                out.accuracy_table = format_accuracy_table(report);
            } catch (const Error& e) {
                if (e.kind == ErrorKind::stopped)
                    return stopped(out.completed_steps, out.planned_steps);
                throw;
            }
            facts.accuracy_json = out.accuracy_json;
        }

        std::vector<std::string> written;
        if (files) {
            const bool size = rq.csv && rq.size_csv;
            if (size) written.push_back(base + ".size.csv");
            if (rq.netcdf) written.push_back(base + ".nc");
            if (qsim != nullptr) written.push_back(base + ".qsim");
            // A run that measures exposure keeps its metrics beside its summary.
            const bool exposure = rq.csv && rq.exposure_csv && series.exposure.present;
            const bool occupants =
                rq.csv && rq.occupants_csv && series.exposure.present && !series.occupants.empty();
            if (exposure) written.push_back(base + ".exposure.csv");
            if (occupants) written.push_back(base + ".occupants.csv");
            // A project with instruments: the model in their channels.
            const bool instruments = rq.csv && !series.instruments.empty();
            if (instruments) written.push_back(base + ".instruments.csv");
            written.push_back(base + ".run.json");
            if (rq.csv) written.push_back(base + ".summary.csv");
            facts.files = written;
            if (size) write_size_csv(series, staging.add(base + ".size.csv"));
            if (exposure) write_exposure_csv(series, staging.add(base + ".exposure.csv"));
            if (occupants) write_occupants_csv(series, staging.add(base + ".occupants.csv"));
            if (instruments) write_instruments_csv(series, staging.add(base + ".instruments.csv"));
            if (rq.netcdf) {
                const std::string at = staging.add_by_name(base + ".nc");
                try {
                    write_netcdf(series, at);
                } catch (const std::runtime_error& e) {
                    const std::string path = join(final_dir, base + ".nc");
                    throw FileError(path, EIO, replaced(e.what(), at, path));
                }
            }
            write_run_json(series, facts, staging.add(base + ".run.json"));
            if (rq.csv) write_summary_csv(series, staging.add(base + ".summary.csv"));
        }
        if (!rq.netcdf_path.empty()) {
            const std::string at = netcdf_file.add_by_name(netcdf_leaf);
            try {
                write_netcdf(series, at);
            } catch (const std::runtime_error& e) {
                throw FileError(rq.netcdf_path, EIO, replaced(e.what(), at, rq.netcdf_path));
            }
        }
        if (stop_set(rq.stop)) return stopped(out.completed_steps, out.planned_steps);
        // From here the files are put in place whatever comes: a stop now lets the run end.
        staging.set_stop_flag(nullptr);

        // The run log first, every byte of it synced: a log that fails leaves every output as
        // it was, and a failed output commit leaves a log that says how the run went.
        if (log.is_open() && (!log.finish() || !log.commit()))
            throw FileError(
                rq.log_path, log.error(),
                file_message(rq.log_path, "the run log cannot be written", log.error()));
        if (whole_directory) {
            if (!staging.commit_directory()) {
                if (staging.error() == EEXIST || staging.error() == ENOTEMPTY)
                    out.already_there = true;
                else
                    throw_staging(staging, final_dir);
            }
        } else if (files && !staging.commit_set(output_names(base))) {
            throw_staging(staging, final_dir);
        }
        if (!rq.netcdf_path.empty() && !netcdf_file.commit_file(netcdf_leaf))
            throw_staging(netcdf_file, netcdf_dir);
        for (const std::string& n : written) out.files.push_back(join(final_dir, n));
        out.series = std::move(series);
        return out;
    } catch (...) {
        keep_log();
        throw;
    }
}

} // namespace quon
