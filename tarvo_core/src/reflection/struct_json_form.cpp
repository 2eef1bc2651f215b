// The JSON form of structures and their fields: one object per structure, one member per field,
// steered by the attributes DoNotSerialize, DoNotSerializeDefaults, PreviouslyKnownAs, JsonString
// and IgnoreExtraneousFields. Reading reports missing and unknown members, which is how users learn
// that a file and the code disagree.

#include <cctype>
#include <stdexcept>
#include <string>
#include <utility>

#include "serialization_internal.h"
#include "tarvo_core/reflection/attributes.h"
#include "tarvo_core/reflection/container_type_info.h"
#include "tarvo_core/reflection/json_form.h"

namespace RIdidive {
namespace {

// Converts structures to and from JSON objects and can thin the written object down to what
// differs from a default-constructed one. Writing goes in two passes:
// StructTypeInfo::SerializeInner first lets each field add its member, then, if an attribute asks
// for it, compares the members with a default instance and removes or strips the equal parts.
// StripDefaults carries that comparison into nested structures, arrays, optionals and maps,
// working on the JSON alone. Reading walks the fields rather than the members, so members that no
// field claimed are looked for afterwards. A field that throws while being read is turned into one
// issue, and its siblings are still read.
bool IsMarkedDoNotSerialize(const AttributeList& attributes) {
    return FindAttribute<Attribute_DoNotSerialize>(attributes) != nullptr;
}

// A default-constructed object from the library's default memory resource, destroyed at the end of
// the scope (also when a failure passes). Types without a default constructor give no object.
class DefaultInstance {
public:
    // Get() returns null for a type that has no default constructor, and callers must test for
    // that before comparing anything.
    explicit DefaultInstance(const TypeInfo& type) : _type(type) {
        if (type._constructInPlace != nullptr) {
            _object = type.New(GetDefaultAllocator());
        }
    }
    ~DefaultInstance() {
        if (_object != nullptr) {
            _type.Delete(_object, GetDefaultAllocator());
        }
    }
    DefaultInstance(const DefaultInstance&) = delete;
    DefaultInstance& operator=(const DefaultInstance&) = delete;

