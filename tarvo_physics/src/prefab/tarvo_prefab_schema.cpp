// The file form of prefab and scene documents: the descriptions of every record they hold. Keys are
// registered in the order readers walk them (base records first); written objects list their keys
// sorted, so the order does not show in files. A prefab record that replaces a field of its
// parameter record (a shape handle by a shape path, an actor handle by an actor name, or a world
// transform by a placement) removes the inherited field and adds its own under the same key.

#include "tarvo_core/articulated_body/articulated_joint_type.h"
#include "tarvo_core/geometry/grid_sdf.h"
#include "tarvo_core/geometry/model_data.h"
#include "tarvo_core/reflection/attributes.h"
#include "tarvo_core/reflection/core_types.h"
#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_constraint_params.h"
#include "tarvo_physics/tarvo_pose_controller_params.h"
#include "tarvo_physics/tarvo_prefab_types.h"
#include "tarvo_physics/tarvo_solver_params.h"

#include "actor/tarvo_common_components.h"
#include "system/tarvo_constraint.h"

using RIdidive::Attribute_DoNotSerializeDefaults;
using RIdidive::Attribute_PreviouslyKnownAs;
using RIdidive::Attribute_Units;

// The render model shown for an actor, link or skin, and where the shape and the actor sit.
#define TARVO_PREFAB_RENDER_MODEL_FIELDS()                                                                             \
    SR_Field(renderModel)                                                                                              \
    SR_Field(renderModelScale)                                                                                         \
    SR_Field(renderModelRotation)                                                                                      \
    SR_Field(renderModelTranslation)                                                                                   \
    SR_Attribute(Attribute_Units("m"))
// Expanded by the rigid and soft actor records, which both remove the inherited `worldFromLocal`:
// `scale`, `rotation` and `translation` stand in its place, while `shapeRotation` and
// `shapeTranslation` place the shape separately. An attribute belongs to the field registered just
// before it, so each metre unit must stay directly behind its translation; a field inserted
// between the two would take the unit instead. Links and articulated actors do not expand this
// macro, because a link lists `shapeScale` and has no actor placement, and an articulated actor
// has no shape of its own. A field added here therefore does not reach them.
#define TARVO_PREFAB_SHAPE_AND_ACTOR_PLACEMENT_FIELDS()                                                                \
    SR_Field(shapeRotation)                                                                                            \
    SR_Field(shapeTranslation)                                                                                         \
    SR_Attribute(Attribute_Units("m"))                                                                                 \
    SR_Field(scale)                                                                                                    \
    SR_Field(rotation)                                                                                                 \
    SR_Field(translation)                                                                                              \
    SR_Attribute(Attribute_Units("m"))

// Gravity, mass properties and boundary samples of a rigid body or articulated link.
#define TARVO_BODY_MASS_AND_BOUNDARY_FIELDS()                                                                          \
    SR_Field(hasGravity)                                                                                               \
    SR_Field(density)                                                                                                  \
    SR_Attribute(Attribute_Units("kg/m^3"))                                                                            \
    SR_Field(mass)                                                                                                     \
    SR_Attribute(Attribute_Units("kg"))                                                                                \
    SR_Field(centerOfMass)                                                                                             \
    SR_Attribute(Attribute_Units("m"))                                                                                 \
    SR_Field(momentOfInertia)                                                                                          \
    SR_Attribute(Attribute_Units("kg*m^2"))                                                                            \
    SR_Field(boundaryElementType)                                                                                      \
    SR_Field(boundarySubsampling)

// clang-format off

// ---- enumerations of the actor records

SR_BeginEnum(tarvo::ColliderType)
    SR_EnumItem(None)
    SR_EnumItem(Auto)
    SR_EnumItem(Sphere)
    SR_EnumItem(Box)
    SR_EnumItem(Mesh)
    SR_EnumItem(Plane)
    SR_EnumItem(Sdf)
    SR_EnumItem(PointCloud)
SR_EndEnum()

