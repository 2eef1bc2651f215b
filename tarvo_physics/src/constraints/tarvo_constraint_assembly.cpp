/*
 * Adds a constraint's penalty energy, gradient and Hessian block to the Newton system of its
 * compound, or the gradient with respect to the stage-start state or a target. Control runs from
 * AssembleConstraint, which switches on the run-time type, through AssembleKind, which fetches the
 * components, to one of three steps picked by the GradTarget. A step evaluates the residual C and
 * its Jacobians, turns them into small local terms with the spring law, and hands these to
 * AddConstraintLocalTerms. That scatter uses the sparsity cache's indices directly, or goes
 * through a DOF map first when info.hasMixedLinks is set. Terms are accumulated with +=, so the
 * system must be sized and zeroed before a pass starts.
 */
#include "constraints/tarvo_constraint_assembly.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <variant>

#include "tarvo_core/linear_algebra/gemm.h"
#include "tarvo_core/utils/allocator.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/isize.h"

#include "actor/tarvo_common_components.h"
#include "articulated/tarvo_articulated_body.h"
#include "constraints/tarvo_constraint_products.h"
#include "actor/tarvo_query.h"

namespace tarvo {

namespace {

using Registry = ConstraintRegistry;

// The float constant 1/3 of the saturated energy.
constexpr float kThird = 1.0f / 3.0f;
// Below this residual length the direction of C is not used.
constexpr float kTinyResidual = 1e-9f;

// ---- shapes of the kinds' results

// The residual values R, the local degrees of freedom N and the target parameters W of a kind.
template <ConstraintType K> struct KindSizes {
    using Shape = ConstraintKindShape<K>;
    using Target = typename Shape::Target;
    // These are compile-time constants because they set the lengths of the stack arrays below and
    // the template arguments of the matrix kernels.
    static constexpr int kValues = ConstraintResultRows<typename Shape::Residual>();
    static constexpr int kDofs = ConstraintResultCols<typename Shape::Jacobian>();
    static constexpr int kTargetParams = ConstraintResultCols<typename Shape::TargetJacobian>();
    // When false, AssembleKind does nothing for target gradients and passes an empty target to the
    // other steps instead of looking one up in the registry.
    static constexpr bool kHasTarget = !std::is_same_v<Target, NoConstraintTarget>;
};

// One evaluation of a kind at one step, zero where it was not asked for.
template <ConstraintType K> struct Evaluation {
    using Shape = ConstraintKindShape<K>;
    typename Shape::Residual value;
    typename Shape::Jacobian jacobian;
    typename Shape::TargetJacobian targetJacobian;
    // Set by the evaluation itself. The steps return early when neither the current nor the
    // stage-start evaluation is active.
    bool active = false;

    // The zeros matter, because the steps pass these buffers on even when an evaluation was
    // skipped. With d = 0, for example, the stage start is not evaluated, C0 stays zero and C - C0
    // equals C; the damping coefficient c = 0 then removes that term.
    Evaluation() {
        SetConstraintResultZero(value);
        SetConstraintResultZero(jacobian);
        SetConstraintResultZero(targetJacobian);
    }
    const float* Value() const { return ConstraintResultValues(value); }
    const float* Jacobian() const { return ConstraintResultValues(jacobian); }
    const float* TargetJacobian() const { return ConstraintResultValues(targetJacobian); }
};

// The residual the energy law takes: the kind's own, except a joint's range, which takes the
// penetration of its contact ramp (EvalJointRangeContact) and carries the ramp's curvature, k r r''
// beside the Gauss-Newton block.
template <ConstraintType K, TimeStep S>
void Evaluate(const Registry& registry, const CConstraintInfo& info, const CConstraintData<K>& data,
              const typename KindSizes<K>::Target& target, bool wantValue, bool wantJacobian, bool wantTargetJacobian,
              Evaluation<K>& out, float* curvature = nullptr) {
    // A range ignores the want flags and the target: the contact ramp returns its value,
    // derivative and activity together. The target Jacobian keeps its zeros.
    if constexpr (K == ConstraintType::ArticulatedSingleDofRange) {
        const JointRangeContact contact = EvalJointRangeContact<S>(registry, info, data);
        out.value = contact.r;
        out.jacobian = contact.dr;
        out.active = contact.active;
        // Stored without the stiffness; AssembleOnCurrentState multiplies by k when it adds the
        // term to the Hessian.
        if (curvature != nullptr) {
            *curvature = contact.r * contact.ddr;
        }
        return;
    }
    typename ConstraintKindShape<K>::TargetJacobian* targetJacobian = nullptr;
    if constexpr (KindSizes<K>::kHasTarget) {
        // A null pointer tells the evaluation that the term is not wanted. Kinds without a target
        // keep the null whatever the caller asked for.
        targetJacobian = wantTargetJacobian ? &out.targetJacobian : nullptr;
    }
    EvalConstraintOfType<K, S>(registry, info, data, target, wantValue ? &out.value : nullptr,
                               wantJacobian ? &out.jacobian : nullptr, targetJacobian, out.active);
    // The other kinds report no curvature, so their Hessian stays the pure Gauss-Newton block J^T
    // K J.
    if (curvature != nullptr) {
        *curvature = 0.0f;
    }
}

// ---- the energy law

template <int R> float SquaredNorm(const float* v) {
    // Starts from the first entry, so R must be at least 1.
    float sum = v[0] * v[0];
    for (int r = 1; r < R; ++r) {
        sum = sum + v[r] * v[r];
    }
    return sum;
}

// out (N) = J^T f for J of R x N, row-major.
template <int R, int N> void TransposeTimes(float* out, const float* J, const float* f) {
    for (int a = 0; a < N; ++a) {
        float sum = 0.0f;
        for (int r = 0; r < R; ++r) {
            sum = std::fma(J[r * N + a], f[r], sum);
        }
        out[a] = sum;
    }
}

// Where a residual of length r stands on the saturated law.
struct SpringState {
    bool saturated = false; // saturation enabled (s >= 0)
    bool beyond = false;    // r >= s: the force is capped
    float r = 0.0f;
    // The three factors from here on stay zero when saturation is off; ElasticFactor then returns
    // plain k without reading them.
    float rho = 0.0f;   // r / s
    float sigma = 0.0f; // secant factor: the force is k s sigma C
    float tau = 0.0f;   // tangent factor along C
};

SpringState SpringAt(float s, float r) {
    SpringState state;
    state.r = r;
    state.saturated = s >= 0.0f;
    if (!state.saturated) {
        return state;
    }
    state.rho = r / s;
    // With s = 0 the division above gives no usable rho, but r >= 0 puts that case in the capped
    // branch, where rho is not read. The factor k s is then zero and so is the elastic force.
    state.beyond = r >= s;
    if (state.beyond) {
        // Dividing by r turns C into a unit direction, so the force keeps the length k s however
        // far the residual grows. The test on r covers s = 0 with a zero residual, which would
        // otherwise divide by zero.
        state.sigma = r > 0.0f ? 1.0f / r : 0.0f;
        state.tau = 0.0f;
    } else {
        // Both branches agree at r = s, where rho = 1 gives sigma = 1 / s and tau = 0, so force
        // and stiffness along C are continuous there. At r near 0 both factors tend to 2 / s, so
        // the saturated law starts with stiffness 2k, not the k of the unsaturated one.
        state.sigma = (2.0f - state.rho) / s;
        state.tau = 2.0f * (1.0f - state.rho) / s;
    }
    return state;
}

// The factor of C in the elastic force.
float ElasticFactor(float k, float s, const SpringState& state) {
    return state.saturated ? k * s * state.sigma : k;
}

// H (N x N) = J^T K J for the R x R matrix K (column-major) between them.
template <int R, int N> void SandwichHessian(float* hessian, const float* J, const float* K) {
    // Holds J^T K, the left half of the product, before it is multiplied by J.
    float KJ[R * N];
    JacobianTransposeStiffness<R, N>(KJ, J, K);
    JacobianTransposeProduct<R, N>(hessian, KJ, J);
}

// The isotropic case K = scale I, used where the stiffness does not depend on the direction of C.
// The result is scale J^T J, which is positive semidefinite for a non-negative scale.
template <int R, int N> void ScaledGaussNewton(float* hessian, const float* J, float scale) {
    float K[R * R] = {};
    for (int i = 0; i < R; ++i) {
        K[i * R + i] = scale;
    }
    SandwichHessian<R, N>(hessian, J, K);
}

// ---- scatter

// The values of the system's sparse matrix; any other alternative (or no matrix at all, after an
// assertion) throws std::bad_variant_access.
DynamicArray<float>& SparseValues(CCompoundConstraintSnle& system) {
    // The check has to come first, since front() on an empty container is undefined. Throwing
    // instead of returning keeps callers from needing a null test, as they use the reference at
    // once.
    if (system.dresiduals.empty()) {
        TARVO_ASSERT_MSG(false, "The compound's constraint system has no matrix.");
        throw std::bad_variant_access();
    }
    return std::get<OwningSparseMatrix>(system.dresiduals.front().matrix)._v;
}

// The first residual's values; null, after an assertion, when the system has none.
float* ResidualValues(CCompoundConstraintSnle& system) {
    if (system.residuals.empty()) {
        TARVO_ASSERT_MSG(false, "The compound's constraint system has no residual.");
        return nullptr;
    }
    return system.residuals.front().values.Data();
}

// Whether a cache holds the indices that a gradient and a Hessian block of C columns read; an
// assertion when it does not (a cache laid out for another layout), so that nothing is written
// past the lists.
bool CacheCovers(const ConstraintGlobalSparsityCache& cache, int32_t C, bool gradient, bool hessian) {
    // The product is formed in 64 bits so that a large C cannot overflow. A gradient of C columns
    // needs C indices and a Hessian needs C * C, for example 12 and 144 for C = 12.
    const bool covers =
        (!gradient || isize(cache.residualIndices) >= C) && (!hessian || isize(cache.valueIndices) >= int64_t(C) * C);
    TARVO_ASSERT_MSG(covers, "The constraint's sparsity cache has too few indices.");
    return covers;
}

// A block of floats from an arena, given back when it goes out of scope (in the reverse order of
// taking, as the arena wants).
class ScratchFloats {
public:
    // The members are initialised in declaration order, so _bytes must stay declared before _data,
    // whose initialiser reads it.
    ScratchFloats(Allocator& arena, int64_t count)
        : _arena(arena), _bytes(size_t(count) * sizeof(float)),
          _data(static_cast<float*>(arena.Allocate(_bytes, alignof(float)))) {}
    ~ScratchFloats() { _arena.Deallocate(_data, _bytes, alignof(float)); }
    // A copy would hand the same block back to the arena twice.
    ScratchFloats(const ScratchFloats&) = delete;
    ScratchFloats& operator=(const ScratchFloats&) = delete;

