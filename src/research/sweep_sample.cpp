// Monte Carlo samples of a sweep: the distributions of --vary with their truncating bounds,
// the independent draws, the rank correlations of --correlate imposed by the Iman-Conover
// method, and the files a case keeps (--keep).
#include "src/research/sweep_sample.h"

#include "quon/constants.h"
#include "src/research/output/columns.h"

#include <Eigen/Dense>
#include <boost/math/distributions/lognormal.hpp>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/triangular.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <numeric>
#include <random>
#include <set>

namespace quon {

namespace {

using output::shortest;

// Truncating bounds must leave this share of the distribution: below it a draw would be drawn
// again a thousand times or more on average.
constexpr double kLeastMass = 1e-3;
// The most draws one value may take before the bounds are taken for empty.
constexpr long kMostDraws = 10000000;

[[noreturn]] void refuse(const std::string& text) {
    throw SweepError(text);
}

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

std::vector<std::string> split(const std::string& s, char at) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto p = s.find(at, start);
        parts.push_back(trim(s.substr(start, p == std::string::npos ? p : p - start)));
        if (p == std::string::npos) return parts;
        start = p + 1;
    }
}

bool parse_double(const std::string& text, double& x) {
    const char* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, x);
    return r.ec == std::errc() && r.ptr == end && std::isfinite(x);
}

struct Named {
    const char* prefix;
    SweepDistribution::Kind kind;
    std::vector<const char*> parameters; // as the refusals name them
};

const std::vector<Named>& distributions() {
    static const std::vector<Named> d = {
        {"normal:", SweepDistribution::Kind::normal, {"MEAN", "SD"}},
        {"lognormal:", SweepDistribution::Kind::lognormal, {"GM", "GSD"}},
        {"uniform:", SweepDistribution::Kind::uniform, {"LO", "HI"}},
        {"triangular:", SweepDistribution::Kind::triangular, {"LO", "MODE", "HI"}},
    };
    return d;
}

// A uniform integer in [0, range), without the bias of a plain modulo.
std::uint64_t uniform_below(std::mt19937_64& rng, std::uint64_t range) {
    const std::uint64_t threshold = (0 - range) % range; // 2^64 mod range
    std::uint64_t x;
    do x = rng();
    while (x < threshold);
    return x % range;
}

// A uniform double in (0, 1): the top 53 bits of one draw and a half, over 2^53, never 0 or 1,
// so that every quantile is finite.
double uniform_open(std::mt19937_64& rng) {
    return (static_cast<double>(rng() >> 11) + 0.5) * 0x1.0p-53;
}

double normal_quantile(double u) {
    return boost::math::quantile(boost::math::normal_distribution<double>(0, 1), u);
}

bool correlatable(const SweepAxis& a) {
    return a.kind != SweepAxis::Kind::list;
}

// The keys of axes [0, k) that a correlation joins, for a refusal.
std::string keys_text(const std::vector<std::string>& keys) {
    std::string t;
    for (std::size_t i = 0; i < keys.size(); ++i)
        t += (i == 0 ? "" : i + 1 == keys.size() ? " and " : ", ") + keys[i];
    return t;
}

// Reorders each column of draws (n x m) so that the ranks of the columns follow the scores
// whose correlation is target (m x m, the Pearson correlation of normal scores).
void iman_conover(std::vector<std::vector<double>>& draws, const Eigen::MatrixXd& target,
                  std::mt19937_64& rng) {
    const std::size_t m = draws.size();
    const std::size_t n = draws.front().size();
    Eigen::MatrixXd s(n, m);
    std::vector<double> scores(n);
    for (std::size_t i = 0; i < n; ++i)
        scores[i] = normal_quantile(static_cast<double>(i + 1) / static_cast<double>(n + 1));
    for (std::size_t j = 0; j < m; ++j) {
        std::vector<double> column = scores;
        for (std::size_t i = n - 1; i > 0; --i)
            std::swap(column[i], column[uniform_below(rng, i + 1)]);
        for (std::size_t i = 0; i < n; ++i) s(i, j) = column[i];
    }
    // The scores' own correlation E: a finite shuffle leaves it near the identity, not at it.
    Eigen::MatrixXd centred = s.rowwise() - s.colwise().mean();
    Eigen::MatrixXd e = centred.transpose() * centred;
    const Eigen::VectorXd sd = e.diagonal().cwiseSqrt();
    e = e.cwiseQuotient(sd * sd.transpose());
    const Eigen::LLT<Eigen::MatrixXd> qe(e);
    if (qe.info() != Eigen::Success)
        refuse("--correlate: the sample of " + std::to_string(n) +
               " cases is too small to reorder " + std::to_string(m) + " keys; sample more cases");
    const Eigen::LLT<Eigen::MatrixXd> pc(target);
    const Eigen::MatrixXd q = qe.matrixL();
    const Eigen::MatrixXd p = pc.matrixL();
    // S* = S Q^-T P^T: corr(S*) = P Q^-1 E Q^-T P^T = C.
    const Eigen::MatrixXd q_inv_t = q.transpose().triangularView<Eigen::Upper>().solve(
        Eigen::MatrixXd::Identity(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(m)));
    const Eigen::MatrixXd arranged = s * q_inv_t * p.transpose();
    for (std::size_t j = 0; j < m; ++j) {
        std::vector<std::size_t> order(n);
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return arranged(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(j)) <
                   arranged(static_cast<Eigen::Index>(b), static_cast<Eigen::Index>(j));
        });
        std::vector<double> sorted = draws[j];
        std::stable_sort(sorted.begin(), sorted.end());
        for (std::size_t r = 0; r < n; ++r) draws[j][order[r]] = sorted[r];
    }
}

} // namespace

