#pragma once

#include "meshing/processing_modifiers/processing_modifier.h"

namespace ordwin::studio {

// "Source from Tarvo Model": the surface of an engine model file, the viewer's ("From Model
// Viewer") or the modifier's own ("From File").
ModifierEntry MakeTarvoModelSourceEntry();

} // namespace ordwin::studio
