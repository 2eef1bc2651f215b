/*
 * Saves the state components of a registry to a byte image, restores them in place, and offers a
 * JSON view and a comparison of images. An image is a header, context records, entity records and
 * a footer; a record names its type and holds its values in the storage's packed order, without
 * entity ids. Capture completes each header once the data behind it is written. Restore walks the
 * image twice with the same code: the first pass tests everything and decodes into scratch, the
 * second writes to live components. Per-type plans in the registry's context are reused by later
 * restores.
 */
#include "ecs/tarvo_capture.h"

#include <picojson.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarvo_core/reflection/attributes.h"
#include "tarvo_core/reflection/byte_stream.h"
#include "tarvo_core/reflection/container_type_info.h"
#include "tarvo_core/reflection/json_form.h"
#include "tarvo_core/reflection/type_info.h"
#include "tarvo_core/reflection/type_info_builder.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/format_string.h"
#include "tarvo_core/utils/stream.h"

#include "actor/tarvo_common_components.h"
#include "system/tarvo_constraint.h"
#include "ecs/tarvo_ecs_registry.h"

namespace tarvo::capture {
namespace {

using ecs::ComponentTypeInfo;

// Four bytes without a terminating zero: compare them with memcmp over their size, not as strings.
constexpr char kHeaderMagic[4] = {'t', 'c', 'a', 'p'};
constexpr char kFooterMagic[4] = {'t', 'e', 'n', 'd'};
// Capture and restore both split packed positions by this number, so it must agree with the page
// table that getComponentPages returns.
constexpr size_t kComponentsPerPage = entt::basic_sparse_set::page_size;

constexpr const char* kEndOfStream = "End of stream";
constexpr const char* kUnknownComponentType = "Unknown component type";
constexpr const char* kContextChanged =
    "Unable to restore state because the composition of the scene context has changed";
constexpr const char* kEntityCountChanged = "Unable to restore state because the number of entities has changed.";
constexpr const char* kCompositionChanged = "Unable to restore state because the composition of the scene has changed.";
constexpr const char* kDeserializeFailed = "Failed to deserialize component data";
constexpr const char* kDataSizeMismatch = "Data size mismatch";
constexpr const char* kBadFooter = "Capture data is malformed. Expected footer tag at the end.";
constexpr const char* kBadByteCount = "Capture data is malformed. Incorrect number of bytes processed.";

// The fixed-size parts of an image, laid out exactly as stored (x86-64 is little-endian and these
// field orders leave no padding).
struct ImageHeader {
    char magic[4];
    // Context records come first in the image, then entity records. The two counts are the only
    // thing that tells a reader where one kind ends.
    uint16_t numContextRecords;
    uint16_t numEntityRecords;
    uint64_t reserved;
    // Bytes after this header, footer included: an image without records is 28 bytes long and
    // stores 4 here.
    uint64_t dataSize;
};
// The struct is copied to and from the image as it lies in memory, so a changed field order or
// size would change the format.
static_assert(sizeof(ImageHeader) == 24 && offsetof(ImageHeader, reserved) == 8 && offsetof(ImageHeader, dataSize) == 16);

struct RecordHeader {
    RIdidive::TypeId typeId;
    // Zero in context records, which belong to no entity.
    uint64_t entityHash;
    uint32_t dataSize;
    // Also zero in context records, although they hold one value.
    uint32_t entityCount;
};
static_assert(sizeof(RecordHeader) == 24 && offsetof(RecordHeader, dataSize) == 16 &&
              offsetof(RecordHeader, entityCount) == 20);
static_assert(std::is_same_v<std::underlying_type_t<entt::entity>, uint32_t>, "Entity ids are hashed as 32-bit values");

RIdidive::TypeId CaptureStateId() {
    return RIdidive::AttributeTypeId<attribute::CaptureState>();
}

RIdidive::TypeId CaptureStateCtxId() {
    return RIdidive::AttributeTypeId<attribute::CaptureStateCtx>();
}

// The hash that stands for the identity and order of a storage's entities (count at least 1).
uint64_t HashEntities(const entt::basic_sparse_set& storage) {
    // Hashes the packed entity array as it lies, so the same entities in another order give
    // another hash. That matters because values are matched to entities by position alone.
    return RIdidive::CalcHash64(storage.data(), storage.size() * sizeof(entt::entity));
}

// Whether a captured type's storage takes part: not empty, and its required type's storage (when
// the attribute names one) not empty either.
bool IsStorageCaptured(Registry& registry, const ComponentTypeInfo& type, entt::basic_sparse_set& storage) {
    // Capture and the JSON view both ask this, so they cover the same storages.
    if (storage.empty()) {
        return false;
    }
    const auto* capture =
        static_cast<const attribute::CaptureState*>(type.reflectionInfo->GetAttribute(CaptureStateId()));
    if (capture == nullptr || capture->requiredComponentId == 0) {
        return true;
    }
    // A required type that the registry does not know counts like an empty one: the storage is
    // left out.
    const ComponentTypeInfo* required = ecs::TryGetComponentTypeInfo(registry, capture->requiredComponentId);
    return required != nullptr && !required->getStorage(registry).empty();
}

// The address of the component at a packed position, from the storage's page table.
inline void* ComponentAt(void* const* pages, size_t position, size_t size) {
    // If a page held 1024 components, position 1030 would be slot 6 of page 1.
    return static_cast<uint8_t*>(pages[position / kComponentsPerPage]) + (position % kComponentsPerPage) * size;
}

// Whether values of the type are stored as their memory images: memcopy-safe types, and captured
// types without any reflected field, whose memory is all their state (plain records such as a
// velocity kept from the previous step) and which have no byte form of their own.
bool UsesRawImage(const RIdidive::TypeInfo& info) {
    if (info.IsMemCopySafe()) {
        return true;
    }
    // Such a struct would produce nothing through its fields, so its whole memory is copied. The
    // size test leaves out types that have no memory image.
    return info._coreType == RIdidive::CT_struct && info._sizeInBytes > 0 &&
           static_cast<const RIdidive::StructTypeInfo&>(info)._fields.empty();
}

// Whether a memcopy-safe type's raw bytes can hold values the type cannot (a bool byte other than
// 0 or 1, a variant index beyond its alternatives): such bytes from an image must go through the
// byte form, which checks them, before they become a value.
bool NeedsRawChecks(const RIdidive::TypeInfo& info) {
    // PlanOf asks this after UsesRawImage has said yes; for other types the answer is not used.
    if (info._coreType == RIdidive::CT_struct) {
        return static_cast<const RIdidive::StructTypeInfo&>(info)._rawBytesNeedChecks;
    }
    return info._coreType == RIdidive::CT_bool;
}

// Whether every vector (matrix) inside decoded has the dimensions of its counterpart in live.
// Values are restored in place: a vector keeps its buffer only while its length stays, and other
// components hold views into those buffers. Arrays whose element counts differ are not compared
// further: their elements are created or dropped whole, and nothing views into them.
bool SameVectorLengths(const RIdidive::TypeInfo& info, const void* decoded, const void* live) {
    // Recurses through fields, structures and arrays down to matrices. Kinds that hold no matrix
    // count as matching.
    switch (info._coreType) {
    case RIdidive::CT_matrix: {
        const auto& matrix = static_cast<const RIdidive::MatrixTypeInfo&>(info);
        const RIdidive::MatrixLayout a = matrix.GetRawLayout(decoded);
        const RIdidive::MatrixLayout b = matrix.GetRawLayout(live);
        // Rows and columns are compared separately, so 2x3 against 3x2 is a mismatch although both
        // hold six numbers.
        return a.numRows == b.numRows && a.numColumns == b.numColumns;
    }
    case RIdidive::CT_struct: {
        const auto& structure = static_cast<const RIdidive::StructTypeInfo&>(info);
        // Memcopy-safe types own no separate buffers, so there is no length that could change.
        if (structure.IsMemCopySafe()) {
            return true;
        }
        for (const RIdidive::FieldTypeInfo* field : structure._fields) {
            // Fields left out of the byte form keep their live values.
            if (field == nullptr || RIdidive::FindAttribute<RIdidive::Attribute_DoNotSerialize>(field->_attributes)) {
                continue;
            }
            if (!SameVectorLengths(*field->_innerType, field->GetFieldPtr(decoded), field->GetFieldPtr(live))) {
                return false;
            }
        }
        return true;
    }
    case RIdidive::CT_field: {
        const auto& field = static_cast<const RIdidive::FieldTypeInfo&>(info);
        return SameVectorLengths(*field._innerType, decoded, live);
    }
    case RIdidive::CT_array:
        // An array kind that is not described by ArrayTypeInfo cannot be walked here and passes as
        // matching.
        if (const auto* array = dynamic_cast<const RIdidive::ArrayTypeInfo*>(&info)) {
            const uint64_t count = array->GetNumElements(decoded);
            if (count != array->GetNumElements(live) || array->_innerType->IsMemCopySafe()) {
                return true;
            }
            for (uint64_t i = 0; i < count; ++i) {
                if (!SameVectorLengths(*array->_innerType, array->GetElement(decoded, i),
                                       array->GetElement(live, i))) {
                    return false;
                }
            }
        }
        return true;
    default:
        return true;
    }
}

// Whether SameVectorLengths has anything to compare in values of the type: a matrix reached
// through structures, fields and arrays. Most state types hold none, and their check then costs
// nothing per value.
bool ContainsVectors(const RIdidive::TypeInfo& info, int32_t depth = 0) {
    // A type that contains itself through an array would recurse without end. Past this depth the
    // answer is yes, which costs a comparison per value but skips no check.
    if (depth > 64) {
        return true;
    }
    switch (info._coreType) {
    case RIdidive::CT_matrix:
        return true;
    case RIdidive::CT_struct: {
        const auto& structure = static_cast<const RIdidive::StructTypeInfo&>(info);
        if (structure.IsMemCopySafe()) {
            return false;
        }
        for (const RIdidive::FieldTypeInfo* field : structure._fields) {
            // Must leave out the same fields as SameVectorLengths, or a type could be marked as
            // having nothing to compare while that function would find a difference.
            if (field != nullptr && !RIdidive::FindAttribute<RIdidive::Attribute_DoNotSerialize>(field->_attributes) &&
                ContainsVectors(*field->_innerType, depth + 1)) {
                return true;
            }
        }
        return false;
    }
    case RIdidive::CT_field:
        return ContainsVectors(*static_cast<const RIdidive::FieldTypeInfo&>(info)._innerType, depth + 1);
    case RIdidive::CT_array: {
        const auto* array = dynamic_cast<const RIdidive::ArrayTypeInfo*>(&info);
        return array != nullptr && !array->_innerType->IsMemCopySafe() &&
               ContainsVectors(*array->_innerType, depth + 1);
    }
    default:
        return false;
    }
}

// ---- capture

struct CaptureWriter {
    Registry& registry;
    DynamicArrayStreamWriter& writer;
    Error& error;
    // The array's size at the last count. CaptureState starts it just behind the image header, so
    // the header is not taken for a record.
    size_t lastSize = 0;
    uint16_t numContextRecords = 0;
    uint16_t numEntityRecords = 0;

