#include "articulated/tarvo_articulated_assembly.h"

#include <algorithm>
#include <cmath>

#include <immintrin.h>
#include <variant>
#include <vector>

#include "tarvo_core/linear_algebra/gemm.h"
#include "tarvo_core/utils/allocator.h"
#include "tarvo_core/utils/debug_inl.h"

#include "actor/tarvo_common_components.h"
#include "actor/tarvo_group.h"
#include "articulated/tarvo_articulated_body.h"
#include "articulated/tarvo_articulated_forces.h"
#include "articulated/tarvo_articulated_joint_space.h"
#include "articulated/tarvo_articulated_tree_prec.h"
#include "articulated/tarvo_transmission.h"
#include "shape/tarvo_shape.h"
#include "system/tarvo_differentiable.h"
#include "articulated/tarvo_articulated_skin.h"
#include "system/tarvo_simulation.h"
#include "system/tarvo_snle.h"

namespace tarvo::articulated::compound {
namespace {

using ::tarvo::articulated::BeginTreeFactor;
using ::tarvo::articulated::FinishTreeFactor;

// The dense and sparse alternatives of a derivative, under the names its assertions report.
template <typename T> using Matrix = ::tarvo::Matrix<T, -1, -1>;
template <typename T> using SparseMatrix = ::tarvo::SparseMatrix<T, int, int, DynamicArray>;

namespace RigidSize {
constexpr int32_t kDAll = 6;
}

// The first block of the H J scratch lives on the stack.
constexpr size_t kProjectionScratchBytes = 32768;

// Adds value at (row, col) of a compressed-row matrix whose pattern holds the entry; `from` is the
// position in the row to search from (columns ascend), moved past the entry found.
void AddAt(SparseMatrix<real>& m, int32_t row, int32_t col, float value, int32_t& from) {
    const int32_t end = m._ptr[size_t(row) + 1];
    int* begin = m._idx.data() + from;
    int* found = std::lower_bound(begin, m._idx.data() + end, col);
    TARVO_ASSERT_MSG(found != m._idx.data() + end && *found == col, "The pattern misses an entry of the block.");
    if (found == m._idx.data() + end || *found != col) {
        return;
    }
    const int32_t at = int32_t(found - m._idx.data());
    m._v[size_t(at)] += value;
    from = at + 1;
}

void AddLinkBlocks(const AssemblyParams& params, const Registry& registry, const CGroupMembers& members,
                   CActorSnle& out, SparseMatrix<real>* fullDRes) {
    for (const entt::entity link : members.actors) {
        const auto& bodySnle = registry.get<CActorSnle>(link);
        const auto& bodyDofOffset = registry.get<CDofOffset>(link);
        const int32_t d = bodyDofOffset.dofsOffset;
        if (params.assembleObjective) {
            out.objective += bodySnle.objective;
        }
        if (params.assembleResidual) {
            TARVO_ASSERT(bodySnle.fullResidual.Size() == RigidSize::kDAll);
            TARVO_ASSERT(bodyDofOffset.dofsOffset + RigidSize::kDAll <= out.fullResidual.Size());
            if (bodySnle.fullResidual.Size() == RigidSize::kDAll && d + RigidSize::kDAll <= out.fullResidual.Size()) {
                for (int32_t k = 0; k < RigidSize::kDAll; ++k) {
                    out.fullResidual[d + k] = bodySnle.fullResidual[k];
                }
            }
        }
        if (params.assembleDResidual && fullDRes != nullptr) {
            TARVO_ASSERT_MSG(std::holds_alternative<Matrix<real>>(bodySnle.fullDResidual), "Expected dense storage.");
            const auto& bodyFullDRes = std::get<Matrix<real>>(bodySnle.fullDResidual);
            TARVO_ASSERT(bodyFullDRes.Rows() == RigidSize::kDAll && bodyFullDRes.Cols() == RigidSize::kDAll);
            TARVO_ASSERT(bodyDofOffset.dofsOffset + RigidSize::kDAll <= fullDRes->Rows());
            if (bodyFullDRes.Rows() != RigidSize::kDAll || bodyFullDRes.Cols() != RigidSize::kDAll ||
                d + RigidSize::kDAll > fullDRes->Rows()) {
                continue;
            }
            for (int32_t a = 0; a < RigidSize::kDAll; ++a) {
                int32_t from = fullDRes->_ptr[size_t(d + a)];
                for (int32_t b = 0; b < RigidSize::kDAll; ++b) {
                    AddAt(*fullDRes, d + a, d + b, bodyFullDRes(a, b), from);
                }
            }
        }
    }
}

void AddCompoundConstraints(const AssemblyParams& params, const CCompoundConstraintSnle& constraintFullSnle,
                            CActorSnle& out, SparseMatrix<real>* fullDRes) {
    if (params.assembleObjective) {
        out.objective += constraintFullSnle.objective;
    }
    if (params.assembleResidual) {
        TARVO_ASSERT_MSG(constraintFullSnle.residuals.size() == 1, "Expected 1 residual.");
        if (constraintFullSnle.residuals.size() == 1) {
            const SnleResidualPiece& piece = constraintFullSnle.residuals.front();
            const int32_t constraintOffset = piece.offset;
            const auto& constraintResidual = piece.values;
            TARVO_ASSERT_MSG(constraintOffset + constraintResidual.Rows() <= out.fullResidual.Rows(),
                             "CCompoundConstraintSnle should have been resized to the number of full DOFs in this "
                             "articulated compound");
            if (constraintOffset + constraintResidual.Rows() <= out.fullResidual.Rows()) {
                for (int32_t i = 0; i < constraintResidual.Rows(); ++i) {
                    out.fullResidual[constraintOffset + i] += constraintResidual[i];
                }
            }
        }
    }
    if (params.assembleDResidual && fullDRes != nullptr) {
        TARVO_ASSERT_MSG(constraintFullSnle.dresiduals.size() == 1, "Expected 1 DResidual.");
        if (constraintFullSnle.dresiduals.size() != 1) {
            return;
        }
        const SnleDResidualPiece& constraintDResidual = constraintFullSnle.dresiduals.front();
        TARVO_ASSERT_MSG(constraintDResidual.rOffset == 0 && constraintDResidual.cOffset == 0,
                         "Expected zero row and col offsets.");
        TARVO_ASSERT_MSG(GetNumRows(constraintDResidual.matrix) <= fullDRes->Rows(),
                         "CCompoundConstraintSnle should have been resized to the number of full DOFs in this "
                         "articulated compound");
        const auto& other = std::get<SparseMatrix<real>>(constraintDResidual.matrix);
        TARVO_ASSERT(other.Rows() <= fullDRes->Rows());
        TARVO_ASSERT(other.Cols() <= fullDRes->Cols());
        if (other.Rows() > fullDRes->Rows() || other.Cols() > fullDRes->Cols()) {
            return;
        }
        for (int32_t r = 0; r < other.Rows(); ++r) {
            int32_t from = fullDRes->_ptr[size_t(r)];
            for (int32_t e = other._ptr[size_t(r)]; e < other._ptr[size_t(r) + 1]; ++e) {
                AddAt(*fullDRes, r, other._idx[size_t(e)], other._v[size_t(e)], from);
            }
        }
    }
}

// out = J^T H J with H the full sparse derivative and J row-major (rows of the full system by the
// reduced DOFs); H J goes through stack-first scratch.
void ProjectDerivative(const SparseMatrix<real>& fullDRes, const JacobianMatrix& J, Matrix<real>& out) {
    const int32_t n = J.Rows();
    const int32_t d = J.Cols();
    InlineFiloAllocator<kProjectionScratchBytes> arena;
    std::vector<float, StlAllocator<float>> hj(size_t(n) * size_t(d), 0.0f, StlAllocator<float>(&arena));
    const float* j = J.Data();
    for (int32_t r = 0; r < std::min(n, fullDRes.Rows()); ++r) {
        float* row = hj.data() + size_t(r) * size_t(d);
        for (int32_t e = fullDRes._ptr[size_t(r)]; e < fullDRes._ptr[size_t(r) + 1]; ++e) {
            const float v = fullDRes._v[size_t(e)];
            const float* jRow = j + size_t(fullDRes._idx[size_t(e)]) * size_t(d);
            for (int32_t c = 0; c < d; ++c) {
                row[c] += v * jRow[c];
            }
        }
    }
    out.Resize(d, d);
    // J^T is J's row-major memory read column-major.
    details::Gemm<float, details::GemmOp::Assign, krylov::Direction::ColMajor, krylov::Direction::ColMajor,
                  krylov::Direction::RowMajor>(details::ColMajorAccessor<float>{out.Data(), d},
                                               details::ColMajorAccessor<const float>{j, d},
                                               details::RowMajorAccessor<const float>{hj.data(), d}, d, d, n);
}

// A link's six rows of J, with its dense 6x6 derivative block in `block`; null (after an
// assertion) when the link holds no such block or its rows fall outside J.
const float* LinkRows(const Registry& registry, entt::entity link, const JacobianMatrix& J,
                      const Matrix<real>*& block) {
    const int32_t first = registry.get<CDofOffset>(link).dofsOffset;
    block = std::get_if<Matrix<real>>(&registry.get<CActorSnle>(link).fullDResidual);
    TARVO_ASSERT_MSG(block != nullptr, "Expected dense storage.");
    if (block == nullptr || block->Rows() != RigidSize::kDAll || block->Cols() != RigidSize::kDAll || first < 0 ||
        first + RigidSize::kDAll > J.Rows()) {
        TARVO_ASSERT(false);
        return nullptr;
    }
    return J.Data() + size_t(first) * size_t(J.Cols());
}

#if defined(__AVX2__)
constexpr int32_t kLanes = 8;

// Lanes [from, to) set.
__m256i LaneMask(int32_t from, int32_t to) {
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_and_si256(_mm256_cmpgt_epi32(lane, _mm256_set1_epi32(from - 1)),
                            _mm256_cmpgt_epi32(_mm256_set1_epi32(to), lane));
}

// ProjectLinkBlocks below for at most eight reduced dofs: a row of d columns is one 8-lane
// vector and the sum stays in registers. Every entry takes the products and sums of the scalar
// loops in their order (a multiply, then an add, the same zeros skipped), so the bits are theirs.
void ProjectLinkBlocksInLanes(const Registry& registry, const CGroupMembers& members, const JacobianMatrix& J,
                              Matrix<real>& out) {
    const int32_t d = J.Cols();
    const __m256i inRow = LaneMask(0, d);
    __m256 sum[kLanes];
    for (__m256& row : sum) {
        row = _mm256_setzero_ps();
    }
    for (const entt::entity link : members.actors) {
        const Matrix<real>* block = nullptr;
        const float* rows = LinkRows(registry, link, J, block);
        if (rows == nullptr) {
            continue;
        }
        __m256 jRows[RigidSize::kDAll];
        __m256 nonzero = _mm256_setzero_ps();
        for (int32_t a = 0; a < RigidSize::kDAll; ++a) {
            jRows[a] = _mm256_maskload_ps(rows + size_t(a) * size_t(d), inRow);
            nonzero = _mm256_or_ps(nonzero, _mm256_cmp_ps(jRows[a], _mm256_setzero_ps(), _CMP_NEQ_UQ));
        }
        // The columns [lo, hi) of the joints that move the link, as below.
        const unsigned columns = unsigned(_mm256_movemask_ps(nonzero));
        if (columns == 0) {
            continue;
        }
        const int32_t lo = int32_t(__builtin_ctz(columns));
        const int32_t hi = 32 - int32_t(__builtin_clz(columns));
        const __m256 used = _mm256_castsi256_ps(LaneMask(lo, hi));
        __m256 hj[RigidSize::kDAll];
        for (int32_t a = 0; a < RigidSize::kDAll; ++a) {
            __m256 acc = _mm256_setzero_ps();
            for (int32_t b = 0; b < RigidSize::kDAll; ++b) {
                const float h = (*block)(a, b);
                if (h == 0.0f) {
                    continue;
                }
                acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(h), jRows[b]));
            }
            hj[a] = acc;
        }
        for (int32_t a = 0; a < RigidSize::kDAll; ++a) {
            const float* jRow = rows + size_t(a) * size_t(d);
            for (int32_t r = lo; r < hi; ++r) {
                const float j = jRow[r];
                if (j == 0.0f) {
                    continue;
                }
                const __m256 added = _mm256_add_ps(sum[r], _mm256_mul_ps(_mm256_set1_ps(j), hj[a]));
                sum[r] = _mm256_blendv_ps(sum[r], added, used);
            }
        }
    }
    alignas(32) float rowsOut[kLanes][kLanes];
    for (int32_t r = 0; r < kLanes; ++r) {
        _mm256_store_ps(rowsOut[r], sum[r]);
    }
    out.Resize(d, d);
    float* o = out.Data();
    for (int32_t c = 0; c < d; ++c) {
        for (int32_t r = 0; r < d; ++r) {
            o[size_t(c) * size_t(d) + size_t(r)] = rowsOut[r][c];
        }
    }
}
#endif

