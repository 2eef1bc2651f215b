#pragma once

#include "meshing/processing_modifiers/processing_modifier.h"

namespace ordwin::studio {

// "Apply SRT Transformation": one method, "SRT Transform", that scales the mesh per axis, then
// rotates it, then moves it, all in the axes the viewport shows (z up), whatever the processing
// mesh's own. The triangles are kept as they are, so a mirroring scale turns their winding inside
// out.
ModifierEntry MakeTransformEntry();

} // namespace ordwin::studio