    // Counts a record when the array grew since the last look.
    void CountRecord(uint16_t& count) {
        // A context value that is absent or a storage that is left out writes nothing, and the
        // size stays the same. Call this once after each type, whether or not it wrote something.
        if (writer.GetPosition() != lastSize) {
            ++count;
        }
        lastSize = writer.GetPosition();
    }

    // Replaces the placeholder at start with the real header, since the size of a byte form is
    // known only after writing. Three components of 12 bytes end 60 bytes after start, and 60 - 24
    // gives a dataSize of 36.
    void FinishRecord(size_t start, RIdidive::TypeId typeId, uint64_t hash, uint32_t entityCount) {
        const size_t dataSize = writer.GetPosition() - start - sizeof(RecordHeader);
        // The stored size has 32 bits, so a larger record is refused rather than cut.
        if (dataSize > UINT32_MAX) {
            TARVO_SET_ERROR(error, "Data size too large for the current binary format");
        }
        if (!error.IsOK()) {
            return;
        }
        const RecordHeader header{typeId, hash, static_cast<uint32_t>(dataSize), entityCount};
        writer.WriteAt(start, &header, sizeof(header), error);
    }

    void WriteContextRecord(const ComponentTypeInfo& type, const void* value) {
        const RIdidive::TypeInfo& info = *type.reflectionInfo;
        const size_t start = writer.GetPosition();
        // Holds the header's place until FinishRecord overwrites it.
        const RecordHeader placeholder{};
        writer.Write(&placeholder, sizeof(placeholder), error);
        // The same choice is made in PlanOf when reading; the image does not say which form a
        // record uses, so both sides must go by UsesRawImage.
        if (UsesRawImage(info)) {
            writer.Write(value, info._sizeInBytes, error);
        } else if (error.IsOK() && !info.SerializeToBytesInner(value, writer)) {
            TARVO_SET_ERROR(error, "Failed to serialize component data");
        }
        FinishRecord(start, info._typeId, 0, 0);
    }

