/*
 * Defines the two capture attributes for reflection, each derived from RIdidive::Attribute and
 * without reflected fields.
 */
#include "tarvo_capture_attributes.h"

SR_DefineAttributeClass(tarvo::attribute::CaptureState)
SR_DefineAttributeClass(tarvo::attribute::CaptureStateCtx)

SR_BeginStruct(tarvo::attribute::CaptureState)
    SR_BaseClass(RIdidive::Attribute)
SR_EndStruct()

SR_BeginStruct(tarvo::attribute::CaptureStateCtx)
    SR_BaseClass(RIdidive::Attribute)
SR_EndStruct()
