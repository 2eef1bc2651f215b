#pragma once

#include <memory>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_physics/tarvo_shell_params.h"

// Shell actors' creation: a fresh entity made into a shell over a triangle-mesh shape.
namespace tarvo {

class TriangularMeshShape;

// Gives the empty entity every component of a shell actor: validates the contact parameters, the
// material and the mesh (every vertex used by a triangle, every rest triangle of positive finite
// area: anything else would give singular rows or non-finite element outputs), then attaches its
// identity, material, meshes, state vectors, the bending stencils with their nodal structure,
// padded dof map, sparsity and system block, the triangle elements, the contact surface with its
// map and structure, bounds, the collider (with Auto or PointCloud, spheres around its vertices or
// triangle quadrature points for others to collide with) and the consistent and lumped masses.
// Failures go to error; the validation failures leave the entity empty, later ones (an unsupported
// collider type, invalid point-cloud parameters) leave what was attached, and the caller destroys
// the entity then.
void InitShellActor(entt::basic_registry<entt::entity>& registry, entt::entity entity,
                    const experimental::ShellActorParams& params, std::shared_ptr<const TriangularMeshShape> shape,
                    Error& error);

} // namespace tarvo
