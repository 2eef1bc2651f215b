/*
 * Differentiates one implicit step island by island and scatters the results into scene-wide
 * matrices. StepJacobianSolve linearises the residual at the end state, factorises its derivative
 * once per island and reuses that factorisation for the start-state block and for each member's
 * derived-state block. The latter stay behind in the members'
 * CForwardPropContainerDerivedStateJac, the state shared between the two passes.
 * StepJacobianShiftAndProject then reads them with the registry on the start state and carries
 * each row back through the rigid-body gradient functions, so it depends on the first pass having
 * run for the same step.
 */
#include "differentiable/tarvo_step_jacobian.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "tarvo_core/solvers/snle_problem.h"
#include "tarvo_core/utils/debug_inl.h"

#include "differentiable/tarvo_back_propagation.h"
#include "system/tarvo_differentiable.h"
#include "step/tarvo_island.h"
#include "step/tarvo_island_assembly.h"
#include "step/tarvo_island_solution.h"
#include "system/tarvo_simulation.h"
#include "system/tarvo_snle.h"

namespace tarvo {

namespace {

using Registry = entt::basic_registry<entt::entity>;
using Dense = Matrix<float, -1, -1>;

// A member's place in the island's matrices and in the scene's, or nothing for entities that
// own no scene rows (or whose block would leave either matrix).
struct Placement {
    // With island 6, scene 18 and dofs 6, the member covers rows and columns 6 to 11 of the island
    // matrix and 18 to 23 of the scene matrix.
    int32_t island = 0;
    int32_t scene = 0;
    int32_t dofs = 0;
};

// Note that out is filled before the range test, so its contents mean something only when the
// result is true.
bool PlacementOf(const Registry& registry, entt::entity e, int32_t islandDofs, int32_t sceneDofs, Placement& out) {
    const auto* offset = registry.try_get<CDofOffset>(e);
    const auto* info = registry.try_get<CActorDofInfo>(e);
    const auto* scene = registry.try_get<CSceneStateOffset>(e);
    if (offset == nullptr || info == nullptr || scene == nullptr) {
        return false;
    }
    out = {offset->dofsOffset, scene->value, info->dofsSize};
    return out.island >= 0 && out.scene >= 0 && out.island + out.dofs <= islandDofs &&
           out.scene + out.dofs <= sceneDofs;
}

std::vector<Placement> Placements(const Registry& registry, Span<const entt::entity> members, int32_t islandDofs,
                                  int32_t sceneDofs) {
    std::vector<Placement> placements;
    for (const entt::entity e : members) {
        Placement p;
        if (PlacementOf(registry, e, islandDofs, sceneDofs, p)) {
            placements.push_back(p);
        }
    }
    return placements;
}

// island(a rows, b columns) -> scene, or back with `toIsland`; blocks are copied, never added.
void CopyBlocks(const std::vector<Placement>& placements, Dense& island, JacobianView scene, bool toIsland) {
    // Visiting every ordered pair, a member with itself included, also carries the off-diagonal
    // blocks through which members of one island influence each other.
    for (const Placement& a : placements) {
        for (const Placement& b : placements) {
            for (int32_t j = 0; j < b.dofs; ++j) {
                for (int32_t i = 0; i < a.dofs; ++i) {
                    float& s = scene(a.scene + i, b.scene + j);
                    float& d = island(a.island + i, b.island + j);
                    if (toIsland) {
                        d = s;
                    } else {
                        s = d;
                    }
                }
            }
        }
    }
}

void SetZero(JacobianView m) {
    // Treats the view as one contiguous run. The cast widens the product to 64 bits: 50,000 x
    // 50,000 is 2.5 billion, beyond a 32-bit int.
    std::fill(m.Data(), m.Data() + int64_t(m.Rows()) * m.Cols(), 0.0f);
}

// The exact derivative: neither projected nor fitted.
AssemblyParams DerivativeRequest(GradTarget target) {
    AssemblyParams request;
    request.assembleObjective = false;
    request.assembleResidual = false;
    request.assembleDResidual = true;
    request.projectPsd = false;
    request.saturationHessian = SaturationHessianParams{false, false, false};
    request.gradTarget = target;
    return request;
}

// The stored function keeps a reference to the registry, so the registry must outlive the
// problem's use. Callers copy or consume one target's result before asking for the next.
void Assemble(Registry& registry, entt::entity island, SnleProblem<float>& problem, GradTarget target) {
    problem.SetAssemblyFunction([&registry, island](SnleProblem<float>& p, const AssemblyParams& request) {
        solver::AssembleIslandPipeline(registry, island, request, p);
    });
    // The solution stays the same between calls and only the gradient target changes, so results
    // cached for the previous target must be dropped explicitly.
    problem.InvalidateCachedData();
    problem.UpdateObjResDRes(DerivativeRequest(target));
}

// An empty entity list is what StepJacobianShiftAndProject takes as "nothing here"; the matrix
// itself is left alone, so test the list and not the matrix size.
void ClearContainers(Registry& registry, Span<const entt::entity> members) {
    for (const entt::entity e : members) {
        if (auto* container = registry.try_get<CForwardPropContainerDerivedStateJac>(e)) {
            container->entities.clear();
            container->islandDofs = 0;
        }
    }
}

// One island's share of StepJacobianSolve; false when its A is singular.
bool StepJacobianSolveIsland(Registry& registry, entt::entity island, const CIslandMembers& members,
                             const CIslandDescendants& descendants, JacobianView J1) {
    const Span<const entt::entity> memberList(members.actors.data(), members.actors.size());
    // Containers of an earlier call must not be read as this island's.
    ClearContainers(registry, memberList);
    differentiable::PrepareIslandForDerivatives(registry, island, descendants);
    TARVO_ASSERT_MSG(!descendants.actors.empty(), "Empty islands should have been pruned");
    // Where the assertion does not stop execution, an empty island counts as solved, with its
    // containers already cleared.
    if (descendants.actors.empty()) {
        return true;
    }
    const CIslandDofInfo& dofInfo = registry.get<CIslandDofInfo>(island);
    const int32_t n = dofInfo.dofsSize;
    SnleProblem<float> problem(n, dofInfo.solutionSize, SnleProblemFunctions<float>{});
    {
        // The solution the descendants hold now is the point at which all three derivatives below
        // are taken. Zeroing first gives a defined value to any entry that is not filled.
        Matrix<float, -1, 1> solution(dofInfo.solutionSize);
        if (dofInfo.solutionSize > 0) {
            solution.SetZero();
        }
        solver::GetSolutions(solution.View(), registry, Span<const entt::entity>(descendants.actors), 0);
        problem.SetSolution(solution.ConstView(), false);
    }

    // The residual stays zero along the step, so A d(end) + B d(start) = 0 and d(end)/d(start) =
    // -A^-1 B. This first assembly gives A.
    Assemble(registry, island, problem, GradTarget::CurrentState);
    IslandLu lu;
    lu.Compute(differentiable::DensifyDResidual(problem.GetDResidual(), n));
    if (!lu.Succeeded()) {
        return false;
    }

    Assemble(registry, island, problem, GradTarget::PreviousState);
    Dense X = differentiable::DensifyDResidual(problem.GetDResidual(), n);
    // Negating the right-hand side first lets the in-place solve deliver the final sign. In one
    // dimension, A = 4 and B = -2 give X = 2 before the solve and 0.5 after it.
    std::transform(X.Data(), X.Data() + int64_t(n) * n, X.Data(), [](float v) { return -v; });
    if (!lu.SolveColumns(X.View())) {
        return false;
    }
    CopyBlocks(Placements(registry, memberList, n, int32_t(J1.Rows())), X, J1, false);

    // Fills every member's block with its derivative with respect to its derived state.
    Assemble(registry, island, problem, GradTarget::DerivedState);
    for (const entt::entity e : memberList) {
        const auto* snle = registry.try_get<CActorSnle>(e);
        const auto* offset = registry.try_get<CDofOffset>(e);
        const auto* info = registry.try_get<CActorDerivedStateInfo>(e);
        auto* container = registry.try_get<CForwardPropContainerDerivedStateJac>(e);
        // A member lacking any of the four parts is skipped without failing the island; the solve
        // runs only once all the pointers are known to be non-null.
        if (snle != nullptr && offset != nullptr && info != nullptr && container != nullptr &&
            !ComputeDqDDerivedState(n, lu, memberList, *snle, *offset, *info, *container)) {
            return false;
        }
    }
    return true;
}

// The leading rows x cols of a derivative block as a dense matrix.
Dense LeadingBlock(const DResidualMatrix& matrix, int32_t size) {
    return differentiable::DensifyDResidual(MakeDResidualView(matrix), size);
}

} // namespace

bool StepJacobianSolve(Registry& registry, JacobianView J1) {
    SetZero(J1);
    // Listed first: an island's pre-step may touch the island pools.
    std::vector<entt::entity> islands;
    for (const entt::entity island : registry.view<CIslandMembers, CIslandDescendants>()) {
        islands.push_back(island);
    }
    bool solved = true;
    for (const entt::entity island : islands) {
        // Tested again because preparing an earlier island may have changed what this entity holds
        // since the list was made.
        if (registry.all_of<CIslandMembers, CIslandDescendants>(island)) {
            // The call stands left of the && so that it runs even after an earlier failure;
            // swapped, one singular island would leave all later ones unsolved.
            solved = StepJacobianSolveIsland(registry, island, registry.get<CIslandMembers>(island),
                                             registry.get<CIslandDescendants>(island), J1) &&
                     solved;
        }
    }
    return solved;
}

// Reads the block that the last assembly left in the actor, so that assembly must have been the
// DerivedState one. Every container gets the whole member list, which lets the second pass rebuild
// the island from whichever container it meets first.
void ComputeHqx(int32_t islandDofs, Span<const entt::entity> members, const CActorSnle& snle, const CDofOffset& offset,
                const CActorDerivedStateInfo& info, CForwardPropContainerDerivedStateJac& out) {
    out.entities.assign(members.begin(), members.end());
    out.islandDofs = islandDofs;
    const int32_t f = info.value;
    // Storage is reused when the element count matches, as from 12 x 6 to 6 x 12 (72 both times);
    // old values may survive that, hence the zeroing below.
    if (int64_t(out.value.Rows()) * out.value.Cols() != int64_t(islandDofs) * f) {
        out.value = Dense(islandDofs, f);
    } else {
        out.value.Resize(islandDofs, f);
    }
    if (islandDofs * f > 0) {
        out.value.SetZero();
    }
    const DResidualMatrix& block = snle.UseReduced() ? snle.reducedDResidual : snle.fullDResidual;
    const Dense h = LeadingBlock(block, f);
    for (int32_t c = 0; c < f; ++c) {
        // With offset 6, f = 6 and 12 island DOFs, block rows 0 to 5 land in rows 6 to 11; rows
        // past the island's end are dropped.
        for (int32_t r = 0; r < f && offset.dofsOffset + r < islandDofs; ++r) {
            out.value(offset.dofsOffset + r, c) = h(r, c);
        }
    }
}

// H is nonzero only at the member's own rows, but the solve spreads it over the island, since one
// body's derived state can move every body coupled to it. The same matrix serves as right-hand
// side and result.
bool ComputeDqDDerivedState(int32_t islandDofs, const IslandLu& lu, Span<const entt::entity> members,
                            const CActorSnle& snle, const CDofOffset& offset, const CActorDerivedStateInfo& info,
                            CForwardPropContainerDerivedStateJac& out) {
    ComputeHqx(islandDofs, members, snle, offset, info, out);
    float* y = out.value.Data();
    std::transform(y, y + int64_t(out.value.Rows()) * out.value.Cols(), y, [](float v) { return -v; });
    return lu.SolveColumns(out.value.View());
}

// Applies the chain rule one row at a time: a row of Y is the gradient of one end DOF with respect
// to a member's derived state. Run it once per solve, because a second run would add the
// derived-state paths to J1 again.
void StepJacobianShiftAndProject(Registry& registry, JacobianView J1, JacobianView J2) {
    SetZero(J2);
    const int32_t sceneDofs = int32_t(J1.Rows());
    std::unordered_set<uint32_t> visited;
    visited.max_load_factor(1.0f);
    auto containers = registry.view<CForwardPropContainerDerivedStateJac>();
    for (const entt::entity holder : containers) {
        const CForwardPropContainerDerivedStateJac& first = containers.get<CForwardPropContainerDerivedStateJac>(holder);
        // Members of an island share one list, so its first entity identifies the island and keeps
        // it from being handled twice. The empty test must precede front().
        if (first.entities.empty() || !visited.insert(uint32_t(first.entities.front())).second) {
            continue;
        }
        const int32_t n = first.islandDofs;
        // Copied: the row updates below write into the members' containers.
        const std::vector<entt::entity> members = first.entities;
        const std::vector<Placement> placements =
            Placements(registry, Span<const entt::entity>(members.data(), members.size()), n, sceneDofs);
        Dense M1(n, n);
        Dense M2(n, n);
        if (n > 0) {
            M2.SetZero();
            M1.SetZero();
        }
        // Starts from the direct term already in J1, because the copy back at the end overwrites
        // the blocks instead of adding to them.
        CopyBlocks(placements, M1, J1, true);
        for (const entt::entity e : members) {
            const auto* offset = registry.try_get<CDofOffset>(e);
            const auto* dofInfo = registry.try_get<CActorDofInfo>(e);
            const auto* info = registry.try_get<CActorDerivedStateInfo>(e);
            const auto* jac = registry.try_get<CForwardPropContainerDerivedStateJac>(e);
            auto* derived = registry.try_get<CDiffContainerDerivedState>(e);
            auto* state = registry.try_get<CDiffContainerState>(e);
            // A skipped member keeps only the direct term in its J1 columns and zeros in its J2
            // columns.
            if (offset == nullptr || dofInfo == nullptr || info == nullptr || jac == nullptr || derived == nullptr ||
                state == nullptr || jac->value.Rows() != n || jac->value.Cols() < info->value) {
                continue;
            }
            const int32_t o = offset->dofsOffset;
            // Clamps to the island's columns: with n = 12, o = 9 and 6 DOFs, m is 3.
            const int32_t m = std::min(dofInfo->dofsSize, n - o);
            const int32_t f = info->value;
            if (derived->value.Rows() != f) {
                derived->value.Resize(f);
            }
            for (int32_t i = 0; i < n; ++i) {
                // The member's gradient containers serve as scratch here, so whatever
                // derived-state gradient they held before is lost.
                for (int32_t k = 0; k < f; ++k) {
                    derived->value[k] = jac->value(i, k);
                }
                // Projecting before the shift gives the start state's share; projecting again
                // after it gives the share of the state one step earlier. The first result is read
                // only after the shift, so the shift must leave CDiffContainerState untouched.
                const bool projects = rigid::TryProjectDerivedStateGradient(registry, e);
                rigid::TryShiftDerivedStateGradient(registry, e);
                if (projects) {
                    for (int32_t k = 0; k < std::min(m, int32_t(state->value.Rows())); ++k) {
                        // Added to the direct term: 0.5 direct and 0.25 through the derived state
                        // make 0.75. M2 has no direct term, so it is assigned.
                        M1(i, o + k) += state->value[k];
                    }
                    rigid::TryProjectDerivedStateGradient(registry, e);
                    for (int32_t k = 0; k < std::min(m, int32_t(state->value.Rows())); ++k) {
                        M2(i, o + k) = state->value[k];
                    }
                }
            }
        }
        CopyBlocks(placements, M1, J1, false);
        CopyBlocks(placements, M2, J2, false);
    }
}

} // namespace tarvo