    void WriteEntityRecord(const ComponentTypeInfo& type, entt::basic_sparse_set& storage) {
        if (!error.IsOK()) {
            return;
        }
        const RIdidive::TypeInfo& info = *type.reflectionInfo;
        const size_t start = writer.GetPosition();
        const RecordHeader placeholder{};
        writer.Write(&placeholder, sizeof(placeholder), error);
        const size_t count = storage.size();
        // Lets the checking pass refuse an image whose values would land on other entities.
        const uint64_t hash = HashEntities(storage);
        void* const* pages = static_cast<void* const*>(type.getComponentPages(storage));
        const size_t size = info._sizeInBytes;
        if (UsesRawImage(info)) {
            // One copy per page of components.
            uint8_t* out = writer.Extend(count * size, error);
            // The pages are separate allocations, but the record is contiguous. With pages of
            // 1024, 2500 components are copied as 1024, 1024 and 452. Extend has made room for
            // them all beforehand, and nothing else is written meanwhile, so out stays valid.
            for (size_t first = 0; out != nullptr && first < count; first += kComponentsPerPage) {
                const size_t bytes = std::min(count - first, kComponentsPerPage) * size;
                std::memcpy(out, pages[first / kComponentsPerPage], bytes);
                out += bytes;
            }
        } else {
            // Stops at the first failure. FinishRecord then leaves the placeholder in place, and
            // the error ends the capture.
            for (size_t i = 0; i < count && error.IsOK(); ++i) {
                if (!info.SerializeToBytesInner(ComponentAt(pages, i, size), writer)) {
                    TARVO_SET_ERROR(error, "Failed to serialize component data");
                }
            }
        }
        FinishRecord(start, info._typeId, hash, static_cast<uint32_t>(count));
    }
};

// ---- restore

// One pass over an image. The checking pass runs every test and decodes values into scratch; the
// applying pass writes, relying on the checks already made for what it does not repeat.
class ImagePass {
public:
    // Both passes must be given the same image and skip list, because the applying pass trusts
    // what the checking pass found.
    ImagePass(Registry& registry, Span<const uint8_t> image, Span<const RIdidive::TypeId> skipAttributes, bool apply,
              Error& error)
        : _registry(registry), _plans(PlansOf(registry)), _image(image), _reader(image), _skip(skipAttributes),
          _apply(apply), _error(error) {}

    void Run() {
        // Tested before the read, so an image shorter than 24 bytes gets a plain end-of-stream
        // error and no part of it is interpreted.
        if (_image.size() < sizeof(ImageHeader)) {
            TARVO_SET_ERROR(_error, kEndOfStream);
            return;
        }
        ImageHeader header{};
        _reader.Read(&header, sizeof(header), _error);
        if (std::memcmp(header.magic, kHeaderMagic, sizeof(kHeaderMagic)) != 0) {
            TARVO_SET_ERROR(_error, "Invalid capture data header");
            return;
        }
        // The record functions report through _error alone, so the loop condition is what stops
        // the walk at the first bad record.
        for (uint32_t i = 0; i < header.numContextRecords && _error.IsOK(); ++i) {
            ContextRecord();
        }
        for (uint32_t i = 0; i < header.numEntityRecords && _error.IsOK(); ++i) {
            EntityRecord();
        }
        char footer[4] = {};
        _reader.Read(footer, sizeof(footer), _error);
        if (_error.IsOK() && std::memcmp(footer, kFooterMagic, sizeof(kFooterMagic)) != 0) {
            TARVO_SET_ERROR(_error, kBadFooter);
        }
        // Compared after the footer has been read, since dataSize includes it. One record with 36
        // bytes of data gives 24 + 36 + 4 = 64.
        if (_error.IsOK() && _reader.GetPosition() - sizeof(ImageHeader) != header.dataSize) {
            TARVO_SET_ERROR(_error, kBadByteCount);
        }
        // Nothing may follow the footer: bytes there belong to no record.
        if (_error.IsOK() && _reader.GetPosition() != _image.size()) {
            TARVO_SET_ERROR(_error, kDataSizeMismatch);
        }
        // Waits until the whole image has been read, because these checks relate records to each
        // other and need all of them collected in _raw.
        if (!_apply && _error.IsOK()) {
            CheckConsistency();
        }
    }

private:
    static CRestorePlans& PlansOf(Registry& registry) {
        // Kept in the registry's context, so the plans and their scratch values outlive this pass
        // and serve the next one.
        if (auto* plans = registry.ctx().find<CRestorePlans>()) {
            return *plans;
        }
        return registry.ctx().emplace<CRestorePlans>();
    }

    // The plan of a record's type, made when the type is first restored.
    RestorePlan& PlanOf(const RIdidive::TypeInfo& info) {
        // Records usually arrive in the order of the previous pass, so the plan after the last one
        // used is tried first, and a search from the front follows if it does not match. With
        // plans A, B and C, reading C leaves next at 3; that is out of range, so the next pass
        // starts at A again.
        std::vector<RestorePlan>& plans = _plans.plans;
        size_t at = _plans.next;
        if (at >= plans.size() || plans[at].type != info._typeId) {
            at = 0;
            while (at < plans.size() && plans[at].type != info._typeId) {
                ++at;
            }
            if (at == plans.size()) {
                // Adding a plan may move the others. A returned reference is therefore good until
                // the next PlanOf call, and each record finishes with its plan before the next
                // begins.
                RestorePlan& plan = plans.emplace_back();
                plan.type = info._typeId;
                plan.rawImage = UsesRawImage(info);
                plan.rawChecks = plan.rawImage && NeedsRawChecks(info);
                // Raw images get no length comparison, so the question is asked only for types
                // with a byte form.
                plan.vectors = !plan.rawImage && ContainsVectors(info);
                // A raw image without checks is copied with memcpy and needs no form. The readers
                // below also accept a null form and fall back to the general decoder.
                if (!plan.rawImage || plan.rawChecks) {
                    plan.form = RIdidive::ByteFormPlan::Make(info);
                }
            }
        }
        _plans.next = at + 1;
        return plans[at];
    }

    // The checking pass's value to decode into; null when none can be made.
    static void* ScratchOf(RestorePlan& plan, const RIdidive::TypeInfo& info) {
        // Made once per type and overwritten by each value, so the checking pass does not allocate
        // one per component.
        if (plan.scratch == nullptr) {
            plan.scratch = std::unique_ptr<void, RestoreScratchDeleter>(info.New(), RestoreScratchDeleter{&info});
        }
        return plan.scratch.get();
    }

    // A byte form, read by the type's plan where it has one.
    static bool ReadValue(const RestorePlan& plan, RIdidive::StreamReader& values, void* destination,
                          const RIdidive::TypeInfo& info) {
        return plan.form != nullptr ? plan.form->Read(values, destination)
                                    : RIdidive::detail::FromBytes(values, destination, info);
    }

    // A memory image whose bytes the byte form checks and mends (bool bytes), read as the type's
    // own byte form.
    static bool ReadRawChecked(const RestorePlan& plan, RIdidive::StreamReader& values, void* destination,
                               const RIdidive::TypeInfo& info) {
        return plan.form != nullptr ? plan.form->Read(values, destination)
                                    : info.DeserializeFromBytesInner(values, destination);
    }

    // Aligned room for one memory image of the type.
    static void* AlignedRoomOf(RestorePlan& plan, const RIdidive::TypeInfo& info) {
        // The extra alignment bytes let std::align move forward and still fit the value. For size
        // 12 and alignment 8 the room is 20 bytes; if it starts 4 bytes before a boundary, 4 are
        // skipped and 16 remain.
        if (plan.aligned == nullptr) {
            const size_t size = info._sizeInBytes;
            const size_t alignment = std::max<size_t>(size_t(info._alignment), 1);
            plan.alignedRoom.resize(size + alignment);
            void* room = plan.alignedRoom.data();
            size_t space = plan.alignedRoom.size();
            plan.aligned = std::align(alignment, size, room, space);
        }
        return plan.aligned;
    }

