// The primitive kinds and the core-type table that holds their shared descriptions.

#include <array>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "serialization_internal.h"

#include "tarvo_core/reflection/attributes.h"
#include "tarvo_core/reflection/registration.h"
#include "tarvo_core/reflection/type_info.h"
#include "tarvo_core/reflection/type_info_builder.h"

namespace RIdidive {

// Reads, writes, converts and range-checks single numbers and bools through untyped pointers, and
// keeps one shared description for each of those kinds. The operations are templates over the C++
// type; where kinds behave differently, the branch is picked at compile time. GetCoreTypeTable
// fills its table once, calling MakePrimitiveInfo for the primitive kinds, and CoreTypeToString
// and GetPrimitiveInfo then only index it. The numeric order of CoreType holds this together: it
// indexes kCoreTypeTexts and bounds the range of kinds that get a description.
template <typename T> bool PrimitiveTypeInfo<T>::IsMemCopySafe() const {
    return FindAttribute<Attribute_DoNotSerialize>(_attributes) == nullptr;
}

// The pointer must refer to a live T, since nothing here can check it. Signed values pass through
// int64_t and so are sign-extended: an int8_t of -1 becomes 2^64 - 1, and casting that back to
// int8_t gives -1 again. Floating values are clamped to the uint64_t range and lose their
// fraction, so 3.9 gives 3 and -2.5 gives 0.
template <typename T> uint64_t PrimitiveTypeInfo<T>::ToUInt64(const void* object) const {
    const T value = *static_cast<const T*>(object);
    if constexpr (std::is_same_v<T, bool>) {
        return value ? 1 : 0;
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        return static_cast<uint64_t>(static_cast<int64_t>(value));
    } else if constexpr (std::is_integral_v<T>) {
        return static_cast<uint64_t>(value);
    } else {
        // Negative values and NaN fail the test; 2^64 is exact in both float and double.
        if (!(value > T(0))) {
            return 0;
        }
        // Converting a floating value outside the target's range to an integer is undefined in
        // C++, so everything from 2^64 up, infinity included, has to be caught before the cast
        // below.
        if (value >= static_cast<T>(18446744073709551616.0)) {
            return UINT64_MAX;
        }
        return static_cast<uint64_t>(value);
    }
}

// Narrower integers keep only the low bits: 300 stored into a uint8_t becomes 44, with no report.
// Bool is handled apart so that its rule is spelled out: zero is false and every other number is
// true.
template <typename T> void PrimitiveTypeInfo<T>::FromUInt64(uint64_t value, void* object) const {
    if constexpr (std::is_same_v<T, bool>) {
        *static_cast<T*>(object) = value != 0;
    } else {
        *static_cast<T*>(object) = static_cast<T>(value);
    }
}

template <typename T> void PrimitiveTypeInfo<T>::SetInner(const void* source, void* destination) const {
    *static_cast<T*>(destination) = *static_cast<const T*>(source);
}

// A kind without a matching range attribute accepts every value. The attribute class looked up
// depends on the kind, so an Attribute_IntRange on an unsigned field is not consulted here. The
// list comes from the caller rather than from _attributes, which lets one shared primitive
// description serve fields with different limits.
template <typename T>
bool PrimitiveTypeInfo<T>::IsValidInner(const void* object, const AttributeList& attributes) const {
    const T value = *static_cast<const T*>(object);
    if constexpr (std::is_same_v<T, bool> || std::is_unsigned_v<T>) {
        const Attribute_UIntRange* range = FindAttribute<Attribute_UIntRange>(attributes);
        if (range == nullptr) {
            return true;
        }
        // Brings bool and the unsigned widths to one type for the comparison; a bool counts as 0
        // or 1, so a range of 1 to 1 accepts only true.
        const uint64_t number = value ? static_cast<uint64_t>(value) : 0;
        return range->min <= number && number <= range->max;
    } else if constexpr (std::is_integral_v<T>) {
        const Attribute_IntRange* range = FindAttribute<Attribute_IntRange>(attributes);
        if (range == nullptr) {
            return true;
        }
        const int64_t number = static_cast<int64_t>(value);
        return range->min <= number && number <= range->max;
    } else {
        const Attribute_FloatRange* range = FindAttribute<Attribute_FloatRange>(attributes);
        if (range == nullptr) {
            return true;
        }
        // The limits are narrowed to T first, so that a float is compared with the float nearest
        // the limit. With a maximum of 0.1, the float 0.1f would otherwise fail, because as a
        // double it is slightly above 0.1.
        const T minimum = static_cast<T>(range->min);
        const T maximum = static_cast<T>(range->max);
        // Phrased as "not outside" on purpose for NaN: both comparisons are false for it, so NaN
        // counts as within any range.
        return !(value < minimum || value > maximum);
    }
}

template <typename T> void PrimitiveTypeInfo<T>::SerializeInner(const void* object, picojson::value& out) const {
    const T value = *static_cast<const T*>(object);
    if constexpr (std::is_same_v<T, bool>) {
        out = picojson::value(value);
    } else if constexpr (std::is_integral_v<T>) {
        // Zero- or sign-extended; uint64 keeps its bits, so values from 2^63 appear negative.
        out = picojson::value(static_cast<int64_t>(value));
    } else if constexpr (std::is_same_v<T, float>) {
        // Widening the float directly would print the digits of its exact binary value; the helper
        // picks the double that shows the short decimal text. JsonNumber then turns non-finite
        // values into strings, as JSON has no number for them.
        out = detail::JsonNumber(detail::ShortestDoubleOf(value));
    } else {
        out = detail::JsonNumber(static_cast<double>(value));
    }
}

// A value of the wrong JSON kind throws from JsonGet, while a number of the right kind that does
// not fit is reported through issues and leaves the object as it was. Callers therefore see two
// sorts of failure; FieldTypeInfo::DeserializeInner turns the thrown sort into an issue too.
template <typename T>
void PrimitiveTypeInfo<T>::DeserializeInner(const picojson::value& in, void* object, DeserializeFlags flags,
                                            int& issues) const {
    if constexpr (std::is_same_v<T, bool>) {
        *static_cast<T*>(object) = detail::JsonGet<bool>(in);
    } else if constexpr (std::is_integral_v<T>) {
        const int64_t value = detail::JsonGet<int64_t>(in);
        // These two widths take the stored bits unchanged, which undoes what SerializeInner did: a
        // uint64_t of 2^64 - 1 is written as -1 and read back as 2^64 - 1. A range check would
        // reject such numbers.
        if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, int64_t>) {
            *static_cast<T*>(object) = static_cast<T>(value);
        } else {
            // Truncating would store another number than the file holds: report and keep.
            if (value < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
                value > static_cast<int64_t>(std::numeric_limits<T>::max())) {
                detail::ReportIssue(issues, "Value %" PRId64 " is out of range for type '%s'", value,
                                    detail::NameOrUnknown(*this));
                return;
            }
            *static_cast<T*>(object) = static_cast<T>(value);
        }
    } else {
        double value = 0.0;
        // A number written without a fraction is held as an int64, so it is asked for first; 3 and
        // 3.0 then both load as 3.0.
        if (in.is<int64_t>()) {
            value = static_cast<double>(in.get<int64_t>());
        } else if (in.is<double>()) {
            value = in.get<double>();
        } else if (!in.is<std::string>() || !detail::NonFiniteFromJsonString(in.get<std::string>(), value)) {
            // Called only for its failure. At this point the input is neither a number nor a
            // string naming a non-finite value, so the call throws the type mismatch and the
            // assignment below is not reached.
            detail::JsonGet<double>(in);
        }
        if constexpr (std::is_same_v<T, float>) {
            // Only a finite input that overflows is refused: 1e39 would turn into infinity as a
            // float. An infinity that the file names itself passes this test and is stored.
            if (std::isfinite(value) && !std::isfinite(static_cast<float>(value))) {
                detail::ReportIssue(issues, "Value %.17g is out of range for type '%s'", value,
                                    detail::NameOrUnknown(*this));
                return;
            }
        }
        *static_cast<T*>(object) = static_cast<T>(value);
    }
}

