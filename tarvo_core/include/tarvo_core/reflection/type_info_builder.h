#pragma once

#include <cstdint>
#include <string>
#include <typeinfo>

#include "tarvo_core/export.h"
#include "tarvo_core/reflection/container_type_info.h"
#include "tarvo_core/reflection/type_info.h"

// The builders that create and fill type information, called by registrations (registration.h).
// Each check throws std::runtime_error with a fixed text; such failures are programming errors of
// registrations.
//
// Names: every type has a full name (hashed to its id) and a short name, the full name with every
// namespace qualifier removed. Given names are used as they are and must outlive the process (in
// practice string literals); generated names never contain blanks, are 1 to 255 characters long
// ("Type name is too long" otherwise) and are allocated once, never freed.

namespace RIdidive {

// Narrows the structure's memcopy flag by its fields' types; the last call of every structure
// registration.
TARVO_CORE_API StructTypeInfo& FinalizeStruct(StructTypeInfo& structure);

namespace detail {

// Names.

// The short name: for a name without "<" the part after its last ":", otherwise the name with
// every qualifier ("::" and the identifier directly before it) removed at any depth; a "::" at
// the very start of a name stays. Returns the name itself or a suffix of it when nothing else is
// cut, else a generated name.
TARVO_CORE_API const char* MakeShortTypeName(const char* name);
// The concatenation of six texts (null counts as empty).
TARVO_CORE_API const char* MakeTypeName(const char* a, const char* b, const char* c = "", const char* d = "",
                                        const char* e = "", const char* f = "");
// name "<" arguments ">", after removing one trailing "," from arguments. Throws "Missing type
// name" or "Missing template argument list" for a null or empty input.
TARVO_CORE_API const char* MakeTemplateTypeName(const char* name, const char* arguments);

// Structures.

TARVO_CORE_API StructTypeInfo* MakeStructImpl(const char* name, const std::type_info& cppType, uint64_t sizeInBytes,
                                              uint64_t alignment, bool isMemCopySafe);
// Throws "Adding the same field more than once" when a field (own or inherited) has that name.
TARVO_CORE_API void AddField(StructTypeInfo& structure, const char* name, uint64_t offset, const TypeInfo& fieldType);
// Throws "Field not found".
TARVO_CORE_API void RemoveField(StructTypeInfo& structure, const char* name);
// Appends the base, its own bases and its fields. Bases must lie at offset 0 and form no cycle and
// no diamond.
TARVO_CORE_API void AddBaseClass(StructTypeInfo& structure, const StructTypeInfo& base, uint64_t offset);
// To the structure's own list while it has no fields, afterwards to its last field. A last field
// inherited from a base class is refused: its description is the base's, already published.
TARVO_CORE_API void AddAttribute(StructTypeInfo& structure, const Attribute* attribute);
// To the type's own list.
TARVO_CORE_API void AddAttribute(TypeInfo& type, const Attribute* attribute);
// A copy sharing fields, bases, attributes, names, id and functions; not registered.
TARVO_CORE_API StructTypeInfo* CloneStructImpl(const StructTypeInfo& structure);

// Enumerations.

TARVO_CORE_API EnumTypeInfo* MakeEnum(const char* name, const std::type_info& cppType, const TypeInfo& underlyingType);
// Throws "Attempting to add the same enum value more than once!" when FindItemByName finds name.
TARVO_CORE_API void AddEnumItem(EnumTypeInfo& enumeration, const char* name, uint64_t value);
// To the enumeration's own list while it has no items, afterwards to its last item (with the alias
// checks of Attribute_PreviouslyKnownAs).
TARVO_CORE_API void AddAttribute(EnumTypeInfo& enumeration, const Attribute* attribute);
// The name of the first item with that value, or "".
TARVO_CORE_API const char* EnumToStringImpl(const EnumTypeInfo& enumeration, uint64_t value);
// Appends the text naming an enumeration value as a template argument: "Full::Item" for a scoped
// enumeration, the full name's qualifiers and the item for an unscoped one.
TARVO_CORE_API void AppendTemplateArgStr_EnumValue(const EnumTypeInfo& enumeration, uint64_t value, bool scoped,
                                                   std::string& text);

// Containers.

// name null: "E[N]"; template name: "name<E,N>" ("name<E>" when N is 0); plain name: the name.
TARVO_CORE_API FixedArrayTypeInfo* MakeFixedArrayTypeInfoImpl(const char* name, bool isTemplate,
                                                              const TypeInfo& elementType,
                                                              const std::type_info& cppType, uint64_t sizeInBytes,
                                                              uint64_t alignment, uint64_t numElements,
                                                              bool isMemCopySafe);
// Template name: "name<E>"; plain name: the name.
TARVO_CORE_API void InitDynamicArrayTypeInfoImpl(ArrayTypeInfo& array, const char* name, bool isTemplate,
                                                 const TypeInfo& elementType, const std::type_info& cppType,
                                                 uint64_t sizeInBytes, uint64_t alignment);
// "std::pair<T,U>".
TARVO_CORE_API PairTypeInfo* MakePairTypeInfo(const std::type_info& cppType, const TypeInfo& typeT,
                                              const TypeInfo& typeU, uint64_t sizeInBytes, uint64_t alignment,
                                              uint64_t offsetT, uint64_t offsetU);
// "name<K,V>".
TARVO_CORE_API void InitMapTypeInfo(MapTypeInfo& map, const char* name, const std::type_info& cppType,
                                    uint64_t sizeInBytes, uint64_t alignment, const TypeInfo& keyType,
                                    const TypeInfo& valueType);
// "std::optional<T>".
TARVO_CORE_API OptionalTypeInfo* MakeOptionalTypeInfo(const std::type_info& cppType, const TypeInfo& innerType,
                                                      uint64_t sizeInBytes, uint64_t alignment,
                                                      OptionalTypeInfo::EmplaceFn emplace,
                                                      OptionalTypeInfo::GetValueFn getValue,
                                                      OptionalTypeInfo::SetValueFn setValue);
// "name<A,B,...>" over the alternatives the caller put in _innerTypes (1 to 255 of them). The id
// is not registered.
TARVO_CORE_API void InitVariantTypeInfo(VariantTypeInfo& variant, const char* name, uint64_t sizeInBytes,
                                        uint64_t alignment, bool isMemCopySafe);
TARVO_CORE_API TypeInfo* MakePicojsonValueTypeInfo();

} // namespace detail
} // namespace RIdidive