    // Reads a record header and finds its type, which must be registered with a description and
    // carry the capture attribute of its record kind: an image cannot write components that are
    // not state (settings, names), nor reach a type without component pages.
    const ComponentTypeInfo* BeginRecord(RecordHeader& header, RIdidive::TypeId requiredAttribute) {
        // Null is returned both for an error and for a skipped type. The callers return in either
        // case, and Run looks at _error to tell whether to go on.
        _reader.Read(&header, sizeof(header), _error);
        if (!_error.IsOK()) {
            return nullptr;
        }
        const ComponentTypeInfo* type = ecs::TryGetComponentTypeInfo(_registry, header.typeId);
        if (type == nullptr || type->reflectionInfo == nullptr ||
            !type->reflectionInfo->HasAttribute(requiredAttribute) ||
            (requiredAttribute == CaptureStateId() && (!type->getComponentPages || !type->getComponent))) {
            TARVO_SET_ERROR(_error, kUnknownComponentType);
            return nullptr;
        }
        // The skip steps over the data without checking it. A skipped record does not enter _raw
        // either, so consistency checks do not find it.
        for (const RIdidive::TypeId attributeId : _skip) {
            if (type->reflectionInfo->HasAttribute(attributeId)) {
                _reader.Skip(header.dataSize, _error);
                return nullptr;
            }
        }
        return type;
    }

    void ContextRecord() {
        RecordHeader header{};
        const ComponentTypeInfo* type = BeginRecord(header, CaptureStateCtxId());
        if (type == nullptr) {
            return;
        }
        // A restore overwrites a context value that exists but does not create one; if it is
        // missing, the image belongs to a different setup.
        void* value = type->tryCtx(_registry);
        if (value == nullptr) {
            TARVO_SET_ERROR(_error, kContextChanged);
            return;
        }
        const RIdidive::TypeInfo& info = *type->reflectionInfo;
        RestorePlan& plan = PlanOf(info);
        if (plan.rawImage) {
            // The count is fixed at one here, so the record must be exactly as long as the type.
            if (header.dataSize != info._sizeInBytes) {
                TARVO_SET_ERROR(_error, kDataSizeMismatch);
                return;
            }
            // The destination ignores the index because there is one value. Null pages tell
            // RawValues to copy onto that value, and null entities make the value check receive
            // the null entity.
            RawValues(*type, plan, [value](size_t) { return value; }, 1, nullptr, nullptr);
        } else {
            DecodedValues(*type, plan, header, [value](size_t) { return value; }, 1, nullptr);
        }
    }

    void EntityRecord() {
        RecordHeader header{};
        const ComponentTypeInfo* type = BeginRecord(header, CaptureStateId());
        if (type == nullptr) {
            return;
        }
        entt::basic_sparse_set& storage = type->getStorage(_registry);
        // A capture never writes an empty entity record, and the hash of no bytes is undefined.
        if (header.entityCount == 0 || storage.size() != header.entityCount) {
            TARVO_SET_ERROR(_error, kEntityCountChanged);
            return;
        }
        // The count alone would accept other entities or another order. The hash is taken in the
        // checking pass only, so entities must not be added, removed or reordered before the
        // applying pass.
        if (!_apply && HashEntities(storage) != header.entityHash) {
            TARVO_SET_ERROR(_error, kCompositionChanged);
            return;
        }
        const RIdidive::TypeInfo& info = *type->reflectionInfo;
        const size_t count = header.entityCount;
        const size_t size = info._sizeInBytes;
        void* const* pages = static_cast<void* const*>(type->getComponentPages(storage));
        RestorePlan& plan = PlanOf(info);
        if (plan.rawImage) {
            // Multiplied in 64 bits, so a large count cannot wrap around to match the stored
            // 32-bit size.
            if (uint64_t(header.dataSize) != uint64_t(count) * size) {
                TARVO_SET_ERROR(_error, kDataSizeMismatch);
                return;
            }
            if (!_apply) {
                // Noted before RawValues moves the reader, while its position is still the start
                // of the data. The record points into the image, so it is usable only as long as
                // the image's bytes are.
                _raw.Add({header.typeId, _image.data() + _reader.GetPosition(), count, size});
            }
            RawValues(*type, plan, [pages, size](size_t i) { return ComponentAt(pages, i, size); }, count, pages,
                      storage.data());
        } else {
            if (!_apply) {
                // Kept apart from the memory images: these bytes are a byte form and have to be
                // decoded before use.
                _raw.AddDecoded({header.typeId, _image.data() + _reader.GetPosition(), count, header.dataSize});
            }
            DecodedValues(*type, plan, header, [pages, size](size_t i) { return ComponentAt(pages, i, size); },
                          count, storage.data());
        }
        if (_apply && _error.IsOK()) {
            // Notes each entity type whose record was written, for RestoredEntityRecordOf. Skipped
            // records return earlier and are not listed.
            if (auto* restored = _registry.ctx().find<CRestoredRecords>()) {
                restored->entityTypes.push_back(header.typeId);
            }
        }
    }

    // Memory images of count values, copied page by page into the storage (pages given) or over
    // the one context value. Types whose raw bytes can hold values they cannot (bool, variant) go
    // through their byte form instead, which checks and mends those bytes.
    template <typename Destination>
    void RawValues(const ComponentTypeInfo& type, RestorePlan& plan, Destination&& destinationAt, size_t count,
                   void* const* pages, const entt::entity* entities) {
        const RIdidive::TypeInfo& info = *type.reflectionInfo;
        const size_t size = info._sizeInBytes;
        // Takes the bytes of all values at once and moves the reader past them. If too few are
        // left it gives null, and nothing is copied.
        const uint8_t* bytes = _reader.Take(count * size, _error);
        if (bytes == nullptr) {
            return;
        }
        if (!plan.rawChecks) {
            if (!_apply) {
                CheckRawValues(type, plan, bytes, count, entities);
                return;
            }
            if (pages == nullptr) {
                std::memcpy(destinationAt(0), bytes, size);
                return;
            }
            // The reverse of the capture's copy: the contiguous record is cut at page boundaries,
            // and the last page takes what is left.
            for (size_t first = 0; first < count; first += kComponentsPerPage) {
                std::memcpy(pages[first / kComponentsPerPage], bytes + first * size,
                            std::min(count - first, kComponentsPerPage) * size);
            }
            return;
        }
        // The checking pass decodes each value into the same scratch, while the applying pass
        // decodes straight into the live component.
        void* scratch = _apply ? nullptr : ScratchOf(plan, info);
        RIdidive::SpanStreamReader values(Span<const unsigned char>(bytes, count * size));
        for (size_t i = 0; i < count; ++i) {
            void* destination = _apply ? destinationAt(i) : scratch;
            if (destination == nullptr || !ReadRawChecked(plan, values, destination, info)) {
                TARVO_SET_ERROR(_error, kDeserializeFailed);
                return;
            }
            // Asked after decoding, so the type's own check sees a proper value and not raw bytes.
            if (!_apply && !CheckValue(type, EntityAt(entities, i), destination)) {
                return;
            }
        }
    }