double SweepDistribution::quantile(double u) const {
    switch (kind) {
    case Kind::normal:
        return boost::math::quantile(boost::math::normal_distribution<double>(a, b), u);
    case Kind::lognormal:
        return boost::math::quantile(
            boost::math::lognormal_distribution<double>(std::log(a), std::log(b)), u);
    case Kind::uniform:
        return a + (b - a) * u;
    case Kind::triangular:
        return boost::math::quantile(boost::math::triangular_distribution<double>(a, b, c), u);
    }
    return NAN;
}

double SweepDistribution::cdf(double x) const {
    if (std::isnan(x)) return NAN;
    if (x == -HUGE_VAL) return 0;
    if (x == HUGE_VAL) return 1;
    switch (kind) {
    case Kind::normal:
        return boost::math::cdf(boost::math::normal_distribution<double>(a, b), x);
    case Kind::lognormal:
        return x <= 0
                   ? 0
                   : boost::math::cdf(
                         boost::math::lognormal_distribution<double>(std::log(a), std::log(b)), x);
    case Kind::uniform:
        return x <= a ? 0 : x >= b ? 1 : (x - a) / (b - a);
    case Kind::triangular:
        return x <= a ? 0
               : x >= c
                   ? 1
                   : boost::math::cdf(boost::math::triangular_distribution<double>(a, b, c), x);
    }
    return NAN;
}

bool names_distribution(const std::string& list) {
    for (const Named& d : distributions())
        if (list.rfind(d.prefix, 0) == 0) return true;
    return false;
}

SweepDistribution parse_distribution(const std::string& list, const std::string& at) {
    const Named* named = nullptr;
    for (const Named& d : distributions())
        if (list.rfind(d.prefix, 0) == 0) named = &d;
    if (named == nullptr) refuse(at + "names no distribution");
    const std::string prefix = named->prefix;
    const std::vector<std::string> f = split(list.substr(prefix.size()), ':');
    const std::size_t k = named->parameters.size();
    std::string form = prefix;
    for (std::size_t i = 0; i < k; ++i) form += (i ? ":" : "") + std::string(named->parameters[i]);
    if (f.size() != k && f.size() != k + 2)
        refuse(at + "a " + prefix.substr(0, prefix.size() - 1) + " distribution is " + form +
               ", with optional bounds " + form + ":LOWER:UPPER");
    double p[3] = {0, 0, 0};
    for (std::size_t i = 0; i < k; ++i)
        if (!parse_double(f[i], p[i]))
            refuse(at + named->parameters[i] + " \"" + f[i] + "\" is not a number");
    SweepDistribution d;
    d.kind = named->kind;
    d.a = p[0];
    d.b = p[1];
    d.c = p[2];
    switch (d.kind) {
    case SweepDistribution::Kind::normal:
        if (!(d.b > 0)) refuse(at + "the standard deviation SD must be above 0");
        break;
    case SweepDistribution::Kind::lognormal:
        if (!(d.a > 0)) refuse(at + "the geometric mean GM must be above 0");
        if (!(d.b > 1)) refuse(at + "the geometric standard deviation GSD must be above 1");
        break;
    case SweepDistribution::Kind::uniform:
        if (!(d.a < d.b)) refuse(at + "LO must be below HI");
        break;
    case SweepDistribution::Kind::triangular:
        if (!(d.a < d.c)) refuse(at + "LO must be below HI");
        if (!(d.b >= d.a && d.b <= d.c)) refuse(at + "MODE must lie from LO to HI");
        break;
    }
    if (f.size() == k + 2) {
        if (!f[k].empty() && !parse_double(f[k], d.lower))
            refuse(at + "LOWER \"" + f[k] + "\" is not a number");
        if (!f[k + 1].empty() && !parse_double(f[k + 1], d.upper))
            refuse(at + "UPPER \"" + f[k + 1] + "\" is not a number");
        if (!(d.lower < d.upper)) refuse(at + "the bounds are inverted: LOWER must be below UPPER");
        const double mass = d.cdf(d.upper) - d.cdf(d.lower);
        if (!(mass >= kLeastMass))
            refuse(at + "the bounds hold " + output::printf_number("%.3g", mass) +
                   " of the distribution; give bounds that hold at least 0.1 % of it");
    }
    return d;
}

