// The byte form of every kind, the byte streams, and the checks that keep reading safe against
// any bytes: counts and lengths are compared with what the stream still holds before anything is
// allocated for them, raw copies are checked before they become objects, and nesting is bounded.

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "scratch_object.h"
#include "serialization_internal.h"
#include "tarvo_core/reflection/attributes.h"
#include "tarvo_core/reflection/byte_stream.h"
#include "tarvo_core/reflection/container_type_info.h"
#include "tarvo_core/reflection/json_form.h"

namespace RIdidive {
namespace {

// Storage for values read from streams that cannot tell how many bytes they hold grows by at most
// this many bytes (or doubles) at a time, so a forged count costs no more memory than the bytes
// that actually arrive.
constexpr uint64_t kGrowthStepBytes = uint64_t(1) << 20;

// The ceiling of the saturating sums. Two values clamped to it add up to at most half the 64-bit
// range, so the addition itself cannot wrap.
constexpr uint64_t kSaturated = UINT64_MAX / 4;

// Clamps both operands before adding and the sum afterwards, so a huge operand gives kSaturated
// rather than a small wrapped number that would pass a size check.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
    return std::min(kSaturated, std::min(a, kSaturated) + std::min(b, kSaturated));
}

// The zero case comes first because the overflow test below divides by b.
uint64_t SaturatingMultiply(uint64_t a, uint64_t b) {
    if (a == 0 || b == 0) {
        return 0;
    }
    // Tests by division before multiplying. A product that would wrap, such as 2^32 times 2^32,
    // gives kSaturated instead of 0.
    return a > kSaturated / b ? kSaturated : a * b;
}

// Only the presence of the attribute counts. Writing, reading and the minimum size all ask this
// same question; if one of them answered differently, the stream would go out of step at the
// marked field.
bool IsMarkedDoNotSerialize(const AttributeList& attributes) {
    return FindAttribute<Attribute_DoNotSerialize>(attributes) != nullptr;
}

// Nested structures being read on this thread.
thread_local int32_t t_structureDepth = 0;

// Counts one structure for as long as the scope lives. The constructor counts even when the limit
// is passed and the destructor takes the same one back, so the count stays right on early returns
// and exceptions.
class StructureDepthScope {
public:
    StructureDepthScope() { ++t_structureDepth; }
    ~StructureDepthScope() { --t_structureDepth; }
    // A copy would lower the count twice for one increment.
    StructureDepthScope(const StructureDepthScope&) = delete;
    StructureDepthScope& operator=(const StructureDepthScope&) = delete;
    // Asked after the constructor has counted the structure itself: exactly
    // kMaxByteFormNestingDepth nested structures are accepted and the next one is refused.
    bool TooDeep() const { return t_structureDepth > kMaxByteFormNestingDepth; }
};

// Memory aligned for any type, on the stack when small.
class AlignedScratch {
public:
    // An alignment of 0 is taken as 1. The memory is not initialised; it must be filled before it
    // is read.
    AlignedScratch(uint64_t size, uint64_t alignment) : _alignment(std::max<uint64_t>(alignment, 1)) {
        // With an alignof(std::max_align_t) of 16 the limit is 64, which is the alignment of
        // _inline. A 256-byte object stays on the stack and one of 257 bytes goes to the heap.
        if (size <= sizeof(_inline) && _alignment <= alignof(std::max_align_t) * 4) {
            _data = _inline;
        } else {
            // Throws std::bad_alloc on failure; when reading started in detail::FromBytes, that is
            // caught there and becomes false.
            _heap = ::operator new(static_cast<size_t>(size), std::align_val_t(static_cast<size_t>(_alignment)));
            _data = _heap;
        }
    }
    ~AlignedScratch() {
        // Memory from the aligned operator new must go back through the aligned delete with the
        // same alignment, which is why _alignment is kept. The inline buffer needs no release.
        if (_heap != nullptr) {
            ::operator delete(_heap, std::align_val_t(static_cast<size_t>(_alignment)));
        }
    }
    // _data may point into the object's own _inline, and _heap has one owner, so a member-wise
    // copy would dangle or free twice.
    AlignedScratch(const AlignedScratch&) = delete;
    AlignedScratch& operator=(const AlignedScratch&) = delete;