    void* Get() const { return _object; }

private:
    // Held by reference, so the type description has to outlive this object.
    const TypeInfo& _type;
    void* _object = nullptr;
};

// A default value's JSON, as compared against written members: written into a value that starts as
// an empty object, which it stays for a type marked do-not-serialise.
picojson::value DefaultJson(const TypeInfo& type, const void* value) {
    picojson::value json{picojson::object()};
    if (!IsMarkedDoNotSerialize(type._attributes)) {
        type.SerializeInner(value, json);
    }
    return json;
}

// The members of a picojson object are kept sorted by key, so the order in which they were added
// does not matter. Comparing text also makes a NaN equal to itself, since it is written as a
// string, where comparing the doubles would not.
bool SameCompactText(const picojson::value& a, const picojson::value& b) {
    return detail::WriteJsonText(a, false) == detail::WriteJsonText(b, false);
}

// Declared ahead because it and StripAgainstDefaultValue call each other, once per level of
// nesting. It removes from written the structure members that equal their default; array elements
// and map entries themselves are never removed, as that would change the count or lose a key.
void StripDefaults(const TypeInfo& type, const picojson::value& defaults, picojson::value& written);

// Strips every value in [first, last) against the JSON of a default value of the type; types that
// cannot be default-constructed are left whole.
template <typename Each> void StripAgainstDefaultValue(const TypeInfo& type, Each&& each) {
    DefaultInstance value(type);
    if (value.Get() == nullptr) {
        return;
    }
    // Computed once and shared by all the elements or entries that the callback visits.
    const picojson::value defaults = DefaultJson(type, value.Get());
    each(defaults);
}

// The nested types need no attribute of their own: once stripping has started it applies all the
// way down. With defaults {"a":0,"b":{"x":0,"y":0}}, the written {"a":0,"b":{"x":5,"y":0}} becomes
// {"b":{"x":5}}.
void StripDefaults(const TypeInfo& type, const picojson::value& defaults, picojson::value& written) {
    switch (type._coreType) {
    case CT_struct: {
        // A shape other than an object on either side leaves no members to pair up, so the value
        // stays as written.
        if (!defaults.is<picojson::object>() || !written.is<picojson::object>()) {
            return;
        }
        const picojson::object& defaultMembers = defaults.get<picojson::object>();
        picojson::object& members = written.get<picojson::object>();
        for (const FieldTypeInfo* field : static_cast<const StructTypeInfo&>(type)._fields) {
            if (field == nullptr || field->_name == nullptr) {
                continue;
            }
            const auto member = members.find(field->_name);
            if (member == members.end()) {
                continue;
            }
            const auto defaultMember = defaultMembers.find(field->_name);
            // An empty optional writes no member, so a default that lacks this one usually means
            // the optional is empty by default. The written value is then kept, and only its
            // inside is stripped against a default value of the inner type.
            if (defaultMember == defaultMembers.end()) {
                if (field->_innerType->_coreType == CT_optional) {
                    StripDefaults(*field->_innerType, picojson::value(), member->second);
                }
            } else if (SameCompactText(member->second, defaultMember->second)) {
                // Erasing while looping is fine because the loop runs over the type's fields, not
                // over the members.
                members.erase(member);
            } else {
                StripDefaults(*field->_innerType, defaultMember->second, member->second);
            }
        }
        return;
    }
    case CT_array: {
        if (!defaults.is<picojson::array>() || !written.is<picojson::array>()) {
            return;
        }
        const auto& array = static_cast<const ArrayTypeInfo&>(type);
        picojson::array& elements = written.get<picojson::array>();
        // A resizable array has no default element at a given index, so each element is compared
        // with a default-constructed one. An element that equals it in full shrinks to {}, which
        // keeps its place: [{"a":0},{"a":2}] becomes [{},{"a":2}].
        if (array.CanResize()) {
            StripAgainstDefaultValue(*array._innerType, [&](const picojson::value& defaultElement) {
                for (picojson::value& element : elements) {
                    StripDefaults(*array._innerType, defaultElement, element);
                }
            });
        } else {
            // Fixed arrays are compared index by index, because the enclosing type's constructor
            // may give each position its own value.
            const picojson::array& defaultElements = defaults.get<picojson::array>();
            if (defaultElements.size() == elements.size()) {
                for (size_t i = 0; i < elements.size(); ++i) {
                    StripDefaults(*array._innerType, defaultElements[i], elements[i]);
                }
            }
        }
        return;
    }
    case CT_optional: {
        // There is nothing inside an empty optional to strip.
        if (written.is<picojson::null>()) {
            return;
        }
        const TypeInfo& inner = *static_cast<const OptionalTypeInfo&>(type)._innerType;
        // The optional adds no JSON level of its own, so written is passed on directly as the
        // inner value.
        StripAgainstDefaultValue(
            inner, [&](const picojson::value& defaultValue) { StripDefaults(inner, defaultValue, written); });
        return;
    }
    case CT_map: {
        if (!written.is<picojson::object>()) {
            return;
        }
        const TypeInfo& valueType = *static_cast<const MapTypeInfo&>(type)._valueType;
        // The map's own defaults are not used here; every entry is measured against a default
        // value of the value type, and its key remains even if the entry ends up as {}.
        StripAgainstDefaultValue(valueType, [&](const picojson::value& defaultValue) {
            for (auto& [name, member] : written.get<picojson::object>()) {
                StripDefaults(valueType, defaultValue, member);
            }
        });
        return;
    }
    default:
        return;
    }
}

// Whether text holds one JSON array or object and nothing but whitespace after it; anything else is
// kept as a plain string so that no part of it is lost.
bool ParseWholeJsonContainer(std::string_view text, picojson::value& parsed) {
    size_t end = 0;
    if (!detail::ParseJsonText(text, parsed, &end).empty()) {
        return false;
    }
    // Numbers, strings and literals are valid JSON as well, but a string field holding 12 must
    // stay the string "12" and not turn into a number.
    if (!parsed.is<picojson::array>() && !parsed.is<picojson::object>()) {
        return false;
    }
    // The parser stops after the first value, so "[1,2] x" parses without error; the rest has to
    // be looked at to tell that it is not pure JSON.
    for (; end < text.size(); ++end) {
        const char c = text[end];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            return false;
        }
    }
    return true;
}

} // namespace

