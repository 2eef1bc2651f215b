/*
 * Defines the four capture attribute classes and describes each to reflection with
 * RIdidive::Attribute as its base; no fields are listed, so a CaptureState's requiredComponentId
 * is not visible through its description.
 */
#include "ecs/tarvo_capture_attributes.h"

SR_DefineAttributeClass(tarvo::attribute::CaptureState)
SR_DefineAttributeClass(tarvo::attribute::CaptureStateCtx)
SR_DefineAttributeClass(tarvo::attribute::HasAdjoint)
SR_DefineAttributeClass(tarvo::attribute::HasOldTarget)

SR_BeginStruct(tarvo::attribute::CaptureState)
    SR_BaseClass(RIdidive::Attribute)
SR_EndStruct()

SR_BeginStruct(tarvo::attribute::CaptureStateCtx)
    SR_BaseClass(RIdidive::Attribute)
SR_EndStruct()

SR_BeginStruct(tarvo::attribute::HasAdjoint)
    SR_BaseClass(RIdidive::Attribute)
SR_EndStruct()

SR_BeginStruct(tarvo::attribute::HasOldTarget)
    SR_BaseClass(RIdidive::Attribute)
SR_EndStruct()
