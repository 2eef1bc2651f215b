#pragma once

#include <memory>
#include <vector>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/geometry/triangular_mesh.h"
#include "tarvo_core/utils/handle.h"

#include "tarvo_constraint.h"
#include "tarvo_contact.h"
#include "tarvo_discretization.h"
#include "tarvo_rod.h"

// Components of other modules whose presence decides which queries an entity supports. The
// surface and visual meshes and the far-field marker come from the discretization and contact
// modules, the constraint record from the constraint module, the rod embedding from the rod module;
// the rest are declared here with the fields their modules give them until those modules (pose
// control) bring their own definitions; only their presence is read by the query module.
namespace tarvo {

// On an articulated actor exactly while it has a pose controller: the scene constraints the
// controller created, in order.
struct CControllerConstraints {
    std::vector<ConstraintHandle> constraints;
};

} // namespace tarvo
