#pragma once

#include "meshing/processing_modifiers/processing_modifier.h"

namespace ordwin::studio {

// "Wrap Mesh": discards the incoming triangulation and builds a fresh watertight envelope through
// the mesh helper: "Shrink Wrap", "Convex Hull" and "Alpha Wrap".
ModifierEntry MakeWrapMeshEntry();

} // namespace ordwin::studio
