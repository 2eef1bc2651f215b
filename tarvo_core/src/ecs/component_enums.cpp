/*
 * Lists the Current, StageStart and Previous enumerators of tarvo::TimeStep through macros.
 */
#include "tarvo_core/ecs/component_enums.h"

SR_BeginEnum(tarvo::TimeStep)
    SR_EnumItem(Current)
    SR_EnumItem(StageStart)
    SR_EnumItem(Previous)
SR_EndEnum()