// "Default" reads as P1Q3; writing gives the first item of a value, so it is never written.
SR_BeginEnum(tarvo::ActorBoundaryElementType)
    SR_EnumItem(P1Q1)
    SR_EnumItem(P1Q3)
    SR_EnumItem(P1Q6)
    SR_EnumItem(ExperimentalP1Q7)
    SR_EnumItem(ExperimentalP1Q12)
    SR_EnumItem(ExperimentalP1Q16)
    SR_EnumItem(Default)
SR_EndEnum()

SR_BeginEnum(tarvo::BoundarySubsamplingStrategy)
    SR_EnumItem(UniformProbability)
    SR_EnumItem(AreaProportional)
SR_EndEnum()

SR_BeginStruct(tarvo::BoundarySubsamplingParams)
    SR_Field(subsamplingDensity)
    SR_Field(strategy)
SR_EndStruct()

// ---- soft materials: one block per constitutive model

SR_BeginStruct(tarvo::SmithNeoHookeanMaterialParams)
    SR_Field(youngsModulus)
    SR_Attribute(Attribute_Units("Pa"))
    SR_Field(poissonRatio)
    SR_Field(psdStrategy)
SR_EndStruct()

SR_BeginStruct(tarvo::StVenantKirchhoffMaterialParams)
    SR_Field(youngsModulus)
    SR_Attribute(Attribute_Units("Pa"))
    SR_Field(poissonRatio)
    SR_Field(psdStrategy)
SR_EndStruct()

SR_BeginStruct(tarvo::LinearElasticMaterialParams)
    SR_Field(youngsModulus)
    SR_Attribute(Attribute_Units("Pa"))
    SR_Field(poissonRatio)
SR_EndStruct()

SR_BeginStruct(tarvo::ActiveAnisoArapMaterialParams)
    SR_Field(alpha)
    SR_Attribute(Attribute_Units("Pa"))
    SR_Field(length)
    SR_Field(anisoDir)
    SR_Field(psdStrategy)
SR_EndStruct()

SR_BeginStruct(tarvo::ActiveNeoHookeanMaterialParams)
    SR_Field(passiveIsotropic)
    SR_Field(activeAnisotropic)
SR_EndStruct()

SR_BeginStruct(tarvo::ActiveShapeTargetingArapMaterialParams)
    SR_Field(stiffness)
    SR_Attribute(Attribute_Units("Pa"))
    SR_Field(shapeTargetTensor)
    SR_Field(psdStrategy)
SR_EndStruct()

SR_BeginStruct(tarvo::ArapMaterialParams)
    SR_Field(stiffness)
    SR_Attribute(Attribute_Units("Pa"))
    SR_Field(psdStrategy)
SR_EndStruct()

// Older files name the Neo-Hookean blocks "stableNeoHookean" and "activeStableNeoHookean".
SR_BeginStruct(tarvo::SoftMaterialParams)
    SR_Field(type)
    SR_Field(neoHookean)
    SR_Attribute(Attribute_PreviouslyKnownAs({"stableNeoHookean"}))
    SR_Field(stVenantKirchhoff)
    SR_Field(linearElastic)
    SR_Field(activeNeoHookean)
    SR_Attribute(Attribute_PreviouslyKnownAs({"activeStableNeoHookean"}))
    SR_Field(activeShapeTargetingArap)
    SR_Field(arap)
    SR_Field(density)
    SR_Attribute(Attribute_Units("kg/m^3"))
    SR_Field(massDampingCoefficient)
    SR_Attribute(Attribute_Units("1/s"))
    SR_Field(stiffnessDampingCoefficient)
    SR_Attribute(Attribute_Units("s"))
    SR_Field(stiffnessDampingIncludeGeometricTerm)
SR_EndStruct()

// ---- actor parameter records