// out = sum over the links of J_i^T H_i J_i, J_i the link's six rows of J and H_i its dense 6x6
// block: the projection of a full derivative that holds only the links' diagonal blocks, without
// gathering them into it.
void ProjectLinkBlocks(const Registry& registry, const CGroupMembers& members, const JacobianMatrix& J,
                       Matrix<real>& out) {
    const int32_t d = J.Cols();
#if defined(__AVX2__)
    if (d <= kLanes) {
        ProjectLinkBlocksInLanes(registry, members, J, out);
        return;
    }
#endif
    InlineFiloAllocator<kProjectionScratchBytes> arena;
    std::vector<float, StlAllocator<float>> hj(size_t(RigidSize::kDAll) * size_t(d), 0.0f, StlAllocator<float>(&arena));
    // Row-major, so that the innermost loops run along contiguous rows; symmetric.
    std::vector<float, StlAllocator<float>> sum(size_t(d) * size_t(d), 0.0f, StlAllocator<float>(&arena));
    for (const entt::entity link : members.actors) {
        const Matrix<real>* block = nullptr;
        const float* rows = LinkRows(registry, link, J, block);
        if (rows == nullptr) {
            continue;
        }
        // Only the joints between the root and the link move it: its rows are zero outside the
        // columns [lo, hi) of those joints (a prefix along a chain), which the products skip.
        int32_t lo = d;
        int32_t hi = 0;
        for (int32_t a = 0; a < RigidSize::kDAll; ++a) {
            const float* jRow = rows + size_t(a) * size_t(d);
            for (int32_t c = 0; c < d; ++c) {
                if (jRow[c] != 0.0f) {
                    lo = std::min(lo, c);
                    hi = std::max(hi, c + 1);
                }
            }
        }
        if (lo >= hi) {
            continue;
        }
        // H_i J_i (6 x d, row-major), columns [lo, hi).
        for (int32_t a = 0; a < RigidSize::kDAll; ++a) {
            float* out6 = hj.data() + size_t(a) * size_t(d);
            std::fill(out6 + lo, out6 + hi, 0.0f);
            for (int32_t b = 0; b < RigidSize::kDAll; ++b) {
                const float h = (*block)(a, b);
                if (h == 0.0f) {
                    continue;
                }
                const float* jRow = rows + size_t(b) * size_t(d);
                for (int32_t c = lo; c < hi; ++c) {
                    out6[c] += h * jRow[c];
                }
            }
        }
        // += J_i^T (H_i J_i).
        for (int32_t a = 0; a < RigidSize::kDAll; ++a) {
            const float* jRow = rows + size_t(a) * size_t(d);
            const float* hjRow = hj.data() + size_t(a) * size_t(d);
            for (int32_t r = lo; r < hi; ++r) {
                const float j = jRow[r];
                if (j == 0.0f) {
                    continue;
                }
                float* sumRow = sum.data() + size_t(r) * size_t(d);
                for (int32_t c = lo; c < hi; ++c) {
                    sumRow[c] += j * hjRow[c];
                }
            }
        }
    }
    out.Resize(d, d);
    float* o = out.Data();
    for (int32_t c = 0; c < d; ++c) {
        for (int32_t r = 0; r < d; ++r) {
            o[size_t(c) * size_t(d) + size_t(r)] = sum[size_t(r) * size_t(d) + size_t(c)];
        }
    }
}

