/*
 * Gives the serialization tests short calls that write or read an object as JSON or bytes, plus a
 * float matrix whose layout and resizing a test controls. The helpers find the description through
 * the template argument and pass the object by address. The matrix is a plain structure, and a
 * separate description reads and changes it through untyped pointers, so the two have to be kept
 * in step.
 */
#pragma once

#include <picojson.h>

#include <cstdint>
#include <string>
#include <vector>

#include "reflection/reflection_test_util.h"
#include "tarvo_core/reflection/reflection.h"

namespace reflection_test {

// The console lines and issue count of reading JSON text into an object through its type's
// TypeInfo::Deserialize.
struct ReadResult {
    int issues = 0;
    std::string output;
};

template <typename T>
ReadResult ReadJson(const std::string& text, T& object,
                    RIdidive::DeserializeFlags flags = RIdidive::DeserializeFlags::None) {
    // The object goes in as it is, without a reset, so a test may pass one that already holds
    // values and see which of them survive.
    ReadResult result;
    result.output = CapturedStdout([&] {
        RIdidive::detail::LoadFromJsonString(&object, RIdidiveTypeTraits<T>::GetTypeInfo(), text, flags, result.issues);
    });
    return result;
}

template <typename T> std::string WriteJson(const T& object, bool pretty = false) {
    return RIdidive::detail::SaveToJsonString(&object, RIdidiveTypeTraits<T>::GetTypeInfo(), pretty);
}

// Copies the bytes, so the result stays valid after the writer that owned them is gone.
inline std::vector<unsigned char> Bytes(RIdidive::Span<const unsigned char> span) {
    return std::vector<unsigned char>(span.begin(), span.end());
}

template <typename T> std::vector<unsigned char> WriteBytes(const T& object) {
    RIdidive::VecStreamWriter writer;
    EXPECT_TRUE(RIdidiveTypeTraits<T>::GetTypeInfo().SerializeToBytes(&object, writer));
    return Bytes(writer.GetBytes());
}

// Tells only what DeserializeFromBytes returned; a test that cares about leftover bytes has to
// check a reader itself.
template <typename T> bool ReadBytes(const std::vector<unsigned char>& bytes, T& object) {
    RIdidive::SpanStreamReader reader(RIdidive::Span<const unsigned char>(bytes.data(), bytes.size()));
    return RIdidiveTypeTraits<T>::GetTypeInfo().DeserializeFromBytes(reader, &object);
}

// A matrix of floats whose layout a test sets freely: rows, columns, leading dimension and
// storage, resizable or not.
struct FloatMatrix {
    uint64_t rows = 0;
    uint64_t columns = 0;
    uint64_t leadingDimension = 0;
    std::vector<float> storage;
    bool resizable = true;
};

class FloatMatrixTypeInfo final : public RIdidive::MatrixTypeInfo {
public:
    void* GetDataPtr(const void* matrix) const override {
        const FloatMatrix& m = *static_cast<const FloatMatrix*>(matrix);
        // An empty matrix gives null, not whatever data() returns for an empty vector. The
        // interface takes a const matrix but returns a writable pointer, hence the const_cast.
        return m.storage.empty() ? nullptr : const_cast<float*>(m.storage.data());
    }
    bool TryResize(void* matrix, uint64_t rows, uint64_t columns) const override {
        FloatMatrix& m = *static_cast<FloatMatrix*>(matrix);
        // Refuses before anything is changed. With 2 fixed rows and dynamic columns, 2 x 4 is
        // accepted and 3 x 4 is not.
        if (!m.resizable || (!_isNumRowsDynamic && rows != _numRows) ||
            (!_isNumColumnsDynamic && columns != _numColumns)) {
            return false;
        }
        m.rows = rows;
        m.columns = columns;
        // The old leading dimension belonged to the old shape. The elements are not kept either:
        // assign sets all of them to zero.
        m.leadingDimension = 0;
        m.storage.assign(rows * columns, 0.0f);
        return true;
    }
    RIdidive::MatrixLayout GetRawLayout(const void* matrix) const override {
        const FloatMatrix& m = *static_cast<const FloatMatrix*>(matrix);
        return {m.rows, m.columns, m.leadingDimension};
    }
};

// A matrix description; a fixed count is given as its value, a dynamic one as 0.
inline const FloatMatrixTypeInfo& MatrixType(bool rowMajor, uint64_t fixedRows, uint64_t fixedColumns,
                                             const char* name = "test::FloatMatrix") {
    auto* info = KeepAlive(new FloatMatrixTypeInfo());
    info->_coreType = RIdidive::CT_matrix;
    info->_innerType = RIdidive::GetPrimitiveInfo(RIdidive::CT_float);
    info->_isRowMajor = rowMajor;
    // Since 0 stands for dynamic, a count fixed at zero cannot be expressed.
    info->_isNumRowsDynamic = fixedRows == 0;
    info->_isNumColumnsDynamic = fixedColumns == 0;
    info->_numRows = fixedRows;
    info->_numColumns = fixedColumns;
    info->_sizeInBytes = sizeof(FloatMatrix);
    info->_alignment = alignof(FloatMatrix);
    info->_name = name;
    info->_nameWithNamespace = name;
    info->_typeId = RIdidive::ComputeTypeId(name);
    return *info;
}

// The number of values is not checked against the shape, so a test can also build a layout that
// does not fit its storage.
inline FloatMatrix MakeMatrix(uint64_t rows, uint64_t columns, std::vector<float> values, uint64_t leading = 0) {
    FloatMatrix m;
    m.rows = rows;
    m.columns = columns;
    m.leadingDimension = leading;
    m.storage = std::move(values);
    return m;
}

} // namespace reflection_test