SweepCorrelation parse_correlate(const std::string& text) {
    const std::string at = "--correlate " + text + ": ";
    const auto eq = text.rfind('=');
    const auto comma = text.find(',');
    if (eq == std::string::npos || comma == std::string::npos || comma > eq)
        refuse(at + "needs KEY1,KEY2=RHO, for example "
                    "ventilation.air_changes_per_h,deposition.rate_per_h=0.5");
    SweepCorrelation c;
    c.a = trim(text.substr(0, comma));
    c.b = trim(text.substr(comma + 1, eq - comma - 1));
    const std::string rho = trim(text.substr(eq + 1));
    if (c.a.empty() || c.b.empty()) refuse(at + "a key is empty");
    if (c.b.find(',') != std::string::npos) refuse(at + "correlates two keys at a time");
    if (c.a == c.b) refuse(at + "correlates a key with itself");
    if (!parse_double(rho, c.rho)) refuse(at + "RHO \"" + rho + "\" is not a number");
    if (c.rho < -1 || c.rho > 1) refuse(at + "RHO must lie from -1 to 1");
    return c;
}

SweepPlan monte_carlo(const std::vector<SweepAxis>& axes, int n, std::uint64_t seed,
                      const std::vector<SweepCorrelation>& correlations) {
    if (axes.empty()) refuse("a sweep needs at least one --vary KEY=LIST");
    std::set<std::string> seen;
    for (const SweepAxis& a : axes)
        if (!seen.insert(a.key).second) refuse("--vary " + a.key + " is given twice");
    if (n < 1) refuse("a Monte Carlo sample needs at least one case");

    // The correlations by axis, each pair once; every key named must be varied by a range or a
    // distribution.
    std::map<std::string, std::size_t> axis_of;
    for (std::size_t k = 0; k < axes.size(); ++k) axis_of[axes[k].key] = k;
    std::map<std::pair<std::size_t, std::size_t>, double> rho;
    for (const SweepCorrelation& c : correlations) {
        const std::string at = "--correlate " + c.a + "," + c.b + "=" + shortest(c.rho) + ": ";
        for (const std::string* key : {&c.a, &c.b}) {
            const auto found = axis_of.find(*key);
            if (found == axis_of.end())
                refuse(at + *key + " is not varied; give it a --vary KEY=DISTRIBUTION");
            if (!correlatable(axes[found->second]))
                refuse(at + *key +
                       " is varied by a list; a correlation needs a range or a "
                       "distribution");
        }
        auto pair = std::minmax(axis_of[c.a], axis_of[c.b]);
        if (rho.count(pair)) refuse(at + "the two keys are correlated twice");
        rho[pair] = c.rho;
    }

    std::mt19937_64 rng(seed);
    std::vector<std::vector<double>> draws(axes.size(), std::vector<double>(n));
    for (std::size_t k = 0; k < axes.size(); ++k) {
        const SweepAxis& a = axes[k];
        for (int c = 0; c < n; ++c) {
            double& x = draws[k][c];
            switch (a.kind) {
            case SweepAxis::Kind::list:
                x = static_cast<double>(uniform_below(rng, a.values.size()));
                break;
            case SweepAxis::Kind::lin:
                x = std::min(std::max(a.lo + (a.hi - a.lo) * uniform_open(rng), a.lo), a.hi);
                break;
            case SweepAxis::Kind::log: {
                const double l = std::log10(a.lo), h = std::log10(a.hi);
                x = std::min(std::max(std::pow(10.0, l + (h - l) * uniform_open(rng)), a.lo), a.hi);
                break;
            }
            case SweepAxis::Kind::distribution: {
                const SweepDistribution& d = a.distribution;
                long tries = 0;
                do {
                    if (++tries > kMostDraws)
                        refuse("--vary " + a.key + "=" + a.text +
                               ": no draw fell within the bounds");
                    x = d.quantile(uniform_open(rng));
                } while (!(x >= d.lower && x <= d.upper));
                break;
            }
            }
        }
    }

    if (!rho.empty()) {
        // The axes that take part: every one a correlation may join, in the order given.
        std::vector<std::size_t> joined;
        for (std::size_t k = 0; k < axes.size(); ++k)
            if (correlatable(axes[k])) joined.push_back(k);
        const Eigen::Index m = static_cast<Eigen::Index>(joined.size());
        Eigen::MatrixXd given = Eigen::MatrixXd::Identity(m, m);
        for (const auto& [pair, r] : rho) {
            const auto i = std::find(joined.begin(), joined.end(), pair.first) - joined.begin();
            const auto j = std::find(joined.begin(), joined.end(), pair.second) - joined.begin();
            given(i, j) = given(j, i) = r;
        }
        // Refused as the user gave it, naming the keys of the first leading block that fails.
        const auto definite = [](const Eigen::MatrixXd& a) {
            const Eigen::LLT<Eigen::MatrixXd> llt(a);
            if (llt.info() != Eigen::Success) return false;
            const Eigen::VectorXd d = Eigen::MatrixXd(llt.matrixL()).diagonal();
            return (d.array() > 1e-7).all();
        };
        Eigen::MatrixXd target = given;
        for (Eigen::Index i = 0; i < m; ++i)
            for (Eigen::Index j = 0; j < m; ++j)
                if (i != j) target(i, j) = 2 * std::sin(constants::pi_double * given(i, j) / 6);
        for (Eigen::Index size = 2; size <= m; ++size) {
            if (definite(given.topLeftCorner(size, size)) &&
                definite(target.topLeftCorner(size, size)))
                continue;
            std::vector<std::string> keys;
            for (Eigen::Index i = 0; i < size; ++i) {
                bool correlated = false;
                for (Eigen::Index j = 0; j < size; ++j)
                    correlated = correlated || (i != j && given(i, j) != 0);
                if (correlated) keys.push_back(axes[joined[static_cast<std::size_t>(i)]].key);
            }
            refuse("--correlate: the correlations of " + keys_text(keys) +
                   " form a matrix that is not positive definite; no sample can hold them "
                   "together (a correlation of 1 or -1 makes two keys one)");
        }
        if (n <= m + 1)
            refuse("--correlate: the sample of " + std::to_string(n) +
                   " cases is too small to "
                   "reorder " +
                   std::to_string(m) + " keys; sample more than " + std::to_string(m + 1) +
                   " cases");
        std::vector<std::vector<double>> columns;
        for (const std::size_t k : joined) columns.push_back(std::move(draws[k]));
        iman_conover(columns, target, rng);
        for (std::size_t i = 0; i < joined.size(); ++i) draws[joined[i]] = std::move(columns[i]);
    }

    SweepPlan plan;
    plan.values.assign(n, std::vector<std::string>(axes.size()));
    for (std::size_t k = 0; k < axes.size(); ++k) {
        plan.keys.push_back(axes[k].key);
        for (int c = 0; c < n; ++c)
            plan.values[c][k] = axes[k].kind == SweepAxis::Kind::list
                                    ? axes[k].values[static_cast<std::size_t>(draws[k][c])]
                                    : shortest(draws[k][c]);
    }
    return plan;
}