    static entt::entity EntityAt(const entt::entity* entities, size_t i) {
        return entities != nullptr ? entities[i] : entt::entity(entt::null);
    }

    // The checking pass's test of one value that the applying pass would write to the entity
    // (null for the context's value). A refusal names the record's type.
    bool CheckValue(const ComponentTypeInfo& type, entt::entity entity, const void* value) {
        // The hook is optional, and a type without one accepts every value. A hook answers null
        // for a good value and a text for a bad one.
        if (type.checkRestoredValue == nullptr) {
            return true;
        }
        if (const char* problem = type.checkRestoredValue(_registry, entity, value)) {
            const std::string text = FormatString("%s Record: %s.", problem, type.name.c_str());
            TARVO_LOG_ERROR("%s", text.c_str());
            TARVO_SET_ERROR(_error, KeepErrorText(text, problem));
            return false;
        }
        return true;
    }

    // Memory images in the image need not be aligned for their type: each is tested in an aligned
    // copy.
    void CheckRawValues(const ComponentTypeInfo& type, RestorePlan& plan, const uint8_t* bytes, size_t count,
                        const entt::entity* entities) {
        // Leaves before any copying when there is no hook to call, so most of the cost of checking
        // plain records is avoided for such types.
        if (type.checkRestoredValue == nullptr) {
            return;
        }
        const size_t size = type.reflectionInfo->_sizeInBytes;
        void* copy = AlignedRoomOf(plan, *type.reflectionInfo);
        for (size_t i = 0; i < count; ++i) {
            // The same room is reused, so a hook must not keep the pointer: the next value
            // overwrites it.
            std::memcpy(copy, bytes + i * size, size);
            if (!CheckValue(type, EntityAt(entities, i), copy)) {
                return;
            }
        }
    }

    // Byte forms of count values, read from the rest of the image; they must take exactly the
    // record's data size. The checking pass decodes into one scratch value and requires every
    // vector inside to have the live value's length. The values belong to the entities in packed
    // order, or to the context (no entities).
    template <typename Destination>
    void DecodedValues(const ComponentTypeInfo& type, RestorePlan& plan, const RecordHeader& header,
                       Destination&& destinationAt, size_t count, const entt::entity* entities) {
        const RIdidive::TypeInfo& info = *type.reflectionInfo;
        const size_t start = _reader.GetPosition();
        // Reads from a second reader over the rest of the image, because the length of a byte form
        // shows only in the reading. The main reader stays at the start of the data until the size
        // has been confirmed.
        RIdidive::SpanStreamReader values(
            Span<const unsigned char>(_image.data() + start, _image.size() - start));
        void* scratch = _apply ? nullptr : ScratchOf(plan, info);
        const bool compareLengths = !_apply && plan.vectors;
        for (size_t i = 0; i < count; ++i) {
            void* live = destinationAt(i);
            void* destination = _apply ? live : scratch;
            // The scratch is null when the type could not make a value, and this counts as a
            // failed decode.
            if (destination == nullptr || !ReadValue(plan, values, destination, info)) {
                TARVO_SET_ERROR(_error, kDeserializeFailed);
                return;
            }
            const entt::entity entity = EntityAt(entities, i);
            // The type's own hook is asked first; if it allows the image's lengths for this
            // entity, the comparison is not made. Otherwise a live vector of 6 refuses a decoded
            // one of 7, whose assignment would replace the buffer.
            if (compareLengths && !MayRestoreAtImageLengths(type, entity, destination, live) &&
                !SameVectorLengths(info, destination, live)) {
                TARVO_SET_ERROR(_error, kDataSizeMismatch);
                return;
            }
            if (!_apply && !CheckValue(type, entity, destination)) {
                return;
            }
        }
        // Values that decode well but take more or fewer bytes than the record states would put
        // the next header in the wrong place.
        if (values.GetNumBytesRead() != header.dataSize) {
            TARVO_SET_ERROR(_error, kDataSizeMismatch);
            return;
        }
        _reader.Skip(values.GetNumBytesRead(), _error);
    }

    bool MayRestoreAtImageLengths(const ComponentTypeInfo& type, entt::entity entity, const void* decoded,
                                  const void* live) const {
        // Without the hook a type has to keep its live lengths.
        return type.mayRestoreAtImageLengths != nullptr &&
               type.mayRestoreAtImageLengths(_registry, entity, decoded, live);
    }

    // The registered checks across the image's memory-image records.
    void CheckConsistency() {
        const auto* callbacks = _registry.ctx().find<CCaptureCallbacks>();
        if (callbacks == nullptr) {
            return;
        }
        // The first check that returns a text refuses the image, and the later ones are not
        // called. Since this happens before the applying pass, the live components are still as
        // they were.
        for (const auto check : callbacks->consistencyChecks) {
            if (const char* problem = check(_registry, _raw)) {
                TARVO_LOG_ERROR("%s", problem);
                TARVO_SET_ERROR(_error, problem);
                return;
            }
        }
    }

    Registry& _registry;
    CRestorePlans& _plans;
    // Filled in the checking pass and left empty in the applying one.
    ImageRawRecords _raw;
    Span<const uint8_t> _image;
    // One position shared by all record functions: each must leave it exactly behind its record.
    SpanStreamReader _reader;
    Span<const RIdidive::TypeId> _skip;
    // False for the checking pass, true for the applying one.
    bool _apply;
    Error& _error;
};

// ---- JSON view and comparison

// JSON values compared as the view defines equality: numbers as doubles (so -0 equals +0), the
// strings of non-finite values as strings, objects member by member, arrays element by element.
bool JsonEqual(const picojson::value& a, const picojson::value& b) {
    // The comparison is exact, without a tolerance: 0.1 and 0.1000001 differ.
    if (a.is<double>() && b.is<double>()) {
        return a.get<double>() == b.get<double>();
    }
    if (a.is<std::string>() && b.is<std::string>()) {
        return a.get<std::string>() == b.get<std::string>();
    }
    if (a.is<bool>() && b.is<bool>()) {
        return a.get<bool>() == b.get<bool>();
    }
    if (a.is<picojson::null>() && b.is<picojson::null>()) {
        return true;
    }
    if (a.is<picojson::array>() && b.is<picojson::array>()) {
        const picojson::array& x = a.get<picojson::array>();
        const picojson::array& y = b.get<picojson::array>();
        if (x.size() != y.size()) {
            return false;
        }
        for (size_t i = 0; i < x.size(); ++i) {
            if (!JsonEqual(x[i], y[i])) {
                return false;
            }
        }
        return true;
    }
    if (a.is<picojson::object>() && b.is<picojson::object>()) {
        const picojson::object& x = a.get<picojson::object>();
        const picojson::object& y = b.get<picojson::object>();
        if (x.size() != y.size()) {
            return false;
        }
        // The members are kept sorted by key, so walking both objects in step pairs equal keys,
        // and the first differing key proves the objects differ.
        for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
            if (i->first != j->first || !JsonEqual(i->second, j->second)) {
                return false;
            }
        }
        return true;
    }
    // Reached for values of different kinds, such as a number against a string.
    return false;
}

// The first free key of an object: the key itself, then the key followed by 2, 3, ...
std::string FreeKey(const picojson::object& object, const std::string& key) {
    // Three entries called box get the keys box, box2 and box3. The caller must insert each key
    // before asking for the next, or the same one comes back.
    if (object.find(key) == object.end()) {
        return key;
    }
    for (int32_t counter = 2;; ++counter) {
        std::string candidate = FormatString("%s%d", key.c_str(), counter);
        if (object.find(candidate) == object.end()) {
            return candidate;
        }
    }
}

// Reads one record header of each image for the comparison; a malformed image is an assertion.
bool ReadForComparison(SpanStreamReader& stream, void* data, size_t size) {
    Error error;
    stream.Read(data, size, error);
    Error::AssertIsOK(error);
    return error.IsOK();
}

} // namespace

