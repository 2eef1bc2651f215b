/*
 * Assembles the reduced objective, residual and derivative of reduced-order soft actors by one of
 * two routes, chosen by the actor's projection strategy. The element-level route evaluates
 * elements in batches of eight, multiplies each element's gradient and Hessian by its rows of J,
 * and adds the sums into the actor's CActorSnle without forming full-size quantities. On that
 * route the body step resets the outputs and the contact step adds to them, so the body must come
 * first. The other route takes an already assembled full residual and derivative and multiplies
 * them by J^T and J.
 */
#include "rom/tarvo_soft_rom_projection.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <variant>
#include <vector>

#include "tarvo_core/linear_algebra/matrix_operations.h"
#include "tarvo_core/linear_algebra/sparse_matrix.h"
#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/utils/debug_inl.h"

#include "contact/tarvo_contact.h"
#include "deformable/tarvo_boundary_kernels.h"
#include "deformable/tarvo_deformable_response.h"
#include "ecs/tarvo_scene_components.h"
#include "rom/tarvo_soft_rom_components.h"
#include "rom/tarvo_soft_rom_jacobian.h"
#include "soft/tarvo_soft.h"
#include "soft/tarvo_soft_assembly.h"
#include "system/tarvo_simulation.h"
#include "system/tarvo_snle.h"

