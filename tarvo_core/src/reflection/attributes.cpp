/*
 * Gives the attribute base class its out-of-line members and passes the attribute classes to the
 * reflection macros. Each derived class appears twice: once in an SR_DefineAttributeClass line and
 * once in an SR_BeginStruct block that names its base and its reflected fields. The base itself
 * has only a block, because its type queries are written by hand here. A new attribute class in
 * this list needs both entries, and a field left out of its block is not part of its reflected
 * structure.
 */
#include "tarvo_core/reflection/attributes.h"

namespace RIdidive {

// Defaulted out of line, so the destructor's code is emitted in this translation unit only.
Attribute::~Attribute() = default;

// Names Attribute statically, so an object of a derived class gets the base's description here
// unless its class supplies its own.
const TypeInfo& Attribute::GetTypeInfo() const {
    return RIdidiveTypeTraits<Attribute>::GetTypeInfo();
}

// Must name the same class as GetTypeInfo above, so that an attribute's id and description agree.
TypeId Attribute::GetTypeId() const {
    return AttributeTypeId<Attribute>();
}

} // namespace RIdidive

// These lines stand outside the namespace, which is why each class name is written fully
// qualified.
SR_DefineAttributeClass(RIdidive::Attribute_DoNotSerialize)
SR_DefineAttributeClass(RIdidive::Attribute_DoNotSerializeDefaults)
SR_DefineAttributeClass(RIdidive::Attribute_PreviouslyKnownAs)
SR_DefineAttributeClass(RIdidive::Attribute_Units)
SR_DefineAttributeClass(RIdidive::Attribute_DisplayName)
SR_DefineAttributeClass(RIdidive::Attribute_JsonString)
SR_DefineAttributeClass(RIdidive::Attribute_IgnoreExtraneousFields)
SR_DefineAttributeClass(RIdidive::Attribute_OnChanged)
SR_DefineAttributeClass(RIdidive::Attribute_UIntRange)
SR_DefineAttributeClass(RIdidive::Attribute_IntRange)
SR_DefineAttributeClass(RIdidive::Attribute_FloatRange)
SR_DefineAttributeClass(RIdidive::Attribute_Description)
SR_DefineAttributeClass(RIdidive::Attribute_Color)
SR_DefineAttributeClass(RIdidive::Attribute_ReadOnly)
SR_DefineAttributeClass(RIdidive::Attribute_HideFromEditor)

// The attribute classes are reflected structures: the base "RIdidive::Attribute" at offset 0, then
// their reflected fields. None is memcopy-safe (they have virtual functions).

SR_BeginStruct(RIdidive::Attribute)
SR_EndStruct()

SR_BeginStruct(RIdidive::Attribute_DoNotSerialize)
    SR_BaseClass(RIdidive::Attribute)
SR_EndStruct()

SR_BeginStruct(RIdidive::Attribute_DoNotSerializeDefaults)
    SR_BaseClass(RIdidive::Attribute)
    SR_Field(recursive)
SR_EndStruct()

SR_BeginStruct(RIdidive::Attribute_PreviouslyKnownAs)
    SR_BaseClass(RIdidive::Attribute)
    SR_Field(previousNames)
SR_EndStruct()

SR_BeginStruct(RIdidive::Attribute_Units)
    SR_BaseClass(RIdidive::Attribute)
    SR_Field(units)
SR_EndStruct()

SR_BeginStruct(RIdidive::Attribute_DisplayName)
    SR_BaseClass(RIdidive::Attribute)
    SR_Field(displayName)
SR_EndStruct()

SR_BeginStruct(RIdidive::Attribute_JsonString)
    SR_BaseClass(RIdidive::Attribute)
SR_EndStruct()

SR_BeginStruct(RIdidive::Attribute_IgnoreExtraneousFields)
    SR_BaseClass(RIdidive::Attribute)
SR_EndStruct()

SR_BeginStruct(RIdidive::Attribute_OnChanged)
    SR_BaseClass(RIdidive::Attribute)
SR_EndStruct()

SR_BeginStruct(RIdidive::Attribute_UIntRange)
    SR_BaseClass(RIdidive::Attribute)
    SR_Field(min)
    SR_Field(max)
SR_EndStruct()

SR_BeginStruct(RIdidive::Attribute_IntRange)
    SR_BaseClass(RIdidive::Attribute)
    SR_Field(min)
    SR_Field(max)
SR_EndStruct()

SR_BeginStruct(RIdidive::Attribute_FloatRange)
    SR_BaseClass(RIdidive::Attribute)
    SR_Field(min)
    SR_Field(max)
SR_EndStruct()

SR_BeginStruct(RIdidive::Attribute_Description)
    SR_BaseClass(RIdidive::Attribute)
    SR_Field(description)
SR_EndStruct()

SR_BeginStruct(RIdidive::Attribute_Color)
    SR_BaseClass(RIdidive::Attribute)
SR_EndStruct()

SR_BeginStruct(RIdidive::Attribute_ReadOnly)
    SR_BaseClass(RIdidive::Attribute)
SR_EndStruct()

SR_BeginStruct(RIdidive::Attribute_HideFromEditor)
    SR_BaseClass(RIdidive::Attribute)
SR_EndStruct()
