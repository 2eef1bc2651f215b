#pragma once

// The reduced system of a reduced-order soft actor: its body and boundary-contact terms, evaluated
// on the full tetrahedral mesh, projected onto the reduced dofs through the ROM Jacobian J:
// residual J^T g and derivative J^T H J + 1e-6 I. Two strategies, chosen per actor:
// - actor level: the full-order soft assembly fills the actor's full block, which is then
//   projected as a whole (AssembleFullToReduced);
// - element level: the full block is never formed; every batch of eight elements is projected as
//   it is evaluated, with the rows of J of the element's nodes (AssembleAndProjectBody, then
//   AssembleAndProjectAsyncContact, which adds on top).
// Each function does nothing for an actor of the other strategy, or without the components.

#include <cstdint>
#include <functional>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/element_operations/element_assembler_inl.h"
#include "tarvo_core/solvers/snle_problem.h"
#include "tarvo_core/utils/local2global_map.h"
#include "tarvo_core/utils/span.h"

namespace tarvo::rom {

namespace details {

// The element kernels over an element's 12 rows of J (A, row-major with row stride m, m the
// reduced columns zero-padded to a multiple of 8).
// y[c] += sum_k A[k][c] x[k] for c < m.
void ProjectElementGradient(float* y, const float* A, const float* x, int32_t m);
// T = H A: H 12 x 12 row-major, T 12 x m row-major (overwritten).
void MultiplyElementHessian(float* T, const float* A, const float* H, int32_t m);
// C[r][i] += sum_k A[k][r] T[k][i] for r < m, i < mOut; C column-major with leading dimension ldc.
void AccumulateProjectedHessian(float* C, int32_t ldc, const float* A, const float* T, int32_t m, int32_t mOut);

// One element evaluation of eight lanes: with displacements (a body) or without (contact).
using ProjectedElementOp = std::function<bool(const NdArray<int, 8>& elements, Span<const int> globalIndices,
                                              const NdArray<Simd<float, 8>, 12>* displacements,
                                              Simd<double, 8>* energy, NdArray<Simd<float, 8>, 12>* gradient,
                                              NdArray<Simd<float, 8>, 144>* hessian, bool projectPsd)>;
// The 12 x 12 term an element's Hessian starts from (null: zero).
using ElementHessianFn = std::function<void(int element, float* hessian)>;

struct ProjectionOutputs {
    double* objective = nullptr;
    // m floats.
    float* residual = nullptr;
    // m x m column-major.
    float* dresidual = nullptr;
    int32_t numReduced = 0;
};

// One projected assembly: the element operation over the map's elements, through the reduced
// Jacobian, into the outputs.
struct ProjectionRequest {
    const Local2GlobalMap& map;
    const ProjectedElementOp& op;
    const AssemblyParams& params;
    ProjectionOutputs outputs;
    // The full-order Jacobian, row-major, jacobianCols floats a row.
    const float* jacobian = nullptr;
    int32_t jacobianCols = 0;
    // The selected elements; empty for every element.
    AssemblyActiveSubset subset{};
    // The term each element's Hessian starts from; null or empty for none.
    const ElementHessianFn* elementHessian = nullptr;
    // The full-order displacements the operation reads; null for one that reads none (contact).
    const float* displacements = nullptr;
};

// The parallel element loop: the selected elements (every element for an empty subset), in
// batches of eight, split into min(ceil(N / 20), 32) fixed chunks whatever the workers, each
// summed from zero in its own accumulators; the chunks' sums are added into the outputs in chunk
// order, so every worker count gives the same bits. Never resets the outputs.
void AssembleAndProjectObjResDResImpl(const ProjectionRequest& request);

} // namespace details

// Element level: resets the requested reduced outputs (derivative to 1e-6 I), then adds the body
// terms of the actor's elements (the sampled ones when it has a sample mesh). Returns whether the
// actor was assembled here.
bool AssembleAndProjectBody(const AssemblyParams& params, entt::basic_registry<entt::entity>& registry,
                            entt::entity actor);
// Element level: the actor's contact response at its boundary samples, then the faces' terms added
// to the reduced outputs. Without collisions, or with no active face, the response is cleared.
bool AssembleAndProjectAsyncContact(const AssemblyParams& params, entt::basic_registry<entt::entity>& registry,
                                    entt::entity actor);
// Actor level: the reduced residual and derivative from the full-order block the soft assembly
// left (gravity alone: a derivative of 1e-6 I without a product). Nothing when no term is on.
bool AssembleFullToReduced(const AssemblyParams& params, entt::basic_registry<entt::entity>& registry,
                           entt::entity actor);

} // namespace tarvo::rom
