/*
 * Describes the dynamic float column vector, and the enums in its type name, to the reflection
 * system. The enum tables supply the item names from which InitMatrixTypeInfo builds the matrix
 * name, and the type id is computed from that name. GetTypeInfo puts the descriptor together, and
 * its member functions then reach a matrix through an untyped pointer.
 */
#include "tarvo_core/linear_algebra/matrix_reflection.h"

#include <cstdint>
#include <cstdio>
#include <typeinfo>

#include "tarvo_core/reflection/type_info_builder.h"
#include "tarvo_core/utils/debug_inl.h"

// These item names become part of matrix type names, so renaming one also changes the input to the
// type id.
SR_BeginEnum(tarvo::krylov::Direction)
    SR_EnumItem(RowMajor)
    SR_EnumItem(ColMajor)
SR_EndEnum()

SR_BeginEnum(tarvo::krylov::Ownership)
    SR_EnumItem(Owner)
    SR_EnumItem(View)
    SR_EnumItem(Cuda)
    SR_EnumItem(CudaView)
SR_EndEnum()

namespace tarvo {
namespace details {
namespace {

// The item name of an enum value, or null when it has none.
template <typename E> const char* ItemName(E value) {
    const auto& info = RIdidive::detail::AsEnumTypeInfo(RIdidiveTypeTraits<E>::GetTypeInfo());
    // Passing through uint32_t zero-extends the value: -1 becomes 4294967295 rather than filling
    // all 64 bits.
    const char* name = RIdidive::detail::EnumToStringImpl(info, uint64_t(uint32_t(value)));
    return name != nullptr && name[0] != '\0' ? name : nullptr;
}

} // namespace

void InitMatrixTypeInfo(uint64_t size, uint64_t alignment, const RIdidive::TypeInfo& elementType, int32_t rows,
                        int32_t cols, krylov::Direction direction, krylov::Ownership ownership, int32_t options,
                        RIdidive::MatrixTypeInfo& out) {
    const char* majorDirStr = ItemName(direction);
    const char* ownershipStr = ItemName(ownership);
    TARVO_ASSERT_MSG(majorDirStr, "Unknown krylov::Direction enum value");
    TARVO_ASSERT_MSG(ownershipStr, "Unknown krylov::Ownership enum value");
    // If execution continues past the assertions, an empty string keeps a null pointer out of the
    // %s arguments below.
    if (majorDirStr == nullptr) {
        majorDirStr = "";
    }
    if (ownershipStr == nullptr) {
        ownershipStr = "";
    }
    // Longer names are cut at 255 characters.
    char shortName[256];
    char fullName[256];
    std::snprintf(shortName, sizeof(shortName), "Matrix<%s,%d,%d,Direction::%s,Ownership::%s,%d>", elementType._name,
                  rows, cols, majorDirStr, ownershipStr, options);
    std::snprintf(fullName, sizeof(fullName),
                  "tarvo::Matrix<%s,%d,%d,tarvo::krylov::Direction::%s,tarvo::krylov::Ownership::%s,%d>",
                  elementType._name, rows, cols, majorDirStr, ownershipStr, options);
    out._coreType = RIdidive::CT_matrix;
    out._alignment = alignment;
    out._sizeInBytes = size;
    out._name = RIdidive::detail::MakeTypeName(shortName, "");
    out._nameWithNamespace = RIdidive::detail::MakeTypeName(fullName, "");
    // Must follow the assignment of the qualified name, which is its input.
    out._typeId = RIdidive::ComputeTypeId(out._nameWithNamespace);
    // Stored as a pointer, so the element's descriptor must outlive this one.
    out._innerType = &elementType;
    out._isRowMajor = direction == krylov::Direction::RowMajor;
    out._isNumRowsDynamic = rows < 0;
    out._isNumColumnsDynamic = cols < 0;
    // A negative extent means dynamic and is stored as 0 with its flag set, since -1 would convert
    // to a huge unsigned count. For -1 by 1 this gives 0 dynamic rows and 1 fixed column.
    out._numRows = rows < 0 ? 0 : uint64_t(rows);
    out._numColumns = cols < 0 ? 0 : uint64_t(cols);
}

} // namespace details

// The cast is unchecked: the pointer must refer to a Matrix<float, -1, 1>. Constness is dropped
// because the interface returns a writable pointer even for a const matrix.
void* MatrixTypeInfo<Matrix<float, -1, 1>>::GetDataPtr(const void* matrix) const {
    return const_cast<float*>(static_cast<const M*>(matrix)->Data());
}

// A refused request leaves the matrix untouched: 5 by 1 resizes it, 5 by 2 returns false.
bool MatrixTypeInfo<Matrix<float, -1, 1>>::TryResize(void* matrix, uint64_t rows, uint64_t columns) const {
    // The row count is 32-bit: a larger request is refused rather than cut short.
    if (columns != 1 || rows > uint64_t(INT32_MAX)) {
        return false;
    }
    static_cast<M*>(matrix)->Resize(int32_t(rows));
    return true;
}

RIdidive::MatrixLayout MatrixTypeInfo<Matrix<float, -1, 1>>::GetRawLayout(const void* matrix) const {
    const M& m = *static_cast<const M*>(matrix);
    return {uint64_t(m.Rows()), 1, uint64_t(m.Rows())};
}

} // namespace tarvo

const RIdidive::TypeInfo& RIdidiveTypeTraits<tarvo::Matrix<float, -1, 1>>::GetTypeInfo() {
    static RIdidive::detail::TypeInfoSlot slot;
    return RIdidive::detail::GetTypeInfoOnce(slot, []() -> const RIdidive::TypeInfo& {
        using M = tarvo::Matrix<float, -1, 1>;
        // Nothing here deletes the descriptor, so the returned reference does not dangle.
        auto* info = new tarvo::MatrixTypeInfo<M>();
        // The extents, direction, ownership and options are spelled out by hand and must agree
        // with M, because the name and id are built from them.
        tarvo::details::InitMatrixTypeInfo(sizeof(M), alignof(M), RIdidiveTypeTraits<float>::GetTypeInfo(), -1, 1,
                                           tarvo::krylov::Direction::ColMajor, tarvo::krylov::Ownership::Owner, 0,
                                           *info);
        RIdidive::InitTypeInfoFunctionPointers<M>(*info);
        // Runs after the initialisation above, which sets the id being checked.
        RIdidive::VerifyTypeIdIsUnique(*info, typeid(M));
        return *info;
    });
}
