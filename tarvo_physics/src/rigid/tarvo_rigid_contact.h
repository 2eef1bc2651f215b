#pragma once

#include "tarvo_core/ecs/component_enums.h"
#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/solvers/snle_problem.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/time_step.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact.h"
#include "contact/tarvo_contact_response.h"
#include "ecs/tarvo_ecs_invoke.h"
#include "system/tarvo_simulation.h"

// What the contacts of a dynamic rigid body add to its own six degrees of freedom, and the sample
// normals its contact response tests the contacts with.
namespace tarvo {
template <TimeStep S> struct CRigidVel;
} // namespace tarvo

namespace tarvo::rigid {

// What the rigid contact terms read of other entities: pair parameters and collider frames.
using ContactRead =
    ecs::PartialRegistryRead<const ContactParams, const CColliderInfo, const TagStaticActor, const TagRigidActor,
                             const TagShellActor, const TagRodActor, const CRootTransform,
                             const CPointCloudColliderParams, const CContactOwnWeightPressure,
                             const CContactLoadFromAbove, const CContactHandedDownLoad, const CContactBodySize>;

// A rigid body's motion at the stage start, world frame: its centre of mass and the velocities
// of its centre and about it.
struct StageStartMotion {
    NdArray<float, 3> centre{};
    NdArray<float, 3> linear{};
    NdArray<float, 3> angular{};
};

// The motion of a body from its stage-start pose and velocity.
StageStartMotion MotionOf(const CRigidState<TimeStep::StageStart>& stageStart,
                          const CRigidVel<TimeStep::StageStart>& velocity);

// How fast `moving` slid past `collider` (null: a collider that stands still) at the stage start,
// in the collider's stage-start frame `colliderFrame`, which the contacts' stage-start positions
// are given in.
StageStartSlip SlipPast(const StageStartMotion& moving, const StageStartMotion* collider,
                        const TransformRT& colliderFrame);

// A body's footprint, over which its contact loads are taken: a face of the cube of the same
// surface, the area of its contact samples over six.
float ContactFootprint(const CContactSamples<TimeStep::Current>& samples);
// The samples' fixed extent (CContactSamples::FixedExtent) from their positions in the body frame
// and their weights.
CContactSamples<TimeStep::Current>::FixedExtent MeasureFixedExtent(const CContactSamples<TimeStep::Current>& samples);

// Sets a dynamic rigid body's CContactOwnWeightPressure from its mass, the scene's gravity and
// its contact samples: when it is made and whenever its mass or the gravity changes, rather than
// in a pass over every body each step.
void UpdateOwnWeightPressure(entt::basic_registry<entt::entity>& registry, entt::entity entity);

// Before each step of size dt: each moving rigid body whose band follows its size
// (CContactBodySize) takes the narrowed band for the step, or keeps the collider's
// (CContactBandState): it keeps it once it moves faster than a narrowed band's width a step while
// out of contact (or is thrown), while it carries other bodies or touches a moving partner that
// keeps it, where its coordinates round coarsely against the narrowed band, before its first step
// if it is made near another moving body, and always as a robot's link; it gives it up once it is
// slow and out of contact. Its corner samples follow the band.
void FollowBodySizesWhereSlow(entt::basic_registry<entt::entity>& registry, double dt);

// After each step: which of those bodies the step found in contact, and with partners that keep
// the collider's band.
void NoteBandContacts(entt::basic_registry<entt::entity>& registry);

// Computes and stores each dynamic rigid body's CContactLoadFromAbove and CContactHandedDownLoad
// at the end of its island's step. A body's load is its weight plus the part along the gravity
// of the force the user applies to it; a body in contact with bodies above it (their centres
// higher along the gravity; soft bodies among them, by the middle of their bounds) takes on their
// loads, shared equally among each one's supports (the rigid bodies below it it touches, and the
// static colliders it touches, one), from the highest body down. What it stores is its load
// beyond its own weight over its footprint, and of that the part handed down from above. A body
// whose island had no contacts carries the pushes on it alone.
void UpdateIslandLoadsFromAbove(entt::basic_registry<entt::entity>& registry, Span<const entt::entity> rigidActors,
                                Span<const entt::entity> softActors);

// A dynamic rigid body's CContactLoadFromAbove when the force applied to it has just changed:
// where the new push along the gravity exceeds what the body presses its supports with (its
// weight and its CContactHandedDownLoad), at least that load and the push, so that a push far
// above the body's weight enters its contacts' stiffness in the first step it acts, not after it.
// A smaller push, and a push taken off, are taken up at the step's end
// (UpdateIslandLoadsFromAbove).
void TakeUpPush(entt::basic_registry<entt::entity>& registry, entt::entity body);

// The penalty response of the actor's Async collisions mapped onto its translation and world
// rotation increment about the centre of mass `pose` (the current pose for G = CurrentState, the
// stage-start pose for G = PreviousState): the energy, the gradient (minus the force and torque)
// and the 6x6 Hessian. Each record's contacts are taken in its collider's frame (the current frame
// for G = CurrentState, the stage-start frame otherwise) and weighted by their samples' weights.
// The gradient and Hessian accumulators are overwritten, the energy is added to; null ones are not
// computed. A queried actor keeps each record's unweighted contact forces (when the gradient is
// requested).
template <GradTarget G>
void AssembleContactResponse(const ContactRead& read, entt::entity entity, bool queryActiveContacts,
                             const ContactEvalConfig& config, const CContactSamples<TimeStep::Current>* samples,
                             const TransformRTContainer& pose,
                             CActiveCollisions<ContactType::Async, TimeStep::Current>* collisions, double* energy,
                             NdArray<float, 6>* gradient, NdArray<float, 6, 6>* hessian, float dt,
                             const StageStartMotion* motion = nullptr);

// The record's turn speed (StageStartSlip::turnSpeed): the slip's angular speed times the ball
// around the body's samples where they are fixed in its frame (a rigid body's: no loop over the
// contacts), else times the record's own extent (RecordTurnSpeed).
float TurnSpeed(const StageStartSlip& slip, const CContactSamples<TimeStep::Current>& samples,
                const ContactDetectionResult& record);

// The contact term of a rigid body's block for the request's target (0 or 1): the evaluation
// settings from the request (projection, friction Hessian switch) and the scene's experimental
// evaluation settings, then AssembleContactResponse at `pose`. `motion`, when given, is the body's
// stage-start motion: its contacts with colliders that stand still take their stick bands from
// their slip then (ContactEvalConfig::stageStartSlip). A robot's links give none: their joint-space
// solve took the narrowed bands of a limp arm lying on the ground (the UR5 beside the Go1 of
// RealRobotFiles) to a first step far out of balance, Diverged, at every narrowest share tried
// (0.05 to 0.2).
void AssembleRigidContact(const AssemblyParams& params, entt::entity entity, bool queryActiveContacts,
                          const ContactRead& read, const CSimulationParams& simulation,
                          const CColliderInfo* colliderInfo, const CContactSamples<TimeStep::Current>* samples,
                          const TransformRTContainer& pose,
                          CActiveCollisions<ContactType::Async, TimeStep::Current>* collisions, float dt,
                          double* energy, NdArray<float, 6>* gradient, NdArray<float, 6, 6>* hessian,
                          const StageStartMotion* motion = nullptr);

// The frame a collider's contacts are expressed in: its current frame, or its stage-start frame
// (a static actor's previous one, a rigid actor's stage start).
const TransformRT& ColliderFrame(const ContactRead& read, entt::entity collider, bool stageStart);

// Each contact's sample normal in its collider's frame, for the alignment test of the response:
// the body normal turned by the actor's current rotation, then mapped by the record's current
// to-collider Jacobian of the contact (or its only one); under explicit normals by the stage-start
// rotation and Jacobians. Not normalised. Records without contacts are left as they are.
template <ContactType T>
void SetupActiveCollisionNormals(const entt::basic_registry<entt::entity>& registry, bool explicitNormals,
                                 const CContactSamples<TimeStep::Current>& samples, const CRootTransform& root,
                                 CActiveCollisions<T, TimeStep::Current>& collisions);

} // namespace tarvo::rigid
