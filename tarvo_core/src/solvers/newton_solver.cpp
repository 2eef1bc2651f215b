#include "tarvo_core/solvers/newton_solver.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>
#include <variant>

#include "tarvo_core/linear_algebra/krylov/pcg.h"
#include "tarvo_core/linear_algebra/matrix_operations.h"
#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/solvers/line_search.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/log_once.h"

namespace tarvo::newton {

namespace {

// The float nearest the golden ratio, the order of convergence the first two strategies aim at.
constexpr float kGoldenRatio = 1.618034f;

// The safeguard of the first two strategies: a tolerance that was loose one iteration earlier is
// not tightened abruptly. Then the clamp to [min, max].
float SafeguardAndClamp(float eta, float safeguard) {
    if (safeguard > kForcingTermMax) {
        eta = std::max(eta, safeguard);
    }
    eta = std::max(eta, kForcingTermMin);
    return std::min(eta, kForcingTermMax);
}

} // namespace

std::optional<float> NextLinearRelativeTolerance(LinearToleranceStrategy strategy, int32_t k, float resNorm,
                                                 float prevResNorm, float linearResNorm, float currentRelTol,
                                                 float configuredRelTol) {
    float eta = kForcingTermMax;
    switch (strategy) {
    case LinearToleranceStrategy::Constant:
        return std::nullopt;
    case LinearToleranceStrategy::EisenstatWalker1:
        if (k != 0) {
            eta = SafeguardAndClamp(std::fabs(resNorm - linearResNorm) / prevResNorm,
                                    std::pow(currentRelTol, kGoldenRatio));
        }
        break;
    case LinearToleranceStrategy::EisenstatWalker2:
        if (k != 0) {
            eta = SafeguardAndClamp(0.9f * std::pow(resNorm / prevResNorm, kGoldenRatio),
                                    0.9f * std::pow(currentRelTol, kGoldenRatio));
        }
        break;
    case LinearToleranceStrategy::EisenstatWalker3:
        eta = std::max(configuredRelTol, std::min(1.0f / float(k + 2), std::sqrt(resNorm)));
        break;
    default:
        TARVO_ASSERT_MSG(false, "Invalid linear tolerance strategy.");
        break;
    }
    // std::max/min pass a NaN first argument through; a NaN tolerance would make every linear
    // solve fail its convergence test.
    if (std::isnan(eta)) {
        eta = kForcingTermMax;
    }
    return eta;
}

bool WithinRoundingFloor(const float* direction, const float* spacing, int32_t n) {
    return DirectionWithinSpacings(direction, spacing, n, kRoundingFloorSpacings);
}

bool DirectionWithinSpacings(const float* direction, const float* spacing, int32_t n, float spacings) {
    if (n <= 0) {
        return false;
    }
    double sum = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const double q = double(direction[i]) / double(spacing[i]);
        sum += q * q;
    }
    // Written so that a NaN fails.
    return std::sqrt(sum / double(n)) <= double(spacings);
}

bool StepWithinRelativeTolerance(float directionNorm, float solutionNorm, float relStepTol) {
    return directionNorm <= relStepTol * solutionNorm;
}

void FillFloorProbe(const float* spacing, int32_t offset, int32_t n, float* v) {
    for (int32_t i = 0; i < n; ++i) {
        v[i] = FloorProbeEntry(offset + i, spacing[i]);
    }
}

float ResidualFloorNorm(const float* product, int32_t n) {
    const float floor = std::sqrt(details::DotKernel(product, product, n));
    return std::isfinite(floor) ? floor : 0.0f;
}

namespace {

// The sum of |a[k]| x[k] over n entries, x >= 0, in eight partial sums: the same order whoever
// calls it.
inline float AbsoluteDot(const float* a, const float* x, int32_t n) {
    float acc[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    int32_t k = 0;
    for (; k + 8 <= n; k += 8) {
        for (int l = 0; l < 8; ++l) {
            acc[l] += std::fabs(a[k + l]) * x[k + l];
        }
    }
    float sum = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
    for (; k < n; ++k) {
        sum += std::fabs(a[k]) * x[k];
    }
    return sum;
}

// Rows [first, end) of y += |A| |x| for compressed rows (|A_ik x_k| = |A_ik| |x_k| exactly).
void AbsoluteSparseRows(const SparseMatrixView<float const>& view, const float* x, float* y, int32_t first,
                        int32_t end) {
    for (int32_t i = first; i < end; ++i) {
        float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        int32_t e = view._ptr[size_t(i)];
        const int32_t stop = view._ptr[size_t(i) + 1];
        for (; e + 4 <= stop; e += 4) {
            for (int l = 0; l < 4; ++l) {
                acc[l] += std::fabs(view._v[size_t(e + l)]) * std::fabs(x[view._idx[size_t(e + l)]]);
            }
        }
        float sum = (acc[0] + acc[1]) + (acc[2] + acc[3]);
        for (; e < stop; ++e) {
            sum += std::fabs(view._v[size_t(e)]) * std::fabs(x[view._idx[size_t(e)]]);
        }
        y[i] += sum;
    }
}

// Block rows [first, end) of y += |A| |x| for B x B blocks: a block row is one row-major strip of
// B scalar rows across its blocks, each row taken against the gathered |x| of its blocks.
template <int B>
void AbsoluteBlockRows(const BlockSparseMatrixView<float const, B>& view, const float* x, float* y, int32_t first,
                       int32_t end) {
    constexpr int32_t kChunk = 32;
    float gathered[B * kChunk];
    for (int32_t r = first; r < end; ++r) {
        const int32_t begin = view._ptr[size_t(r)];
        const int32_t count = view._ptr[size_t(r) + 1] - begin;
        const float* strip = view._v.data() + int64_t(begin) * B * B;
        float sums[B] = {};
        for (int32_t c = 0; c < count; c += kChunk) {
            const int32_t blocks = std::min(kChunk, count - c);
            for (int32_t k = 0; k < blocks; ++k) {
                const float* xk = x + int64_t(view._idx[size_t(begin + c + k)]) * B;
                for (int32_t lc = 0; lc < B; ++lc) {
                    gathered[B * k + lc] = std::fabs(xk[lc]);
                }
            }
            for (int32_t lr = 0; lr < B; ++lr) {
                sums[lr] += AbsoluteDot(strip + int64_t(lr) * B * count + int64_t(B) * c, gathered, B * blocks);
            }
        }
        for (int32_t lr = 0; lr < B; ++lr) {
            y[B * r + lr] += sums[lr];
        }
    }
}

// y[i] += the sum over row i of the block of |A_ik x[k]|: y and x start at the block's first row
// and column. Large blocks run their rows as a parallel loop; each row is summed the same way
// whatever the chunking.
void AddAbsoluteRowTerms(const DResidualView& block, const float* x, float* y) {
    std::visit(
        [&](const auto& view) {
            using V = std::decay_t<decltype(view)>;
            if constexpr (std::is_same_v<V, ConstDenseMatrixViewOf<float>>) {
                const int32_t rows = view.Rows();
                for (int32_t k = 0; k < view.Cols(); ++k) {
                    const float* column = view.Data() + int64_t(k) * rows;
                    const float xk = std::fabs(x[k]);
                    for (int32_t i = 0; i < rows; ++i) {
                        y[i] += std::fabs(column[i]) * xk;
                    }
                }
            } else if constexpr (std::is_same_v<V, SparseMatrixView<float const>>) {
                const int32_t rows = view.Rows();
                const int64_t stored = int64_t(view._v.size());
                if (rows > 0) {
                    ParallelForRange("RowFloors", 0, rows, details::RangeProductMinChunk(rows, 2 * stored), INT_MAX,
                                     [&](int first, int end) { AbsoluteSparseRows(view, x, y, first, end); });
                }
            } else {
                constexpr int32_t B = V::kBlockSize;
                const int32_t rows = int32_t(view._ptr.size()) - 1;
                const int64_t stored = int64_t(view._v.size());
                if (rows > 0) {
                    ParallelForRange("RowFloors", 0, rows, details::RangeProductMinChunk(rows, 2 * stored), INT_MAX,
                                     [&](int first, int end) { AbsoluteBlockRows<B>(view, x, y, first, end); });
                }
            }
        },
        block);
}

} // namespace

void RowFloors(const SnleProblem<float>& problem, const float* v, Matrix<float, -1, 1>& y) {
    const int32_t n = problem.GetDofsSize();
    y.Resize(n);
    y.SetZero();
    // A block that does not fit the problem's rows and columns adds nothing rather than reading
    // or writing past them.
    const auto add = [&](const DResidualMatrix& matrix, int32_t rOffset, int32_t cOffset) {
        const DResidualView block = MakeDResidualView(matrix);
        if (rOffset >= 0 && cOffset >= 0 && int64_t(rOffset) + GetNumRows(block) <= n &&
            int64_t(cOffset) + GetNumCols(block) <= n) {
            AddAbsoluteRowTerms(block, v + cOffset, y.Data() + rOffset);
        }
    };
    for (const auto& entry : problem.actorDResiduals) {
        add(entry.matrix.get(), entry.offset, entry.offset);
    }
    for (const auto& record : problem.interactionDResiduals) {
        add(record.matrix.get(), record.rOffset, record.cOffset);
    }
    for (int32_t i = 0; i < n; ++i) {
        // No floor rather than one that passes everything.
        if (!std::isfinite(y.Data()[i])) {
            y.Data()[i] = 0.0f;
        }
    }
}

bool ResidualDiverged(float resNorm, float resNorm0, float relDivTol, float absDivTol) {
    return !(resNorm <= relDivTol * resNorm0) || !std::isfinite(resNorm) || resNorm > absDivTol;
}

bool EnergyWithinTolerance(double decrement, double decrement0, double slope, double floor, int32_t iter) {
    if (iter < 1) {
        return true;
    }
    const double spacings = double(kRoundingFloorSpacings) * double(kRoundingFloorSpacings);
    const double scale = std::fabs(decrement0);
    // Written so that a NaN fails.
    if (iter == 1) {
        return std::fabs(slope) <= std::max(kFirstSlopeRelTol * scale, spacings * floor);
    }
    // Downhill only: a direction raising the energy is no sign that little of it is left.
    return decrement >= 0.0 && decrement <= std::max(kDecrementRelTol * scale, spacings * floor);
}

bool DirectionWithinFirstTolerance(double directionNorm, double directionNorm0, int32_t iter) {
    // Written so that a NaN fails.
    return iter >= 2 && directionNorm <= kDirectionRelTol * directionNorm0;
}

bool ActorResidualWithinTolerances(float norm, float norm0, int32_t iter, float absTol, float relTol) {
    return norm <= absTol || (iter > 0 && norm <= relTol * norm0 && norm0 > 0.0f);
}

bool RowsWithinRoundingFloor(const float* r, const float* y, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        // Written so that a NaN fails.
        if (!(std::fabs(double(r[i])) <= double(kRoundingFloorSpacings) * std::fabs(double(y[i])))) {
            return false;
        }
    }
    return n > 0;
}

