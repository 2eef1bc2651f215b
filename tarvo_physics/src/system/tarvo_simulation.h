#pragma once

#include <cmath>

#include <algorithm>
#include <array>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/reflection/registration.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/no_copy.h"
#include "tarvo_core/solvers/newton_solver_params.h"
#include "tarvo_physics/tarvo_solver_params.h"

#include "actor/tarvo_boundary_conditions.h"

// The solver-side components that every actor kind, the island solve and the nonlinear solver
// share, and the functions between the scene's settings and the per-island solve.
//
// Vocabulary: an actor's DOFs are its unknowns in the Newton solve (residual and increment
// entries; a rigid actor has 6), its pose entries are its entries of the solution vector (a rigid
// actor has 7: translation and quaternion). Islands stack both.
namespace tarvo {

// Per-DOF weights of the actor's residual for the per-actor convergence test. When isValid and
// values is not empty, values has the actor's dofsSize rows. Every actor with a CActorSnle has one.
struct CActorConvergenceWeights : NoCopy {
    using ReflectedComponent = CActorConvergenceWeights;
    static const RIdidive::TypeInfo& GetTypeInfo();

    Matrix<float, -1, 1> values;
    // The weights match the actor's current state and settings; cleared by changes of gravity,
    // density or material, set again by the island assembly.
    bool isValid = false;
    // A rigid actor's weights need the principal square root of its world inertia R I R^T, which
    // is R sqrt(I) R^T: the root of the body-frame inertia I (row by row) is kept with the I it was
    // taken of, and only the rotation is applied at each refresh.
    std::array<float, 9> bodyInertia{};
    std::array<float, 9> bodyInertiaRoot{};
    bool hasBodyInertiaRoot = false;
    // Per DOF, the float spacing of its pose coordinate at the state last assembled (empty for
    // kinds without one): refreshed with every residual, never captured.
    Matrix<float, -1, 1> spacing;
    // With a spacing, the DOFs per node of a body of nodes whose forces between nodes resist no
    // translation (the position's three first); 0 for other kinds.
    int32_t nodeStride = 0;
    // With a node stride, the spacing of the body's largest position coordinate.
    float positionSpacing = 0.0f;
    // A robot's: the energy of rounding its links' poses by their spacings through the links'
    // contact blocks of its last derivative assembly in joint space (LinkPoseRoundingEnergy; 0
    // where none was formed): refreshed with every derivative, never captured.
    double roundingEnergy = 0.0;

    // Weights that are not valid are recomputed before they are read, so an image taken before
    // the first assembly (no weights yet) restores over weights of any length; and weights of
    // the actor's DOF count restore over an actor that has none yet (a scene not stepped since it
    // was built).
    static bool MayRestoreAtImageLengths(const entt::basic_registry<entt::entity>& registry, entt::entity actor,
                                         const CActorConvergenceWeights& decoded, const CActorConvergenceWeights& live);
    // Weights are finite and not negative, the inertias finite.
    static const char* CheckRestoredValue(const CActorConvergenceWeights& weights);
};

struct CActorDofInfo : NoCopy {
    int32_t dofsSize = 0;
    int32_t poseSize = 0;
};

// Where the actor's DOFs and pose entries start in its island's vectors.
struct CDofOffset : NoCopy {
    int32_t dofsOffset = 0;
    int32_t poseOffset = 0;
};

// External generalized forces: forces[i] acts on actor-local DOF dofs[i].
struct CExternalForces : NoCopy {
    using ReflectedComponent = CExternalForces;
    static const RIdidive::TypeInfo& GetTypeInfo();

    std::vector<int32_t> dofs;
    std::vector<float> forces;

