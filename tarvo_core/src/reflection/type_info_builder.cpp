#include "tarvo_core/reflection/type_info_builder.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "serialization_internal.h"
#include "tarvo_core/reflection/attributes.h"
#include "tarvo_core/reflection/registration.h"

namespace RIdidive {
namespace {

// Generated names live for the whole process; equal names share one text.
const char* InternName(std::string_view name) {
    static std::mutex* mutex = new std::mutex();
    static std::unordered_set<std::string>* pool = new std::unordered_set<std::string>();
    std::lock_guard<std::mutex> lock(*mutex);
    return pool->emplace(name).first->c_str();
}

// Names are limited to 255 characters (the generators of the format hold 256 bytes).
constexpr size_t kMaxTypeNameLength = 255;

void CheckNameLength(size_t length) {
    if (length == 0 || length > kMaxTypeNameLength) {
        throw std::runtime_error("Type name is too long");
    }
}

const char* CheckedName(std::string_view name) {
    CheckNameLength(name.size());
    return InternName(name);
}

void CheckGivenName(const char* name) {
    if (name == nullptr) {
        throw std::runtime_error("Missing type name");
    }
    CheckNameLength(std::strlen(name));
}

__attribute__((format(printf, 1, 2))) const char* FormatName(const char* format, ...) {
    char buffer[kMaxTypeNameLength + 1];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(buffer, sizeof(buffer), format, arguments);
    va_end(arguments);
    if (length < 0) {
        throw std::runtime_error("Type name is too long");
    }
    CheckNameLength(static_cast<size_t>(length));
    return InternName(std::string_view(buffer, static_cast<size_t>(length)));
}

bool IsIdentifierCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

void SetNames(TypeInfo& info, const char* nameWithNamespace, const char* name) {
    info._nameWithNamespace = nameWithNamespace;
    info._name = name;
    info._typeId = ComputeTypeId(nameWithNamespace);
}

void AppendAttribute(AttributeList& attributes, const Attribute* attribute) {
    const TypeId typeId = attribute->GetTypeId();
    for (const AttributeEntry& entry : attributes) {
        if (entry.typeId == typeId) {
            throw std::runtime_error("Adding an attribute of the same type more than once");
        }
    }
    attributes.push_back({typeId, attribute});
}

void CheckAttributeNotNull(const Attribute* attribute) {
    if (attribute == nullptr) {
        throw std::runtime_error("Attribute must not be null.");
    }
}

bool IsInheritedField(const StructTypeInfo& structure, const FieldTypeInfo* field) {
    for (const StructTypeInfo* base : structure._baseClasses) {
        if (std::find(base->_fields.begin(), base->_fields.end(), field) != base->_fields.end()) {
            return true;
        }
    }
    return false;
}

// The process-wide lock under which descriptions are built, and the descriptions finished by the
// thread holding it that wait for the end of its outermost build to be published.
struct TypeInfoBuildState {
    std::recursive_mutex mutex;
    int32_t depth = 0;
    std::vector<std::pair<detail::TypeInfoSlot*, const TypeInfo*>> finished;
};

TypeInfoBuildState& GetTypeInfoBuildState() {
    static TypeInfoBuildState* state = new TypeInfoBuildState();
    return *state;
}

} // namespace

namespace detail {

TypeInfoBuildScope::TypeInfoBuildScope() {
    TypeInfoBuildState& state = GetTypeInfoBuildState();
    state.mutex.lock();
    ++state.depth;
}

TypeInfoBuildScope::~TypeInfoBuildScope() {
    TypeInfoBuildState& state = GetTypeInfoBuildState();
    if (--state.depth == 0) {
        for (const auto& [slot, info] : state.finished) {
            slot->published.store(info, std::memory_order_release);
        }
        state.finished.clear();
    }
    state.mutex.unlock();
}

void RetainTypeInfo(const TypeInfo* info) {
    static std::mutex* mutex = new std::mutex();
    static std::vector<const TypeInfo*>* retained = new std::vector<const TypeInfo*>();
    std::lock_guard<std::mutex> lock(*mutex);
    retained->push_back(info);
}

void TypeInfoBuildScope::Finished(TypeInfoSlot& slot, const TypeInfo& info) {
    slot.built = &info;
    GetTypeInfoBuildState().finished.emplace_back(&slot, &info);
}

} // namespace detail

StructTypeInfo& FinalizeStruct(StructTypeInfo& structure) {
    if (structure._isMemCopySafe) {
        for (const FieldTypeInfo* field : structure._fields) {
            if (!field->_innerType->IsMemCopySafe()) {
                structure._isMemCopySafe = false;
                break;
            }
        }
    }
    structure._rawBytesNeedChecks = false;
    if (structure._isMemCopySafe) {
        for (const FieldTypeInfo* field : structure._fields) {
            if (detail::RawBytesNeedChecks(*field->_innerType)) {
                structure._rawBytesNeedChecks = true;
                break;
            }
        }
    }
    // The bool bytes a raw copy holds, listed once, so that reading one needs no walk.
    structure._rawBoolOffsets.clear();
    structure._rawChecksAreBools = structure._rawBytesNeedChecks;
    for (const FieldTypeInfo* field : structure._fields) {
        if (!structure._rawChecksAreBools) {
            break;
        }
        structure._rawChecksAreBools =
            field != nullptr && detail::CollectRawBoolOffsets(*field, 0, structure._rawBoolOffsets);
    }
    if (!structure._rawChecksAreBools) {
        structure._rawBoolOffsets.clear();
    }
    return structure;
}

namespace detail {

// Names.

const char* MakeShortTypeName(const char* name) {
    if (std::strchr(name, '<') == nullptr) {
        const char* lastColon = std::strrchr(name, ':');
        return lastColon != nullptr ? lastColon + 1 : name;
    }
    std::string shortName;
    for (size_t i = 0; name[i] != '\0';) {
        if (name[i] == ':' && name[i + 1] == ':') {
            if (i != 0) {
                while (!shortName.empty() && IsIdentifierCharacter(shortName.back())) {
                    shortName.pop_back();
                }
            } else {
                shortName += "::";
            }
            i += 2;
            continue;
        }
        shortName += name[i++];
    }
    return CheckedName(shortName);
}

const char* MakeTypeName(const char* a, const char* b, const char* c, const char* d, const char* e, const char* f) {
    std::string name;
    for (const char* part : {a, b, c, d, e, f}) {
        if (part != nullptr) {
            name += part;
        }
    }
    return CheckedName(name);
}

const char* MakeTemplateTypeName(const char* name, const char* arguments) {
    if (name == nullptr || name[0] == '\0') {
        throw std::runtime_error("Missing type name");
    }
    if (arguments == nullptr || arguments[0] == '\0') {
        throw std::runtime_error("Missing template argument list");
    }
    std::string_view argumentList(arguments);
    if (argumentList.back() == ',') {
        argumentList.remove_suffix(1);
    }
    std::string fullName = name;
    fullName += '<';
    fullName += argumentList;
    fullName += '>';
    return CheckedName(fullName);
}

// Structures.

StructTypeInfo* MakeStructImpl(const char* name, const std::type_info& cppType, uint64_t sizeInBytes,
                               uint64_t alignment, bool isMemCopySafe) {
    CheckGivenName(name);
    auto structure = std::make_unique<StructTypeInfo>(cppType);
    structure->_coreType = CT_struct;
    structure->_sizeInBytes = sizeInBytes;
    structure->_alignment = alignment;
    structure->_isMemCopySafe = isMemCopySafe;
    SetNames(*structure, name, MakeShortTypeName(name));
    VerifyTypeIdIsUnique(*structure, cppType);
    return structure.release();
}

void AddField(StructTypeInfo& structure, const char* name, uint64_t offset, const TypeInfo& fieldType) {
    if (structure.FindField(name, std::strlen(name)) != nullptr) {
        throw std::runtime_error("Adding the same field more than once");
    }
    auto* field = new FieldTypeInfo();
    field->_coreType = CT_field;
    field->_name = name;
    field->_nameWithNamespace = name;
    field->_typeId = ComputeTypeId(name);
    field->_innerType = &fieldType;
    field->_offset = offset;
    structure._fields.push_back(field);
}

void RemoveField(StructTypeInfo& structure, const char* name) {
    const auto it = std::find_if(structure._fields.begin(), structure._fields.end(), [name](const FieldTypeInfo* f) {
        return f->_name != nullptr && std::strcmp(f->_name, name) == 0;
    });
    if (it == structure._fields.end()) {
        throw std::runtime_error("Field not found");
    }
    structure._fields.erase(it);
}

void AddBaseClass(StructTypeInfo& structure, const StructTypeInfo& base, uint64_t offset) {
    if (offset != 0) {
        throw std::runtime_error("Multiple inheritence of non-empty base classes is not supported!");
    }
    if (*base._cppType == *structure._cppType) {
        throw std::runtime_error("Cannot add a base class to itself.");
    }
    for (const StructTypeInfo* indirect : base._baseClasses) {
        if (*indirect->_cppType == *structure._cppType) {
            throw std::runtime_error("Cannot add a base class cycle.");
        }
        for (const StructTypeInfo* known : structure._baseClasses) {
            if (*known->_cppType == *indirect->_cppType) {
                throw std::runtime_error("Diamond inheritence is not supported");
            }
        }
    }
    structure._baseClasses.push_back(&base);
    structure._baseClasses.insert(structure._baseClasses.end(), base._baseClasses.begin(), base._baseClasses.end());
    structure._fields.insert(structure._fields.end(), base._fields.begin(), base._fields.end());
}

void AddAttribute(StructTypeInfo& structure, const Attribute* attribute) {
    CheckAttributeNotNull(attribute);
    if (structure._fields.empty()) {
        AppendAttribute(structure._attributes, attribute);
        return;
    }
    FieldTypeInfo* field = structure._fields.back();
    // An inherited field is the base's own description, already published and read by other
    // threads without locks; attaching to it would also change the base type silently.
    if (IsInheritedField(structure, field)) {
        throw std::runtime_error("Cannot add an attribute to a field inherited from a base class. Add the structure's "
                                 "own attributes before its base classes.");
    }
    AppendAttribute(field->_attributes, attribute);
}

void AddAttribute(TypeInfo& type, const Attribute* attribute) {
    CheckAttributeNotNull(attribute);
    AppendAttribute(type._attributes, attribute);
}

StructTypeInfo* CloneStructImpl(const StructTypeInfo& structure) {
    return new StructTypeInfo(structure);
}

// Enumerations.

EnumTypeInfo* MakeEnum(const char* name, const std::type_info& cppType, const TypeInfo& underlyingType) {
    CheckGivenName(name);
    auto enumeration = std::make_unique<EnumTypeInfo>();
    enumeration->_coreType = CT_enum;
    enumeration->_innerType = &underlyingType;
    enumeration->_cppType = &cppType;
    enumeration->_alignment = underlyingType._alignment;
    enumeration->_sizeInBytes = underlyingType._sizeInBytes;
    SetNames(*enumeration, name, MakeShortTypeName(name));
    VerifyTypeIdIsUnique(*enumeration, cppType);
    return enumeration.release();
}

void AddEnumItem(EnumTypeInfo& enumeration, const char* name, uint64_t value) {
    if (enumeration.FindItemByName(name, std::strlen(name)) != nullptr) {
        throw std::runtime_error("Attempting to add the same enum value more than once!");
    }
    EnumItem item;
    item._name = name;
    item._value = value;
    enumeration._items.push_back(std::move(item));
}

void AddAttribute(EnumTypeInfo& enumeration, const Attribute* attribute) {
    CheckAttributeNotNull(attribute);
    if (enumeration._items.empty()) {
        AppendAttribute(enumeration._attributes, attribute);
        return;
    }
    if (attribute->GetTypeId() == AttributeTypeId<Attribute_PreviouslyKnownAs>()) {
        const auto* aliases = static_cast<const Attribute_PreviouslyKnownAs*>(attribute);
        for (const std::string& alias : aliases->previousNames) {
            if (alias.empty()) {
                throw std::runtime_error("Empty string not allowed for attribute PreviouslyKnownAs.");
            }
            if (enumeration.FindItemByName(alias) != nullptr) {
                throw std::runtime_error("Enum alias name clashes with an existing item or alias name.");
            }
        }
    }
    AppendAttribute(enumeration._items.back()._attributes, attribute);
}

const char* EnumToStringImpl(const EnumTypeInfo& enumeration, uint64_t value) {
    const EnumItem* item = enumeration.FindItemByValue(value);
    return item != nullptr && item->_name != nullptr ? item->_name : "";
}

void AppendTemplateArgStr_EnumValue(const EnumTypeInfo& enumeration, uint64_t value, bool scoped, std::string& text) {
    const EnumItem* item = enumeration.FindItemByValue(value);
    if (item == nullptr) {
        throw std::runtime_error(
            "Attempting to use SR_BeginClassTemplate or SR_BeginStructTemplate with a non-type template parameter, "
            "which is not known to Zedeve Zeziduziri. Please add an SR_BeginEnum/SR_EndEnum block and make sure you "
            "have an SR_EnumItem line for every relevant item.");
    }
    const std::string_view fullName(enumeration._nameWithNamespace);
    if (scoped) {
        text += fullName;
        text += "::";
    } else {
        const size_t qualifierEnd = fullName.rfind("::");
        if (qualifierEnd != std::string_view::npos) {
            text += fullName.substr(0, qualifierEnd + 2);
        }
    }
    text += item->_name;
}

// Containers.

FixedArrayTypeInfo* MakeFixedArrayTypeInfoImpl(const char* name, bool isTemplate, const TypeInfo& elementType,
                                               const std::type_info& cppType, uint64_t sizeInBytes, uint64_t alignment,
                                               uint64_t numElements, bool isMemCopySafe) {
    auto array = std::make_unique<FixedArrayTypeInfo>();
    array->_coreType = CT_array;
    array->_innerType = &elementType;
    array->_numElements = numElements;
    array->_isMemCopySafe = isMemCopySafe && elementType.IsMemCopySafe();
    array->_sizeInBytes = sizeInBytes;
    array->_alignment = alignment;
    const size_t count = static_cast<size_t>(numElements);
    if (name == nullptr) {
        SetNames(*array, FormatName("%s[%zu]", elementType._nameWithNamespace, count),
                 FormatName("%s[%zu]", elementType._name, count));
    } else if (isTemplate && numElements != 0) {
        SetNames(*array, FormatName("%s<%s,%zu>", name, elementType._nameWithNamespace, count),
                 FormatName("%s<%s,%zu>", MakeShortTypeName(name), elementType._name, count));
    } else if (isTemplate) {
        SetNames(*array, FormatName("%s<%s>", name, elementType._nameWithNamespace),
                 FormatName("%s<%s>", MakeShortTypeName(name), elementType._name));
    } else {
        CheckGivenName(name);
        SetNames(*array, name, MakeShortTypeName(name));
    }
    VerifyTypeIdIsUnique(*array, cppType);
    return array.release();
}

void InitDynamicArrayTypeInfoImpl(ArrayTypeInfo& array, const char* name, bool isTemplate, const TypeInfo& elementType,
                                  const std::type_info& cppType, uint64_t sizeInBytes, uint64_t alignment) {
    array._coreType = CT_array;
    array._innerType = &elementType;
    array._sizeInBytes = sizeInBytes;
    array._alignment = alignment;
    if (isTemplate) {
        SetNames(array, FormatName("%s<%s>", name, elementType._nameWithNamespace),
                 FormatName("%s<%s>", MakeShortTypeName(name), elementType._name));
    } else {
        CheckGivenName(name);
        SetNames(array, name, MakeShortTypeName(name));
    }
    VerifyTypeIdIsUnique(array, cppType);
}

PairTypeInfo* MakePairTypeInfo(const std::type_info& cppType, const TypeInfo& typeT, const TypeInfo& typeU,
                               uint64_t sizeInBytes, uint64_t alignment, uint64_t offsetT, uint64_t offsetU) {
    auto pair = std::make_unique<PairTypeInfo>();
    pair->_coreType = CT_other;
    pair->_typeT = &typeT;
    pair->_typeU = &typeU;
    pair->_offsetT = offsetT;
    pair->_offsetU = offsetU;
    pair->_sizeInBytes = sizeInBytes;
    pair->_alignment = alignment;
    SetNames(*pair, MakeTypeName("std::pair<", typeT._nameWithNamespace, ",", typeU._nameWithNamespace, ">"),
             MakeTypeName("pair<", typeT._name, ",", typeU._name, ">"));
    VerifyTypeIdIsUnique(*pair, cppType);
    return pair.release();
}

void InitMapTypeInfo(MapTypeInfo& map, const char* name, const std::type_info& cppType, uint64_t sizeInBytes,
                     uint64_t alignment, const TypeInfo& keyType, const TypeInfo& valueType) {
    map._coreType = CT_map;
    map._keyType = &keyType;
    map._valueType = &valueType;
    map._sizeInBytes = sizeInBytes;
    map._alignment = alignment;
    SetNames(map, MakeTypeName(name, "<", keyType._nameWithNamespace, ",", valueType._nameWithNamespace, ">"),
             MakeTypeName(MakeShortTypeName(name), "<", keyType._name, ",", valueType._name, ">"));
    VerifyTypeIdIsUnique(map, cppType);
}

OptionalTypeInfo* MakeOptionalTypeInfo(const std::type_info& cppType, const TypeInfo& innerType, uint64_t sizeInBytes,
                                       uint64_t alignment, OptionalTypeInfo::EmplaceFn emplace,
                                       OptionalTypeInfo::GetValueFn getValue, OptionalTypeInfo::SetValueFn setValue) {
    auto optional = std::make_unique<OptionalTypeInfo>();
    optional->_coreType = CT_optional;
    optional->_innerType = &innerType;
    optional->_sizeInBytes = sizeInBytes;
    optional->_alignment = alignment;
    optional->_emplace = emplace;
    optional->_getValue = getValue;
    optional->_setValue = setValue;
    SetNames(*optional, MakeTypeName("std::optional<", innerType._nameWithNamespace, ">"),
             MakeTypeName("optional<", innerType._name, ">"));
    VerifyTypeIdIsUnique(*optional, cppType);
    return optional.release();
}

void InitVariantTypeInfo(VariantTypeInfo& variant, const char* name, uint64_t sizeInBytes, uint64_t alignment,
                         bool isMemCopySafe) {
    if (variant._innerTypes.empty()) {
        throw std::runtime_error("The _innerType should be initialized before calling this function.");
    }
    if (variant._innerTypes.size() > 255) {
        throw std::runtime_error("This variant has too many inner types. Binary serialization currently assumes the "
                                 "number can fit in a single byte.");
    }
    std::string fullName = name;
    std::string shortName = MakeShortTypeName(name);
    bool allMemCopySafe = isMemCopySafe;
    for (size_t i = 0; i < variant._innerTypes.size(); ++i) {
        const TypeInfo* alternative = variant._innerTypes[i];
        fullName += i == 0 ? '<' : ',';
        shortName += i == 0 ? '<' : ',';
        fullName += alternative->_nameWithNamespace;
        shortName += alternative->_name;
        allMemCopySafe = allMemCopySafe && alternative->IsMemCopySafe();
    }
    fullName += '>';
    shortName += '>';
    variant._coreType = CT_variant;
    variant._sizeInBytes = sizeInBytes;
    variant._alignment = alignment;
    variant._isMemCopySafe = allMemCopySafe;
    SetNames(variant, CheckedName(fullName), CheckedName(shortName));
}

} // namespace detail
} // namespace RIdidive
