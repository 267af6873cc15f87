#include "src/fit/least_squares.h"

#include "src/fit/statistics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace quon::fit {

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

constexpr double accept_ratio = 1e-4; // a step is taken when it achieves this share of its promise
constexpr double max_damping = 1e32;  // beyond this no step can reduce the sum of squares

VectorXd clamp(const LeastSquaresProblem& p, const VectorXd& u) {
    return u.cwiseMax(p.lower).cwiseMin(p.upper);
}

std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// Forward differences, each column's point on the side a bound leaves open; a refused point is
// tried on the other side.
MatrixXd forward_jacobian(const LeastSquaresProblem& p, const VectorXd& u, const VectorXd& r,
                          int& points) {
    const int m = p.parameters;
    std::vector<VectorXd> at(m, u);
    std::vector<double> h(m);
    for (int j = 0; j < m; ++j) {
        h[j] = u[j] + p.step[j] <= p.upper[j] ? p.step[j] : -p.step[j];
        at[j][j] += h[j];
    }
    std::vector<VectorXd> res = p.residuals(at);
    points += m;
    MatrixXd J(r.size(), m);
    for (int j = 0; j < m; ++j) {
        if (res[j].size() == 0) {
            VectorXd other = u;
            other[j] -= h[j];
            if (other[j] >= p.lower[j] && other[j] <= p.upper[j]) {
                std::vector<VectorXd> again = p.residuals({other});
                ++points;
                if (again[0].size() != 0) {
                    h[j] = -h[j];
                    res[j] = again[0];
                }
            }
        }
        if (res[j].size() == 0)
            throw std::runtime_error("the model refuses every point beside the current one for "
                                     "parameter " +
                                     std::to_string(j + 1));
        J.col(j) = (res[j] - r) / h[j];
    }
    return J;
}

} // namespace

bool met(StopReason reason) {
    return reason != StopReason::max_iterations && reason != StopReason::no_progress;
}

std::string describe(StopReason reason, const StopRule& rule) {
    switch (reason) {
    case StopReason::small_reduction:
        return "the sum of squares and its prediction changed by less than " + number(rule.ftol) +
               " relative";
    case StopReason::small_step:
        return "the last step moved every parameter by less than " + number(rule.xtol) +
               " of its size";
    case StopReason::small_gradient:
        return "the residuals are orthogonal to every direction the parameters move them in, "
               "within " +
               number(rule.gtol);
    case StopReason::exact_fit:
        return "the model meets the data exactly";
    case StopReason::max_iterations:
        return "not converged: " + std::to_string(rule.max_iterations) +
               " iterations without meeting the stop rule";
    case StopReason::no_progress:
        return "not converged: no step reduces the sum of squares, yet the stop rule is not met";
    }
    return "";
}

