// The descriptions of the robot types: the ".ordwin_bot" file form and the clipboard form are the
// reflection JSON these define. Nested types register before the fields that use them.

#include "ordwin_robotics/bot_prefab.h"

#include "tarvo_core/reflection/attributes.h"
#include "tarvo_core/reflection/core_types.h"

using RIdidive::Attribute_DoNotSerializeDefaults;
using RIdidive::Attribute_JsonString;

// Fields equal to their defaults are left out of written JSON, with their nested defaults too.
#define BOT_OMIT_DEFAULTS() SR_Attribute(Attribute_DoNotSerializeDefaults(true))

// clang-format off

SR_BeginStruct(tarvo::experimental::DisplacementControlActuatorParams)
    SR_Field(targetDisplacement)
    BOT_OMIT_DEFAULTS()
    SR_Field(stiffness)
    BOT_OMIT_DEFAULTS()
    SR_Field(damping)
    BOT_OMIT_DEFAULTS()
    SR_Field(allowCompressiveForce)
    BOT_OMIT_DEFAULTS()
SR_EndStruct()

SR_BeginEnum(tarvo::RoutingElementType)
    SR_EnumItem(Waypoint)
    SR_EnumItem(LinearJoint)
SR_EndEnum()

SR_BeginStruct(tarvo::RoutingElement)
    SR_Field(type)
    SR_Field(index)
    SR_Field(localPosition)
    SR_Field(coefficient)
SR_EndStruct()

SR_BeginStruct(ordwin::robotics::BotJointPrefab)
    SR_BaseClass(tarvo::prefab::ArticulatedJointPrefab)
    SR_Field(effortLimit)
    BOT_OMIT_DEFAULTS()
    SR_Field(velocityLimit)
    BOT_OMIT_DEFAULTS()
SR_EndStruct()

SR_BeginStruct(ordwin::robotics::BotSensorPrefab)
    SR_Field(type)
    SR_Field(name)
    SR_Field(parentFromSensor)
    BOT_OMIT_DEFAULTS()
    SR_Field(params)
    SR_Attribute(Attribute_JsonString())
    BOT_OMIT_DEFAULTS()
    SR_Field(typeName)
    BOT_OMIT_DEFAULTS()
    SR_Field(paramsFile)
    BOT_OMIT_DEFAULTS()
SR_EndStruct()

SR_BeginStruct(ordwin::robotics::BotActuatorPrefab)
    SR_Field(type)
    SR_Field(name)
    SR_Field(params)
    SR_Attribute(Attribute_JsonString())
    BOT_OMIT_DEFAULTS()
SR_EndStruct()

SR_BeginStruct(ordwin::robotics::BotLinkPrefab)
    SR_BaseClass(tarvo::prefab::ArticulatedLinkPrefab)
    SR_Field(sensors)
    BOT_OMIT_DEFAULTS()
    SR_Field(actuators)
    BOT_OMIT_DEFAULTS()
    SR_Field(color)
    BOT_OMIT_DEFAULTS()
    SR_Field(urdfVisualMesh)
    BOT_OMIT_DEFAULTS()
    SR_Field(urdfCollisionMesh)
    BOT_OMIT_DEFAULTS()
SR_EndStruct()

SR_BeginStruct(ordwin::robotics::BotTransmissionPrefab)
    SR_BaseClass(tarvo::experimental::DisplacementControlActuatorParams)
    SR_Field(name)
SR_EndStruct()

SR_BeginStruct(ordwin::robotics::BotLinearTransmissionPrefab)
    SR_BaseClass(ordwin::robotics::BotTransmissionPrefab)
    SR_Field(jointIndices)
    SR_Field(jointCoefficients)
    SR_Field(jointAxisDisps)
SR_EndStruct()

SR_BeginStruct(ordwin::robotics::BotSpatialTendonPrefab)
    SR_BaseClass(ordwin::robotics::BotTransmissionPrefab)
    SR_Field(routingElements)
SR_EndStruct()

SR_BeginStruct(ordwin::robotics::BotContactOverride)
    SR_Field(linkA)
    SR_Field(linkB)
    SR_Field(enable)
SR_EndStruct()

SR_BeginStruct(ordwin::robotics::BotPrefab)
    SR_Field(name)
    SR_Field(joints)
    BOT_OMIT_DEFAULTS()
    SR_Field(links)
    BOT_OMIT_DEFAULTS()
    SR_Field(worldFromRoot)
    BOT_OMIT_DEFAULTS()
    SR_Field(defaultPose)
    BOT_OMIT_DEFAULTS()
    SR_Field(linearTransmissions)
    BOT_OMIT_DEFAULTS()
    SR_Field(spatialTendons)
    BOT_OMIT_DEFAULTS()
    SR_Field(contactOverrides)
    SR_Attribute(Attribute_DoNotSerializeDefaults(false))
    SR_Field(cycles)
    BOT_OMIT_DEFAULTS()
SR_EndStruct()

SR_BeginStruct(ordwin::robotics::BotModBase)
    SR_Field(name)
    SR_Field(enabled)
SR_EndStruct()

SR_BeginStruct(ordwin::robotics::AttachBot)
    SR_BaseClass(ordwin::robotics::BotModBase)
    SR_Field(parentLinkName)
    SR_Field(joint)
    BOT_OMIT_DEFAULTS()
    SR_Field(prefix)
    BOT_OMIT_DEFAULTS()
    SR_Field(path)
SR_EndStruct()

SR_BeginStruct(ordwin::robotics::AttachLink)
    SR_BaseClass(ordwin::robotics::BotModBase)
    SR_Field(parentLinkName)
    SR_Field(joint)
    BOT_OMIT_DEFAULTS()
    SR_Field(link)
    BOT_OMIT_DEFAULTS()
SR_EndStruct()

SR_BeginStruct(ordwin::robotics::ReplaceLink)
    SR_BaseClass(ordwin::robotics::BotModBase)
    SR_Field(linkToReplace)
    SR_Field(link)
    BOT_OMIT_DEFAULTS()
SR_EndStruct()

SR_BeginStruct(ordwin::robotics::ReplaceLinkWithBot)
    SR_BaseClass(ordwin::robotics::BotModBase)
    SR_Field(linkToReplace)
    SR_Field(prefix)
    BOT_OMIT_DEFAULTS()
    SR_Field(path)
SR_EndStruct()

SR_BeginStruct(ordwin::robotics::ModBotPrefab)
    SR_Field(name)
    SR_Field(base)
    SR_Field(modifications)
    BOT_OMIT_DEFAULTS()
SR_EndStruct()

// clang-format on
