#pragma once

// Reflection of one IntegrationBundle instance. Only prevSteps outlives a step, so the step-start
// value and the stages are not serialised. Used where each module describes its own bundles.

#include "tarvo_core/reflection/attributes.h"

// clang-format off
#define TARVO_INTEGRATION_BUNDLE(Element)                                                                              \
    SR_BeginStructNamed(TemplateName("tarvo::IntegrationBundle", {SR_TypeArg(Element)}),                               \
                        tarvo::IntegrationBundle<Element>)                                                             \
        SR_Field(stepStart)                                                                                            \
        SR_Attribute(RIdidive::Attribute_DoNotSerialize())                                                             \
        SR_Field(prevSteps)                                                                                            \
        SR_Field(stages)                                                                                               \
        SR_Attribute(RIdidive::Attribute_DoNotSerialize())                                                             \
    SR_EndStruct()
// clang-format on