LeastSquaresResult levenberg_marquardt(const LeastSquaresProblem& p, const VectorXd& start,
                                       const StopRule& rule,
                                       const std::function<void(int, double)>& progress) {
    const int m = p.parameters;
    LeastSquaresResult out;
    VectorXd u = clamp(p, start);
    std::vector<VectorXd> first = p.residuals({u});
    out.points = 1;
    if (first[0].size() == 0) throw std::runtime_error("the model refuses the start");
    VectorXd r = first[0];
    double S = r.squaredNorm();
    MatrixXd J = forward_jacobian(p, u, r, out.points);
    VectorXd D = J.colwise().norm().transpose();
    for (int j = 0; j < m; ++j)
        if (!(D[j] > 0)) D[j] = 1;
    double mu = 1e-3, nu = 2;
    out.reason = StopReason::max_iterations;
    const auto finish = [&](StopReason why) {
        out.u = u;
        out.r = r;
        out.jacobian = J;
        out.sum_squares = S;
        out.reason = why;
        return out;
    };
    for (int it = 1;; ++it) {
        if (progress) progress(it, S);
        if (S == 0) return finish(StopReason::exact_fit);
        const VectorXd g = J.transpose() * r;
        double cosine = 0;
        for (int j = 0; j < m; ++j) {
            const double norm = J.col(j).norm();
            if (norm > 0) cosine = std::max(cosine, std::fabs(g[j]) / (norm * std::sqrt(S)));
        }
        if (cosine <= rule.gtol) return finish(StopReason::small_gradient);
        if (it > rule.max_iterations) return finish(StopReason::max_iterations);

        // Parameters on a bound that the descent pushes outward stay there this iteration.
        std::vector<int> free;
        for (int j = 0; j < m; ++j) {
            const bool out_low = u[j] <= p.lower[j] && g[j] > 0;
            const bool out_high = u[j] >= p.upper[j] && g[j] < 0;
            if (!out_low && !out_high) free.push_back(j);
        }
        if (free.empty()) return finish(StopReason::small_gradient);
        const int q = static_cast<int>(free.size());
        MatrixXd A(q, q);
        VectorXd gf(q);
        for (int a = 0; a < q; ++a) {
            gf[a] = g[free[a]];
            for (int b = 0; b < q; ++b) A(a, b) = J.col(free[a]).dot(J.col(free[b]));
        }
        const MatrixXd JtJ = J.transpose() * J;

        for (;;) {
            MatrixXd damped = A;
            for (int a = 0; a < q; ++a) damped(a, a) += mu * D[free[a]] * D[free[a]];
            const VectorXd df = damped.ldlt().solve(-gf);
            VectorXd step = VectorXd::Zero(m);
            for (int a = 0; a < q; ++a) step[free[a]] = df[a];
            const VectorXd trial = clamp(p, u + step);
            const VectorXd taken = trial - u;
            // S - |r + J taken|^2: what the linear model promises for the step taken.
            const double predicted = -2 * taken.dot(g) - taken.dot(JtJ * taken);
            bool small_step = true;
            for (int j = 0; j < m; ++j)
                if (std::fabs(taken[j]) > rule.xtol * p.typical[j]) small_step = false;

            std::vector<VectorXd> res = p.residuals({trial});
            ++out.points;
            const bool refused = res[0].size() == 0;
            const double S_new =
                refused ? std::numeric_limits<double>::infinity() : res[0].squaredNorm();
            const double actual = S - S_new;
            const double ratio = predicted > 0 ? actual / predicted : -1;
            const bool small_reduction = !refused && std::fabs(actual) <= rule.ftol * S &&
                                         predicted <= rule.ftol * S && ratio <= 2;
            if (ratio > accept_ratio) {
                u = trial;
                r = res[0];
                S = S_new;
                mu *= std::max(1.0 / 3, 1 - std::pow(2 * ratio - 1, 3));
                nu = 2;
                out.iterations = it;
                if (small_reduction) return finish(StopReason::small_reduction);
                if (small_step) return finish(StopReason::small_step);
                J = forward_jacobian(p, u, r, out.points);
                const VectorXd norms = J.colwise().norm().transpose();
                D = D.cwiseMax(norms);
                break;
            }
            out.iterations = it;
            if (small_reduction) return finish(StopReason::small_reduction);
            if (small_step) return finish(StopReason::small_step);
            mu *= nu;
            nu *= 2;
            if (mu > max_damping) return finish(StopReason::no_progress);
        }
    }
}

MatrixXd central_jacobian(const LeastSquaresProblem& p, const VectorXd& u, const VectorXd& r,
                          int& points) {
    const int m = p.parameters;
    std::vector<VectorXd> at;
    for (int j = 0; j < m; ++j) {
        VectorXd plus = u, minus = u;
        plus[j] += p.central_step[j];
        minus[j] -= p.central_step[j];
        at.push_back(plus);
        at.push_back(minus);
    }
    // A side beyond a bound is not evaluated: its place is refused like a point the model
    // refuses, and the column becomes one-sided.
    std::vector<VectorXd> inside;
    std::vector<int> where(at.size(), -1);
    for (std::size_t i = 0; i < at.size(); ++i) {
        const int j = static_cast<int>(i / 2);
        if (at[i][j] >= p.lower[j] && at[i][j] <= p.upper[j]) {
            where[i] = static_cast<int>(inside.size());
            inside.push_back(at[i]);
        }
    }
    const std::vector<VectorXd> res = p.residuals(inside);
    points += static_cast<int>(inside.size());
    MatrixXd J(r.size(), m);
    for (int j = 0; j < m; ++j) {
        const VectorXd* plus =
            where[2 * j] >= 0 && res[where[2 * j]].size() != 0 ? &res[where[2 * j]] : nullptr;
        const VectorXd* minus = where[2 * j + 1] >= 0 && res[where[2 * j + 1]].size() != 0
                                    ? &res[where[2 * j + 1]]
                                    : nullptr;
        const double h = p.central_step[j];
        if (plus && minus)
            J.col(j) = (*plus - *minus) / (2 * h);
        else if (plus)
            J.col(j) = (*plus - r) / h;
        else if (minus)
            J.col(j) = (r - *minus) / h;
        else
            throw std::runtime_error("the model refuses both points beside the estimate for "
                                     "parameter " +
                                     std::to_string(j + 1));
    }
    return J;
}

