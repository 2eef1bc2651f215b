#pragma once

#include "tarvo_core/export.h"
#include "tarvo_core/reflection/type_id.h"

namespace RIdidive {

class TypeInfo;

// The root of classes whose objects know their own reflected type at run time, so that code
// holding a base pointer can write, read, copy and destroy the whole object through its
// description (the debug-net messages are the users).
class TARVO_CORE_API BaseObject {
public:
    BaseObject() = default;
    BaseObject(const BaseObject&) = default;
    BaseObject& operator=(const BaseObject&) = default;
    virtual ~BaseObject();

    // The registered description of the object's dynamic type, and its id.
    virtual const TypeInfo* GetTypeInfo() const = 0;
    virtual TypeId GetTypeId() const = 0;
};

} // namespace RIdidive
