#pragma once

#include "meshing/processing_modifiers/processing_modifier.h"

namespace ordwin::studio {

// "Wrap Mesh": discards the incoming triangulation and builds a fresh watertight envelope through
// the mesh helper: "Shrink Wrap", "Convex Hull" and "Alpha Wrap".
ModifierEntry MakeWrapMeshEntry();

// "Target Edge Length mm (0=auto)" (a negative entry becomes 0), then "Edge Length Fraction"
// (clamped to 0.001 ... 0.5 when changed), disabled while a length is set but kept, with the
// fraction's tooltip.
void ShowTargetEdgeLengthFields(double& targetEdgeLength, double& fraction, const char* fractionTooltip,
                                MethodPanelContext& ctx);

} // namespace ordwin::studio