    void* Get() const { return _data; }

private:
    alignas(64) unsigned char _inline[256];
    uint64_t _alignment;
    void* _heap = nullptr;
    void* _data = nullptr;
};

// Both kinds are final: their type identity tells them apart without a cast's search.
const FixedArrayTypeInfo* AsFixedArray(const TypeInfo& type) {
    // The kind is compared first, so the typeid test runs only for arrays. Null means an array of
    // another class, whose element count is not fixed by this description.
    return type._coreType == CT_array && typeid(type) == typeid(FixedArrayTypeInfo)
               ? static_cast<const FixedArrayTypeInfo*>(&type)
               : nullptr;
}

// CT_other is shared with other descriptions, the dynamic JSON value among them, so the kind alone
// does not prove a pair.
const PairTypeInfo* AsPair(const TypeInfo& type) {
    return type._coreType == CT_other && typeid(type) == typeid(PairTypeInfo) ? static_cast<const PairTypeInfo*>(&type)
                                                                               : nullptr;
}

// Makes each bool byte at the offsets 0 or 1.
void NormaliseBoolBytes(const std::vector<uint32_t>& offsets, void* object) {
    // Works on unsigned char because a bool object holding anything but 0 or 1 must not be read as
    // a bool. A byte of 7 becomes 1.
    unsigned char* bytes = static_cast<unsigned char*>(object);
    for (const uint32_t offset : offsets) {
        bytes[offset] = bytes[offset] != 0 ? 1 : 0;
    }
}

// A memcopy-safe structure whose raw bytes need only their bool bytes made 0 or 1.
const StructTypeInfo* AsBoolCheckedStruct(const TypeInfo& type) {
    if (type._coreType != CT_struct) {
        return nullptr;
    }
    // The cast is valid only after the kind test above. _rawBoolOffsets is used here only for
    // structures whose _rawChecksAreBools is set.
    const auto& structure = static_cast<const StructTypeInfo&>(type);
    return structure._isMemCopySafe && structure._rawChecksAreBools ? &structure : nullptr;
}

// A lower bound for the bytes that one value of the type takes in a stream. Too low a bound only
// weakens the check of a count, but too high a bound would refuse valid data, so each case must
// follow what the serializers write.
uint64_t MinByteFormSizeAt(const TypeInfo& type, int32_t depth) {
    // Types refer to themselves only through containers whose forms start with a count, so the
    // walk ends long before this; the bound only guards against hand-made descriptions.
    if (depth > 64) {
        // Zero is the cautious answer: it claims nothing about the form's length.
        return 0;
    }
    switch (type._coreType) {
    case CT_bool:
    case CT_uint8:
    case CT_int8:
    case CT_uint16:
    case CT_int16:
    case CT_uint32:
    case CT_int32:
    case CT_uint64:
    case CT_int64:
    case CT_float:
    case CT_double:
    case CT_enum:
        // An enumeration is written as its underlying integer, so it is counted like the numbers.
        return type._sizeInBytes;
    case CT_string:
    case CT_map:
        // An empty string or map is its 64-bit count alone.
        return sizeof(uint64_t);
    case CT_optional:
        // An empty optional is just its engaged byte.
        return 1;
    case CT_field:
        return MinByteFormSizeAt(*static_cast<const FieldTypeInfo&>(type)._innerType, depth + 1);
    case CT_struct: {
        const auto& structure = static_cast<const StructTypeInfo&>(type);
        // Such a structure is written as one raw block, padding included, so its size in memory is
        // its exact form size.
        if (structure.IsMemCopySafe()) {
            return structure._sizeInBytes;
        }
        uint64_t total = 0;
        for (const FieldTypeInfo* field : structure._fields) {
            // Skips the same fields as the structure's serializer. A structure of a uint32 and a
            // string that is not memcopy-safe gives 4 + 8 = 12.
            if (field != nullptr && !IsMarkedDoNotSerialize(field->_attributes)) {
                total = SaturatingAdd(total, MinByteFormSizeAt(*field->_innerType, depth + 1));
            }
        }
        return total;
    }
    case CT_array: {
        const FixedArrayTypeInfo* fixed = AsFixedArray(type);
        // An array that is not of fixed size may be empty, which leaves only the count.
        if (fixed == nullptr) {
            return sizeof(uint64_t);
        }
        // The fixed array writes its count as well, although the type already knows it. Three
        // strings need at least 8 + 3 * 8 = 32 bytes.
        const uint64_t form =
            SaturatingAdd(sizeof(uint64_t),
                          SaturatingMultiply(fixed->_numElements, MinByteFormSizeAt(*fixed->_innerType, depth + 1)));
        // Inside a raw run of its parent (an array of such arrays) a memcopy-safe array is only its
        // own bytes, without a count.
        return type.IsMemCopySafe() ? std::min(form, type._sizeInBytes) : form;
    }
    case CT_matrix: {
        const auto& matrix = static_cast<const MatrixTypeInfo&>(type);
        // With both dimensions fixed by the type no dimension is written, so the form is the
        // elements alone.
        if (!matrix._isNumRowsDynamic && !matrix._isNumColumnsDynamic) {
            return SaturatingMultiply(SaturatingMultiply(matrix._numRows, matrix._numColumns),
                                      matrix._innerType->_sizeInBytes);
        }
        // A dynamic dimension may be 0, which leaves no elements, so only the written dimensions
        // count: 16 bytes when both are dynamic.
        return (matrix._isNumRowsDynamic ? sizeof(uint64_t) : 0) + (matrix._isNumColumnsDynamic ? sizeof(uint64_t) : 0);
    }
    case CT_variant: {
        // The stream may hold whichever alternative is shortest. Starting at the ceiling also
        // marks the case where no alternative was found.
        uint64_t smallest = kSaturated;
        for (const TypeInfo* alternative : static_cast<const VariantTypeInfo&>(type)._innerTypes) {
            if (alternative != nullptr) {
                smallest = std::min(smallest, MinByteFormSizeAt(*alternative, depth + 1));
            }
        }
        // The 1 is the index byte. A variant of a string and a uint8 gives 1 + 1 = 2; one without
        // alternatives gives 1.
        return SaturatingAdd(1, smallest == kSaturated ? 0 : smallest);
    }
    case CT_other: {
        // A pair has no count or tag, just its two halves, so their minima add up.
        if (const PairTypeInfo* pair = AsPair(type)) {
            return SaturatingAdd(MinByteFormSizeAt(*pair->_typeT, depth + 1),
                                 MinByteFormSizeAt(*pair->_typeU, depth + 1));
        }
        if (dynamic_cast<const PicojsonValueTypeInfoImpl*>(&type) != nullptr) {
            // The length, then at least one character of JSON text.
            return sizeof(uint64_t) + 1;
        }
        // Nothing is known about the form, so CountFitsStream falls back on its limit for memory.
        return 0;
    }
    default:
        return 0;
    }
}

// Reads count consecutive elements of a memcopy-safe type straight into storage.
bool ReadRaw(StreamReader& reader, void* data, uint64_t count, uint64_t elementSize) {
    // A size of 0 succeeds without asking the reader for anything.
    const uint64_t size = SaturatingMultiply(count, elementSize);
    return size == 0 || reader.Read(data, static_cast<size_t>(size));
}

// Whether count elements of the array lie one after another, element size apart.
bool IsContiguous(const ArrayTypeInfo& array, const void* object, uint64_t count) {
    // Returning early also keeps GetElement from being called on an empty array.
    if (count < 2) {
        return true;
    }
    // For evenly spaced elements the two ends decide it. Three 4-byte elements lie together when
    // the last starts at byte 8; with a stride of 8 it starts at 16 and the elements are handled
    // one by one.
    const auto* first = static_cast<const unsigned char*>(array.GetElement(object, 0));
    const auto* last = static_cast<const unsigned char*>(array.GetElement(object, count - 1));
    return last == first + (count - 1) * array._innerType->_sizeInBytes;
}

} // namespace