Assessment assess(const MatrixXd& J, const VectorXd& r, const std::vector<bool>& log,
                  const std::vector<double>& value, const std::vector<bool>& at_bound,
                  const AssessmentRule& rule) {
    const int n = static_cast<int>(J.rows());
    const int m = static_cast<int>(J.cols());
    Assessment a;
    a.dof = n - m;
    a.s2 = a.dof > 0 ? r.squaredNorm() / a.dof : std::numeric_limits<double>::quiet_NaN();
    a.t = a.dof > 0 ? student_t_quantile(0.975, a.dof) : std::numeric_limits<double>::quiet_NaN();

    // Columns to unit length, so that the singular values compare directions, not units.
    VectorXd scale = J.colwise().norm().transpose();
    for (int j = 0; j < m; ++j)
        if (!(scale[j] > 0)) scale[j] = 1;
    const MatrixXd Js = J * scale.cwiseInverse().asDiagonal();
    Eigen::JacobiSVD<MatrixXd> svd(Js, Eigen::ComputeThinV);
    a.singular_values = svd.singularValues();
    const MatrixXd& V = svd.matrixV();
    const double largest = a.singular_values.size() > 0 ? a.singular_values[0] : 0;
    VectorXd inverse_sq(m);
    const double floor = 1e-10 * largest;
    for (int k = 0; k < m; ++k) {
        const double s = std::max(a.singular_values[k], floor);
        inverse_sq[k] = s > 0 ? 1 / (s * s) : 1e300;
    }
    const MatrixXd unscaled = V * inverse_sq.asDiagonal() * V.transpose();
    a.covariance =
        a.s2 * scale.cwiseInverse().asDiagonal() * unscaled * scale.cwiseInverse().asDiagonal();
    a.se = a.covariance.diagonal().cwiseMax(0).cwiseSqrt();
    a.correlation = MatrixXd::Identity(m, m);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j)
            if (i != j) {
                const double d = std::sqrt(unscaled(i, i) * unscaled(j, j));
                a.correlation(i, j) = d > 0 ? unscaled(i, j) / d : 0;
            }

    a.verdicts.resize(m);
    const auto add_partner = [&](int j, int other) {
        auto& list = a.verdicts[j].trades_with;
        if (other != j && std::find(list.begin(), list.end(), other) == list.end())
            list.push_back(other);
    };
    for (int k = 0; k < m; ++k) {
        if (!(a.singular_values[k] < rule.singular * largest)) continue;
        std::vector<int> members;
        for (int j = 0; j < m; ++j)
            if (std::fabs(V(j, k)) >= 0.1) members.push_back(j);
        for (int j : members) {
            a.verdicts[j].singular = true;
            for (int other : members) add_partner(j, other);
        }
    }
    for (int j = 0; j < m; ++j) {
        Assessment::Verdict& v = a.verdicts[j];
        for (int i = 0; i < m; ++i)
            if (i != j && std::fabs(a.correlation(i, j)) > rule.correlation) {
                v.correlated = true;
                add_partner(j, i);
            }
        const double relative = log[j] ? a.se[j]
                                       : (value[j] != 0 ? a.se[j] / std::fabs(value[j])
                                                        : std::numeric_limits<double>::infinity());
        v.imprecise = !(relative <= rule.relative_se);
        v.at_bound = at_bound[j];
        v.identifiable = !v.singular && !v.correlated && !v.imprecise && !v.at_bound;
        if (!v.identifiable && v.trades_with.empty())
            for (int i = 0; i < m; ++i)
                if (i != j && std::fabs(a.correlation(i, j)) > 0.9) add_partner(j, i);
        // Strongest partner first.
        std::stable_sort(v.trades_with.begin(), v.trades_with.end(), [&](int x, int y) {
            return std::fabs(a.correlation(j, x)) > std::fabs(a.correlation(j, y));
        });
    }
    return a;
}

} // namespace quon::fit
