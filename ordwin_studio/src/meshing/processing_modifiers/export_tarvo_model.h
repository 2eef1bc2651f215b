#pragma once

#include <string>

#include "meshing/processing_modifiers/processing_modifier.h"

namespace ordwin::studio {

// "Export Tarvo Model": bakes a grid SDF from the stack's surface and writes that surface (in the
// engine's "FLU") with the grid as a ".tarvo.h5" file. Its stage output is the surface
// reconstructed from the grid, a preview only. While "Auto" is on the path follows the source
// model ("collision" folder beside it) and is left out of the pipeline file.
ModifierEntry MakeTarvoModelExportEntry();

// The path with the engine model extension: empty stays empty, ".tarvo.h5" stays, a plain ".h5"
// is replaced, anything else gets ".tarvo.h5" appended (letter case ignored).
std::string EnsureTarvoH5Extension(const std::string& path);

} // namespace ordwin::studio
