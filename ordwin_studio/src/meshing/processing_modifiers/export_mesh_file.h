#pragma once

#include "meshing/processing_modifiers/processing_modifier.h"

namespace ordwin::studio {

// "Export Mesh File": writes the stack's mesh as a GLB (in "FUR", with the chosen material colour)
// or an OBJ (back in "FLU"), by the path's extension; no or another extension gets ".glb". While
// "Auto" is on the path follows the source model ("render" folder beside it, ".glb") and is left
// out of the pipeline file.
ModifierEntry MakeExportMeshFileEntry();

} // namespace ordwin::studio