void InitializeOnce(Registry& registry) {
    ecs::RegisterComponent<CCaptureCallbacks>(registry);
    ecs::RegisterComponent<CRestoredRecords>(registry);
}

bool RestoredEntityRecordOf(const Registry& registry, RIdidive::TypeId type) {
    // Speaks of the latest applied image, because ApplyImage clears the list before it writes.
    // Before a first restore there is no list, and the answer is false.
    const auto* restored = registry.ctx().find<CRestoredRecords>();
    return restored != nullptr &&
           std::find(restored->entityTypes.begin(), restored->entityTypes.end(), type) != restored->entityTypes.end();
}

void CaptureState(Registry& registry, DynamicArray<uint8_t>& bytes, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    // The image is appended, so what the array already holds stays in front of it. With 100 bytes
    // present, the header goes to offset 100 and dataSize counts from 124.
    const size_t start = bytes.size();
    DynamicArrayStreamWriter writer(bytes);
    ImageHeader header{};
    std::memcpy(header.magic, kHeaderMagic, sizeof(kHeaderMagic));
    // Written now to hold the place; the counts and the size are still zero and are filled in at
    // the end.
    writer.Write(&header, sizeof(header), error);
    CaptureWriter capture{registry, writer, error, writer.GetPosition()};
    // Context values are written before entity components because ImagePass::Run reads them in
    // that order.
    ecs::EnumerateComponentsWithAttribute(registry, CaptureStateCtxId(), [&capture](const ComponentTypeInfo& type) {
        const void* value = type.tryCtx(capture.registry);
        if (value != nullptr && capture.error.IsOK()) {
            capture.WriteContextRecord(type, value);
        }
        capture.CountRecord(capture.numContextRecords);
    });
    ecs::EnumerateComponentsWithAttribute(registry, CaptureStateId(), [&capture](const ComponentTypeInfo& type) {
        if (capture.error.IsOK()) {
            entt::basic_sparse_set& storage = type.getStorage(capture.registry);
            if (IsStorageCaptured(capture.registry, type, storage)) {
                capture.WriteEntityRecord(type, storage);
            }
        }
        capture.CountRecord(capture.numEntityRecords);
    });
    writer.Write(kFooterMagic, sizeof(kFooterMagic), error);
    if (bytes.size() < start + sizeof(ImageHeader)) {
        TARVO_SET_ERROR(error, "Write position out-of-bounds");
    }
    // On an error the bytes appended so far stay in the array under a header without counts, so
    // the caller must not use them as an image.
    if (!error.IsOK()) {
        return;
    }
    header.numContextRecords = capture.numContextRecords;
    header.numEntityRecords = capture.numEntityRecords;
    // Computed after the footer was written, so its 4 bytes are included.
    header.dataSize = bytes.size() - (start + sizeof(ImageHeader));
    writer.WriteAt(start, &header, sizeof(header), error);
}

void RestoreState(Registry& registry, Span<const uint8_t> image, Error& error) {
    // An empty skip list restores every record.
    RestorePartialState(registry, image, {}, error);
}

void RestorePartialState(Registry& registry, Span<const uint8_t> image, Span<const RIdidive::TypeId> skipAttributes,
                         Error& error) {
    // No error test is needed between the two calls: RestoreCheckedPartialState returns at once
    // when the check has set one, before it touches a component.
    details::CheckImage(registry, image, skipAttributes, error);
    RestoreCheckedPartialState(registry, image, skipAttributes, error);
}

void RestoreCheckedPartialState(Registry& registry, Span<const uint8_t> image,
                                Span<const RIdidive::TypeId> skipAttributes, Error& error) {
    // Needs an image that has passed CheckImage with the same skip list, against a registry whose
    // entities and context values have not changed since.
    if (!error.IsOK()) {
        return;
    }
    // These run when the image has been accepted and before the first component is overwritten, so
    // they still see the old state.
    if (const auto* callbacks = registry.ctx().find<CCaptureCallbacks>()) {
        for (const auto& callback : callbacks->beforeWriting) {
            callback(registry);
        }
    }
    details::ApplyImage(registry, image, skipAttributes, error);
    // The callbacks below are for a completely restored state, so they do not run after a failure.
    if (!error.IsOK()) {
        return;
    }
    if (const auto* callbacks = registry.ctx().find<CCaptureCallbacks>()) {
        // A callback that registers another would grow the array under the walk.
        const size_t count = callbacks->callbacks.size();
        // Callbacks run in the order of registration. One added during the walk lies beyond count
        // and first runs after the next restore.
        for (size_t i = 0; i < count; ++i) {
            callbacks->callbacks[i](registry);
        }
    }
}

const ImageRawRecords::Record* ImageRawRecords::FindRecord(RIdidive::TypeId type) const {
    // Searches the memory images alone; a type stored in byte form is found by FindDecodedRecord
    // instead.
    for (const Record& record : _records) {
        if (record.type == type) {
            return &record;
        }
    }
    return nullptr;
}

const ImageRawRecords::Record* ImageRawRecords::FindDecodedRecord(RIdidive::TypeId type) const {
    for (const Record& record : _decoded) {
        if (record.type == type) {
            return &record;
        }
    }
    return nullptr;
}

// The checking pass decoded these values already (and refused the image had any failed), so a
// failure here only ends the walk.
bool ImageRawRecords::DecodeEach(const Record& record, const RIdidive::TypeInfo& info, void* scratch,
                                 const std::function<void(size_t)>& each) const {
    // Decodes value after value into the same scratch. During each(i) the scratch holds the value
    // at packed position i, and the next round overwrites it, so the callback must take what it
    // needs from it.
    RIdidive::SpanStreamReader values(Span<const unsigned char>(record.bytes, record.size));
    for (size_t i = 0; i < record.count; ++i) {
        if (!RIdidive::detail::FromBytes(values, scratch, info)) {
            return false;
        }
        each(i);
    }
    return true;
}