bool NodesResidualWithinRoundingFloor(const float* r, const float* y, const float* t, int32_t m, int32_t stride) {
    if (stride < 3 || m <= 0 || m % stride != 0 || !RowsWithinRoundingFloor(r, y, m)) {
        return false;
    }
    double net[3] = {0.0, 0.0, 0.0};
    double netFloor[3] = {0.0, 0.0, 0.0};
    for (int32_t i = 0; i < m; ++i) {
        const int32_t k = i % stride;
        if (k < 3) {
            net[k] += double(r[i]);
            netFloor[k] += double(t[i]) * double(t[i]);
        }
    }
    for (int k = 0; k < 3; ++k) {
        if (!(std::fabs(net[k]) <= double(kRoundingFloorSpacings) * std::sqrt(netFloor[k]))) {
            return false;
        }
    }
    return true;
}

} // namespace tarvo::newton

namespace tarvo {

template struct LineSearch<float>;

using Solver = NewtonSolver<float>;

NewtonSolver<float>::NewtonSolver(const NewtonSolverParams& params,
                                  std::shared_ptr<PreconditionerRecyclingManager<float>> recyclingManager)
    : _recyclingManager(std::move(recyclingManager)) {
    SetParams(params);
}

void NewtonSolver<float>::SetParams(const NewtonSolverParams& params) {
    WarnInconsistentNewtonParams(params);
    _params = params;

    _stopCriteria.clear();
    for (const newton::StopRule rule : newton::kStopOrder) {
        switch (rule) {
        case newton::StopRule::Residual:
            _stopCriteria.push_back(&StopCriterionType::StopCriterion_ResNorm);
            break;
        case newton::StopRule::IterationCap:
            _stopCriteria.push_back(&StopCriterionType::StopCriterion_MaxIters);
            break;
        case newton::StopRule::ElapsedTime:
            _stopCriteria.push_back(&StopCriterionType::StopCriterion_MaxElapsedTime);
            break;
        case newton::StopRule::StepTolerance:
            _stopCriteria.push_back(&StopCriterionType::StopCriterion_RelStepNorm);
            break;
        case newton::StopRule::NoImprovement:
            if (_params.stopIfNoImprovement) {
                _stopCriteria.push_back(&StopCriterionType::StopCriterion_NoImprovement);
            }
            break;
        }
    }

    // Nothing of the last solve carries over: no factorization, no recycled subspace.
    if (_linearSolver != nullptr && _linearSolver->GetRecyclingManager() == _recyclingManager) {
        _linearSolver->Reset(_params.linearSolver);
    } else {
        _linearSolver = std::make_unique<LinearSolver<float>>(_params.linearSolver, _recyclingManager);
    }

    switch (_params.lineSearchType) {
    case LineSearchType::None:
        _lineSearch = &LineSearch<float>::None;
        break;
    case LineSearchType::Simple:
        _lineSearch = &LineSearch<float>::Simple;
        break;
    case LineSearchType::Armijo:
        _lineSearch = &LineSearch<float>::Armijo;
        break;
    case LineSearchType::WolfeWeak:
        _lineSearch = &LineSearch<float>::WolfeWeak;
        break;
    case LineSearchType::WolfeStrong:
        _lineSearch = &LineSearch<float>::WolfeStrong;
        break;
    case LineSearchType::ResidualNorm:
        _lineSearch = &LineSearch<float>::ResidualNorm;
        break;
    case LineSearchType::ArmijoOrResidualNorm:
        _lineSearch = &LineSearch<float>::ArmijoOrResidualNorm;
        break;
    default:
        TARVO_ASSERT_MSG(false, "Invalid line search type.");
        _lineSearch = &LineSearch<float>::None;
        break;
    }
}

bool NewtonSolver<float>::IsSolverDone(const std::vector<StopCriterion>& criteria, ConstDenseVectorViewOf<float> x0,
                                       const Problem& problem, Status& status) const {
    for (StopCriterion criterion : criteria) {
        if (!criterion(problem, status, _params)) {
            continue;
        }
        if (_params.verbosity == VerbosityLevel::Verbose) {
            const ConstDenseVectorViewOf<float> x = problem.GetSolution();
            float sum = 0.0f;
            for (int32_t i = 0; i < x.Rows(); ++i) {
                const float d = x.Data()[i] - x0.Data()[i];
                sum += d * d;
            }
            TARVO_LOG(LogChannel::Info,
                      "\nFinished Newton-Raphson solve with |res|=%.5e, obj=%.5e |step|=%.5e\nSolver finished after "
                      "iter=%i, with stopping reason: %s\n",
                      double(status.resNorm), status.objective, double(std::sqrt(sum)), status.iter,
                      status.stopReason.c_str());
        }
        return true;
    }
    return false;
}

namespace {

// The relative step test on the last Newton direction.
bool StepWithinRelativeTolerance(const Solver::Problem& problem, const Solver::Status& status, float relStepTol) {
    return newton::StepWithinRelativeTolerance(krylov::Norm(status.linearSolution), krylov::Norm(problem.GetSolution()),
                                               relStepTol);
}

bool Fire(Solver::Status& status, ConvergenceStatus convergence, const char* reason) {
    status.convergence = convergence;
    status.stopReason = reason;
    return true;
}

// Whether actor j's residual is held row by row to its rounding floor (ResidualWithinRoundingFloor):
// a body of nodes, or a rigid body (six rows) in contact.
bool HeldToRowFloors(const NewtonSolver<float>::Problem& problem, size_t j) {
    const auto& weights = problem.actorConvergenceWeights[j];
    if (weights.spacing == nullptr || j >= problem.actorResiduals.size()) {
        return false;
    }
    const int32_t m = problem.actorResiduals[j].residual.get().Rows();
    return weights.nodeStride >= 3 || (weights.nodeStride == 0 && m == 6 && weights.positionSpacing > 0.0f);
}

// Whether actor j's residual is what rounding its pose gives, row by row (see
// RowsWithinRoundingFloor and NodesResidualWithinRoundingFloor). Only a body of nodes, or a rigid
// body (six rows, force then torque) in contact: a free rigid body's floor is its inertia's, which
// its solve resolves. A resting body's contact stiffness times its pose's spacing lies above the
// tolerance (stick friction, about 1e5 N/m a sample, against a pose rounded at 3-6e-8 m half a
// metre from the origin), and the direction test would see it only after one more iteration, when
// no step below the floor comes.
bool ResidualWithinRoundingFloor(const Solver::Problem& problem, const Solver::Status& status, size_t j) {
    const auto& weights = problem.actorConvergenceWeights[j];
    const int32_t stride = weights.nodeStride;
    const int32_t n = problem.GetDofsSize();
    const int32_t offset = weights.offset;
    const int32_t m = problem.actorResiduals[j].residual.get().Rows();
    const bool rigid = stride == 0;
    if (!HeldToRowFloors(problem, j) || status.floorIter != status.iter || status.rowFloors.Rows() != n ||
        (!rigid && status.translationFloorProduct.Rows() != n)) {
        return false;
    }
    if (offset < 0 || offset + m > n) {
        return false;
    }
    const float* r = problem.GetResidual().Data() + offset;
    const float* y = status.rowFloors.Data() + offset;
    if (rigid) {
        return newton::RowsWithinRoundingFloor(r, y, m);
    }
    return newton::NodesResidualWithinRoundingFloor(r, y, status.translationFloorProduct.Data() + offset, m, stride);
}

// |A(r, c)| of a block, 0 where it stores none.
float EntryMagnitude(const DResidualView& block, int32_t r, int32_t c) {
    return std::visit(
        [&](const auto& view) -> float {
            using V = std::decay_t<decltype(view)>;
            if constexpr (std::is_same_v<V, ConstDenseMatrixViewOf<float>>) {
                return std::fabs(view.Data()[int64_t(c) * view.Rows() + r]);
            } else if constexpr (std::is_same_v<V, SparseMatrixView<float const>>) {
                for (int32_t e = view._ptr[size_t(r)]; e < view._ptr[size_t(r) + 1]; ++e) {
                    if (view._idx[size_t(e)] == c) {
                        return std::fabs(view._v[size_t(e)]);
                    }
                }
                return 0.0f;
            } else {
                // A block row is one row-major strip of its B scalar rows across its blocks.
                constexpr int32_t B = V::kBlockSize;
                const int32_t begin = view._ptr[size_t(r / B)];
                const int32_t count = view._ptr[size_t(r / B) + 1] - begin;
                for (int32_t k = 0; k < count; ++k) {
                    if (view._idx[size_t(begin + k)] == c / B) {
                        const float* strip = view._v.data() + int64_t(begin) * B * B;
                        return std::fabs(strip[int64_t(r % B) * B * count + int64_t(B) * k + c % B]);
                    }
                }
                return 0.0f;
            }
        },
        block);
}

// |D_ii| for the n rows from `first` on, summed over every block the problem assembled that holds
// the entry (a robot's own block and the shared ones its drive's constraints write).
void DiagonalMagnitudes(const Solver::Problem& problem, int32_t first, int32_t n, float* out) {
    std::fill(out, out + n, 0.0f);
    const auto add = [&](const DResidualMatrix& matrix, int32_t rOffset, int32_t cOffset) {
        const DResidualView block = MakeDResidualView(matrix);
        const int32_t rows = GetNumRows(block);
        const int32_t cols = GetNumCols(block);
        for (int32_t i = 0; i < n; ++i) {
            const int32_t r = first + i - rOffset;
            const int32_t c = first + i - cOffset;
            if (r >= 0 && r < rows && c >= 0 && c < cols) {
                out[i] += EntryMagnitude(block, r, c);
            }
        }
    };
    for (const auto& entry : problem.actorDResiduals) {
        add(entry.matrix.get(), entry.offset, entry.offset);
    }
    for (const auto& record : problem.interactionDResiduals) {
        add(record.matrix.get(), record.rOffset, record.cOffset);
    }
}

// Whether robot j (of at most newton::kLargestRobotOwnFloors joints) has every joint's residual
// within what rounding its own coordinate by newton::kJointFloorSpacings spacings gives through
// its own stiffness, |D_ii| s_i. A joint that carries little (a tool link of a gram) has a load far
// below that rounding wherever a drive holds it stiffly, and no step resolves what lies below it.
//
// D is the derivative the problem holds at the check, with no pass of its own: at the first check
// the one the first step started from (status.firstStepDiagonal, kept before the step, so that the
// outcome is the same whether or not the last solve's hint left the trials' derivative out); later,
// the accepted point's where the line search assembled it with its trials' residuals, or the one of
// the point the step started from where the step was within the relative step tolerance (taken
// whole, without trials; a joint's own stiffness, its drive and the inertia of the links it moves,
// changes little over one step). Where this solve's own hint left it out (from the second check
// on), the test's reading D (status.residualTestReadDerivative) has that point assembled again
// whole and the stop tests run again (IslandSolve::StopTestsPass), so that the outcome is the one
// without the hint.
bool HeldToOwnJointFloors(const Solver::Problem& problem, size_t j) {
    const auto& weights = problem.actorConvergenceWeights[j];
    const int32_t m = problem.actorResiduals[j].residual.get().Rows();
    const int32_t n = problem.GetDofsSize();
    return weights.energyNorm && weights.spacing != nullptr && weights.spacing->Rows() >= m && m > 0 &&
           m <= newton::kLargestRobotOwnFloors && weights.offset >= 0 && weights.offset + m <= n;
}

bool JointsWithinOwnRoundingFloor(const Solver::Problem& problem, Solver::Status& status, size_t j) {
    if (!HeldToOwnJointFloors(problem, j)) {
        return false;
    }
    const auto& weights = problem.actorConvergenceWeights[j];
    const int32_t m = problem.actorResiduals[j].residual.get().Rows();
    float own[newton::kLargestRobotOwnFloors];
    const float* diagonal = own;
    if (status.iter == 1 && status.firstStepDiagonalHeld &&
        status.firstStepDiagonal.Rows() == problem.GetDofsSize()) {
        diagonal = status.firstStepDiagonal.Data() + weights.offset;
    } else {
        status.residualTestReadDerivative = true;
        DiagonalMagnitudes(problem, weights.offset, m, own);
    }
    const float* r = problem.GetResidual().Data() + weights.offset;
    const float* s = weights.spacing->Data();
    for (int32_t i = 0; i < m; ++i) {
        // Written so that a NaN fails.
        if (!(std::fabs(double(r[i])) <= double(newton::kJointFloorSpacings) * double(diagonal[i]) * double(s[i]))) {
            return false;
        }
    }
    return true;
}

// Whether robot j (held to the energy norm) has every joint's residual within
// kRoundingFloorSpacings of its row's rounding floor (newton::RowFloors of the floor probe): what
// rounding the poses of the bodies it touches gives through the contacts' stiffness, which the
// probe reads at this check. A robot's own spacings are not in the probe (ProbedForTheFloor), so
// a joint no contact with such a body reaches has no floor there, and the robot does not pass.
bool JointsWithinContactRoundingFloor(const Solver::Problem& problem, const Solver::Status& status, size_t j) {
    const auto& weights = problem.actorConvergenceWeights[j];
    const int32_t m = problem.actorResiduals[j].residual.get().Rows();
    const int32_t n = problem.GetDofsSize();
    if (!weights.energyNorm || m <= 0 || weights.offset < 0 || weights.offset + m > n ||
        status.floorIter != status.iter || status.rowFloors.Rows() != n) {
        return false;
    }
    return newton::RowsWithinRoundingFloor(problem.GetResidual().Data() + weights.offset,
                                           status.rowFloors.Data() + weights.offset, m);
}

// Before the first step: the diagonal its check's joint floors read (JointsWithinOwnRoundingFloor),
// from the derivative the direction was solved with. Nothing where no robot is held to them.
[[gnu::cold]] void KeepFirstStepDiagonal(const Solver::Problem& problem, Solver::Status& status) {
    status.firstStepDiagonalHeld = false;
    if (problem.actorConvergenceWeights.size() != problem.actorResiduals.size()) {
        return;
    }
    for (size_t j = 0; j < problem.actorResiduals.size(); ++j) {
        if (!HeldToOwnJointFloors(problem, j)) {
            continue;
        }
        const int32_t n = problem.GetDofsSize();
        if (status.firstStepDiagonal.Rows() != n) {
            status.firstStepDiagonal.Resize(n);
        }
        const auto& weights = problem.actorConvergenceWeights[j];
        DiagonalMagnitudes(problem, weights.offset, problem.actorResiduals[j].residual.get().Rows(),
                           status.firstStepDiagonal.Data() + weights.offset);
        status.firstStepDiagonalHeld = true;
    }
}

// Entry j of one of the status's decrement lists, when they were recorded at iteration `iter`;
// NaN otherwise, which fails the test.
double ActorDecrement(const Solver::Status& status, const DynamicArray<double>& list, size_t j, int32_t iter) {
    return status.decrementIter == iter && j < list.size() ? list[j] : std::numeric_limits<double>::quiet_NaN();
}

// The per-actor test applies only when every actor has its weights.
bool PerActorResidualTest(const Solver::Problem& problem, Solver::Status& status, const NewtonSolverParams& params) {
    const size_t actors = problem.actorResiduals.size();
    const int32_t k = status.iter;
    if (k == 0 || status.actorResNorms0.size() != actors) {
        // Sized on iteration 0; a count that changed mid-solve restarts the relative test.
        status.actorResNorms0.resize(actors);
        status.actorStatus.resize(actors);
    }
    const ConstDenseVectorViewOf<float> r = problem.GetResidual();
    float total = 0.0f;
    bool all = true;
    status.atRoundingFloor = false;
    status.residualTestReadDerivative = false;
    std::optional<bool> stepAtFloor;
    for (size_t j = 0; j < actors; ++j) {
        const auto& entry = problem.actorResiduals[j];
        const int32_t m = entry.residual.get().Rows();
        const Matrix<float, -1, 1>& w = problem.actorConvergenceWeights[j].weights.get();
        const Matrix<float, -1, 1>* spacing = problem.actorConvergenceWeights[j].spacing;
        float s = 0.0f;
        float weighted = 0.0f;
        for (int32_t i = 0; i < m && entry.offset + i < r.Rows(); ++i) {
            const float ri = r.Data()[entry.offset + i];
            s += ri * ri;
            weighted += w.Data()[i] * ri * ri;
        }
        const float n = std::sqrt(weighted);
        if (k == 0) {
            status.actorResNorms0[j] = n;
        }
        // The last Newton direction is infinite before the first.
        const bool fitsDirection = entry.offset >= 0 && entry.offset + m <= status.linearSolution.Rows();
        const bool fits = spacing != nullptr && spacing->Rows() >= m && fitsDirection;
        bool atFloor = false;
        bool converged = newton::ActorResidualPasses(
            n, status.actorResNorms0[j], k, params.absTol, params.relTol,
            fits ? status.linearSolution.Data() + entry.offset : nullptr, fits ? spacing->Data() : nullptr, m, atFloor);
        status.atRoundingFloor = status.atRoundingFloor || atFloor;
        if (k != 0) {
            // After the first step (the linear model's whole answer from the start), the floor
            // counts only once the steps have come down near it.
            // A robot's joints each within their loads can still hold much of the step's energy
            // along the modes that move many links: it passes only once its last direction
            // carried little of it. (A pass at the rounding floor below stands: no direction
            // below the floor comes.)
            if (converged && problem.actorConvergenceWeights[j].energyNorm) {
                double slope = 0.0;
                double direction = 0.0;
                for (int32_t i = 0; i < m && entry.offset + i < r.Rows() && fitsDirection; ++i) {
                    const double d = double(status.linearSolution.Data()[entry.offset + i]);
                    slope += d * double(r.Data()[entry.offset + i]);
                    direction += d * d;
                }
                // A direction within the relative step tolerance carries only rounding, whatever
                // its energy against the first (a robot resting in contact).
                if (!stepAtFloor.has_value()) {
                    stepAtFloor = StepWithinRelativeTolerance(problem, status, params.relStepTol);
                }
                // Of one heavy part, its light directions are judged by their size as well.
                const bool withinEnergy =
                    newton::EnergyWithinTolerance(ActorDecrement(status, status.actorDecrements, j, k - 1),
                                                  ActorDecrement(status, status.actorDecrements0, j, k - 1), slope,
                                                  ActorDecrement(status, status.actorDecrementFloors, j, k - 1), k) &&
                    (!problem.actorConvergenceWeights[j].oneHeavyPart ||
                     newton::DirectionWithinFirstTolerance(
                         std::sqrt(direction), ActorDecrement(status, status.actorDirectionNorms0, j, k - 1), k));
                converged = fitsDirection && (*stepAtFloor || withinEnergy);
            }
            // A robot whose last direction carried no more energy than rounding its pose does has
            // nothing left a step can resolve, whatever its joints' residuals read: in contact
            // they stall at what rounding its links' positions gives through the contacts.
            if (!converged && problem.actorConvergenceWeights[j].energyNorm &&
                problem.actorConvergenceWeights[j].roundingEnergy != nullptr &&
                newton::DecrementWithinRoundingFloor(ActorDecrement(status, status.actorDecrements, j, k - 1),
                                                     ActorDecrement(status, status.actorDecrementFloors, j, k - 1))) {
                converged = true;
                status.atRoundingFloor = true;
            }
            if (!converged && fits &&
                (k == 1 ||
                 newton::DirectionWithinSpacings(status.linearSolution.Data() + entry.offset, spacing->Data(), m,
                                                 newton::kResidualFloorDirectionSpacings)) &&
                (ResidualWithinRoundingFloor(problem, status, j) || JointsWithinOwnRoundingFloor(problem, status, j) ||
                 JointsWithinContactRoundingFloor(problem, status, j))) {
                converged = true;
                status.atRoundingFloor = true;
            }
        }
        status.actorStatus[j] = converged ? ConvergenceStatus::Converged : ConvergenceStatus::Stopped;
        all = all && converged;
        total += s;
    }
    status.resNorm = std::sqrt(total);
    return all;
}

} // namespace

bool NewtonSolver<float>::StopCriterionType::StopCriterion_ResNorm(const Problem& problem, Status& status,
                                                                   const NewtonSolverParams& params) {
    bool perActor = params.convergenceMode == NonLinearSolverConvergenceMode::PerActorWeighted;
    // Entry j of the weights belongs to entry j of the residuals and must cover its segment.
    bool weightsMatch = problem.actorConvergenceWeights.size() == problem.actorResiduals.size();
    for (size_t j = 0; weightsMatch && j < problem.actorResiduals.size(); ++j) {
        weightsMatch =
            problem.actorConvergenceWeights[j].weights.get().Rows() >= problem.actorResiduals[j].residual.get().Rows();
    }
    if (perActor && !weightsMatch) {
        TARVO_LOG_ONCE(LogChannel::Warning,
                       "PerActorWeighted convergence mode is active but actorConvergenceWeights size does not match "
                       "actorResiduals size. Falling back to Global mode. Either populate actorConvergenceWeights in "
                       "the assembly callback, or set convergenceMode = NonLinearSolverConvergenceMode::Global.");
        perActor = false;
    }
    bool converged = false;
    if (perActor) {
        converged = PerActorResidualTest(problem, status, params);
    } else {
        status.resNorm = krylov::Norm(problem.GetResidual());
        converged =
            status.resNorm <= params.absTol || (status.resNorm <= params.relTol * status.resNorm0 && status.iter >= 1);
    }
    if (!converged) {
        return false;
    }
    return Fire(status, ConvergenceStatus::Converged,
                perActor && status.atRoundingFloor ? "Converged at the rounding floor" : "Converged");
}

bool NewtonSolver<float>::StopCriterionType::StopCriterion_MaxIters(const Problem&, Status& status,
                                                                    const NewtonSolverParams& params) {
    return newton::AtIterationCap(status.iter, params.maxIter) &&
           Fire(status, ConvergenceStatus::Stopped, "Maximum iterations");
}

bool NewtonSolver<float>::StopCriterionType::StopCriterion_MaxElapsedTime(const Problem&, Status& status,
                                                                          const NewtonSolverParams& params) {
    if (status.iter < 1) {
        return false;
    }
    // The clock counts whole nanoseconds: the limit is compared in them.
    const int64_t limit = NewtonTimeLimitNanoseconds(params.maxElapsedTimeSeconds);
    if (limit <= 0) {
        return false;
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - status.startTime);
    return elapsed.count() >= limit && Fire(status, ConvergenceStatus::Stopped, "Maximum elapsed time");
}

bool NewtonSolver<float>::StopCriterionType::StopCriterion_RelStepNorm(const Problem& problem, Status& status,
                                                                       const NewtonSolverParams& params) {
    if (status.iter == 0) {
        return false;
    }
    // The reason keeps the text callers already match.
    return newton::StepToleranceReached(status.iter, krylov::Norm(status.linearSolution),
                                        krylov::Norm(problem.GetSolution()), params.relStepTol) &&
           Fire(status, ConvergenceStatus::Stopped, "|dx| <= solRelTol*|x|");
}

bool NewtonSolver<float>::StopCriterionType::StopCriterion_NoImprovement(const Problem&, Status& status,
                                                                         const NewtonSolverParams& params) {
    if (status.iter < 1 || status.stepTaken) {
        return false;
    }
    if (params.verbosity == VerbosityLevel::Verbose) {
        TARVO_LOG(LogChannel::Info, "\n\tNo improvement in Newton iteration %i.\n", status.iter);
    }
    return Fire(status, ConvergenceStatus::Stopped, "No improvement");
}

void NewtonSolver<float>::SetLinearSolverRelativeTolerance(const Status& status, float linearResNorm) {
    const KrylovSolverParams& current = _linearSolver->GetParams();
    const std::optional<float> eta = newton::NextLinearRelativeTolerance(
        _params.linearToleranceStrategy, status.iter, status.resNorm, status.prevResNorm, linearResNorm,
        float(current.relTol), float(_params.linearSolver.relTol));
    if (!eta) {
        return;
    }
    KrylovSolverParams next = current;
    next.relTol = double(*eta);
    _linearSolver->SetParams(next);
}

} // namespace tarvo

