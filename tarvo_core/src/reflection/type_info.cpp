#include "tarvo_core/reflection/type_info.h"

#include <stdexcept>
#include <string>

#include "tarvo_core/reflection/attributes.h"
#include "tarvo_core/reflection/registration.h"

namespace RIdidive {

const Attribute* FindAttribute(const AttributeList& attributes, TypeId typeId) {
    for (const AttributeEntry& entry : attributes) {
        if (entry.typeId == typeId) {
            return entry.attribute;
        }
    }
    return nullptr;
}

TypeInfo::~TypeInfo() = default;

bool TypeInfo::IsMemCopySafe() const {
    return false;
}

uint64_t TypeInfo::ToUInt64(const void* object) const {
    throw std::runtime_error("TypeInfo::ToUInt64 not supported for this type");
}

void TypeInfo::FromUInt64(uint64_t value, void* object) const {
    throw std::runtime_error("TypeInfo::FromUInt64 not supported for this type");
}

void TypeInfo::SerializeInner(const void* object, picojson::value& out) const {
    throw std::runtime_error("TypeInfo::SerializeInner not supported for this type");
}

void TypeInfo::DeserializeInner(const picojson::value& in, void* object, DeserializeFlags flags, int& issues) const {
    throw std::runtime_error("TypeInfo::DeserializeInner not supported for this type");
}

bool TypeInfo::SerializeToBytesInner(const void* object, StreamWriter& writer) const {
    throw std::runtime_error("TypeInfo::SerializeToBytesInner not supported for this type");
}

bool TypeInfo::DeserializeFromBytesInner(StreamReader& reader, void* object) const {
    throw std::runtime_error("TypeInfo::DeserializeFromBytesInner not supported for this type");
}

void* TypeInfo::New(std::pmr::memory_resource* resource) const {
    if (_constructInPlace == nullptr) {
        return nullptr;
    }
    std::pmr::memory_resource* memory = resource != nullptr ? resource : GetDefaultAllocator();
    void* object = memory->allocate(_sizeInBytes, _alignment);
    try {
        _constructInPlace(object);
    } catch (...) {
        memory->deallocate(object, _sizeInBytes, _alignment);
        throw;
    }
    return object;
}

void* TypeInfo::Clone(const void* source, std::pmr::memory_resource* resource) const {
    if (_constructInPlaceByCopy == nullptr) {
        return nullptr;
    }
    std::pmr::memory_resource* memory = resource != nullptr ? resource : GetDefaultAllocator();
    void* object = memory->allocate(_sizeInBytes, _alignment);
    try {
        _constructInPlaceByCopy(object, source);
    } catch (...) {
        memory->deallocate(object, _sizeInBytes, _alignment);
        throw;
    }
    return object;
}

void TypeInfo::Delete(void* object, std::pmr::memory_resource* resource) const {
    if (object == nullptr) {
        return;
    }
    // Every registered type has a destructor function; a description without one only gives the
    // storage back.
    if (_destructInPlace != nullptr) {
        _destructInPlace(object);
    }
    std::pmr::memory_resource* memory = resource != nullptr ? resource : GetDefaultAllocator();
    memory->deallocate(object, _sizeInBytes, _alignment);
}

void TypeInfo::Set(const void* source, void* destination) const {
    SetInner(source, destination);
    if (const Attribute_OnChanged* onChanged = FindAttribute<Attribute_OnChanged>(_attributes)) {
        // An attribute without a callback throws std::bad_function_call here, after the copy.
        onChanged->callback();
    }
}

// Fields.

bool FieldTypeInfo::IsMemCopySafe() const {
    return _innerType->IsMemCopySafe();
}

void FieldTypeInfo::SetInner(const void* source, void* destination) const {
    _innerType->Set(source, destination);
}

bool FieldTypeInfo::IsValidInner(const void* object, const AttributeList& attributes) const {
    return _innerType->IsValidInner(object, _attributes);
}

// Structures.

StructTypeInfo::StructTypeInfo(const std::type_info& cppType) : _cppType(&cppType) {}

void StructTypeInfo::SetInner(const void* source, void* destination) const {
    for (const FieldTypeInfo* field : _fields) {
        field->Set(field->GetFieldPtr(source), field->GetFieldPtr(destination));
    }
}

bool StructTypeInfo::IsValidInner(const void* object, const AttributeList& attributes) const {
    for (const FieldTypeInfo* field : _fields) {
        if (!field->IsValidInner(field->GetFieldPtr(object), field->_attributes)) {
            return false;
        }
    }
    return true;
}

const FieldTypeInfo* StructTypeInfo::FindField(const char* name, size_t length) const {
    const std::string_view wanted(name, length);
    for (const FieldTypeInfo* field : _fields) {
        if (field->_name != nullptr && std::string_view(field->_name) == wanted) {
            return field;
        }
    }
    return nullptr;
}

const StructTypeInfo* StructTypeInfo::FindBaseClass(TypeId typeId) const {
    for (const StructTypeInfo* base : _baseClasses) {
        if (base->_typeId == typeId) {
            return base;
        }
    }
    return nullptr;
}

bool StructTypeInfo::IsSameOrDerivedFrom(TypeId typeId) const {
    return _typeId == typeId || FindBaseClass(typeId) != nullptr;
}

bool StructTypeInfo::IsSameOrDerivedFrom(std::type_index cppType) const {
    if (_cppType != nullptr && std::type_index(*_cppType) == cppType) {
        return true;
    }
    for (const StructTypeInfo* base : _baseClasses) {
        if (base->_cppType != nullptr && std::type_index(*base->_cppType) == cppType) {
            return true;
        }
    }
    return false;
}

// Standard string.

StdStringTypeInfo::StdStringTypeInfo() {
    _coreType = CT_string;
    _alignment = alignof(std::string);
    _sizeInBytes = sizeof(std::string);
    _name = "string";
    _nameWithNamespace = "std::string";
    _typeId = ComputeTypeId(_nameWithNamespace);
    _isNullTerminated = true;
    _isReadOnly = false;
    InitTypeInfoFunctionPointers<std::string>(*this);
}

void StdStringTypeInfo::SetInner(const void* source, void* destination) const {
    if (source != destination) {
        *static_cast<std::string*>(destination) = *static_cast<const std::string*>(source);
    }
}

std::string_view StdStringTypeInfo::GetStringView(const void* object) const {
    const std::string& text = *static_cast<const std::string*>(object);
    return std::string_view(text.data(), text.size());
}

bool StdStringTypeInfo::SetString(void* object, const char* data, size_t length) const {
    static_cast<std::string*>(object)->assign(data, length);
    return true;
}

namespace detail {

void ArrayConstructInPlace(const TypeInfo& type, void* address, uint64_t count) {
    unsigned char* object = static_cast<unsigned char*>(address);
    for (uint64_t i = 0; i < count; ++i, object += type._sizeInBytes) {
        type._constructInPlace(object);
    }
}

void ArrayConstructInPlaceByCopy(const TypeInfo& type, void* address, uint64_t count, const void* source) {
    unsigned char* object = static_cast<unsigned char*>(address);
    const unsigned char* from = static_cast<const unsigned char*>(source);
    for (uint64_t i = 0; i < count; ++i, object += type._sizeInBytes, from += type._sizeInBytes) {
        type._constructInPlaceByCopy(object, from);
    }
}

void ArrayDestructInPlace(const TypeInfo& type, void* address, uint64_t count) {
    unsigned char* object = static_cast<unsigned char*>(address);
    for (uint64_t i = 0; i < count; ++i, object += type._sizeInBytes) {
        type._destructInPlace(object);
    }
}

const StructTypeInfo& AsStructTypeInfo(const TypeInfo& type) {
    if (type._coreType != CT_struct) {
        throw std::runtime_error("Expected the type information of a structure");
    }
    return static_cast<const StructTypeInfo&>(type);
}

const EnumTypeInfo& AsEnumTypeInfo(const TypeInfo& type) {
    if (type._coreType != CT_enum) {
        throw std::runtime_error("Expected the type information of an enumeration");
    }
    return static_cast<const EnumTypeInfo&>(type);
}

} // namespace detail
} // namespace RIdidive

const RIdidive::TypeInfo& RIdidiveTypeTraits<std::string>::GetTypeInfo() {
    static const RIdidive::TypeInfo& info = []() -> const RIdidive::TypeInfo& {
        auto* string = new RIdidive::StdStringTypeInfo();
        RIdidive::VerifyTypeIdIsUnique(*string, typeid(std::string));
        return *string;
    }();
    return info;
}