// Copies the value's memory as it stands, so the byte order is the machine's own and the length is
// sizeof(T), without any tag or padding.
template <typename T> bool PrimitiveTypeInfo<T>::SerializeToBytesInner(const void* object, StreamWriter& writer) const {
    return writer.Write(object, sizeof(T));
}

template <typename T> bool PrimitiveTypeInfo<T>::DeserializeFromBytesInner(StreamReader& reader, void* object) const {
    // Reading into a local buffer first means that a stream that ends early leaves the object
    // untouched, and that a bool's byte can be checked before it becomes a bool.
    unsigned char bytes[sizeof(T)];
    if (!reader.Read(bytes, sizeof(T))) {
        return false;
    }
    if constexpr (std::is_same_v<T, bool>) {
        // A bool holding another byte than 0 or 1 is undefined behaviour: any other byte is true.
        *static_cast<bool*>(object) = bytes[0] != 0;
    } else {
        std::memcpy(object, bytes, sizeof(T));
    }
    return true;
}

template <typename T>
void PrimitiveTypeInfo<T>::SerializeTypeInfoImpl(picojson::value& description, picojson::value& document) const {
    TypeInfo::SerializeTypeInfoImpl(description, document);
}

// The member bodies exist only in this source, so other sources can link against just the types
// instantiated here. Supporting another type takes a line here as well as a case in
// MakePrimitiveInfo.
template class PrimitiveTypeInfo<bool>;
template class PrimitiveTypeInfo<uint8_t>;
template class PrimitiveTypeInfo<int8_t>;
template class PrimitiveTypeInfo<uint16_t>;
template class PrimitiveTypeInfo<int16_t>;
template class PrimitiveTypeInfo<uint32_t>;
template class PrimitiveTypeInfo<int32_t>;
template class PrimitiveTypeInfo<uint64_t>;
template class PrimitiveTypeInfo<int64_t>;
template class PrimitiveTypeInfo<float>;
template class PrimitiveTypeInfo<double>;

