#pragma once

#include <cstdint>

#include "tarvo_core/reflection/registration.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/handle.h"
#include "tarvo_physics/export.h"

// The pose controller of an articulated actor: the gains of its tracking constraints and the
// records of the constraints it created.
namespace tarvo {

// The largest magnitude of a target pose value, metres for translations and radians for angles
// and rotation vectors: past it single-precision targets lie a millimetre (a milliradian) apart
// and the tracking constraints' steps diverge. Larger targets, and target link frames beyond the
// placement limit, are refused with kTargetPoseBeyondLimit and the targets stay as they were.
inline constexpr float kTargetPoseLimit = 1.0e4f;
inline constexpr const char* kTargetPoseBeyondLimit =
    "Target pose values are limited to 10000 in magnitude (metres or radians), target link positions to "
    "10000 m from the origin along each axis: farther out single-precision targets lie a millimetre apart.";

// A pose controller is not added to a robot built with a joint past kTargetPoseLimit: its
// tracking constraints start at the present pose. The Warning before it names the joint's link.
inline constexpr const char* kPoseControllerStartBeyondLimit =
    "The pose controller cannot start: a joint's position is past the target limit of 10000 (metres or radians).";

// The gains handed to one tracking constraint. A negative saturation disables saturation, a
// positive one enables it. The defaults, stiffness 0 and damping 0, pull and damp nothing: a
// constraint given them holds nothing, and so does a controller whose every gain is 0.
struct PoseTrackingParams {
    float stiffness = 0.0f;
    float damping = 0.0f;
    float saturation = -1.0f;
};

// Each array is empty (the default gains, which hold nothing, for every constraint), holds one
// entry (the same for every link) or one entry per link (entry i for link i and for the joint
// whose child is link i).
struct PoseControllerParams {
    DynamicArray<PoseTrackingParams> linkPosTracking;
    DynamicArray<PoseTrackingParams> linkRotTracking;
    DynamicArray<PoseTrackingParams> jointTracking;
};

enum class PoseConstraintKind : int32_t {
    Joint = 0,
    LinkPosition = 1,
    LinkRotation = 2,
};

// One constraint the controller created: which, for which link, and that link's parent.
struct PoseConstraintRecord {
    ConstraintHandle handle;
    PoseConstraintKind kind = PoseConstraintKind::Joint;
    // The link, and for joint constraints the joint whose child it is.
    int32_t index = 0;
    // -1 for a link attached to the root.
    int32_t parentIndex = -1;
};

} // namespace tarvo

// Prefab and scene files hold the tracking gains of their pose controllers in this form.
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::PoseTrackingParams)