SR_BeginStruct(tarvo::RigidActorParams)
    SR_Field(name)
    SR_Field(layer)
    SR_Field(shape)
    SR_Field(worldFromLocal)
    SR_Field(colliderType)
    SR_Field(isStatic)
    SR_Field(contact)
    SR_Field(sdf)
    TARVO_BODY_MASS_AND_BOUNDARY_FIELDS()
    SR_Field(linearVelocity)
    SR_Attribute(Attribute_Units("m/s"))
    SR_Field(angularVelocity)
    SR_Attribute(Attribute_Units("rad/s"))
SR_EndStruct()

SR_BeginStruct(tarvo::SoftActorParams)
    SR_Field(name)
    SR_Field(layer)
    SR_Field(worldFromLocal)
    SR_Field(shape)
    SR_Field(material)
    SR_Field(contact)
    SR_Field(hasGravity)
    SR_Field(hasInertia)
    SR_Field(hasStress)
    SR_Field(boundaryElementType)
SR_EndStruct()

SR_BeginStruct(tarvo::ArticulatedLinkParams)
    SR_Field(name)
    SR_Field(parentLink)
    SR_Field(parentJointFromLink)
    SR_Field(shape)
    SR_Field(layer)
    SR_Field(colliderType)
    SR_Field(contact)
    TARVO_BODY_MASS_AND_BOUNDARY_FIELDS()
SR_EndStruct()

SR_BeginStruct(tarvo::ArticulatedJointFrictionParams)
    SR_Field(viscous)
    SR_Field(coulomb)
    SR_Field(falloffVel)
    SR_Field(stictionExtra)
    SR_Field(stribeckVel)
SR_EndStruct()

SR_BeginStruct(tarvo::ArticulatedJointParams)
    SR_Field(name)
    SR_Field(type)
    SR_Field(parentLinkFromJoint)
    SR_Field(axis)
    SR_Field(friction)
    SR_Field(inertia)
    SR_Field(minLimit)
    SR_Field(maxLimit)
    SR_Field(limitStiffness)
    SR_Field(limitDamping)
SR_EndStruct()

SR_BeginStruct(tarvo::ArticulatedCycleJointParams)
    SR_Field(parentLink)
    SR_Field(childLink)
    SR_Field(jointFromChildLink)
    SR_Field(stiffness)
SR_EndStruct()

SR_BeginStruct(tarvo::ArticulatedSkinParams)
    SR_Field(shape)
    SR_Field(layer)
    SR_Field(contact)
    SR_Field(boundaryElementType)
    SR_Field(boundarySubsampling)
SR_EndStruct()

SR_BeginStruct(tarvo::PoseTrackingParams)
    SR_Field(stiffness)
    SR_Field(damping)
    SR_Field(saturation)
SR_EndStruct()

// ---- actor records of files

SR_BeginStruct(tarvo::prefab::RigidActorPrefab)
    SR_BaseClass(tarvo::RigidActorParams)
    SR_RemoveField("shape")
    SR_RemoveField("worldFromLocal")
    SR_Field(_comment)
    SR_Field(shape)
    TARVO_PREFAB_SHAPE_AND_ACTOR_PLACEMENT_FIELDS()
    TARVO_PREFAB_RENDER_MODEL_FIELDS()
SR_EndStruct()

SR_BeginStruct(tarvo::prefab::SoftActorPrefab)
    SR_BaseClass(tarvo::SoftActorParams)
    SR_RemoveField("worldFromLocal")
    SR_RemoveField("shape")
    SR_Field(_comment)
    SR_Field(shape)
    SR_Field(colliderType)
    SR_Field(sdf)
    SR_Field(flow)
    SR_Field(useRecentering)
    TARVO_PREFAB_SHAPE_AND_ACTOR_PLACEMENT_FIELDS()
    TARVO_PREFAB_RENDER_MODEL_FIELDS()
SR_EndStruct()

SR_BeginStruct(tarvo::prefab::ArticulatedLinkPrefab)
    SR_BaseClass(tarvo::ArticulatedLinkParams)
    SR_RemoveField("shape")
    SR_Field(shape)
    SR_Field(shapeScale)
    SR_Field(shapeRotation)
    SR_Field(shapeTranslation)
    SR_Attribute(Attribute_Units("m"))
    TARVO_PREFAB_RENDER_MODEL_FIELDS()