namespace {

struct CoreTypeEntry {
    const char* text = nullptr;
    const TypeInfo* primitive = nullptr;
};

constexpr int32_t kNumCoreTypeEntries = X_Count;

// Indexed by CoreType value, so the texts must stay in the enum's order. Too many texts fail to
// compile, but too few leave null pointers at the end without a warning.
constexpr const char* kCoreTypeTexts[kNumCoreTypeEntries] = {
    "Invalid", "string", "bool", "uint8", "int8",   "uint16", "int16", "uint32", "int32",    "uint64",  "int64",
    "float",   "double", "enum", "array", "matrix", "struct", "field", "map",    "optional", "variant", "other",
};

// Allocates a fresh description on each call and hands it over as a raw pointer. The name pointer
// is stored, not copied, so the text must outlive the description; the table passes string
// literals. The id is computed before VerifyTypeIdIsUnique is given the description.
template <typename T> TypeInfo* NewPrimitive(CoreType coreType, const char* name) {
    auto* info = new PrimitiveTypeInfo<T>();
    info->_coreType = coreType;
    info->_alignment = sizeof(T);
    info->_sizeInBytes = sizeof(T);
    info->_nameWithNamespace = name;
    info->_name = detail::MakeShortTypeName(name);
    info->_typeId = ComputeTypeId(name);
    InitTypeInfoFunctionPointers<T>(*info);
    VerifyTypeIdIsUnique(*info, typeid(T));
    return info;
}

// The table and its descriptions are never deleted, so pointers handed out stay valid even while
// static objects are being destroyed. Nothing called during the fill may ask for this table again,
// because re-entering the initialiser of a local static is undefined behaviour.
const std::array<CoreTypeEntry, kNumCoreTypeEntries>& GetCoreTypeTable() {
    static const std::array<CoreTypeEntry, kNumCoreTypeEntries>* table = [] {
        auto* entries = new std::array<CoreTypeEntry, kNumCoreTypeEntries>();
        for (int32_t value = 0; value < kNumCoreTypeEntries; ++value) {
            (*entries)[value].text = kCoreTypeTexts[value];
            // Relies on the primitive kinds being consecutive in CoreType, from CT_bool to
            // CT_double. Entries outside that range keep a null primitive, which GetPrimitiveInfo
            // reports as a failure.
            if (value >= CT_bool && value <= CT_double) {
                (*entries)[value].primitive = MakePrimitiveInfo(static_cast<CoreType>(value), kCoreTypeTexts[value]);
            }
        }
        return entries;
    }();
    return *table;
}

// The table is filled while the library loads, before anything else can ask for it.
[[maybe_unused]] const bool s_coreTypeTableFilled = (GetCoreTypeTable(), true);

} // namespace