namespace details {

void RegisterImageConsistencyCheck(Registry& registry, const char* (*check)(const Registry&, const ImageRawRecords&)) {
    auto* callbacks = registry.ctx().find<CCaptureCallbacks>();
    if (callbacks == nullptr) {
        callbacks = &registry.ctx().emplace<CCaptureCallbacks>();
    }
    // The check must return null when the records agree, or a text that is then logged and set as
    // the restore's error.
    callbacks->consistencyChecks.push_back(check);
}

namespace {

// The member pointer selects which of the two lists grows, so both kinds of callback share the
// test for an empty function and the creation of the context value.
void AppendCallback(Registry& registry, DynamicArray<std::function<void(Registry&)>> CCaptureCallbacks::*list,
                    std::function<void(Registry&)> callback) {
    TARVO_ASSERT_MSG(!!callback, "Invalid function");
    // An empty function would throw when a later restore called it, so it is not stored.
    if (!callback) {
        return;
    }
    auto* callbacks = registry.ctx().find<CCaptureCallbacks>();
    if (callbacks == nullptr) {
        callbacks = &registry.ctx().emplace<CCaptureCallbacks>();
    }
    (callbacks->*list).push_back(std::move(callback));
}

} // namespace

void RegisterPostRestoreCallback(Registry& registry, std::function<void(Registry&)> callback) {
    AppendCallback(registry, &CCaptureCallbacks::callbacks, std::move(callback));
}

void RegisterBeforeWritingCallback(Registry& registry, std::function<void(Registry&)> callback) {
    AppendCallback(registry, &CCaptureCallbacks::beforeWriting, std::move(callback));
}

void CheckImage(Registry& registry, Span<const uint8_t> image, Span<const RIdidive::TypeId> skipAttributes,
                Error& error) {
    if (error.IsOK()) {
        // Decodes into scratch and leaves the live components alone, so a refused image costs
        // nothing but time. An error already set skips the check and stays as it is.
        ImagePass(registry, image, skipAttributes, false, error).Run();
    }
}

void ApplyImage(Registry& registry, Span<const uint8_t> image, Span<const RIdidive::TypeId> skipAttributes,
                Error& error) {
    if (!error.IsOK()) {
        return;
    }
    auto* restored = registry.ctx().find<CRestoredRecords>();
    if (restored == nullptr) {
        restored = &registry.ctx().emplace<CRestoredRecords>();
    }
    // Cleared even when the image then fails, so the list does not report types from an earlier
    // restore.
    restored->entityTypes.clear();
    // Does not repeat the entity hash, the value checks or the consistency checks; CheckImage must
    // have accepted the same image before.
    ImagePass(registry, image, skipAttributes, true, error).Run();
}

} // namespace details

std::string CaptureStateToJson(Registry& registry, bool prettify, Error& error) {
    if (!error.IsOK()) {
        return {};
    }
    picojson::object scene;
    ecs::EnumerateComponentsWithAttribute(registry, CaptureStateCtxId(), [&](const ComponentTypeInfo& type) {
        if (const void* value = type.tryCtx(registry)) {
            // Keyed by the full type name, which keeps types of the same name in different
            // namespaces apart.
            type.reflectionInfo->SerializeInner(value, scene[type.reflectionInfo->_nameWithNamespace]);
        }
    });
    // Each entity's captured components, per class, in ascending order of entity ids.
    std::map<uint32_t, picojson::object> actorComponents;
    std::map<uint32_t, picojson::object> constraintComponents;
    std::map<uint32_t, picojson::object> miscComponents;
    ecs::EnumerateComponentsWithAttribute(registry, CaptureStateId(), [&](const ComponentTypeInfo& type) {
        entt::basic_sparse_set& storage = type.getStorage(registry);
        if (!IsStorageCaptured(registry, type, storage)) {
            return;
        }
        const RIdidive::TypeInfo& info = *type.reflectionInfo;
        for (size_t i = 0; i < storage.size(); ++i) {
            const entt::entity e = storage.data()[i];
            // An entity that has both infos is listed as an actor. Sorting by class here is also
            // what lets the loops below fetch the info without testing for it.
            auto& byEntity = registry.all_of<CActorInfo>(e)        ? actorComponents
                             : registry.all_of<CConstraintInfo>(e) ? constraintComponents
                                                                   : miscComponents;
            // The first component of an entity creates its object, and later types add their
            // members to it.
            info.SerializeInner(type.getComponent(storage, e), byEntity[entt::to_integral(e)][info._nameWithNamespace]);
        }
    });
    picojson::object document;
    if (!actorComponents.empty()) {
        picojson::object actors;
        for (auto& [id, components] : actorComponents) {
            const CActorInfo& actor = registry.get<CActorInfo>(entt::entity(id));
            // Unnamed actors are listed under their type's name. The entry's _name still holds the
            // actor's real name, as the key may have received a number.
            const std::string key = FreeKey(actors, actor.name.empty() ? ActorTypeName(actor.type) : actor.name);
            picojson::object entry;
            // The entity's integral id, not its position in a storage. It is widened to 64 bits,
            // so a large id is not shown as negative.
            entry["_handle"] = picojson::value(int64_t(id));
            entry["_name"] = picojson::value(actor.name);
            entry["_type"] = picojson::value(ActorTypeName(actor.type));
            entry["components"] = picojson::value(std::move(components));
            actors[key] = picojson::value(std::move(entry));
        }
        document["actors"] = picojson::value(std::move(actors));
    }
    if (!constraintComponents.empty()) {
        picojson::object constraints;
        for (auto& [id, components] : constraintComponents) {
            const char* kind = ConstraintTypeName(registry.get<CConstraintInfo>(entt::entity(id)).type);
            picojson::object entry;
            entry["_handle"] = picojson::value(int64_t(id));
            entry["_type"] = picojson::value(kind);
            entry["components"] = picojson::value(std::move(components));
            constraints[FreeKey(constraints, kind)] = picojson::value(std::move(entry));
        }
        document["constraints"] = picojson::value(std::move(constraints));
    }
    if (!miscComponents.empty()) {
        // These entities have neither a name nor a kind to serve as a key, so they form an array,
        // ordered by id.
        picojson::array misc;
        for (auto& [id, components] : miscComponents) {
            picojson::object entry;
            entry["_handle"] = picojson::value(int64_t(id));
            entry["components"] = picojson::value(std::move(components));
            misc.emplace_back(std::move(entry));
        }
        document["misc"] = picojson::value(std::move(misc));
    }
    // Like the other sections, this one is left out when empty, so a scene without captured state
    // gives an empty object.
    if (!scene.empty()) {
        document["scene"] = picojson::value(std::move(scene));
    }
    return RIdidive::detail::WriteJsonText(picojson::value(std::move(document)), prettify);
}

