#pragma once

#include <optional>

#include "tarvo_core/reflection/core_types.h"
#include "tarvo_core/reflection/registration.h"
#include "tarvo_physics/tarvo_constraint_params.h"

// The constraint module: the kinds' parameter records as prefab and scene files store them, and
// the constraint entities of a scene.

SR_DeclareTypeInfo(, tarvo::ConstraintType)
SR_DeclareTypeInfo(, tarvo::ConstraintParams)
SR_DeclareTypeInfo(, tarvo::RigidSphericalJointConstraintParams)
SR_DeclareTypeInfo(, tarvo::RigidPrismaticJointConstraintParams)
SR_DeclareTypeInfo(, tarvo::DeformableNodeToDeformableNodeConstraintParams)
SR_DeclareTypeInfo(, tarvo::DeformableNodeToRigidConstraintParams)
SR_DeclareTypeInfo(, tarvo::JointRotationRangeConstraintParams)
SR_DeclareTypeInfo(, tarvo::RigidPivotPositionConstraintParams)
SR_DeclareTypeInfo(, tarvo::RigidPivotToRigidTargetConstraintParams)
SR_DeclareTypeInfo(, tarvo::RigidPivotRotationConstraintParams)
SR_DeclareTypeInfo(, tarvo::DeformableNodePositionConstraintParams)
SR_DeclareTypeInfo(, tarvo::JointRotationTrackingConstraintParams)
SR_DeclareTypeInfo(, tarvo::ArticulatedSingleDofTargetConstraintParams)
SR_DeclareTypeInfo(, tarvo::Articulated3dRotationTargetConstraintParams)
SR_DeclareTypeInfo(, tarvo::ArticulatedSingleDofRangeConstraintParams)
SR_DeclareTypeInfo(, tarvo::Articulated3dRotationRangeConstraintParams)
