#pragma once

#include <cstdint>

#include "tarvo_core/reflection/attributes.h"

// The reflection attributes through which a component type declares that state capture saves and
// restores it, and those that select what a partial restore skips. Capture itself names no
// component type: it walks the registered types that carry one of these.
namespace tarvo::attribute {

// On an entity component type: its storage is part of a captured state. A non-zero
// requiredComponentId (the registry's 32-bit id of another component type) limits the capture to
// times when that other type's storage holds at least one entity. The id is a run-time value of
// one registry, so it is not a reflected member.
class CaptureState : public RIdidive::Attribute {
public:
    explicit CaptureState(uint32_t requiredComponent = 0) : requiredComponentId(requiredComponent) {}
    SR_AttributeClassOverrides()

    uint32_t requiredComponentId = 0;
};

// On a registry-context value type: the one value of each registry is part of a captured state.
class CaptureStateCtx : public RIdidive::Attribute {
public:
    SR_AttributeClassOverrides()
};

// On a component type whose values are adjoints (gradients) of a differentiable scene: restores
// of a state pair for back-propagation leave them as they are.
class HasAdjoint : public RIdidive::Attribute {
public:
    SR_AttributeClassOverrides()
};

// On a component type holding the previous step's targets: the second restore of a state pair
// leaves them as the first one set them.
class HasOldTarget : public RIdidive::Attribute {
public:
    SR_AttributeClassOverrides()
};

} // namespace tarvo::attribute

SR_DeclareTypeInfo(, tarvo::attribute::CaptureState)
SR_DeclareTypeInfo(, tarvo::attribute::CaptureStateCtx)
SR_DeclareTypeInfo(, tarvo::attribute::HasAdjoint)
SR_DeclareTypeInfo(, tarvo::attribute::HasOldTarget)
