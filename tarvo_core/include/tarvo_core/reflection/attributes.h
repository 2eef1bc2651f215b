#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "tarvo_core/export.h"
#include "tarvo_core/reflection/registration.h"
#include "tarvo_core/reflection/type_info.h"

// Attributes: small objects attached to a type, a field or an enumeration item, carrying what the
// plain type does not say (ranges, units, labels, older names, change callbacks, serialisation
// switches). Each attribute class is itself a reflected structure deriving from Attribute and is
// identified everywhere by the TypeId of its type information. Registrations create attribute
// objects with their native constructors; the objects are never freed.

namespace RIdidive {
class Attribute;
class Attribute_DoNotSerialize;
class Attribute_DoNotSerializeDefaults;
class Attribute_PreviouslyKnownAs;
class Attribute_Units;
class Attribute_DisplayName;
class Attribute_JsonString;
class Attribute_IgnoreExtraneousFields;
class Attribute_OnChanged;
class Attribute_UIntRange;
class Attribute_IntRange;
class Attribute_FloatRange;
class Attribute_Description;
class Attribute_Color;
class Attribute_ReadOnly;
class Attribute_HideFromEditor;
} // namespace RIdidive

SR_DeclareTypeInfo(TARVO_CORE_API, RIdidive::Attribute)
SR_DeclareTypeInfo(TARVO_CORE_API, RIdidive::Attribute_DoNotSerialize)
SR_DeclareTypeInfo(TARVO_CORE_API, RIdidive::Attribute_DoNotSerializeDefaults)
SR_DeclareTypeInfo(TARVO_CORE_API, RIdidive::Attribute_PreviouslyKnownAs)
SR_DeclareTypeInfo(TARVO_CORE_API, RIdidive::Attribute_Units)
SR_DeclareTypeInfo(TARVO_CORE_API, RIdidive::Attribute_DisplayName)
SR_DeclareTypeInfo(TARVO_CORE_API, RIdidive::Attribute_JsonString)
SR_DeclareTypeInfo(TARVO_CORE_API, RIdidive::Attribute_IgnoreExtraneousFields)
SR_DeclareTypeInfo(TARVO_CORE_API, RIdidive::Attribute_OnChanged)
SR_DeclareTypeInfo(TARVO_CORE_API, RIdidive::Attribute_UIntRange)
SR_DeclareTypeInfo(TARVO_CORE_API, RIdidive::Attribute_IntRange)
SR_DeclareTypeInfo(TARVO_CORE_API, RIdidive::Attribute_FloatRange)
SR_DeclareTypeInfo(TARVO_CORE_API, RIdidive::Attribute_Description)
SR_DeclareTypeInfo(TARVO_CORE_API, RIdidive::Attribute_Color)
SR_DeclareTypeInfo(TARVO_CORE_API, RIdidive::Attribute_ReadOnly)
SR_DeclareTypeInfo(TARVO_CORE_API, RIdidive::Attribute_HideFromEditor)

namespace RIdidive {

// The id of attribute class A, computed once.
template <typename A> TypeId AttributeTypeId() {
    static const TypeId typeId = RIdidiveTypeTraits<A>::GetTypeInfo()._typeId;
    return typeId;
}

// The first entry of class A in the list, as an A, or null.
template <typename A> const A* FindAttribute(const AttributeList& attributes) {
    if (attributes.empty()) {
        return nullptr;
    }
    return static_cast<const A*>(FindAttribute(attributes, AttributeTypeId<A>()));
}

// The root of every attribute class; reflected as "RIdidive::Attribute", a structure without fields.
class TARVO_CORE_API Attribute {
public:
    Attribute() = default;
    Attribute(const Attribute&) = default;
    Attribute& operator=(const Attribute&) = default;
    virtual ~Attribute();

    // The type information of the object's own attribute class, and its id.
    virtual const TypeInfo& GetTypeInfo() const;
    virtual TypeId GetTypeId() const;
};

// Declares the two overrides every attribute class defines (in its source file, with
// SR_DefineAttributeClass) to give its own class's description and id.
#define SR_AttributeClassOverrides()                                                                                   \
    const ::RIdidive::TypeInfo& GetTypeInfo() const override;                                                          \
    ::RIdidive::TypeId GetTypeId() const override;

#define SR_DefineAttributeClass(...)                                                                                   \
    const ::RIdidive::TypeInfo& __VA_ARGS__::GetTypeInfo() const {                                                     \
        return RIdidiveTypeTraits<__VA_ARGS__>::GetTypeInfo();                                                         \
    }                                                                                                                  \
    ::RIdidive::TypeId __VA_ARGS__::GetTypeId() const {                                                                \
        return ::RIdidive::AttributeTypeId<__VA_ARGS__>();                                                             \
    }

// The value is not written or read by the serialisers; on a primitive type it also makes the type
// not memcopy-safe.
class TARVO_CORE_API Attribute_DoNotSerialize : public Attribute {
public:
    SR_AttributeClassOverrides()
};

// Members equal to a default object's are left out of the JSON form; recursive extends this into
// nested values.
class TARVO_CORE_API Attribute_DoNotSerializeDefaults : public Attribute {
public:
    explicit Attribute_DoNotSerializeDefaults(bool recursiveDefaults = false) : recursive(recursiveDefaults) {}
    SR_AttributeClassOverrides()