SR_EndStruct()

SR_BeginStruct(tarvo::prefab::ArticulatedJointPrefab)
    SR_BaseClass(tarvo::ArticulatedJointParams)
SR_EndStruct()

SR_BeginStruct(tarvo::prefab::ArticulatedSkinPrefab)
    SR_BaseClass(tarvo::ArticulatedSkinParams)
    SR_RemoveField("shape")
    SR_Field(shape)
    TARVO_PREFAB_RENDER_MODEL_FIELDS()
SR_EndStruct()

SR_BeginStruct(tarvo::prefab::ArticulatedActorPrefab)
    SR_Field(_comment)
    SR_Field(name)
    SR_Field(scale)
    SR_Field(rotation)
    SR_Field(translation)
    SR_Attribute(Attribute_Units("m"))
    SR_Field(cycles)
    SR_Field(joints)
    SR_Field(links)
    SR_Field(skin)
    SR_Field(jointVelocities)
    SR_Field(jointPositions)
SR_EndStruct()

SR_BeginStruct(tarvo::prefab::SoftSkinnedActorPrefab)
    SR_Field(_comment)
    SR_Field(skeletonParams)
    SR_Field(softParams)
    SR_Field(softAttachLinks)
    SR_Field(enableCollidingLinks)
    SR_Field(hasGravity)
    SR_Field(hasInertia)
    SR_Field(hasStress)
SR_EndStruct()

// ---- constraint records of files: the actor handles replaced by actor names