namespace detail {

uint64_t MinByteFormSize(const TypeInfo& type) {
    return MinByteFormSizeAt(type, 0);
}

// To be asked before anything is allocated for count elements. True does not promise that the data
// is there, only that the count is not already impossible.
bool CountFitsStream(const StreamReader& reader, uint64_t count, uint64_t minBytesEach, uint64_t bytesInMemoryEach) {
    // Elements that may take no bytes cannot be measured against the stream, so the memory they
    // would fill is limited instead. A size of 0 counts as 1, which still bounds the count and
    // avoids dividing by zero.
    if (minBytesEach == 0) {
        return count <= kMaxEmptyFormValuesBytes / std::max<uint64_t>(bytesInMemoryEach, 1);
    }
    const uint64_t remaining = reader.GetNumBytesRemaining();
    // There is nothing to compare with, so any count passes. Callers must then let storage grow
    // only as data arrives.
    if (remaining == StreamReader::kUnknownSize) {
        return true;
    }
    // Divides instead of multiplying, so a huge count cannot wrap. With 10 bytes left and 4 per
    // element, 10 / 4 = 2: a count of 3 is refused.
    return count <= remaining / minBytesEach;
}

// Reads into a local string first, so text keeps its old value on every failure.
bool ReadByteString(StreamReader& reader, uint64_t size, std::string& text) {
    if (!CountFitsStream(reader, size, 1, 1)) {
        return false;
    }
    std::string bytes;
    // The size was just checked against what is left, so a single allocation for all of it is
    // justified.
    if (reader.GetNumBytesRemaining() != StreamReader::kUnknownSize) {
        bytes.resize(static_cast<size_t>(size));
        if (size != 0 && !reader.Read(bytes.data(), static_cast<size_t>(size))) {
            return false;
        }
    } else {
        // Each step must arrive before the next is allocated. A length of 2.5 MiB is read as 1, 1
        // and 0.5 MiB; if the stream ends early, the rest was never reserved.
        while (bytes.size() < size) {
            const size_t step = static_cast<size_t>(std::min<uint64_t>(size - bytes.size(), kGrowthStepBytes));
            const size_t start = bytes.size();
            bytes.resize(start + step);
            if (!reader.Read(bytes.data() + start, step)) {
                return false;
            }
        }
    }
    text = std::move(bytes);
    return true;
}

// Tells whether bytes copied straight into the type could form an invalid value. Bools and
// variants are the sources; the other cases pass the question on to what they contain.
bool RawBytesNeedChecks(const TypeInfo& type) {
    switch (type._coreType) {
    case CT_bool:
    case CT_variant:
        return true;
    case CT_struct:
        // Uses the flag stored in the description instead of walking the fields for every value
        // read.
        return static_cast<const StructTypeInfo&>(type)._rawBytesNeedChecks;
    case CT_field:
        return RawBytesNeedChecks(*static_cast<const FieldTypeInfo&>(type)._innerType);
    case CT_array: {
        const FixedArrayTypeInfo* fixed = AsFixedArray(type);
        // An array without elements has no bytes that could be wrong, whatever its element type.
        return fixed != nullptr && fixed->_numElements != 0 && RawBytesNeedChecks(*fixed->_innerType);
    }
    case CT_other: {
        const PairTypeInfo* pair = AsPair(type);
        return pair != nullptr && (RawBytesNeedChecks(*pair->_typeT) || RawBytesNeedChecks(*pair->_typeU));
    }
    default:
        return false;
    }
}

// Mends bools in place and returns false for bytes that no mending can make valid. After false the
// memory may be partly mended and must not be used as an object.
bool CheckRawBytes(const TypeInfo& type, void* object) {
    switch (type._coreType) {
    case CT_bool: {
        unsigned char* byte = static_cast<unsigned char*>(object);
        *byte = *byte != 0 ? 1 : 0;
        return true;
    }
    case CT_struct: {
        const auto& structure = static_cast<const StructTypeInfo&>(type);
        if (!structure._rawBytesNeedChecks) {
            return true;
        }
        // The flat list of offsets replaces the walk over the fields, and this path cannot fail.
        if (structure._rawChecksAreBools) {
            NormaliseBoolBytes(structure._rawBoolOffsets, object);
            return true;
        }
        // Fields marked as not serialized are checked too: a raw block carries their bytes like
        // all others.
        for (const FieldTypeInfo* field : structure._fields) {
            if (field != nullptr && !CheckRawBytes(*field->_innerType, field->GetFieldPtr(object))) {
                return false;
            }
        }
        return true;
    }
    case CT_field:
        // The pointer is already at the field, because the structure case applied GetFieldPtr;
        // adding the offset again would check the wrong bytes.
        return CheckRawBytes(*static_cast<const FieldTypeInfo&>(type)._innerType, object);
    case CT_array: {
        const FixedArrayTypeInfo* fixed = AsFixedArray(type);
        // Asks about the element type once, so a long array of plain numbers is not walked.
        if (fixed == nullptr || !RawBytesNeedChecks(*fixed->_innerType)) {
            return true;
        }
        for (uint64_t i = 0; i < fixed->_numElements; ++i) {
            if (!CheckRawBytes(*fixed->_innerType, fixed->GetElement(object, i))) {
                return false;
            }
        }
        return true;
    }
    case CT_other: {
        const PairTypeInfo* pair = AsPair(type);
        if (pair == nullptr) {
            return true;
        }
        // The halves are found by the recorded offsets, since padding may lie between them.
        unsigned char* bytes = static_cast<unsigned char*>(object);
        return CheckRawBytes(*pair->_typeT, bytes + pair->_offsetT) &&
               CheckRawBytes(*pair->_typeU, bytes + pair->_offsetU);
    }
    case CT_variant: {
        // An index byte beyond the alternatives (or the valueless mark) would make every later use
        // of the variant undefined.
        const auto& variant = static_cast<const VariantTypeInfo&>(type);
        // The index must be judged before the inner pointer is used: it selects the description by
        // which the inner bytes are checked.
        const uint64_t index = variant.GetTypeIndex(object);
        if (index >= variant._innerTypes.size()) {
            return false;
        }
        return CheckRawBytes(*variant._innerTypes[index], variant.GetInnerObjectPtr(object));
    }
    default:
        return true;
    }
}

// Flattens the bools of a type, however deeply nested, into byte offsets from the outermost
// object. False means that a flat list cannot express the checks; offsets may then already hold
// some entries, so the caller must not use it.
bool CollectRawBoolOffsets(const TypeInfo& type, uint64_t offset, std::vector<uint32_t>& offsets) {
    switch (type._coreType) {
    case CT_bool:
        // The list stores 32-bit offsets, and a cut-off one would point at the wrong byte.
        if (offset > UINT32_MAX) {
            return false;
        }
        offsets.push_back(static_cast<uint32_t>(offset));
        return true;
    case CT_struct: {
        const auto& structure = static_cast<const StructTypeInfo&>(type);
        if (!structure._rawBytesNeedChecks) {
            return true;
        }
        // The inner structure needs more than its bools mended, so the outer one does too.
        if (!structure._rawChecksAreBools) {
            return false;
        }
        // Reuses the inner structure's list, shifted. Bools at 4 and 9 in a structure placed at 16
        // become 20 and 25.
        for (const uint32_t inner : structure._rawBoolOffsets) {
            if (offset + inner > UINT32_MAX) {
                return false;
            }
            offsets.push_back(static_cast<uint32_t>(offset + inner));
        }
        return true;
    }
    case CT_field: {
        const auto& field = static_cast<const FieldTypeInfo&>(type);
        // Here the field adds its own offset, unlike in CheckRawBytes, so the structure's offset
        // is what must be passed in.
        return CollectRawBoolOffsets(*field._innerType, offset + field._offset, offsets);
    }
    case CT_array: {
        const FixedArrayTypeInfo* fixed = AsFixedArray(type);
        if (fixed == nullptr || !RawBytesNeedChecks(*fixed->_innerType)) {
            return true;
        }
        // Every element gets its own entries: three 8-byte elements with a bool at 4 give 4, 12
        // and 20.
        for (uint64_t i = 0; i < fixed->_numElements; ++i) {
            if (!CollectRawBoolOffsets(*fixed->_innerType, offset + i * fixed->_innerType->_sizeInBytes, offsets)) {
                return false;
            }
        }
        return true;
    }
    case CT_other: {
        const PairTypeInfo* pair = AsPair(type);
        return pair == nullptr || (CollectRawBoolOffsets(*pair->_typeT, offset + pair->_offsetT, offsets) &&
                                   CollectRawBoolOffsets(*pair->_typeU, offset + pair->_offsetU, offsets));
    }
    case CT_variant:
        // Which bytes are bools depends on the alternative that is active in each value, so no
        // fixed list fits.
        return false;
    default:
        return true;
    }
}

// The boundary where exceptions from the serializers become a logged false. On false the writer
// may already have taken part of the form.
bool ToBytes(const void* object, const TypeInfo& type, StreamWriter& writer) noexcept {
    try {
        return type.SerializeToBytes(object, writer);
    } catch (const std::exception& failure) {
        ConsolePrint("Failure while serializing type '%s' to bytes: %s", NameOrUnknown(type), failure.what());
    } catch (...) {
        ConsolePrint("Failure while serializing type '%s' to bytes", NameOrUnknown(type));
    }
    return false;
}

// The counterpart for reading: allocation failures and thrown errors end here as false. The object
// may then be partly overwritten, and the reader stays wherever it had got to.
bool FromBytes(StreamReader& reader, void* object, const TypeInfo& type) noexcept {
    try {
        return type.DeserializeFromBytes(reader, object);
    } catch (const std::exception& failure) {
        ConsolePrint("Failure while deserializing type '%s' from bytes: %s", NameOrUnknown(type), failure.what());
    } catch (...) {
        ConsolePrint("Failure while deserializing type '%s' from bytes", NameOrUnknown(type));
    }
    return false;
}

} // namespace detail

