#pragma once

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_physics/tarvo_shell_params.h"

// The shell module: thin triangle-mesh actors with three displacement dofs per vertex, whose
// membrane and bending energies are evaluated per triangle over a six-node stencil (the triangle
// and the vertices across its edges). Here: the shell's material component, its stencil element
// kind, the material check and the actor mass; creation is tarvo_shell_init.
namespace tarvo {

// A shell actor's material, the seven fields of experimental::ShellMaterialParams.
struct CShellMaterialParams : experimental::ShellMaterialParams {};

namespace fem {
// The element kind of a shell's body assembly: six stencil nodes of three dofs, a missing
// neighbour repeating the triangle's first vertex in stored rows.
struct ShellStencilElement {
    static constexpr int kNumNodes = 6;
};
} // namespace fem

namespace shell {

// The shell module's registration step: the shell components belong to the modules that own
// them (the material to the engine's common registration), so there is nothing to register.
void InitializeOnce(entt::basic_registry<entt::entity>& registry);

// Every check runs; the first failing one's message is kept: all seven fields finite, membraneMu
// > 0, membraneLambda > -membraneMu, bendingBeta > 0, bendingAlpha > -bendingBeta / 2, density > 0,
// non-negative damping coefficients. NaN fails every comparison.
void ValidateShellMaterialParams(const experimental::ShellMaterialParams& params, Error& error);

// Density times the total rest area of the actor's triangle mesh; the actor must be a shell
// (asserted). It does not change as the shell deforms.
float GetActorMass(const entt::basic_registry<entt::entity>& registry, entt::entity actor);

} // namespace shell
} // namespace tarvo
