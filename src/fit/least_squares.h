// Weighted nonlinear least squares on the fitting scale (logarithms for positive parameters):
// Levenberg-Marquardt with Moré's scaling and Nielsen's damping update, bounds by projection
// with an active set, Jacobians by finite differences evaluated as one batch (the caller runs a
// batch's points on threads). Then the covariance at the optimum, the correlations and the
// verdict on what the data cannot determine. Knows nothing of aerosols.
//
// References: J. J. Moré, "The Levenberg-Marquardt algorithm: implementation and theory",
// Lecture Notes in Mathematics 630 (1978) 105; H. B. Nielsen, "Damping parameter in
// Marquardt's method", IMM-REP-1999-05, DTU (1999).
#pragma once

#include <Eigen/Dense>

#include <functional>
#include <string>
#include <vector>

namespace quon::fit {

struct LeastSquaresProblem {
    int parameters = 0;
    Eigen::VectorXd lower, upper; // on the fitting scale; -inf / inf where open
    Eigen::VectorXd step;         // the forward-difference step of each parameter
    Eigen::VectorXd central_step; // the central-difference step (larger: its error is O(h^2))
    // Each parameter's size for the step test: 1 for a logarithm (its steps are relative
    // already), a typical magnitude for a parameter fitted as it is.
    Eigen::VectorXd typical;
    // The weighted residuals at every point of a batch, in order. A point the model refuses
    // (a value a project does not allow) gives an empty vector.
    std::function<std::vector<Eigen::VectorXd>(const std::vector<Eigen::VectorXd>&)> residuals;
};

// When the iteration stops. Met (converged): the sum of squares and its prediction both change
// by less than ftol relative, or a step moves every parameter by less than xtol of its size, or
// the residuals are orthogonal to every column of the Jacobian within gtol. Not met:
// max_iterations iterations, or no step reduces the sum of squares any more.
struct StopRule {
    double ftol = 1e-10;
    double xtol = 1e-7;
    double gtol = 1e-10;
    int max_iterations = 100;
};

enum class StopReason {
    small_reduction,
    small_step,
    small_gradient,
    exact_fit,
    max_iterations,
    no_progress,
};
bool met(StopReason reason);
// The reason as a sentence fragment: "the sum of squares changed by less than 1e-10 ...".
std::string describe(StopReason reason, const StopRule& rule);

struct LeastSquaresResult {
    Eigen::VectorXd u;        // the estimate, fitting scale
    Eigen::VectorXd r;        // residuals there
    Eigen::MatrixXd jacobian; // forward differences at u
    double sum_squares = 0;
    int iterations = 0;
    int points = 0; // points of the parameter space evaluated
    StopReason reason = StopReason::no_progress;
};

// Throws std::runtime_error when the model refuses the start.
LeastSquaresResult levenberg_marquardt(const LeastSquaresProblem& problem,
                                       const Eigen::VectorXd& start, const StopRule& rule,
                                       const std::function<void(int, double)>& progress = {});

// The Jacobian of the residuals at u (r its residuals there): central differences, one-sided
// where a bound or a refused point leaves one side only. points counts the evaluations.
Eigen::MatrixXd central_jacobian(const LeastSquaresProblem& problem, const Eigen::VectorXd& u,
                                 const Eigen::VectorXd& r, int& points);

// What the data say about each parameter at the optimum.
struct Assessment {
    int dof = 0;
    double s2 = 0;              // residual variance, sum of squares / dof
    double t = 0;               // Student's t 0.975 quantile at dof
    Eigen::MatrixXd covariance; // s2 (J^T J)^-1 on the fitting scale (a ridge of 1e-10 of the
                                // largest singular value makes a singular one finite and huge)
    Eigen::VectorXd se;         // standard errors, fitting scale
    Eigen::MatrixXd correlation;
    Eigen::VectorXd singular_values; // of J with columns scaled to unit length, largest first
    struct Verdict {
        bool identifiable = true;
        bool singular = false;        // in a direction the data leave (almost) free
        bool correlated = false;      // |correlation| above 0.99 with another
        bool imprecise = false;       // relative standard error above 0.5
        bool at_bound = false;        // ran to a bound
        std::vector<int> trades_with; // the parameters it trades with, strongest first
    };
    std::vector<Verdict> verdicts;
};

struct AssessmentRule {
    double singular = 1e-6;    // singular value below this share of the largest
    double correlation = 0.99; // |correlation| beyond this
    double relative_se = 0.5;  // sigma of ln(theta), or sigma / |theta| on a linear scale
};

// J at the optimum, r its residuals; log[j] whether parameter j is fitted as a logarithm,
// value[j] its value on its own scale (for the relative error of a linear one), and
// at_bound[j] whether it stands on a bound.
Assessment assess(const Eigen::MatrixXd& jacobian, const Eigen::VectorXd& r,
                  const std::vector<bool>& log, const std::vector<double>& value,
                  const std::vector<bool>& at_bound, const AssessmentRule& rule = {});

} // namespace quon::fit