// clang-format off
SR_BeginEnum(tarvo::ConvergenceStatus)
    SR_EnumItem(None)
    SR_EnumItem(Converged)
    SR_EnumItem(Stopped)
    SR_EnumItem(Diverged)
SR_EndEnum()
// clang-format on

namespace tarvo {
namespace {

bool LogsAt(const NewtonSolverParams& params, VerbosityLevel level) {
    return int32_t(params.verbosity) >= int32_t(level);
}

// The increment becomes -v.
void SetNegatedIncrement(NewtonSolver<float>::Problem& problem, const Matrix<float, -1, 1>& v) {
    const DenseVectorViewOf<float> increment = problem.GetIncrement();
    for (int32_t i = 0; i < increment.Rows(); ++i) {
        increment.Data()[i] = -v.Data()[i];
    }
}

bool AllFinite(const ConstDenseVectorViewOf<float>& v) {
    for (int32_t i = 0; i < v.Rows(); ++i) {
        if (!std::isfinite(v.Data()[i])) {
            return false;
        }
    }
    return true;
}

// How many secant updates the low-rank operator makes room for when it is set up: one solve makes
// at most min(P, maxIter) - 1 of them between two assemblies. Computed without overflow for any
// period from a scene file, and at most a few dozen up front, since the operator grows on demand.
int32_t SecantUpdatesToReserve(const NewtonSolverParams& params) {
    constexpr int64_t kMaxReserved = 64;
    const int64_t updates = std::min<int64_t>(params.dResidualAssemblyPeriod, params.maxIter) - 1;
    return static_cast<int32_t>(std::clamp<int64_t>(updates, 0, kMaxReserved));
}

// The decrement v^T D v of the floor probe v over the rows of each actor held to the energy norm,
// (Dv in `product`), into the status's floors when the decrements are of this iteration's direction.
void DecrementFloors(const NewtonSolver<float>::Problem& problem, const Matrix<float, -1, 1>& v,
                     const Matrix<float, -1, 1>& product, NewtonSolverStatus<float>& status) {
    const auto& entries = problem.actorConvergenceWeights;
    if (status.decrementIter != status.iter - 1 || status.actorDecrementFloors.size() != entries.size()) {
        return;
    }
    for (size_t j = 0; j < entries.size() && j < problem.actorResiduals.size(); ++j) {
        if (!entries[j].energyNorm) {
            continue;
        }
        const int32_t offset = problem.actorResiduals[j].offset;
        const int32_t m = problem.actorResiduals[j].residual.get().Rows();
        double energy = 0.0;
        for (int32_t i = std::max(offset, 0); i < offset + m && i < v.Rows(); ++i) {
            energy += double(v.Data()[i]) * double(product.Data()[i]);
        }
        const double probed = std::isfinite(energy) ? std::fabs(energy) : 0.0;
        status.actorDecrementFloors[j] = std::max(status.actorDecrementFloors[j], probed);
    }
}

// The norm of actor j's rows of the last Newton direction (0 where they do not fit it).
double ActorDirectionNorm(const NewtonSolver<float>::Problem& problem, const NewtonSolverStatus<float>& status,
                          size_t j) {
    if (j >= problem.actorResiduals.size()) {
        return 0.0;
    }
    const int32_t offset = problem.actorResiduals[j].offset;
    const int32_t m = problem.actorResiduals[j].residual.get().Rows();
    double sum = 0.0;
    for (int32_t i = std::max(offset, 0); i < offset + m && i < status.linearSolution.Rows(); ++i) {
        const double d = double(status.linearSolution.Data()[i]);
        sum += d * d;
    }
    return std::sqrt(sum);
}

// The Newton decrement dx^T r of the rows of each actor held to the energy norm, for the direction
// just solved (iteration status.iter - 1); the floors start at the rounding energy the actor's
// assembly found (0 without one), which ResidualNormFloor's probe may raise.
void RecordDecrements(const NewtonSolver<float>::Problem& problem, NewtonSolverStatus<float>& status) {
    const auto& entries = problem.actorConvergenceWeights;
    bool any = false;
    for (const auto& entry : entries) {
        any = any || entry.energyNorm;
    }
    if (!any) {
        return;
    }
    const size_t actors = entries.size();
    const int32_t iter = status.iter - 1;
    if (iter == 0 || status.actorDecrements0.size() != actors) {
        status.actorDecrements0.resize(actors);
        status.actorDirectionNorms0.resize(actors);
    }
    status.actorDecrements.resize(actors);
    status.actorDecrementFloors.resize(actors);
    const ConstDenseVectorViewOf<float> r = problem.GetResidual();
    const int32_t n = std::min(r.Rows(), status.linearSolution.Rows());
    for (size_t j = 0; j < actors; ++j) {
        double decrement = 0.0;
        if (entries[j].energyNorm && j < problem.actorResiduals.size()) {
            const int32_t offset = problem.actorResiduals[j].offset;
            const int32_t m = problem.actorResiduals[j].residual.get().Rows();
            for (int32_t i = std::max(offset, 0); i < offset + m && i < n; ++i) {
                decrement += double(status.linearSolution.Data()[i]) * double(r.Data()[i]);
            }
        }
        status.actorDecrements[j] = decrement;
        // The rounding energy the actor's assembly found; the floor probe may add its own.
        const double* rounding = j < entries.size() ? entries[j].roundingEnergy : nullptr;
        status.actorDecrementFloors[j] = rounding != nullptr && std::isfinite(*rounding) ? std::fabs(*rounding) : 0.0;
        if (iter == 0) {
            status.actorDecrements0[j] = decrement;
            status.actorDirectionNorms0[j] = entries[j].oneHeavyPart ? ActorDirectionNorm(problem, status, j) : 0.0;
        }
    }
    status.decrementIter = iter;
}

// Whether the next check's residual test will pass every actor of an island of robots (energy
// norms), as far as the direction just found tells before the step is taken: from the second check
// on, a robot whose direction's decrement lies within its energy bounds (or its rounding floor)
// passes once its residual is within its tolerances, and a Newton step whose decrement is that
// small leaves a residual far below them. The first check's energy test reads the residual after
// the step, which no direction tells. Other actors are not told: a free body's direction within
// its rounding floor would say it, but where contact is assembled a derivative adds little to the
// residual's pass, and the test over every body cost more than it saved (the 250-cube pile).
bool NextResidualTestLikelyPasses(const NewtonSolver<float>::Problem& problem, const NewtonSolverStatus<float>& status) {
    const auto& entries = problem.actorConvergenceWeights;
    const int32_t next = status.iter;
    if (entries.empty() || entries.size() != problem.actorResiduals.size() || next < 2) {
        return false;
    }
    for (size_t j = 0; j < entries.size(); ++j) {
        if (!entries[j].energyNorm) {
            return false;
        }
        const double decrement = ActorDecrement(status, status.actorDecrements, j, next - 1);
        const double floor = ActorDecrement(status, status.actorDecrementFloors, j, next - 1);
        const bool atFloor = entries[j].roundingEnergy != nullptr && newton::DecrementWithinRoundingFloor(decrement, floor);
        if (!atFloor && !newton::EnergyWithinTolerance(decrement,
                                                       ActorDecrement(status, status.actorDecrements0, j, next - 1),
                                                       0.0, floor, next)) {
            return false;
        }
        if (!atFloor && entries[j].oneHeavyPart &&
            !newton::DirectionWithinFirstTolerance(ActorDirectionNorm(problem, status, j),
                                                   ActorDecrement(status, status.actorDirectionNorms0, j, next - 1),
                                                   next)) {
            return false;
        }
    }
    return true;
}

// Whether an actor's spacings enter the floor probe. A robot's (its joint coordinates') do not:
// rounding every joint at once moves the links beyond them by the sum, and through a long chain's
// contacts that probe reads residuals far above what a step's rounding gives (metres of lever arm
// times contact stiffness). The line search's bound, the start's norm plus that floor, would then
// pass trials that raise the norm a thousandfold, and throw a chain under boxes 1-4 cm in a step
// with its stage Stopped. A robot's floor comes from its links' rounding energy, its joints'
// own floors (JointsWithinOwnRoundingFloor), which read its spacings directly, and the rows'
// floors the probe of the bodies it touches gives it (JointsWithinContactRoundingFloor).
bool ProbedForTheFloor(const SnleProblem<float>::WeightsEntry& entry) {
    return entry.spacing != nullptr && !entry.energyNorm;
}

// The residual norm that rounding every pose coordinate by its spacing gives through the
// derivative D: |D v| for v the spacings with signs that scatter like rounding does
// (newton::FloorProbeEntry). 0 when no actor has spacings the probe reads (ProbedForTheFloor).
//
// Row by row the floors come from the assembled blocks (newton::RowFloors), not from the probe:
// one probe's row can cancel to nearly nothing where the row's rounding does not.
float ResidualNormFloor(const NewtonSolver<float>::Problem& problem, const OperatorVariant& op,
                        NewtonSolverStatus<float>& status) {
    const int32_t n = problem.GetDofsSize();
    bool any = false;
    for (const auto& entry : problem.actorConvergenceWeights) {
        any = any || ProbedForTheFloor(entry);
    }
    if (!any || n == 0) {
        return 0.0f;
    }
    Matrix<float, -1, 1>& v = status.floorProbe;
    Matrix<float, -1, 1>& y = status.rowFloors;
    Matrix<float, -1, 1>& probe = status.floorProbeProduct;
    v.Resize(n);
    probe.Resize(n);
    // Blocks that solved themselves exactly may hold their values in a form of their own. One
    // completed into new storage leaves the operator's views stale: the island's operator is then
    // taken again (only the island's exact solves leave blocks incomplete, and their operator is
    // the island's).
    std::optional<IslandOperators<float>> refilled;
    bool incomplete = false;
    const auto multiply = [&](float* in, float* out) {
        if (problem.MultiplyIncompleteBlocks(in, out)) {
            incomplete = true;
            return;
        }
        if (problem.CompleteActorBlocks()) {
            refilled.emplace();
            problem.GetOperators(*refilled);
        }
        if (refilled.has_value()) {
            details::OperatorProduct(*refilled, in, out);
            return;
        }
        std::visit([&](const auto& A) { details::OperatorProduct(A, in, out); }, op);
    };
    v.SetZero();
    for (const auto& entry : problem.actorConvergenceWeights) {
        if (!ProbedForTheFloor(entry)) {
            continue;
        }
        const Matrix<float, -1, 1>& s = *entry.spacing;
        const int32_t rows = std::max(std::min(s.Rows(), n - entry.offset), 0);
        newton::FillFloorProbe(s.Data(), entry.offset, rows, v.Data() + entry.offset);
    }
    multiply(v.Data(), probe.Data());
    const float floor = newton::ResidualFloorNorm(probe.Data(), n);
    DecrementFloors(problem, v, probe, status);
    bool anyHeldToRows = false;
    for (size_t j = 0; j < problem.actorConvergenceWeights.size() && !anyHeldToRows; ++j) {
        anyHeldToRows = HeldToRowFloors(problem, j);
    }
    // Incomplete blocks hold no values to read: completed only when a body is held to its rows.
    if (anyHeldToRows && incomplete && problem.CompleteActorBlocks()) {
        refilled.emplace();
        problem.GetOperators(*refilled);
    }
    if (anyHeldToRows) {
        newton::RowFloors(problem, v.Data(), y);
    } else {
        y.Resize(0);
    }
    status.floorIter = status.iter;
    // The bodies of nodes move together by their position spacings: only what resists a
    // translation answers.
    Matrix<float, -1, 1>& t = status.translationFloorProduct;
    bool nodes = false;
    for (const auto& entry : problem.actorConvergenceWeights) {
        if (entry.spacing == nullptr || entry.nodeStride < 3) {
            continue;
        }
        if (!nodes) {
            v.SetZero();
            nodes = true;
        }
        const Matrix<float, -1, 1>& s = *entry.spacing;
        for (int32_t i = 0; i < s.Rows() && entry.offset + i < n; ++i) {
            if (i % entry.nodeStride < 3) {
                v.Data()[entry.offset + i] = std::max(s.Data()[i], entry.positionSpacing);
            }
        }
    }
    if (nodes) {
        t.Resize(n);
        multiply(v.Data(), t.Data());
    } else {
        t.Resize(0);
    }
    return floor;
}

} // namespace

void NewtonSolver<float>::Workspace::SaveDeltaSol(const Problem& problem) {
    if (deltaSol.Rows() != 0) {
        deltaSol = problem.GetIncrement();
    }
}

void NewtonSolver<float>::Workspace::AdvanceResidual(const Problem& problem, bool shift) {
    if (residual.Rows() == 0) {
        return;
    }
    if (shift) {
        prevResidual = residual;
    }
    residual = problem.GetResidual();
}

bool NewtonSolver<float>::UsesIslandOperators() const {
    const int32_t kind = int32_t(_params.linearSolver.solverType);
    if (kind > 12 || kind < 0) {
        TARVO_ASSERT_MSG(false, "Unsupported solver type.");
        return false;
    }
    switch (_params.linearSolver.solverType) {
    case LinearSolverType::CudaCG:
    case LinearSolverType::CudaGMRES:
    case LinearSolverType::LDLT:
    case LinearSolverType::LU:
    case LinearSolverType::ExperimentalCudaSparseCholesky:
    case LinearSolverType::ExperimentalCudaSparseLDLT:
    case LinearSolverType::ExperimentalCudaSparseLU:
        return false;
    default:
        return _params.linearSolver.preconditionerType == PreconditionerType::None ||
               _params.linearSolver.preconditionerType == PreconditionerType::PerActor;
    }
}

void NewtonSolver<float>::PrepareLinearOperator(const Problem& problem, const Status& status, bool islandOperators,
                                                bool projectPsd, OperatorVariant& op) {
    if (status.itersSinceDResidual == 0) {
        ResetLinearOperator(problem, islandOperators, op);
    } else {
        AddLowRankUpdate(projectPsd, op);
    }
}

void NewtonSolver<float>::ResetLinearOperator(const Problem& problem, bool islandOperators, OperatorVariant& op) const {
    int32_t capacity = 0;
    switch (_params.solverType) {
    case NonLinearSolverType::Newton:
        if (islandOperators) {
            if (op.index() != 4) {
                op.emplace<4>(std::move(_keptOperators));
            }
            problem.GetOperators(std::get<4>(op));
            return;
        }
        // A direct solver copies the values into its factor anyway: a lone actor's block (a free
        // body's island) is handed over as it is, with no condensed copy made first.
        if (_params.linearSolver.solverType == LinearSolverType::LDLT ||
            _params.linearSolver.solverType == LinearSolverType::LU) {
            if (const std::optional<DResidualView> sole = problem.SoleActorDResidual()) {
                std::visit([&op](const auto& view) { op.emplace<std::decay_t<decltype(view)>>(view); }, *sole);
                return;
            }
        }
        std::visit([&op](const auto& view) { op.emplace<std::decay_t<decltype(view)>>(view); }, problem.GetDResidual());
        return;
    case NonLinearSolverType::BFGS:
        // Room for the rank-two updates of one assembly period.
        capacity = 2 * SecantUpdatesToReserve(_params);
        break;
    case NonLinearSolverType::SR1:
        capacity = SecantUpdatesToReserve(_params);
        break;
    default:
        TARVO_ASSERT_MSG(false, "Unsupported solver type.");
        break;
    }
    if (islandOperators) {
        op.emplace<9>(problem.GetOperators(), capacity);
        return;
    }
    std::visit(
        [&](const auto& view) {
            using View = std::decay_t<decltype(view)>;
            op.emplace<LowRankAugmentedMatrix<View>>(view, capacity);
        },
        problem.GetDResidual());
}

void NewtonSolver<float>::AddLowRankUpdate(bool projectPsd, OperatorVariant& op) {
    std::visit(
        [&](auto& A) {
            using Op = std::decay_t<decltype(A)>;
            if constexpr (details::kIsLowRankAugmented<Op>) {
                ApplySecantUpdate(_params.solverType, projectPsd,
                                  SecantUpdateBuffers{_workspace.residual, _workspace.prevResidual, _workspace.deltaSol,
                                                      _workspace.deltaResidual, _workspace.opDeltaSol,
                                                      _workspace.factorU, _workspace.factorV},
                                  A);
            } else {
                // A Newton solve with a derivative period above 1: the operator of the last
                // assembly serves again. A quasi-Newton solve never holds a plain operator here.
                TARVO_ASSERT_MSG(_params.solverType == NonLinearSolverType::Newton, "Unexpected solver type.");
            }
        },
        op);
}

template <typename Base>
bool ApplySecantUpdate(NonLinearSolverType type, bool projectPsd, const SecantUpdateBuffers& b,
                       LowRankAugmentedMatrix<Base>& op) {
    if (type != NonLinearSolverType::BFGS && type != NonLinearSolverType::SR1) {
        TARVO_ASSERT_MSG(false, "Unexpected solver type.");
        return false;
    }
    // The workspace is sized for the problem the operator was built from; anything else would
    // read and write past the buffers.
    const int32_t n = op.Rows();
    const int32_t k = type == NonLinearSolverType::BFGS ? 2 : 1;
    const bool fits = op.Cols() == n && b.residual.Rows() == n && b.prevResidual.Rows() == n &&
                      b.deltaSol.Rows() == n && b.deltaResidual.Rows() == n && b.opDeltaSol.Rows() == n &&
                      b.factorU.Rows() == n && b.factorV.Rows() == n && b.factorU.Cols() == k && b.factorV.Cols() == k;
    if (!fits) {
        TARVO_ASSERT_MSG(false, "The secant update's buffers do not fit the %d x %d operator.", int(n), int(op.Cols()));
        return false;
    }
    float* y = b.deltaResidual.Data();
    for (int32_t i = 0; i < n; ++i) {
        y[i] = b.residual.Data()[i] - b.prevResidual.Data()[i];
    }
    float* bs = b.opDeltaSol.Data();
    op.ApplyToRowRange(b.deltaSol.Data(), bs, 0, op.Rows());
    const float* s = b.deltaSol.Data();
    const auto dot = [n](const float* p, const float* q) {
        float sum = 0.0f;
        for (int32_t i = 0; i < n; ++i) {
            sum += p[i] * q[i];
        }
        return sum;
    };
    const float normS = std::sqrt(dot(s, s));
    constexpr float kThreshold = 1e-6f;
    if (type == NonLinearSolverType::SR1) {
        float* u = b.factorU.Data();
        for (int32_t i = 0; i < n; ++i) {
            u[i] = y[i] - bs[i];
        }
        const float d = dot(u, s);
        const float normU = std::sqrt(dot(u, u));
        if (!(std::fabs(d) > (kThreshold * normS) * normU) || (projectPsd && !(d > 0.0f))) {
            return false;
        }
        for (int32_t i = 0; i < n; ++i) {
            b.factorV.Data()[i] = u[i] * (1.0f / d);
        }
    } else {
        const float a = dot(y, s);
        if (!(std::fabs(a) > (kThreshold * normS) * std::sqrt(dot(y, y)))) {
            return false;
        }
        const float c = dot(s, bs);
        if (!(std::fabs(c) > (kThreshold * normS) * std::sqrt(dot(bs, bs)))) {
            return false;
        }
        if (projectPsd && !(a > 0.0f && c > 0.0f)) {
            return false;
        }
        float* u = b.factorU.Data();
        float* v = b.factorV.Data();
        for (int32_t i = 0; i < n; ++i) {
            u[i] = y[i];
            u[n + i] = bs[i];
            v[i] = y[i] * (1.0f / a);
            v[n + i] = bs[i] * (-1.0f / c);
        }
    }
    op.AppendLowRank(b.factorU, b.factorV);
    return true;
}

template TARVO_CORE_API bool ApplySecantUpdate(NonLinearSolverType, bool, const SecantUpdateBuffers&,
                                               LowRankAugmentedMatrix<BlockSparseMatrixView<float const, 3>>&);
template TARVO_CORE_API bool ApplySecantUpdate(NonLinearSolverType, bool, const SecantUpdateBuffers&,
                                               LowRankAugmentedMatrix<BlockSparseMatrixView<float const, 4>>&);
template TARVO_CORE_API bool ApplySecantUpdate(NonLinearSolverType, bool, const SecantUpdateBuffers&,
                                               LowRankAugmentedMatrix<SparseMatrixView<float const>>&);
template TARVO_CORE_API bool ApplySecantUpdate(NonLinearSolverType, bool, const SecantUpdateBuffers&,
                                               LowRankAugmentedMatrix<ConstDenseMatrixViewOf<float>>&);
template TARVO_CORE_API bool ApplySecantUpdate(NonLinearSolverType, bool, const SecantUpdateBuffers&,
                                               LowRankAugmentedMatrix<IslandOperators<float>>&);

bool NewtonSolver<float>::TakeStep(Problem& problem, Status& status, bool allowNoImprovement,
                                   const std::optional<DerivativeSettings>& derivativeAlong) const {
    // A step within the relative step tolerance moves the solution by rounding only, and a line
    // search would compare residuals that differ by rounding, trial after trial: a resting stack
    // whose contact forces sit one float step of its heights away from balance. The step is taken
    // whole, and the next check ends the solve on the step tolerance.
    if (newton::TakesWholeStep(krylov::Norm(status.linearSolution), krylov::Norm(problem.GetSolution()),
                               _params.relStepTol)) {
        problem.UpdateSolution();
        status.lineSearchIter = 0;
        return true;
    }
    Matrix<float, -1, 1>& kept = status.stepStart;
    if (!allowNoImprovement) {
        kept = problem.GetSolution();
    }
    problem.SetDerivativeWithResidual(derivativeAlong);
    const bool accepted = _lineSearch(problem, status, _params);
    problem.SetDerivativeWithResidual(std::nullopt);
    status.totalLineSearchIter += status.lineSearchIter;
    if (!accepted && !allowNoImprovement) {
        problem.SetSolution(kept.ConstView(), true);
        AssemblyParams assembly;
        assembly.assembleObjective = true;
        assembly.assembleResidual = true;
        assembly.projectPsd = true;
        problem.UpdateObjResDRes(assembly);
        status.objective = problem.GetObjective();
    }
    if (LogsAt(_params, VerbosityLevel::Verbose)) {
        const float dx = krylov::Norm(problem.GetIncrement());
        if (accepted) {
            TARVO_LOG(LogChannel::Info, "\n\tSuccessfully took a step after %i line-search iter, |dx|=%.5e\n",
                      status.lineSearchIter, double(dx));
        } else {
            TARVO_LOG(LogChannel::Info, "\n\tFinished line-search without improvement after %i iter, |dx|=%.5e\n",
                      status.lineSearchIter, double(dx));
        }
    }
    return accepted;
}

bool NewtonSolver<float>::StartFromPrediction(Problem& problem, Status& status, const AssemblyParams& assembly,
                                              bool withDerivative) const {
    // The solution here is the start x0 and the status's solveStart a copy of it.
    const float atStart = krylov::Norm(problem.GetResidual());
    const double objectiveAtStart = status.objective;
    if (!problem.PredictIncrement()) {
        return false;
    }
    // Whichever point the solve goes on from, its first attempt needs the derivative there: it is
    // assembled in the same pass as the residual.
    std::optional<DerivativeSettings> derivative;
    if (withDerivative) {
        derivative = DerivativeSettings{assembly.projectPsd, assembly.saturationHessian};
    }
    problem.SetDerivativeWithResidual(derivative);
    problem.UpdateSolution();
    problem.UpdateObjResDRes(assembly);
    const float predicted = krylov::Norm(problem.GetResidual());
    // A NaN residual at the predicted point keeps the start.
    const bool better = predicted < atStart;
    if (!better) {
        problem.SetSolution(status.solveStart.ConstView(), true);
        problem.UpdateObjResDRes(assembly);
    }
    problem.SetDerivativeWithResidual(std::nullopt);
    status.resNorm = better ? predicted : atStart;
    status.objective = assembly.assembleObjective ? problem.GetObjective() : objectiveAtStart;
    if (LogsAt(_params, VerbosityLevel::Verbose)) {
        TARVO_LOG(LogChannel::Info, "\n\tPredicted start |res|=%.5e against %.5e: %s\n", double(predicted),
                  double(atStart), better ? "taken" : "kept the start");
    }
    return better;
}

NewtonSolver<float>::Status NewtonSolver<float>::Solve(Problem& problem) {
    Status status;
    Solve(problem, status);
    return status;
}

namespace {

// A status as new, its arrays emptied with their storage kept.
void ResetKeepingStorage(NewtonSolverStatus<float>& status) {
    NewtonSolverStatus<float> fresh;
    std::swap(fresh.actorResNorms0, status.actorResNorms0);
    std::swap(fresh.actorStatus, status.actorStatus);
    std::swap(fresh.actorDecrements0, status.actorDecrements0);
    std::swap(fresh.actorDecrements, status.actorDecrements);
    std::swap(fresh.actorDecrementFloors, status.actorDecrementFloors);
    std::swap(fresh.actorDirectionNorms0, status.actorDirectionNorms0);
    std::swap(fresh.linearSolution, status.linearSolution);
    std::swap(fresh.stopReason, status.stopReason);
    std::swap(fresh.solveStart, status.solveStart);
    std::swap(fresh.stepStart, status.stepStart);
    std::swap(fresh.lineSearchStart, status.lineSearchStart);
    std::swap(fresh.floorProbe, status.floorProbe);
    std::swap(fresh.rowFloors, status.rowFloors);
    std::swap(fresh.floorProbeProduct, status.floorProbeProduct);
    std::swap(fresh.translationFloorProduct, status.translationFloorProduct);
    std::swap(fresh.firstStepDiagonal, status.firstStepDiagonal);
    fresh.actorResNorms0.Clear();
    fresh.actorStatus.Clear();
    fresh.actorDecrements0.Clear();
    fresh.actorDecrements.Clear();
    fresh.actorDecrementFloors.Clear();
    fresh.actorDirectionNorms0.Clear();
    fresh.stopReason.clear();
    // Room for the longest reason ("Converged at the rounding floor"), so that a solve's first
    // stop for a longer reason than the ones before allocates nothing.
    fresh.stopReason.reserve(32);
    status = std::move(fresh);
}

} // namespace

namespace {

// One solve of the island's system: the steps NewtonSolver<float>::Solve runs through
// newton::RunNewtonLoop, over the solver's kept state (its workspace, linear solver, kept
// operators and the hints of its last solve).
class IslandSolve {
public:
    using Problem = NewtonSolver<float>::Problem;
    using Status = NewtonSolver<float>::Status;

