#pragma once

// Reflection shared by the modules that describe integration bundles: the name of a reflected
// template instance, one IntegrationBundle instance, and a component whose only base is a bundle.

#include <initializer_list>
#include <string>

#include "tarvo_core/reflection/attributes.h"
#include "tarvo_core/reflection/registration.h"

#include "ecs/tarvo_capture_attributes.h"

namespace tarvo::detail {

// "base<arg1,arg2>", each argument a full reflected name or enumerator.
inline const char* TemplateName(const char* base, std::initializer_list<std::string> arguments) {
    return RIdidive::detail::MakeTemplateTypeName(base, RIdidive::detail::TemplateArgList(arguments).c_str());
}

} // namespace tarvo::detail

// Only prevSteps outlives a step, so the step-start value and the stages are not serialised.
// clang-format off
#define TARVO_INTEGRATION_BUNDLE(Element)                                                                              \
    SR_BeginStructNamed(::tarvo::detail::TemplateName("tarvo::IntegrationBundle", {SR_TypeArg(Element)}),              \
                        tarvo::IntegrationBundle<Element>)                                                             \
        SR_Field(stepStart)                                                                                            \
        SR_Attribute(RIdidive::Attribute_DoNotSerialize())                                                             \
        SR_Field(prevSteps)                                                                                            \
        SR_Field(stages)                                                                                               \
        SR_Attribute(RIdidive::Attribute_DoNotSerialize())                                                             \
    SR_EndStruct()

// A bundle component: the bundle as its only base, always captured.
#define TARVO_BUNDLE_COMPONENT(name, Component, Element)                                                               \
    SR_BeginStructNamed(name, Component)                                                                               \
        SR_Attribute(tarvo::attribute::CaptureState(0))                                                                \
        SR_BaseClass(tarvo::IntegrationBundle<Element>)                                                                \
    SR_EndStruct()
// clang-format on