// reduced = J^T full, each column's sum in double along the rows in order.
void ProjectResidual(const JacobianMatrix& J, const ::tarvo::Matrix<float, -1, 1>& full,
                     ::tarvo::Matrix<float, -1, 1>& reduced) {
    const int32_t d = J.Cols();
    const int32_t rows = std::min(J.Rows(), full.Rows());
    const float* j = J.Data();
    int32_t c = 0;
#if defined(__AVX2__)
    // Eight columns at a time, a lane each: every lane adds the same products in the same order.
    for (; c < d; c += 8) {
        const __m128i lane = _mm_setr_epi32(0, 1, 2, 3);
        const __m128i low = _mm_cmpgt_epi32(_mm_set1_epi32(d - c), lane);
        const __m128i high = _mm_cmpgt_epi32(_mm_set1_epi32(d - c - 4), lane);
        __m256d sumLow = _mm256_setzero_pd();
        __m256d sumHigh = _mm256_setzero_pd();
        for (int32_t r = 0; r < rows; ++r) {
            const float* row = j + size_t(r) * size_t(d) + size_t(c);
            const __m256d x = _mm256_set1_pd(double(full[r]));
            sumLow = _mm256_add_pd(sumLow, _mm256_mul_pd(_mm256_cvtps_pd(_mm_maskload_ps(row, low)), x));
            sumHigh = _mm256_add_pd(sumHigh, _mm256_mul_pd(_mm256_cvtps_pd(_mm_maskload_ps(row + 4, high)), x));
        }
        alignas(32) double sums[8];
        _mm256_store_pd(sums, sumLow);
        _mm256_store_pd(sums + 4, sumHigh);
        for (int32_t k = 0; k < 8 && c + k < d; ++k) {
            reduced[c + k] = float(sums[k]);
        }
    }
#endif
    for (; c < d; ++c) {
        double sum = 0.0;
        for (int32_t r = 0; r < rows; ++r) {
            sum += double(j[size_t(r) * size_t(d) + size_t(c)]) * double(full[r]);
        }
        reduced[c] = float(sum);
    }
}