#define TARVO_CONSTRAINT_PREFAB_1(Kind, actor)                                                                         \
    SR_BeginStruct(tarvo::prefab::Kind##ConstraintPrefab)                                                              \
        SR_BaseClass(tarvo::Kind##ConstraintParams)                                                                    \
        SR_RemoveField(#actor)                                                                                         \
        SR_Field(actor)                                                                                                \
    SR_EndStruct()
#define TARVO_CONSTRAINT_PREFAB_2(Kind, first, second)                                                                 \
    SR_BeginStruct(tarvo::prefab::Kind##ConstraintPrefab)                                                              \
        SR_BaseClass(tarvo::Kind##ConstraintParams)                                                                    \
        SR_RemoveField(#first)                                                                                         \
        SR_Field(first)                                                                                                \
        SR_RemoveField(#second)                                                                                        \
        SR_Field(second)                                                                                               \
    SR_EndStruct()

TARVO_CONSTRAINT_PREFAB_2(RigidSphericalJoint, actorA, actorB)
TARVO_CONSTRAINT_PREFAB_2(RigidPrismaticJoint, actorA, actorB)
TARVO_CONSTRAINT_PREFAB_2(DeformableNodeToDeformableNode, actorA, actorB)
TARVO_CONSTRAINT_PREFAB_2(DeformableNodeToRigid, rigidActor, deformableActor)
TARVO_CONSTRAINT_PREFAB_2(JointRotationRange, actorA, actorB)
TARVO_CONSTRAINT_PREFAB_1(RigidPivotPosition, actor)
TARVO_CONSTRAINT_PREFAB_1(RigidPivotToRigidTarget, actor)
TARVO_CONSTRAINT_PREFAB_1(RigidPivotRotation, actor)
TARVO_CONSTRAINT_PREFAB_1(DeformableNodePosition, actor)
TARVO_CONSTRAINT_PREFAB_2(JointRotationTracking, actorA, actorB)
TARVO_CONSTRAINT_PREFAB_1(ArticulatedSingleDofTarget, actor)
TARVO_CONSTRAINT_PREFAB_1(Articulated3dRotationTarget, actor)
TARVO_CONSTRAINT_PREFAB_1(ArticulatedSingleDofRange, actor)
TARVO_CONSTRAINT_PREFAB_1(Articulated3dRotationRange, actor)

#undef TARVO_CONSTRAINT_PREFAB_1
#undef TARVO_CONSTRAINT_PREFAB_2

// ---- the sections of a document

SR_BeginStruct(tarvo::prefab::ActorLists)
    SR_Field(_comment)
    SR_Field(articulated)
    SR_Field(rigid)
    SR_Field(soft)
    SR_Field(softSkinned)
SR_EndStruct()

SR_BeginStruct(tarvo::prefab::ConstraintLists)
    SR_Field(_comment)
    SR_Field(rigidSphericalJoint)
    SR_Field(rigidPrismaticJoint)
    SR_Field(deformableNodeToDeformableNode)
    SR_Field(deformableNodeToRigid)
    SR_Field(jointRotationRange)
    SR_Field(rigidPivotPosition)
    SR_Field(rigidPivotToRigidTarget)
    SR_Field(rigidPivotRotation)
    SR_Field(deformableNodePosition)
    SR_Field(jointRotationTracking)
    SR_Field(articulatedSingleDofTarget)
    SR_Field(articulated3dRotationTarget)
    SR_Field(articulatedSingleDofRange)
    SR_Field(articulated3dRotationRange)
SR_EndStruct()

SR_BeginStruct(tarvo::prefab::PoseControllerPrefab)
    SR_Field(_comment)
    SR_Field(articulatedActor)
    SR_Field(linkPosTracking)
    SR_Field(linkRotTracking)
    SR_Field(jointTracking)
SR_EndStruct()

SR_BeginStruct(tarvo::prefab::SceneParams)
    SR_Field(_comment)
    SR_Field(description)
    SR_Field(gravity)
    SR_Attribute(Attribute_Units("m/s^2"))
    SR_Field(solver)
SR_EndStruct()

SR_BeginStruct(tarvo::prefab::PrefabReference)
    SR_Field(_comment)
    SR_Field(name)
    SR_Field(path)
    SR_Field(scale)
    SR_Field(rotation)
    SR_Field(translation)
    SR_Attribute(Attribute_Units("m"))
SR_EndStruct()

SR_BeginStruct(tarvo::prefab::ActorContactEntry)
    SR_Field(enable)
    SR_Field(actors)
    SR_Field(includeNestedActors)
    SR_Attribute(Attribute_DoNotSerializeDefaults(true))
SR_EndStruct()

SR_BeginStruct(tarvo::prefab::LayerContactEntry)
    SR_Field(enable)
    SR_Field(layers)
SR_EndStruct()

SR_BeginStruct(tarvo::prefab::ContactFilter)
    SR_Field(_comment)
    SR_Field(actorContactAsymmetric)
    SR_Field(actorContactSymmetric)
    SR_Field(layerContactAsymmetric)
    SR_Field(layerContactSymmetric)
SR_EndStruct()

// Sections equal to their defaults are left out of files, and so is every value inside them that
// equals its default; the comment and the contact filter are always written whole.
SR_BeginStruct(tarvo::prefab::ScenePrefab)
    SR_Field(_comment)
    SR_Field(actors)
    SR_Attribute(Attribute_DoNotSerializeDefaults(true))
    SR_Field(constraints)
    SR_Attribute(Attribute_DoNotSerializeDefaults(true))
    SR_Field(controllers)
    SR_Attribute(Attribute_DoNotSerializeDefaults(true))
    SR_Field(prefabs)
    SR_Attribute(Attribute_DoNotSerializeDefaults(true))
    SR_Field(scene)
    SR_Attribute(Attribute_DoNotSerializeDefaults(true))
    SR_Field(contactFilter)
SR_EndStruct()

// clang-format on

#undef TARVO_BODY_MASS_AND_BOUNDARY_FIELDS
#undef TARVO_PREFAB_RENDER_MODEL_FIELDS
#undef TARVO_PREFAB_SHAPE_AND_ACTOR_PLACEMENT_FIELDS
