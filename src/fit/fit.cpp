// The fit: experiments set up on their projects and data, the free parameters on their fitting
// scale, forward runs on threads with the runs of one point cached, the search, the
// covariance and the verdicts, then profiles and a bootstrap on request.
#include "quon/fit.h"

#include "src/fit/compare.h"
#include "src/fit/data.h"
#include "src/fit/least_squares.h"
#include "src/fit/noise.h"
#include "src/fit/project.h"
#include "src/fit/statistics.h"
#include "src/research/output/columns.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

namespace quon::fit {

namespace {

using Eigen::VectorXd;
namespace fs = std::filesystem;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// Finite-difference steps on a logarithmic scale: forward 1e-6 (the iteration's Jacobian),
// central 1e-4 (the covariance's, whose error is of the square of the step).
constexpr double log_step = 1e-6;
constexpr double log_central_step = 1e-4;

std::string number(double v) {
    return output::printf_number("%.4g", v);
}

// Runs f(0) .. f(count - 1) on up to jobs threads (this one included); the first exception
// thrown is rethrown once all have ended.
template <class F> void parallel_for(int count, int jobs, F f) {
    jobs = std::max(1, std::min(jobs, count));
    std::atomic<int> next{0};
    std::exception_ptr failure;
    std::mutex lock;
    const auto work = [&]() {
        for (;;) {
            const int i = next.fetch_add(1);
            if (i >= count) return;
            try {
                f(i);
            } catch (...) {
                std::lock_guard<std::mutex> g(lock);
                if (!failure) failure = std::current_exception();
                next.store(count);
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 1; t < jobs; ++t) threads.emplace_back(work);
    work();
    for (std::thread& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
}

struct Parameter {
    std::string name, key, experiment_name;
    int experiment = -1; // the one experiment it applies to; -1 every one that does not own key
    bool background = false;
    int channel = -1; // a background's channel, in its experiment's list
    bool log = false;
    double start = 0, lower = -inf, upper = inf; // on its own scale
    double typical = 1;                          // its size, own scale, for a linear one
    double to_own(double u) const { return log ? std::exp(u) : u; }
    double to_fit(double v) const { return log ? std::log(v) : v; }
};

struct ExperimentSetup {
    Experiment given;
    ProjectTemplate* project = nullptr;
    std::vector<std::string> sets; // the fit's, then the experiment's own
    Data data;
    std::unique_ptr<Comparison> comparison;
    std::vector<int> parameters; // the model parameters that apply to it
    std::size_t first = 0;       // its first observation in the whole list
    std::vector<int> background; // per observation: its background parameter, or -1
    std::vector<std::pair<double, double>> channels; // distinct channels, for backgrounds
};

// Everything a fit's evaluations read; fixed once set up.
struct Setup {
    std::vector<std::unique_ptr<ProjectTemplate>> projects;
    std::vector<ExperimentSetup> experiments;
    std::vector<Parameter> parameters;
    Noise noise;
    std::vector<double> data;  // every observation, experiment by experiment
    std::vector<double> width; // its channel's log10 width (1 for a total)
    std::size_t n = 0;
    const std::atomic<bool>* stop = nullptr;

    std::vector<std::string> sets_at(std::size_t e, const VectorXd& u) const {
        std::vector<std::string> sets = experiments[e].sets;
        for (int j : experiments[e].parameters) {
            const Parameter& p = parameters[j];
            sets.push_back(assignment(p.key, p.to_own(u[j])));
        }
        return sets;
    }
};

// Runs the model at points of the fitting scale, each experiment's run cached by its
// assignments (a Jacobian column of a parameter one experiment owns runs that experiment
// alone, a background's none).
class Evaluator {
  public:
    Evaluator(const Setup& s, std::atomic<int>& runs, int jobs) : s_(s), runs_(runs), jobs_(jobs) {}

    // The model (backgrounds included) at every observation, or nothing where a run is refused.
    std::vector<std::optional<std::vector<double>>> model(const std::vector<VectorXd>& points) {
        struct Task {
            std::size_t experiment;
            std::string key;
            std::vector<std::string> sets;
        };
        // Emptied before a batch, never inside one: every key of the batch is found below.
        if (cached_values_ > max_cached_values) {
            cache_.clear();
            cached_values_ = 0;
        }
        std::vector<Task> tasks;
        std::vector<std::vector<std::string>> keys(points.size());
        std::set<std::string> queued;
        for (std::size_t i = 0; i < points.size(); ++i)
            for (std::size_t e = 0; e < s_.experiments.size(); ++e) {
                std::vector<std::string> sets = s_.sets_at(e, points[i]);
                std::string key = std::to_string(e);
                for (const std::string& a : sets) key += "\n" + a;
                keys[i].push_back(key);
                if (!cache_.count(key) && queued.insert(key).second)
                    tasks.push_back({e, key, std::move(sets)});
            }
        std::vector<std::shared_ptr<const std::vector<double>>> results(tasks.size());
        parallel_for(static_cast<int>(tasks.size()), jobs_,
                     [&](int t) { results[t] = run(tasks[t].experiment, tasks[t].sets); });
        runs_ += static_cast<int>(tasks.size());
        for (std::size_t t = 0; t < tasks.size(); ++t) {
            cached_values_ += results[t] ? results[t]->size() : 0;
            cache_[tasks[t].key] = results[t];
        }

        std::vector<std::optional<std::vector<double>>> out(points.size());
        for (std::size_t i = 0; i < points.size(); ++i) {
            std::vector<double> all(s_.n);
            bool ok = true;
            for (std::size_t e = 0; e < s_.experiments.size() && ok; ++e) {
                const auto& values = cache_.at(keys[i][e]);
                if (!values) {
                    ok = false;
                    break;
                }
                const ExperimentSetup& x = s_.experiments[e];
                for (std::size_t k = 0; k < values->size(); ++k) {
                    double m = (*values)[k];
                    if (x.background[k] >= 0) m += points[i][x.background[k]];
                    all[x.first + k] = m;
                }
            }
            if (ok) out[i] = std::move(all);
        }
        return out;
    }

    // Weighted residuals of data y against the model at each point.
    std::vector<VectorXd> residuals(const std::vector<VectorXd>& points,
                                    const std::vector<double>& y) {
        const auto models = model(points);
        std::vector<VectorXd> out(points.size());
        for (std::size_t i = 0; i < points.size(); ++i) {
            if (!models[i]) continue;
            VectorXd r(s_.n);
            bool ok = true;
            for (std::size_t k = 0; k < s_.n && ok; ++k)
                ok = weighted_residual(s_.noise, y[k], (*models[i])[k], s_.width[k], r[k]);
            if (ok) out[i] = std::move(r);
        }
        return out;
    }

  private:
    static constexpr std::size_t max_cached_values = 20000000; // 160 MB of model values

    std::shared_ptr<const std::vector<double>> run(std::size_t e,
                                                   const std::vector<std::string>& sets) const {
        const ExperimentSetup& x = s_.experiments[e];
        auto values = std::make_shared<std::vector<double>>();
        try {
            const Project project = x.project->load(sets);
            SimulationOptions options;
            options.every_s = 0;
            options.keep_distributions = false;
            options.stop = s_.stop;
            Simulation sim(project, options);
            if (!x.comparison->evaluate(sim, *values))
                throw Error(ErrorKind::stopped, "the fit was stopped");
        } catch (const Error& e) {
            if (e.kind == ErrorKind::stopped || e.kind == ErrorKind::unreadable) throw;
            return nullptr; // a value the project does not allow: this point is refused
        }
        return values;
    }

    const Setup& s_;
    std::atomic<int>& runs_;
    int jobs_;
    std::unordered_map<std::string, std::shared_ptr<const std::vector<double>>> cache_;
    std::size_t cached_values_ = 0;
};

LeastSquaresProblem problem_of(const Setup& s, Evaluator& evaluator, const std::vector<double>& y) {
    const int m = static_cast<int>(s.parameters.size());
    LeastSquaresProblem p;
    p.parameters = m;
    p.lower.resize(m);
    p.upper.resize(m);
    p.step.resize(m);
    p.central_step.resize(m);
    p.typical.resize(m);
    for (int j = 0; j < m; ++j) {
        const Parameter& q = s.parameters[j];
        p.lower[j] = q.log ? (q.lower > 0 ? std::log(q.lower) : -inf) : q.lower;
        p.upper[j] = q.log ? std::log(q.upper) : q.upper;
        p.typical[j] = q.log ? 1 : q.typical;
        p.step[j] = q.log ? log_step : log_step * q.typical;
        p.central_step[j] = q.log ? log_central_step : log_central_step * q.typical;
    }
    p.residuals = [&s, &evaluator, &y](const std::vector<VectorXd>& points) {
        if (s.stop && s.stop->load(std::memory_order_relaxed))
            throw Error(ErrorKind::stopped, "the fit was stopped");
        return evaluator.residuals(points, y);
    };
    return p;
}

std::string experiment_name(const Experiment& e, std::set<std::string>& used) {
    std::string name = e.name;
    if (name.empty()) {
        name = fs::path(e.data).filename().string();
        for (const char* ext : {".measured.csv", ".csv"}) {
            const std::string x(ext);
            if (name.size() > x.size() && name.compare(name.size() - x.size(), x.size(), x) == 0) {
                name.erase(name.size() - x.size());
                break;
            }
        }
    }
    std::string unique = name;
    for (int k = 2; used.count(unique); ++k) unique = name + "-" + std::to_string(k);
    used.insert(unique);
    return unique;
}

// What data would tell two parameters apart, by the kinds of keys they are.
std::string separating_data(const std::string& a, const std::string& b) {
    const auto is = [](const std::string& k, const char* prefix) {
        return k.rfind(prefix, 0) == 0;
    };
    const auto pair = [&](const char* x, const char* y) {
        return (is(a, x) && is(b, y)) || (is(a, y) && is(b, x));
    };
    if (pair("deposition.rate_per_h", "ventilation."))
        return "a tracer-gas decay that measures the air change alone (a loss rate the same "
               "for every size adds to the air change in every channel alike)";
    if (pair("deposition.table", "ventilation."))
        return "a tracer-gas decay that measures the air change alone (it adds to every "
               "channel's loss alike), or a decay towards outdoor air of known concentration";
    if (pair("deposition.", "ventilation."))
        return "size-resolved channels (deposition depends on size, the air change does not), or "
               "a tracer-gas decay that measures the air change alone";
    if (pair("filter.", "ventilation.") || pair("filter.", "deposition."))
        return "a second decay with the air cleaner off (an experiment of its own), which "
               "separates its removal from the room's";
    if (pair("source.", "source."))
        return "size-resolved channels across the emitted sizes, and the rise of the event as "
               "well as its decay";
    if (is(a, "source.") || is(b, "source."))
        return "the decay after the source stops, which measures the losses alone";
    if (is(a, "initial.") || is(b, "initial."))
        return "samples from the first minutes, which fix the start";
    if (a.empty() || b.empty())
        return "a record long enough for the concentration to settle at the background";
    return "data in which they act differently: more channels, a longer record, or a second "
           "experiment with one of them changed";
}

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    const double at = q * (v.size() - 1);
    const std::size_t i = static_cast<std::size_t>(std::floor(at));
    if (i + 1 >= v.size()) return v.back();
    return v[i] + (at - i) * (v[i + 1] - v[i]);
}

// The best sum of squares with parameter j held at `held`, the others fitted from `from`
// (which becomes their optimum there).
double profile_at(const LeastSquaresProblem& problem, int j, double held, VectorXd& from,
                  const StopRule& rule) {
    std::vector<int> others;
    for (int i = 0; i < problem.parameters; ++i)
        if (i != j) others.push_back(i);
    const int m = static_cast<int>(others.size());
    const auto full = [&](const VectorXd& x) {
        VectorXd u = from;
        u[j] = held;
        for (int i = 0; i < m; ++i) u[others[i]] = x[i];
        return u;
    };
    VectorXd x0(m);
    for (int i = 0; i < m; ++i) x0[i] = from[others[i]];
    if (m == 0) {
        from = full(x0);
        const auto r = problem.residuals({from});
        return r[0].size() ? r[0].squaredNorm() : inf;
    }
    LeastSquaresProblem sub;
    sub.parameters = m;
    sub.lower.resize(m);
    sub.upper.resize(m);
    sub.step.resize(m);
    sub.central_step.resize(m);
    sub.typical.resize(m);
    for (int i = 0; i < m; ++i) {
        sub.lower[i] = problem.lower[others[i]];
        sub.upper[i] = problem.upper[others[i]];
        sub.step[i] = problem.step[others[i]];
        sub.central_step[i] = problem.central_step[others[i]];
        sub.typical[i] = problem.typical[others[i]];
    }
    sub.residuals = [&](const std::vector<VectorXd>& xs) {
        std::vector<VectorXd> us;
        for (const VectorXd& x : xs) us.push_back(full(x));
        return problem.residuals(us);
    };
    StopRule quick = rule;
    quick.max_iterations = 50;
    const LeastSquaresResult fit = levenberg_marquardt(sub, x0, quick);
    from = full(fit.u);
    return fit.sum_squares;
}

// Where, on one side of the estimate, the profile rises by threshold above the minimum: out in
// growing steps of the standard error until it passes, then halved down to a thousandth of
// it; an infinity when it never passes before the bound (or 20 standard errors).
double profile_bound(const LeastSquaresProblem& problem, const VectorXd& estimate, double minimum,
                     int j, int side, double se, double threshold, const StopRule& rule) {
    const auto rise = [&](double v, VectorXd& from) {
        try {
            return profile_at(problem, j, v, from, rule) - minimum;
        } catch (const Error&) {
            throw;
        } catch (const std::runtime_error&) {
            return inf; // the model refuses the held value: beyond any interval
        }
    };
    const double limit = side < 0 ? problem.lower[j] : problem.upper[j];
    VectorXd from = estimate;
    double inside = estimate[j], outside = nan;
    static const double steps[] = {1, 1.5, 2, 3, 4, 6, 9, 14, 20};
    for (double k : steps) {
        const double v = estimate[j] + side * k * se;
        if ((side < 0 && v <= limit) || (side > 0 && v >= limit)) break;
        VectorXd trial = from;
        if (rise(v, trial) > threshold) {
            outside = v;
            break;
        }
        inside = v;
        from = trial;
    }
    if (!std::isfinite(outside)) return side < 0 ? -inf : inf;
    for (int it = 0; it < 40 && std::fabs(outside - inside) > 1e-3 * se; ++it) {
        const double mid = 0.5 * (inside + outside);
        VectorXd trial = from;
        if (rise(mid, trial) > threshold) {
            outside = mid;
        } else {
            inside = mid;
            from = trial;
        }
    }
    return 0.5 * (inside + outside);
}

} // namespace

FitResult fit(const FitOptions& o) {
    const auto began = std::chrono::steady_clock::now();
    FitResult result;
    Setup s;
    s.noise = o.noise;
    s.stop = o.stop;
    result.noise = o.noise;
    result.seed = o.seed;
    const int jobs =
        o.jobs > 0 ? o.jobs : std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    result.jobs = jobs;

    // ---- Projects and data.
    if (o.experiments.empty())
        refuse("--data", 0,
               "the fit has no data: give --data FILE (or data = \"FILE\" in the project's [fit])");
    if (o.free.empty())
        refuse("--free", 0,
               "the fit has no free parameter: give --free KEY[=START][:LO:HI] (or free = [...] "
               "in [fit])");
    std::map<std::string, ProjectTemplate*> by_path;
    const auto project_for = [&](const std::string& path) -> ProjectTemplate* {
        const std::string key = path.empty() ? std::string("\n") : path;
        if (by_path.count(key)) return by_path[key];
        if (path.empty() && o.project_from_text)
            s.projects.push_back(std::make_unique<ProjectTemplate>(ProjectTemplate::from_text(
                o.project_text, o.project.empty() ? "<project>" : o.project, o.project_base_dir)));
        else
            s.projects.push_back(std::make_unique<ProjectTemplate>(
                ProjectTemplate::from_file(path.empty() ? o.project : path)));
        return by_path[key] = s.projects.back().get();
    };
    std::set<std::string> names;
    for (const Experiment& given : o.experiments) {
        ExperimentSetup x;
        x.given = given;
        x.given.name = experiment_name(given, names);
        x.project = project_for(given.project);
        x.sets = o.sets;
        x.sets.insert(x.sets.end(), given.sets.begin(), given.sets.end());
        x.data = read_data(given.data, given.column, given.zone, o.skip_nan);
        s.experiments.push_back(std::move(x));
    }

    // ---- The parameters: shared by the experiments that do not own a key, one for each
    // experiment that does.
    std::set<std::string> free_keys;
    for (const FreeParameter& f : o.free) {
        if (!free_keys.insert(f.key).second)
            refuse("--free " + f.text, 0, f.key + " is free twice; give each key once");
        for (const char* fixed : {"grid.", "time.", "format", "log."})
            if (f.key.rfind(fixed, 0) == 0)
                refuse("--free " + f.text, 0,
                       f.key + " cannot be fitted: the grid, the time step, the format and the "
                               "run log stay fixed in a fit");
        if (f.key.find("repeat_count") != std::string::npos)
            refuse("--free " + f.text, 0, f.key + " is a whole number and cannot be fitted");
    }
    for (const std::string& k : o.log_keys)
        if (!free_keys.count(k))
            refuse("--log " + k, 0, k + " is not a free key; --log names one of the --free keys");
    for (const ExperimentSetup& x : s.experiments)
        for (const std::string& k : x.given.own)
            if (!free_keys.count(k))
                refuse(x.given.origin.empty() ? "own=" + k : x.given.origin, 0,
                       "own=" + k + ": " + k + " is not a free key; own names --free keys");

    for (const FreeParameter& f : o.free) {
        const std::string where = "--free " + f.text;
        std::vector<int> owners, sharers;
        for (std::size_t e = 0; e < s.experiments.size(); ++e) {
            const auto& own = s.experiments[e].given.own;
            (std::find(own.begin(), own.end(), f.key) != own.end() ? owners : sharers)
                .push_back(static_cast<int>(e));
        }
        std::vector<std::pair<int, std::vector<int>>> groups; // experiment (-1 shared), members
        if (!sharers.empty()) groups.push_back({-1, sharers});
        for (int e : owners) groups.push_back({e, {e}});
        for (const auto& [own, members] : groups) {
            Parameter p;
            p.key = f.key;
            p.experiment = own;
            p.name = own < 0 ? f.key : f.key + "@" + s.experiments[own].given.name;
            if (own >= 0) p.experiment_name = s.experiments[own].given.name;
            const ExperimentSetup& first = s.experiments[members.front()];
            try {
                first.project->check_key(f.key, first.sets);
            } catch (const Error& e) {
                if (e.kind == ErrorKind::unreadable) throw;
                refuse(where, 0, e.text);
            }
            double start = f.start;
            if (!f.has_start) {
                std::optional<double> v;
                try {
                    v = first.project->value_of(f.key, first.sets);
                } catch (const Error& e) {
                    if (e.kind == ErrorKind::unreadable) throw;
                    refuse(where, 0, e.text);
                }
                if (!v)
                    refuse(where, 0,
                           first.project->name() + " gives no number for " + f.key +
                               "; give the start: --free " + f.key + "=START");
                start = *v;
            }
            const bool forced =
                std::find(o.log_keys.begin(), o.log_keys.end(), f.key) != o.log_keys.end();
            p.lower = f.lower;
            p.upper = f.upper;
            p.log = start > 0 && (!f.has_bounds || f.lower >= 0);
            if (forced && !p.log)
                refuse("--log " + f.key, 0,
                       "a logarithm needs a start above 0 and no lower bound below 0 (start " +
                           output::shortest(start) + ")");
            if (p.log && !f.has_bounds) p.lower = 0;
            if (f.has_bounds && !(start >= f.lower && start <= f.upper))
                refuse(where, 0,
                       "the start " + output::shortest(start) +
                           " (the project's value) lies "
                           "outside its bounds " +
                           output::shortest(f.lower) + " to " + output::shortest(f.upper));
            p.start = start;
            p.typical = start != 0 ? std::fabs(start)
                                   : (std::isfinite(p.upper - p.lower) ? p.upper - p.lower : 1);
            // The loader's own refusal of the key (an unknown key with the nearest known
            // ones, a value it does not allow) names the --free that brought it.
            for (int e : members) {
                ExperimentSetup& x = s.experiments[e];
                try {
                    x.project->prepare_key(f.key, output::shortest(start), x.sets);
                } catch (const Error& err) {
                    if (err.kind == ErrorKind::unreadable) throw;
                    refuse(where, 0, err.text);
                }
                x.parameters.push_back(static_cast<int>(s.parameters.size()));
            }
            s.parameters.push_back(p);
        }
    }

    // ---- A first run of every experiment at the start: its grid sets up the comparison.
    std::atomic<int> runs{0};
    for (std::size_t e = 0; e < s.experiments.size(); ++e) {
        ExperimentSetup& x = s.experiments[e];
        VectorXd u(s.parameters.size());
        for (std::size_t j = 0; j < s.parameters.size(); ++j)
            u[j] = s.parameters[j].to_fit(s.parameters[j].start);
        const std::vector<std::string> sets = s.sets_at(e, u);
        Project project;
        try {
            project = x.project->load(sets);
        } catch (const Error& err) {
            if (err.kind == ErrorKind::unreadable) throw;
            refuse(err.file.empty() ? x.project->name() : err.file, err.project_line,
                   err.text + (x.given.sets.empty() && o.sets.empty()
                                   ? ""
                                   : " (experiment " + x.given.name + ")"));
        }
        const Inputs& in = project.inputs;
        int zone = 0;
        std::string zone_name = x.given.zone;
        if (zone_name.empty() && !x.data.samples.empty()) zone_name = x.data.samples[0].zone;
        if (in.zones.size() > 1) {
            zone = -1;
            std::string list;
            for (std::size_t z = 0; z < in.zones.size(); ++z) {
                list += (z ? ", " : "") + in.zones[z].name;
                if (in.zones[z].name == zone_name) zone = static_cast<int>(z);
            }
            if (zone < 0)
                refuse(x.data.file, 0,
                       "the data name zone \"" + zone_name + "\", which " + x.project->name() +
                           " does not have (its zones: " + list + "); give zone=NAME");
        }
        SimulationOptions options;
        options.every_s = 0;
        options.keep_distributions = false;
        options.stop = o.stop;
        std::vector<double> values;
        {
            Simulation sim(project, options);
            x.comparison = std::make_unique<Comparison>(x.data, sim.grid(), in.step_s,
                                                        sim.planned_steps(), o.shape_factor, zone);
            if (!x.comparison->evaluate(sim, values))
                throw Error(ErrorKind::stopped, "the fit was stopped");
            for (const std::string& w : sim.warnings())
                if (std::find(result.warnings.begin(), result.warnings.end(), w) ==
                    result.warnings.end())
                    result.warnings.push_back(w);
        }
        ++runs;
        for (const std::string& w : x.data.warnings) result.warnings.push_back(w);

        // The data the noise cannot weigh, and a model that has nothing where data are.
        const auto& obs = x.comparison->observations();
        x.first = s.n;
        for (std::size_t k = 0; k < obs.size(); ++k) {
            const Observation& ob = obs[k];
            const DataSample& sample = x.data.samples[ob.sample];
            const std::string place =
                x.data.total() ? "at " + number(sample.time_s) + " s"
                               : "in " + number(sample.channels[ob.channel].lower_um) + " to " +
                                     number(sample.channels[ob.channel].upper_um) + " um at " +
                                     number(sample.time_s) + " s";
            if (s.noise.kind == Noise::Kind::relative && !(ob.value > 0))
                refuse(x.data.file, ob.line,
                       "the value " + output::shortest(ob.value) + " " + place +
                           " cannot be weighed under relative noise, which compares logarithms; "
                           "give --noise absolute:A, or counting:FLOW_L_MIN:SAMPLE_S for counts");
            if (s.noise.kind == Noise::Kind::counting) {
                if (x.data.total() && x.data.quantity != Quantity::number)
                    refuse(x.data.file, 0,
                           "counting noise weighs numbers; " + x.data.column +
                               " is not a number concentration");
                if (ob.value < 0)
                    refuse(x.data.file, ob.line,
                           "the value " + output::shortest(ob.value) + " " + place +
                               " is below 0, which no count is");
            }
            if (s.noise.kind == Noise::Kind::relative && !(values[k] > 0) && !o.background)
                refuse(x.data.file, ob.line,
                       "the model at the start has no particles " + place +
                           ", where the data "
                           "have " +
                           output::shortest(ob.value) +
                           "; check the start values, the grid and the project");
            s.data.push_back(ob.value);
            s.width.push_back(x.data.total() ? 1.0 : ob.log10_width);
        }
        s.n += obs.size();

        // Backgrounds: one for each distinct channel of the experiment.
        x.background.assign(obs.size(), -1);
        if (o.background) {
            std::map<std::pair<double, double>, int> channel_of;
            std::vector<std::vector<double>> values_of;
            for (std::size_t k = 0; k < obs.size(); ++k) {
                const DataSample& sample = x.data.samples[obs[k].sample];
                const std::pair<double, double> ch =
                    x.data.total() ? std::make_pair(nan, nan)
                                   : std::make_pair(sample.channels[obs[k].channel].lower_um,
                                                    sample.channels[obs[k].channel].upper_um);
                const auto key = x.data.total() ? std::make_pair(0.0, 0.0) : ch;
                auto it = channel_of.find(key);
                if (it == channel_of.end()) {
                    it = channel_of.emplace(key, static_cast<int>(x.channels.size())).first;
                    x.channels.push_back(ch);
                    values_of.emplace_back();
                }
                values_of[it->second].push_back(std::fabs(obs[k].value));
            }
            std::vector<int> parameter_of(x.channels.size());
            for (std::size_t c = 0; c < x.channels.size(); ++c) {
                Parameter p;
                p.background = true;
                p.experiment = static_cast<int>(e);
                p.experiment_name = x.given.name;
                p.channel = static_cast<int>(c);
                p.name =
                    x.data.total() ? "background" : "background[" + std::to_string(c + 1) + "]";
                if (o.experiments.size() > 1) p.name += "@" + x.given.name;
                p.lower = 0;
                p.start = 0;
                p.typical = std::max(percentile(values_of[c], 0.5), 1e-300);
                parameter_of[c] = static_cast<int>(s.parameters.size());
                s.parameters.push_back(p);
            }
            for (std::size_t k = 0; k < obs.size(); ++k) {
                const DataSample& sample = x.data.samples[obs[k].sample];
                const auto key = x.data.total()
                                     ? std::make_pair(0.0, 0.0)
                                     : std::make_pair(sample.channels[obs[k].channel].lower_um,
                                                      sample.channels[obs[k].channel].upper_um);
                x.background[k] = parameter_of[channel_of[key]];
            }
        }
    }
    const int p_count = static_cast<int>(s.parameters.size());
    if (static_cast<int>(s.n) <= p_count)
        refuse("--free", 0,
               std::to_string(s.n) + " data point(s) for " + std::to_string(p_count) +
                   " free parameter(s): a fit needs more points than parameters, so that the "
                   "residuals leave a variance to estimate");

    // ---- The search.
    Evaluator evaluator(s, runs, jobs);
    LeastSquaresProblem problem = problem_of(s, evaluator, s.data);
    VectorXd start(p_count);
    for (int j = 0; j < p_count; ++j) start[j] = s.parameters[j].to_fit(s.parameters[j].start);
    StopRule rule;
    rule.max_iterations = o.max_iterations;
    LeastSquaresResult lm;
    try {
        lm = levenberg_marquardt(problem, start, rule, [&](int it, double ss) {
            if (o.progress)
                o.progress("iteration " + std::to_string(it) + ": sum of squares " +
                           output::printf_number("%.8g", ss) + ", " + std::to_string(runs.load()) +
                           " runs");
        });
    } catch (const Error&) {
        throw;
    } catch (const std::runtime_error& e) {
        refuse("--free", 0, std::string(e.what()) + ": check the start values and bounds");
    }
    result.runs_search = runs.load();
    result.converged = met(lm.reason);
    result.stop_reason = describe(lm.reason, rule);
    result.iterations = lm.iterations;

    // ---- The covariance at the optimum, from central differences.
    int points = 0;
    Eigen::MatrixXd J;
    try {
        J = central_jacobian(problem, lm.u, lm.r, points);
    } catch (const Error&) {
        throw;
    } catch (const std::runtime_error&) {
        J = lm.jacobian; // a side refused for every parameter: the forward differences
    }
    result.runs_covariance = runs.load() - result.runs_search;
    std::vector<bool> log(p_count), at_bound(p_count);
    std::vector<double> value(p_count);
    for (int j = 0; j < p_count; ++j) {
        log[j] = s.parameters[j].log;
        value[j] = lm.u[j];
        at_bound[j] = (std::isfinite(problem.lower[j]) && lm.u[j] <= problem.lower[j]) ||
                      (std::isfinite(problem.upper[j]) && lm.u[j] >= problem.upper[j]);
    }
    const Assessment a = assess(J, lm.r, log, value, at_bound);
    result.n = static_cast<int>(s.n);
    result.p = p_count;
    result.dof = a.dof;
    result.sum_squares = lm.sum_squares;
    result.residual_sd = std::sqrt(a.s2);
    result.t_quantile = a.t;
    for (int k = 0; k < a.singular_values.size(); ++k)
        result.singular_values.push_back(a.singular_values[k]);
    result.correlation.assign(p_count, std::vector<double>(p_count));
    for (int i = 0; i < p_count; ++i)
        for (int j = 0; j < p_count; ++j) result.correlation[i][j] = a.correlation(i, j);

    // Residuals well beyond the stated noise: a model that misses the data (the intervals take
    // the scatter as it is, which is honest only when the misfit is noise-like).
    if (o.noise.level_given && result.residual_sd > 2)
        result.warnings.push_back("the residuals scatter " + number(result.residual_sd) +
                                  " times the stated noise (" + o.noise.text +
                                  "): the model misses the data, or the noise is larger than "
                                  "stated; see the residuals in fit.csv");
    for (int j = 0; j < p_count; ++j) {
        const Parameter& q = s.parameters[j];
        const Assessment::Verdict& v = a.verdicts[j];
        ParameterResult r;
        r.name = q.name;
        r.key = q.key;
        r.experiment = q.experiment_name;
        r.log = q.log;
        r.start = q.start;
        r.lower = q.lower;
        r.upper = q.upper;
        r.estimate = q.to_own(lm.u[j]);
        r.se = a.se[j];
        r.identifiable = v.identifiable;
        r.at_bound = v.at_bound;
        for (int other : v.trades_with) r.trades_with.push_back(s.parameters[other].name);
        if (v.identifiable) {
            r.verdict = "identified";
            r.interval.given = true;
            r.interval.lower = q.to_own(lm.u[j] - a.t * a.se[j]);
            r.interval.upper = q.to_own(lm.u[j] + a.t * a.se[j]);
        } else {
            std::vector<std::string> why;
            if (v.at_bound)
                why.push_back("ran to its bound " +
                              number(lm.u[j] <= problem.lower[j] ? q.lower : q.upper));
            if (v.singular) why.push_back("the data leave a combination of it with others free");
            for (int other : v.trades_with)
                if (std::fabs(a.correlation(j, other)) > 0.99)
                    why.push_back("correlation " +
                                  output::printf_number("%.4f", a.correlation(j, other)) +
                                  " with " + s.parameters[other].name);
            if (v.imprecise)
                why.push_back(
                    (q.log ? "sigma of ln " + q.name + " is " : "its relative standard error is ") +
                    number(q.log ? a.se[j] : a.se[j] / std::fabs(lm.u[j])) + " (above 0.5)");
            r.verdict = "not identifiable: ";
            for (std::size_t i = 0; i < why.size(); ++i) r.verdict += (i ? "; " : "") + why[i];
            if (q.background ||
                (!v.trades_with.empty() && s.parameters[v.trades_with.front()].background))
                r.separate_with = separating_data("", "");
            else if (v.trades_with.empty())
                r.separate_with = "data that respond to it more: a longer record, more samples "
                                  "or channels, less noise; or its value fixed from what is "
                                  "known of it";
            else
                r.separate_with = separating_data(q.key, s.parameters[v.trades_with.front()].key);
        }
        result.identifiable = result.identifiable && r.identifiable;
        result.parameters.push_back(r);
    }

    // ---- Profile-likelihood intervals: where the best sum of squares with the parameter held
    // rises by s2 t^2 above the minimum (the F test with 1 and n - p degrees of freedom).
    if (!o.profile.empty()) {
        const bool all = std::find(o.profile.begin(), o.profile.end(), "all") != o.profile.end();
        for (const std::string& k : o.profile)
            if (k != "all") {
                bool found = false;
                for (const Parameter& q : s.parameters) found = found || q.name == k || q.key == k;
                if (!found) refuse("--profile " + k, 0, k + " is not a free parameter of the fit");
            }
        const int before = runs.load();
        const double threshold = a.s2 * a.t * a.t;
        std::vector<std::pair<int, int>> sides; // (parameter, -1 or +1)
        for (int j = 0; j < p_count; ++j) {
            const Parameter& q = s.parameters[j];
            const bool wanted =
                (all && !q.background) ||
                std::find(o.profile.begin(), o.profile.end(), q.name) != o.profile.end() ||
                std::find(o.profile.begin(), o.profile.end(), q.key) != o.profile.end();
            if (!wanted || !result.parameters[j].identifiable) continue;
            sides.push_back({j, -1});
            sides.push_back({j, +1});
        }
        std::vector<double> bounds(sides.size());
        // Every side on a thread of its own, with its own runs' cache.
        parallel_for(static_cast<int>(sides.size()), jobs, [&](int i) {
            Evaluator own(s, runs, 1);
            const LeastSquaresProblem side_problem = problem_of(s, own, s.data);
            bounds[i] = profile_bound(side_problem, lm.u, lm.sum_squares, sides[i].first,
                                      sides[i].second, a.se[sides[i].first], threshold, rule);
        });
        for (std::size_t i = 0; i < sides.size(); ++i) {
            const auto [j, side] = sides[i];
            const Parameter& q = s.parameters[j];
            Interval& iv = result.parameters[j].profile;
            iv.given = true;
            const double own =
                std::isfinite(bounds[i]) ? q.to_own(bounds[i]) : (side < 0 ? q.lower : q.upper);
            (side < 0 ? iv.lower : iv.upper) = own;
        }
        result.runs_profile = runs.load() - before;
    }

    // ---- The parametric bootstrap: data simulated at the estimate with the noise the residuals
    // show, refitted, on every core.
    if (o.bootstrap > 0) {
        const int before = runs.load();
        const auto at = evaluator.model({lm.u});
        if (!at[0]) refuse("--bootstrap", 0, "the model at the estimate cannot be run again");
        const std::vector<double>& fitted = *at[0];
        const double scale = std::sqrt(a.s2);
        std::vector<std::optional<VectorXd>> estimates(o.bootstrap);
        parallel_for(o.bootstrap, jobs, [&](int b) {
            NormalDraws draws(o.seed * 1000003ULL + static_cast<std::uint64_t>(b) + 1);
            std::vector<double> y(s.n);
            for (std::size_t k = 0; k < s.n; ++k)
                y[k] = simulated_value(s.noise, fitted[k], scale * draws.next(), s.width[k]);
            Evaluator own(s, runs, 1);
            LeastSquaresProblem replicate = problem_of(s, own, y);
            try {
                LeastSquaresResult refit = levenberg_marquardt(replicate, lm.u, rule);
                if (met(refit.reason)) estimates[b] = refit.u;
            } catch (const Error& err) {
                if (err.kind == ErrorKind::stopped || err.kind == ErrorKind::unreadable) throw;
            } catch (const std::runtime_error&) {
                // a replicate whose start the model refuses: counted as failed
            }
        });
        result.bootstrap_replicates = o.bootstrap;
        for (int j = 0; j < p_count; ++j) {
            std::vector<double> values;
            for (const auto& e : estimates)
                if (e) values.push_back((*e)[j]);
            if (values.size() < 2 || !result.parameters[j].identifiable) continue;
            Interval iv;
            iv.given = true;
            iv.lower = s.parameters[j].to_own(percentile(values, 0.025));
            iv.upper = s.parameters[j].to_own(percentile(values, 0.975));
            result.parameters[j].bootstrap = iv;
        }
        for (const auto& e : estimates)
            if (!e) ++result.bootstrap_failed;
        result.runs_bootstrap = runs.load() - before;
    }

    // ---- Data against the model, and the fitted projects.
    const auto models = evaluator.model({lm.u});
    const std::vector<double> model = models[0] ? *models[0] : std::vector<double>(s.n, nan);
    for (ExperimentSetup& x : s.experiments) {
        const auto& obs = x.comparison->observations();
        FitResult::ExperimentFacts facts;
        facts.name = x.given.name;
        facts.project = x.project->name();
        facts.data = x.given.data;
        facts.column = x.data.column;
        facts.zone = x.given.zone;
        facts.sets = x.given.sets;
        facts.own = x.given.own;
        facts.points = static_cast<int>(obs.size());
        facts.samples = static_cast<int>(x.data.samples.size());
        facts.skipped_nan = x.data.skipped_nan;
        facts.open_channels = x.data.open_channels;
        result.experiments.push_back(facts);
        for (std::size_t k = 0; k < obs.size(); ++k) {
            const Observation& ob = obs[k];
            const DataSample& sample = x.data.samples[ob.sample];
            PointResult pt;
            pt.experiment = x.given.name;
            pt.zone = sample.zone;
            pt.time_s = sample.time_s;
            pt.sample_s = sample.sample_s;
            pt.lower_um = x.data.total() ? nan : sample.channels[ob.channel].lower_um;
            pt.upper_um = x.data.total() ? nan : sample.channels[ob.channel].upper_um;
            pt.quantity = x.data.column;
            pt.line = ob.line;
            pt.data = ob.value;
            pt.model = model[x.first + k];
            pt.background = x.background[k] >= 0 ? lm.u[x.background[k]] : 0;
            double r = nan;
            weighted_residual(s.noise, ob.value, pt.model, s.width[x.first + k], r);
            pt.residual = r;
            result.points.push_back(pt);
        }
        FittedProject f;
        f.experiment = x.given.name;
        f.project = x.project->name();
        f.assignments = s.sets_at(&x - s.experiments.data(), lm.u);
        result.fitted.push_back(f);
    }
    result.runs = runs.load();
    result.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    // The projects as parsed, for the fitted projects' text.
    auto projects = std::make_shared<std::vector<std::unique_ptr<ProjectTemplate>>>();
    for (std::size_t e = 0; e < s.experiments.size(); ++e)
        for (std::size_t t = 0; t < s.projects.size(); ++t)
            if (s.projects[t].get() == s.experiments[e].project)
                result.fitted[e].project_index = static_cast<int>(t);
    *projects = std::move(s.projects);
    result.projects = projects;
    return result;
}

} // namespace quon::fit
