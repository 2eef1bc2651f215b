#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tarvo_core/linear_algebra/matrix_reflection.h"
#include "tarvo_core/reflection/type_info_builder.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

using VectorF = Matrix<float, -1, 1>;

const RIdidive::MatrixTypeInfo& VectorInfo() {
    return static_cast<const RIdidive::MatrixTypeInfo&>(RIdidiveTypeTraits<VectorF>::GetTypeInfo());
}

TEST(MatrixReflectionTest, EnumsAreReflectedOnce) {
    const auto& direction = RIdidiveTypeTraits<krylov::Direction>::GetTypeInfo();
    EXPECT_EQ(&direction, &RIdidiveTypeTraits<krylov::Direction>::GetTypeInfo());
    EXPECT_STREQ(direction._nameWithNamespace, "tarvo::krylov::Direction");
    EXPECT_EQ(direction._coreType, RIdidive::CT_enum);
    const auto& dirEnum = RIdidive::detail::AsEnumTypeInfo(direction);
    EXPECT_STREQ(RIdidive::detail::EnumToStringImpl(dirEnum, 0), "RowMajor");
    EXPECT_STREQ(RIdidive::detail::EnumToStringImpl(dirEnum, 1), "ColMajor");
    const auto& ownership = RIdidive::detail::AsEnumTypeInfo(RIdidiveTypeTraits<krylov::Ownership>::GetTypeInfo());
    EXPECT_STREQ(ownership._nameWithNamespace, "tarvo::krylov::Ownership");
    EXPECT_STREQ(RIdidive::detail::EnumToStringImpl(ownership, 3), "CudaView");
    // Construct writes 0.
    krylov::Ownership value = krylov::Ownership::CudaView;
    ownership._constructInPlace(&value);
    EXPECT_EQ(value, krylov::Ownership::Owner);
}

TEST(MatrixReflectionTest, OwningFloatVectorDescription) {
    const RIdidive::MatrixTypeInfo& info = VectorInfo();
    EXPECT_EQ(info._coreType, RIdidive::CT_matrix);
    EXPECT_EQ(info._sizeInBytes, sizeof(VectorF));
    EXPECT_EQ(info._alignment, alignof(VectorF));
    EXPECT_FALSE(info._isRowMajor);
    EXPECT_TRUE(info._isNumRowsDynamic);
    EXPECT_FALSE(info._isNumColumnsDynamic);
    EXPECT_EQ(info._numRows, 0u);
    EXPECT_EQ(info._numColumns, 1u);
    EXPECT_FALSE(info.IsMemCopySafe());
    EXPECT_EQ(info._innerType, &RIdidiveTypeTraits<float>::GetTypeInfo());
    EXPECT_STREQ(info._name, "Matrix<float,-1,1,Direction::ColMajor,Ownership::Owner,0>");
    EXPECT_STREQ(info._nameWithNamespace,
                 "tarvo::Matrix<float,-1,1,tarvo::krylov::Direction::ColMajor,tarvo::krylov::Ownership::Owner,0>");
    EXPECT_EQ(info._typeId, RIdidive::ComputeTypeId(info._nameWithNamespace));
}

TEST(MatrixReflectionTest, ResizeAndLayout) {
    const RIdidive::MatrixTypeInfo& info = VectorInfo();
    VectorF v(5);
    float* buffer = v.Data();
    EXPECT_TRUE(info.TryResize(&v, 5, 1));
    EXPECT_EQ(v.Data(), buffer);
    EXPECT_FALSE(info.TryResize(&v, 7, 2));
    EXPECT_EQ(v.Rows(), 5);
    EXPECT_EQ(v.Data(), buffer);
    EXPECT_TRUE(info.TryResize(&v, 4, 1));
    EXPECT_EQ(v.Rows(), 4);
    EXPECT_EQ(v.Capacity(), 4);
    const RIdidive::MatrixLayout layout = info.GetRawLayout(&v);
    EXPECT_EQ(layout.numRows, 4u);
    EXPECT_EQ(layout.numColumns, 1u);
    EXPECT_EQ(layout.leadingDimension, 4u);
    EXPECT_EQ(info.GetData(&v), v.Data());

    // The registry copies through the description: the destination takes the source's rows.
    for (int i = 0; i < 4; ++i) {
        v[i] = float(i) + 0.5f;
    }
    VectorF copy;
    info.Set(&v, &copy);
    ASSERT_EQ(copy.Rows(), 4);
    EXPECT_EQ(copy[3], 3.5f);
}

TEST(MatrixReflectionTest, ValueFunctions) {
    const RIdidive::MatrixTypeInfo& info = VectorInfo();
    alignas(VectorF) unsigned char storage[sizeof(VectorF)];
    info._constructInPlace(storage);
    auto* made = reinterpret_cast<VectorF*>(storage);
    EXPECT_EQ(made->Rows(), 0);
    EXPECT_EQ(made->Data(), nullptr);
    EXPECT_EQ(made->GetAllocator(), GetDefaultAllocator());
    info._destructInPlace(storage);

    VectorF source(3);
    source.SetZero();
    source[1] = 2.0f;
    info._constructInPlaceByCopy(storage, &source);
    EXPECT_EQ(made->Rows(), 3);
    EXPECT_EQ(made->Capacity(), 3);
    EXPECT_EQ((*made)[1], 2.0f);
    info._destructInPlace(storage);
}

class MatrixReflectionAssertTest : public testing::LogCaptureTest {};

TEST_F(MatrixReflectionAssertTest, UnknownEnumValuesAreAssertionFailures) {
    struct Report {
        std::string expression, message, file;
    };
    static std::vector<Report> reports;
    reports.clear();
    assert_impl::SetOnAssertFn([](const char* expression, const char* message, const char* file, int) {
        reports.push_back({expression, message, file});
        return false;
    });
    // Descriptions and their names live for the process, as the registry's own do.
    static RIdidive::MatrixTypeInfo* info = new MatrixTypeInfo<VectorF>();
    details::InitMatrixTypeInfo(32, 8, RIdidiveTypeTraits<float>::GetTypeInfo(), -1, 1, krylov::Direction(7),
                                krylov::Ownership(9), 0, *info);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].expression, "majorDirStr");
    EXPECT_EQ(reports[0].message, "Unknown krylov::Direction enum value");
    EXPECT_EQ(reports[0].file, "tarvo_core/src/linear_algebra/matrix_reflection");
    EXPECT_EQ(reports[1].expression, "ownershipStr");
    EXPECT_EQ(reports[1].message, "Unknown krylov::Ownership enum value");
}

} // namespace
} // namespace tarvo
