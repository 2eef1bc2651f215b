#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "tarvo_core/export.h"
#include "tarvo_core/reflection/type_id.h"

// The type information model: one TypeInfo object describes one reflected native type at run time,
// so code that knows nothing about the type at compile time can create, copy, validate and walk
// its objects. This header holds the common base, the scalar kinds (primitives, strings, dynamic
// JSON values, enumerations) and the structure kinds (structures and their fields); the container
// kinds are in container_type_info.h and the builders in type_info_builder.h.
//
// Type information is built once by its registration, never freed, and immutable afterwards: all
// threads read it without locks. The members are public because the builders, the serialisers
// and the editors read them directly; only the builders write them.

namespace picojson {
class value;
}

namespace RIdidive {

class Attribute;
class StreamWriter;
class StreamReader;

// What reading JSON reports besides values it cannot read (values, not bit numbers).
enum class DeserializeFlags : uint32_t {
    None = 0,
    // A structure field without a member in the JSON object (optional fields are exempt).
    ReportMissingFields = 1,
    // Object members that match no field, or match a field marked not to be serialised.
    ReportUnknownFields = 2,
    // Enumerations are read from item names only: a JSON number is a value of the wrong kind (for
    // documents written only from named values, where a number can only be a typo or a value that
    // names no item).
    EnumNamesOnly = 4,
};

constexpr DeserializeFlags operator|(DeserializeFlags a, DeserializeFlags b) {
    return static_cast<DeserializeFlags>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr DeserializeFlags operator&(DeserializeFlags a, DeserializeFlags b) {
    return static_cast<DeserializeFlags>(static_cast<uint32_t>(a) & static_cast<uint32_t>(b));
}
constexpr bool HasFlag(DeserializeFlags flags, DeserializeFlags flag) {
    return (static_cast<uint32_t>(flags) & static_cast<uint32_t>(flag)) != 0;
}

// The serialisation slots that each kind of type information overrides.
#define SR_DETAIL_SERIALIZATION_OVERRIDES()                                                                            \
    void SerializeInner(const void* object, picojson::value& out) const override;                                      \
    void DeserializeInner(const picojson::value& in, void* object, ::RIdidive::DeserializeFlags flags, int& issues)    \
        const override;                                                                                                \
    bool SerializeToBytesInner(const void* object, ::RIdidive::StreamWriter& writer) const override;                   \
    bool DeserializeFromBytesInner(::RIdidive::StreamReader& reader, void* object) const override;                     \
    void SerializeTypeInfoImpl(picojson::value& description, picojson::value& document) const override;

// One attachment of an attribute: the id of the attribute's own class and the attribute.
struct AttributeEntry {
    TypeId typeId = 0;
    const Attribute* attribute = nullptr;
};

// Attributes of a type, field or enumeration item, in the order added; one entry per class.
using AttributeList = std::vector<AttributeEntry>;

// The attribute of the first entry with that id, or null (also when that entry holds null).
TARVO_CORE_API const Attribute* FindAttribute(const AttributeList& attributes, TypeId typeId);

class TARVO_CORE_API TypeInfo {
public:
    using ConstructInPlaceFn = void (*)(void* object);
    using ConstructInPlaceByCopyFn = void (*)(void* object, const void* source);
    using DestructInPlaceFn = void (*)(void* object);

    TypeInfo() = default;
    virtual ~TypeInfo();

    // Whether objects may be copied and stored as their raw bytes.
    virtual bool IsMemCopySafe() const;
    // Primitives only; every other kind throws.
    virtual uint64_t ToUInt64(const void* object) const;
    virtual void FromUInt64(uint64_t value, void* object) const;
    // Assigns the source's value to the destination, without change notification of this type.
    virtual void SetInner(const void* source, void* destination) const = 0;
    // Whether the object is valid under the range attributes of the given list (the type's own list
    // when validation starts at the type, a field's own list when it starts at a field).
    virtual bool IsValidInner(const void* object, const AttributeList& attributes) const = 0;

    // The JSON form (json_form.h). SerializeInner replaces what out held with the object's form
    // (pairs set their two members in it instead); DeserializeInner reads in into the object,
    // printing and counting what it cannot store, and throws std::runtime_error for values of the
    // wrong JSON kind. Neither looks at the type's own Attribute_DoNotSerialize. Every kind of the
    // library overrides the four; the base throws "TypeInfo::<operation> not supported for this
    // type".
    virtual void SerializeInner(const void* object, picojson::value& out) const;
    virtual void DeserializeInner(const picojson::value& in, void* object, DeserializeFlags flags, int& issues) const;
    // The byte form (byte_stream.h): false when a write or read failed or the bytes do not fit the
    // object; what was read before a failure stays in the object.
    virtual bool SerializeToBytesInner(const void* object, StreamWriter& writer) const;
    virtual bool DeserializeFromBytesInner(StreamReader& reader, void* object) const;
    // Writes the members of the type's JSON description into description and describes the types
    // it refers to into document. Every kind calls the base first, which writes the common keys.
    virtual void SerializeTypeInfoImpl(picojson::value& description, picojson::value& document) const;

    // Entry points: a type carrying Attribute_DoNotSerialize is neither written nor read by them.
    // Serialize stores the object's JSON form into out.
    void Serialize(const void* object, picojson::value& out) const;
    // Sets issues to 0 and reads in into the object. A failure raised while reading is printed as
    // "Failure while deserializing type '%s': %s" and counted; nothing is thrown.
    void Deserialize(const picojson::value& in, void* object, DeserializeFlags flags, int& issues) const;
    // True when every write or read succeeded.
    bool SerializeToBytes(const void* object, StreamWriter& writer) const;
    bool DeserializeFromBytes(StreamReader& reader, void* object) const;

    // Adds the type's description, and those of every type it refers to, to the document (a JSON
    // object keyed by full names; anything else is replaced by an empty object first).
    void SerializeTypeInfo(picojson::value& document) const;
    // The description document of this type alone, pretty or compact.
    std::string TypeInfoToJson(bool pretty) const;

    // A new default-constructed object from resource (null: the library's default allocator), or
    // null when the type cannot be default-constructed (nothing is allocated then).
    void* New(std::pmr::memory_resource* resource = nullptr) const;
    // A new copy of source, or null when the type cannot be copy-constructed.
    void* Clone(const void* source, std::pmr::memory_resource* resource = nullptr) const;
    // Destroys an object made by New or Clone and returns its storage to the same resource.
    void Delete(void* object, std::pmr::memory_resource* resource = nullptr) const;

    // SetInner, then the callback of the type's Attribute_OnChanged (when one is attached).
    void Set(const void* source, void* destination) const;
    bool IsValid(const void* object) const { return IsValidInner(object, _attributes); }

    const Attribute* GetAttribute(TypeId typeId) const { return FindAttribute(_attributes, typeId); }
    bool HasAttribute(TypeId typeId) const { return GetAttribute(typeId) != nullptr; }

    CoreType _coreType = X_Invalid;
    uint64_t _alignment = 0;
    uint64_t _sizeInBytes = 0;
    AttributeList _attributes;
    ConstructInPlaceFn _constructInPlace = nullptr;
    ConstructInPlaceByCopyFn _constructInPlaceByCopy = nullptr;
    DestructInPlaceFn _destructInPlace = nullptr;
    // Short name: the full name with every namespace qualifier removed.
    const char* _name = nullptr;
    const char* _nameWithNamespace = nullptr;
    TypeId _typeId = 0;

protected:
    TypeInfo(const TypeInfo&) = default;
    TypeInfo& operator=(const TypeInfo&) = default;
};

// The eleven primitive kinds, one shared instance each (GetPrimitiveInfo). T is bool, uint8_t,
// int8_t, uint16_t, int16_t, uint32_t, int32_t, uint64_t, int64_t, float or double.
template <typename T> class TARVO_CORE_API PrimitiveTypeInfo final : public TypeInfo {
public:
    // True unless the primitive's own list holds an Attribute_DoNotSerialize.
    bool IsMemCopySafe() const override;
    // Integers zero- or sign-extended; floating values rounded toward zero, negative and NaN
    // giving 0 and values of 2^64 or more giving 2^64 - 1.
    uint64_t ToUInt64(const void* object) const override;
    // Integers keep the low bits; bool stores value != 0; floating values round to nearest.
    void FromUInt64(uint64_t value, void* object) const override;
    void SetInner(const void* source, void* destination) const override;
    // Bounded by the first range attribute of the kind's family in the list (UIntRange for bool
    // and unsigned, IntRange for signed, FloatRange for float and double); NaN is always valid.
    bool IsValidInner(const void* object, const AttributeList& attributes) const override;
    // JSON: boolean, integer (uint64 as its two's complement bits) or number; bytes: the value's
    // bytes as held in memory.
    SR_DETAIL_SERIALIZATION_OVERRIDES()
};

extern template class PrimitiveTypeInfo<bool>;
extern template class PrimitiveTypeInfo<uint8_t>;
extern template class PrimitiveTypeInfo<int8_t>;
extern template class PrimitiveTypeInfo<uint16_t>;
extern template class PrimitiveTypeInfo<int16_t>;
extern template class PrimitiveTypeInfo<uint32_t>;
extern template class PrimitiveTypeInfo<int32_t>;
extern template class PrimitiveTypeInfo<uint64_t>;
extern template class PrimitiveTypeInfo<int64_t>;
extern template class PrimitiveTypeInfo<float>;
extern template class PrimitiveTypeInfo<double>;

// String kinds: text reached as characters and length.
class TARVO_CORE_API StringTypeInfo : public TypeInfo {
public:
    virtual std::string_view GetStringView(const void* object) const = 0;
    // Replaces the content; true when stored.
    virtual bool SetString(void* object, const char* data, size_t length) const = 0;

    // Through GetStringView and SetString: a JSON string; bytes: u64 length, then the characters.
    SR_DETAIL_SERIALIZATION_OVERRIDES()

    bool _isNullTerminated = false;
    bool _isReadOnly = false;
};

// The standard string: "std::string", short name "string".
class TARVO_CORE_API StdStringTypeInfo final : public StringTypeInfo {
public:
    StdStringTypeInfo();
    bool IsMemCopySafe() const override { return false; }
    void SetInner(const void* source, void* destination) const override;
    bool IsValidInner(const void* object, const AttributeList& attributes) const override { return true; }
    std::string_view GetStringView(const void* object) const override;
    bool SetString(void* object, const char* data, size_t length) const override;
};

// A dynamic JSON value of picojson ("picojson_value", kind CT_other), held and copied whole.
class TARVO_CORE_API PicojsonValueTypeInfoImpl final : public TypeInfo {
public:
    bool IsMemCopySafe() const override { return false; }
    void SetInner(const void* source, void* destination) const override;
    bool IsValidInner(const void* object, const AttributeList& attributes) const override { return true; }
    // Written and read as the JSON value itself; bytes: its compact text as a string.
    SR_DETAIL_SERIALIZATION_OVERRIDES()
};

struct TARVO_CORE_API EnumItem {
    const char* _name = nullptr;
    // The value as the underlying type's ToUInt64 gives it (negative values sign-extended).
    uint64_t _value = 0;
    AttributeList _attributes;

    const Attribute* GetAttribute(TypeId typeId) const { return FindAttribute(_attributes, typeId); }
};

class TARVO_CORE_API EnumTypeInfo : public TypeInfo {
public:
    bool IsMemCopySafe() const override;
    void SetInner(const void* source, void* destination) const override;
    // The underlying integer's validity under the same list; whether the value names an item is
    // not tested.
    bool IsValidInner(const void* object, const AttributeList& attributes) const override;
    // JSON: the first item's name for the value, else the number; bytes: the underlying integer.
    SR_DETAIL_SERIALIZATION_OVERRIDES()

    // The value through the underlying type (ToUInt64 / FromUInt64 of the enum itself throw).
    virtual uint64_t GetValue(const void* object) const;
    virtual void SetValue(void* object, uint64_t value) const;
    virtual const std::type_info& GetCppType() const { return *_cppType; }

    const EnumItem* FindItemByValue(uint64_t value) const;
    // Exact name first, then the name ignoring ASCII case, then an exact alias recorded with
    // Attribute_PreviouslyKnownAs; null when none matches.
    const EnumItem* FindItemByName(const char* text, size_t length) const;
    const EnumItem* FindItemByName(std::string_view text) const { return FindItemByName(text.data(), text.size()); }

    std::vector<EnumItem> _items;
    const TypeInfo* _innerType = nullptr;
    const std::type_info* _cppType = nullptr;
};

// One field of a structure. Field descriptions are shared: a derived structure lists the very
// field descriptions of its bases.
class TARVO_CORE_API FieldTypeInfo final : public TypeInfo {
public:
    bool IsMemCopySafe() const override;
    // The inner type's Set, so the inner type's change notification runs too.
    void SetInner(const void* source, void* destination) const override;
    // The inner type's validity under the field's own attributes; the given list is ignored.
    bool IsValidInner(const void* object, const AttributeList& attributes) const override;
    // SerializeInner is called with the field's address and the structure's JSON object, and sets
    // the field's member in it; DeserializeInner reads the member's value into the field and turns
    // a failure into one printed and counted issue.
    SR_DETAIL_SERIALIZATION_OVERRIDES()

    void* GetFieldPtr(void* object) const { return static_cast<unsigned char*>(object) + _offset; }
    const void* GetFieldPtr(const void* object) const { return static_cast<const unsigned char*>(object) + _offset; }

    const TypeInfo* _innerType = nullptr;
    uint64_t _offset = 0;
};

class TARVO_CORE_API StructTypeInfo : public TypeInfo {
public:
    // An empty description bound to a native type; the builders fill the rest.
    explicit StructTypeInfo(const std::type_info& cppType);
    StructTypeInfo(const StructTypeInfo&) = default;

    bool IsMemCopySafe() const override { return _isMemCopySafe; }
    // Field by field through each field description's Set.
    void SetInner(const void* source, void* destination) const override;
    // Each field under its own attributes; the struct's incoming list is not passed on.
    bool IsValidInner(const void* object, const AttributeList& attributes) const override;
    // JSON: one object member per field; bytes: the raw object when memcopy-safe, else field by
    // field.
    SR_DETAIL_SERIALIZATION_OVERRIDES()

    const FieldTypeInfo* FindField(const char* name, size_t length) const;
    const FieldTypeInfo* FindField(std::string_view name) const { return FindField(name.data(), name.size()); }
    const StructTypeInfo* FindBaseClass(TypeId typeId) const;
    // The struct itself or any direct or indirect base.
    bool IsSameOrDerivedFrom(TypeId typeId) const;
    bool IsSameOrDerivedFrom(std::type_index cppType) const;

    // Base fields first (adding a base appends its fields), then the struct's own.
    std::vector<FieldTypeInfo*> _fields;
    // Flattened: each added base followed by that base's own bases.
    std::vector<const StructTypeInfo*> _baseClasses;
    const std::type_info* _cppType = nullptr;
    bool _isMemCopySafe = false;
    // Whether the raw bytes of a memcopy-safe object may hold values that its type cannot (bool
    // bytes other than 0 and 1, variant indices beyond the alternatives), so that raw bytes from a
    // stream must be checked before they become the object. FinalizeStruct narrows it.
    bool _rawBytesNeedChecks = true;
    // Set by FinalizeStruct when every check of those raw bytes is of a bool byte: the bytes are
    // then read in place and each bool byte at these offsets made 0 or 1, without walking the
    // fields. Otherwise (a variant inside) the check walks the description.
    bool _rawChecksAreBools = false;
    std::vector<uint32_t> _rawBoolOffsets;
};

// The shared primitive description of a core type. Throws "Invalid CoreType for GetPrimitiveInfo"
// above 21 and "Not a primitive type" for values without one.
TARVO_CORE_API const TypeInfo* GetPrimitiveInfo(CoreType coreType);

// A new primitive description of the core type under the given full name, registered against its
// native type. Throws "Expected a primitive CoreType for MakePrimitiveInfo" for CT_string; null
// for other values outside 1-12. Fills the core-type table while the library loads.
TARVO_CORE_API TypeInfo* MakePrimitiveInfo(CoreType coreType, const char* name);

namespace detail {

// Construct, copy-construct and destroy count consecutive objects _sizeInBytes apart; the type
// must have the function used.
TARVO_CORE_API void ArrayConstructInPlace(const TypeInfo& type, void* address, uint64_t count);
TARVO_CORE_API void ArrayConstructInPlaceByCopy(const TypeInfo& type, void* address, uint64_t count,
                                                const void* source);
TARVO_CORE_API void ArrayDestructInPlace(const TypeInfo& type, void* address, uint64_t count);

} // namespace detail
} // namespace RIdidive
