#pragma once

#include <string>

// STEP files of simple solids, written with Open CASCADE for the STEP operation tests. Each returns
// false when the file could not be written.

namespace tarvo::mesh::testing {

// An axis-aligned box from the origin, sides in millimetres.
bool WriteStepBox(const std::string& path, double dx, double dy, double dz);
// A cylinder on the z axis from z = 0.
bool WriteStepCylinder(const std::string& path, double radius, double height);
// Two 10 mm cubes side by side along x, sharing the face x = 10, as two solids.
bool WriteStepTouchingCubes(const std::string& path);

} // namespace tarvo::mesh::testing
