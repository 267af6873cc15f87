// Sweep directories: the directory claimed for one sweep and its plan written down, each case
// run through the library's run sequence into a directory renamed into place whole, and the
// cases merged into the sweep's own files, committed as one set.
#include "quon/dataset.h"
#include "quon/files.h"
#include "quon/run_outputs.h"
#include "quon/simulation.h"
#include "quon/sweep.h"
#include "quon/uncertainty.h"
#include "quon/version.h"
#include "src/research/output/columns.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <numeric>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;

namespace quon {

namespace {

constexpr const char* kSetupHeader = "quon sweep 1";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Bounds of what a sweep reads back: its own files, a case's outputs.
constexpr std::size_t kSweepFileLimit = std::size_t(256) << 20;

using output::printf_number;
using output::shortest;

std::string path_in(const std::string& dir, const std::string& name) {
    return (fs::path(dir) / name).string();
}

std::string read_file(const std::string& path, std::size_t limit = kSweepFileLimit) {
    try {
        return read_file_bounded(path, limit);
    } catch (const FileError& e) {
        throw std::runtime_error(e.what());
    }
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

std::string cases_csv(const SweepPlan& plan) {
    std::string text = "case";
    for (const std::string& k : plan.keys) text += "," + csv_field(k);
    text += "\n";
    for (std::size_t c = 0; c < plan.values.size(); ++c) {
        text += std::to_string(c);
        for (const std::string& v : plan.values[c]) text += "," + csv_field(v);
        text += "\n";
    }
    return text;
}

// FNV-1a over the plan's text: sweep.txt names the cases.csv it was made with, so that a
// cases.csv of another sweep is never read as this one's.
std::string digest(const std::string& text) {
    std::uint64_t h = 1469598103934665603ull;
    for (const char c : text) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return hex;
}

std::string setup_text(const SweepSetup& setup, const std::string& plan_text) {
    std::string text = std::string(kSetupHeader) + "\nbase=" + setup.base +
                       "\nevery_s=" + shortest(setup.every_s) +
                       "\nnetcdf=" + (setup.netcdf ? "1" : "0") +
                       "\ncases=" + std::to_string(setup.plan.values.size()) +
                       "\nplan=" + digest(plan_text) + "\nkeep=" + keep_text(setup.keep);
    if (!setup.sample.empty())
        text += "\nsample=" + setup.sample + "\nseed=" + std::to_string(setup.seed);
    for (const std::string& v : setup.vary) text += "\nvary=" + v;
    for (const std::string& c : setup.correlate) text += "\ncorrelate=" + c;
    return text + "\ncommand=" + setup.command + "\n";
}

std::string base_name(const SweepSetup& setup) {
    return fs::path(setup.base).stem().string();
}

std::string error_file(const std::string& dir, int index) {
    return path_in(dir, case_dir_name(index) + ".error");
}

// The message of a refusal as the user reads it: keyword refusals name their file and line.
std::string error_text(const Error& e, const std::string& base) {
    if (!e.file.empty() || e.kind == ErrorKind::unreadable) return e.what();
    return located(base, e.project_line, e.text);
}

// The --set texts of case `index`.
std::vector<std::string> case_sets(const SweepSetup& setup, int index) {
    std::vector<std::string> sets;
    for (std::size_t k = 0; k < setup.plan.keys.size(); ++k)
        sets.push_back(setup.plan.keys[k] + "=" + setup.plan.values.at(index)[k]);
    return sets;
}

// The number of strings in the "warnings" array of a run.json written by write_run_json.
int count_warnings(const std::string& json) {
    const std::string key = "\"warnings\": [";
    auto p = json.find(key);
    if (p == std::string::npos) return -1;
    int count = 0;
    bool in_string = false;
    for (p += key.size(); p < json.size(); ++p) {
        const char c = json[p];
        if (in_string) {
            if (c == '\\')
                ++p;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
            ++count;
        } else if (c == ']') {
            return count;
        }
    }
    return -1;
}

// The summary columns of a keyword run with at most one source.
std::vector<std::string> keyword_columns() {
    Series s;
    s.inflow_columns = true;
    return summary_columns(s);
}

bool parse_number(const std::string& text, double& x) {
    const char* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, x);
    return r.ec == std::errc() && r.ptr == end;
}

double number_or_nan(const std::string& text) {
    double x;
    return !text.empty() && parse_number(text, x) ? x : kNaN;
}

// The entries of dir that are no stopped writer's leftovers and no sweep's.
std::vector<std::string> foreign_entries(const std::string& dir) {
    std::vector<std::string> found;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return found;
    while (const dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != ".." && !is_staging_name(n)) found.push_back(n);
    }
    ::closedir(d);
    return found;
}

} // namespace

std::string case_dir_name(int index) {
    char name[32];
    std::snprintf(name, sizeof name, "case-%05d", index);
    return name;
}

