#pragma once

#include "meshing/processing_modifiers/processing_modifier.h"

namespace ordwin::studio {

// "Source from Render Model": the surface of a render-model file (.glb, .gltf, .obj, .stl, .dae),
// the viewer's ("From Model Viewer") or the modifier's own ("From File").
ModifierEntry MakeRenderModelSourceEntry();

} // namespace ordwin::studio
