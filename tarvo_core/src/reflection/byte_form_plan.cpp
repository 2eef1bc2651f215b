/*
 * Compiles a type description into a flat list of read steps, then replays that list to fill an
 * object from a byte stream. Building walks the type recursively through Append and AppendArray,
 * merging neighbouring raw ranges and returning a null plan when some part can't be expressed as
 * steps. Reading walks the steps in stream order, each writing at its own offset from the object's
 * base. Element steps of arrays sit in the shared _elements table and are found by index, so
 * ReadSteps and ReadArray call each other for nested arrays. Plans point into the type
 * descriptions, which must outlive them.
 */
#include "tarvo_core/reflection/byte_form_plan.h"

#include <exception>
#include <typeinfo>
#include <utility>

#include "serialization_internal.h"
#include "tarvo_core/reflection/attributes.h"
#include "tarvo_core/reflection/container_type_info.h"

namespace RIdidive {
namespace {

// Compares the exact dynamic class, so a class derived from PrimitiveTypeInfo<T> doesn't match and
// isn't treated as plain memory.
template <typename T> bool IsPrimitive(const TypeInfo& type) {
    return typeid(type) == typeid(PrimitiveTypeInfo<T>);
}

// The byte size of a primitive whose form is its memory (every primitive but bool), or 0.
uint64_t RawPrimitiveSize(const TypeInfo& type) {
    // The core type tag and the exact class must agree. A result of 0 tells Append to try the
    // other kinds.
    switch (type._coreType) {
    case CT_uint8:
        return IsPrimitive<uint8_t>(type) ? sizeof(uint8_t) : 0;
    case CT_int8:
        return IsPrimitive<int8_t>(type) ? sizeof(int8_t) : 0;
    case CT_uint16:
        return IsPrimitive<uint16_t>(type) ? sizeof(uint16_t) : 0;
    case CT_int16:
        return IsPrimitive<int16_t>(type) ? sizeof(int16_t) : 0;
    case CT_uint32:
        return IsPrimitive<uint32_t>(type) ? sizeof(uint32_t) : 0;
    case CT_int32:
        return IsPrimitive<int32_t>(type) ? sizeof(int32_t) : 0;
    case CT_uint64:
        return IsPrimitive<uint64_t>(type) ? sizeof(uint64_t) : 0;
    case CT_int64:
        return IsPrimitive<int64_t>(type) ? sizeof(int64_t) : 0;
    case CT_float:
        return IsPrimitive<float>(type) ? sizeof(float) : 0;
    case CT_double:
        return IsPrimitive<double>(type) ? sizeof(double) : 0;
    default:
        return 0;
    }
}

// Works through unsigned char because a byte such as 7 is not a valid bool value and must become 1
// before anything reads it as bool. Offsets are relative to object.
void NormaliseBools(const std::vector<uint32_t>& offsets, void* object) {
    unsigned char* bytes = static_cast<unsigned char*>(object);
    for (const uint32_t offset : offsets) {
        bytes[offset] = bytes[offset] != 0 ? 1 : 0;
    }
}

// Compares just the end addresses: with 4 elements of 8 bytes, the last must start 24 bytes after
// the first. Fewer than two elements leave no gap to check.
bool IsContiguous(const ArrayTypeInfo& array, const void* object, uint64_t count, uint64_t elementSize) {
    if (count < 2) {
        return true;
    }
    const auto* first = static_cast<const unsigned char*>(array.GetElement(object, 0));
    const auto* last = static_cast<const unsigned char*>(array.GetElement(object, count - 1));
    return last == first + (count - 1) * elementSize;
}

// A raw step straight after a raw step that ends where it starts extends it.
void AppendRaw(std::vector<ByteFormPlan::Step>& steps, uint64_t offset, uint64_t size) {
    // Raw 0..4 followed by raw at 4 of size 4 becomes one read of 8 bytes. With padding, a second
    // value at offset 8 starts a new step, since the stream holds no bytes for the gap.
    if (!steps.empty() && steps.back().kind == ByteFormPlan::StepKind::Raw &&
        steps.back().offset + steps.back().size == offset) {
        steps.back().size += size;
        return;
    }
    ByteFormPlan::Step step;
    step.kind = ByteFormPlan::StepKind::Raw;
    step.offset = offset;
    step.size = size;
    steps.push_back(step);
}

void AppendOwn(std::vector<ByteFormPlan::Step>& steps, const TypeInfo& type, uint64_t offset) {
    ByteFormPlan::Step step;
    step.kind = ByteFormPlan::StepKind::Own;
    step.offset = offset;
    step.type = &type;
    steps.push_back(step);
}

} // namespace

ByteFormPlan::~ByteFormPlan() = default;

std::unique_ptr<ByteFormPlan> ByteFormPlan::Make(const TypeInfo& type) {
    if (FindAttribute<Attribute_DoNotSerialize>(type._attributes) != nullptr) {
        return nullptr;
    }
    std::unique_ptr<ByteFormPlan> plan(new ByteFormPlan());
    plan->_type = &type;
    std::vector<Step> steps;
    // Append needs the plan instance because nested arrays store their element steps in it. On
    // failure the partly filled plan and steps are dropped together.
    if (!plan->Append(type, 0, 0, steps)) {
        return nullptr;
    }
    plan->_steps = std::move(steps);
    return plan;
}

// The steps that read a value of the type at offset, as its DeserializeFromBytesInner reads it.
bool ByteFormPlan::Append(const TypeInfo& type, uint64_t offset, int32_t depth, std::vector<Step>& steps) {
    if (depth > kMaxPlanDepth) {
        return false;
    }
    if (const uint64_t size = RawPrimitiveSize(type)) {
        AppendRaw(steps, offset, size);
        return true;
    }
    switch (type._coreType) {
    case CT_bool: {
        if (!IsPrimitive<bool>(type)) {
            return false;
        }
        Step step;
        step.kind = StepKind::Bool;
        step.offset = offset;
        steps.push_back(step);
        return true;
    }
    case CT_enum:
    case CT_string:
    case CT_matrix:
        // Readers of their own that read no structure inside.
        AppendOwn(steps, type, offset);
        return true;
    case CT_field:
        // A subclass might read itself differently, so anything but the exact class is refused.
        if (typeid(type) != typeid(FieldTypeInfo)) {
            return false;
        }
        return Append(*static_cast<const FieldTypeInfo&>(type)._innerType, offset, depth, steps);
    case CT_struct: {
        if (typeid(type) != typeid(StructTypeInfo)) {
            return false;
        }
        const auto& structure = static_cast<const StructTypeInfo&>(type);
        if (structure._isMemCopySafe) {
            if (!structure._rawBytesNeedChecks) {
                AppendRaw(steps, offset, structure._sizeInBytes);
            } else if (structure._rawChecksAreBools) {
                Step step;
                step.kind = StepKind::RawBools;
                step.offset = offset;
                step.size = structure._sizeInBytes;
                // Borrowed from the struct's description; the offsets count from the start of the
                // struct, which is where the step writes.
                step.bools = &structure._rawBoolOffsets;
                steps.push_back(step);
            } else {
                // Its raw bytes are checked in scratch first; nothing nests inside.
                AppendOwn(steps, type, offset);
            }
            return true;
        }
        for (const FieldTypeInfo* field : structure._fields) {
            if (field == nullptr || FindAttribute<Attribute_DoNotSerialize>(field->_attributes) != nullptr) {
                continue;
            }
            // Offsets add up on the way down: a struct at 16 with a field at 8 gives 24. Skipped
            // fields take no stream bytes and keep their current value, while one field that can't
            // be planned rejects the whole type.
            if (!Append(*field, offset + field->_offset, depth + 1, steps)) {
                return false;
            }
        }
        return true;
    }
    case CT_array:
        return AppendArray(type, offset, depth, steps);
    case CT_other: {
        if (typeid(type) == typeid(PairTypeInfo)) {
            const auto& pair = static_cast<const PairTypeInfo&>(type);
            return Append(*pair._typeT, offset + pair._offsetT, depth, steps) &&
                   Append(*pair._typeU, offset + pair._offsetU, depth, steps);
        }
        if (typeid(type) == typeid(PicojsonValueTypeInfoImpl)) {
            AppendOwn(steps, type, offset);
            return true;
        }
        return false;
    }
    default:
        // Optionals, maps and variants read nested values through their own walk.
        return false;
    }
}

bool ByteFormPlan::AppendArray(const TypeInfo& type, uint64_t offset, int32_t depth, std::vector<Step>& steps) {
    // std::vector<bool> packs its elements into bits, so they have no addresses for element steps
    // to write to.
    if (typeid(type) == typeid(VectorTypeInfo<std::vector<bool>>)) {
        AppendOwn(steps, type, offset);
        return true;
    }
    const auto* array = dynamic_cast<const ArrayTypeInfo*>(&type);
    if (array == nullptr || array->_innerType == nullptr) {
        return false;
    }
    const TypeInfo& inner = *array->_innerType;
    std::vector<Step> element;
    // Element steps start at offset 0 because ReadArray passes each element's own address as the
    // base.
    if (!Append(inner, 0, depth, element)) {
        return false;
    }
    Step step;
    step.kind = StepKind::Array;
    step.offset = offset;
    // For an array step, size is that of one element, not of the whole array.
    step.size = inner._sizeInBytes;
    step.type = array;
    step.minElementBytes = detail::MinByteFormSize(inner);
    step.rawElements = inner.IsMemCopySafe() && !detail::RawBytesNeedChecks(inner);
    if (!step.rawElements && inner._coreType == CT_struct) {
        // The cast relies on Append having succeeded above, which for CT_struct requires the exact
        // StructTypeInfo class.
        const auto& structure = static_cast<const StructTypeInfo&>(inner);
        if (structure._isMemCopySafe && structure._rawChecksAreBools) {
            step.bools = &structure._rawBoolOffsets;
        }
    }
    // Taken after the recursive Append, which may have added lists for inner arrays. For a vector
    // of vectors of int32_t, the inner list gets index 0 and the outer one index 1. An index stays
    // valid as the table grows.
    step.element = static_cast<uint32_t>(_elements.size());
    _elements.push_back(std::move(element));
    steps.push_back(step);
    return true;
}

// A false result can leave the object partly written, since steps store straight into it.
bool ByteFormPlan::Read(StreamReader& reader, void* object) const noexcept {
    // Arrays read from such a stream grow in steps; the general reader does that.
    if (reader.GetNumBytesRemaining() == StreamReader::kUnknownSize) {
        return detail::FromBytes(reader, object, *_type);
    }
    // An exception leaving a noexcept function would end the program, so a failed allocation while
    // an array grows, for instance, is logged and reported as false.
    try {
        return ReadSteps(_steps, reader, static_cast<unsigned char*>(object));
    } catch (const std::exception& failure) {
        detail::ConsolePrint("Failure while deserializing type '%s' from bytes: %s", detail::NameOrUnknown(*_type),
                             failure.what());
    } catch (...) {
        detail::ConsolePrint("Failure while deserializing type '%s' from bytes", detail::NameOrUnknown(*_type));
    }
    return false;
}

bool ByteFormPlan::ReadSteps(const std::vector<Step>& steps, StreamReader& reader, unsigned char* object) const {
    for (const Step& step : steps) {
        unsigned char* at = object + step.offset;
        switch (step.kind) {
        case StepKind::Raw:
            if (!reader.Read(at, static_cast<size_t>(step.size))) {
                return false;
            }
            break;
        case StepKind::RawBools:
            if (!reader.Read(at, static_cast<size_t>(step.size))) {
                return false;
            }
            NormaliseBools(*step.bools, at);
            break;
        case StepKind::Bool: {
            // Read into a plain byte first, so the bool receives just true or false whatever the
            // stream holds.
            unsigned char byte = 0;
            if (!reader.Read(&byte, 1)) {
                return false;
            }
            *reinterpret_cast<bool*>(at) = byte != 0;
            break;
        }
        case StepKind::Array:
            if (!ReadArray(step, reader, at)) {
                return false;
            }
            break;
        case StepKind::Own:
            if (!step.type->DeserializeFromBytesInner(reader, at)) {
                return false;
            }
            break;
        }
    }
    return true;
}

// As ArrayTypeInfo::DeserializeFromBytesInner on a stream that knows what it holds.
bool ByteFormPlan::ReadArray(const Step& step, StreamReader& reader, void* array) const {
    const auto& type = static_cast<const ArrayTypeInfo&>(*step.type);
    uint64_t count = 0;
    // The count is checked against the stream before the resize, so a rejected count leaves the
    // array's size untouched.
    if (!detail::ReadU64(reader, count) || !detail::CountFitsStream(reader, count, step.minElementBytes, step.size)) {
        return false;
    }
    // A fixed-size array needs an exact match: a count of 3 for 4 elements fails.
    if (!type.CanResize() && count != type.GetNumElements(array)) {
        return false;
    }
    if (!type.SetNumElements(array, count)) {
        return false;
    }
    // Tested after the resize, because element addresses depend on the storage it produced.
    if ((step.rawElements || step.bools != nullptr) && IsContiguous(type, array, count, step.size)) {
        // Five elements of 12 bytes arrive as one 60-byte read. An empty array skips it, having no
        // element 0 to address.
        if (count > 0 && step.size > 0 &&
            !reader.Read(type.GetElement(array, 0), static_cast<size_t>(count * step.size))) {
            return false;
        }
        for (uint64_t i = 0; step.bools != nullptr && i < count; ++i) {
            NormaliseBools(*step.bools, type.GetElement(array, i));
        }
        return true;
    }
    // Used for elements that need their own steps and for raw ones that aren't contiguous; the
    // latter read the same bytes, one element at a time.
    const std::vector<Step>& element = _elements[step.element];
    for (uint64_t i = 0; i < count; ++i) {
        if (!ReadSteps(element, reader, static_cast<unsigned char*>(type.GetElement(array, i)))) {
            return false;
        }
    }
    return true;
}

} // namespace RIdidive