    float* Data() const { return _data; }

private:
    Allocator& _arena;
    size_t _bytes;
    float* _data;
};

// The DOF map M (N x C, row-major, zeroed) of a constraint joining a link to an outside actor:
// identity rows in an outside member's own columns, for a link the rows of its rigid Jacobian
// over the articulated DOFs that the Jacobian lists. False, after an assertion, when the members'
// rows or columns do not add up to N and C (a cache laid out for another layout).
template <int N> bool BuildDofMap(const Registry& registry, const CConstraintInfo& info, int32_t C, float* M) {
    // Row and column are running offsets: the members' blocks are laid out one after another in
    // the order of info.actors. The rows must follow the same order as the local Jacobian, and the
    // columns the same order as the cache's residualIndices. A link with 6 local DOFs driven by 4
    // articulated DOFs, followed by an outside body with 6, gives N = 12 and C = 10: rows 0 to 5
    // fill columns 0 to 3, and rows 6 to 11 hold an identity in columns 4 to 9.
    int32_t row = 0;
    int32_t column = 0;
    for (size_t i = 0; i < info.actors.size(); ++i) {
        const entt::entity member = info.actors[i];
        const std::vector<int32_t>& dofs = info.actorDofs[i];
        const int32_t rows = isize(dofs);
        // Tested before the member's rows are written, so a mismatch cannot write past the N x C
        // buffer. The column tests below do the same for the other direction.
        if (row + rows > N) {
            TARVO_ASSERT_MSG(false, "The constraint's DOF lists do not match its local block.");
            return false;
        }
        if (TryGetParentArticulatedActor(registry, member) != entt::entity(entt::null)) {
            const auto* link = registry.try_get<CArticulatedRigidJacobian>(member);
            TARVO_ASSERT_MSG(link != nullptr, "An articulated link of a constraint has no rigid Jacobian.");
            // A link without a Jacobian, or with one that lists no DOFs, takes no columns. Its
            // rows still count towards N and stay zero, so forces on them drop out of M^T g.
            const int32_t columns = link != nullptr ? isize(link->dofs) : 0;
            if (column + columns > C) {
                TARVO_ASSERT_MSG(false, "The constraint's sparsity cache does not match its DOF map.");
                return false;
            }
            for (int32_t j = 0; j < rows && columns > 0; ++j) {
                // The entries of a link's DOF list are row numbers in its rigid Jacobian, and
                // local row j need not be Jacobian row j. For an outside member only the length of
                // the list is used here.
                const int32_t linkRow = dofs[size_t(j)];
                if (linkRow < 0 || linkRow >= link->jacobian.Rows()) {
                    TARVO_ASSERT_MSG(false, "A constraint DOF lies outside its link's rigid Jacobian.");
                    return false;
                }
                for (int32_t q = 0; q < columns; ++q) {
                    M[int64_t(row + j) * C + column + q] = link->jacobian(linkRow, q);
                }
            }
            column += columns;
        } else {
            if (column + rows > C) {
                TARVO_ASSERT_MSG(false, "The constraint's sparsity cache does not match its DOF map.");
                return false;
            }
            for (int32_t j = 0; j < rows; ++j) {
                M[int64_t(row + j) * C + column + j] = 1.0f;
            }
            column += rows;
        }
        row += rows;
    }
    // The tests inside the loop catch too many rows or columns; this one catches too few, which
    // would leave part of the map zero and silently lose terms.
    if (row != N || column != C) {
        TARVO_ASSERT_MSG(false, "The constraint's sparsity cache does not match its DOF map.");
        return false;
    }
    return true;
}

// M^T g and M^T H M into the system, the temporaries on the task's stack.
template <int N>
void AddMappedLocalTerms(const ConstraintGlobalSparsityCache& cache, const CConstraintInfo& info,
                         const Registry& registry, const float* gradient, const float* hessian,
                         CCompoundConstraintSnle& system) {
    // The number of global columns comes from the cache, not from N, since a link's local DOFs are
    // replaced by the articulated DOFs that move it.
    const int32_t C = isize(cache.residualIndices);
    if (C == 0) {
        // There is nothing to add, but the access still runs so that a system without a sparse
        // matrix raises the same exception as in the case with columns.
        if (hessian != nullptr) {
            (void)SparseValues(system);
        }
        return;
    }
    // The gradient needs no test here because C is itself the length of residualIndices.
    if (!CacheCovers(cache, C, false, hessian != nullptr)) {
        return;
    }
    InlineFiloAllocator<32768> arena;
    ScratchFloats map(arena, int64_t(N) * C);
    float* M = map.Data();
    // BuildDofMap writes just the entries that can be nonzero and relies on the rest being zero
    // already.
    for (int64_t i = 0; i < int64_t(N) * C; ++i) {
        M[i] = 0.0f;
    }
    // The map is checked before anything is scattered, so on a mismatch neither the gradient nor
    // the Hessian reaches the system. The energy has been added by then.
    if (!BuildDofMap<N>(registry, info, C, M)) {
        return;
    }
    // M's row-major storage is M^T column-major with column stride C.
    const details::ColMajorAccessor<const float> mapTransposed{M, C};
    if (gradient != nullptr) {
        ScratchFloats y(arena, C);
        details::DenseMatVec(y.Data(), mapTransposed, gradient, C, N);
        float* residual = ResidualValues(system);
        for (int32_t c = 0; c < C && residual != nullptr; ++c) {
            // The addition also handles repeated indices: if two columns refer to the same global
            // DOF, as two links of one articulated body may, their contributions sum up.
            residual[cache.residualIndices[size_t(c)]] += y.Data()[c];
        }
    }
    if (hessian != nullptr) {
        // Holds M^T H, of C rows and N columns, so that the triple product is done in two steps.
        // These blocks are released before the map, in the order the arena requires.
        ScratchFloats left(arena, int64_t(C) * N);
        ScratchFloats product(arena, int64_t(C) * C);
        // With one local DOF the Hessian is a single number, so M^T H is M^T times a vector of
        // length 1.
        if constexpr (N == 1) {
            details::DenseMatVec(left.Data(), mapTransposed, hessian, C, 1);
        } else {
            details::FixedWidthMatMatKernel<N>({left.Data(), 0, C}, {M, 0, C}, {hessian, 0, N}, C, N);
        }
        details::FixedDepthMatMatKernel<N>({product.Data(), 0, C}, {left.Data(), 0, C}, {M, C, 0}, C, C);
        DynamicArray<float>& values = SparseValues(system);
        const float* P = product.Data();
        for (int64_t k = 0; k < int64_t(C) * C; ++k) {
            values[size_t(cache.valueIndices[size_t(k)])] += P[k];
        }
    }
}

// ---- per-kind steps

// The stage step of the constraint's first member (that of a link's articulated actor when the
// link keeps none); without any, an unbounded step.
float StageStep(const Registry& registry, entt::entity actor) {
    // The actor's own integrator state wins over that of its articulated parent.
    if (const auto* state = registry.try_get<CTimeIntegratorState>(actor)) {
        return state->stageStepSize;
    }
    const entt::entity owner = TryGetParentArticulatedActor(registry, actor);
    if (owner != entt::entity(entt::null)) {
        if (const auto* state = registry.try_get<CTimeIntegratorState>(owner)) {
            return state->stageStepSize;
        }
    }
    // DampingOverStep turns an infinite step into a zero coefficient, so a constraint whose first
    // actor has no integrator state gets no damping.
    return std::numeric_limits<float>::infinity();
}

// The gradient is that of the energy, so the force is its negative. A null gradient writes n
// zeros, which keeps a force from an earlier pass from staying in the component. The values are in
// the constraint's local DOFs, before the DOF map.
void SetForce(CQueryConstraintForce& query, int32_t n, const float* gradient) {
    query.force.Resize(n);
    for (int32_t a = 0; a < n; ++a) {
        query.force(a) = gradient != nullptr ? -gradient[a] : 0.0f;
    }
}

// Local buffers of N DOFs for the terms a pass asks for, and null for the others.
template <int N> struct RequestedTerms {
    // The pointers select the terms: the law functions skip a null output and so does the scatter.
    // The arrays are left uninitialised, because a requested one is written in full by the law
    // before it is read.
    explicit RequestedTerms(const AssemblyParams& params)
        : energyOut(params.assembleObjective ? &energy : nullptr),
          gradientOut(params.assembleResidual ? gradient : nullptr),
          hessianOut(params.assembleDResidual ? hessian : nullptr) {}
    // The output pointers refer to the object's own members, so a copy would point into the
    // original.
    RequestedTerms(const RequestedTerms&) = delete;
    RequestedTerms& operator=(const RequestedTerms&) = delete;

    double energy = 0.0;
    float gradient[N];
    float hessian[N * N];
    double* energyOut;
    float* gradientOut;
    float* hessianOut;
};

// Refers to components that live in the registry, so it must not outlive the assembly of the
// constraint.
template <ConstraintType K> struct KindComponents {
    using Target = typename KindSizes<K>::Target;
    const CConstraintInfo& info;
    const CConstraintData<K>& data;
    const Target& current;
    const Target& stageStart;
};

// Derivatives with respect to the current state: the forward Newton system.
template <ConstraintType K>
void AssembleOnCurrentState(const Registry& registry, const KindComponents<K>& kind, const AssemblyParams& params,
                            const ConstraintGlobalSparsityCache& cache, CQueryConstraintForce* query,
                            CCompoundConstraintSnle& system) {
    constexpr int R = KindSizes<K>::kValues;
    constexpr int N = KindSizes<K>::kDofs;
    const CConstraintInfo& info = kind.info;
    const float k = info.params.stiffness;
    const float d = info.params.damping;
    const bool updateQuery = query != nullptr && params.assembleResidual;
    // A spring without stiffness and damping adds nothing, but a requested force still has to be
    // reset to zero.
    if (k == 0.0f && d == 0.0f) {
        if (updateQuery) {
            SetForce(*query, N, nullptr);
        }
        return;
    }
    // The unsaturated Hessian does not depend on C.
    const bool needValue = info.params.saturation >= 0.0f || params.assembleObjective || params.assembleResidual;
    const bool needJacobian = params.assembleResidual || params.assembleDResidual;
    Evaluation<K> now;
    Evaluation<K> start;
    float curvature = 0.0f;
    Evaluate<K, TimeStep::Current>(registry, info, kind.data, kind.current, needValue, needJacobian, false, now,
                                   &curvature);
    // The stage start enters through the damping term alone. A pass that asks just for the
    // unsaturated Hessian needs c but not C0, so the evaluation is skipped there too.
    if (needValue && d > 0.0f) {
        Evaluate<K, TimeStep::StageStart>(registry, info, kind.data, kind.stageStart, true, false, false, start);
    }
    // One active end is enough to go on, since the damping term depends on the change between the
    // two evaluations.
    if (!now.active && !start.active) {
        if (updateQuery) {
            SetForce(*query, N, nullptr);
        }
        return;
    }
    RequestedTerms<N> terms(params);
    ComputeSaturatedSpringTerms<R, N>(info, params.saturationHessian.constraintSaturation, now.Value(), start.Value(),
                                      now.Jacobian(), terms.energyOut, terms.gradientOut, terms.hessianOut,
                                      StageStep(registry, info.actors[0]));
    if constexpr (R == 1 && N == 1) {
        // Only a range's ramp bends: k r r'' (both non-negative) on its one diagonal entry.
        if (terms.hessianOut != nullptr && curvature > 0.0f) {
            // Must come before the scatter below, which reads the local block. With k = 100, r =
            // 0.02 and r'' = 0.5 the added entry is 100 * 0.01 = 1.
            terms.hessianOut[0] += k * curvature;
        }
    }
    AddConstraintLocalTerms<N>(cache, info, registry, terms.energyOut, terms.gradientOut, terms.hessianOut, system);
    if (updateQuery) {
        // Reads the local array that the law filled; updateQuery implies assembleResidual, so it
        // has been written.
        SetForce(*query, N, terms.gradient);
    }
}

// Derivatives with respect to the stage-start state: only the damping term depends on it.
template <ConstraintType K>
void AssembleOnStageStartState(const Registry& registry, const KindComponents<K>& kind, const AssemblyParams& params,
                               const ConstraintGlobalSparsityCache& cache, CCompoundConstraintSnle& system) {
    constexpr int R = KindSizes<K>::kValues;
    constexpr int N = KindSizes<K>::kDofs;
    const CConstraintInfo& info = kind.info;
    const float d = info.params.damping;
    if (d == 0.0f || !(params.assembleObjective || params.assembleResidual || params.assembleDResidual)) {
        return;
    }
    const bool needValues = params.assembleObjective || params.assembleResidual;
    const bool needJacobian = params.assembleResidual || params.assembleDResidual;
    Evaluation<K> now;
    Evaluation<K> start;
    // The current evaluation needs no Jacobian, because the derivatives here are taken at the
    // stage start.
    Evaluate<K, TimeStep::Current>(registry, info, kind.data, kind.current, needValues, false, false, now);
    Evaluate<K, TimeStep::StageStart>(registry, info, kind.data, kind.stageStart, needValues, needJacobian, false,
                                      start);
    if (!now.active && !start.active) {
        return;
    }
    RequestedTerms<N> terms(params);
    ComputeStageStartSpringTerms<R, N>(now.Value(), start.Value(), start.Jacobian(), terms.energyOut, terms.gradientOut,
                                       terms.hessianOut, info.params.stiffness, d, StageStep(registry, info.actors[0]));
    AddConstraintLocalTerms<N>(cache, info, registry, terms.energyOut, terms.gradientOut, terms.hessianOut, system);
}

// The gradient with respect to the current target, T^T f, or to the stage-start one,
// -c T0^T (C - C0), which neither k nor s enters.
template <ConstraintType K, bool StageStartTarget>
void AssembleOnTarget(const Registry& registry, const KindComponents<K>& kind,
                      const ConstraintGlobalSparsityCache& cache, CCompoundConstraintSnle& system) {
    constexpr int R = KindSizes<K>::kValues;
    constexpr int W = KindSizes<K>::kTargetParams;
    const CConstraintInfo& info = kind.info;
    const float d = info.params.damping;
    // The stage-start target acts through damping alone, so a zero d is enough to stop; the
    // current target also acts through the stiffness.
    if (d == 0.0f && (StageStartTarget || info.params.stiffness == 0.0f)) {
        return;
    }
    Evaluation<K> now;
    Evaluation<K> start;
    // The target Jacobian is requested at the time step whose target is differentiated, and the
    // other evaluation supplies just its value.
    Evaluate<K, TimeStep::Current>(registry, info, kind.data, kind.current, true, false, !StageStartTarget, now);
    if (d > 0.0f) {
        Evaluate<K, TimeStep::StageStart>(registry, info, kind.data, kind.stageStart, true, false, StageStartTarget,
                                          start);
    }
    if (!now.active && !start.active) {
        return;
    }
    const float h = StageStep(registry, info.actors[0]);
    float gradient[W];
    if constexpr (StageStartTarget) {
        const float c = DampingOverStep(d, h);
        float force[R];
        for (int r = 0; r < R; ++r) {
            // The damping energy is c/2 |C - C0|^2, so its derivative with respect to C0 carries
            // the minus sign. With c = 200, C = 0.05 and C0 = 0.03 the entry is -4.
            force[r] = -(c * (now.Value()[r] - start.Value()[r]));
        }
        TransposeTimes<R, W>(gradient, start.TargetJacobian(), force);
    } else {
        ComputeTargetForceGradient<R, W>(info, now.Value(), start.Value(), now.TargetJacobian(), gradient, h);
    }
    // The local block now has W target parameters instead of N DOFs, so the cache passed in must
    // list target indices. Energy and Hessian are null and left untouched.
    AddConstraintLocalTerms<W>(cache, info, registry, nullptr, gradient, nullptr, system);
}

// Separates the two target gradients, which need a tag, a target and the input cache, from the two
// state gradients, which use the state's cache.
constexpr bool IsTargetGradient(GradTarget G) {
    return G == GradTarget::TargetPose || G == GradTarget::TargetVelocity;
}

// Gathers the kind's components and runs the step of G.
template <ConstraintType K, GradTarget G>
void AssembleKind(Registry& registry, entt::entity e, const CConstraintInfo& info, const AssemblyParams& params,
                  CCompoundConstraintSnle& system) {
    using Sizes = KindSizes<K>;
    using Target = typename Sizes::Target;
    // The other branch is discarded at compile time, so AssembleOnTarget is not instantiated for a
    // kind without a target.
    if constexpr (IsTargetGradient(G) && !Sizes::kHasTarget) {
        return;
    } else {
        const auto* data = registry.try_get<CConstraintData<K>>(e);
        const Target* current = nullptr;
        const Target* stageStart = nullptr;
        if constexpr (Sizes::kHasTarget) {
            const auto* currentTarget = registry.try_get<CConstraintTarget<Target, TimeStep::Current>>(e);
            const auto* stageStartTarget = registry.try_get<CConstraintTarget<Target, TimeStep::StageStart>>(e);
            current = currentTarget != nullptr ? &currentTarget->value : nullptr;
            stageStart = stageStartTarget != nullptr ? &stageStartTarget->value : nullptr;
        } else {
            // Static storage keeps the empty target alive for the references in KindComponents.
            static constexpr NoConstraintTarget kNone{};
            current = &kNone;
            stageStart = &kNone;
        }
        // Both targets are required for a kind that has one, even when its damping is zero and the
        // stage-start value would not be used.
        if (data == nullptr || current == nullptr || stageStart == nullptr) {
            TARVO_ASSERT_MSG(false, "The constraint lacks the data or the targets of its kind.");
            return;
        }
        const KindComponents<K> kind{info, *data, *current, *stageStart};
        if constexpr (IsTargetGradient(G)) {
            // The DOF map describes the N state DOFs of the members and cannot map W target
            // parameters, so mixed constraints stop here.
            if (info.hasMixedLinks) {
                TARVO_ASSERT_MSG(!info.hasMixedLinks, "Differentiability not supported for constraints between links "
                                                      "of an articulated body and external actors.");
                return;
            }
            const auto* cache = registry.try_get<CConstraintGlobalInputSparsityCache>(e);
            if (cache == nullptr) {
                TARVO_ASSERT_MSG(false, "A constraint with differentiable targets has no input sparsity cache.");
                return;
            }
            AssembleOnTarget<K, G == GradTarget::TargetVelocity>(registry, kind, *cache, system);
        } else {
            const auto* cache = registry.try_get<CConstraintGlobalSparsityCache>(e);
            if (cache == nullptr) {
                TARVO_ASSERT_MSG(false, "The constraint has no sparsity cache.");
                return;
            }
            if constexpr (G == GradTarget::CurrentState) {
                // The query component is optional: a null pointer means that nobody asked for the
                // force, and the step then skips it.
                AssembleOnCurrentState<K>(registry, kind, params, *cache, registry.try_get<CQueryConstraintForce>(e),
                                          system);
            } else {
                AssembleOnStageStartState<K>(registry, kind, params, *cache, system);
            }
        }
    }
}

} // namespace

// Gives the coefficient c of the damping energy c/2 |C - C0|^2, whose force c (C - C0) is d times
// the rate of change over the step. With d = 2 and h = 0.01, c is 200. A NaN step fails h > 0 and
// also gives zero.
float DampingOverStep(float damping, float h) {
    // A stage step that is not a positive finite number (the integrator state's -1 before any
    // stage set it, the unbounded step of the inverse-kinematics solve) carries no damping.
    return damping != 0.0f && h > 0.0f && std::isfinite(h) ? damping / h : 0.0f;
}

// Evaluates the law for one constraint, writing each output that is not null. C, C0 and J must
// hold R, R and R x N values; with saturation on, C is needed even for the Hessian alone, because
// the stiffness then depends on its length.
template <int R, int N>
void ComputeSaturatedSpringTerms(const CConstraintInfo& info, bool fittedHessian, const float* C, const float* C0,
                                 const float* J, double* energy, float* gradient, float* hessian, float h) {
    const float k = info.params.stiffness;
    const float s = info.params.saturation;
    const float c = DampingOverStep(info.params.damping, h);
    const float r2 = SquaredNorm<R>(C);
    const SpringState state = SpringAt(s, std::sqrt(r2));
    // C0 is read only for the energy and the gradient.
    float change[R] = {};
    if (energy != nullptr || gradient != nullptr) {
        for (int i = 0; i < R; ++i) {
            change[i] = C[i] - C0[i];
        }
    }
    if (energy != nullptr) {
        const float changed2 = SquaredNorm<R>(change);
        if (!state.saturated) {
            *energy = 0.5 * double(k * r2 + c * changed2);
        } else {
            const float r = state.r;
            // The integral of the force in SpringAt, with a constant that makes both branches
            // equal 2/3 k s^2 at r = s. For k = 100, s = 0.2 and r = 0.1 the value is 100 * 0.2 *
            // 0.1 * 0.5 * (1 - 0.5 / 3), about 0.833.
            const float psi =
                state.beyond ? k * s * (r - s * kThird) : k * s * r * state.rho * (1.0f - state.rho * kThird);
            *energy = 0.5 * double(c) * double(changed2) + double(psi);
        }
    }
    if (gradient != nullptr) {
        const float elastic = ElasticFactor(k, s, state);
        float force[R];
        for (int i = 0; i < R; ++i) {
            // The elastic part pulls along C, while the damping part follows the change since the
            // stage start and is not capped by the saturation.
            force[i] = elastic * C[i] + c * change[i];
        }
        TransposeTimes<R, N>(gradient, J, force);
    }
    if (hessian != nullptr) {
        // The secant stiffness is force over length. Below s it exceeds the tangent one, (2 - rho)
        // against (2 - 2 rho), and beyond s it stays positive where the tangent is zero.
        const float secant = ElasticFactor(k, s, state) + c;
        // The tiny-residual case also avoids dividing by r for the direction u. Little is lost,
        // since for r far below a positive s the secant and tangent factors agree.
        if (!state.saturated || fittedHessian || state.r < kTinyResidual) {
            ScaledGaussNewton<R, N>(hessian, J, secant);
        } else if constexpr (R == 1) {
            // A scalar residual has no direction across C, so the tangent factor is the whole
            // elastic stiffness. Beyond s it is zero and the damping c alone remains.
            ScaledGaussNewton<R, N>(hessian, J, k * s * state.tau + c);
        } else {
            // k s (sigma I + (tau - sigma) u u^T) + c I, u = C / r: the tangent stiffness along C,
            // the secant one across it.
            float u[R];
            for (int i = 0; i < R; ++i) {
                u[i] = C[i] / state.r;
            }
            const float ks = k * s;
            float K[R * R];
            for (int j = 0; j < R; ++j) {
                for (int i = 0; i < R; ++i) {
                    const float diagonal = i == j ? state.sigma : 0.0f;
                    // With k = 100, s = 0.2, c = 0 and C = (0.1, 0, 0), K is diagonal with 100
                    // along x and 150 along y and z. Damping is added on the diagonal because it
                    // acts equally in all directions.
                    K[i + R * j] = ks * (diagonal + (state.tau - state.sigma) * (u[i] * u[j])) + (i == j ? c : 0.0f);
                }
            }
            SandwichHessian<R, N>(hessian, J, K);
        }
    }
}

template <int R, int N>
void ComputeStageStartSpringTerms(const float* C, const float* C0, const float* J0, double* energy, float* gradient,
                                  float* hessian, float k, float d, float h) {
    const float c = DampingOverStep(d, h);
    // C and C0 are read only for the energy and the gradient, J0 only for the gradient and the
    // Hessian.
    float change[R] = {};
    if (energy != nullptr || gradient != nullptr) {
        for (int i = 0; i < R; ++i) {
            change[i] = C[i] - C0[i];
        }
    }
    if (energy != nullptr) {
        *energy = 0.5 * double(k * SquaredNorm<R>(C) + c * SquaredNorm<R>(change));
    }
    if (gradient != nullptr) {
        float force[R];
        for (int i = 0; i < R; ++i) {
            // The sign is opposite to the damping force at the current state, since C0 enters the
            // change C - C0 with a minus.
            force[i] = -(c * change[i]);
        }
        TransposeTimes<R, N>(gradient, J0, force);
    }
    if (hessian != nullptr) {
        ScaledGaussNewton<R, N>(hessian, J0, k + c);
    }
}

template <int R, int W>
void ComputeTargetForceGradient(const CConstraintInfo& info, const float* C, const float* C0, const float* T,
                                float* out, float h) {
    const float k = info.params.stiffness;
    const float s = info.params.saturation;
    const float c = DampingOverStep(info.params.damping, h);
    // The same force as in ComputeSaturatedSpringTerms, multiplied by the target Jacobian T
    // instead of J. The two must change together, or the target gradient stops matching the
    // energy.
    const float elastic = ElasticFactor(k, s, SpringAt(s, std::sqrt(SquaredNorm<R>(C))));
    float force[R];
    for (int i = 0; i < R; ++i) {
        force[i] = elastic * C[i] + c * (C[i] - C0[i]);
    }
    TransposeTimes<R, W>(out, T, force);
}

template <int N>
void AddConstraintLocalTerms(const ConstraintGlobalSparsityCache& cache, const CConstraintInfo& info,
                             const ConstraintRegistry& registry, const double* energy, const float* gradient,
                             const float* hessian, CCompoundConstraintSnle& system) {
    // The energy is a scalar and needs no indices, so it is added ahead of the cache checks and in
    // the same way for both kinds of scatter.
    if (energy != nullptr) {
        system.objective += *energy;
    }
    if (info.hasMixedLinks) {
        if (gradient != nullptr || hessian != nullptr) {
            AddMappedLocalTerms<N>(cache, info, registry, gradient, hessian, system);
        }
        return;
    }
    // Without mixed links the cache lists one global index per local DOF, so local entry a goes
    // straight to residualIndices[a].
    if (!CacheCovers(cache, N, gradient != nullptr, hessian != nullptr)) {
        return;
    }
    if (gradient != nullptr) {
        if (float* residual = ResidualValues(system)) {
            for (int a = 0; a < N; ++a) {
                residual[cache.residualIndices[size_t(a)]] += gradient[a];
            }
        }
    }
    if (hessian != nullptr) {
        DynamicArray<float>& values = SparseValues(system);
        // valueIndices gives the position of each local entry in the sparse value array, in the
        // order of the local block, so no search for row and column is needed.
        for (int k = 0; k < N * N; ++k) {
            values[size_t(cache.valueIndices[size_t(k)])] += hessian[k];
        }
    }
}

template <GradTarget G>
void AssembleConstraint(ConstraintRegistry& registry, entt::entity constraint, const AssemblyParams& params,
                        CCompoundConstraintSnle& system) {
    if constexpr (IsTargetGradient(G)) {
        // Constraints without the tag are skipped silently, so a caller may pass constraints whose
        // targets are not differentiated.
        if (!registry.all_of<TagConstraintWithDifferentiableInput>(constraint)) {
            return;
        }
    }
    const auto* info = registry.try_get<CConstraintInfo>(constraint);
    if (info == nullptr) {
        TARVO_ASSERT_MSG(false, "The entity is not a constraint.");
        return;
    }
    switch (info->type) {
// Turns the run-time type into a template argument. Each case returns, so control passes the end
// of the switch just for a value that has no case. A new constraint type needs a line in this
// list.
#define TARVO_ASSEMBLE_KIND(Kind)                                                                                      \
    case ConstraintType::Kind:                                                                                         \
        AssembleKind<ConstraintType::Kind, G>(registry, constraint, *info, params, system);                            \
        return;
        TARVO_ASSEMBLE_KIND(ArticulatedSingleDofRange)
        TARVO_ASSEMBLE_KIND(Articulated3dRotationRange)
        TARVO_ASSEMBLE_KIND(ArticulatedSingleDofTarget)
        TARVO_ASSEMBLE_KIND(Articulated3dRotationTarget)
        TARVO_ASSEMBLE_KIND(JointRotationRange)
        TARVO_ASSEMBLE_KIND(JointRotationTracking)
        TARVO_ASSEMBLE_KIND(RigidPivotPosition)
        TARVO_ASSEMBLE_KIND(RigidPivotToRigidTarget)
        TARVO_ASSEMBLE_KIND(RigidPivotRotation)
        TARVO_ASSEMBLE_KIND(RigidPrismaticJoint)
        TARVO_ASSEMBLE_KIND(RigidSphericalJoint)
        TARVO_ASSEMBLE_KIND(DeformableNodePosition)
        TARVO_ASSEMBLE_KIND(DeformableNodeToRigid)
        TARVO_ASSEMBLE_KIND(DeformableNodeToDeformableNode)
        TARVO_ASSEMBLE_KIND(RodElementRotationToRigid)
#undef TARVO_ASSEMBLE_KIND
    case ConstraintType::None:
        TARVO_ASSERT_MSG(false, "Invalid constraint type");
        return;
    }
    // Reached by a type value without a case above; nothing is added to the system.
    TARVO_ASSERT_MSG(false, "Unhandled constraint type");
}

#define TARVO_LAW(R, N)                                                                                                \
    template void ComputeSaturatedSpringTerms<R, N>(const CConstraintInfo&, bool, const float*, const float*,          \
                                                    const float*, double*, float*, float*, float);                     \
    template void ComputeStageStartSpringTerms<R, N>(const float*, const float*, const float*, double*, float*,        \
                                                     float*, float, float, float);
// The definitions are in this source file, so callers in other translation units can link only to
// sizes instantiated here. The pairs are residual values and local DOFs.
TARVO_LAW(1, 1)
TARVO_LAW(3, 3)
TARVO_LAW(3, 6)
TARVO_LAW(3, 9)
TARVO_LAW(3, 11)
TARVO_LAW(3, 12)
#undef TARVO_LAW

template void ComputeTargetForceGradient<1, 1>(const CConstraintInfo&, const float*, const float*, const float*, float*,
                                               float);
template void ComputeTargetForceGradient<3, 3>(const CConstraintInfo&, const float*, const float*, const float*, float*,
                                               float);
template void ComputeTargetForceGradient<3, 6>(const CConstraintInfo&, const float*, const float*, const float*, float*,
                                               float);

// Covers the local DOF counts of the pairs above. Sizes 1, 3 and 6 also serve the target
// gradients, whose blocks have W entries.
#define TARVO_SCATTER(N)                                                                                               \
    template void AddConstraintLocalTerms<N>(const ConstraintGlobalSparsityCache&, const CConstraintInfo&,             \
                                             const ConstraintRegistry&, const double*, const float*, const float*,     \
                                             CCompoundConstraintSnle&);
TARVO_SCATTER(1)
TARVO_SCATTER(3)
TARVO_SCATTER(6)
TARVO_SCATTER(9)
TARVO_SCATTER(11)
TARVO_SCATTER(12)
#undef TARVO_SCATTER

template void AssembleConstraint<GradTarget::CurrentState>(ConstraintRegistry&, entt::entity, const AssemblyParams&,
                                                           CCompoundConstraintSnle&);
// Selects the stage-start step, since AssembleKind treats a state gradient other than CurrentState
// that way.
template void AssembleConstraint<GradTarget::PreviousState>(ConstraintRegistry&, entt::entity, const AssemblyParams&,
                                                            CCompoundConstraintSnle&);
template void AssembleConstraint<GradTarget::TargetPose>(ConstraintRegistry&, entt::entity, const AssemblyParams&,
                                                         CCompoundConstraintSnle&);
template void AssembleConstraint<GradTarget::TargetVelocity>(ConstraintRegistry&, entt::entity, const AssemblyParams&,
                                                             CCompoundConstraintSnle&);

} // namespace tarvo
