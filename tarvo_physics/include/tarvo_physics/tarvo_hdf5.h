#pragma once

#include <array>
#include <cstdint>

#include "tarvo_core/articulated_body/articulated_joint_type.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/transform.h"
#include "tarvo_physics/export.h"

// The engine's readers of HDF5 data files that are not model meshes. Each takes the process-wide
// HDF5 lock for the whole call and reports every failure, malformed input included, through the
// trailing Error; none throws.
namespace tarvo::hdf5 {

// ---------------------------------------------------------------------------------------------
// Articulated parameter (mesh-transform) files: the kinematic tree of an articulated body, all
// datasets in the root group. B links (bodies), J >= B joints; joint i < B attaches link i to its
// parent, joints B to J-1 are the cycle joints.

// A joint or link name: at most 63 characters, zero-filled to the end, always terminated.
using MeshTransformName = std::array<char, 64>;

// B, the length of "link_parents" (or its older name "joint_parents"); 0 on failure.
TARVO_PHYSICS_API int32_t ReadMeshTransformsBytesBodyCount(Span<const char> bytes, Error& error);

// J, the first extent of "joint_axes" (or its older name "joint_axiss"); 0 on failure.
TARVO_PHYSICS_API int32_t ReadMeshTransformsBytesJointCount(Span<const char> bytes, Error& error);

// Fills the caller's arrays: B is the size of rotations and J the size of jointTypes; every other
// array must be sized from them (cycleJoints J - B, the limit arrays J even without limits). The
// three flags are written only when the reader gets to them, so the caller starts them false.
// On failure what was filled must not be used.
TARVO_PHYSICS_API void ReadMeshTransformsBytes(
    Span<const char> bytes, Span<Quaternion> rotations, Span<NdArray<float, 3>> translations, Span<int32_t> linkParents,
    Span<ArticulatedJointType> jointTypes, Span<ArticulatedCycleJoint> cycleJoints, Span<NdArray<float, 3>> jointAxes,
    Span<NdArray<float, 3>> jointPositions, bool& hasJointLimits, Span<NdArray<float, 3>> jointLowers,
    Span<NdArray<float, 3>> jointUppers, bool& hasJointNames, Span<MeshTransformName> jointNames, bool& hasLinkNames,
    Span<MeshTransformName> linkNames, Error& error);

} // namespace tarvo::hdf5
