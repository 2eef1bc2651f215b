#pragma once

#include <memory>
#include <vector>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/geometry/triangular_mesh.h"
#include "tarvo_core/utils/handle.h"

#include "system/tarvo_constraint.h"
#include "articulated/tarvo_pose_controller.h"
#include "contact/tarvo_contact.h"
#include "actor/tarvo_discretization.h"
#include "rod/tarvo_rod.h"

// Components of other modules whose presence decides which queries an entity supports: the
// surface and visual meshes and the far-field marker come from the discretization and contact
// modules, the constraint record from the constraint module, the rod embedding from the rod
// module and the controller's constraints (CControllerConstraints) from the pose controller; only
// their presence, and the controller's constraint handles, are read by the query module.