const char* CoreTypeToString(CoreType coreType) {
    // X_Count itself is refused, as it is one past the last entry.
    if (coreType < 0 || coreType >= kNumCoreTypeEntries) {
        throw std::runtime_error("Invalid CoreType for CoreTypeToString");
    }
    return GetCoreTypeTable()[coreType].text;
}

const TypeInfo* GetPrimitiveInfo(CoreType coreType) {
    if (coreType < 0 || coreType >= kNumCoreTypeEntries) {
        throw std::runtime_error("Invalid CoreType for GetPrimitiveInfo");
    }
    const TypeInfo* primitive = GetCoreTypeTable()[coreType].primitive;
    if (primitive == nullptr) {
        throw std::runtime_error("Not a primitive type");
    }
    return primitive;
}

// CT_string throws, whereas the other kinds that are not primitive, such as CT_enum or X_Invalid,
// give null. Callers that may pass those have to check the result.
TypeInfo* MakePrimitiveInfo(CoreType coreType, const char* name) {
    switch (coreType) {
    case CT_string:
        throw std::runtime_error("Expected a primitive CoreType for MakePrimitiveInfo");
    case CT_bool:
        return NewPrimitive<bool>(coreType, name);
    case CT_uint8:
        return NewPrimitive<uint8_t>(coreType, name);
    case CT_int8:
        return NewPrimitive<int8_t>(coreType, name);
    case CT_uint16:
        return NewPrimitive<uint16_t>(coreType, name);
    case CT_int16:
        return NewPrimitive<int16_t>(coreType, name);
    case CT_uint32:
        return NewPrimitive<uint32_t>(coreType, name);
    case CT_int32:
        return NewPrimitive<int32_t>(coreType, name);
    case CT_uint64:
        return NewPrimitive<uint64_t>(coreType, name);
    case CT_int64:
        return NewPrimitive<int64_t>(coreType, name);
    case CT_float:
        return NewPrimitive<float>(coreType, name);
    case CT_double:
        return NewPrimitive<double>(coreType, name);
    default:
        return nullptr;
    }
}

} // namespace RIdidive

// Gives CoreType a description of its own, which TypeInfo::SerializeTypeInfoImpl uses to put a
// kind's name into type descriptions. A kind added to the enum needs an item here besides its text
// in kCoreTypeTexts.
SR_BeginEnum(RIdidive::CoreType)
    SR_EnumItem(X_Invalid)
    SR_EnumItem(CT_string)
    SR_EnumItem(CT_bool)
    SR_EnumItem(CT_uint8)
    SR_EnumItem(CT_int8)
    SR_EnumItem(CT_uint16)
    SR_EnumItem(CT_int16)
    SR_EnumItem(CT_uint32)
    SR_EnumItem(CT_int32)
    SR_EnumItem(CT_uint64)
    SR_EnumItem(CT_int64)
    SR_EnumItem(CT_float)
    SR_EnumItem(CT_double)
    SR_EnumItem(CT_enum)
    SR_EnumItem(CT_array)
    SR_EnumItem(CT_matrix)
    SR_EnumItem(CT_struct)
    SR_EnumItem(CT_field)
    SR_EnumItem(CT_map)
    SR_EnumItem(CT_optional)
    SR_EnumItem(CT_variant)
    SR_EnumItem(CT_other)
    SR_EnumItem(X_Count)
SR_EndEnum()
