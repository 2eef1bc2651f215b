#pragma once

// The per-step recording of deformable actors (soft bodies, shells, rods and the kinds that carry
// the same state vectors): their displacements and velocities, the skinned layer where present,
// a rod's element frame axes and the transform at which a soft actor's rigid pivot is evaluated.

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/utils/span.h"

#include "actor/tarvo_common_components.h"
#include "ecs/tarvo_ecs_invoke.h"
#include "rod/tarvo_rod.h"
#include "system/tarvo_scene_recorder.h"
#include "soft/tarvo_soft.h"

namespace tarvo::deformable {

// "displacement" and "velocity" as (L / d) x d datasets, d = 4 for rods and 3 otherwise, L the
// displacement's length (a rod pose's displacements stand in for a missing vector), then
// "displacementSkinned", "velocitySkinned" and a rod's "elementFrameAxes" ((m / 3) x 3) when
// present. An empty displacement records nothing; lengths that do not match are assertions and
// stop the recording of the actor there.
void RecordState(const CTimeSlice<float, DisplacementVectorMetadata<DisplacementLayer::Default>, TimeStep::Current>* disp,
                 const CTimeSlice<float, VelocityVectorMetadata<DisplacementLayer::Default>, TimeStep::Current>& vel,
                 const CTimeSlice<float, DisplacementVectorMetadata<DisplacementLayer::Skinned>, TimeStep::Current>*
                     dispSkinned,
                 const CTimeSlice<float, VelocityVectorMetadata<DisplacementLayer::Skinned>, TimeStep::Current>*
                     velSkinned,
                 const CRodPose<TimeStep::Current>* rodPose, ecs::OptionalTag<TagSoftActor>,
                 ecs::OptionalTag<TagShellActor>, ecs::OptionalTag<TagRodActor> isRod, CRecordingData& data);

// The attributes "pivotEvalTranslation" and "pivotEvalRotation".
void RecordRigidTransformEval(const CRigidTransformEval& eval, CRecordingData& data);

// RecordState for every listed entity with a current velocity and a recording collection, then
// RecordRigidTransformEval for every one with a pivot transform and a collection, in list order.
void RecordingPipeline(entt::basic_registry<entt::entity>& registry, Span<entt::entity const> entities);

} // namespace tarvo::deformable
