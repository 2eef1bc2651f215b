#pragma once

#include "tarvo_core/reflection/registration.h"
#include "tarvo_physics/export.h"

// The switches of a scene recording (Scene::StartRecording): what the HDF5 file receives for each
// actor when it is created and at every step.
namespace tarvo {

struct RecordingParams {
    // The component table registers the switches as a scene-wide value with this description.
    using ReflectedComponent = RecordingParams;

    // CreateActor events carry the actor's meshes.
    bool recordActorMeshes = true;
    // CreateActor events carry the "localToGlobal" group.
    bool recordActorLocalToGlobalMap = false;
    // CreateActor events carry the mass matrix.
    bool recordActorMassMatrix = false;
    // Steps record the target state of articulated actors.
    bool recordTargetState = true;
    // Step events carry the transform and solver placement of non-static actors, and the state
    // the actor kinds record.
    bool recordDynamicActorState = true;
    // Step events carry the transform and solver placement of static actors.
    bool recordStaticActorState = false;
    // Non-static actors get a ContactPoints query whose contacts each step records.
    bool recordContactPoints = false;
    // Non-static actors get a NodeContactForces query whose forces each step records.
    bool recordNodeContactForces = false;
    // Non-static actors get an SdfDistances query whose readings each step records.
    bool recordSdfDistances = false;
};

} // namespace tarvo

// The one description of the recording switches, for applications that store or edit them.
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::RecordingParams)