// Transmissions couple the joints they span, and prescribed dofs change the block after the
// assembly: either leaves the block to its dense inverse.
bool OnlyJointsCouple(const Registry& registry, entt::entity actor) {
    const auto* transmissions = registry.try_get<CTransmissions>(actor);
    const auto* dirichlet = registry.try_get<CDirichletBC<float>>(actor);
    return (transmissions == nullptr || transmissions->value.empty()) &&
           (dirichlet == nullptr || dirichlet->dofIndices.empty());
}

bool AnyJoint(const auto& values, auto&& test) {
    return std::any_of(values.begin(), values.end(), test);
}

} // namespace

void AddJointTerms(const AssemblyParams& params, Registry& registry, entt::entity actor, CActorSnle& out) {
    const int32_t gt = int32_t(params.gradTarget);
    const auto& shape = registry.get<CArticulatedBodyShape>(actor);
    const auto& props = registry.get<CArticulatedProps>(actor);
    const auto& intState = registry.get<CTimeIntegratorState>(actor);
    const auto& poseInfo = registry.get<CArticulatedJointPoseInfo>(actor);
    const auto& friction = registry.get<CArticulatedJointFrictionParams>(actor);
    const auto& inertia = registry.get<CArticulatedInertiaParams>(actor);
    const auto& transforms = registry.get<CArticulatedJointTransforms<TimeStep::Current>>(actor);
    const auto& stageStartTransforms = registry.get<CArticulatedJointTransforms<TimeStep::StageStart>>(actor);
    const auto& pose = registry.get<CArticulatedReducedPose<TimeStep::Current>>(actor);
    const auto& stageStartPose = registry.get<CArticulatedReducedPose<TimeStep::StageStart>>(actor);
    if ((gt == 0 || gt == 1) &&
        AnyJoint(friction.value, [](const ArticulatedJointFrictionParams& p) { return p.viscous != 0.0f; })) {
        AssembleDampingForces(params, shape, poseInfo, friction, transforms, stageStartTransforms, pose, stageStartPose,
                              intState, out);
    }
    if (gt <= 2 && AnyJoint(inertia.value, [](float b) { return b != 0.0f; })) {
        AssembleInertiaForces(
            params, ecs::OptionalTag<TagUseNewtonEulerInertia>(registry.all_of<TagUseNewtonEulerInertia>(actor)), shape,
            poseInfo, inertia, transforms, stageStartTransforms,
            registry.get<CArticulatedJointVels<TimeStep::StageStart>>(actor), pose, stageStartPose, intState, out,
            ::tarvo::rigid::TurnsOnGroup(registry));
    }
    if ((gt == 0 || gt == 1) && AnyJoint(friction.value, [](const ArticulatedJointFrictionParams& p) {
            return p.coulomb + p.stictionExtra != 0.0f;
        })) {
        AssembleFrictionForces(params, shape, poseInfo, friction, transforms, stageStartTransforms, pose,
                               stageStartPose, intState, out);
    }
    if (gt % 3 == 0) {
        if (const auto* external = registry.try_get<CExternalForces>(actor);
            external != nullptr && !external->dofs.empty()) {
            AssembleExternalForces(params, props, shape, poseInfo, *external, transforms, stageStartTransforms, pose,
                                   out);
        }
    }
    // Transmission terms depend on the two configurations only through their displacements.
    if (gt <= 2) {
        transmission::AssembleTransmissionForces(params, registry, actor, intState, out);
    }
}

