/*
 * Validates, stores and clears prescribed values on an actor's degrees of freedom, and hands the
 * stored lists to CDirichletBC. The node and shape entry points turn their input into DOF indices
 * and positions and end in AddDofs, which runs the checks, derives the matching pose conditions
 * and only then lets Store append. CDofPositionsBC is the shared state: its lists grow at the end,
 * and persistentRanges records the spans that Clear has to keep. The two copy functions replace
 * the CDirichletBC lists, one with the stored pose values and the other with zeros in their place.
 */
#include "actor/tarvo_boundary_conditions.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "tarvo_core/articulated_body/articulated_body.h"
#include "tarvo_core/tasks/parallel_sort.h"
#include "tarvo_core/utils/log.h"

#include "actor/tarvo_common_components.h"
#include "articulated/tarvo_articulated_body.h"
#include "shape/tarvo_shape.h"
#include "actor/tarvo_discretization.h"
#include "system/tarvo_differentiable.h"
#include "system/tarvo_simulation.h"

namespace tarvo {

namespace {

using Registry = entt::basic_registry<entt::entity>;

// A rigid actor moves by three translations and a three-component rotation vector, 3 + 3, while
// its pose holds three translations and a quaternion, 3 + 4. Because the sizes differ, DOF indices
// above 2 cannot be reused as pose indices.
constexpr int kRigidDofs = 6;
constexpr int kRigidPoseSize = 7;

// Nested soft actors take their conditions from the actor that owns them.
bool CheckNotNested(const Registry& registry, entt::entity actor, Error& error) {
    if (registry.all_of<TagSoftSkinnedActor>(actor)) {
        TARVO_SET_ERROR(error, "Boundary condition setters are not supported for nested soft actors.");
    }
    // An error already set on entry gives false too, so the callers then leave without storing
    // anything.
    return error.IsOK();
}

bool IsSoftOrShell(const Registry& registry, entt::entity actor) {
    return registry.any_of<TagSoftActor, TagShellActor>(actor);
}

// The conditions on pose coordinates that the DOF conditions amount to.
struct PoseConditions {
    // Entry i of indices belongs to entry i of values, so both must be filled in step.
    std::vector<int32_t> indices;
    std::vector<float> values;
};

// Soft and shell actors pin whole nodes: triples (3k, 3k+1, 3k+2).
void CheckNodeTriples(Span<const int> dofs, Error& error) {
    // Rejecting other lengths first keeps the reads of dofs[i + 1] and dofs[i + 2] below in range.
    if (dofs.size() % 3 != 0) {
        TARVO_SET_ERROR(error, "For soft and shell actors, you must specify all 3 DOFs for each node.");
        return;
    }
    // {9, 10, 11, 3, 4, 5} passes, since the nodes may come in any order. {4, 5, 6} fails because
    // 4 % 3 is 1, so the triple starts in the middle of a node.
    for (size_t i = 0; i < dofs.size(); i += 3) {
        if (dofs[i] % 3 != 0 || dofs[i + 1] != dofs[i] + 1 || dofs[i + 2] != dofs[i] + 2) {
            TARVO_SET_ERROR(error, "For soft and shell actors, you must specify all 3 DOFs for each node, in order.");
        }
    }
}

// Rods: four DOFs per node, a whole displacement triple or a twist pinned at zero.
void CheckRodEntries(Span<const int> dofs, Span<const float> values, Error& error) {
    // The index advances by one for a twist and by three for a displacement. For node 2 the
    // displacement is 8, 9, 10 and the twist is 11, so {8, 9, 10, 11} passes if the last value is
    // zero. Entries of values are read by the same index, which relies on AddDofs having compared
    // the two sizes.
    size_t i = 0;
    while (i < dofs.size()) {
        if (dofs[i] % 4 == 3) {
            if (values[i] != 0.0f) {
                TARVO_SET_ERROR(error, "Twist degrees of freedom on rod actors may only be constrained to zero by "
                                       "boundary conditions");
                return;
            }
            i += 1;
            continue;
        }
        // The length test stands before the two look-ahead reads, so a list that ends inside a
        // triple, such as {8, 9}, is refused without reading past its end.
        if (dofs[i] % 4 != 0 || i + 2 >= dofs.size() || dofs[i + 1] != dofs[i] + 1 || dofs[i + 2] != dofs[i] + 2) {
            TARVO_SET_ERROR(error, "Displacement boundary conditions on rod actor nodes must specify all "
                                   "displacement components of constrained node in order");
            return;
        }
        i += 3;
    }
}

// An articulated actor's DOF conditions as pose conditions: the joints' rotation vectors become
// quaternions, each flagged quaternion entry takes its rotation's value. A joint with two or more
// rotational DOFs must have all of them prescribed or none.
void FormArticulatedPoseConditions(const Registry& registry, entt::entity actor, const CArticulatedBodyShape& body,
                                   const CActorDofInfo& info, Span<const int> dofs, Span<const float> values,
                                   PoseConditions& pose, Error& error) {
    const ArticulatedBodyShape::Tables& tables = body.shape->GetTables();
    const auto& poseInfos = registry.get<CArticulatedJointPoseInfo>(actor).value;
    // The joint tables and the pose infos are separate arrays, so the count is cut to the shorter
    // one before the spans are built over them.
    const size_t joints = std::min(tables.jointTypes.size(), poseInfos.size());
    const Span<const ArticulatedJointType> types(tables.jointTypes.data(), joints);
    const Span<const ArticulatedDofInfo> dofInfos(tables.jointDofInfos.data(), std::min(joints, tables.jointDofInfos.size()));
    const Span<const ArticulatedPoseInfo> poses(poseInfos.data(), joints);
    std::vector<float> dense(size_t(std::max(info.dofsSize, 0)), 0.0f);
    // A plain bool array is used because std::vector<bool> packs its bits and cannot back a
    // Span<const bool>. The trailing () sets each flag to false, and the extra element keeps the
    // allocation non-empty when there are no DOFs.
    std::unique_ptr<bool[]> flagged(new bool[dense.size() + 1]());
    for (size_t i = 0; i < dofs.size(); ++i) {
        dense[size_t(dofs[i])] = values[i];
        flagged[size_t(dofs[i])] = true;
    }
    for (const ArticulatedDofInfo& joint : dofInfos) {
        // A joint with fewer than two rotational DOFs cannot be partly prescribed, so there is
        // nothing to check.
        if (joint.angularSize < 2) {
            continue;
        }
        // A joint's rotational DOFs follow its linear ones. With offset 6, linearSize 3 and
        // angularSize 3 they are 9, 10 and 11, and the number of flags set among them must be 0 or
        // 3.
        const int32_t first = joint.offset + joint.linearSize;
        int32_t set = 0;
        for (int32_t k = 0; k < joint.angularSize; ++k) {
            set += flagged[size_t(first + k)] ? 1 : 0;
        }
        if (set != 0 && set != joint.angularSize) {
            TARVO_SET_ERROR(error, "Rotation BCs must be all or none.");
        }
    }
    // Conversion must wait for this check: a partly prescribed rotation would otherwise be
    // completed with the zeros in dense and yield a quaternion nobody asked for.
    if (!error.IsOK()) {
        return;
    }
    std::vector<float> poseValues(size_t(std::max(info.poseSize, 0)), 0.0f);
    std::unique_ptr<bool[]> poseFlags(new bool[poseValues.size() + 1]());
    // The whole dense vector is converted, including DOFs that were not prescribed and stand at
    // zero. The flags converted next decide which results count, and the loop below drops the
    // rest.
    articulated::ConvertDofsToPose(types, dofInfos, poses, articulated::ConstPoseVector(dense.data(), int32_t(dense.size())),
                                   articulated::PoseVector(poseValues.data(), int32_t(poseValues.size())));
    articulated::ConvertDofFlagsToPoseFlags(types, dofInfos, poses, Span<const bool>(flagged.get(), dense.size()),
                                            Span<bool>(poseFlags.get(), poseValues.size()));
    for (size_t k = 0; k < poseValues.size(); ++k) {
        if (poseFlags[k]) {
            pose.indices.push_back(int(k));
            pose.values.push_back(poseValues[k]);
        }
    }
}

// Rigid and articulated actors: sorted indices, whole rotations, and the pose conditions.
void FormPoseConditions(const Registry& registry, entt::entity actor, const CActorDofInfo& info, Span<const int> dofs,
                        Span<const float> values, PoseConditions& pose, Error& error) {
    // The comparison is strict, so {0, 1, 1} is refused as well as {1, 0}. Each DOF therefore
    // occurs at most once per call, and the dense arrays filled later never overwrite one value
    // with another.
    for (size_t i = 1; i < dofs.size(); ++i) {
        if (dofs[i] <= dofs[i - 1]) {
            TARVO_SET_ERROR(error, "Indices must be sorted");
        }
    }
    if (!error.IsOK()) {
        return;
    }
    // With equal sizes each DOF index is taken as the pose index of the same number, and no
    // conversion is needed.
    if (info.dofsSize == info.poseSize) {
        pose.indices.assign(dofs.begin(), dofs.end());
        pose.values.assign(values.begin(), values.end());
        return;
    }
    // An actor that has an articulated shape but also carries TagRigidActor is left to the rigid
    // path below.
    if (const auto* body = registry.try_get<CArticulatedBodyShape>(actor);
        body != nullptr && !registry.all_of<TagRigidActor>(actor)) {
        FormArticulatedPoseConditions(registry, actor, *body, info, dofs, values, pose, error);
        return;
    }
    if (!registry.all_of<TagRigidActor>(actor) || info.dofsSize != kRigidDofs || info.poseSize != kRigidPoseSize) {
        TARVO_SET_ERROR(error, "This type of actor does not support boundary conditions.");
        return;
    }
    // Indexing these fixed arrays by DOF is in bounds because AddDofs has limited the indices to 0
    // up to dofsSize - 1, and dofsSize was just checked to be 6.
    float dense[kRigidDofs] = {};
    bool flagged[kRigidDofs] = {};
    for (size_t i = 0; i < dofs.size(); ++i) {
        dense[dofs[i]] = values[i];
        flagged[dofs[i]] = true;
    }
    // The quaternion mixes all three rotation components, so a single one cannot be pinned by
    // itself. {3, 4, 5} or none of them passes; {3, 4} is refused.
    if (!(flagged[3] == flagged[4] && flagged[4] == flagged[5])) {
        TARVO_SET_ERROR(error, "Rotation BCs must be all or none.");
        return;
    }
    for (int k = 0; k < 3; ++k) {
        if (flagged[k]) {
            pose.indices.push_back(k);
            pose.values.push_back(dense[k]);
        }
    }
    // The three rotation flags are equal here, so testing the first covers them all. Prescribing
    // DOFs 0, 3, 4, 5 gives pose indices 0, 3, 4, 5, 6: three rotation values have become four.
    if (flagged[3]) {
        const NdArray<float, 4> q = BoundaryConditionRotationToQuaternion({dense[3], dense[4], dense[5]});
        for (int k = 0; k < 4; ++k) {
            pose.indices.push_back(3 + k);
            pose.values.push_back(q[k]);
        }
    }
}

// Appends the positions of the stored entries of column r, for every new DOF r, to
// matrixEntryIndices: for each entry (r, c) of row r the position of (c, r) in row c.
void AppendColumnEntries(const OwningGraph& pattern, Span<const int> dofs, DynamicArray<int32_t>& out) {
    const auto& offsets = pattern.offsets;
    const auto& targets = pattern.targets;
    const int rows = offsets.size() > 0 ? static_cast<int>(offsets.size()) - 1 : 0;
    // Remembered as an index, not a pointer, because push_back may move the buffer.
    const size_t start = out.size();
    for (int r : dofs) {
        if (r >= rows) {
            continue;
        }
        // With offsets {0, 2, 4}, targets {0, 1, 0, 1} and r = 1, row 1 names columns 0 and 1.
        // Column 1 is found at position 1 in row 0 and at position 3 in row 1, so 1 and 3 are
        // appended. Only rows named by row r are searched, so the method relies on a symmetric
        // pattern: an entry (c, r) without a stored (r, c) is not found.
        for (int k = offsets[r]; k < offsets[r + 1]; ++k) {
            const int c = targets[k];
            if (c < 0 || c >= rows) {
                continue;
            }
            for (int m = offsets[c]; m < offsets[c + 1]; ++m) {
                if (targets[m] == r) {
                    out.push_back(m);
                    break;
                }
            }
        }
    }
    // Only the newly added tail is sorted. Sorting the whole array would move entries across the
    // spans that persistentRanges describes.
    ParallelSort(out.data() + start, out.data() + out.size(), std::less<int>(), ParallelSortDepthForThisThread());
}

void Store(Registry& registry, entt::entity actor, int numDofs, Span<const int> dofs, Span<const float> values,
           const PoseConditions& pose, bool persistent) {
    CDofPositionsBC& bc = registry.get_or_emplace<CDofPositionsBC>(actor);
    DofPositionsBcRange range;
    // The starts must be taken before the inserts below, while the sizes still equal the position
    // of the first new entry.
    range.dofStart = static_cast<int32_t>(bc.dofIndices.size());
    range.poseStart = static_cast<int32_t>(bc.poseIndices.size());
    range.matrixEntryStart = static_cast<int32_t>(bc.matrixEntryIndices.size());
    bc.poseIndices.insert(bc.poseIndices.end(), pose.indices.begin(), pose.indices.end());
    bc.dofIndices.insert(bc.dofIndices.end(), dofs.begin(), dofs.end());
    bc.poseValues.insert(bc.poseValues.end(), pose.values.begin(), pose.values.end());
    bc.dofValues.insert(bc.dofValues.end(), values.begin(), values.end());
    // An actor without a sparsity pattern gets no matrix entries, and its range then has a
    // matrixEntryCount of zero.
    if (const auto* pattern = registry.try_get<CFullSparsityPattern>(actor)) {
        AppendColumnEntries(pattern->value, dofs, bc.matrixEntryIndices);
    }
    // Conditions that are not persistent leave no range behind, which is how Clear recognises them
    // as removable.
    if (persistent) {
        range.dofCount = static_cast<int32_t>(dofs.size());
        range.poseCount = static_cast<int32_t>(pose.indices.size());
        range.matrixEntryCount = static_cast<int32_t>(bc.matrixEntryIndices.size()) - range.matrixEntryStart;
        bc.persistentRanges.push_back(range);
    }
    // This only warns; the conditions are already stored. With 12 DOFs, calls adding 9 and then 6
    // make 15, so some DOF must be repeated. Repeats that keep the total at 12 or below are not
    // noticed.
    if (static_cast<int64_t>(bc.dofIndices.size()) > numDofs) {
        TARVO_LOG_WARNING("Boundary condition count exceeds the actor's degree-of-freedom count, indicating at least "
                          "one DoF has duplicate boundary conditions. Duplicates increase the per-step cost. Consider "
                          "calling ClearBoundaryConditions before re-adding.\n");
    }
}

// Rebuilds one list from the spans of the given ranges, in range order. The member pointers choose
// which start and count pair applies, so one function serves the DOF, pose and matrix lists. The
// starts must still refer to the old layout of values.
template <typename Vector> void KeepRanges(Vector& values, const DynamicArray<DofPositionsBcRange>& ranges,
                                           int32_t DofPositionsBcRange::*start, int32_t DofPositionsBcRange::*count) {
    Vector kept;
    for (const DofPositionsBcRange& range : ranges) {
        for (int32_t i = 0; i < range.*count; ++i) {
            kept.push_back(values[static_cast<size_t>(range.*start + i)]);
        }
    }
    values = std::move(kept);
}

} // namespace

// Replaces the earlier contents, so conditions removed from the store do not linger in the target.
// A null positions pointer means no conditions and empties all four lists. The stored dofValues
// are not copied; the values travel as poseValues.
void CopyDirichletConditions(const CDofPositionsBC* positions, CDirichletBC<float>& dirichlet) {
    const auto copy = [](auto& to, const auto& from) {
        to.Resize(0);
        to.Reserve(from.size());
        for (const auto& value : from) {
            to.push_back(value);
        }
    };
    if (positions != nullptr) {
        copy(dirichlet.dofIndices, positions->dofIndices);
        copy(dirichlet.poseIndices, positions->poseIndices);
        copy(dirichlet.poseValues, positions->poseValues);
        copy(dirichlet.colValueIndices, positions->matrixEntryIndices);
    } else {
        dirichlet.dofIndices.Resize(0);
        dirichlet.poseIndices.Resize(0);
        dirichlet.poseValues.Resize(0);
        dirichlet.colValueIndices.Resize(0);
    }
}

// Takes a rotation vector, whose direction is the axis and whose length is the angle in radians,
// and returns the quaternion in the order x, y, z, w. For (0, 0, pi/2) the scale is 0.7071 /
// 1.5708 = 0.4502, which gives (0, 0, 0.7071, 0.7071).
NdArray<float, 4> BoundaryConditionRotationToQuaternion(const NdArray<float, 3>& rotationVector) {
    const double x = rotationVector[0];
    const double y = rotationVector[1];
    const double z = rotationVector[2];
    const double angle = std::sqrt(x * x + y * y + z * z);
    // Near zero the division by the angle would break down, at zero as 0 / 0. There sin(angle / 2)
    // / angle tends to 1/2 and the cosine to 1, which the return below uses directly.
    if (angle > 1e-9) {
        const double scale = std::sin(angle / 2.0) / angle;
        return {static_cast<float>(x * scale), static_cast<float>(y * scale), static_cast<float>(z * scale),
                static_cast<float>(std::cos(angle / 2.0))};
    }
    return {static_cast<float>(x / 2.0), static_cast<float>(y / 2.0), static_cast<float>(z / 2.0), 1.0f};
}

namespace boundary_conditions {

// All or nothing: Store is reached only after each check has passed, so a refused call leaves the
// stored conditions as they were.
void AddDofs(Registry& registry, entt::entity actor, Span<const int> dofs, Span<const float> values, bool persistent,
             Error& error) {
    if (!CheckNotNested(registry, actor, error)) {
        return;
    }
    const auto* info = registry.try_get<CActorDofInfo>(actor);
    if (info == nullptr) {
        TARVO_SET_ERROR(error, "CActorDofInfo component not found");
    }
    if (registry.all_of<TagRomActor>(actor)) {
        TARVO_SET_ERROR(error, "ROM actors do not yet support boundary conditions yet.");
    }
    if (!registry.all_of<CDirichletBC<float>>(actor)) {
        TARVO_SET_ERROR(error, "This type of actor does not support boundary conditions.");
    }
    if (registry.ctx().contains<TagDifferentiableScene>()) {
        TARVO_SET_ERROR(error, "Dirichlet boundary conditions are not supported in differentiable scenes.");
    }
    if (dofs.size() != values.size()) {
        TARVO_SET_ERROR(error, "Array size mismatch");
    }
    // Must come before info is dereferenced, since a missing component has only been recorded as
    // an error so far.
    if (!error.IsOK()) {
        return;
    }
    const int numDofs = info->dofsSize;
    // The later steps index arrays by DOF without a bounds test of their own, so the range check
    // has to run before them.
    for (int dof : dofs) {
        if (dof < 0 || dof >= numDofs) {
            TARVO_SET_ERROR(error, "Dof index out-of-range");
            return;
        }
    }
    PoseConditions pose;
    // The soft, shell and rod checks only validate and leave pose empty, to be filled further
    // down. FormPoseConditions validates and fills it in one go.
    if (IsSoftOrShell(registry, actor)) {
        CheckNodeTriples(dofs, error);
    } else if (registry.all_of<TagRodActor>(actor)) {
        CheckRodEntries(dofs, values, error);
    } else {
        FormPoseConditions(registry, actor, *info, dofs, values, pose, error);
    }
    if (!error.IsOK()) {
        return;
    }
    if (IsSoftOrShell(registry, actor) || registry.all_of<TagRodActor>(actor)) {
        // Their DOFs are their pose coordinates.
        pose.indices.assign(dofs.begin(), dofs.end());
        pose.values.assign(values.begin(), values.end());
    }
    Store(registry, actor, numDofs, dofs, values, pose, persistent);
}

// Expects three floats per node, in the order of nodes. The length is not checked here; AddDofs
// compares it with the expanded DOF list and refuses a mismatch.
void AddNodes(Registry& registry, entt::entity actor, Span<const int> nodes, Span<const float> positions,
              bool persistent, Error& error) {
    if (!CheckNotNested(registry, actor, error)) {
        return;
    }
    if (!IsSoftOrShell(registry, actor)) {
        TARVO_SET_ERROR(error, "This function is only supported by soft and shell actors. For other types of actors, "
                               "use AddBoundaryConditionDofsWorld.");
        return;
    }
    std::vector<int> dofs;
    dofs.reserve(nodes.size() * 3);
    for (int node : nodes) {
        for (int k = 0; k < 3; ++k) {
            // A node beyond the index range becomes an index the DOF check refuses.
            const int64_t dof = 3 * static_cast<int64_t>(node) + k;
            dofs.push_back(dof <= std::numeric_limits<int>::max() ? static_cast<int>(dof) : -1);
        }
    }
    AddDofs(registry, actor, Span<const int>(dofs.data(), dofs.size()), positions, persistent, error);
}

// Pins the nodes listed in the shape's attachments at the mesh coordinates carried through the
// actor's root transform, not at any deformed position the nodes may have.
void AddShapeNodes(Registry& registry, entt::entity actor, bool persistent, Error& error) {
    if (!CheckNotNested(registry, actor, error)) {
        return;
    }
    if (!IsSoftOrShell(registry, actor)) {
        TARVO_SET_ERROR(error, "This function is only supported by soft and shell actors.");
        return;
    }
    const auto* shapeComponent = registry.try_get<CShape>(actor);
    if (shapeComponent == nullptr) {
        TARVO_SET_ERROR(error, "CShape component not found");
        return;
    }
    const Shape* shape = shapeComponent->shape.get();
    const SimplicialMesh* mesh = nullptr;
    const MeshShapeAttachments* attachments = nullptr;
    if (const auto* tet = dynamic_cast<const TetrahedralMeshShape*>(shape)) {
        mesh = tet->GetMesh().get();
        attachments = &tet->GetAttachments();
    } else if (const auto* tri = dynamic_cast<const TriangularMeshShape*>(shape)) {
        mesh = tri->GetMesh().get();
        attachments = &tri->GetAttachments();
    }
    // Covers both a shape of another type and a mesh shape that holds no mesh. Past this point
    // attachments is set as well, because it is assigned together with mesh.
    if (mesh == nullptr) {
        TARVO_SET_ERROR(error, "This function requires a tetrahedral or triangular mesh.");
        return;
    }
    // Having no nodes to constrain is not an error; the call succeeds and stores nothing.
    if (attachments->constrainedNodes == nullptr || attachments->constrainedNodes->empty()) {
        return;
    }
    const auto* root = registry.try_get<CRootTransform>(actor);
    const TransformRT worldFromLocal = root != nullptr ? root->worldFromLocal : TransformRT{};
    const Span<const NdArray<float, 3>> rest = mesh->GetCoordinates();
    const DynamicArray<int32_t>& listed = *attachments->constrainedNodes;
    std::vector<float> positions;
    positions.reserve(listed.size() * 3);
    for (int32_t node : listed) {
        // A node the mesh does not have keeps a zero position; the DOF check refuses its index.
        const bool exists = node >= 0 && static_cast<size_t>(node) < rest.size();
        const NdArray<float, 3> p = exists ? worldFromLocal.TransformPoint(rest[node]) : NdArray<float, 3>{};
        positions.insert(positions.end(), p.begin(), p.end());
    }
    AddNodes(registry, actor, Span<const int>(listed.data(), listed.size()),
             Span<const float>(positions.data(), positions.size()), persistent, error);
}

// Unlike CopyDirichletConditions, this takes over the index lists only and leaves the stored
// target values behind.
void CopyIndicesToDirichlet(const CDofPositionsBC& stored, CDirichletBC<float>& dirichlet) {
    dirichlet.dofIndices.Clear();
    dirichlet.poseIndices.Clear();
    dirichlet.colValueIndices.Clear();
    for (const int32_t index : stored.dofIndices) {
        dirichlet.dofIndices.push_back(index);
    }
    for (const int32_t index : stored.poseIndices) {
        dirichlet.poseIndices.push_back(index);
    }
    for (const int32_t index : stored.matrixEntryIndices) {
        dirichlet.colValueIndices.push_back(index);
    }
    dirichlet.poseValues.Clear();
    // One zero per pose index keeps poseValues the same length as poseIndices.
    dirichlet.poseValues.Resize(stored.poseIndices.size(), 0.0f);
}

// Drops the conditions added without the persistent flag and keeps the others, closing the gaps
// between them.
void Clear(Registry& registry, entt::entity actor) {
    auto* bc = registry.try_get<CDofPositionsBC>(actor);
    if (bc == nullptr) {
        return;
    }
    if (bc->persistentRanges.empty()) {
        bc->dofIndices.clear();
        bc->poseIndices.clear();
        bc->dofValues.clear();
        bc->poseValues.clear();
        bc->matrixEntryIndices.clear();
        return;
    }
    size_t dofCount = 0;
    size_t poseCount = 0;
    size_t matrixEntryCount = 0;
    for (const DofPositionsBcRange& range : bc->persistentRanges) {
        dofCount += static_cast<size_t>(range.dofCount);
        poseCount += static_cast<size_t>(range.poseCount);
        matrixEntryCount += static_cast<size_t>(range.matrixEntryCount);
    }
    // The ranges never overlap, because each describes entries appended by its own Store call. If
    // their counts add up to the list sizes, nothing else is stored, and the starts are already
    // right.
    if (dofCount == bc->dofIndices.size() && poseCount == bc->poseIndices.size() &&
        matrixEntryCount == bc->matrixEntryIndices.size()) {
        return;
    }
    using Range = DofPositionsBcRange;
    // All five lists must be compacted before the loop below rewrites the starts, since KeepRanges
    // reads the old ones.
    KeepRanges(bc->dofIndices, bc->persistentRanges, &Range::dofStart, &Range::dofCount);
    KeepRanges(bc->dofValues, bc->persistentRanges, &Range::dofStart, &Range::dofCount);
    KeepRanges(bc->poseIndices, bc->persistentRanges, &Range::poseStart, &Range::poseCount);
    KeepRanges(bc->poseValues, bc->persistentRanges, &Range::poseStart, &Range::poseCount);
    KeepRanges(bc->matrixEntryIndices, bc->persistentRanges, &Range::matrixEntryStart, &Range::matrixEntryCount);
    int32_t dofStart = 0;
    int32_t poseStart = 0;
    int32_t matrixEntryStart = 0;
    // Say a persistent block of 6 DOFs at 0 was followed by 3 temporary ones and a persistent
    // block of 6 at 9. After compaction the second block lies at 6, so the starts become the
    // running sums 0 and 6.
    for (DofPositionsBcRange& range : bc->persistentRanges) {
        range.dofStart = dofStart;
        range.poseStart = poseStart;
        range.matrixEntryStart = matrixEntryStart;
        dofStart += range.dofCount;
        poseStart += range.poseCount;
        matrixEntryStart += range.matrixEntryCount;
    }
}

} // namespace boundary_conditions

} // namespace tarvo