    // What of the solver a solve works on besides its public steps.
    struct Kept {
        NewtonSolver<float>::Workspace& workspace;
        LinearSolver<float>& linearSolver;
        IslandOperators<float>& operators;
        bool& endedAtFirstCheck;
        bool& convergedAfterOneStep;
    };

    IslandSolve(NewtonSolver<float>& solver, const Kept& kept, Problem& problem, Status& status);
    // The island operator's lists go back to the solver for the next solve, on every way out.
    ~IslandSolve() {
        if (auto* ops = std::get_if<4>(&_op)) {
            _kept.operators = std::move(*ops);
        }
    }
    IslandSolve(const IslandSolve&) = delete;
    IslandSolve& operator=(const IslandSolve&) = delete;

    // The hooks of newton::RunNewtonLoop.
    bool Assemble(int32_t k);
    // Runs the stop tests: true when they end the solve.
    bool Ends(int32_t k);
    bool Step(int32_t k);
    bool CheckStep(int32_t k);

private:
    // Assembles at the current solution and takes its norms; false when the residual is not finite.
    bool AssembleHere(const AssemblyParams& params, bool keepPrevious);
    // After a hint left the derivative out of the last assembly, and the solve goes on after all:
    // that point is assembled again whole with `settings` (as without the hint, since a residual
    // and a derivative assembled apart need not give the bits of one assembly of both); as the
    // solve's start when `start` is set. False when it is not finite (the solve then diverged).
    bool AssembleAgainWhole(const DerivativeSettings& settings, bool start);
    // The derivative an assembly at the current solution brings along.
    std::optional<DerivativeSettings> DerivativeWithResidual() const;
    // Whether the solve is expected to end at the next check, so that the line search's trials
    // leave their derivative out (see LineSearch).
    bool HintedToEndAtNextCheck() const;
    // The stop tests at the current point (IsSolverDone), as they run where no hint left the
    // derivative out.
    bool StopTestsPass();
    // The point assembled again whole and the stop tests run again from the status `before` them
    // (rare: kept out of the loop's hot code). True when the solve ends.
    [[gnu::cold]] bool TestAgainWhole(ConvergenceStatus before);
    // Before the first direction: the point the solve goes on from (assembled whole again, or the
    // predicted one). False when the solve ends there.
    bool PrepareFirstSteps(int32_t k);
    // The direction and its line search, retried with the fitted Hessians and the PSD projection
    // on when no step is found. False when no direction came (a failed linear solve).
    bool DirectionAndLineSearch(int32_t k);
    // The linear solve for the direction of iteration k (first try or retry); no value when it
    // failed and the solve ended on it.
    std::optional<LinearSolverStatus> Direction(int32_t k, bool first, bool psdNow);
    void LogLinearSolve(const LinearSolverStatus& linear, bool psdNow) const;
    // The step along the direction: the decrements and the floor recorded, then the line search.
    bool LineSearch(bool lastTry, bool linearConverged);
    // Where the problem corrects trials: the full step, else the full step corrected, each taken
    // when its residual norm is within the residual-norm search's bound. False (the start and the
    // full step back in place) when neither is.
    bool TakeCorrectedFullStep();
    void FailLinearSolve();
    // A solution that blew up (or a residual that is not finite) ends the solve; the stage keeps
    // going with the status saying so.
    void Diverge();
    bool LogsAt(VerbosityLevel level) const { return int32_t(_params.verbosity) >= int32_t(level); }

