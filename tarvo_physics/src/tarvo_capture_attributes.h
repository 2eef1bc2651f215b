#pragma once

#include <cstdint>

#include "tarvo_core/reflection/attributes.h"

// The two reflection attributes through which a component type declares that state capture saves
// and restores it. Capture itself names no component type: it walks the registered types that
// carry one of these.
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

} // namespace tarvo::attribute

SR_DeclareTypeInfo(, tarvo::attribute::CaptureState)
SR_DeclareTypeInfo(, tarvo::attribute::CaptureStateCtx)
