#pragma once

#include <cstdint>
#include <vector>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/no_copy.h"
#include "tarvo_core/utils/span.h"

// Dirichlet boundary conditions: the degrees of freedom a caller pins to world-space values, as
// the actor operations store them (CDofPositionsBC), and the per-step copy that the actor kinds'
// pre-step makes of them for the island's Dirichlet rows (CDirichletBC).
//
// Everything here runs where the scene may be changed, never during a step. The simulation
// module registers both components.
namespace tarvo {

// Prescribed DOFs and pose values, refreshed from CDofPositionsBC by the actor kinds' pre-step.
// Its presence also marks an actor kind that supports boundary conditions.
template <typename T> struct CDirichletBC : NoCopy {
    // Actor-local DOFs whose residual rows and derivative rows and columns the assembly clears.
    DynamicArray<int32_t> dofIndices;
    // Actor-local pose entries that receive poseValues (one value per index).
    DynamicArray<int32_t> poseIndices;
    DynamicArray<T> poseValues;
    // Positions, in the actor's sparse derivative storage, of the values of the prescribed columns;
    // required unless that storage is dense.
    DynamicArray<int32_t> colValueIndices;
};

// The part of the four lists of CDofPositionsBC that one recorded request added: start and count
// in the DOF lists, in the pose lists and in matrixEntryIndices.
struct DofPositionsBcRange {
    int32_t dofStart = 0;
    int32_t dofCount = 0;
    int32_t poseStart = 0;
    int32_t poseCount = 0;
    int32_t matrixEntryStart = 0;
    int32_t matrixEntryCount = 0;
};

// The boundary conditions as the actor's boundary-condition operations store them, in the order
// they were added (duplicates included).
struct CDofPositionsBC : NoCopy {
    std::vector<int32_t> dofIndices;
    std::vector<int32_t> poseIndices;
    std::vector<float> dofValues;
    std::vector<float> poseValues;
    // For every prescribed DOF, the positions in the actor's full sparsity pattern of the stored
    // entries of its column; each added block ascending.
    DynamicArray<int32_t> matrixEntryIndices;
    // What the persistent operations added; ClearBoundaryConditions keeps exactly these.
    DynamicArray<DofPositionsBcRange> persistentRanges;
};

// The step's Dirichlet lists as copies of the stored conditions, or emptied (buffers kept) without
// any: what an actor kind's pre-step does for its Dirichlet rows.
void CopyDirichletConditions(const CDofPositionsBC* positions, CDirichletBC<float>& dirichlet);

// The pose quaternion (x, y, z, w) of a rotation vector, computed in double precision: the axis
// times sin(angle / 2) with cos(angle / 2) above an angle of 1e-9, otherwise (v / 2, 1) without
// normalisation, which is the same rotation to first order.
NdArray<float, 4> BoundaryConditionRotationToQuaternion(const NdArray<float, 3>& rotationVector);

namespace boundary_conditions {

// Pins the actor's DOFs `dofs` to `values` (world coordinates). Checks everything before writing
// anything; on any failure nothing is stored. The persistent entries survive Clear.
void AddDofs(entt::basic_registry<entt::entity>& registry, entt::entity actor, Span<const int> dofs,
             Span<const float> values, bool persistent, Error& error);
// Soft and shell actors: pins each node's three position DOFs; three values per node.
void AddNodes(entt::basic_registry<entt::entity>& registry, entt::entity actor, Span<const int> nodes,
              Span<const float> positions, bool persistent, Error& error);
// Soft and shell actors: pins the nodes that the actor's mesh shape lists as constrained, at their
// rest positions moved by the actor's root transform.
void AddShapeNodes(entt::basic_registry<entt::entity>& registry, entt::entity actor, bool persistent, Error& error);
// Removes every entry that no persistent operation added.
void Clear(entt::basic_registry<entt::entity>& registry, entt::entity actor);
// The pre-step's copy of the stored conditions: `dirichlet` takes the DOF, pose and matrix-entry
// indices of `stored` in place of its own, and one pose value 0 per pose index for the actor kind
// to fill in in its own frame.
void CopyIndicesToDirichlet(const CDofPositionsBC& stored, CDirichletBC<float>& dirichlet);

} // namespace boundary_conditions

} // namespace tarvo
