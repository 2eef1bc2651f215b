#pragma once

#include "meshing/processing_modifiers/processing_modifier.h"

namespace ordwin::studio {

// "Source from CAD Model": a STEP file meshed by the mesh helper with the modifier's STEP options
// (the helper answers in metres; deflections and edge lengths are entered in millimetres), or an
// STL file read directly. "From Model Viewer" takes the viewer's CAD file and places the mesh with
// the viewer's CAD transform, as the viewer shows it; "From File" takes its own file unplaced.
ModifierEntry MakeCadModelSourceEntry();

} // namespace ordwin::studio