    // One finite force per DOF entry, each on a DOF the actor has.
    static const char* CheckRestoredValueIn(const entt::basic_registry<entt::entity>& registry, entt::entity actor,
                                            const CExternalForces& external) {
        for (const float force : external.forces) {
            if (!std::isfinite(force)) {
                return "The image holds an external force that is not finite.";
            }
        }
        const auto* info = registry.try_get<CActorDofInfo>(actor);
        const int32_t dofs = info != nullptr ? info->dofsSize : 0;
        if (external.dofs.size() != external.forces.size() ||
            std::any_of(external.dofs.begin(), external.dofs.end(), [dofs](int32_t d) { return d < 0 || d >= dofs; })) {
            return "The image holds an external force on a DOF the actor does not have.";
        }
        return nullptr;
    }
};

// The consistent mass matrix, one value per stored entry of the actor's full sparsity pattern.
struct CMassMatrix : NoCopy {
    DynamicArray<float> values;
};

// Row sums of CMassMatrix, one per DOF.
struct CLumpedMassMatrix : NoCopy {
    DynamicArray<float> values;
};

template <typename Element> struct FemDiscretization;
namespace tetrahedral {
template <int Order, int NumNodes> struct Pk3DElement;
}
namespace triangular {
template <int Order, int NumNodes> struct Pk2DElement;
}

namespace details {
// The side of one element's dense mass matrix: nodes x 3 DOFs.
template <typename Discretization> struct ElementMassMatrixSize;
template <>
struct ElementMassMatrixSize<FemDiscretization<tetrahedral::Pk3DElement<1, 4>>> : std::integral_constant<int, 12> {};
template <>
struct ElementMassMatrixSize<FemDiscretization<triangular::Pk2DElement<1, 3>>> : std::integral_constant<int, 9> {};
} // namespace details

// One dense mass matrix per element, in element order.
template <typename Discretization> struct CPerElementMassMatrix : NoCopy {
    static constexpr int kSize = details::ElementMassMatrixSize<Discretization>::value;
    using ElementMatrix = NdArray<float, kSize, kSize>;

    DynamicArray<ElementMatrix> values;
};

using CTetrahedralElementMassMatrix = CPerElementMassMatrix<FemDiscretization<tetrahedral::Pk3DElement<1, 4>>>;
using CTriangularElementMassMatrix = CPerElementMassMatrix<FemDiscretization<triangular::Pk2DElement<1, 3>>>;

// The scene's solver settings, one per registry (in its context).
struct CSimulationParams : SolverParams, NoCopy {
    CSimulationParams() = default;
    explicit CSimulationParams(const SolverParams& params) : SolverParams(params) {}
};

// The compound's global DOF layout changed; handled and removed at the next pre-step.
struct TagGlobalDofsChanged {};
// The actor takes part in contact.
struct TagUseContact {};
// The actor's body terms include gravity, inertia, elastic stress.
struct TagUseGravity {};
struct TagUseInertia {};
struct TagUseStress {};
// The articulated inertia uses the Newton-Euler terms.
struct TagUseNewtonEulerInertia {};

namespace simulation {

// Registers, in this order: CActorConvergenceWeights, CActorDofInfo, CDirichletBC<float>,
// CDofOffset, CDofPositionsBC, CExternalForces, CMassMatrix, CLumpedMassMatrix, the tetrahedral
// then the triangular CPerElementMassMatrix, CSimulationParams, TagGlobalDofsChanged,
// TagUseContact, TagUseGravity, TagUseInertia, TagUseNewtonEulerInertia, TagUseStress. Only
// CActorConvergenceWeights and CExternalForces have reflection descriptions (both captured).
void InitializeOnce(entt::basic_registry<entt::entity>& registry);

} // namespace simulation

// pose[poseIndices[i]] = poseValues[i] for every i; pose is the actor's own part of the solution
// (entry 0 is its first pose entry). The boundary-condition operations guarantee equal list
// lengths and indices inside the pose; nothing is checked here.
void SetDirichletBCs(const CDirichletBC<float>& dirichlet,
                     Matrix<float, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View> pose);

// Forgets the actor's step history after its state was set from outside a step: empties its
// multi-step integration history and asks the next pre-step to widen its conservative step bounds
// once. The island then runs lower-order methods until the history has grown again.
void InvalidateActorStepHistory(entt::basic_registry<entt::entity>& registry, entt::entity actor);

} // namespace tarvo

// The scene's solver settings, described once for the scene's readers and writers.
SR_DeclareTypeInfo(, tarvo::IntegrationMethod)
SR_DeclareTypeInfo(, tarvo::CoulombFrictionModel)
SR_DeclareTypeInfo(, tarvo::NonLinearSolverParams)
SR_DeclareTypeInfo(, tarvo::ExperimentalEvalParams)
SR_DeclareTypeInfo(, tarvo::CActorConvergenceWeights)
SR_DeclareTypeInfo(, tarvo::CExternalForces)
