// Sweep directories: the directory claimed for one sweep and its plan written down, each case
// run through the library's run sequence into a directory renamed into place whole, and the
// cases merged into the sweep's own files, committed as one set.
#include "quon/dataset.h"
#include "quon/files.h"
#include "quon/run_outputs.h"
#include "quon/simulation.h"
#include "quon/sweep.h"
#include "src/output/columns.h"
#include "src/revision.h"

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
    return std::string(kSetupHeader) + "\nbase=" + setup.base +
           "\nevery_s=" + shortest(setup.every_s) + "\nnetcdf=" + (setup.netcdf ? "1" : "0") +
           "\ncases=" + std::to_string(setup.plan.values.size()) + "\nplan=" + digest(plan_text) +
           "\ncommand=" + setup.command + "\n";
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
            old.plan.values != setup.plan.values)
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
CaseFiles read_case(const std::string& dir, int index, const std::string& base) {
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
        // The distribution: every output time of the summary, each with the same bins.
        const std::vector<std::string> size = whole_lines(path_in(cdir, base + ".size.csv"));
        std::vector<std::string> times;
        std::size_t bins = 0;
        for (std::size_t i = 1; i < size.size(); ++i) {
            const std::vector<std::string> v = split_csv_line(size[i]);
            if (v.size() < 5)
                throw std::runtime_error(base + ".size.csv: line " + std::to_string(i + 1) +
                                         " is not whole");
            if (times.empty() || v[0] != times.back()) times.push_back(v[0]);
            if (times.size() == 1) f.diameters.push_back(v[2]);
            bins = times.size() == 1 ? f.diameters.size() : bins;
        }
        if (times.size() != f.rows.size() || size.size() - 1 != times.size() * bins)
            throw std::runtime_error(base + ".size.csv holds " + std::to_string(size.size() - 1) +
                                     " lines, not " + std::to_string(f.rows.size()) +
                                     " output times of " + std::to_string(bins) + " bins");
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
                        bool with_bins, const std::string& path) {
    const CaseFiles* first = nullptr;
    for (const CaseFiles& c : cases)
        if (first == nullptr && c.status == "done") first = &c;
    MergedSweep m;
    m.version = setup.version;
    m.base = setup.base;
    m.keys = setup.plan.keys;
    m.values = setup.plan.values;
    m.columns = first != nullptr ? first->header : keyword_columns();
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
            while (std::getline(size, line)) {
                const std::vector<std::string> v = split_csv_line(line);
                if (v.size() < 5) break;
                mc.number_cm3.push_back(number_or_nan(v[3]));
                mc.dn_dlog10dp_cm3.push_back(number_or_nan(v[4]));
            }
        }
        m.cases.push_back(std::move(mc));
    }
    write_netcdf(describe_sweep(m), path);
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
    const auto stopped = [&]() {
        result.stopped = stop != nullptr && stop->load();
        return result.stopped;
    };
    const CaseFiles* first = nullptr;
    for (int c = 0; c < n; ++c) {
        if (stopped()) return result;
        cases.push_back(read_case(dir, c, base));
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
    std::string summary = "case";
    for (const std::string& k : setup.plan.keys) summary += "," + csv_field(k);
    for (const std::string& h : header) summary += "," + csv_field(h);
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
    // Without the netCDF writer the merge is the two CSV files.
    const bool netcdf = netcdf_available();
    if (netcdf) {
        const std::string at = staging.add_by_name("sweep.nc");
        try {
            write_sweep_netcdf(dir, setup, cases, base, same_grid, at);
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
    std::vector<std::string> names = {"cases-status.csv", "sweep-summary.csv"};
    if (netcdf) names.insert(names.begin() + 1, "sweep.nc");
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