bool case_done(const std::string& dir, int index) {
    struct stat st;
    // A directory, not a link to one: a case is what the sweep renamed into place.
    return ::lstat(path_in(dir, case_dir_name(index)).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void prepare_sweep(const std::string& dir, const SweepSetup& setup) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir, ec))
        throw FileError(
            dir, ec ? ec.value() : ENOTDIR,
            file_message(dir, "the sweep directory cannot be made", ec ? ec.value() : ENOTDIR));
    const std::string setup_path = path_in(dir, "sweep.txt");
    const std::string plan_text = cases_csv(setup.plan);
    const auto same_sweep = [&]() {
        SweepSetup old;
        try {
            old = read_sweep(dir);
        } catch (const std::exception& e) {
            throw SweepError(dir + " holds a sweep.txt that this quon cannot read (" + e.what() +
                             "); give another --out");
        }
        if (old.base != setup.base || shortest(old.every_s) != shortest(setup.every_s) ||
            old.netcdf != setup.netcdf || old.plan.keys != setup.plan.keys ||
            old.plan.values != setup.plan.values || keep_text(old.keep) != keep_text(setup.keep))
            throw SweepError(dir + " holds another sweep (its sweep.txt and cases.csv differ from "
                                   "this command's); give another --out or remove it");
    };
    struct stat st;
    bool claimed = false;
    if (::lstat(setup_path.c_str(), &st) != 0) {
        // Only a directory that holds nothing of anyone's becomes a sweep's: a folder of other
        // files is never written into.
        const std::vector<std::string> foreign = foreign_entries(dir);
        if (!foreign.empty())
            throw SweepError(dir + " is not empty and holds no sweep (no sweep.txt; it holds " +
                             foreign.front() + (foreign.size() > 1 ? " and more" : "") +
                             "); give a new or empty directory as --out");
        // One step: of two sweeps started at once into one directory, one makes sweep.txt.
        claimed = create_file_whole(setup_path, setup_text(setup, plan_text));
    }
    if (!claimed) {
        if (::lstat(setup_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            throw SweepError(setup_path + " is not a sweep's file; give another --out");
        // cases.csv may still be missing: its maker may have been stopped, or still writing.
        if (::lstat(path_in(dir, "cases.csv").c_str(), &st) == 0) {
            same_sweep();
        } else {
            const std::string text = read_file(setup_path);
            if (text.find("\nplan=" + digest(plan_text) + "\n") == std::string::npos)
                throw SweepError(dir + " holds another sweep (its sweep.txt differs from this "
                                       "command's); give another --out or remove it");
        }
    }
    if (::lstat(path_in(dir, "cases.csv").c_str(), &st) != 0)
        write_file_whole(path_in(dir, "cases.csv"), plan_text);
    // What stopped runs left: staging directories and locks no live writer holds, on any host.
    remove_stale(dir);
}

SweepSetup read_sweep(const std::string& dir) {
    const std::vector<std::string> lines = lines_of(read_file(path_in(dir, "sweep.txt")));
    if (lines.empty() || lines[0] != kSetupHeader)
        throw std::runtime_error(path_in(dir, "sweep.txt") + ": not a sweep of this quon");
    SweepSetup setup;
    std::string plan_digest;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto eq = lines[i].find('=');
        if (eq == std::string::npos) continue;
        const std::string key = lines[i].substr(0, eq), value = lines[i].substr(eq + 1);
        if (key == "base") setup.base = value;
        if (key == "every_s" && !parse_number(value, setup.every_s))
            throw std::runtime_error(path_in(dir, "sweep.txt") + ": every_s is not a number");
        if (key == "netcdf") setup.netcdf = value == "1";
        if (key == "plan") plan_digest = value;
        if (key == "command") setup.command = value;
        if (key == "sample") setup.sample = value;
        if (key == "seed") setup.seed = std::strtoull(value.c_str(), nullptr, 10);
        if (key == "vary") setup.vary.push_back(value);
        if (key == "correlate") setup.correlate.push_back(value);
        if (key == "keep") {
            try {
                setup.keep = parse_keep(value);
            } catch (const SweepError& e) {
                throw std::runtime_error(path_in(dir, "sweep.txt") + ": " + e.what());
            }
        }
    }
    const std::string plan_text = read_file(path_in(dir, "cases.csv"));
    if (!plan_digest.empty() && digest(plan_text) != plan_digest)
        throw std::runtime_error(path_in(dir, "cases.csv") +
                                 ": not the plan sweep.txt was made with");
    const std::vector<std::string> rows = lines_of(plan_text);
    if (rows.empty()) throw std::runtime_error(path_in(dir, "cases.csv") + ": empty");
    std::vector<std::string> header = split_csv_line(rows[0]);
    setup.plan.keys.assign(header.begin() + 1, header.end());
    for (std::size_t r = 1; r < rows.size(); ++r) {
        std::vector<std::string> f = split_csv_line(rows[r]);
        if (f.size() != header.size() || f[0] != std::to_string(r - 1))
            throw std::runtime_error(path_in(dir, "cases.csv") + ": row " + std::to_string(r + 1) +
                                     " is not case " + std::to_string(r - 1));
        setup.plan.values.emplace_back(f.begin() + 1, f.end());
    }
    return setup;
}

