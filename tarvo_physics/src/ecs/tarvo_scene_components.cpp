#include "ecs/tarvo_scene_components.h"

#include "ecs/tarvo_capture_attributes.h"

// Time and step count are part of every captured state; JSON lists the time fields from the total
// time down to the last step size.
SR_BeginStruct(tarvo::CSceneTime)
    SR_Attribute(tarvo::attribute::CaptureStateCtx())
    SR_Field(_totalSeconds)
    SR_Field(_deltaSecondsPrev)
    SR_Field(_deltaSeconds)
SR_EndStruct()

SR_BeginStruct(tarvo::CSceneStepCounter)
    SR_Attribute(tarvo::attribute::CaptureStateCtx())
    SR_Field(value)
SR_EndStruct()
