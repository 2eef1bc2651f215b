/*
 * Copies and validates reflected containers whose element types are known only at run time. Each
 * container type reaches its parts through accessors such as GetElement, GetValue or
 * GetInnerObjectPtr and hands them to the TypeInfo of the part, so nested containers recurse.
 * Copies first bring the destination to the source's shape or alternative and only then ask for
 * pointers into it. Matrices are the exception to element-wise copying: they move raw bytes,
 * guided by a checked layout. Mismatched shapes and invalid variant indices are raised as
 * std::runtime_error, while a failed validity check returns false.
 */
#include "tarvo_core/reflection/container_type_info.h"

#include <cstring>
#include <stdexcept>

#include "tarvo_core/reflection/type_id.h"

namespace RIdidive {

// Arrays.

void ArrayTypeInfo::SetInner(const void* source, void* destination) const {
    // The destination is sized before any GetElement call on it, so the pointers taken in the loop
    // belong to the resized array.
    const uint64_t count = GetNumElements(source);
    if (!SetNumElements(destination, count)) {
        throw std::runtime_error("SetNumElements should always succeed in this context. They are either both dynamic "
                                 "vectors or both equal sized arrays.");
    }
    for (uint64_t i = 0; i < count; ++i) {
        _innerType->Set(GetElement(source, i), GetElement(destination, i));
    }
}

bool ArrayTypeInfo::IsValidInner(const void* object, const AttributeList& attributes) const {
    const uint64_t count = GetNumElements(object);
    // Stops at the first invalid element. An empty array is valid.
    for (uint64_t i = 0; i < count; ++i) {
        if (!_innerType->IsValidInner(GetElement(object, i), attributes)) {
            return false;
        }
    }
    return true;
}

// Matrices.

MatrixLayout MatrixTypeInfo::GetLayout(const void* matrix) const {
    // leadingDimension is the distance, in elements, between the starts of neighbouring rows
    // (row-major) or columns (column-major). Zero stands for tightly packed and is replaced here,
    // so callers can use the value directly. A row-major 3 x 4 matrix gets 4 for 0, keeps 6, and
    // throws for 3.
    MatrixLayout layout = GetRawLayout(matrix);
    const uint64_t packed = _isRowMajor ? layout.numColumns : layout.numRows;
    if (layout.leadingDimension == 0) {
        layout.leadingDimension = packed;
    } else if (layout.leadingDimension < packed) {
        throw std::runtime_error("Invalid leading dimension. Must be >= the number of rows (for column-major) or "
                                 "columns (for row-major).");
    }
    return layout;
}

const void* MatrixTypeInfo::GetElement(const void* matrix, uint64_t row, uint64_t column) const {
    const MatrixLayout layout = GetLayout(matrix);
    if (row >= layout.numRows || column >= layout.numColumns) {
        throw std::runtime_error("Coordinates out-of-bounds");
    }
    const unsigned char* data = static_cast<const unsigned char*>(GetDataPtr(matrix));
    if (data == nullptr) {
        throw std::runtime_error("Nullptr detected on a matrix of non-zero size.");
    }
    // With row-major order and a leading dimension of 5, row 2, column 1 is element 1 + 5 * 2 =
    // 11. The index is then scaled by the element size in bytes.
    const uint64_t index =
        _isRowMajor ? column + layout.leadingDimension * row : row + layout.leadingDimension * column;
    return data + _innerType->_sizeInBytes * index;
}

void* MatrixTypeInfo::GetElement(void* matrix, uint64_t row, uint64_t column) const {
    // The cast only restores the mutability that the caller's pointer already had.
    return const_cast<void*>(GetElement(static_cast<const void*>(matrix), row, column));
}

void MatrixTypeInfo::SetInner(const void* source, void* destination) const {
    // The copy below moves bytes without calling the inner type, so this is checked before the
    // destination can be resized.
    if (!_innerType->IsMemCopySafe()) {
        throw std::runtime_error("Expected an inner type that is memcpy safe (e.g. a scalar).");
    }
    const MatrixLayout from = GetLayout(source);
    MatrixLayout to = GetLayout(destination);
    if (to.numRows != from.numRows || to.numColumns != from.numColumns) {
        if (!TryResize(destination, from.numRows, from.numColumns)) {
            detail::ConsolePrint("Incompatible matrix dimensions. Expected (%zu x %zu) but got (%zu x %zu).",
                                 static_cast<size_t>(to.numRows), static_cast<size_t>(to.numColumns),
                                 static_cast<size_t>(from.numRows), static_cast<size_t>(from.numColumns));
            throw std::runtime_error("Incompatible matrix dimensions");
        }
        // Resizing can change the leading dimension as well as the counts, so the layout is read
        // again.
        to = GetLayout(destination);
        if (to.numRows != from.numRows || to.numColumns != from.numColumns) {
            throw std::runtime_error("TryResize reported success incorrectly. The dimensions were not resized.");
        }
    }
    // An empty matrix may have a null data pointer, so this return must come before the null
    // check.
    if (from.numRows == 0 || from.numColumns == 0) {
        return;
    }
    const unsigned char* fromData = static_cast<const unsigned char*>(GetDataPtr(source));
    unsigned char* toData = static_cast<unsigned char*>(GetDataPtr(destination));
    if (fromData == nullptr || toData == nullptr) {
        throw std::runtime_error("Nullptr detected on a matrix of non-zero size.");
    }
    const uint64_t elementSize = _innerType->_sizeInBytes;
    // inner is the length of one contiguous run and outer the number of runs.
    const uint64_t inner = _isRowMajor ? from.numColumns : from.numRows;
    const uint64_t outer = _isRowMajor ? from.numRows : from.numColumns;
    // memmove: copying a matrix onto itself is allowed.
    if (inner == from.leadingDimension && inner == to.leadingDimension) {
        std::memmove(toData, fromData, from.numRows * from.numColumns * elementSize);
        return;
    }
    // Padding between runs is skipped, so the two sides may have different strides. For a
    // row-major 2 x 3 matrix of 4-byte elements with leading dimensions 4 (source) and 3
    // (destination), row 1 moves 12 bytes from offset 16 to offset 12.
    for (uint64_t k = 0; k < outer; ++k) {
        std::memmove(toData + k * to.leadingDimension * elementSize, fromData + k * from.leadingDimension * elementSize,
                     inner * elementSize);
    }
}

bool MatrixTypeInfo::IsValidInner(const void* object, const AttributeList& attributes) const {
    const MatrixLayout layout = GetLayout(object);
    for (uint64_t row = 0; row < layout.numRows; ++row) {
        for (uint64_t column = 0; column < layout.numColumns; ++column) {
            if (!_innerType->IsValidInner(GetElement(object, row, column), attributes)) {
                return false;
            }
        }
    }
    return true;
}

// Pairs.

bool PairTypeInfo::IsMemCopySafe() const {
    // The size test rejects pairs with padding: members of 1 and 4 bytes in an 8-byte pair give 5,
    // not 8.
    return _typeT->IsMemCopySafe() && _typeU->IsMemCopySafe() &&
           _sizeInBytes == _typeT->_sizeInBytes + _typeU->_sizeInBytes;
}

void PairTypeInfo::SetInner(const void* source, void* destination) const {
    const unsigned char* from = static_cast<const unsigned char*>(source);
    unsigned char* to = static_cast<unsigned char*>(destination);
    _typeT->SetInner(from + _offsetT, to + _offsetT);
    _typeU->SetInner(from + _offsetU, to + _offsetU);
}

bool PairTypeInfo::IsValidInner(const void* object, const AttributeList& attributes) const {
    const unsigned char* pair = static_cast<const unsigned char*>(object);
    return _typeT->IsValidInner(pair + _offsetT, attributes) && _typeU->IsValidInner(pair + _offsetU, attributes);
}

// Maps.

bool MapTypeInfo::IsValidInner(const void* object, const AttributeList& attributes) const {
    bool valid = true;
    Enumerate(object, [&](const void* key, const void* value) {
        // Returning false asks Enumerate to stop. The flag is tested again so that a further call
        // could not overwrite a failure with a later valid entry.
        if (!valid) {
            return false;
        }
        valid = _keyType->IsValidInner(key, attributes) && _valueType->IsValidInner(value, attributes);
        return valid;
    });
    return valid;
}

// Optionals.

void OptionalTypeInfo::SetInner(const void* source, void* destination) const {
    // GetValue gives null for an empty optional, and SetValue takes null to empty the destination,
    // so both states pass through this one line.
    SetValue(GetValue(source), destination);
}

bool OptionalTypeInfo::IsValidInner(const void* object, const AttributeList& attributes) const {
    const void* value = GetValue(object);
    return value == nullptr || _innerType->IsValidInner(value, attributes);
}

// Variants.

void VariantTypeInfo::SetInner(const void* source, void* destination) const {
    const uint64_t index = GetTypeIndex(source);
    if (index >= _innerTypes.size()) {
        throw std::runtime_error("Invalid type index");
    }
    // The destination must hold the same alternative before its inner pointer is taken, since
    // _innerTypes[index] treats both pointers as objects of that type.
    if (!SetTypeIndex(destination, index)) {
        throw std::runtime_error("Failed to set variant type");
    }
    _innerTypes[index]->SetInner(GetInnerObjectPtr(source), GetInnerObjectPtr(destination));
}

bool VariantTypeInfo::IsValidInner(const void* object, const AttributeList& attributes) const {
    const uint64_t index = GetTypeIndex(object);
    if (index >= _innerTypes.size()) {
        // An index out of range throws instead of returning false, because there is no inner type
        // to ask.
        throw std::runtime_error("Invalid type index");
    }
    return _innerTypes[index]->IsValidInner(GetInnerObjectPtr(object), attributes);
}

} // namespace RIdidive