CaseOutcome run_sweep_case(const std::string& dir, const SweepSetup& setup, int index,
                           const std::atomic<bool>* stop) {
    if (case_done(dir, index)) return CaseOutcome::already_done;
    const std::string name = case_dir_name(index);
    std::error_code ec;

    const auto give_up = [&](CaseOutcome outcome, const std::string& text) {
        // Another process may have completed the case meanwhile (a restart beside a job of a
        // killed engine): its directory wins over this error, whichever comes last.
        if (case_done(dir, index)) return CaseOutcome::already_done;
        try {
            write_file_whole(error_file(dir, index),
                             std::string(outcome == CaseOutcome::refused ? "refused" : "failed") +
                                 "\n" + text + "\n");
        } catch (const std::exception&) {
        }
        if (case_done(dir, index)) {
            fs::remove(error_file(dir, index), ec);
            return CaseOutcome::already_done;
        }
        return outcome;
    };

    RunRequest request;
    request.project = setup.base;
    request.sets = case_sets(setup, index);
    request.every_s = setup.every_s;
    request.netcdf = setup.netcdf;
    request.size_csv = setup.keep.size;
    request.exposure_csv = setup.keep.exposure;
    request.occupants_csv = setup.keep.occupants;
    request.run_log = setup.keep.log;
    request.out_dir = dir;
    request.directory = name;
    request.remove_stale = false; // prepare_sweep cleared the directory: not once per case
    request.version = setup.version;
    request.stop = stop;
    // The quon run that gives the same case on its own.
    request.command_line = "quon run " + shell_word(setup.base);
    if (setup.every_s > 0) request.command_line += " --every " + shortest(setup.every_s);
    if (setup.netcdf) request.command_line += " --format csv,netcdf";
    for (const std::string& set : request.sets) request.command_line += " --set " + shell_word(set);

    RunOutcome outcome;
    try {
        outcome = run_to_outputs(request);
    } catch (const Error& e) {
        return give_up(e.kind == ErrorKind::unreadable ? CaseOutcome::failed : CaseOutcome::refused,
                       error_text(e, setup.base));
    } catch (const std::exception& e) {
        return give_up(CaseOutcome::failed, e.what());
    }
    if (outcome.stopped) return CaseOutcome::stopped;
    if (outcome.already_there) return CaseOutcome::already_done;
    fs::remove(error_file(dir, index), ec);
    return CaseOutcome::done;
}

std::vector<CaseOutcome> run_sweep_local(const std::string& dir, const SweepSetup& setup, int jobs,
                                         const std::atomic<bool>* stop) {
    const int cases = static_cast<int>(setup.plan.values.size());
    std::vector<CaseOutcome> outcomes(cases, CaseOutcome::stopped);
    std::atomic<int> next{0};
    const auto work = [&]() {
        for (;;) {
            if (stop != nullptr && stop->load()) return;
            const int c = next.fetch_add(1);
            if (c >= cases) return;
            outcomes[c] = run_sweep_case(dir, setup, c, stop);
        }
    };
    jobs = std::max(1, std::min(jobs, cases));
    std::vector<std::thread> threads;
    for (int j = 1; j < jobs; ++j) threads.emplace_back(work);
    work();
    for (std::thread& t : threads) t.join();
    return outcomes;
}

// ---- collect ------------------------------------------------------------------------------