// Streams.

StreamWriter::~StreamWriter() = default;
StreamReader::~StreamReader() = default;

// Grows as needed and so never returns false; running out of memory throws instead. An empty write
// is skipped, so data may be null with size 0.
bool VecStreamWriter::Write(const void* data, size_t size) {
    if (size != 0) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        _bytes.insert(_bytes.end(), bytes, bytes + size);
    }
    return true;
}

bool SpanStreamWriter::Write(const void* data, size_t size) {
    // Compares with the space left, as adding size to the position could wrap. In a 10-byte span
    // with 8 written, 2 more fit and 3 are refused with nothing written.
    if (size > _bytes.size() - _numBytesWritten) {
        return false;
    }
    // std::memcpy must not be given a null pointer even for 0 bytes, and an empty span may have
    // one.
    if (size != 0) {
        std::memcpy(_bytes.data() + _numBytesWritten, data, size);
    }
    _numBytesWritten += size;
    return true;
}

bool SpanStreamReader::Read(void* data, size_t size) {
    // All or nothing: a read beyond the end copies no byte and leaves the position alone.
    // _numBytesRead never passes the span's size, so the subtraction cannot wrap.
    if (size > _bytes.size() - _numBytesRead) {
        return false;
    }
    if (size != 0) {
        std::memcpy(data, _bytes.data() + _numBytesRead, size);
    }
    _numBytesRead += size;
    return true;
}