SweepPlan sweep_plan(const std::vector<SweepAxis>& axes, const SweepSample& sample,
                     std::uint64_t seed, const std::vector<SweepCorrelation>& correlations) {
    if (sample.kind == SweepSample::Kind::monte_carlo)
        return monte_carlo(axes, sample.n, seed, correlations);
    if (!correlations.empty()) refuse("--correlate needs --sample monte-carlo:N");
    return sample.kind == SweepSample::Kind::latin ? latin_hypercube(axes, sample.n, seed)
                                                   : full_grid(axes);
}

SweepKeep parse_keep(const std::string& text) {
    SweepKeep keep{false, false, false, false};
    bool summary = false;
    for (const std::string& name : split(text, ',')) {
        if (name == "summary")
            summary = true;
        else if (name == "size")
            keep.size = true;
        else if (name == "exposure")
            keep.exposure = true;
        else if (name == "occupants")
            keep.occupants = true;
        else if (name == "log")
            keep.log = true;
        else
            refuse("--keep " + text + ": \"" + name +
                   "\" is no file of a case; name summary, size, exposure, occupants or log");
    }
    if (!summary)
        refuse("--keep " + text + ": name summary too; quon collect merges every case's summary");
    return keep;
}

std::string keep_text(const SweepKeep& keep) {
    std::string t = "summary";
    if (keep.size) t += ",size";
    if (keep.exposure) t += ",exposure";
    if (keep.occupants) t += ",occupants";
    if (keep.log) t += ",log";
    return t;
}

} // namespace quon
