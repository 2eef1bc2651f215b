#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/reflection/byte_form_plan.h"
#include "tarvo_core/reflection/registration.h"
#include "tarvo_core/reflection/type_id.h"
#include "tarvo_core/reflection/type_info.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/span.h"

#include "ecs/tarvo_capture_attributes.h"

// Scene state capture: the values of every component type that carries attribute::CaptureState
// (per entity) or attribute::CaptureStateCtx (registry context) written as one self-contained
// binary image, written back into the same registry or into one of the same composition, shown as
// JSON and compared. The module names no component type: the attributes decide.
//
// Image layout (all integers little-endian, nothing padded or aligned):
//   header  24 bytes: "tcap", u16 context record count, u16 entity record count, 8 zero bytes,
//           u64 dataSize = bytes after the header, footer included
//   records context records first, then entity records; each a 24-byte header (u64 type id of the
//           component's reflected description, u64 CityHash64 of the storage's packed 32-bit
//           entity ids (0 for context records), u32 data size, u32 entity count (0 for context
//           records)) followed by the data: raw memory images for memcopy-safe types (one per
//           entity, in packed order), otherwise each value's reflection byte form in turn
//   footer  "tend"
// Records follow the component table's name order. Entity ids themselves are not stored: a
// restore requires the same entities in the same packed order, checked by count and hash.
//
// Restoring never creates or destroys entities and is all or nothing: the whole image is checked
// first (headers, types, counts, hashes, sizes, footer, and every value that is not a plain memory
// image decoded into scratch) and written only when all of it passed. Vector values are written
// in place and must keep their lengths, so views into them stay valid.
namespace tarvo::capture {

using Registry = entt::basic_registry<entt::entity>;

// The functions run after every successful restore of a registry, in registration order: they
// rebuild data derived from restored state. Not reflected and never captured.
struct CCaptureCallbacks {
    DynamicArray<std::function<void(Registry&)>> beforeWriting;
    DynamicArray<std::function<void(Registry&)>> callbacks;
    DynamicArray<const char* (*)(const Registry&, const class ImageRawRecords&)> consistencyChecks;
};

// The records of an image being checked, for the checks that compare records with one another
// (see details::RegisterImageConsistencyCheck): the memory-image records, and the entity records
// held in byte form, which a check decodes value by value. Valid during the check only.
class ImageRawRecords {
public:
    // A memory-image record: count values of `size` bytes. A byte-form record: count values in
    // `size` bytes in all.
    struct Record {
        RIdidive::TypeId type = 0;
        const uint8_t* bytes = nullptr;
        size_t count = 0;
        size_t size = 0;
    };

    // The image's value of memcopy-safe component C for entity e, or false when the image holds
    // no record of C (a partial restore skips it, or an image without it) or the entity is not
    // in C's storage.
    template <typename C> bool Find(const Registry& registry, entt::entity e, C& out) const {
        const Record* record = FindRecord(RIdidiveTypeTraits<C>::GetTypeInfo()._typeId);
        const auto* storage = registry.storage<C>();
        if (record == nullptr || record->size != sizeof(C) || storage == nullptr || !storage->contains(e)) {
            return false;
        }
        const size_t position = storage->index(e);
        if (position >= record->count) {
            return false;
        }
        std::memcpy(static_cast<void*>(&out), record->bytes + position * sizeof(C), sizeof(C));
        return true;
    }

    // Decodes the image's byte-form values of component C, one at a time in the storage's packed
    // order, and hands each with its entity to visit(entity, const C&); false when the image holds
    // no byte-form record of C whose count is the storage's.
    template <typename C, typename Visit> bool ForEachDecoded(const Registry& registry, Visit&& visit) const {
        const Record* record = FindDecodedRecord(RIdidiveTypeTraits<C>::GetTypeInfo()._typeId);
        const auto* storage = registry.storage<C>();
        if (record == nullptr || storage == nullptr || storage->size() != record->count) {
            return false;
        }
        C value{};
        return DecodeEach(*record, RIdidiveTypeTraits<C>::GetTypeInfo(), &value,
                          [&](size_t i) { visit(storage->data()[i], static_cast<const C&>(value)); });
    }

    const Record* FindRecord(RIdidive::TypeId type) const;
    const Record* FindDecodedRecord(RIdidive::TypeId type) const;
    void Add(const Record& record) { _records.push_back(record); }
    void AddDecoded(const Record& record) { _decoded.push_back(record); }
    bool Empty() const { return _records.empty(); }

private:
    bool DecodeEach(const Record& record, const RIdidive::TypeInfo& info, void* scratch,
                    const std::function<void(size_t)>& each) const;