// Entry points of a type.

bool TypeInfo::SerializeToBytes(const void* object, StreamWriter& writer) const {
    // A marked type writes nothing and still counts as success. The test is made only at this
    // entry; containers call the Inner functions directly, and structures test their fields' own
    // marks.
    if (IsMarkedDoNotSerialize(_attributes)) {
        return true;
    }
    return SerializeToBytesInner(object, writer);
}

bool TypeInfo::DeserializeFromBytes(StreamReader& reader, void* object) const {
    // Mirrors the writer: nothing is consumed and the object keeps its value.
    if (IsMarkedDoNotSerialize(_attributes)) {
        return true;
    }
    return DeserializeFromBytesInner(reader, object);
}

// Strings.

bool StringTypeInfo::SerializeToBytesInner(const void* object, StreamWriter& writer) const {
    const std::string_view text = GetStringView(object);
    // The 64-bit length comes first, without a terminator after the characters. An empty string
    // ends with its length.
    return detail::WriteU64(writer, text.size()) && (text.empty() || writer.Write(text.data(), text.size()));
}

bool StringTypeInfo::DeserializeFromBytesInner(StreamReader& reader, void* object) const {
    uint64_t length = 0;
    std::string text;
    // The string changes only when all its characters arrived.
    if (!detail::ReadU64(reader, length) || !detail::ReadByteString(reader, length, text)) {
        return false;
    }
    // SetString can still refuse the characters, which makes the whole read fail.
    return SetString(object, text.data(), text.size());
}

namespace serde::bytes {

bool Deserialize(StreamReader& reader, std::string& text) {
    uint64_t length = 0;
    return detail::ReadU64(reader, length) && detail::ReadByteString(reader, length, text);
}

} // namespace serde::bytes

// Dynamic JSON values: their compact text as a string.

bool PicojsonValueTypeInfoImpl::SerializeToBytesInner(const void* object, StreamWriter& writer) const {
    const std::string text = detail::WriteJsonText(*static_cast<const picojson::value*>(object), false);
    return detail::WriteU64(writer, text.size()) && writer.Write(text.data(), text.size());
}

// Two things can fail, the string and its parsing. The text is parsed into a local value, so the
// object is replaced only when both succeed.
bool PicojsonValueTypeInfoImpl::DeserializeFromBytesInner(StreamReader& reader, void* object) const {
    std::string text;
    if (!serde::bytes::Deserialize(reader, text)) {
        return false;
    }
    picojson::value value;
    // An empty error text means that the parse succeeded.
    const std::string error = detail::ParseJsonText(text, value);
    if (!error.empty()) {
        detail::ConsolePrint("Attempting to parse malformed JSON.\n  error: %s\n", error.c_str());
        return false;
    }
    *static_cast<picojson::value*>(object) = std::move(value);
    return true;
}

// Enumerations: the underlying integer.

bool EnumTypeInfo::SerializeToBytesInner(const void* object, StreamWriter& writer) const {
    return _innerType->SerializeToBytesInner(object, writer);
}

// The number is not compared with the enumerators here, so one without a name is not refused at
// this point.
bool EnumTypeInfo::DeserializeFromBytesInner(StreamReader& reader, void* object) const {
    return _innerType->DeserializeFromBytesInner(reader, object);
}

// Fields and structures.

bool FieldTypeInfo::SerializeToBytesInner(const void* object, StreamWriter& writer) const {
    // The object pointer is the field's own address; the structure has already applied the offset.
    return _innerType->SerializeToBytesInner(object, writer);
}

bool FieldTypeInfo::DeserializeFromBytesInner(StreamReader& reader, void* object) const {
    return _innerType->DeserializeFromBytesInner(reader, object);
}

bool StructTypeInfo::SerializeToBytesInner(const void* object, StreamWriter& writer) const {
    // The raw image is the form, so it holds the padding and follows the layout and byte order of
    // the machine.
    if (_isMemCopySafe) {
        return writer.Write(object, static_cast<size_t>(_sizeInBytes));
    }
    // No names, tags or counts are written. The order of _fields and the set of skipped ones are
    // the format, and the reader's loop below must match both.
    for (const FieldTypeInfo* field : _fields) {
        if (field == nullptr || IsMarkedDoNotSerialize(field->_attributes)) {
            continue;
        }
        if (!field->SerializeToBytesInner(field->GetFieldPtr(object), writer)) {
            return false;
        }
    }
    return true;
}

bool StructTypeInfo::DeserializeFromBytesInner(StreamReader& reader, void* object) const {
    // Lives until the function returns, so structures read inside this one count on top of it.
    // This stops a type that contains itself through a container from exhausting the stack on
    // deeply nested input.
    const StructureDepthScope depth;
    if (depth.TooDeep()) {
        return false;
    }
    if (_isMemCopySafe) {
        // Any bytes form a valid object here, so they go straight into it without a second copy.
        if (!_rawBytesNeedChecks) {
            return reader.Read(object, static_cast<size_t>(_sizeInBytes));
        }
        // Bool bytes are mended, never refused: the bytes may become the object at once.
        if (_rawChecksAreBools) {
            if (!reader.Read(object, static_cast<size_t>(_sizeInBytes))) {
                return false;
            }
            NormaliseBoolBytes(_rawBoolOffsets, object);
            return true;
        }
        // Bytes that the structure cannot hold are refused before they become the object.
        AlignedScratch scratch(_sizeInBytes, _alignment);
        // CheckRawBytes also mends bools in the scratch memory, so the copy below carries the
        // mended bytes. On either failure the object is untouched.
        if (!reader.Read(scratch.Get(), static_cast<size_t>(_sizeInBytes)) ||
            !detail::CheckRawBytes(*this, scratch.Get())) {
            return false;
        }
        std::memcpy(object, scratch.Get(), static_cast<size_t>(_sizeInBytes));
        return true;
    }
    for (const FieldTypeInfo* field : _fields) {
        if (field == nullptr || IsMarkedDoNotSerialize(field->_attributes)) {
            continue;
        }
        // A failure stops at once and leaves the fields read before it changed; the structure is
        // not rolled back.
        if (!field->DeserializeFromBytesInner(reader, field->GetFieldPtr(object))) {
            return false;
        }
    }
    return true;
}

