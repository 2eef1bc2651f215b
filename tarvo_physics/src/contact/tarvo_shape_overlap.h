#pragma once

#include "tarvo_core/utils/transform.h"

// Whether two shapes placed in the world overlap: their surfaces cross, or one holds the other.
// Read from the shapes' surface triangles, not from colliders, whose grids may still be computing
// when a robot is built.
namespace tarvo {

class Shape;

// False for shapes without a surface mesh (implicit shapes): those are never taken to overlap.
bool ShapesOverlap(const Shape& a, const TransformRT& worldFromA, const Shape& b, const TransformRT& worldFromB);

} // namespace tarvo
