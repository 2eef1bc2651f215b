#pragma once

#include <string>

#include "ordwin_robotics/robotics.h"
#include "tarvo_core/geometry/model_data.h"
#include "tarvo_renderer/path.h"

// The models of the shapes a URDF gives instead of mesh files (boxes, cylinders and spheres): each
// tessellated in its own frame, centred on its origin, in the URDF's axes ("FLU", metres), closed
// and wound outwards. Any thread.

namespace ordwin::studio {

// What the import window shows as the shape's source, for example "box 0.1 x 0.2 x 0.3 m", or
// "box 0.1 x 0.2 x 0.3 m and 3 more shapes" with parts; empty for no shape.
std::string DescribeUrdfPrimitive(const robotics::UrdfPrimitive& primitive);

// The render model: a GLB file in the render space ("FUR"), one section for the shape and one for
// each part, each in its own colour (taken as linear; the default grey without one), its normals
// smooth except where faces meet at a sharp angle (a box's edges, a cylinder's rims). False,
// logged, when it cannot be written.
bool WriteUrdfPrimitiveGlb(const robotics::UrdfPrimitive& primitive, const tarvo::Path& output);

// The collision model: an engine model file of the mesh in "FLU", with a signed distance grid when
// bakeSdf (it is closed and clean already: it is not remeshed). False, logged, when it cannot be
// written.
bool WriteUrdfPrimitiveModel(const robotics::UrdfPrimitive& primitive, const tarvo::Path& output, bool bakeSdf);

// The collision model of a link's colliders (in the link frame) as the C++ route builds it
// (robotics::BuildColliderModel: meshes and shapes joined in one mesh), written as an engine model
// file with a signed distance grid when bakeSdf, not remeshed. False, logged under the name, when
// a mesh cannot be read or the file cannot be written.
bool WriteUrdfColliderModel(tarvo::Span<const robotics::BotCollider> colliders, const tarvo::Path& output, bool bakeSdf,
                            const std::string& name);

} // namespace ordwin::studio
