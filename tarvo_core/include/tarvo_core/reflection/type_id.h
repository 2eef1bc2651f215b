#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <typeinfo>

#include "tarvo_core/export.h"

// RIdidive: the run-time reflection library. Every reflected type is described by one TypeInfo
// (type_info.h); this header gives the ground under it: type ids, the kinds of type information,
// the process-wide id registry, the hash and the default memory resource.
//
// The library reports misuse by throwing std::runtime_error with fixed texts. Its console lines go
// to standard output and begin with "[Zedeve Zeziduziri] ", the library's console name.

namespace RIdidive {

class TypeInfo;

// CityHash64 of a type's full name (or of a field's name). Stable across runs, builds, processes.
using TypeId = uint64_t;

// The closed set of kinds of type information. The item names are those of the reflected enum
// "RIdidive::CoreType"; CoreTypeToString gives the short texts.
enum CoreType : int32_t {
    X_Invalid = 0,
    CT_string = 1,
    CT_bool = 2,
    CT_uint8 = 3,
    CT_int8 = 4,
    CT_uint16 = 5,
    CT_int16 = 6,
    CT_uint32 = 7,
    CT_int32 = 8,
    CT_uint64 = 9,
    CT_int64 = 10,
    CT_float = 11,
    CT_double = 12,
    CT_enum = 13,
    CT_array = 14,
    CT_matrix = 15,
    CT_struct = 16,
    CT_field = 17,
    CT_map = 18,
    CT_optional = 19,
    CT_variant = 20,
    CT_other = 21,
    X_Count = 22,
};

// CityHash64 of the name's bytes (without the terminating NUL); the empty text is valid.
TARVO_CORE_API TypeId ComputeTypeId(const char* name);

// CityHash64 of size bytes. Throws "Requires at least one byte" when size is 0.
TARVO_CORE_API uint64_t CalcHash64(const void* data, uint64_t size);

// "Invalid", "string", "bool", ... "other". Throws "Invalid CoreType for CoreTypeToString" for a
// value outside 0-21.
TARVO_CORE_API const char* CoreTypeToString(CoreType coreType);

// Records info's _typeId as belonging to the native type cppType. A second native type claiming an
// id already taken prints one console line and is not recorded; nothing is thrown.
TARVO_CORE_API void VerifyTypeIdIsUnique(const TypeInfo& info, const std::type_info& cppType);

// The memory resource through which reflection-driven code creates and destroys objects when the
// caller names none.
TARVO_CORE_API std::pmr::memory_resource* GetDefaultAllocator();

namespace detail {

// CityHash64 (CityHash 1.1) of len bytes; defined for len 0 as well.
TARVO_CORE_API uint64_t CityHash64(const void* data, size_t len);

// Prints "[Zedeve Zeziduziri] " followed by the formatted message and a line end to standard
// output, as one write, then flushes.
TARVO_CORE_API void ConsolePrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The stateless resource behind GetDefaultAllocator. Alignments above 8 take an over-sized system
// block and put a 16-byte footer ("EndAlloc", then the offset back to the system block) directly
// behind the caller's bytes, so deallocate finds the block and notices an overwritten footer.
class TARVO_CORE_API DefaultAllocator : public std::pmr::memory_resource {
protected:
    void* do_allocate(size_t bytes, size_t alignment) override;
    void do_deallocate(void* address, size_t bytes, size_t alignment) override;
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override;
};

} // namespace detail
} // namespace RIdidive