namespace tarvo::rom {

using Registry = entt::basic_registry<entt::entity>;

namespace details {

// An element owns 12 consecutive entries of the local-to-global map, and its Hessian has 12 x 12 =
// 144 floats. The literals 12 and 144 used further down have to agree with this constant.
constexpr int kRows = 12;
// The diagonal a reduced derivative starts from, so that modes no term touches stay solvable.
constexpr float kReducedRegularization = 1e-6f;

// The kernels walk the reduced columns eight at a time (m is a multiple of 8), keeping each
// block of eight sums in registers over the 12 element rows.
constexpr int kBlock = 8;

// y += A^T x, with A stored as 12 rows of m floats. y must hold m entries, padding included,
// because whole blocks are loaded and stored: m = 24 runs with cb = 0, 8 and 16.
void ProjectElementGradient(float* __restrict y, const float* __restrict A, const float* __restrict x, int32_t m) {
    for (int32_t cb = 0; cb < m; cb += kBlock) {
        float acc[kBlock];
        for (int l = 0; l < kBlock; ++l) {
            acc[l] = y[cb + l];
        }
        for (int k = 0; k < kRows; ++k) {
            const float xk = x[k];
            const float* __restrict a = A + int64_t(k) * m + cb;
            for (int l = 0; l < kBlock; ++l) {
                acc[l] = std::fma(a[l], xk, acc[l]);
            }
        }
        for (int l = 0; l < kBlock; ++l) {
            y[cb + l] = acc[l];
        }
    }
}

// T = H A, with H read row by row. Each block starts from zero and is stored rather than added, so
// T needs no clearing between elements.
void MultiplyElementHessian(float* __restrict T, const float* __restrict A, const float* __restrict H, int32_t m) {
    for (int r = 0; r < kRows; ++r) {
        for (int32_t cb = 0; cb < m; cb += kBlock) {
            float acc[kBlock] = {};
            for (int k = 0; k < kRows; ++k) {
                const float h = H[r * kRows + k];
                const float* __restrict a = A + int64_t(k) * m + cb;
                for (int l = 0; l < kBlock; ++l) {
                    acc[l] = std::fma(h, a[l], acc[l]);
                }
            }
            float* __restrict t = T + int64_t(r) * m + cb;
            for (int l = 0; l < kBlock; ++l) {
                t[l] = acc[l];
            }
        }
    }
}

// C += A^T T, where C is column-major with ldc floats from one column to the next. Columns run to
// mOut but rows run to the padded m: with 13 real columns and m = 16, columns 0 to 12 are updated,
// and their rows 13 to 15 receive zeros from A's padding. The full square is computed, so symmetry
// of H is not assumed.
void AccumulateProjectedHessian(float* __restrict C, int32_t ldc, const float* __restrict A,
                                const float* __restrict T, int32_t m, int32_t mOut) {
    for (int32_t i = 0; i < mOut; ++i) {
        // Column i of T lies m floats apart in memory; gathering it once spares the inner loops
        // that strided access.
        float tk[kRows];
        for (int k = 0; k < kRows; ++k) {
            tk[k] = T[int64_t(k) * m + i];
        }
        float* __restrict column = C + int64_t(i) * ldc;
        for (int32_t rb = 0; rb < m; rb += kBlock) {
            float acc[kBlock];
            for (int l = 0; l < kBlock; ++l) {
                acc[l] = column[rb + l];
            }
            for (int k = 0; k < kRows; ++k) {
                const float* __restrict a = A + int64_t(k) * m + rb;
                for (int l = 0; l < kBlock; ++l) {
                    acc[l] = std::fma(a[l], tk[k], acc[l]);
                }
            }
            for (int l = 0; l < kBlock; ++l) {
                column[rb + l] = acc[l];
            }
        }
    }
}

namespace {

// The elements split into min(ceil(N / 20), 32) chunks whatever the workers: each chunk sums its
// own elements from zero, and the chunks are added in chunk order, so every worker count gives the
// same bits.
constexpr int64_t kElementsPerChunk = 20;
constexpr int64_t kMostChunks = 32;

// Examples: 45 elements give (45 + 19) / 20 = 3 chunks, and 1000 give 50, cut to 32. Zero elements
// still give one chunk, which keeps the divisions by the chunk count valid.
int ChunkCount(int64_t numElements) {
    const int64_t byWork = (numElements + kElementsPerChunk - 1) / kElementsPerChunk;
    return int(std::max<int64_t>(1, std::min(byWork, kMostChunks)));
}

// Decides between the serial and the parallel path. A missing scheduler counts as having no other
// workers.
bool HasOtherWorkers() {
    const TaskScheduler* scheduler = TaskScheduler::TryGet();
    return scheduler != nullptr && scheduler->GetNumOtherThreads() > 0;
}

// One chunk's sums and the element scratch its evaluation uses.
struct Partial {
    double objective = 0.0;
    std::vector<float> residual;
    std::vector<float> dresidual;
    // Je is the element's 12 rows of J, padded to the stride, and Te is the element Hessian times
    // Je. Both keep their storage from one element to the next.
    std::vector<float> Je;
    std::vector<float> Te;
};

// The request with the sizes and switches every chunk reads.
struct ChunkPlan {
    // Held by reference, so a plan must not outlive the request it was made from.
    const ProjectionRequest& request;
    Span<const int> G{};
    int64_t N = 0;
    int T = 1;
    // m is the reduced size of the outputs and the distance between columns of the output
    // derivative; cols is how many columns of J are projected, which can be fewer.
    int32_t m = 0;
    int32_t cols = 0;
    // The element's rows of J and the products are kept a whole number of eight-float vectors
    // wide (zero-padded), so that every inner loop runs on full vectors.
    int32_t stride = 0;
    bool wantObj = false;
    bool wantRes = false;
    bool wantDRes = false;
    // The term each element's Hessian starts from; null for none.
    const ElementHessianFn* elementHessian = nullptr;
};

ChunkPlan PlanChunks(const ProjectionRequest& request) {
    const ProjectionOutputs& outputs = request.outputs;
    const AssemblyParams& params = request.params;
    ChunkPlan plan{.request = request};
    // An empty subset stands for every element of the map, so a caller whose selection came out
    // empty has to return before building a request.
    plan.N = request.subset.elements.empty() ? request.map.GetNumElements() : int64_t(request.subset.elements.size());
    plan.G = request.map.GetGlobalIndices();
    plan.m = outputs.numReduced;
    // Taking the smaller count keeps the fold inside the outputs when J has more columns than the
    // reduced system. Rounding up then gives 13 -> 16, 16 -> 16 and 0 -> 0.
    plan.cols = std::min(request.jacobianCols, plan.m);
    plan.stride = (plan.cols + 7) / 8 * 8;
    // An output is computed when it is both asked for and given a destination; a null pointer
    // switches it off just as the flag does.
    plan.wantObj = params.assembleObjective && outputs.objective != nullptr;
    plan.wantRes = params.assembleResidual && outputs.residual != nullptr;
    plan.wantDRes = params.assembleDResidual && outputs.dresidual != nullptr;
    plan.T = ChunkCount(plan.N);
    // A function object that holds no callable is treated like a null pointer. The body assembly
    // relies on this: it passes its mass term's address in every case and leaves the term empty
    // when the mass factor is zero.
    if (request.elementHessian != nullptr && *request.elementHessian) {
        plan.elementHessian = request.elementHessian;
    }
    return plan;
}

// One batch of eight lanes as the element operation returns it.
struct BatchTerms {
    NdArray<int, 8> ids;
    Simd<double, 8> energy;
    NdArray<Simd<float, 8>, 12> gradient;
    NdArray<Simd<float, 8>, 144> hessian;
    NdArray<Simd<float, 8>, 12> lanes;
};

// The element operation on the batch from position p (v valid lanes; the rest repeat the last).
// True when it produced terms; their energies are added to the chunk's objective.
bool EvaluateBatch(const ChunkPlan& plan, int64_t p, int v, BatchTerms& batch, Partial& own) {
    const ProjectionRequest& request = plan.request;
    for (int j = 0; j < 8; ++j) {
        // For p = 40 and v = 3 the positions are 40, 41, 42, 42, 42, 42, 42, 42. The repeated
        // lanes give the operation valid elements to work on, and their results are ignored
        // because later loops stop at v.
        const int64_t position = p + std::min(j, v - 1);
        batch.ids[size_t(j)] =
            request.subset.elements.empty() ? int(position) : request.subset.elements[size_t(position)];
    }
    // The batch is reused throughout a chunk, so each wanted output is cleared first; otherwise
    // terms of the previous batch could remain in it.
    if (plan.wantObj) {
        batch.energy = Simd<double, 8>{};
    }
    if (plan.wantRes) {
        for (auto& lane : batch.gradient) {
            lane = Simd<float, 8>{};
        }
    }
    if (plan.wantDRes) {
        for (auto& lane : batch.hessian) {
            lane = Simd<float, 8>{};
        }
    }
    // Turns the layout around: entry k of eight elements sits together in one vector. Without
    // displacements the operation receives a null pointer and must not read them.
    if (request.displacements != nullptr) {
        for (int j = 0; j < 8; ++j) {
            const int e = batch.ids[size_t(j)];
            for (int k = 0; k < kRows; ++k) {
                batch.lanes[size_t(k)][j] = request.displacements[plan.G[size_t(12 * e + k)]];
            }
        }
    }
    // Null output pointers tell the operation which quantities are not wanted, in line with the
    // clearing above.
    const bool ok = request.op(batch.ids, plan.G, request.displacements != nullptr ? &batch.lanes : nullptr,
                               plan.wantObj ? &batch.energy : nullptr, plan.wantRes ? &batch.gradient : nullptr,
                               plan.wantDRes ? &batch.hessian : nullptr, request.params.projectPsd);
    if (ok && plan.wantObj) {
        for (int j = 0; j < v; ++j) {
            own.objective += batch.energy[j];
        }
    }
    return ok;
}

// Lane j's gradient and Hessian (its element's starting term first) through the element's rows
// of J, into the chunk's sums.
void ProjectLane(const ChunkPlan& plan, const BatchTerms& batch, int j, bool ok, Partial& own) {
    const int e = batch.ids[size_t(j)];
    const int* rows = &plan.G[size_t(12 * e)];
    float He[144];
    float ge[12];
    bool hasMass = false;
    // The starting term goes in first because it may assign rather than add, as the body's mass
    // term does; the batch Hessian is then added on top.
    if (plan.wantDRes) {
        std::fill(He, He + 144, 0.0f);
        if (plan.elementHessian != nullptr) {
            (*plan.elementHessian)(e, He);
            hasMass = true;
        }
        if (ok) {
            for (int k = 0; k < 144; ++k) {
                He[k] += batch.hessian[size_t(k)][j];
            }
        }
    }
    // Leaves before J is copied when there is nothing to project. A lane whose operation gave no
    // terms still goes on if a starting Hessian exists and the derivative is wanted.
    if (!(ok && plan.wantRes) && !(plan.wantDRes && (ok || hasMass))) {
        return;
    }
    const ProjectionRequest& request = plan.request;
    float* const Je = own.Je.data();
    // Copies cols floats per row and leaves the columns from cols up to the stride at the zeros
    // they were allocated with. The kernels run over that padding, so nothing may write to it.
    for (int k = 0; k < kRows; ++k) {
        const float* source = request.jacobian + int64_t(rows[k]) * request.jacobianCols;
        std::copy(source, source + plan.cols, Je + size_t(k) * size_t(plan.stride));
    }
    // The starting term contributes a Hessian and no gradient, so the residual depends on the
    // operation having produced terms.
    if (ok && plan.wantRes) {
        for (int k = 0; k < kRows; ++k) {
            ge[k] = batch.gradient[size_t(k)][j];
        }
        ProjectElementGradient(own.residual.data(), Je, ge, plan.stride);
    }
    if (plan.wantDRes && (ok || hasMass)) {
        float* const Te = own.Te.data();
        MultiplyElementHessian(Te, Je, He, plan.stride);
        AccumulateProjectedHessian(own.dresidual.data(), plan.stride, Je, Te, plan.stride, plan.cols);
    }
}

// Chunk t's elements summed from zero into own.
void AssembleChunk(const ChunkPlan& plan, int t, Partial& own) {
    // The serial path passes the same Partial for each chunk, so the sums must be reset here.
    // Without that, earlier chunks would be folded into the outputs again.
    own.objective = 0.0;
    if (plan.wantRes) {
        own.residual.assign(size_t(plan.stride), 0.0f);
    }
    if (plan.wantDRes) {
        own.dresidual.assign(size_t(plan.stride) * size_t(plan.stride), 0.0f);
    }
    // Neighbouring chunks share a bound, so each element falls into exactly one of them. For N =
    // 50 and T = 3 the ranges are 0-16, 16-33 and 33-50, with the end excluded.
    const int64_t first = plan.N * t / plan.T;
    const int64_t end = plan.N * (t + 1) / plan.T;
    // Allocated on first use and kept for later chunks. That is enough because the rows of Je are
    // overwritten up to cols for each projected element, the padding stays zero, and Te is
    // recomputed in full.
    if ((plan.wantDRes || plan.wantRes) && plan.cols != 0 && own.Je.empty()) {
        own.Je.assign(size_t(kRows) * size_t(plan.stride), 0.0f);
        own.Te.assign(size_t(kRows) * size_t(plan.stride), 0.0f);
    }
    BatchTerms batch;
    // Batches start from the chunk's own first element, so they never span two chunks. A chunk of
    // 17 elements runs as 8, 8 and 1.
    for (int64_t p = first; p < end; p += 8) {
        const int v = int(std::min<int64_t>(8, end - p));
        const bool ok = EvaluateBatch(plan, p, v, batch, own);
        // With no columns there is nothing to project, but the batch was still evaluated for the
        // objective.
        if (plan.cols == 0) {
            continue;
        }
        for (int j = 0; j < v; ++j) {
            ProjectLane(plan, batch, j, ok, own);
        }
    }
}

// A chunk's sums added into the outputs.
void FoldPartial(const ChunkPlan& plan, const Partial& partial) {
    const ProjectionOutputs& outputs = plan.request.outputs;
    if (plan.wantObj) {
        *outputs.objective += partial.objective;
    }
    if (plan.wantRes) {
        for (int32_t i = 0; i < plan.cols; ++i) {
            outputs.residual[i] += partial.residual[size_t(i)];
        }
    }
    if (plan.wantDRes) {
        for (int32_t c = 0; c < plan.cols; ++c) {
            const float* source = partial.dresidual.data() + size_t(c) * size_t(plan.stride);
            float* target = outputs.dresidual + int64_t(c) * plan.m;
            for (int32_t r = 0; r < plan.cols; ++r) {
                target[r] += source[r];
            }
        }
    }
}

} // namespace

void AssembleAndProjectObjResDResImpl(const ProjectionRequest& request) {
    const ChunkPlan plan = PlanChunks(request);
    if (plan.T == 1 || !HasOtherWorkers()) {
        // Alone, one chunk's sums at a time, added as soon as they are complete: the same order.
        Partial own;
        for (int t = 0; t < plan.T; ++t) {
            AssembleChunk(plan, t, own);
            FoldPartial(plan, own);
        }
        return;
    }
    // Each task writes to its own Partial, so the sums need no lock. The price is memory: up to 32
    // reduced matrices exist at once, where the serial path holds one.
    std::vector<Partial> partials(static_cast<size_t>(plan.T));
    ParallelForN("rom::AssembleAndProjectObjResDRes", plan.T, 1,
                 [&](int t) { AssembleChunk(plan, t, partials[size_t(t)]); });
    // Reads every partial, so it depends on all chunks having finished when ParallelForN returns.
    for (const Partial& partial : partials) {
        FoldPartial(plan, partial);
    }
}

} // namespace details

namespace {

using OnePoint = tetrahedral::Pk3DElement<1, 1>;
using FourPoint = tetrahedral::Pk3DElement<1, 4>;

// An actor without a strategy component counts as not element-level and so takes the
// full-to-reduced route.
bool IsElementLevel(const Registry& registry, entt::entity actor) {
    const auto* storage = registry.storage<CRomProjectionStrategy>();
    return storage != nullptr && storage->contains(actor) &&
           storage->get(actor).value == experimental::RomProjectionStrategy::ElementLevelProjection;
}

// A const registry hands out a null storage for a component type it has no pool for, and the
// storage must not be asked for an entity it lacks. Both cases become a null result, which callers
// test. The pointer refers into the storage, so it should not be kept across changes to that
// component.
template <typename T> const T* Find(const Registry& registry, entt::entity actor) {
    const auto* storage = registry.storage<T>();
    return storage != nullptr && storage->contains(actor) ? &storage->get(actor) : nullptr;
}

// std::get throws if the variant holds another alternative, so the reduced derivative must already
// be in dense form.
Matrix<float, -1, -1>& DenseDerivative(ActorSnle& snle) {
    return std::get<Matrix<float, -1, -1>>(snle.reducedDResidual);
}

// Fills in all three destinations whatever is requested; the assembly flags decide which are used.
// The raw pointers go stale if the residual or derivative is resized, so take them after sizing.
details::ProjectionOutputs OutputsOf(ActorSnle& snle) {
    details::ProjectionOutputs outputs;
    Matrix<float, -1, -1>& H = DenseDerivative(snle);
    outputs.objective = &snle.objective;
    outputs.residual = snle.reducedResidual.Data();
    outputs.dresidual = H.Data();
    outputs.numReduced = H.Rows();
    return outputs;
}

} // namespace

// Returns false with the outputs untouched when the actor does not belong to this route or a
// needed component is absent. Once true is returned, each requested output has been reset and
// filled.
bool AssembleAndProjectBody(const AssemblyParams& params, Registry& registry, entt::entity actor) {
    const Registry& reg = std::as_const(registry);
    if (!registry.all_of<TagSoftActor, TagRomActor>(actor) || !IsElementLevel(reg, actor)) {
        return false;
    }
    const auto* gravityValue = registry.ctx().find<CSceneGravity>();
    const auto* skinned = Find<CSkinnedEnergy>(reg, actor);
    const auto* map = Find<CLocal2GlobalMap>(reg, actor);
    const auto* elements = Find<FemDiscretization<OnePoint>>(reg, actor);
    const auto* massElements = Find<FemDiscretization<FourPoint>>(reg, actor);
    const auto* root = Find<CRootTransform>(reg, actor);
    const auto* material = Find<CSoftMaterialParams>(reg, actor);
    const auto* intState = Find<CTimeIntegratorState>(reg, actor);
    const auto* current = Find<soft::SoftDisplacement>(reg, actor);
    const auto* stageStart = Find<soft::SoftDisplacementStageStart>(reg, actor);
    const auto* stageStartVelocity = Find<soft::SoftVelocityStageStart>(reg, actor);
    const auto* elementMasses = Find<CPerElementMassMatrix<FemDiscretization<FourPoint>>>(reg, actor);
    const auto* jacobian = Find<CRomJacobian>(reg, actor);
    auto* snle = registry.try_get<CActorSnle>(actor);
    if (gravityValue == nullptr || skinned == nullptr || map == nullptr || elements == nullptr ||
        massElements == nullptr || root == nullptr || material == nullptr || intState == nullptr ||
        current == nullptr || stageStart == nullptr || stageStartVelocity == nullptr || elementMasses == nullptr ||
        jacobian == nullptr || snle == nullptr) {
        return false;
    }
    // Looked up after the null checks because it is optional: its absence does not stop the
    // assembly.
    const CActiveVolumeElements* active = Find<CActiveVolumeElements>(reg, actor);
    // 1.
    const bool useGravity = registry.all_of<TagUseGravity>(actor) && !skinned->hasGravity;
    // A term marked as present in the skinned energy is left out here even if the actor carries
    // its tag. Gravity, inertia and stress follow the same rule.
    const bool useInertia = registry.all_of<TagUseInertia>(actor) && !skinned->hasInertia;
    const bool useStress = registry.all_of<TagUseStress>(actor) && !skinned->hasStress;
    // 2., 3.
    details::ProjectionOutputs outputs = OutputsOf(*snle);
    Matrix<float, -1, -1>& H = DenseDerivative(*snle);
    // The reset comes before the early return further down, so requested outputs are well defined
    // even when no element is visited. Any other contribution to the same outputs has to be added
    // after this point.
    if (params.assembleObjective) {
        snle->objective = 0.0;
    }
    if (params.assembleResidual && snle->reducedResidual.Rows() > 0) {
        snle->reducedResidual.SetZero();
    }
    if (params.assembleDResidual) {
        H.SetZero();
        // Set before the elements add their parts. With neither inertia nor stress active, the
        // derivative remains this small diagonal.
        for (int32_t i = 0; i < std::min(H.Rows(), H.Cols()); ++i) {
            H(i, i) = details::kReducedRegularization;
        }
    }
    // 4.
    AssemblyParams local = params;
    // Gravity is a constant force and adds nothing to the derivative. Both damping rates are zero
    // unless inertia or stress, respectively, is active, so they need no test of their own.
    local.assembleDResidual = params.assembleDResidual && (useInertia || useStress);
    if (!local.assembleObjective && !local.assembleResidual && !local.assembleDResidual) {
        return true;
    }
    // 5.
    const float h = intState->stageStepSize;
    // The stage step size is divided by here and must be nonzero whenever inertia or a damping
    // term is active.
    const float alpha = material->massDampingCoefficient;
    const float beta = material->stiffnessDampingCoefficient;
    const float massDampingRate = useInertia && alpha > 0.0f ? alpha / h : 0.0f;
    const float stiffnessDampingRate = useStress && beta > 0.0f ? beta / h : 0.0f;
    // Factor on the element mass matrix in the derivative. With h = 0.01 and alpha = 0.5 it is
    // 10000 + 50 = 10050. Without inertia both parts are zero, and no mass term is created.
    const float cM = (useInertia ? 1.0f / (h * h) : 0.0f) + massDampingRate;
    // 6.
    const Simd<float, 4>& g = gravityValue->value;
    // Elements are evaluated in the actor's local frame, so the world vector is turned back by the
    // inverse rotation; a direction needs no translation. For an actor turned 90 degrees about z,
    // (0, -9.81, 0) becomes (-9.81, 0, 0).
    const NdArray<float, 3> localGravity =
        root->worldFromLocal.rotation.Conjugate().Rotate(NdArray<float, 3>{g[0], g[1], g[2]});
    // 7.
    const AssemblyActiveSubset subset = soft::ActiveSubsetOf(active);
    const Span<const float> weights = soft::ActiveWeightsOf(active);
    // 8., 9.
    const Span<const OnePoint> onePoint(elements->femElements.data(), elements->femElements.size());
    const Span<const FourPoint> fourPoint(massElements->femElements.data(), massElements->femElements.size());
    const auto span = [](const auto& slice) { return Span<const float>(slice.Data(), size_t(slice.Size())); };
    details::ElementHessianFn massTerm;
    if (cM != 0.0f) {
        // Assigns rather than adds, and is called before the batch Hessian is added. It captures
        // local variables by reference, so it must not be kept beyond this call.
        massTerm = [&](int e, float* out) {
            const float* M = elementMasses->values[size_t(e)].data();
            for (int k = 0; k < 144; ++k) {
                out[k] = cM * M[k];
            }
        };
    }
    const auto& dense = jacobian->GetDense();
    // The material response reaches the lambda as a concrete type, so the element operation is
    // built for that type and then wrapped in the common signature the projection expects.
    soft::VisitMaterialResponse(*material, [&](const auto& response) {
        const soft::SoftElementOp body = soft::MakeBatchedBodyOp(
            onePoint, fourPoint, response, material->referenceStiffness, useStress, useGravity, useInertia,
            localGravity, material->density, span(*stageStart), span(*stageStartVelocity), h, massDampingRate,
            stiffnessDampingRate, material->stiffnessDampingIncludeGeometricTerm, weights);
        const details::ProjectedElementOp op = [&body](const NdArray<int, 8>& ids, Span<const int> G,
                                                       const NdArray<Simd<float, 8>, 12>* u, Simd<double, 8>* energy,
                                                       NdArray<Simd<float, 8>, 12>* gradient,
                                                       NdArray<Simd<float, 8>, 144>* hessian, bool psd) {
            // u is dereferenced without a test, so this request has to supply displacements, as it
            // does below.
            return body(ids, G, *u, energy, gradient, hessian, psd);
        };
        details::AssembleAndProjectObjResDResImpl({.map = map->value,
                                                   .op = op,
                                                   .params = local,
                                                   .outputs = outputs,
                                                   .jacobian = dense.Data(),
                                                   .jacobianCols = dense.Cols(),
                                                   .subset = subset,
                                                   .elementHessian = &massTerm,
                                                   .displacements = current->Data()});
    });
    return true;
}

// Adds contact terms to outputs that AssembleAndProjectBody has reset; nothing is cleared here.
// Running it before the body would lose the contact terms in that reset. False means that no
// contact terms were added.
bool AssembleAndProjectAsyncContact(const AssemblyParams& params, Registry& registry, entt::entity actor) {
    const Registry& reg = std::as_const(registry);
    if (!registry.all_of<TagSoftActor, TagRomActor, TagUseContact>(actor) ||
        registry.all_of<TagSoftSkinnedActor>(actor) || !IsElementLevel(reg, actor)) {
        return false;
    }
    if (!params.assembleObjective && !params.assembleResidual && !params.assembleDResidual) {
        return false;
    }
    auto* response = registry.try_get<CDeformablePointAsyncCollisionsResponse>(actor);
    const auto* boundary = Find<CFemBoundaryDiscretization>(reg, actor);
    const auto* map = Find<CBoundaryLocal2GlobalMap>(reg, actor);
    const auto* jacobian = Find<CRomJacobian>(reg, actor);
    auto* snle = registry.try_get<CActorSnle>(actor);
    if (response == nullptr || boundary == nullptr || map == nullptr || jacobian == nullptr || snle == nullptr) {
        return false;
    }
    const CActiveBoundaryFaces* faces = Find<CActiveBoundaryFaces>(reg, actor);
    // An absent face list means no restriction, while a present but empty one means no active
    // face. In the second case the stored response is cleared, so that no contacts from an earlier
    // call stay in it.
    if (faces != nullptr && faces->_activeFaces.empty()) {
        response->Clear();
        return false;
    }
    // Has to run before the subset is taken, because the active contact elements are read from the
    // response it updates.
    if (!deformable::UpdateAsyncContactResponse<CFemBoundaryDiscretization, 3>(params, registry, actor)) {
        return false;
    }
    const AssemblyActiveSubset subset = ActiveContactElementsOf(*response);
    TARVO_ASSERT_MSG(!subset.elements.empty(), "Cannot view an empty active contact element subset: empty "
                                               "AssemblyActiveSubset means all elements.");
    // Kept beside the assertion because passing the empty subset on would project every boundary
    // element instead of none.
    if (subset.elements.empty()) {
        return false;
    }
    const Span<const float> weights =
        faces != nullptr ? Span<const float>(faces->_weights.data(), faces->_weights.size()) : Span<const float>();
    const details::ProjectionOutputs outputs = OutputsOf(*snle);
    const auto& dense = jacobian->GetDense();
    // The boundary can hold one of several element types; the visit picks the stored one and
    // builds the operation for it. Whichever it is, its map must supply 12 entries per element.
    std::visit(
        [&](const auto& fem) {
            using E = typename std::decay_t<decltype(fem)>::ElementType;
            const auto contact = deformable::MakeBatchedBoundaryOp<E, 3, 8>(
                Span<const E>(fem.femElements.data(), fem.femElements.size()), *response, weights);
            // The displacement argument is ignored, and the request below sets none. It gives no
            // starting Hessian either, so a batch without contact terms adds nothing.
            const details::ProjectedElementOp op = [&contact](const NdArray<int, 8>& ids, Span<const int> G,
                                                              const NdArray<Simd<float, 8>, 12>*,
                                                              Simd<double, 8>* energy,
                                                              NdArray<Simd<float, 8>, 12>* gradient,
                                                              NdArray<Simd<float, 8>, 144>* hessian, bool psd) {
                return contact(ids, G, energy, gradient, hessian, psd);
            };
            details::AssembleAndProjectObjResDResImpl({.map = map->value,
                                                       .op = op,
                                                       .params = params,
                                                       .outputs = outputs,
                                                       .jacobian = dense.Data(),
                                                       .jacobianCols = dense.Cols(),
                                                       .subset = subset});
        },
        boundary->value);
    return true;
}

// Counterpart of the two functions above: the strategy test is reversed, so an actor takes one
// route or the other. The full residual and full derivative must be assembled beforehand. The
// objective is not touched, since a scalar needs no projection.
bool AssembleFullToReduced(const AssemblyParams& params, Registry& registry, entt::entity actor) {
    const Registry& reg = std::as_const(registry);
    if (!registry.all_of<TagSoftActor, TagRomActor>(actor) || IsElementLevel(reg, actor)) {
        return false;
    }
    const auto* skinned = Find<CSkinnedEnergy>(reg, actor);
    auto* jacobian = registry.try_get<CRomJacobian>(actor);
    auto* snle = registry.try_get<CActorSnle>(actor);
    if (skinned == nullptr || jacobian == nullptr || snle == nullptr) {
        return false;
    }
    // 1.
    const bool useGravity = registry.all_of<TagUseGravity>(actor) && !skinned->hasGravity;
    const bool useInertia = registry.all_of<TagUseInertia>(actor) && !skinned->hasInertia;
    const bool useStress = registry.all_of<TagUseStress>(actor) && !skinned->hasStress;
    // The contact condition matters here because the full quantities can include contact, which
    // the element-level route handles in a separate call.
    const bool useContact = registry.all_of<TagUseContact>(actor) && !registry.all_of<TagSoftSkinnedActor>(actor);
    if (!useGravity && !useInertia && !useStress && !useContact) {
        return false;
    }
    const auto& J = jacobian->GetDense();
    const int32_t n = J.Rows();
    const int32_t m = J.Cols();
    // 2.
    if (params.assembleResidual) {
        // Computes r = J^T f, taking the n entries of the full residual to the m reduced ones.
        jacobian->ApplyTranspose(CRomJacobian::ConstVectorView(snle->fullResidual.Data(), snle->fullResidual.Rows()),
                                 CRomJacobian::VectorView(snle->reducedResidual.Data(), snle->reducedResidual.Rows()));
    }
    // 3.
    if (params.assembleDResidual) {
        TARVO_ASSERT(snle->fullDResidual.index() == 0);
        TARVO_ASSERT_MSG(snle->reducedDResidual.index() == 3, "Expected dense storage.");
        Matrix<float, -1, -1>& Hr = DenseDerivative(*snle);
        // With gravity as the sole active term the derivative is zero, so both matrix products are
        // skipped and the diagonal below is all that remains.
        if (!useInertia && !useStress && !useContact) {
            Hr.SetZero();
        } else {
            const auto& H = std::get<0>(snle->fullDResidual);
            const auto view = MakeConstView(H);
            // Holds the n x m product H J. It lives in the Jacobian component so its storage can
            // serve later calls, which is one reason the component is fetched as mutable.
            auto& product = jacobian->productScratch;
            BlockSparseMatrixDenseProduct(
                product, view,
                Matrix<const float, -1, -1, krylov::Direction::RowMajor, krylov::Ownership::View>(J.Data(), n, m));
            // H_r = J^T (H J): J read as the column-major m x n matrix J^T.
            const Matrix<const float, -1, -1, krylov::Direction::ColMajor, krylov::Ownership::View> Jt(J.Data(), m, n);
            // No transposed copy is needed: entry (i, j) of the row-major J lies at i * m + j,
            // which is where a column-major m x n matrix keeps entry (j, i).
            ParallelMatMatAlongK<false>(Jt, product, Matrix<float, -1, -1, krylov::Direction::ColMajor,
                                                            krylov::Ownership::View>(Hr.Data(), m, m));
        }
        // Added after the product, so that the reduced derivative carries the same small diagonal
        // as on the element-level route.
        for (int32_t i = 0; i < std::min(Hr.Rows(), Hr.Cols()); ++i) {
            Hr(i, i) += details::kReducedRegularization;
        }
    }
    return true;
}

} // namespace tarvo::rom
