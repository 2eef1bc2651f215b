#pragma once

#include "tarvo_physics/export.h"

namespace tarvo {

// Builds one default instance of each type of the physics description language (the rigid, soft,
// link, articulated and soft-skinned prefab records and the soft-skinned actor parameters) and
// releases it again. Needs no context, allocates nothing, reports nothing and changes nothing;
// callable from any thread.
TARVO_PHYSICS_API void CheckPhysicsDslDefaultValues();

} // namespace tarvo