bool IsEqualState(const Registry& registry, Span<const uint8_t> imageA, Span<const uint8_t> imageB) {
    if (imageA.size() != imageB.size()) {
        return false;
    }
    // Identical bytes are equal without any decoding. The size test comes first so that memcmp is
    // not handed the null pointers an empty span may have.
    if (imageA.size() == 0 || std::memcmp(imageA.data(), imageB.data(), imageA.size()) == 0) {
        return true;
    }
    // From here on the bytes differ, but the values may still be equal, as with -0 against +0, so
    // the records are compared one by one.
    SpanStreamReader streamA(imageA);
    SpanStreamReader streamB(imageB);
    ImageHeader headerA;
    ImageHeader headerB;
    if (!ReadForComparison(streamA, &headerA, sizeof(headerA)) ||
        !ReadForComparison(streamB, &headerB, sizeof(headerB))) {
        return false;
    }
    for (const ImageHeader* header : {&headerA, &headerB}) {
        if (std::memcmp(header->magic, kHeaderMagic, sizeof(kHeaderMagic)) != 0) {
            Error error;
            TARVO_SET_ERROR(error, "Invalid capture data header");
            Error::AssertIsOK(error);
            return false;
        }
    }
    if (headerA.numContextRecords != headerB.numContextRecords ||
        headerA.numEntityRecords != headerB.numEntityRecords ||
        std::memcmp(&headerA.reserved, &headerB.reserved, 4) != 0 || headerA.dataSize != headerB.dataSize) {
        return false;
    }
    const size_t startPosA = streamA.GetPosition();
    const size_t startPosB = streamB.GetPosition();
    // Added in 32 bits: two 16-bit counts can exceed 65535 together.
    const uint32_t numRecords = uint32_t(headerA.numContextRecords) + headerA.numEntityRecords;
    for (uint32_t record = 0; record < numRecords; ++record) {
        RecordHeader compHeaderA;
        RecordHeader compHeaderB;
        if (!ReadForComparison(streamA, &compHeaderA, sizeof(compHeaderA)) ||
            !ReadForComparison(streamB, &compHeaderB, sizeof(compHeaderB))) {
            return false;
        }
        // The hash makes equal values on other entities, or in another packed order, count as
        // different. Equal sizes also keep both readers at the same offsets.
        if (compHeaderA.typeId != compHeaderB.typeId || compHeaderA.entityHash != compHeaderB.entityHash ||
            compHeaderA.dataSize != compHeaderB.dataSize || compHeaderA.entityCount != compHeaderB.entityCount) {
            return false;
        }
        // The registry serves as the source of type descriptions alone; its live components are
        // not read, so both images may come from earlier states.
        const ComponentTypeInfo* componentType = ecs::TryGetComponentTypeInfo(registry, compHeaderA.typeId);
        TARVO_ASSERT(componentType != nullptr);
        if (componentType == nullptr) {
            return false;
        }
        const RIdidive::TypeInfo* typeInfo = componentType->reflectionInfo;
        TARVO_ASSERT(typeInfo != nullptr);
        if (typeInfo == nullptr) {
            return false;
        }
        const size_t compStartPosA = streamA.GetPosition();
        const size_t compStartPosB = streamB.GetPosition();
        if (UsesRawImage(*typeInfo) && typeInfo->_coreType == RIdidive::CT_struct &&
            static_cast<const RIdidive::StructTypeInfo*>(typeInfo)->_fields.empty()) {
            // Memory images without reflected fields have no JSON value to compare: their bytes are.
            Error error;
            // Both sizes are equal by now, so one length serves for the comparison.
            const uint8_t* bytesA = streamA.Take(compHeaderA.dataSize, error);
            const uint8_t* bytesB = streamB.Take(compHeaderB.dataSize, error);
            Error::AssertIsOK(error);
            if (!error.IsOK() || std::memcmp(bytesA, bytesB, compHeaderA.dataSize) != 0) {
                return false;
            }
            continue;
        }
        // A context record stores an entityCount of 0 but holds one value. With 2 context records,
        // records 0 and 1 read one value each, and from record 2 on the header's count applies.
        const uint32_t numValues = record < headerA.numContextRecords ? 1 : compHeaderA.entityCount;
        // One default value per side, read value after value; each comparison goes through JSON.
        void* valueA = typeInfo->New();
        void* valueB = typeInfo->New();
        bool equal = valueA != nullptr && valueB != nullptr;
        for (uint32_t i = 0; i < numValues && equal; ++i) {
            // Both readers advance by one value per round, so the values compared share the same
            // packed position.
            const bool success = RIdidive::detail::FromBytes(streamA, valueA, *typeInfo) &&
                                 RIdidive::detail::FromBytes(streamB, valueB, *typeInfo);
            TARVO_ASSERT(success);
            if (!success) {
                equal = false;
                break;
            }
            picojson::value jsonA;
            picojson::value jsonB;
            typeInfo->SerializeInner(valueA, jsonA);
            typeInfo->SerializeInner(valueB, jsonB);
            equal = JsonEqual(jsonA, jsonB);
        }
        // Each value is released separately, because one may exist when the other could not be
        // made. This comes before the return below so that unequal images do not leak them.
        if (valueA != nullptr) {
            typeInfo->Delete(valueA);
        }
        if (valueB != nullptr) {
            typeInfo->Delete(valueB);
        }
        if (!equal) {
            return false;
        }
        // Also catches byte forms that decode and compare equal but do not fill the record; the
        // next header would otherwise be read from the middle of the data.
        TARVO_ASSERT((streamA.GetPosition() - compStartPosA) == compHeaderA.dataSize);
        TARVO_ASSERT((streamB.GetPosition() - compStartPosB) == compHeaderB.dataSize);
        if (streamA.GetPosition() - compStartPosA != compHeaderA.dataSize ||
            streamB.GetPosition() - compStartPosB != compHeaderB.dataSize) {
            return false;
        }
    }
    // Once all records match, the readers should stand at the footers; a wrong tag there is
    // treated as a malformed image, not as a mere difference.
    for (SpanStreamReader* stream : {&streamA, &streamB}) {
        char footer[4] = {};
        if (!ReadForComparison(*stream, footer, sizeof(footer))) {
            return false;
        }
        if (std::memcmp(footer, kFooterMagic, sizeof(kFooterMagic)) != 0) {
            Error error;
            TARVO_SET_ERROR(error, kBadFooter);
            Error::AssertIsOK(error);
            return false;
        }
    }
    TARVO_ASSERT((streamA.GetPosition() - startPosA) == headerA.dataSize);
    TARVO_ASSERT((streamB.GetPosition() - startPosB) == headerB.dataSize);
    // The final offsets include the footer, just as dataSize does. Both sides are tested against
    // their own header.
    return streamA.GetPosition() - startPosA == headerA.dataSize &&
           streamB.GetPosition() - startPosB == headerB.dataSize;
}

} // namespace tarvo::capture