namespace {

struct CaseFiles {
    std::string status = "missing"; // done, refused, failed, missing
    std::string error;
    std::vector<std::string> header;            // of BASE.summary.csv
    std::vector<std::vector<std::string>> rows; // its fields
    int warnings = -1;
    std::vector<std::string> diameters; // BASE.size.csv's first output time
    ExposureResults exposure;           // BASE.exposure.csv, where the case kept one
    std::string zone; // a run of zones: the zone of its rows kept (the building's)
};

// A file of a case that is whole: every line ended, as its writer ends them.
std::vector<std::string> whole_lines(const std::string& path) {
    const std::string text = read_file(path);
    if (text.empty() || text.back() != '\n')
        throw std::runtime_error(path + " is cut short (its last line has no end)");
    return lines_of(text);
}

// One case's files as collect needs them; a done case whose files do not read, or are not
// whole, is "failed".
CaseFiles read_case(const std::string& dir, int index, const std::string& base,
                    const SweepKeep& keep) {
    CaseFiles f;
    const std::string cdir = path_in(dir, case_dir_name(index));
    if (!case_done(dir, index)) {
        const std::string err = error_file(dir, index);
        struct stat st;
        if (::lstat(err.c_str(), &st) != 0) return f;
        std::vector<std::string> lines;
        try {
            lines = lines_of(read_file(err, 1 << 20));
        } catch (const std::exception& e) {
            lines = {"failed", e.what()};
        }
        f.status = lines.empty() ? "failed" : lines[0];
        if (f.status != "refused" && f.status != "failed") f.status = "failed";
        for (std::size_t i = 1; i < lines.size(); ++i)
            f.error += (f.error.empty() ? "" : " ") + lines[i];
        return f;
    }
    try {
        const std::vector<std::string> lines = whole_lines(path_in(cdir, base + ".summary.csv"));
        if (lines.size() < 2) throw std::runtime_error("the summary has no rows");
        f.header = split_csv_line(lines[0]);
        for (std::size_t i = 1; i < lines.size(); ++i) {
            f.rows.push_back(split_csv_line(lines[i]));
            if (f.rows.back().size() != f.header.size())
                throw std::runtime_error(base + ".summary.csv: row " + std::to_string(i + 1) +
                                         " has not the header's columns");
        }
        f.warnings = count_warnings(read_file(path_in(cdir, base + ".run.json")));
        if (f.warnings < 0) throw std::runtime_error(base + ".run.json is not whole");
        // A run of zones writes a row per zone and time, the building's last: the case's series
        // is the building's (or its one zone's), as its last row is.
        if (f.header.size() > 1 && f.header[1] == "zone") {
            f.zone = f.rows.back()[1];
            std::vector<std::vector<std::string>> kept;
            for (std::vector<std::string>& row : f.rows)
                if (row[1] == f.zone) kept.push_back(std::move(row));
            f.rows = std::move(kept);
        }
        // The distribution: every output time of the summary, each with the same bins.
        if (keep.size) {
            const std::vector<std::string> size = whole_lines(path_in(cdir, base + ".size.csv"));
            const std::size_t at = f.zone.empty() ? 0 : 1; // the zone column shifts the rest
            std::vector<std::string> times;
            std::size_t bins = 0, lines = 0;
            for (std::size_t i = 1; i < size.size(); ++i) {
                const std::vector<std::string> v = split_csv_line(size[i]);
                if (v.size() < 5 + at)
                    throw std::runtime_error(base + ".size.csv: line " + std::to_string(i + 1) +
                                             " is not whole");
                if (at == 1 && v[1] != f.zone) continue;
                ++lines;
                if (times.empty() || v[0] != times.back()) times.push_back(v[0]);
                if (times.size() == 1) f.diameters.push_back(v[2 + at]);
                bins = times.size() == 1 ? f.diameters.size() : bins;
            }
            if (times.size() != f.rows.size() || lines != times.size() * bins)
                throw std::runtime_error(base + ".size.csv holds " + std::to_string(lines) +
                                         " lines" + (f.zone.empty() ? "" : " of " + f.zone) +
                                         ", not " + std::to_string(f.rows.size()) +
                                         " output times of " + std::to_string(bins) + " bins");
        }
        // The exposure metrics of a case that measured them.
        const std::string exposure = path_in(cdir, base + ".exposure.csv");
        struct stat st;
        if (keep.exposure && ::lstat(exposure.c_str(), &st) == 0) {
            whole_lines(exposure);
            try {
                f.exposure = read_exposure_csv(read_file(exposure));
            } catch (const std::runtime_error& e) {
                throw std::runtime_error(base + ".exposure.csv: " + e.what());
            }
        }
        f.status = "done";
    } catch (const std::exception& e) {
        f = CaseFiles();
        f.status = "failed";
        f.error = cdir + ": " + e.what();
    }
    return f;
}

// sweep.nc from the case directories: the columns of the first done case (a sweep with none
// has the keyword run's), each case's rows over them, and the distributions of a shared grid.
void write_sweep_netcdf(const std::string& dir, const SweepSetup& setup,
                        const std::vector<CaseFiles>& cases, const std::string& base,
                        bool with_bins, const MergedStatistics* statistics,
                        const std::string& path) {
    const CaseFiles* first = nullptr;
    for (const CaseFiles& c : cases)
        if (first == nullptr && c.status == "done") first = &c;
    MergedSweep m;
    m.version = setup.version;
    m.base = setup.base;
    m.keys = setup.plan.keys;
    m.values = setup.plan.values;
    m.columns = first != nullptr ? first->header : keyword_columns();
    // The zone of a run of zones is the building's in every row kept: no variable of numbers.
    m.columns.erase(std::remove(m.columns.begin(), m.columns.end(), "zone"), m.columns.end());
    if (with_bins && first != nullptr)
        for (const std::string& s : first->diameters) m.diameter_um.push_back(number_or_nan(s));
    const std::size_t bins = m.diameter_um.size();
    for (std::size_t c = 0; c < cases.size(); ++c) {
        MergedCase mc;
        mc.status = cases[c].status;
        std::vector<std::string> warnings;
        if (cases[c].status == "done" &&
            output::read_json_strings(
                read_file(
                    path_in(path_in(dir, case_dir_name(static_cast<int>(c))), base + ".run.json")),
                "warnings", warnings))
            for (std::size_t i = 0; i < warnings.size(); ++i)
                mc.warnings += (i ? "\n" : "") + warnings[i];
        std::map<std::string, std::size_t> index;
        for (std::size_t h = 0; h < cases[c].header.size(); ++h) index[cases[c].header[h]] = h;
        for (const std::vector<std::string>& fields : cases[c].rows) {
            std::vector<double> row;
            for (const std::string& h : m.columns) {
                const auto i = index.find(h);
                row.push_back(i != index.end() && i->second < fields.size()
                                  ? number_or_nan(fields[i->second])
                                  : kNaN);
            }
            mc.rows.push_back(std::move(row));
        }
        if (bins > 0 && cases[c].status == "done") {
            std::ifstream size(
                path_in(path_in(dir, case_dir_name(static_cast<int>(c))), base + ".size.csv"));
            std::string line;
            std::getline(size, line);
            const std::size_t at = cases[c].zone.empty() ? 0 : 1;
            while (std::getline(size, line)) {
                const std::vector<std::string> v = split_csv_line(line);
                if (v.size() < 5 + at) break;
                if (at == 1 && v[1] != cases[c].zone) continue;
                mc.number_cm3.push_back(number_or_nan(v[3 + at]));
                mc.dn_dlog10dp_cm3.push_back(number_or_nan(v[4 + at]));
            }
        }
        mc.exposure = cases[c].exposure;
        m.cases.push_back(std::move(mc));
    }
    if (statistics != nullptr) {
        m.sampled = true;
        m.statistics = *statistics;
    }
    write_netcdf(describe_sweep(m), path);
}

// The exposure columns of every done case, in the order they first come (a sweep of the
// rolling window names its metric after each window): values[case][column], NaN where a case
// has none.
struct ExposureTable {
    std::vector<std::string> names, units;
    std::vector<std::vector<double>> values;
};

ExposureTable exposure_table(const std::vector<CaseFiles>& cases) {
    ExposureTable t;
    std::map<std::string, std::size_t> column;
    std::vector<std::vector<ExposureColumn>> each(cases.size());
    for (std::size_t c = 0; c < cases.size(); ++c) {
        if (cases[c].status != "done") continue;
        each[c] = exposure_columns(cases[c].exposure);
        for (const ExposureColumn& m : each[c])
            if (column.emplace(m.name, t.names.size()).second) {
                t.names.push_back(m.name);
                t.units.push_back(m.unit);
            }
    }
    t.values.assign(cases.size(), std::vector<double>(t.names.size(), kNaN));
    for (std::size_t c = 0; c < cases.size(); ++c)
        for (const ExposureColumn& m : each[c]) t.values[c][column[m.name]] = m.value;
    return t;
}

// The unit of a summary column, as the CSV files write it, from the suffix every one carries.
std::string summary_unit(const std::string& column) {
    const auto ends = [&](const char* suffix) {
        const std::size_t n = std::strlen(suffix);
        return column.size() >= n && column.compare(column.size() - n, n, suffix) == 0;
    };
    if (ends("number_cm3")) return "#/cm3";
    if (ends("um3_cm3")) return "um3/cm3";
    if (ends("um2_cm3")) return "um2/cm3";
    if (ends("ug_m3")) return "ug/m3";
    if (ends("_um")) return "um";
    if (ends("_s")) return "s";
    return "";
}

constexpr double kPercents[] = {5, 25, 50, 75, 95};

// The statistics of a Monte Carlo sample over the done cases: every metric's percentiles and
// each numeric input's rank correlations with it (the partial ones over every numeric input).
MergedStatistics sample_statistics(const SweepSetup& setup, const std::vector<CaseFiles>& cases,
                                   const std::vector<std::string>& summary_header,
                                   const ExposureTable& exposure) {
    MergedStatistics st;
    st.percents.assign(std::begin(kPercents), std::end(kPercents));
    std::vector<std::vector<double>> columns; // metric x case (NaN: none)
    const std::size_t n = cases.size();
    for (const std::string& h : summary_header) {
        if (h == "time_s" || h == "zone") continue;
        std::vector<double> v(n, kNaN);
        for (std::size_t c = 0; c < n; ++c) {
            if (cases[c].status != "done" || cases[c].rows.empty()) continue;
            const auto at = std::find(cases[c].header.begin(), cases[c].header.end(), h);
            const std::size_t i = static_cast<std::size_t>(at - cases[c].header.begin());
            if (at != cases[c].header.end() && i < cases[c].rows.back().size())
                v[c] = number_or_nan(cases[c].rows.back()[i]);
        }
        st.metrics.push_back(h);
        st.units.push_back(summary_unit(h));
        columns.push_back(std::move(v));
    }
    for (std::size_t e = 0; e < exposure.names.size(); ++e) {
        std::vector<double> v(n, kNaN);
        for (std::size_t c = 0; c < n; ++c) v[c] = exposure.values[c][e];
        st.metrics.push_back(exposure.names[e]);
        st.units.push_back(exposure.units[e]);
        columns.push_back(std::move(v));
    }

    // The inputs: the varied keys whose every value in the done cases is a number.
    std::vector<std::vector<double>> inputs;
    for (std::size_t k = 0; k < setup.plan.keys.size(); ++k) {
        std::vector<double> v(n, kNaN);
        bool numbers = true;
        for (std::size_t c = 0; c < n && numbers; ++c) {
            v[c] = number_or_nan(setup.plan.values[c][k]);
            numbers = cases[c].status != "done" || std::isfinite(v[c]);
        }
        if (!numbers) continue;
        st.inputs.push_back(setup.plan.keys[k]);
        inputs.push_back(std::move(v));
    }

    for (const std::vector<double>& v : columns) {
        std::vector<std::size_t> with; // the cases with a value
        for (std::size_t c = 0; c < n; ++c)
            if (cases[c].status == "done" && std::isfinite(v[c])) with.push_back(c);
        std::vector<double> sorted;
        for (const std::size_t c : with) sorted.push_back(v[c]);
        std::sort(sorted.begin(), sorted.end());
        st.cases.push_back(static_cast<int>(sorted.size()));
        for (const double p : kPercents) {
            const PercentileEstimate e = estimate_percentile(sorted, p);
            st.value.push_back(e.value);
            st.low.push_back(e.low);
            st.high.push_back(e.high);
        }
        std::vector<std::vector<double>> x(inputs.size());
        std::vector<double> y;
        for (const std::size_t c : with) {
            y.push_back(v[c]);
            for (std::size_t k = 0; k < inputs.size(); ++k) x[k].push_back(inputs[k][c]);
        }
        const std::vector<double> partial = partial_rank_correlations(x, y);
        for (std::size_t k = 0; k < inputs.size(); ++k) {
            st.spearman.push_back(spearman(x[k], y));
            st.partial.push_back(partial[k]);
        }
    }
    return st;
}

// sweep-percentiles.csv: a line per metric and percentile.
std::string percentiles_csv(const MergedStatistics& st) {
    std::string t = "metric,unit,cases,percent,value,low_95,high_95\n";
    const std::size_t p = st.percents.size();
    for (std::size_t m = 0; m < st.metrics.size(); ++m)
        for (std::size_t i = 0; i < p; ++i) {
            const auto number = [](double x) { return std::isfinite(x) ? shortest(x) : ""; };
            t += csv_field(st.metrics[m]) + "," + csv_field(st.units[m]) + "," +
                 std::to_string(st.cases[m]) + "," + shortest(st.percents[i]) + "," +
                 number(st.value[m * p + i]) + "," + number(st.low[m * p + i]) + "," +
                 number(st.high[m * p + i]) + "\n";
        }
    return t;
}

// sweep-sensitivity.csv: a line per metric and input, the inputs of each metric ranked by the size
// of their partial rank correlation with it when the sample imposed correlations, else of
// Spearman's.
std::string ranking_csv(const MergedStatistics& st, bool correlated) {
    std::string t = "metric,input,spearman,partial_spearman,rank\n";
    const std::size_t k = st.inputs.size();
    for (std::size_t m = 0; m < st.metrics.size(); ++m) {
        std::vector<std::size_t> order(k);
        std::iota(order.begin(), order.end(), 0);
        const auto size = [&](std::size_t i) {
            const double r = correlated ? st.partial[m * k + i] : st.spearman[m * k + i];
            return std::isfinite(r) ? std::fabs(r) : -1.0;
        };
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return size(a) > size(b); });
        std::vector<int> rank(k, 0);
        for (std::size_t r = 0; r < k; ++r)
            rank[order[r]] = size(order[r]) >= 0 ? static_cast<int>(r) + 1 : 0;
        for (std::size_t i = 0; i < k; ++i) {
            const auto number = [](double x) { return std::isfinite(x) ? shortest(x) : ""; };
            t += csv_field(st.metrics[m]) + "," + csv_field(st.inputs[i]) + "," +
                 number(st.spearman[m * k + i]) + "," + number(st.partial[m * k + i]) + "," +
                 (rank[i] > 0 ? std::to_string(rank[i]) : std::string()) + "\n";
        }
    }
    return t;
}

} // namespace