// Arrays.

bool ArrayTypeInfo::SerializeToBytesInner(const void* object, StreamWriter& writer) const {
    const uint64_t count = GetNumElements(object);
    // The count is written for fixed-size arrays too, and the reader compares it with its own.
    if (!detail::WriteU64(writer, count)) {
        return false;
    }
    if (count == 0) {
        return true;
    }
    // Memcopy-safe elements packed one after another are their byte forms back to back.
    if (_innerType->IsMemCopySafe() && IsContiguous(*this, object, count)) {
        // The product is the size of elements that already lie together in memory, so it cannot
        // overflow.
        return writer.Write(GetElement(object, 0), static_cast<size_t>(count * _innerType->_sizeInBytes));
    }
    for (uint64_t i = 0; i < count; ++i) {
        if (!_innerType->SerializeToBytesInner(GetElement(object, i), writer)) {
            return false;
        }
    }
    return true;
}

// Checks the count, sizes the array and fills it, in one pass or in growing steps. A failure later
// on leaves the array resized and partly filled.
bool ArrayTypeInfo::DeserializeFromBytesInner(StreamReader& reader, void* object) const {
    uint64_t count = 0;
    if (!detail::ReadU64(reader, count) ||
        !detail::CountFitsStream(reader, count, detail::MinByteFormSize(*_innerType), _innerType->_sizeInBytes)) {
        return false;
    }
    const bool resizable = CanResize();
    // A fixed-size array takes exactly its own count: nothing may be stored beyond it.
    if (!resizable && count != GetNumElements(object)) {
        return false;
    }
    // Raw reading needs both conditions: the form equals the memory, and every byte pattern is a
    // valid element.
    const bool raw = _innerType->IsMemCopySafe() && !detail::RawBytesNeedChecks(*_innerType);
    // Elements whose raw bytes need only their bools mended are read as raw ones, then mended.
    const StructTypeInfo* boolChecked = raw ? nullptr : AsBoolCheckedStruct(*_innerType);
    // At least 1, because the step size below divides by it.
    const uint64_t elementSize = std::max<uint64_t>(_innerType->_sizeInBytes, 1);
    // Only a resizable array fed by a stream of unknown size needs steps; otherwise the count has
    // been checked against the stream or the array's size is fixed.
    const bool growInSteps = resizable && reader.GetNumBytesRemaining() == StreamReader::kUnknownSize;
    const uint64_t firstStep = std::max<uint64_t>(kGrowthStepBytes / elementSize, 1);

    uint64_t done = 0;
    // Runs once even for a count of 0, so that an array with old elements is emptied.
    do {
        // For 1,000,000 elements of 4 bytes the first step is 262,144; then done * 2 gives
        // 524,288, and the last step is cut to 1,000,000. Doubling keeps the number of resizes
        // small.
        const uint64_t next = growInSteps ? std::min(count, std::max(firstStep, done * 2)) : count;
        if (!SetNumElements(object, next)) {
            return false;
        }
        // Asked again after each resize, since the elements may have moved.
        if ((raw || boolChecked != nullptr) && IsContiguous(*this, object, next)) {
            // The test for next > done comes first, so no element is addressed in an empty array.
            if (next > done && !ReadRaw(reader, GetElement(object, done), next - done, _innerType->_sizeInBytes)) {
                return false;
            }
            // Only the elements of this step are mended, and before the next resize could move
            // them.
            for (uint64_t i = done; boolChecked != nullptr && i < next; ++i) {
                NormaliseBoolBytes(boolChecked->_rawBoolOffsets, GetElement(object, i));
            }
        } else {
            // The path for elements that need their own reading, such as strings, and for those
            // not packed together; each one makes its own checks.
            for (uint64_t i = done; i < next; ++i) {
                if (!_innerType->DeserializeFromBytesInner(reader, GetElement(object, i))) {
                    return false;
                }
            }
        }
        done = next;
    } while (done < count);
    return true;
}

bool VectorTypeInfo<std::vector<bool>>::SerializeToBytesInner(const void* object, StreamWriter& writer) const {
    const std::vector<bool>& bits = *static_cast<const std::vector<bool>*>(object);
    if (!detail::WriteU64(writer, bits.size())) {
        return false;
    }
    // std::vector<bool> has no addressable elements, so the bits are first spread to one byte
    // each, 0 or 1. The form is that of other arrays: a count, then the elements.
    std::vector<unsigned char> bytes(bits.begin(), bits.end());
    return bytes.empty() || writer.Write(bytes.data(), bytes.size());
}

bool VectorTypeInfo<std::vector<bool>>::DeserializeFromBytesInner(StreamReader& reader, void* object) const {
    uint64_t count = 0;
    std::string bytes;
    // One byte per bit makes the count a byte length, so ReadByteString does the checking and the
    // stepwise growth.
    if (!detail::ReadU64(reader, count) || !detail::ReadByteString(reader, count, bytes)) {
        return false;
    }
    // Touched only now that all bytes have arrived; a short stream leaves the old bits in place.
    std::vector<bool>& bits = *static_cast<std::vector<bool>*>(object);
    bits.resize(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
        bits[i] = bytes[i] == 1;
    }
    return true;
}

