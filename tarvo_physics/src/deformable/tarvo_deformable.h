#pragma once

#include <cstdint>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/simd.h"
#include "tarvo_core/utils/span.h"

// What the deformable actor kinds (soft bodies and shells) share: the lumped mass from the
// consistent one, the element operation that adds precomputed element matrices into an element
// assembly, and the pre-step that turns the world-space node targets into the local displacements
// the solver prescribes.
namespace tarvo {

struct CFullSparsityPattern;
struct CMassMatrix;
struct CLumpedMassMatrix;

namespace deformable {

// lumped[r] = the sum of row r's stored values, one per row of the pattern. The values must be as
// many as the pattern's stored entries (an assertion).
void ComputeLumpedMassMatrix(const CFullSparsityPattern& graph, const CMassMatrix& massMatrix,
                             CLumpedMassMatrix& lumped);

// An element operation without displacements over elements E, in batches of L lanes, that adds
// element e's N x N matrix into the leading N rows and columns of the Hessian buffer (K x K, K =
// 3 x E's nodes) of the lane that holds e and returns true; it ignores the global indices, the
// energy, the gradient and the projection flag. A shell's matrices cover its triangle's three
// nodes, the first of its six stencil slots. The matrices are indexed by element index and must
// outlive the operation.
template <typename E, int L, int N> auto MakeAddMassMatrixToDResOp(Span<const NdArray<float, N, N>> matrices) {
    constexpr int K = 3 * E::kNumNodes;
    static_assert(N <= K, "The element matrix must fit the element's dofs");
    return [matrices](const NdArray<int, L>& elements, Span<const int>, Simd<double, L>*, NdArray<Simd<float, L>, K>*,
                      NdArray<Simd<float, L>, K * K>* hessian, bool) {
        if (hessian != nullptr) {
            for (int l = 0; l < L; ++l) {
                const NdArray<float, N, N>& m = matrices[static_cast<size_t>(elements[l])];
                for (int i = 0; i < N; ++i) {
                    for (int j = 0; j < N; ++j) {
                        (*hessian)[K * i + j][l] += m(i, j);
                    }
                }
            }
        }
        return true;
    };
}

} // namespace deformable

namespace deformable {

// Gives a new contact actor, in this order: TagUseContact, the conservative and current potential
// colliders of both contact types, its current and stage-start samples and both correspondences
// for sampleCount samples, the current and stage-start collision lists of both types and its
// colliding-side Jacobian list. Listeners of a later component see the earlier ones. The entity
// must have none of them yet.
void EmplaceContactComponents(entt::basic_registry<entt::entity>& registry, entt::entity actor, int sampleCount);

} // namespace deformable

// Rebuilds the actor's CDirichletBC<float> from its world-space targets (CDofPositionsBC) and the
// current root transform: each pinned node's target p becomes the local displacement
// R^T (p - t) - X, X its rest position. Without targets the condition is left empty. Needs
// CRootTransform, CSimplicialMesh and CDirichletBC<float>; other entities are left alone.
void PreStepDeformableActorAsync(entt::basic_registry<entt::entity>& registry, entt::entity actor);

} // namespace tarvo
