#pragma once

// Reflection of the dense matrix type: the two layout enums and the description of the one matrix
// type that appears in reflected structures, the owning float column vector.

#include <cstdint>

#include "tarvo_core/export.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/reflection/container_type_info.h"
#include "tarvo_core/reflection/registration.h"

SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::krylov::Direction)
SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::krylov::Ownership)

namespace tarvo {

namespace details {

// Fills a matrix description: kind, size and alignment, the short name
// "Matrix<%s,%d,%d,Direction::%s,Ownership::%s,%d>" and the full name
// "tarvo::Matrix<%s,%d,%d,tarvo::krylov::Direction::%s,tarvo::krylov::Ownership::%s,%d>" (element
// short name, extents, item names, options), the type id of the full name, the element type, the
// layout flags and the fixed extents (0 when dynamic). A direction or ownership without an item
// name is an assertion failure.
TARVO_CORE_API void InitMatrixTypeInfo(uint64_t size, uint64_t alignment, const RIdidive::TypeInfo& elementType,
                                       int32_t rows, int32_t cols, krylov::Direction direction,
                                       krylov::Ownership ownership, int32_t options, RIdidive::MatrixTypeInfo& out);

} // namespace details

template <typename M> class MatrixTypeInfo;

// The owning float column vector as the registry sees it: never copied as raw bytes; resizable
// to any row count with one column; always packed.
template <> class TARVO_CORE_API MatrixTypeInfo<Matrix<float, -1, 1>> final : public RIdidive::MatrixTypeInfo {
public:
    using M = Matrix<float, -1, 1>;

    bool IsMemCopySafe() const override { return false; }
    void* GetDataPtr(const void* matrix) const override;
    // True only for one column and a row count that fits 32 bits. A new row count returns the old buffer and takes
    // exactly that many floats from the vector's own allocator when the count differs from the capacity; contents are
    // not kept.
    bool TryResize(void* matrix, uint64_t rows, uint64_t columns) const override;
    RIdidive::MatrixLayout GetRawLayout(const void* matrix) const override;
};

} // namespace tarvo

SR_DeclareTypeInfo(TARVO_CORE_API, tarvo::Matrix<float, -1, 1>)