// Fields.

void FieldTypeInfo::SerializeInner(const void* object, picojson::value& out) const {
    // Expects out to be an object already, as StructTypeInfo::SerializeInner makes it; the field
    // adds one member and leaves the others alone.
    picojson::object& members = out.get<picojson::object>();
    const std::string name(detail::NameView(_name));
    if (_innerType->_coreType == CT_string && FindAttribute<Attribute_JsonString>(_attributes) != nullptr) {
        picojson::value parsed;
        if (ParseWholeJsonContainer(static_cast<const StringTypeInfo*>(_innerType)->GetStringView(object), parsed)) {
            members[name] = std::move(parsed);
            return;
        }
    }
    // Every kind replaces what the value held, except pairs, which set their members into an object
    // (made from null as from the empty object): starting from null saves an allocation per field.
    picojson::value value;
    _innerType->SerializeInner(object, value);
    // Leaves out the member of an empty optional. Reading matches this by not reporting a missing
    // optional, and a null from another kind is still written.
    if (value.is<picojson::null>() && _innerType->_coreType == CT_optional) {
        return;
    }
    members[name] = std::move(value);
}

void FieldTypeInfo::DeserializeInner(const picojson::value& in, void* object, DeserializeFlags flags,
                                     int& issues) const {
    // The try block confines a bad value to this field. Whatever was stored before the failure
    // stays, and exceptions not derived from std::runtime_error pass through to the caller.
    try {
        // The counterpart of writing a JSON string field as real JSON: the array or object is
        // turned back into text for the string. The text comes back in compact form, so the
        // original spacing is not kept.
        if (FindAttribute<Attribute_JsonString>(_attributes) != nullptr &&
            (in.is<picojson::array>() || in.is<picojson::object>())) {
            const picojson::value text(detail::WriteJsonText(in, false));
            _innerType->DeserializeInner(text, object, flags, issues);
        } else {
            _innerType->DeserializeInner(in, object, flags, issues);
        }
    } catch (const std::runtime_error& failure) {
        detail::ReportIssue(issues,
                            "Failure while getting json field '%s': '%s'. Is the field type correct? Is there an "
                            "extra comma in the json?",
                            detail::NameOrUnknown(*this), failure.what());
    }
}

// Structures.