    NewtonSolver<float>& _solver;
    const NewtonSolverParams& _params;
    Kept _kept;
    Problem& _problem;
    Status& _status;
    OperatorVariant _op;
    PsdProjectionMode _psdMode;
    bool _needObjective;
    bool _derivativeEveryIteration;
    bool _predictedStart;
    bool _derivativeAtStart;
    bool _lastConvergedAfterOneStep;
    bool _correctsTrials;
    // The derivative the last line search's trials would have brought with their residuals, left
    // out on a hint; set while the problem stands at one of those trials.
    std::optional<DerivativeSettings> _leftOut;
    float _linearResNorm = 0.0f;
    // This iteration's fitted Hessians (a retry turns them all on) and its first assembly.
    SaturationHessianParams _fitted;
    AssemblyParams _assembly;
};

IslandSolve::IslandSolve(NewtonSolver<float>& solver, const Kept& kept, Problem& problem, Status& status)
    : _solver(solver), _params(solver.GetParams()), _kept(kept), _problem(problem), _status(status) {
    ResetKeepingStorage(status);
    problem.InvalidateCachedData();
    const int32_t n = problem.GetDofsSize();
    _kept.workspace.Resize(size_t(n), _params);

    // Only a time limit reads the clock: a solve without one takes no reading.
    status.startTime = NewtonTimeLimitNanoseconds(_params.maxElapsedTimeSeconds) > 0
                           ? std::chrono::steady_clock::now()
                           : std::chrono::steady_clock::time_point{};
    status.linearSolution.Resize(n);
    for (int32_t i = 0; i < n; ++i) {
        status.linearSolution.Data()[i] = std::numeric_limits<float>::infinity();
    }
    _psdMode = _params.psdProjMode;
    status.solveStart = problem.GetSolution();
    _needObjective =
        _params.lineSearchType != LineSearchType::None && _params.lineSearchType != LineSearchType::ResidualNorm;
    // The derivative the next iteration asks for first, when one will certainly follow a taken
    // step (short of convergence or the time limit) and nothing assembles in between: the line
    // search can assemble it with the residual at its accepted point. A Newton direction within
    // the relative step tolerance of the solution ends the solve at the next check (a body at
    // rest whose step is below its coordinates' float resolution): every trial of that line
    // search would assemble a derivative for nothing. Should the solution's norm shrink enough
    // in the step for that check to pass on, the next iteration assembles the derivative itself.
    _derivativeEveryIteration = _params.solverType == NonLinearSolverType::Newton &&
                                _params.dResidualAssemblyPeriod <= 1 && !_params.checkResDRes &&
                                !_params.consistencyResNorm;
    // The first assembly brings the derivative the first iteration needs, unless the last solve of
    // this solver ended at its first check: an island at rest whose residual meets the tolerance
    // from the start, step after step (a resting ten-cube stack in six steps of ten), would assemble
    // a derivative for nothing every time. When the check then fails after all, the same solution
    // is assembled again whole, as without the hint (see AssembleAgainWhole).
    //
    // A problem that may predict where its velocities carry it assembles no derivative at its
    // start: should the first check fail, the solve may go on from the predicted point instead.
    _predictedStart = problem.HasIncrementPrediction();
    _derivativeAtStart = !_predictedStart && !(_derivativeEveryIteration && _kept.endedAtFirstCheck);
    _kept.endedAtFirstCheck = false;
    _lastConvergedAfterOneStep = _kept.convergedAfterOneStep;
    _kept.convergedAfterOneStep = false;
    _correctsTrials = _params.lineSearchType == LineSearchType::ResidualNorm && problem.MayCorrectTrial();
}

void IslandSolve::Diverge() {
    if (LogsAt(VerbosityLevel::Warning)) {
        TARVO_LOG(LogChannel::Warning, "Solution explosion detected (%f,%f) rel=%f abs=%f.",
                  double(_status.resNorm), double(_status.resNorm0), double(_params.relDivTol),
                  double(_params.absDivTol));
    }
    _status.convergence = ConvergenceStatus::Diverged;
    _status.stopReason = "Diverged";
}

// No direction: the iterate stays, and the solve ends on a status no converged or capped solve
// reports.
void IslandSolve::FailLinearSolve() {
    _status.failedLinearSolves += 1;
    _status.convergence = ConvergenceStatus::Diverged;
    _status.stopReason = "Linear solve failed";
    _status.stepTaken = false;
}

std::optional<DerivativeSettings> IslandSolve::DerivativeWithResidual() const {
    if (!_derivativeEveryIteration || _status.iter >= _params.maxIter) {
        return std::nullopt;
    }
    if (StepWithinRelativeTolerance(_problem, _status, _params.relStepTol)) {
        return std::nullopt;
    }
    return DerivativeSettings{_psdMode == PsdProjectionMode::Always, _params.fittedSaturationHessian};
}

// The first step, where the last solve converged after one; a later one, where the direction says
// the next check will pass (NextResidualTestLikelyPasses). The derivative of the accepted point
// would go unused: the solve ends there far more often than not (a seven-joint arm's swing: 359 of
// 380 such steps in 500), and where it goes on the point is assembled again whole.
bool IslandSolve::HintedToEndAtNextCheck() const {
    if (_status.iter == 1 && _lastConvergedAfterOneStep) {
        return true;
    }
    return _status.iter >= 2 && NextResidualTestLikelyPasses(_problem, _status);
}

bool IslandSolve::AssembleHere(const AssemblyParams& params, bool keepPrevious) {
    _problem.UpdateObjResDRes(params);
    _status.resNorm = krylov::Norm(_problem.GetResidual());
    if (params.assembleDResidual) {
        _status.itersSinceDResidual = 0;
    }
    if (_needObjective) {
        _status.objective = _problem.GetObjective();
    }
    _kept.workspace.AdvanceResidual(_problem, keepPrevious);
    return std::isfinite(_status.resNorm);
}

bool IslandSolve::Assemble(int32_t k) {
    _status.itersSinceDResidual += 1;
    if (k > 0) {
        _kept.workspace.SaveDeltaSol(_problem);
    }
    if (_params.checkResDRes) {
        _problem.ConsistencyCheckResDRes(_params.checkResDResStep, _params.checkResDResCount);
    }
    if (_params.consistencyResNorm) {
        const float error = _problem.ConsistencyCheckResNorm(_params.consistencyResNormStep, _params.verbosity);
        // Written so that a NaN error replaces the value held.
        if (!(_status.maxConsistencyError >= error)) {
            _status.maxConsistencyError = error;
        }
    }
    _fitted = _params.fittedSaturationHessian;
    _assembly = AssemblyParams{};
    _assembly.assembleObjective = _needObjective;
    _assembly.assembleResidual = true;
    _assembly.assembleDResidual = k == 0 && _derivativeAtStart;
    _assembly.projectPsd = _psdMode == PsdProjectionMode::Always;
    _assembly.saturationHessian = _fitted;
    const bool finite = AssembleHere(_assembly, k > 0);
    if (k == 0) {
        _status.resNorm0 = _status.resNorm;
        _status.objective0 = _status.objective;
    }
    if (!finite) {
        Diverge();
        return false;
    }
    if (LogsAt(VerbosityLevel::Verbose)) {
        const bool perActor = _params.convergenceMode == NonLinearSolverConvergenceMode::PerActorWeighted;
        TARVO_LOG(LogChannel::Info,
                  "\nNewton-Raphson iteration %i with |res|=%.5e%s, obj=%.5e\nParameters: absTol=%.5e, "
                  "relTol=%.5e, solRelTol=%.5e, maxIter=%i, convergenceMode=%s\n",
                  k, double(_status.resNorm), perActor ? " (global)" : "", _status.objective, double(_params.absTol),
                  double(_params.relTol), double(_params.relStepTol), _params.maxIter,
                  perActor ? "PerActorWeighted" : "Global");
    }
    return true;
}

// A residual test that read the derivative's diagonal (a robot's joint floor) after this solve's
// hint left the accepted point's derivative out would have read that point's: the point is
// assembled again whole and the tests run again from where they started, so that the outcome is the
// one without the hint. The first check's floor reads the diagonal kept before the first step
// (KeepFirstStepDiagonal), never the one held: a step converged after one iteration takes two
// passes.
bool IslandSolve::StopTestsPass() {
    const ConvergenceStatus before = _status.convergence;
    const bool done = _solver.IsSolverDone(_solver.GetStopCriteria(), _status.solveStart.ConstView(), _problem, _status);
    if (!_leftOut.has_value() || !_status.residualTestReadDerivative) {
        return done;
    }
    return TestAgainWhole(before);
}

bool IslandSolve::TestAgainWhole(ConvergenceStatus before) {
    const DerivativeSettings settings = *_leftOut;
    _leftOut.reset();
    if (!AssembleAgainWhole(settings, false)) {
        return true;
    }
    _status.convergence = before;
    _status.stopReason.clear();
    return _solver.IsSolverDone(_solver.GetStopCriteria(), _status.solveStart.ConstView(), _problem, _status);
}

bool IslandSolve::Ends(int32_t k) {
    if (!StopTestsPass()) {
        return false;
    }
    _kept.endedAtFirstCheck = k == 0 && _status.convergence == ConvergenceStatus::Converged;
    _kept.convergedAfterOneStep = k == 1 && _status.convergence == ConvergenceStatus::Converged;
    return true;
}

bool IslandSolve::AssembleAgainWhole(const DerivativeSettings& settings, bool start) {
    if (_problem.IsDerivativeCurrent(settings)) {
        return true;
    }
    _problem.InvalidateCachedData();
    AssemblyParams whole = _assembly;
    whole.assembleDResidual = true;
    whole.projectPsd = settings.projectPsd;
    whole.saturationHessian = settings.saturationHessian;
    const bool finite = AssembleHere(whole, false);
    if (start) {
        _status.resNorm0 = _status.resNorm;
        _status.objective0 = _status.objective;
    }
    if (!finite) {
        Diverge();
    }
    return finite;
}

bool IslandSolve::PrepareFirstSteps(int32_t k) {
    // The start's assembly left the derivative out on the last solve's hint.
    if (k == 0 && !_predictedStart && !_derivativeAtStart &&
        !AssembleAgainWhole(DerivativeSettings{_psdMode == PsdProjectionMode::Always, _fitted}, true)) {
        return false;
    }
    // The last step's trials left the derivative out on a hint (HintedToEndAtNextCheck), and the
    // solve goes on: their accepted point is assembled again whole with the settings they had, so
    // that the step does not depend on the hint.
    if (_leftOut.has_value()) {
        const DerivativeSettings settings = *_leftOut;
        _leftOut.reset();
        if (!AssembleAgainWhole(settings, false)) {
            return false;
        }
    }
    if (k == 0 && _predictedStart &&
        _solver.StartFromPrediction(_problem, _status, _assembly, _derivativeEveryIteration)) {
        _kept.workspace.AdvanceResidual(_problem, false);
        _status.resNorm0 = _status.resNorm;
        _status.objective0 = _status.objective;
        if (_solver.IsSolverDone(_solver.GetStopCriteria(), _status.solveStart.ConstView(), _problem, _status)) {
            _kept.endedAtFirstCheck = _status.convergence == ConvergenceStatus::Converged;
            return false;
        }
    }
    return true;
}

bool IslandSolve::Step(int32_t k) {
    if (!PrepareFirstSteps(k)) {
        return false;
    }
    _solver.SetLinearSolverRelativeTolerance(_status, _linearResNorm);
    _status.prevResNorm = _status.resNorm;
    _status.iter += 1;
    return DirectionAndLineSearch(k);
}

std::optional<LinearSolverStatus> IslandSolve::Direction(int32_t k, bool first, bool psdNow) {
    // Iteration 0 keeps what its first assembly brought; a later one the derivative of the last
    // steps while the assembly period allows.
    const bool keep = first && (k == 0 ? _derivativeAtStart
                                       : _status.stepTaken && _status.itersSinceDResidual < _params.dResidualAssemblyPeriod);
    if (!keep) {
        // The line search that led here may have assembled this derivative already.
        if (!_problem.IsDerivativeCurrent(DerivativeSettings{psdNow, _fitted})) {
            _problem.UpdateDResidual(psdNow, _fitted);
        }
        _status.itersSinceDResidual = 0;
    }
    const bool islandOperators = _solver.UsesIslandOperators();
    const bool perActor = _params.linearSolver.preconditionerType == PreconditionerType::PerActor;
    // Only the island's exact block solves read a block in its preconditioner's own form; every
    // other operator reads the assembled matrices.
    if (!islandOperators || _params.solverType != NonLinearSolverType::Newton || !perActor) {
        _problem.CompleteActorBlocks();
    }
    _solver.PrepareLinearOperator(_problem, _status, islandOperators, psdNow, _op);

    _status.linearSolution.SetZero();
    const ConstDenseVectorViewOf<float> rhs = _problem.GetResidual();
    // Blocks that solve themselves exactly (a robot's recursion over its tree) are not iterated on:
    // their single-precision matrices would only blur the solve.
    LinearSolverStatus linear;
    bool noDirection = false;
    if (_op.index() == 4 && perActor &&
        std::get<4>(_op).SolveBlocksExactly(rhs.Data(), _status.linearSolution.Data(), &noDirection)) {
        linear.converged = true;
        linear.iterations = 1;
    } else if (noDirection) {
        // A long robot with more on it than the elimination takes, or an eliminated system that is
        // singular or points uphill: no direction to trust.
        FailLinearSolve();
        return std::nullopt;
    } else {
        if (_problem.CompleteActorBlocks() && _op.index() == 4) {
            // A block now in new storage: the operator's views are taken again.
            _problem.GetOperators(std::get<4>(_op));
        }
        linear = std::visit(
            [&](const auto& A) { return _kept.linearSolver.Solve<3>(A, rhs, _status.linearSolution, true); }, _op);
    }
    // A block whose exact solve failed gives no direction.
    if (islandOperators && perActor && _problem.AnyActorFactorFailed()) {
        FailLinearSolve();
        return std::nullopt;
    }
    LogLinearSolve(linear, psdNow);
    _linearResNorm = float(linear.residualNorm);
    _status.totalLinearIter += linear.iterations;
    return linear;
}

void IslandSolve::LogLinearSolve(const LinearSolverStatus& linear, bool psdNow) const {
    const bool notPsd = !linear.converged && !psdNow && _params.linearSolver.abortIfNotSpd &&
                        linear.iterations <= _params.linearSolver.maxIter;
    if (linear.converged) {
        if (LogsAt(VerbosityLevel::Verbose)) {
            TARVO_LOG(LogChannel::Info, "\n\tLinear solver converged after %d iterations: |r|=%.5e, |r|/|r0|=%.5e\n",
                      linear.iterations, linear.residualNorm, linear.relativeResidualNorm);
        }
    } else if (notPsd) {
        if (LogsAt(VerbosityLevel::Verbose)) {
            TARVO_LOG(LogChannel::Info, "\n\tLinear solver aborted after %d iterations due to non-PSD matrix.",
                      linear.iterations);
        }
    } else if (LogsAt(VerbosityLevel::Warning)) {
        TARVO_LOG(LogChannel::Warning, "Linear solver didn't converge after %d iterations: |r|=%.5e, |r|/|r0|=%.5e",
                  linear.iterations, linear.residualNorm, linear.relativeResidualNorm);
    }
}

bool IslandSolve::LineSearch(bool lastTry, bool linearConverged) {
    _leftOut.reset();
    if (_status.iter == 1) {
        KeepFirstStepDiagonal(_problem, _status);
    }
    if (linearConverged) {
        _problem.CorrectDirection(_status.linearSolution.View());
    }
    RecordDecrements(_problem, _status);
    _status.residualNormFloor = ResidualNormFloor(_problem, _op, _status);
    SetNegatedIncrement(_problem, _status.linearSolution);
    if (_correctsTrials && TakeCorrectedFullStep()) {
        _status.stepTaken = true;
        return true;
    }
    // The trials bring the derivative the next iteration asks for first, unless the solve is
    // expected to end at the next check.
    std::optional<DerivativeSettings> along = DerivativeWithResidual();
    std::optional<DerivativeSettings> leftOut;
    if (along.has_value() && HintedToEndAtNextCheck()) {
        leftOut = along;
        along.reset();
    }
    const bool allowNoImprovement = lastTry && !_params.gradientDescentFallback;
    _status.stepTaken = _solver.TakeStep(_problem, _status, allowNoImprovement, along);
    // Where the search failed and put its start back, no trial stands.
    if (_status.stepTaken || allowNoImprovement) {
        _leftOut = leftOut;
    }
    return _status.stepTaken;
}

bool IslandSolve::TakeCorrectedFullStep() {
    const int32_t n = _problem.GetDofsSize();
    Matrix<float, -1, 1>& start = _kept.workspace.correctedStart;
    Matrix<float, -1, 1>& step = _kept.workspace.correctedStep;
    start = _problem.GetSolution();
    step = _problem.GetIncrement();
    const float bound = newton::LineSearchBound(krylov::Norm(_problem.GetResidual()), _status.residualNormFloor);
    // The full step, its residual alone: the factor of the derivative stays the direction's.
    _problem.UpdateSolution();
    _problem.UpdateResidual();
    if (newton::TrialWithinBound(krylov::Norm(_problem.GetResidual()), bound)) {
        _status.lineSearchIter = 0;
        return true;
    }
    if (_problem.CorrectTrial()) {
        _problem.UpdateSolution();
        _problem.UpdateResidual();
        if (newton::TrialWithinBound(krylov::Norm(_problem.GetResidual()), bound)) {
            _status.lineSearchIter = 1;
            _status.totalLineSearchIter += 1;
            return true;
        }
    }
    // Back to the start and its residual, the full step in the increment for the line search.
    _problem.SetSolution(start.ConstView(), true);
    _problem.UpdateResidual();
    const DenseVectorViewOf<float> increment = _problem.GetIncrement();
    std::copy(step.Data(), step.Data() + n, increment.Data());
    return false;
}

bool IslandSolve::DirectionAndLineSearch(int32_t k) {
    bool first = true;
    bool psdNow = _psdMode == PsdProjectionMode::Always;
    while (true) {
        const std::optional<LinearSolverStatus> linear = Direction(k, first, psdNow);
        if (!linear.has_value()) {
            return false;
        }
        // The retry below turns every fitted Hessian on; one the assembly does not read is as good
        // as on (a retry would solve the same system again and repeat the line search).
        const SaturationHessianParams& read = _problem.FittedHessianChoicesRead();
        const bool allFitted = (_fitted.contactFriction || !read.contactFriction) &&
                               (_fitted.jointFriction || !read.jointFriction) &&
                               (_fitted.constraintSaturation || !read.constraintSaturation);
        const bool lastTry =
            allFitted && (psdNow || _psdMode == PsdProjectionMode::Never) && _status.itersSinceDResidual == 0;
        // A direct factorisation that failed on the last try (a zero or non-finite pivot, a solution
        // not finite) gives no direction: the solve ends as a failed block solve does.
        const bool direct = _params.linearSolver.solverType == LinearSolverType::LDLT ||
                            _params.linearSolver.solverType == LinearSolverType::LU;
        if (lastTry && direct && !linear->converged) {
            FailLinearSolve();
            return false;
        }
        if ((lastTry || linear->converged) && LineSearch(lastTry, linear->converged)) {
            return true;
        }
        if (!lastTry) {
            _fitted = SaturationHessianParams{true, true, true};
            if (_psdMode == PsdProjectionMode::IfFailAlways) {
                _psdMode = PsdProjectionMode::Always;
            }
            if (LogsAt(VerbosityLevel::Verbose)) {
                TARVO_LOG(LogChannel::Info,
                          "\n\t\tUnable to take a valid step. DResidual update, globally fitted Hessian, and/or PSD "
                          "projection possible. Retrying step.\n");
            }
            first = false;
            psdNow = true;
            continue;
        }
        if (_params.gradientDescentFallback) {
            SetNegatedIncrement(_problem, _kept.workspace.residual);
            _status.stepTaken = _solver.TakeStep(_problem, _status, true);
            if (_status.stepTaken) {
                return true;
            }
        }
        if (LogsAt(VerbosityLevel::Verbose)) {
            TARVO_LOG(LogChannel::Info,
                      "\n\t\tUnable to take Newton-Raphson step with improvement. This was the last try in this "
                      "Newton-Raphson iteration. Taking step without improvement (|dx|=%.5e).\n",
                      double(krylov::Norm(_problem.GetIncrement())));
        }
        return true;
    }
}

bool IslandSolve::CheckStep(int32_t) {
    if (_params.explosionControl) {
        _problem.UpdateResidual();
        _status.resNorm = krylov::Norm(_problem.GetResidual());
        if (newton::ResidualDiverged(_status.resNorm, _status.resNorm0, _params.relDivTol, _params.absDivTol)) {
            Diverge();
            return false;
        }
    }
    // Without the residual check, a solution that is no longer finite still ends the solve.
    if (!AllFinite(_problem.GetSolution())) {
        Diverge();
        return false;
    }
    return true;
}

} // namespace

void NewtonSolver<float>::Solve(Problem& problem, Status& status) {
    const SnleAssemblyCounts before = problem.GetAssemblyCounts();
    {
        IslandSolve solve(*this,
                          IslandSolve::Kept{_workspace, *_linearSolver, _keptOperators, _lastSolveEndedAtFirstCheck,
                                            _lastSolveConvergedAfterOneStep},
                          problem, status);
        newton::RunNewtonLoop(solve);
    }
    const SnleAssemblyCounts& after = problem.GetAssemblyCounts();
    status.derivativeAssemblies = int32_t(after.withDerivative - before.withDerivative);
    status.residualAssemblies = int32_t(after.withoutDerivative - before.withoutDerivative);
}

} // namespace tarvo