    bool recursive = false;
};

// Older names: aliases of an enumeration item (matched exactly), older JSON keys of a field.
class TARVO_CORE_API Attribute_PreviouslyKnownAs : public Attribute {
public:
    explicit Attribute_PreviouslyKnownAs(std::vector<std::string> names) : previousNames(std::move(names)) {}
    Attribute_PreviouslyKnownAs(std::initializer_list<std::string> names) : previousNames(names) {}
    SR_AttributeClassOverrides()

    std::vector<std::string> previousNames;
};

// The unit of a number field, as text (for instance "Pa/m").
class TARVO_CORE_API Attribute_Units : public Attribute {
public:
    explicit Attribute_Units(std::string unitsText) : units(std::move(unitsText)) {}
    SR_AttributeClassOverrides()

    std::string units;
};

// The label under which editors show a field or type.
class TARVO_CORE_API Attribute_DisplayName : public Attribute {
public:
    explicit Attribute_DisplayName(std::string name) : displayName(std::move(name)) {}
    SR_AttributeClassOverrides()

    std::string displayName;
};

// A string field holding JSON text stands in JSON files as the JSON value itself.
class TARVO_CORE_API Attribute_JsonString : public Attribute {
public:
    SR_AttributeClassOverrides()
};

// Reading a structure from JSON does not report members it does not know.
class TARVO_CORE_API Attribute_IgnoreExtraneousFields : public Attribute {
public:
    SR_AttributeClassOverrides()
};

// Runs after TypeInfo::Set has copied a value into an object of the type or into the field, on the
// thread that called Set. An empty callback makes Set throw std::bad_function_call.
class TARVO_CORE_API Attribute_OnChanged : public Attribute {
public:
    explicit Attribute_OnChanged(std::function<void()> onChanged) : callback(std::move(onChanged)) {}
    SR_AttributeClassOverrides()

    std::function<void()> callback;
};

// Inclusive bounds for bool and unsigned integer values.
class TARVO_CORE_API Attribute_UIntRange : public Attribute {
public:
    Attribute_UIntRange(uint64_t minimum, uint64_t maximum) : min(minimum), max(maximum) {}
    SR_AttributeClassOverrides()

    uint64_t min = 0;
    uint64_t max = 0;
};

// Inclusive bounds for signed integer values.
class TARVO_CORE_API Attribute_IntRange : public Attribute {
public:
    Attribute_IntRange(int64_t minimum, int64_t maximum) : min(minimum), max(maximum) {}
    SR_AttributeClassOverrides()

    int64_t min = 0;
    int64_t max = 0;
};

// Inclusive bounds for float and double values (compared as float for float values).
class TARVO_CORE_API Attribute_FloatRange : public Attribute {
public:
    Attribute_FloatRange(double minimum, double maximum) : min(minimum), max(maximum) {}
    SR_AttributeClassOverrides()

    double min = 0.0;
    double max = 0.0;
};

// The explanation editors show when the pointer rests on a field (its tooltip).
class TARVO_CORE_API Attribute_Description : public Attribute {
public:
    explicit Attribute_Description(std::string text) : description(std::move(text)) {}
    SR_AttributeClassOverrides()

    std::string description;
};

// A field of three or four numbers is a colour (RGB or RGBA in 0..1) and is edited with a colour
// picker.
class TARVO_CORE_API Attribute_Color : public Attribute {
public:
    SR_AttributeClassOverrides()
};

// Editors show the field but do not let the user change it.
class TARVO_CORE_API Attribute_ReadOnly : public Attribute {
public:
    SR_AttributeClassOverrides()
};

// The field is serialised as usual but editors do not show it.
class TARVO_CORE_API Attribute_HideFromEditor : public Attribute {
public:
    SR_AttributeClassOverrides()
};

} // namespace RIdidive
