#pragma once

#include "meshing/processing_modifiers/processing_modifier.h"

namespace ordwin::studio {

// "Remesh": replaces the incoming triangulation by one of controlled triangle size through the mesh
// helper: "Approx Centroidal Voronoi Diagram (ACVD)" and "Surface Delaunay Triangulation" (both
// fill the holes first) and "Incremental Isotropic Remesh".
ModifierEntry MakeRemeshEntry();

// The edge size as a percentage of the mesh size while relative, else in millimetres; the stored
// value is a fraction or metres, never below 0. Toggling the flag keeps the stored number.
void ShowEdgeSizeProperties(double& edgeSize, bool& relativeToMeshSize, MethodPanelContext& ctx);
// The feature switch and the sharp-feature angle, the angle disabled while features are off.
void ShowFeatureProperties(bool& detectFeatures, double& sharpFeatureAngle, MethodPanelContext& ctx);

} // namespace ordwin::studio
