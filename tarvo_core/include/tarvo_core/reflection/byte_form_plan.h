#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tarvo_core/export.h"
#include "tarvo_core/reflection/byte_stream.h"
#include "tarvo_core/reflection/type_info.h"

// A type's byte form read as a flat list of steps worked out once from its description, for code
// that reads many values of one type (a captured state's records): the walk through structures,
// fields and arrays, their attribute look-ups and the element types' tests are made when the plan
// is formed, not for every value. Reading performs the reads and the checks of detail::FromBytes
// in the same order and succeeds exactly when it does, with the same object; only after a failure
// may a raw run of adjacent fields hold less of what was read.
//
// Structures, fields, pairs and arrays (but the bit vector) are unfolded; every other kind is one
// step that calls the kind's own reader. A type whose form holds an optional, a map or a variant
// (other than inside a memory image), nests deeper than kMaxPlanDepth structures or is marked
// Attribute_DoNotSerialize has no plan.

namespace RIdidive {

class TARVO_CORE_API ByteFormPlan {
public:
    static constexpr int32_t kMaxPlanDepth = 16;

    // The type's plan, or null when it has none.
    static std::unique_ptr<ByteFormPlan> Make(const TypeInfo& type);

    // As detail::FromBytes(reader, object, type) for the plan's type; a reader that cannot tell
    // how many bytes it holds is read by detail::FromBytes itself.
    bool Read(StreamReader& reader, void* object) const noexcept;

    ByteFormPlan(const ByteFormPlan&) = delete;
    ByteFormPlan& operator=(const ByteFormPlan&) = delete;
    ~ByteFormPlan();

    enum class StepKind : uint8_t {
        Raw,      // size bytes copied at offset
        RawBools, // a raw copy whose bool bytes (offsets from its start) are made 0 or 1
        Bool,     // one bool byte
        Array,    // an array: its count, then its elements (raw, or each by the element plan)
        Own,      // the kind's own reader
    };
    struct Step {
        StepKind kind = StepKind::Own;
        uint64_t offset = 0;
        uint64_t size = 0;
        const TypeInfo* type = nullptr;
        const std::vector<uint32_t>* bools = nullptr;
        // Arrays: the byte form's least size of an element and the element plan's index.
        uint64_t minElementBytes = 0;
        uint32_t element = 0;
        bool rawElements = false;
    };

private:
    ByteFormPlan() = default;
    bool Append(const TypeInfo& type, uint64_t offset, int32_t depth, std::vector<Step>& steps);
    bool AppendArray(const TypeInfo& type, uint64_t offset, int32_t depth, std::vector<Step>& steps);
    bool ReadSteps(const std::vector<Step>& steps, StreamReader& reader, unsigned char* object) const;
    bool ReadArray(const Step& step, StreamReader& reader, void* array) const;

    const TypeInfo* _type = nullptr;
    std::vector<Step> _steps;
    // The element step lists of the arrays, referred to by index.
    std::vector<std::vector<Step>> _elements;
};

} // namespace RIdidive
