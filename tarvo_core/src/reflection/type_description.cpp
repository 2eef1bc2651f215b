// Type descriptions in JSON: any reflected type describes itself and every type it refers to in one
// document keyed by full names. The compact text is a fingerprint: the debug protocol hashes it
// for its version, so keys, value forms and the text writer's output must not change.

#include <cinttypes>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include "serialization_internal.h"
#include "tarvo_core/reflection/attributes.h"
#include "tarvo_core/reflection/container_type_info.h"
#include "tarvo_core/reflection/json_form.h"
#include "tarvo_core/reflection/registration.h"
#include "tarvo_core/reflection/type_info_builder.h"

namespace RIdidive {
namespace {

// Builds a flat JSON document in which each type's full name maps to its description, and
// references between types are given as names rather than nested. SerializeTypeInfo enters a type
// once and calls its virtual SerializeTypeInfoImpl; the overrides start with the base version,
// which writes the common members, and then add their own. DescribeReferredType and
// AttributesToJson lead back into SerializeTypeInfo, so the walk spreads to every type reached,
// including attribute classes. The document is the one piece of shared state: it carries the
// results and also marks which types were already visited.
picojson::value Number(uint64_t value) {
    return picojson::value(static_cast<double>(value));
}

// A null name becomes the empty string, so the member is present either way.
picojson::value Text(const char* text) {
    return picojson::value(std::string(detail::NameView(text)));
}

// Ids and enum values can use all 64 bits, while a JSON number held as a double is exact only up
// to 2^53, so they are written as text. The width is fixed: 255 gives 00000000000000ff. The buffer
// holds 16 digits and the closing zero.
picojson::value Hex(uint64_t value) {
    char buffer[17];
    std::snprintf(buffer, sizeof(buffer), "%016" PRIx64, value);
    return picojson::value(std::string(buffer));
}

// Adds name: value when the array or object has at least one element.
void SetIfNotEmpty(picojson::object& members, const char* name, picojson::value&& value) {
    // Only empty arrays and objects are dropped; null, false or an empty string would still be
    // set. Leaving the key out is part of the document's form, so writing an empty list instead
    // would change the fingerprint.
    const bool empty = (value.is<picojson::array>() && value.get<picojson::array>().empty()) ||
                       (value.is<picojson::object>() && value.get<picojson::object>().empty());
    if (!empty) {
        members[name] = std::move(value);
    }
}

// Throws unless the description is already an object, which is why the overrides call the base
// version first.
picojson::object& Members(picojson::value& description) {
    return description.get<picojson::object>();
}

} // namespace

namespace detail {

// Keys each attribute by its class name, so two attributes of the same class in one list end up as
// one member, holding the later value.
picojson::value AttributesToJson(const AttributeList& attributes, picojson::value& document) {
    picojson::object members;
    for (const AttributeEntry& entry : attributes) {
        if (entry.attribute == nullptr) {
            continue;
        }
        const TypeInfo& attributeType = entry.attribute->GetTypeInfo();
        // The attribute's class is described like any other type, so a reader of the document can
        // interpret the value stored below.
        attributeType.SerializeTypeInfo(document);
        // A class marked do-not-serialise shows its value as the empty object.
        picojson::value value{picojson::object()};
        attributeType.Serialize(entry.attribute, value);
        members[std::string(NameView(attributeType._nameWithNamespace))] = std::move(value);
    }
    return picojson::value(std::move(members));
}

// The returned name serves as a key into the same document. For a type that is still being
// described further up the call chain, the name is returned at once and its entry is completed
// later.
picojson::value DescribeReferredType(const TypeInfo* type, picojson::value& document) {
    if (type == nullptr) {
        return picojson::value();
    }
    type->SerializeTypeInfo(document);
    return Text(type->_nameWithNamespace);
}

} // namespace detail

// Anything but an object in document is replaced by an empty one, so a null value is a valid
// start. Passing the same document for several types merges their descriptions.
void TypeInfo::SerializeTypeInfo(picojson::value& document) const {
    if (!document.is<picojson::object>()) {
        document = picojson::value(picojson::object());
    }
    const std::string name(detail::NameView(_nameWithNamespace));
    // Stops both repeats and cycles. For a structure Node with a field of type pointer-like
    // wrapper around Node, the second visit to Node finds its key and returns.
    if (document.get<picojson::object>().count(name) != 0) {
        return;
    }
    // Present before it is built, so that a type referring back to itself stops here.
    document.get<picojson::object>()[name] = picojson::value(picojson::object());
    picojson::value description{picojson::object()};
    SerializeTypeInfoImpl(description, document);
    // Overwrites the empty placeholder with the finished description. Building it apart means that
    // an exception leaves the placeholder behind, so a document is not complete after a failure.
    document.get<picojson::object>()[name] = std::move(description);
}

std::string TypeInfo::TypeInfoToJson(bool pretty) const {
    picojson::value document{picojson::object()};
    SerializeTypeInfo(document);
    return detail::WriteJsonText(document, pretty);
}

// A null array is accepted when count is 0 and gives an empty document, while a null entry throws,
// so no partial text is returned. The order of the types does not affect the result, because
// picojson keeps object members sorted by key.
std::string TypeInfoListToJson(const TypeInfo* const* types, size_t count, bool pretty) {
    if (types == nullptr && count > 0) {
        throw std::runtime_error("Null input array");
    }
    picojson::value document{picojson::object()};
    for (size_t i = 0; i < count; ++i) {
        if (types[i] == nullptr) {
            throw std::runtime_error("Null input");
        }
        types[i]->SerializeTypeInfo(document);
    }
    return detail::WriteJsonText(document, pretty);
}

void TypeInfo::SerializeTypeInfoImpl(picojson::value& description, picojson::value& document) const {
    if (!description.is<picojson::object>()) {
        description = picojson::value(picojson::object());
    }
    picojson::object& members = Members(description);
    // The kind's name is taken from the reflected CoreType enum, not from the table behind
    // CoreTypeToString, so the enum's names are part of the fingerprint.
    const auto& coreTypes = detail::AsEnumTypeInfo(RIdidiveTypeTraits<CoreType>::GetTypeInfo());
    members["coreType"] = Text(detail::EnumToStringImpl(coreTypes, static_cast<uint64_t>(_coreType)));
    members["alignment"] = Number(_alignment);
    members["sizeInBytes"] = Number(_sizeInBytes);
    members["name"] = Text(_name);
    members["nameWithNamespace"] = Text(_nameWithNamespace);
    members["typeId"] = Hex(_typeId);
    // The attribute classes are added to document while members points into description; the two
    // are separate values, so the reference stays valid.
    SetIfNotEmpty(members, "attributes", detail::AttributesToJson(_attributes, document));
}

void StringTypeInfo::SerializeTypeInfoImpl(picojson::value& description, picojson::value& document) const {
    TypeInfo::SerializeTypeInfoImpl(description, document);
    Members(description)["isNullTerminated"] = picojson::value(_isNullTerminated);
    Members(description)["isReadOnly"] = picojson::value(_isReadOnly);
}

void PicojsonValueTypeInfoImpl::SerializeTypeInfoImpl(picojson::value& description, picojson::value& document) const {
    TypeInfo::SerializeTypeInfoImpl(description, document);
}

// Covers only a field described on its own. Within a structure's description, StructTypeInfo
// writes a shorter entry with the offset instead.
void FieldTypeInfo::SerializeTypeInfoImpl(picojson::value& description, picojson::value& document) const {
    TypeInfo::SerializeTypeInfoImpl(description, document);
}

void EnumTypeInfo::SerializeTypeInfoImpl(picojson::value& description, picojson::value& document) const {
    TypeInfo::SerializeTypeInfoImpl(description, document);
    picojson::array items;
    // Items form an array and keep their declared order, so reordering enumerators changes the
    // text even when their values stay the same.
    for (const EnumItem& item : _items) {
        picojson::object entry;
        entry["name"] = Text(item._name);
        entry["value"] = Hex(item._value);
        SetIfNotEmpty(entry, "attributes", detail::AttributesToJson(item._attributes, document));
        items.emplace_back(std::move(entry));
    }
    picojson::object& members = Members(description);
    SetIfNotEmpty(members, "items", picojson::value(std::move(items)));
    members["innerType"] = detail::DescribeReferredType(_innerType, document);
}

// Bases and fields are gathered in local arrays in their stored order, and null entries are
// skipped. Each field entry names its type, whose own description goes into document; a field's
// attributes stay with the field, since the type may be shared.
void StructTypeInfo::SerializeTypeInfoImpl(picojson::value& description, picojson::value& document) const {
    TypeInfo::SerializeTypeInfoImpl(description, document);
    picojson::array bases;
    for (const StructTypeInfo* base : _baseClasses) {
        if (base != nullptr) {
            bases.push_back(detail::DescribeReferredType(base, document));
        }
    }
    picojson::array fields;
    for (const FieldTypeInfo* field : _fields) {
        if (field == nullptr) {
            continue;
        }
        picojson::object entry;
        entry["name"] = Text(field->_name);
        entry["offset"] = Number(field->_offset);
        entry["innerType"] = detail::DescribeReferredType(field->_innerType, document);
        SetIfNotEmpty(entry, "attributes", detail::AttributesToJson(field->_attributes, document));
        fields.emplace_back(std::move(entry));
    }
    picojson::object& members = Members(description);
    SetIfNotEmpty(members, "baseClasses", picojson::value(std::move(bases)));
    SetIfNotEmpty(members, "fields", picojson::value(std::move(fields)));
    members["isMemCopySafe"] = picojson::value(IsMemCopySafe());
}

void ArrayTypeInfo::SerializeTypeInfoImpl(picojson::value& description, picojson::value& document) const {
    TypeInfo::SerializeTypeInfoImpl(description, document);
    picojson::object& members = Members(description);
    members["innerType"] = detail::DescribeReferredType(_innerType, document);
    // A resizable array's count belongs to an object, and there is none here, so numElements is
    // written for fixed arrays only.
    const bool canResize = CanResize();
    members["canResize"] = picojson::value(canResize);
    if (!canResize) {
        // Fixed arrays know their count without an object.
        members["numElements"] = Number(GetNumElements(nullptr));
    }
}

void MatrixTypeInfo::SerializeTypeInfoImpl(picojson::value& description, picojson::value& document) const {
    TypeInfo::SerializeTypeInfoImpl(description, document);
    picojson::object& members = Members(description);
    members["innerType"] = detail::DescribeReferredType(_innerType, document);
    members["isRowMajor"] = picojson::value(_isRowMajor);
    members["isNumRowsDynamic"] = picojson::value(_isNumRowsDynamic);
    members["isNumColumnsDynamic"] = picojson::value(_isNumColumnsDynamic);
    // A size of zero is left out rather than written as 0. The two dynamic flags are written in
    // any case, so a reader should go by them and not by the absence of a size.
    if (_numRows != 0) {
        members["numRows"] = Number(_numRows);
    }
    if (_numColumns != 0) {
        members["numColumns"] = Number(_numColumns);
    }
}

void PairTypeInfo::SerializeTypeInfoImpl(picojson::value& description, picojson::value& document) const {
    TypeInfo::SerializeTypeInfoImpl(description, document);
    picojson::object& members = Members(description);
    members["typeT"] = detail::DescribeReferredType(_typeT, document);
    members["typeU"] = detail::DescribeReferredType(_typeU, document);
    // The offsets are part of the text, so a change in memory layout shows up in the fingerprint
    // even when both types stay the same.
    members["offsetT"] = Number(_offsetT);
    members["offsetU"] = Number(_offsetU);
}

void MapTypeInfo::SerializeTypeInfoImpl(picojson::value& description, picojson::value& document) const {
    TypeInfo::SerializeTypeInfoImpl(description, document);
    picojson::object& members = Members(description);
    members["keyType"] = detail::DescribeReferredType(_keyType, document);
    members["valueType"] = detail::DescribeReferredType(_valueType, document);
}

void OptionalTypeInfo::SerializeTypeInfoImpl(picojson::value& description, picojson::value& document) const {
    TypeInfo::SerializeTypeInfoImpl(description, document);
    Members(description)["innerType"] = detail::DescribeReferredType(_innerType, document);
}

void VariantTypeInfo::SerializeTypeInfoImpl(picojson::value& description, picojson::value& document) const {
    TypeInfo::SerializeTypeInfoImpl(description, document);
    picojson::array alternatives;
    // Null alternatives are skipped, so a position in innerTypes need not be the variant's index:
    // with a null at index 1, the alternative at index 2 is listed at position 1.
    for (const TypeInfo* alternative : _innerTypes) {
        if (alternative != nullptr) {
            alternatives.push_back(detail::DescribeReferredType(alternative, document));
        }
    }
    picojson::object& members = Members(description);
    SetIfNotEmpty(members, "innerTypes", picojson::value(std::move(alternatives)));
    // Reads a stored flag, where a structure asks its IsMemCopySafe method.
    members["isMemCopySafe"] = picojson::value(_isMemCopySafe);
}

} // namespace RIdidive
