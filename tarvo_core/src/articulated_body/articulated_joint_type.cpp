#include "tarvo_core/articulated_body/articulated_joint_type.h"

// clang-format off
SR_BeginEnum(tarvo::ArticulatedJointType)
    SR_EnumItem(Free)
    SR_EnumItem(Prismatic)
    SR_EnumItem(Revolute)
    SR_EnumItem(Spherical)
    SR_EnumItem(Hard)
    SR_EnumItem(Cycle)
    SR_EnumItem(Invalid)
SR_EndEnum()
// clang-format on
