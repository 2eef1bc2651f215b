/*
 * Exercises the runtime descriptions of matrix types: their names and flags, the type-erased
 * construct, copy, resize and set functions, and the JSON and byte forms built on them. Most tests
 * reach the shared description of a float column vector through VectorInfo and act on real vectors
 * through untyped pointers. Reads start from vectors that already hold values, which shows both
 * that a good read replaces size and contents and that a refused one leaves them alone. The last
 * test fills a separate description with invalid enum values and inspects the recorded assertions.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include "reflection/serialization_test_util.h"
#include "tarvo_core/linear_algebra/matrix_reflection.h"
#include "tarvo_core/reflection/type_info_builder.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

using VectorF = Matrix<float, -1, 1>;

// The cast is an unchecked downcast. It holds because this type's description is a matrix one,
// which the _coreType check for CT_matrix confirms.
const RIdidive::MatrixTypeInfo& VectorInfo() {
    return static_cast<const RIdidive::MatrixTypeInfo&>(RIdidiveTypeTraits<VectorF>::GetTypeInfo());
}

TEST(MatrixReflectionTest, EnumsAreReflectedOnce) {
    const auto& direction = RIdidiveTypeTraits<krylov::Direction>::GetTypeInfo();
    // Comparing addresses shows that repeated lookups return one shared object, so descriptions
    // can be compared by pointer.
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
    // The variable starts at CudaView, value 3, so that writing 0 is visible as a change to Owner.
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
    // A dynamic row count is reported as 0 together with its flag; the -1 appears just in the
    // type's name.
    EXPECT_EQ(info._numRows, 0u);
    EXPECT_EQ(info._numColumns, 1u);
    // An owner holds a pointer to its buffer, so a byte copy would leave two matrices releasing
    // the same memory.
    EXPECT_FALSE(info.IsMemCopySafe());
    EXPECT_EQ(info._innerType, &RIdidiveTypeTraits<float>::GetTypeInfo());
    EXPECT_STREQ(info._name, "Matrix<float,-1,1,Direction::ColMajor,Ownership::Owner,0>");
    EXPECT_STREQ(info._nameWithNamespace,
                 "tarvo::Matrix<float,-1,1,tarvo::krylov::Direction::ColMajor,tarvo::krylov::Ownership::Owner,0>");
    // The id is computed from the qualified name, so renaming the type or respelling its arguments
    // can change it.
    EXPECT_EQ(info._typeId, RIdidive::ComputeTypeId(info._nameWithNamespace));
}

TEST(MatrixReflectionTest, ResizeAndLayout) {
    const RIdidive::MatrixTypeInfo& info = VectorInfo();
    VectorF v(5);
    float* buffer = v.Data();
    EXPECT_TRUE(info.TryResize(&v, 5, 1));
    EXPECT_EQ(v.Data(), buffer);
    // The column count is fixed at 1, so 2 columns are refused, and the refusal must come before
    // the rows or buffer are touched.
    EXPECT_FALSE(info.TryResize(&v, 7, 2));
    EXPECT_EQ(v.Rows(), 5);
    EXPECT_EQ(v.Data(), buffer);
    EXPECT_TRUE(info.TryResize(&v, 4, 1));
    EXPECT_EQ(v.Rows(), 4);
    // Capacity follows the element count down from 5 to 4 instead of keeping the spare room.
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
    // Source first, destination second.
    info.Set(&v, &copy);
    ASSERT_EQ(copy.Rows(), 4);
    EXPECT_EQ(copy[3], 3.5f);
}

TEST(MatrixReflectionTest, ValueFunctions) {
    const RIdidive::MatrixTypeInfo& info = VectorInfo();
    // Raw bytes with the vector's alignment: no VectorF lives here until a construct call, and
    // each construct is paired with a destruct before the storage is used again.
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

VectorF MakeVector(std::initializer_list<float> values) {
    VectorF v(int32_t(values.size()));
    int32_t i = 0;
    for (const float value : values) {
        v[i++] = value;
    }
    return v;
}

// An empty vector has null data and 0 rows, which gives an empty range.
std::vector<float> Elements(const VectorF& v) {
    return std::vector<float>(v.Data(), v.Data() + v.Rows());
}

TEST(MatrixReflectionTest, JsonFormIsAFlatArrayOfAnyLength) {
    using reflection_test::ReadJson;
    using reflection_test::WriteJson;
    EXPECT_EQ(WriteJson(MakeVector({1.5f, -2, 3})), "[1.5,-2,3]");
    EXPECT_EQ(WriteJson(VectorF()), "[]");

    const struct {
        const char* text;
        std::vector<float> expected;
    } cases[] = {
        {"[1, 2, 3, 4, 5]", {1, 2, 3, 4, 5}},
        {"[[1], [2]]", {1, 2}},
        {"[7]", {7}},
        {"[]", {}},
    };
    for (const auto& c : cases) {
        // Three old elements make each case change the size: up to 5, or down to 2, 1 and 0. Any
        // leftover 9 would show in the comparison.
        VectorF v = MakeVector({9, 9, 9});
        EXPECT_EQ(ReadJson(c.text, v).issues, 0) << c.text;
        EXPECT_EQ(v.Rows(), int32_t(c.expected.size())) << c.text;
        EXPECT_EQ(Elements(v), c.expected) << c.text;
    }

    // More than one column cannot be taken: reported, and the vector keeps its values.
    VectorF v = MakeVector({1, 2, 3});
    // The nested array is one row of two columns, while a vector has one column. The message
    // quotes the target's current shape, 3 x 1.
    const reflection_test::ReadResult result = ReadJson("[[1, 2]]", v);
    EXPECT_EQ(result.issues, 1);
    EXPECT_NE(result.output.find("Incompatible matrix dimensions. Expected (3 x 1) but got (1 x 2)."),
              std::string::npos)
        << result.output;
    EXPECT_EQ(Elements(v), (std::vector<float>{1, 2, 3}));
}

TEST(MatrixReflectionTest, ByteFormIsTheRowCountThenTheFloats) {
    const VectorF v = MakeVector({1.0f, -2.0f});
    // Eight bytes of row count, low byte first, then four per float: 1.0f is 0x3F800000, stored as
    // 00 00 80 3F, and -2.0f is 0xC0000000.
    std::vector<unsigned char> expected = {2, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0};
    EXPECT_EQ(reflection_test::WriteBytes(v), expected);
    EXPECT_EQ(reflection_test::WriteBytes(VectorF()), std::vector<unsigned char>(8, 0));

    VectorF back = MakeVector({5, 5, 5, 5});
    ASSERT_TRUE(reflection_test::ReadBytes(expected, back));
    EXPECT_EQ(Elements(back), (std::vector<float>{1.0f, -2.0f}));

    // A count beyond the bytes that follow is refused before anything is allocated.
    std::vector<unsigned char> forged = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 1, 2, 3, 4};
    VectorF kept = MakeVector({4});
    EXPECT_FALSE(reflection_test::ReadBytes(forged, kept));
    EXPECT_EQ(Elements(kept), (std::vector<float>{4}));
}

TEST(MatrixReflectionTest, RoundTripsAreExact) {
    // Each value tests a different loss: 0.1f and a third need enough decimal digits, -0.0f its
    // sign, and the other two sit at the ends of the positive float range.
    const float awkward[] = {0.1f, -0.0f, std::numeric_limits<float>::denorm_min(), 3.4028235e38f, 1.0f / 3.0f};
    for (int32_t n : {0, 1, 5}) {
        VectorF v(n);
        for (int32_t i = 0; i < n; ++i) {
            v[i] = awkward[i];
        }
        VectorF fromJson = MakeVector({8});
        EXPECT_EQ(reflection_test::ReadJson(reflection_test::WriteJson(v), fromJson).issues, 0) << n;
        VectorF fromBytes = MakeVector({8});
        EXPECT_TRUE(reflection_test::ReadBytes(reflection_test::WriteBytes(v), fromBytes)) << n;
        for (const VectorF* back : {&fromJson, &fromBytes}) {
            ASSERT_EQ(back->Rows(), n);
            // An empty vector has null data, which memcmp must not be given even for a length of
            // 0.
            if (n > 0) {
                EXPECT_EQ(std::memcmp(back->Data(), v.Data(), sizeof(float) * size_t(n)), 0) << n;
            }
        }
    }
}

TEST(MatrixReflectionTest, RowCountsBeyond32BitsAreRefused) {
    VectorF v = MakeVector({1, 2});
    // Narrowed to 32 bits, the first count would turn negative and the second, 4294967297, would
    // become 1 and pass for a valid row count. The check therefore has to come before the
    // narrowing.
    EXPECT_FALSE(VectorInfo().TryResize(&v, uint64_t(INT32_MAX) + 1, 1));
    EXPECT_FALSE(VectorInfo().TryResize(&v, (uint64_t(1) << 32) + 1, 1));
    EXPECT_EQ(Elements(v), (std::vector<float>{1, 2}));
}

// A suite of its own, because GoogleTest does not let TEST and TEST_F share one suite name.
class MatrixReflectionAssertTest : public testing::LogCaptureTest {};

TEST_F(MatrixReflectionAssertTest, UnknownEnumValuesAreAssertionFailures) {
    // Held by reference, so entries recorded later in the test show up here.
    const std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    // Descriptions and their names live for the process, as the registry's own do.
    static RIdidive::MatrixTypeInfo* info = new MatrixTypeInfo<VectorF>();
    // Filling a separate object keeps the bad values out of the shared description. Both enums are
    // invalid in one call: the second report shows that work goes on after the first assertion.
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
