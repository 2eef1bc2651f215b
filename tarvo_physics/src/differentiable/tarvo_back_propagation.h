#pragma once

#include "tarvo_core/ecs/component_enums.h"
#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/solvers/island_operators.h"
#include "tarvo_core/solvers/snle_problem.h"

#include "actor/tarvo_common_components.h"
#include "system/tarvo_diff_components.h"

// Back-propagation through one step: on the restored end state of the step, every island solves
// its adjoint system A z = -g (A the derivative of the step's residual with respect to the end
// state, g the loss gradient there) and turns z into gradients with respect to the step's forces,
// its start state, the actors' derived state and the pose targets. Products with derivatives of
// the residual are central finite differences of the island's assembled residual, never matrices.
namespace tarvo {

// Sets up, on the restored step, what the island solve prepares before its Newton iterations,
// for every island (one task each when other workers exist).
void PrepareBackPropagation(entt::basic_registry<entt::entity>& registry);

// Solves every island's adjoint system and writes the force, start-state, derived-state and
// pose-target gradients and each island's CIslandBackPropSolverStats.
void BackPropagationSolve(entt::basic_registry<entt::entity>& registry);

namespace differentiable {

// Whether a product takes its difference with the base step (Plain) or an eighth of it
// (Refined, where the residual curves on the base step's scale; see the product). Decide makes
// the product try the doubled step and settle it; one island's products share the settled form,
// so that its adjoint solve sees one operator and pays for the extra differences only once.
enum class CurvatureMode { Decide, Plain, Refined };

// The derivative of the island's residual with respect to `target`, at the problem's solution,
// applied to v (one entry per island dof), into out (its length decides how many entries). A zero
// v gives zeros without assembling. Where the residual curves on the scale of the step (a resting
// contact's penalty, the more so under a carried load) the central difference takes an eighth of
// the base step; `mode` chooses (null: decide on every call). Deciding, a `tangent` (out's length
// of values: an assembled derivative times v) that the plain difference matches settles it as
// plain without the doubled step's two assemblies. With debugChecks the plain difference is repeated with doubled and
// halved steps, and an island whose three results disagree loses finiteDifferenceStable.
void GetHessianVectorProduct(entt::basic_registry<entt::entity>& registry, entt::entity island, GradTarget target,
                             SnleProblem<float>& problem, ConstDenseVectorViewOf<float> v, DenseVectorViewOf<float> out,
                             CurvatureMode* mode = nullptr, const float* tangent = nullptr);

} // namespace differentiable

namespace rigid {

// The derived-state gradient's part that belongs to the start state: for a rigid body the
// identity (the first entries of the derived container copied into the state container).
void ProjectDerivedStateGradient(entt::get_t<TagRigidActor>, entt::exclude_t<TagArticulatedLinkActor>,
                                 const CDiffContainerDerivedState& derived, CDiffContainerState& state);
// The part that belongs to the state one step earlier, in place: the translation negated, the
// rotation turned from the current into the previous frame and negated.
void ShiftDerivedStateGradient(entt::get_t<TagRigidActor>, entt::exclude_t<TagArticulatedLinkActor>,
                               const CRigidState<TimeStep::Current>& current,
                               const CRigidState<TimeStep::Previous>& previous, CDiffContainerDerivedState& derived);

// The same on an entity that has every component named (and is not a link); returns whether it ran.
bool TryProjectDerivedStateGradient(entt::basic_registry<entt::entity>& registry, entt::entity entity);
bool TryShiftDerivedStateGradient(entt::basic_registry<entt::entity>& registry, entt::entity entity);

} // namespace rigid

struct CIslandDescendants;

namespace differentiable {

// What an island's step sets up before its Newton iterations (pre-step, integrator state, the
// stage pipelines), on the restored step; assemblies of the island's derivatives follow.
void PrepareIslandForDerivatives(entt::basic_registry<entt::entity>& registry, entt::entity island,
                                 const CIslandDescendants& descendants);

// An assembled derivative, whatever form the island produced, as an owning dense n x n matrix
// (cut or zero-padded to n).
Matrix<float, -1, -1> DensifyDResidual(const DResidualView& view, int32_t n);

} // namespace differentiable

} // namespace tarvo