void EntityAssemble(const AssemblyParams& params, Registry& registry, entt::entity actor) {
    // Formed by the step's start already; an assembly outside a step forms it here.
    FormLinkProjectionStorage(registry, actor);
    auto& out = registry.get<CActorSnle>(actor);
    const int32_t gt = int32_t(params.gradTarget);
    if (gt == 3 || gt == 4) {
        const auto* inputs = registry.try_get<CActorDiffInputInfo>(actor);
        if (inputs == nullptr || inputs->value == 0) {
            out.reducedResidual = ::tarvo::Matrix<float, -1, 1>();
            return;
        }
    }
    const bool wantE = params.assembleObjective;
    const bool wantG = params.assembleResidual;
    const bool wantH = params.assembleDResidual;
    CountStoredJacobianUse();

    TARVO_ASSERT(std::holds_alternative<SparseMatrix<real>>(out.fullDResidual));
    const auto* constraints = registry.try_get<CCompoundConstraintSnle>(actor);
    const bool withConstraints = constraints != nullptr && gt % 3 != 2;
    // Without internal constraints the full derivative holds only the links' blocks: they are
    // projected one by one, and the full derivative is left as it is.
    const bool linkBlocksOnly = wantH && !withConstraints && gt <= 2;
    auto* fullDRes = linkBlocksOnly ? nullptr : std::get_if<SparseMatrix<real>>(&out.fullDResidual);
    if (wantE) {
        out.objective = 0.0;
    }
    if (wantG) {
        out.fullResidual.SetZero();
    }
    if (wantH && fullDRes != nullptr) {
        fullDRes->SetZero();
    }

    const auto& members = registry.get<CGroupMembers>(actor);
    if (gt <= 2) {
        AddLinkBlocks(params, registry, members, out, fullDRes);
    }
    if (withConstraints) {
        AddCompoundConstraints(params, *constraints, out, fullDRes);
    }

    const JacobianMatrix& J = registry.get<CArticulatedJacobian>(actor).value;
    const auto& props = registry.get<CArticulatedProps>(actor);
    if (wantG) {
        if (gt == 2) {
            const int32_t size = registry.get<CActorDerivedStateInfo>(actor).value;
            const int32_t numFull = out.fullResidual.Rows();
            out.reducedResidual.Resize(size);
            out.reducedResidual.SetZero();
            for (int32_t i = 0; i < numFull && props.numDofs + i < size; ++i) {
                out.reducedResidual[props.numDofs + i] = out.fullResidual[i];
            }
        } else {
            const int32_t d = J.Cols();
            // A tree robot's residual of its current state by the fold its joint-coordinate passes
            // use: one state, one residual on both paths. The gradients of other targets keep
            // the product with the Jacobian they were formed for.
            if (gt != 0 || !ProjectResidualOverTree(registry, actor, out.fullResidual, out.reducedResidual)) {
                out.reducedResidual.Resize(d);
                ProjectResidual(J, out.fullResidual, out.reducedResidual);
            }
        }
    }
    const auto& intState = registry.get<CTimeIntegratorState>(actor);
    // The recursion over the tree solves the block while only joints couple its links.
    const bool tree = wantH && linkBlocksOnly && gt == 0 && std::isfinite(intState.stageStepSize) &&
                      std::holds_alternative<Matrix<real>>(out.reducedDResidual) && OnlyJointsCouple(registry, actor);
    // Past the islands solved directly from the block, the projection runs over the tree: each
    // link's subtree block carried up its joints, about n times the depth rather than n^3.
    const bool overTree = tree && J.Cols() > kLargestDirectlySolvedDofs;
    // The recursion needs only the links' blocks: their projection is left to whatever reads the
    // block's values (TreeActorPrec::CompleteBlock). Differentiable robots and skinned skeletons
    // read their blocks outside the island's solve.
    const bool deferProjection =
        overTree && !registry.any_of<CActorDerivedStateInfo, CActorDiffInputInfo, CSoftAttachmentLinks>(actor);
    if (wantH && (fullDRes != nullptr || linkBlocksOnly)) {
        TARVO_ASSERT_MSG(std::holds_alternative<Matrix<real>>(out.reducedDResidual), "Expected dense storage.");
        auto& reduced = std::get<Matrix<real>>(out.reducedDResidual);
        if (deferProjection) {
            // The joint terms add on zeros, the projection on them when it is asked for.
            reduced.Resize(J.Cols(), J.Cols());
            reduced.SetZero();
        } else if (linkBlocksOnly) {
            if (!overTree || !ProjectLinkBlocksOverTree(registry, actor, reduced)) {
                ProjectLinkBlocks(registry, members, J, reduced);
            }
        } else {
            ProjectDerivative(*fullDRes, J, reduced);
        }
        if (!std::isfinite(intState.stageStepSize)) {
            float largest = 0.0f;
            for (int32_t i = 0; i < reduced.Rows(); ++i) {
                largest = std::max(largest, reduced(i, i));
            }
            for (int32_t i = 0; i < reduced.Rows(); ++i) {
                reduced(i, i) += kStaticRegularisation * largest;
            }
        }
    }

    if (wantH) {
        BeginTreeFactor(registry, actor, tree, out);
    }
    AddJointTerms(params, registry, actor, out);
    if (wantH) {
        FinishTreeFactor(registry, actor, tree, deferProjection, out);
    }
    static_cast<void>(wantE);
}

} // namespace tarvo::articulated::compound