CollectResult collect_sweep(const std::string& dir, const std::string& version,
                            const std::atomic<bool>* stop) {
    SweepSetup setup = read_sweep(dir);
    setup.version = version;
    const std::string base = base_name(setup);
    const int n = static_cast<int>(setup.plan.values.size());
    std::vector<CaseFiles> cases;
    cases.reserve(n);
    CollectResult result;
    result.cases = n;
    result.command = setup.command;
    result.sizes_kept = setup.keep.size;
    const auto stopped = [&]() {
        result.stopped = stop != nullptr && stop->load();
        return result.stopped;
    };
    const CaseFiles* first = nullptr;
    for (int c = 0; c < n; ++c) {
        if (stopped()) return result;
        cases.push_back(read_case(dir, c, base, setup.keep));
    }
    bool same_grid = true;
    for (const CaseFiles& c : cases) {
        if (c.status != "missing") ++result.run;
        if (c.status != "done") continue;
        ++result.done;
        if (first == nullptr) first = &c;
        same_grid = same_grid && c.diameters == first->diameters && !c.diameters.empty();
    }

    std::string status = "case,status,error\n";
    for (int c = 0; c < n; ++c)
        status +=
            std::to_string(c) + "," + cases[c].status + "," + csv_field(cases[c].error) + "\n";

    // The header of the first done case; a sweep with none has the keyword run's columns.
    const std::vector<std::string> header = first != nullptr ? first->header : keyword_columns();
    const ExposureTable exposure = exposure_table(cases);
    std::string summary = "case";
    for (const std::string& k : setup.plan.keys) summary += "," + csv_field(k);
    for (const std::string& h : header) summary += "," + csv_field(h);
    for (const std::string& e : exposure.names) summary += "," + csv_field(e);
    summary += ",status,warnings\n";
    for (int c = 0; c < n; ++c) {
        summary += std::to_string(c);
        for (const std::string& v : setup.plan.values[c]) summary += "," + csv_field(v);
        std::map<std::string, std::size_t> index;
        for (std::size_t h = 0; h < cases[c].header.size(); ++h) index[cases[c].header[h]] = h;
        for (const std::string& h : header) {
            summary += ",";
            const auto i = index.find(h);
            if (i != index.end() && !cases[c].rows.empty() &&
                i->second < cases[c].rows.back().size())
                summary += csv_field(cases[c].rows.back()[i->second]);
        }
        for (const double v : exposure.values[c]) {
            summary += ",";
            if (std::isfinite(v)) summary += shortest(v);
        }
        summary += "," + cases[c].status + ",";
        if (cases[c].warnings >= 0) summary += std::to_string(cases[c].warnings);
        summary += "\n";
    }

    // What stopped writers left anywhere in the sweep (jobs of an engine killed with their
    // node), then the three files of one collect: a reader, a kill or a second collect at any
    // instant sees all three of this one or all three of the one before.
    remove_stale(dir);
    Staging staging;
    if (!staging.create(dir, "sweep")) {
        const std::string path = staging.failed_path();
        throw std::runtime_error(file_message(path, "cannot be written", staging.error()));
    }
    staging.set_stop_flag(stop);
    staging.add("cases-status.csv") << status;
    // A Monte Carlo sample's percentiles and the ranking of its inputs.
    const bool sampled = setup.sample.rfind("monte-carlo:", 0) == 0;
    MergedStatistics statistics;
    if (sampled) {
        statistics = sample_statistics(setup, cases, header, exposure);
        staging.add("sweep-percentiles.csv") << percentiles_csv(statistics);
        staging.add("sweep-sensitivity.csv") << ranking_csv(statistics, !setup.correlate.empty());
        result.percentiles_written = true;
    }
    // Without the netCDF writer the merge is the two CSV files.
    const bool netcdf = netcdf_available();
    if (netcdf) {
        const std::string at = staging.add_by_name("sweep.nc");
        try {
            write_sweep_netcdf(dir, setup, cases, base, same_grid, sampled ? &statistics : nullptr,
                               at);
        } catch (const std::runtime_error& e) {
            // Said as the file it stands for, not the staging name nobody sees.
            std::string text = e.what();
            const std::string final_path = path_in(dir, "sweep.nc");
            for (std::size_t p = text.find(at); p != std::string::npos; p = text.find(at))
                text.replace(p, at.size(), final_path);
            throw std::runtime_error(text);
        }
        result.netcdf_written = true;
        result.distribution_written = same_grid && first != nullptr;
    }
    staging.add("sweep-summary.csv") << summary;
    if (stopped()) return result;
    staging.set_stop_flag(nullptr); // committed whatever comes now
    const std::vector<std::string> names = {"cases-status.csv", "sweep-percentiles.csv",
                                            "sweep-sensitivity.csv", "sweep.nc",
                                            "sweep-summary.csv"};
    if (!staging.commit_set(names)) {
        const std::string inside = staging.path() + "/";
        std::string path = staging.failed_path();
        if (path.rfind(inside, 0) == 0) path = path_in(dir, path.substr(inside.size()));
        throw std::runtime_error(file_message(path, "cannot be written", staging.error()));
    }
    return result;
}