void StructTypeInfo::SerializeInner(const void* object, picojson::value& out) const {
    // Replaces whatever out held, so that no earlier member survives.
    out = picojson::value(picojson::object());
    bool anyDefaultsLeftOut = false;
    for (const FieldTypeInfo* field : _fields) {
        if (field == nullptr || IsMarkedDoNotSerialize(field->_attributes)) {
            continue;
        }
        field->SerializeInner(field->GetFieldPtr(object), out);
        anyDefaultsLeftOut = anyDefaultsLeftOut || FindAttribute<Attribute_DoNotSerializeDefaults>(field->_attributes);
    }
    const Attribute_DoNotSerializeDefaults* structureDefaults =
        FindAttribute<Attribute_DoNotSerializeDefaults>(_attributes);
    // Ends here when no attribute asks for thinning, which spares building a default object for
    // each structure written.
    if (structureDefaults == nullptr && !anyDefaultsLeftOut) {
        return;
    }
    // Without a default constructor there is nothing to compare against: everything is written.
    DefaultInstance defaults(*this);
    if (defaults.Get() == nullptr) {
        return;
    }
    picojson::object& members = out.get<picojson::object>();
    for (const FieldTypeInfo* field : _fields) {
        if (field == nullptr || field->_name == nullptr) {
            continue;
        }
        const Attribute_DoNotSerializeDefaults* fieldDefaults =
            FindAttribute<Attribute_DoNotSerializeDefaults>(field->_attributes);
        if (fieldDefaults == nullptr && structureDefaults == nullptr) {
            continue;
        }
        const auto member = members.find(field->_name);
        if (member == members.end()) {
            continue;
        }
        // The default comes from the same field inside a default-constructed structure, not from a
        // default of the field's type. If the structure starts a count at 5, then 5 is left out
        // and 0 is written.
        const picojson::value defaultJson = DefaultJson(*field->_innerType, field->GetFieldPtr(defaults.Get()));
        if (SameCompactText(member->second, defaultJson)) {
            members.erase(member);
        } else if (structureDefaults != nullptr || fieldDefaults == nullptr || fieldDefaults->recursive) {
            StripDefaults(*field->_innerType, defaultJson, member->second);
        }
    }
}

void StructTypeInfo::DeserializeInner(const picojson::value& in, void* object, DeserializeFlags flags,
                                      int& issues) const {
    // Anything but an object throws here. For a nested structure the enclosing field catches that
    // and reports it; for an outermost one the failure reaches the caller.
    const picojson::object& members = detail::JsonGet<picojson::object>(in);
    size_t matched = 0;
    for (const FieldTypeInfo* field : _fields) {
        if (field == nullptr || IsMarkedDoNotSerialize(field->_attributes)) {
            continue;
        }
        const std::string name(detail::NameView(field->_name));
        auto member = members.find(name);
        // The current name wins over older ones, and among those the first listed that is present
        // is used.
        if (member == members.end()) {
            if (const Attribute_PreviouslyKnownAs* previous =
                    FindAttribute<Attribute_PreviouslyKnownAs>(field->_attributes)) {
                for (const std::string& previousName : previous->previousNames) {
                    member = members.find(previousName);
                    if (member != members.end()) {
                        break;
                    }
                }
            }
        }
        if (member != members.end()) {
            // A counter of its own keeps the total right whatever Deserialize does to the number
            // it is given.
            int fieldIssues = 0;
            field->Deserialize(member->second, field->GetFieldPtr(object), flags, fieldIssues);
            issues += fieldIssues;
            ++matched;
        } else if (HasFlag(flags, DeserializeFlags::ReportMissingFields) &&
                   field->_innerType->_coreType != CT_optional) {
            detail::ReportIssue(issues, "Missing json field '%s' in %s object", name.c_str(),
                                detail::NameOrUnknown(*this));
        }
    }
    // When as many fields found a member as there are members, nothing is left over and the name
    // lookups below can be skipped.
    if (!HasFlag(flags, DeserializeFlags::ReportUnknownFields) ||
        FindAttribute<Attribute_IgnoreExtraneousFields>(_attributes) != nullptr || matched >= members.size()) {
        return;
    }
    for (const auto& [name, member] : members) {
        const FieldTypeInfo* field = FindField(name);
        if (field == nullptr) {
            detail::ReportIssue(issues,
                                "JSON data for object [%s] contains unknown field name [%s]. It may be a typo or it "
                                "may be a field that was removed from the code. Please correct the JSON file or "
                                "resave it. When resaved, any unsupported fields will be lost.",
                                detail::NameOrUnknown(*this), name.c_str());
        } else if (IsMarkedDoNotSerialize(field->_attributes)) {
            detail::ReportIssue(issues,
                                "JSON data for object [%s] contains field [%s], which is marked as 'do not "
                                "serialize'. Please correct the JSON file or resave it. When resaved, any "
                                "unsupported fields will be lost.",
                                detail::NameOrUnknown(*this), name.c_str());
        }
    }
}

} // namespace RIdidive