// Matrices.

bool MatrixTypeInfo::SerializeToBytesInner(const void* object, StreamWriter& writer) const {
    // The elements are written as raw memory below, which is meaningless for types that own other
    // memory. The exception becomes false in detail::ToBytes.
    if (!_innerType->IsMemCopySafe()) {
        throw std::runtime_error("Expected an inner type that is memcpy safe.");
    }
    const MatrixLayout layout = GetLayout(object);
    bool ok = true;
    // Only dynamic dimensions are in the stream, rows before columns; the reader takes the fixed
    // ones from its own matrix.
    if (_isNumRowsDynamic) {
        ok = detail::WriteU64(writer, layout.numRows) && ok;
    }
    if (_isNumColumnsDynamic) {
        ok = ok && detail::WriteU64(writer, layout.numColumns);
    }
    // Must come before the null test below, since an empty matrix may have no data pointer.
    if (layout.numRows == 0 || layout.numColumns == 0) {
        return ok;
    }
    const auto* data = static_cast<const unsigned char*>(GetDataPtr(object));
    if (data == nullptr) {
        throw std::runtime_error("Nullptr detected on a matrix of non-zero size.");
    }
    const uint64_t elementSize = _innerType->_sizeInBytes;
    // A line is a run of neighbouring elements in memory: a row when row-major, else a column. A
    // row-major 3 x 4 matrix has 3 lines of 4. Elements are streamed in this storage order, and
    // the order itself is not recorded.
    const uint64_t line = _isRowMajor ? layout.numColumns : layout.numRows;
    const uint64_t lines = _isRowMajor ? layout.numRows : layout.numColumns;
    // No gaps between the lines, so one write covers them all.
    if (line == layout.leadingDimension) {
        return ok && writer.Write(data, static_cast<size_t>(line * lines * elementSize));
    }
    for (uint64_t k = 0; ok && k < lines; ++k) {
        // Skips the gap after each line. With lines of 4, a leading dimension of 6 and 8-byte
        // elements, line k starts at k * 48 and 32 bytes are written.
        ok = writer.Write(data + k * layout.leadingDimension * elementSize, static_cast<size_t>(line * elementSize));
    }
    return ok;
}

bool MatrixTypeInfo::DeserializeFromBytesInner(StreamReader& reader, void* object) const {
    if (!_innerType->IsMemCopySafe()) {
        throw std::runtime_error("Expected an inner type that is memcpy safe.");
    }
    MatrixLayout layout = GetLayout(object);
    // A dimension that is not in the stream keeps the matrix's current value.
    uint64_t rows = layout.numRows;
    uint64_t columns = layout.numColumns;
    if ((_isNumRowsDynamic && !detail::ReadU64(reader, rows)) ||
        (_isNumColumnsDynamic && !detail::ReadU64(reader, columns))) {
        return false;
    }
    const uint64_t elementSize = _innerType->_sizeInBytes;
    // Saturating, because two forged dimensions of 2^32 would otherwise multiply to 0 and look
    // like an empty matrix.
    const uint64_t count = SaturatingMultiply(rows, columns);
    if (count >= kSaturated || !detail::CountFitsStream(reader, count, elementSize, elementSize)) {
        return false;
    }
    // A stream that cannot tell what it holds is read before the matrix is sized for it.
    std::string staged;
    const bool stage = reader.GetNumBytesRemaining() == StreamReader::kUnknownSize;
    if (stage && !detail::ReadByteString(reader, count * elementSize, staged)) {
        return false;
    }
    // A matrix that already has the right size is not resized, so one that cannot be resized still
    // accepts its own dimensions.
    if (rows != layout.numRows || columns != layout.numColumns) {
        if (!TryResize(object, rows, columns)) {
            detail::ConsolePrint("Incompatible matrix dimensions. Expected (%zu x %zu) but got (%zu x %zu).",
                                 static_cast<size_t>(layout.numRows), static_cast<size_t>(layout.numColumns),
                                 static_cast<size_t>(rows), static_cast<size_t>(columns));
            return false;
        }
        // Fetched again because resizing may change the leading dimension along with the sizes.
        // The test that follows keeps the copy below from running past storage that did not really
        // grow.
        layout = GetLayout(object);
        if (layout.numRows != rows || layout.numColumns != columns) {
            throw std::runtime_error("TryResize reported success incorrectly. The dimensions were not resized.");
        }
    }
    // Returns after the resize, so a matrix that held elements does become empty.
    if (rows == 0 || columns == 0) {
        return true;
    }
    auto* data = static_cast<unsigned char*>(GetDataPtr(object));
    if (data == nullptr) {
        throw std::runtime_error("Nullptr detected on a matrix of non-zero size.");
    }
    const uint64_t line = _isRowMajor ? columns : rows;
    const uint64_t lines = _isRowMajor ? rows : columns;
    const size_t lineBytes = static_cast<size_t>(line * elementSize);
    bool ok = true;
    if (line == layout.leadingDimension) {
        if (stage) {
            std::memcpy(data, staged.data(), staged.size());
        } else {
            ok = reader.Read(data, static_cast<size_t>(count * elementSize));
        }
    } else {
        for (uint64_t k = 0; ok && k < lines; ++k) {
            unsigned char* target = data + k * layout.leadingDimension * elementSize;
            if (stage) {
                // The staged bytes are packed, so the source advances by lineBytes while the
                // target advances by the leading dimension.
                std::memcpy(target, staged.data() + k * lineBytes, lineBytes);
            } else {
                ok = reader.Read(target, lineBytes);
            }
        }
    }
    if (ok && detail::RawBytesNeedChecks(*_innerType)) {
        // Goes through GetElement, so gaps between lines are left alone.
        for (uint64_t i = 0; ok && i < rows; ++i) {
            for (uint64_t j = 0; ok && j < columns; ++j) {
                ok = detail::CheckRawBytes(*_innerType, GetElement(object, i, j));
            }
        }
    }
    return ok;
}