// ---- accuracy sample -----------------------------------------------------------------------

std::vector<int> accuracy_sample(int cases, int k) {
    std::vector<int> sample;
    if (cases <= 0 || k <= 0) return sample;
    if (k >= cases) {
        for (int c = 0; c < cases; ++c) sample.push_back(c);
        return sample;
    }
    for (int j = 0; j < k; ++j) {
        const long long num = static_cast<long long>(j) * (cases - 1);
        sample.push_back(k == 1 ? 0 : static_cast<int>((2 * num + (k - 1)) / (2 * (k - 1))));
    }
    return sample;
}

namespace {

// Empty where a value does not exist, as in the summary files.
std::string csv_number(double x) {
    return std::isfinite(x) ? shortest(x) : std::string();
}

std::string accuracy_csv(const SweepSetup& setup, const SweepAccuracy& a) {
    std::string text = "case";
    for (const std::string& k : setup.plan.keys) text += "," + csv_field(k);
    text += ",quantity,unit,value,negligible,grid_error_percent,step_error_percent,grid_order,"
            "step_order,grid_order_assumed,step_order_assumed,flagged\n";
    for (std::size_t i = 0; i < a.reports.size(); ++i) {
        const int c = a.estimated[i];
        std::string lead = std::to_string(c);
        for (const std::string& v : setup.plan.values.at(c)) lead += "," + csv_field(v);
        for (const AccuracyRow& r : a.reports[i].rows) {
            text += lead + "," + csv_field(r.quantity) + "," + csv_field(r.unit) + "," +
                    csv_number(r.value) + "," + (r.negligible ? "true" : "false");
            if (r.negligible) {
                text += ",,,,,,,false\n";
                continue;
            }
            text += "," + csv_number(100 * r.grid_error) + "," + csv_number(100 * r.step_error) +
                    "," + csv_number(r.grid_order) + "," + csv_number(r.step_order) + "," +
                    (r.grid_order_assumed ? "true" : "false") + "," +
                    (r.step_order_assumed ? "true" : "false") + "," +
                    (r.flagged ? "true" : "false") + "\n";
        }
    }
    return text;
}

std::string case_label(const SweepSetup& setup, int c) {
    std::string t = case_dir_name(c) + " (";
    for (std::size_t k = 0; k < setup.plan.keys.size(); ++k)
        t += (k ? ", " : "") + setup.plan.keys[k] + "=" + setup.plan.values.at(c)[k];
    return t + ")";
}

std::string accuracy_text(const SweepSetup& setup, const SweepAccuracy& a) {
    std::string t = a.reports.empty() ? std::string() : format_accuracy_table(a.worst) + "\n";
    t += "Cases checked:\n";
    for (std::size_t i = 0; i < a.reports.size(); ++i) {
        const AccuracyReport& r = a.reports[i];
        const AccuracyRecommendation& rec = r.recommendation;
        const auto flagged = std::count_if(r.rows.begin(), r.rows.end(),
                                           [](const AccuracyRow& x) { return x.flagged; });
        t += "  " + case_label(setup, a.estimated[i]) + ": ";
        if (!rec.needed) {
            t += "within the threshold\n";
            continue;
        }
        t += std::to_string(flagged) + " flagged; recommended volume ratio " +
             printf_number("%.9g", rec.volume_ratio) + " with " + std::to_string(rec.bins) +
             " bins, step " + printf_number("%.9g", rec.step_s) + " s (" +
             std::to_string(rec.steps) + " steps): expected " +
             printf_number("%.3g", rec.estimated_wall_s) + " s";
        if (!rec.feasible) t += " for every quantity but " + rec.beyond_reach;
        t += "\n";
    }
    for (const std::string& refused : a.refused) t += "  " + refused + "\n";
    return t;
}

} // namespace