    std::vector<Record> _records;
    std::vector<Record> _decoded;
};

// The captured types whose entity records the registry's last successful restore wrote, in image
// order: a post-restore callback tells from it what an image of an earlier version lacks. Not
// reflected and never captured.
struct CRestoredRecords {
    std::vector<RIdidive::TypeId> entityTypes;
};

// Deletes a restore's kept scratch value through its type's description.
struct RestoreScratchDeleter {
    const RIdidive::TypeInfo* info = nullptr;
    void operator()(void* value) const { info->Delete(value); }
};

// What a restore needs of one record type, worked out when the type is first restored from its
// description, which does not change once registered.
struct RestorePlan {
    RIdidive::TypeId type = 0;
    bool rawImage = false;
    bool rawChecks = false;
    bool vectors = false;
    // How its byte form (or its memory image with raw checks) is read; null where the type has no
    // plan and the general reader reads it.
    std::unique_ptr<RIdidive::ByteFormPlan> form;
    // The checking pass's value to decode into and test, made on first use and kept from one
    // restore to the next: decoding writes every field of the byte form, so a kept value decodes
    // to what a new one would.
    std::unique_ptr<void, RestoreScratchDeleter> scratch;
    // Aligned room for one memory image tested in place (the image's copy may be unaligned).
    std::vector<uint8_t> alignedRoom;
    void* aligned = nullptr;
};

// The restore plans of a registry's record types. Not reflected, never captured, and held in the
// registry's context only, not registered as a component.
struct CRestorePlans {
    std::vector<RestorePlan> plans;
    // Records come in the same order restore after restore: the next plan is looked at first.
    size_t next = 0;
};

// Registers CCaptureCallbacks and CRestoredRecords with the registry's component table.
void InitializeOnce(Registry& registry);

// Whether the registry's last successful restore wrote entity records of the type (false before
// any restore). For post-restore callbacks.
bool RestoredEntityRecordOf(const Registry& registry, RIdidive::TypeId type);

// Appends one image at the end of bytes (earlier content stays; the image starts at its previous
// size). On failure a placeholder header (magic and zeros) and partial records stay behind.
void CaptureState(Registry& registry, DynamicArray<uint8_t>& bytes, Error& error);

// RestorePartialState with nothing skipped.
void RestoreState(Registry& registry, Span<const uint8_t> image, Error& error);

// Restores every record of the image except those whose component type's description carries one
// of the listed attribute type ids; skipped records must still lie within the image. The image
// starts at the span's first byte; bytes after the footer are ignored. On success the post-restore
// callbacks run; on failure nothing was written.
void RestorePartialState(Registry& registry, Span<const uint8_t> image, Span<const RIdidive::TypeId> skipAttributes,
                         Error& error);
// Its writing half (then the post-restore callbacks), for an image that details::CheckImage has
// passed with the same skipped attributes and a registry that has not changed what the checks
// read since (its composition, the actors' DOFs, its vectors' lengths, its static placements).
void RestoreCheckedPartialState(Registry& registry, Span<const uint8_t> image,
                                Span<const RIdidive::TypeId> skipAttributes, Error& error);

// The JSON view of the registry's captured values: {"actors": {...}, "misc": [...], "scene": {...}},
// each member present only when not empty. Compact on one line, or indented by two blanks with a
// line break at the end. An error already set gives "".
std::string CaptureStateToJson(Registry& registry, bool prettify, Error& error);

// Whether two images of CaptureState hold the same state: the same structure (counts, types,
// entity hashes, sizes) and values equal in their JSON forms (-0 equals +0, equal non-finite
// values are equal, padding bytes do not count). Byte-identical images are equal at once. A
// malformed image is a programmer error (assertion). The registry only resolves type ids.
bool IsEqualState(const Registry& registry, Span<const uint8_t> imageA, Span<const uint8_t> imageB);

namespace details {

// Appends a post-restore callback; an empty function is an assertion failure.
void RegisterPostRestoreCallback(Registry& registry, std::function<void(Registry&)> callback);
// Appends a callback that runs once an image has passed every check, right before its records
// are written (what the post-restore callbacks must compare with or put back); an empty function
// is an assertion failure.
void RegisterBeforeWritingCallback(Registry& registry, std::function<void(Registry&)> callback);

// Appends a check that runs after an image's records have passed their own checks, before
// anything is written: it compares records the image holds with one another (a copy of the same
// quantity, a part that cannot exceed its whole) and gives the text of the first problem, which
// refuses the image, or null.
void RegisterImageConsistencyCheck(Registry& registry, const char* (*check)(const Registry&, const ImageRawRecords&));

// The two passes of a restore, for measuring the check on its own. CheckImage runs every check of
// the image against the registry and decodes the values into scratch, writing nothing.
// ApplyImage writes the records, with the structural checks but without the entity hashes and the
// scratch decoding; alone, a failure midway leaves the records before it applied.
void CheckImage(Registry& registry, Span<const uint8_t> image, Span<const RIdidive::TypeId> skipAttributes,
                Error& error);
void ApplyImage(Registry& registry, Span<const uint8_t> image, Span<const RIdidive::TypeId> skipAttributes,
                Error& error);

} // namespace details

} // namespace tarvo::capture