// Pairs.

bool PairTypeInfo::SerializeToBytesInner(const void* object, StreamWriter& writer) const {
    const auto* pair = static_cast<const unsigned char*>(object);
    // The first half goes before the second with nothing between them; the reader relies on this
    // order.
    return _typeT->SerializeToBytesInner(pair + _offsetT, writer) &&
           _typeU->SerializeToBytesInner(pair + _offsetU, writer);
}

bool PairTypeInfo::DeserializeFromBytesInner(StreamReader& reader, void* object) const {
    auto* pair = static_cast<unsigned char*>(object);
    return _typeT->DeserializeFromBytesInner(reader, pair + _offsetT) &&
           _typeU->DeserializeFromBytesInner(reader, pair + _offsetU);
}

// Maps.

bool MapTypeInfo::SerializeToBytesInner(const void* object, StreamWriter& writer) const {
    bool ok = detail::WriteU64(writer, GetNumEntries(object));
    Enumerate(object, [&](const void* key, const void* value) {
        // Once a write fails, ok stays false and the short circuit keeps anything more from being
        // written, even if the callback were called again.
        ok = ok && _keyType->SerializeToBytesInner(key, writer) && _valueType->SerializeToBytesInner(value, writer);
        return ok;
    });
    return ok;
}

bool MapTypeInfo::DeserializeFromBytesInner(StreamReader& reader, void* object) const {
    uint64_t count = 0;
    // An entry needs at least its key and value: for a string key and a uint32 value that is 8 + 4
    // = 12 bytes.
    const uint64_t minEntry = SaturatingAdd(detail::MinByteFormSize(*_keyType), detail::MinByteFormSize(*_valueType));
    if (!detail::ReadU64(reader, count) ||
        !detail::CountFitsStream(reader, count, minEntry, _keyType->_sizeInBytes + _valueType->_sizeInBytes)) {
        return false;
    }
    // Old entries go only once the count is plausible. If an entry fails later, the map keeps
    // those read up to then.
    Clear(object);
    // One key and one value serve for all entries, which saves constructing new ones each time.
    detail::ScratchObject key(*_keyType);
    detail::ScratchObject value(*_valueType);
    // Storage is not reserved from the count: the map gains an entry only after that entry's bytes
    // were read, so a forged count ends at the first missing byte.
    for (uint64_t i = 0; i < count; ++i) {
        // Every entry starts from default values, so nothing of the previous entry carries over.
        if (i != 0) {
            key.Reset();
            value.Reset();
        }
        if (!_keyType->DeserializeFromBytesInner(reader, key.Get()) ||
            !_valueType->DeserializeFromBytesInner(reader, value.Get())) {
            return false;
        }
        InsertOrAssign(object, key.Get(), value.Get());
    }
    return true;
}

// Optionals.

bool OptionalTypeInfo::SerializeToBytesInner(const void* object, StreamWriter& writer) const {
    const void* value = GetValue(object);
    // One byte tells whether a value follows: an empty optional is a single 0, an engaged uint32
    // is a 1 and four more bytes.
    const unsigned char engaged = value != nullptr ? 1 : 0;
    return writer.Write(&engaged, 1) && (value == nullptr || _innerType->SerializeToBytesInner(value, writer));
}

bool OptionalTypeInfo::DeserializeFromBytesInner(StreamReader& reader, void* object) const {
    unsigned char engaged = 0;
    if (!reader.Read(&engaged, 1)) {
        return false;
    }
    // Only 0 means empty, and any value held before is dropped; every other byte counts as
    // engaged.
    if (engaged == 0) {
        SetValue(nullptr, object);
        return true;
    }
    // The optional is engaged before its value is read, so it stays engaged if that read fails.
    return _innerType->DeserializeFromBytesInner(reader, Emplace(object));
}

// Variants.

bool VariantTypeInfo::SerializeToBytesInner(const void* object, StreamWriter& writer) const {
    const uint64_t index = GetTypeIndex(object);
    // Covers a variant without a value, whose index lies outside the alternatives; looking up its
    // description would run past the list.
    if (index >= _innerTypes.size()) {
        throw std::runtime_error("Invalid type index");
    }
    const unsigned char indexByte = static_cast<unsigned char>(index);
    const bool indexWritten = writer.Write(&indexByte, 1);
    const bool valueWritten = _innerTypes[index]->SerializeToBytesInner(GetInnerObjectPtr(object), writer);
    return indexWritten && valueWritten;
}

bool VariantTypeInfo::DeserializeFromBytesInner(StreamReader& reader, void* object) const {
    unsigned char index = 0;
    if (!reader.Read(&index, 1)) {
        return false;
    }
    // The byte comes from the stream and must be checked before it is used as a subscript, also in
    // the message further down.
    if (index >= _innerTypes.size()) {
        detail::ConsolePrint("Failed to deserialize variant. Invalid type index.");
        return false;
    }
    // The variant's present state is checked as well, because the message below names the active
    // alternative.
    const uint64_t active = GetTypeIndex(object);
    if (active >= _innerTypes.size()) {
        throw std::runtime_error("Invalid type index");
    }
    // When the alternative is already the active one, its value is kept and read over; parts that
    // the form does not carry then keep their old contents.
    if (index != active && !SetTypeIndex(object, index)) {
        detail::ConsolePrint("Failed to deserialize variant. The inner type \"%s\" could not be changed to \"%s\".",
                             detail::NameOrUnknown(*_innerTypes[active]), detail::NameOrUnknown(*_innerTypes[index]));
        return false;
    }
    // The inner pointer must be taken after the switch, as it has to match the description
    // selected by index.
    return _innerTypes[index]->DeserializeFromBytesInner(reader, GetInnerObjectPtr(object));
}

} // namespace RIdidive