SweepAccuracy check_sweep_accuracy(const std::string& dir, const SweepSetup& setup, int k,
                                   const AccuracyOptions& options, int jobs) {
    SweepAccuracy a;
    a.cases = accuracy_sample(static_cast<int>(setup.plan.values.size()), k);
    const int n = static_cast<int>(a.cases.size());
    std::vector<AccuracyReport> reports(n);
    std::vector<std::string> refused(n);
    std::atomic<int> next{0};
    const auto work = [&]() {
        for (;;) {
            if (options.stop != nullptr && options.stop->load()) return;
            const int i = next.fetch_add(1);
            if (i >= n) return;
            const int c = a.cases[i];
            try {
                const Project project = load_project(setup.base, case_sets(setup, c));
                reports[i] = estimate_accuracy(project, options);
                reports[i].project = case_dir_name(c);
            } catch (const Error& e) {
                if (e.kind == ErrorKind::stopped) return; // only options.stop ends a run early
                refused[i] = case_label(setup, c) + ": not estimated: " + error_text(e, setup.base);
            } catch (const std::exception& e) {
                refused[i] = case_label(setup, c) + ": not estimated: " + e.what();
            }
        }
    };
    jobs = std::max(1, std::min(jobs, n));
    std::vector<std::thread> threads;
    for (int j = 1; j < jobs; ++j) threads.emplace_back(work);
    work();
    for (std::thread& t : threads) t.join();
    if (options.stop != nullptr && options.stop->load())
        throw Error(ErrorKind::stopped, "the accuracy sample was stopped");

    for (int i = 0; i < n; ++i) {
        if (!refused[i].empty()) {
            a.refused.push_back(refused[i]);
        } else {
            a.estimated.push_back(a.cases[i]);
            a.reports.push_back(std::move(reports[i]));
        }
    }
    a.worst = worst_of(a.reports);
    a.worst.project = std::to_string(a.reports.size()) + " of " +
                      std::to_string(setup.plan.values.size()) + " cases";
    a.text = accuracy_text(setup, a);
    remove_stale(dir, "accuracy");
    Staging staging;
    if (!staging.create(dir, "accuracy"))
        throw std::runtime_error(
            file_message(staging.failed_path(), "cannot be written", staging.error()));
    staging.add("accuracy.csv") << accuracy_csv(setup, a);
    staging.add("accuracy.txt") << a.text;
    if (!staging.commit_set({"accuracy.csv", "accuracy.txt"}))
        throw std::runtime_error(
            file_message(path_in(dir, "accuracy.csv"), "cannot be written", staging.error()));
    return a;
}

} // namespace quon
