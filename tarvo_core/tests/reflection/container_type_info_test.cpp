/*
 * Exercises the descriptions of arrays, matrices, pairs, maps, optionals and variants through
 * their untyped interface, where objects are passed as void pointers. Each test fetches a
 * description, mostly with InfoAs, or builds one by hand with MatrixInfo or KeepAlive, and then
 * copies, resizes or validates real containers and looks at the result. Misuse raises errors,
 * whose text RuntimeErrorText returns for comparison. The notification count is shared by the
 * whole program, so tests that read it set it to zero first.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "reflection/reflection_test_types.h"
#include "reflection/reflection_test_util.h"
#include "tarvo_core/reflection/reflection.h"

using reflection_test::CapturedStdout;
using reflection_test::KeepAlive;
using reflection_test::RuntimeErrorText;

namespace reflection_test {

int& CopyNotifications() {
    // A function-local static behind a reference: the attribute's callback and the tests reach the
    // same counter, and it is initialised at the first call.
    static int count = 0;
    return count;
}

// Counts the change notifications of its type.
struct Counted {
    // In the description below, the OnChanged attribute comes before the first field and so
    // belongs to the structure. The attributes in Limits follow a field and belong to that field.
    int32_t value = 0;
};

struct NoDefault {
    // Declaring this constructor removes the implicit default constructor. Containers and variants
    // of this type therefore cannot create an element by themselves.
    explicit NoDefault(int32_t v) : value(v) {}
    int32_t value;
};

// Throws from its constructor on request; not trivially copyable, so a throwing emplace leaves a
// standard variant without a value.
struct Explosive {
    Explosive() = default;
    explicit Explosive(bool boom) {
        if (boom) {
            throw std::runtime_error("boom");
        }
    }
    // The string member is what makes the type not trivially copyable.
    std::string text;
};

struct Limits {
    std::vector<int32_t> values;
    // Its range runs from 1 to 1, so only true is valid.
    std::vector<bool> flags;
    std::optional<int32_t> maybe;
    // The integer range has no bearing on the string keys; it limits the values.
    std::map<std::string, int32_t> named;
};

} // namespace reflection_test

SR_DeclareTypeInfo(, reflection_test::Counted)
SR_DeclareTypeInfo(, reflection_test::NoDefault)
SR_DeclareTypeInfo(, reflection_test::Explosive)
SR_DeclareTypeInfo(, reflection_test::Limits)

SR_BeginStruct(reflection_test::Counted)
    SR_Attribute(RIdidive::Attribute_OnChanged([] { ++reflection_test::CopyNotifications(); }))
    SR_Field(value)
SR_EndStruct()

SR_BeginStruct(reflection_test::NoDefault)
    SR_Field(value)
SR_EndStruct()

SR_BeginStruct(reflection_test::Explosive)
    SR_Field(text)
SR_EndStruct()

SR_BeginStruct(reflection_test::Limits)
    SR_Field(values)
    SR_Attribute(RIdidive::Attribute_IntRange(0, 10))
    SR_Field(flags)
    SR_Attribute(RIdidive::Attribute_UIntRange(1, 1))
    SR_Field(maybe)
    SR_Attribute(RIdidive::Attribute_IntRange(0, 10))
    SR_Field(named)
    SR_Attribute(RIdidive::Attribute_IntRange(0, 10))
SR_EndStruct()

namespace {

using namespace RIdidive;
using reflection_test::Counted;
using reflection_test::Limits;
using reflection_test::NoDefault;

// Fetches the description of T and checks that it has the expected concrete class, so a test can
// use members that TypeInfo itself does not have. The type's name is printed when the class
// differs.
template <typename T, typename Info> const Info& InfoAs() {
    const TypeInfo& info = RIdidiveTypeTraits<T>::GetTypeInfo();
    const Info* typed = dynamic_cast<const Info*>(&info);
    EXPECT_NE(typed, nullptr) << info._nameWithNamespace;
    return *typed;
}

// Builds the list that IsValidInner takes from a field's attributes, so a container can be
// validated without a structure around it. The list is given a pointer, so the attribute has to
// outlive it.
AttributeList IntRangeList(int64_t minimum, int64_t maximum) {
    return {{AttributeTypeId<Attribute_IntRange>(), KeepAlive(new Attribute_IntRange(minimum, maximum))}};
}

// Arrays.

TEST(ArrayTypeInfoTest, FixedArraysCopyElementByElementThroughSet) {
    const auto& info = InfoAs<Counted[3], FixedArrayTypeInfo>();
    EXPECT_FALSE(info.CanResize());
    // The count belongs to the type, so no object is needed to ask for it, and null will do.
    EXPECT_EQ(info.GetNumElements(nullptr), 3u);
    // Asking for the length that the array already has counts as success. This lets Set treat
    // fixed and resizable arrays alike.
    EXPECT_TRUE(info.SetNumElements(nullptr, 3));
    EXPECT_FALSE(info.SetNumElements(nullptr, 4));
    EXPECT_EQ(info._sizeInBytes, sizeof(Counted[3]));
    EXPECT_EQ(info._innerType, &RIdidiveTypeTraits<Counted>::GetTypeInfo());

    Counted from[3] = {{1}, {2}, {3}};
    Counted to[3];
    EXPECT_EQ(info.GetElement(from, 2), &from[2]);
    // The counter keeps its value from test to test and has to start at zero here.
    reflection_test::CopyNotifications() = 0;
    info.Set(from, to);
    EXPECT_EQ(to[2].value, 3);
    // One notification for each element, since every element is copied with its own type's Set.
    EXPECT_EQ(reflection_test::CopyNotifications(), 3);

    // Created and destroyed element by element.
    auto* created =
        static_cast<std::array<std::string, 2>*>(RIdidiveTypeTraits<std::array<std::string, 2>>::GetTypeInfo().New());
    EXPECT_EQ((*created)[1], "");
    // Goes back to the description that created the object, so both strings are destroyed before
    // the memory is released.
    RIdidiveTypeTraits<std::array<std::string, 2>>::GetTypeInfo().Delete(created);
}

TEST(ArrayTypeInfoTest, ResizableArraysTakeTheSourceLength) {
    const auto& info = InfoAs<std::vector<std::string>, VectorTypeInfo<std::vector<std::string>>>();
    EXPECT_TRUE(info.CanResize());
    std::vector<std::string> from = {"a", "b", "c"};
    std::vector<std::string> to = {"x"};
    info.Set(&from, &to);
    EXPECT_EQ(to, from);
    // A source shorter than the destination: Set has to drop the surplus elements, not just
    // overwrite the first one.
    from = {"only"};
    info.Set(&from, &to);
    EXPECT_EQ(to, (std::vector<std::string>{"only"}));
    EXPECT_EQ(info.GetNumElements(&to), 1u);
    EXPECT_EQ(info.GetElement(&to, 0), &to[0]);
    EXPECT_TRUE(info.SetNumElements(&to, 4));
    EXPECT_EQ(to.size(), 4u);
    // The elements added by growing are default-constructed.
    EXPECT_EQ(to[3], "");
}

TEST(ArrayTypeInfoTest, CopyRefusedWhenTheDestinationCannotTakeTheCount) {
    // Elements without a default constructor: the destination cannot grow.
    const TypeInfo& info = RIdidiveTypeTraits<std::vector<NoDefault>>::GetTypeInfo();
    std::vector<NoDefault> from = {NoDefault(1), NoDefault(2), NoDefault(3)};
    std::vector<NoDefault> to = {NoDefault(9)};
    // Going from one element to three would need two default-constructed ones. SetNumElements
    // refuses, and Set raises the error before it has copied anything, so the 9 is still there
    // below.
    EXPECT_EQ(RuntimeErrorText([&] { info.Set(&from, &to); }),
              "SetNumElements should always succeed in this context. They are either both dynamic vectors or both "
              "equal sized arrays.");
    ASSERT_EQ(to.size(), 1u);
    EXPECT_EQ(to[0].value, 9);
    // Shrinking works.
    std::vector<NoDefault> shorter = {NoDefault(5)};
    // Going from three elements to one creates nothing, so the missing default constructor does
    // not matter.
    info.Set(&shorter, &from);
    ASSERT_EQ(from.size(), 1u);
    EXPECT_EQ(from[0].value, 5);
}

TEST(ArrayTypeInfoTest, BitVectorsAreCopiedWholeAndValidatedBitByBit) {
    const auto& info = InfoAs<std::vector<bool>, VectorTypeInfo<std::vector<bool>>>();
    std::vector<bool> bits = {true};
    // The bits of std::vector<bool> are packed and have no address of their own, so there is no
    // element pointer to return.
    EXPECT_EQ(RuntimeErrorText([&] { info.GetElement(&bits, 0); }),
              "GetElement not supported for type std::vector<bool>");
    // The cast selects the const overload, which has to refuse in the same way.
    EXPECT_EQ(RuntimeErrorText([&] { info.GetElement(static_cast<const void*>(&bits), 0); }),
              "GetElement not supported for type std::vector<bool>");
    EXPECT_TRUE(info.SetNumElements(&bits, 3));
    EXPECT_EQ(bits, (std::vector<bool>{true, false, false}));
    std::vector<bool> copy;
    // Set has to copy the vector as a whole, since the way through element pointers is closed.
    info.Set(&bits, &copy);
    EXPECT_EQ(copy, bits);
    EXPECT_FALSE(info.IsMemCopySafe());
}

TEST(ArrayTypeInfoTest, MemCopySafety) {
    EXPECT_TRUE(RIdidiveTypeTraits<float[3]>::GetTypeInfo().IsMemCopySafe());
    EXPECT_TRUE(RIdidiveTypeTraits<reflection_test::Point[2]>::GetTypeInfo().IsMemCopySafe());
    EXPECT_TRUE((RIdidiveTypeTraits<std::array<int32_t, 4>>::GetTypeInfo().IsMemCopySafe()));
    EXPECT_FALSE((RIdidiveTypeTraits<std::array<std::string, 2>>::GetTypeInfo().IsMemCopySafe()));
    // A vector holds a pointer to its elements, so copying its bytes would leave two vectors with
    // the same storage.
    EXPECT_FALSE(RIdidiveTypeTraits<std::vector<float>>::GetTypeInfo().IsMemCopySafe());
}

TEST(ContainerValidityTest, RangesOfAFieldBoundEveryElement) {
    const TypeInfo& info = RIdidiveTypeTraits<Limits>::GetTypeInfo();
    Limits limits;
    // Both ends of the range 0 to 10 are themselves valid.
    limits.values = {0, 10};
    limits.flags = {true, true};
    limits.named = {{"a", 1}};
    EXPECT_TRUE(info.IsValid(&limits));

    limits.values.push_back(11);
    EXPECT_FALSE(info.IsValid(&limits));
    // Each change is undone before the next one, so every failed check has exactly one cause.
    limits.values.pop_back();

    limits.flags.push_back(false);
    EXPECT_FALSE(info.IsValid(&limits));
    limits.flags.pop_back();

    // The range applies to the value inside the optional. Once that is reset there is nothing to
    // check, and the object is valid again.
    limits.maybe = 11;
    EXPECT_FALSE(info.IsValid(&limits));
    limits.maybe.reset();
    EXPECT_TRUE(info.IsValid(&limits));

    limits.named["b"] = -1;
    EXPECT_FALSE(info.IsValid(&limits));
}

// Matrices: a test matrix with a raw layout of its own and storage that can be strided.

struct TestMatrix {
    uint64_t rows = 0;
    uint64_t columns = 0;
    // Zero stands for packed storage; GetLayout then puts the number of rows or columns in its
    // place, depending on the order.
    uint64_t leadingDimension = 0;
    std::vector<float> storage;
    bool resizable = true;
    // Makes TryResize return true without touching the matrix, to show that Set checks the
    // dimensions for itself.
    bool claimsResizeWithoutResizing = false;
};

class TestMatrixTypeInfo final : public MatrixTypeInfo {
public:
    void* GetDataPtr(const void* matrix) const override {
        const TestMatrix& m = *static_cast<const TestMatrix*>(matrix);
        // Null for empty storage lets the tests produce a matrix that has dimensions but no data.
        // The const_cast is needed because the interface takes a const matrix and returns a
        // writable address.
        return m.storage.empty() ? nullptr : const_cast<float*>(m.storage.data());
    }
    bool TryResize(void* matrix, uint64_t rows, uint64_t columns) const override {
        TestMatrix& m = *static_cast<TestMatrix*>(matrix);
        // Counted ahead of the refusal, so failed attempts are included.
        ++resizeCalls;
        if (!m.resizable) {
            return false;
        }
        if (!m.claimsResizeWithoutResizing) {
            m.rows = rows;
            m.columns = columns;
            // A resized matrix is always packed, and the next line sets its elements to zero: old
            // contents do not survive a resize.
            m.leadingDimension = 0;
            m.storage.assign(rows * columns, 0.0f);
        }
        return true;
    }
    MatrixLayout GetRawLayout(const void* matrix) const override {
        const TestMatrix& m = *static_cast<const TestMatrix*>(matrix);
        // Passes the leading dimension on as stored, even when it is zero or too small; GetLayout
        // completes and checks it.
        return {m.rows, m.columns, m.leadingDimension};
    }

    // Mutable because TryResize is a const member, like the rest of the interface.
    mutable int resizeCalls = 0;
};

// Fills in by hand the fields that these tests need. Each call makes a separate description, so
// the count of resizes starts at zero every time.
TestMatrixTypeInfo& MatrixInfo(bool rowMajor, const TypeInfo& element = *GetPrimitiveInfo(CT_float)) {
    auto* info = KeepAlive(new TestMatrixTypeInfo());
    info->_coreType = CT_matrix;
    info->_innerType = &element;
    info->_isRowMajor = rowMajor;
    info->_isNumRowsDynamic = true;
    info->_isNumColumnsDynamic = true;
    info->_sizeInBytes = sizeof(TestMatrix);
    info->_alignment = alignof(TestMatrix);
    return *info;
}

// The storage size is given separately from the dimensions, so a test can leave gaps between lines
// or provide no data at all.
TestMatrix Matrix(uint64_t rows, uint64_t columns, uint64_t leadingDimension, uint64_t storageSize) {
    TestMatrix m;
    m.rows = rows;
    m.columns = columns;
    m.leadingDimension = leadingDimension;
    m.storage.resize(storageSize);
    for (size_t i = 0; i < m.storage.size(); ++i) {
        // Every element holds its own index, which lets a value tell where it was copied from.
        m.storage[i] = static_cast<float>(i);
    }
    return m;
}

TEST(MatrixTypeInfoTest, LayoutAndElementAddresses) {
    const TestMatrixTypeInfo& columnMajor = MatrixInfo(false);
    TestMatrix packed = Matrix(2, 3, 0, 6);
    // The stored 0 becomes 2, the number of rows, because a column-major matrix keeps each column
    // together.
    EXPECT_EQ(columnMajor.GetLayout(&packed).leadingDimension, 2u);
    // Column-major order places an element at column * leading dimension + row, here 2 * 2 + 1 =
    // 5. With the leading dimension 4 below it is 2 * 4 + 1 = 9.
    EXPECT_EQ(columnMajor.GetElement(&packed, 1, 2), packed.storage.data() + 5);
    EXPECT_EQ(columnMajor.GetData(&packed), packed.storage.data());
    TestMatrix strided = Matrix(2, 3, 4, 12);
    EXPECT_EQ(columnMajor.GetElement(&strided, 1, 2), strided.storage.data() + 9);
    // Columns of two rows cannot start one element apart, because they would overlap.
    TestMatrix tooNarrow = Matrix(2, 3, 1, 6);
    const char* kLeadingDimension =
        "Invalid leading dimension. Must be >= the number of rows (for column-major) or columns (for row-major).";
    EXPECT_EQ(RuntimeErrorText([&] { columnMajor.GetLayout(&tooNarrow); }), kLeadingDimension);
    EXPECT_EQ(RuntimeErrorText([&] { columnMajor.GetElement(&tooNarrow, 0, 0); }), kLeadingDimension);

    const TestMatrixTypeInfo& rowMajor = MatrixInfo(true);
    EXPECT_EQ(rowMajor.GetLayout(&packed).leadingDimension, 3u);
    // Row-major order gives row * leading dimension + column, 1 * 3 + 2 = 5. That is the same
    // address as above, so the first element of the second row is checked too: 1 * 3 + 0 = 3.
    EXPECT_EQ(rowMajor.GetElement(&packed, 1, 2), packed.storage.data() + 5);
    EXPECT_EQ(rowMajor.GetElement(&packed, 1, 0), packed.storage.data() + 3);
    // For rows the limit is the number of columns: 2 is less than 3.
    TestMatrix rowsOfTwo = Matrix(3, 3, 2, 9);
    EXPECT_EQ(RuntimeErrorText([&] { rowMajor.GetLayout(&rowsOfTwo); }), kLeadingDimension);

    // Row 2 of two rows and, next, column 3 of three columns are the first indexes out of range.
    EXPECT_EQ(RuntimeErrorText([&] { columnMajor.GetElement(&packed, 2, 0); }), "Coordinates out-of-bounds");
    EXPECT_EQ(RuntimeErrorText([&] { columnMajor.GetElement(&packed, 0, 3); }), "Coordinates out-of-bounds");
    // Six elements by its dimensions but no storage, so there is no address to return.
    TestMatrix noData = Matrix(2, 3, 0, 0);
    EXPECT_EQ(RuntimeErrorText([&] { columnMajor.GetElement(&noData, 0, 0); }),
              "Nullptr detected on a matrix of non-zero size.");
    EXPECT_FALSE(columnMajor.IsMemCopySafe());
}

TEST(MatrixTypeInfoTest, CopyResizesThenCopiesRawBytes) {
    TestMatrixTypeInfo& info = MatrixInfo(false);
    // Packed into packed.
    TestMatrix from = Matrix(2, 3, 0, 6);
    // Smaller than the source in both dimensions, so the copy can only work after a resize.
    TestMatrix to = Matrix(1, 1, 0, 1);
    info.Set(&from, &to);
    EXPECT_EQ(to.rows, 2u);
    EXPECT_EQ(to.columns, 3u);
    EXPECT_EQ(to.storage, from.storage);

    // Strided source into a strided destination: columns of 2 rows at distance 4 and 3.
    TestMatrix stridedFrom = Matrix(2, 3, 4, 12);
    TestMatrix stridedTo = Matrix(2, 3, 3, 9);
    // Marks the gaps, so a copy that ran beyond the two rows of a column would overwrite a -1.
    std::fill(stridedTo.storage.begin(), stridedTo.storage.end(), -1.0f);
    const int callsBefore = info.resizeCalls;
    info.Set(&stridedFrom, &stridedTo);
    // Equal dimensions need no resize. One would also have packed the destination and lost its
    // leading dimension of 3.
    EXPECT_EQ(info.resizeCalls, callsBefore);
    // The source columns start at indexes 0, 4 and 8, which gives the pairs 0 1, 4 5 and 8 9. Each
    // is followed by an untouched gap.
    EXPECT_EQ(stridedTo.storage, (std::vector<float>{0, 1, -1, 4, 5, -1, 8, 9, -1}));

    // An empty source resizes the destination and copies nothing.
    TestMatrix empty = Matrix(0, 5, 0, 0);
    TestMatrix target = Matrix(3, 3, 0, 9);
    info.Set(&empty, &target);
    EXPECT_EQ(target.rows, 0u);
    EXPECT_EQ(target.columns, 5u);
}

TEST(MatrixTypeInfoTest, CopyFailures) {
    const TestMatrixTypeInfo& info = MatrixInfo(true);
    TestMatrix from = Matrix(2, 2, 0, 4);
    TestMatrix fixed = Matrix(3, 3, 0, 9);
    fixed.resizable = false;
    std::string error;
    // A refused resize shows up twice: the dimensions are printed to standard output, and an error
    // is raised.
    const std::string output = CapturedStdout([&] { error = RuntimeErrorText([&] { info.Set(&from, &fixed); }); });
    EXPECT_EQ(error, "Incompatible matrix dimensions");
    EXPECT_EQ(output, "[Zedeve Zeziduziri] Incompatible matrix dimensions. Expected (3 x 3) but got (2 x 2).\n");
    EXPECT_EQ(fixed.storage[0], 0.0f);

    TestMatrix liar = Matrix(3, 3, 0, 9);
    liar.claimsResizeWithoutResizing = true;
    // After TryResize returns true, Set reads the dimensions again. Relying on the result alone
    // would copy 2 x 2 elements into a matrix that is still laid out as 3 x 3.
    EXPECT_EQ(RuntimeErrorText([&] { info.Set(&from, &liar); }),
              "TryResize reported success incorrectly. The dimensions were not resized.");

    TestMatrix noData = Matrix(2, 2, 0, 0);
    TestMatrix to = Matrix(2, 2, 0, 4);
    EXPECT_EQ(RuntimeErrorText([&] { info.Set(&noData, &to); }), "Nullptr detected on a matrix of non-zero size.");

    // The description claims strings while both objects hold floats. The inner type has to be
    // refused before an element is touched, because strings cannot be copied as raw bytes.
    const TestMatrixTypeInfo& strings = MatrixInfo(true, RIdidiveTypeTraits<std::string>::GetTypeInfo());
    EXPECT_EQ(RuntimeErrorText([&] { strings.Set(&from, &to); }),
              "Expected an inner type that is memcpy safe (e.g. a scalar).");
}

TEST(MatrixTypeInfoTest, EveryElementIsValidated) {
    const TestMatrixTypeInfo& info = MatrixInfo(false);
    const AttributeList range = {
        {AttributeTypeId<Attribute_FloatRange>(), KeepAlive(new Attribute_FloatRange(0, 7.5))}};
    // Holds the values 0 to 8, so only the last element lies above 7.5. The first check fails only
    // if validation gets that far.
    TestMatrix matrix = Matrix(3, 3, 0, 9);
    EXPECT_FALSE(info.IsValidInner(&matrix, range));
    matrix.storage[8] = 0.5f;
    EXPECT_TRUE(info.IsValidInner(&matrix, range));
    // Without elements the data pointer is null, which is no error for a matrix of size zero.
    TestMatrix empty = Matrix(0, 0, 0, 0);
    EXPECT_TRUE(info.IsValidInner(&empty, range));
}

// Pairs.

TEST(PairTypeInfoTest, ElementsAndMemCopySafety) {
    const auto& mixed = InfoAs<std::pair<int32_t, double>, PairTypeInfo>();
    EXPECT_EQ(mixed._typeT, GetPrimitiveInfo(CT_int32));
    EXPECT_EQ(mixed._typeU, GetPrimitiveInfo(CT_double));
    EXPECT_EQ(mixed._offsetT, 0u);
    EXPECT_EQ(mixed._offsetU, 8u);
    EXPECT_EQ(mixed._sizeInBytes, 16u);
    // 12 of the 16 bytes are elements.
    EXPECT_FALSE(mixed.IsMemCopySafe());
    EXPECT_TRUE((RIdidiveTypeTraits<std::pair<int32_t, int32_t>>::GetTypeInfo().IsMemCopySafe()));
    EXPECT_FALSE((RIdidiveTypeTraits<std::pair<std::string, int32_t>>::GetTypeInfo().IsMemCopySafe()));

    // Copied element by element, without the elements' change notification.
    const TypeInfo& counted = RIdidiveTypeTraits<std::pair<Counted, std::string>>::GetTypeInfo();
    std::pair<Counted, std::string> from{{4}, "four"};
    std::pair<Counted, std::string> to;
    // Set to zero so that the 0 expected after the copy is about this copy alone.
    reflection_test::CopyNotifications() = 0;
    counted.Set(&from, &to);
    EXPECT_EQ(to.first.value, 4);
    EXPECT_EQ(to.second, "four");
    EXPECT_EQ(reflection_test::CopyNotifications(), 0);

    const TypeInfo& ints = RIdidiveTypeTraits<std::pair<int32_t, int32_t>>::GetTypeInfo();
    const AttributeList range = IntRangeList(0, 10);
    // One valid pair, then one with only the second element out of range and one with only the
    // first, so each side is checked by itself.
    const std::pair<int32_t, int32_t> cases[] = {{1, 1}, {1, 11}, {11, 1}};
    EXPECT_TRUE(ints.IsValidInner(&cases[0], range));
    EXPECT_FALSE(ints.IsValidInner(&cases[1], range));
    EXPECT_FALSE(ints.IsValidInner(&cases[2], range));
}

// Maps.

TEST(MapTypeInfoTest, EntriesThroughTheDescription) {
    const auto& info = InfoAs<std::map<std::string, int32_t>, StdMapTypeInfo<std::map<std::string, int32_t>>>();
    EXPECT_EQ(info._keyType, &RIdidiveTypeTraits<std::string>::GetTypeInfo());
    EXPECT_EQ(info._valueType, GetPrimitiveInfo(CT_int32));
    EXPECT_FALSE(info.IsMemCopySafe());

    std::map<std::string, int32_t> map;
    const std::string b = "b";
    const std::string a = "a";
    const int32_t one = 1;
    const int32_t two = 2;
    EXPECT_TRUE(info.InsertOrAssign(&map, &b, &one));
    EXPECT_TRUE(info.InsertOrAssign(&map, &a, &one));
    // The key b is already there, so its value changes from 1 to 2 and the number of entries stays
    // at two.
    EXPECT_TRUE(info.InsertOrAssign(&map, &b, &two));
    EXPECT_EQ(info.GetNumEntries(&map), 2u);
    std::vector<std::pair<std::string, int32_t>> seen;
    info.Enumerate(&map, [&](const void* key, const void* value) {
        // The callback gets untyped addresses of key and value and has to cast them to the types
        // that the description names.
        seen.emplace_back(*static_cast<const std::string*>(key), *static_cast<const int32_t*>(value));
        return false;
    });
    // Every entry is visited whatever the function returns.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, int32_t>>{{"a", 1}, {"b", 2}}));
    EXPECT_TRUE(info.Erase(&map, &a));
    // The result tells whether an entry was removed, and a second attempt finds none.
    EXPECT_FALSE(info.Erase(&map, &a));

    // The entry z has to disappear: Set replaces the content and does not merge the two maps.
    std::map<std::string, int32_t> copy = {{"z", 26}};
    info.Set(&map, &copy);
    EXPECT_EQ(copy, map);
    EXPECT_TRUE(info.Clear(&copy));
    EXPECT_TRUE(copy.empty());

    // The studio's map of flags.
    const auto& flags = InfoAs<std::unordered_map<std::string, bool>, UnorderedMapTypeInfo<std::string, bool>>();
    // A hash map has a description class of its own, templated on the key and value types and not
    // on the whole container.
    std::unordered_map<std::string, bool> visible = {{"grid", true}};
    std::unordered_map<std::string, bool> target;
    flags.Set(&visible, &target);
    EXPECT_EQ(target, visible);
}

// A value type that counts how often it is validated.
class CountingTypeInfo final : public TypeInfo {
public:
    void SetInner(const void* source, void* destination) const override {
        *static_cast<int32_t*>(destination) = *static_cast<const int32_t*>(source);
    }
    bool IsValidInner(const void* object, const AttributeList& attributes) const override {
        // Ignores the attributes and accepts every value, so a map that uses it as value type can
        // only fail because of a key.
        ++validations;
        return true;
    }
    // Mutable because validation is a const operation.
    mutable int validations = 0;
};

TEST(MapTypeInfoTest, ValidationStopsAtTheFirstInvalidEntry) {
    auto& values = *KeepAlive(new CountingTypeInfo());
    // Built by hand, since the registered description of this map would use the ordinary int32_t
    // type for its values.
    auto& info = *KeepAlive(new StdMapTypeInfo<std::map<int32_t, int32_t>>());
    info._coreType = CT_map;
    info._keyType = GetPrimitiveInfo(CT_int32);
    info._valueType = &values;
    // std::map visits its keys in ascending order, so 11 always comes third, after two valid
    // entries.
    const std::map<int32_t, int32_t> map = {{1, 0}, {2, 0}, {11, 0}, {12, 0}};
    EXPECT_FALSE(info.IsValidInner(&map, IntRangeList(0, 10)));
    // The keys 1 and 2 were valid, so their values were validated; nothing after the key 11.
    EXPECT_EQ(values.validations, 2);
    EXPECT_TRUE(info.IsValidInner(&map, IntRangeList(0, 20)));
    // The count runs on from the first check: 2, plus one for each of the four entries, now that
    // all keys lie within 0 to 20.
    EXPECT_EQ(values.validations, 6);
}

// Optionals.

TEST(OptionalTypeInfoTest, EngagingCopyingAndValidity) {
    const auto& info = InfoAs<std::optional<int32_t>, OptionalTypeInfo>();
    EXPECT_EQ(info._innerType, GetPrimitiveInfo(CT_int32));
    EXPECT_FALSE(info.IsMemCopySafe());

    std::optional<int32_t> value;
    // Null is how an empty optional is reported, so callers have to test the pointer before they
    // use it.
    EXPECT_EQ(info.GetValue(&value), nullptr);
    void* engaged = info.Emplace(&value);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(engaged, &*value);
    // An optional that was empty gets a value-initialised content, zero for an integer.
    EXPECT_EQ(*value, 0);
    *value = 5;
    EXPECT_EQ(info.Emplace(&value), &*value);
    // Emplace on an optional that already has a value returns the address of that value and does
    // not reset it.
    EXPECT_EQ(*value, 5);
    EXPECT_EQ(info.GetValue(static_cast<const void*>(&value)), &*value);
    const int32_t seven = 7;
    info.SetValue(&seven, &value);
    EXPECT_EQ(value, 7);
    // A null source means no value and empties the optional.
    info.SetValue(nullptr, &value);
    EXPECT_FALSE(value.has_value());

    // An empty source empties the destination.
    std::optional<int32_t> empty;
    std::optional<int32_t> full = 3;
    info.Set(&empty, &full);
    EXPECT_FALSE(full.has_value());
    std::optional<int32_t> eleven = 11;
    info.Set(&eleven, &full);
    EXPECT_EQ(full, 11);

    // An empty optional is valid whatever its inner type's ranges.
    const AttributeList range = IntRangeList(0, 10);
    EXPECT_TRUE(info.IsValidInner(&empty, range));
    // The same range does apply as soon as there is a value: 11 lies above 10.
    EXPECT_FALSE(info.IsValidInner(&eleven, range));
}

// Variants.

using TextOrNumber = std::variant<int32_t, std::string>;

TEST(VariantTypeInfoTest, CopySwitchesToTheSourceAlternative) {
    const auto& info = InfoAs<TextOrNumber, VariantTypeInfo>();
    ASSERT_EQ(info._innerTypes.size(), 2u);
    EXPECT_EQ(info._innerTypes[1], &RIdidiveTypeTraits<std::string>::GetTypeInfo());
    EXPECT_FALSE(info.IsMemCopySafe());
    // The string alternative above rules out a copy as memory; two scalar alternatives allow it.
    EXPECT_TRUE((RIdidiveTypeTraits<std::variant<int32_t, float>>::GetTypeInfo().IsMemCopySafe()));

    TextOrNumber from = std::string("text");
    TextOrNumber to = 5;
    EXPECT_EQ(info.GetTypeIndex(&from), 1u);
    EXPECT_EQ(info.GetInnerObjectPtr(&from), &std::get<1>(from));
    EXPECT_EQ(info.GetInnerObject(&to), &std::get<0>(to));
    // The destination holds an integer at first, so Set has to switch it to the string alternative
    // before the text can be copied.
    info.Set(&from, &to);
    ASSERT_EQ(to.index(), 1u);
    EXPECT_EQ(std::get<1>(to), "text");

    // The active index changes nothing; another one default-constructs; one beyond is refused.
    EXPECT_TRUE(info.SetTypeIndex(&to, 1));
    EXPECT_EQ(std::get<1>(to), "text");
    EXPECT_FALSE(info.SetTypeIndex(&to, 2));
    EXPECT_EQ(to.index(), 1u);
    EXPECT_TRUE(info.SetTypeIndex(&to, 0));
    // Switching away and back does not bring an old number back: the 5 from above is gone and the
    // new integer is zero.
    EXPECT_EQ(to, TextOrNumber(0));

    const AttributeList range = IntRangeList(0, 10);
    TextOrNumber eleven = 11;
    EXPECT_FALSE(info.IsValidInner(&eleven, range));
    // The active alternative is a string, to which an integer range does not apply.
    EXPECT_TRUE(info.IsValidInner(&from, range));
}

TEST(VariantTypeInfoTest, VariantsWithoutAValueOrThatCannotSwitch) {
    using Fragile = std::variant<int32_t, reflection_test::Explosive>;
    const auto& info = InfoAs<Fragile, VariantTypeInfo>();
    Fragile broken;
    // Emplacing destroys the old value before the constructor runs. When that throws there is
    // nothing to go back to, and the variant is left valueless.
    EXPECT_THROW(broken.emplace<1>(true), std::runtime_error);
    ASSERT_TRUE(broken.valueless_by_exception());
    // No alternative can have this index, so the check that refuses indexes beyond the list also
    // catches a variant without a value.
    EXPECT_EQ(info.GetTypeIndex(&broken), UINT64_MAX);
    EXPECT_THROW(info.GetInnerObjectPtr(&broken), std::bad_variant_access);
    Fragile target = 1;
    EXPECT_EQ(RuntimeErrorText([&] { info.Set(&broken, &target); }), "Invalid type index");
    EXPECT_EQ(RuntimeErrorText([&] { info.IsValid(&broken); }), "Invalid type index");
    // A variant without a value can be given one.
    EXPECT_TRUE(info.SetTypeIndex(&broken, 0));
    EXPECT_EQ(broken.index(), 0u);

    using Stubborn = std::variant<int32_t, NoDefault>;
    const auto& stubborn = InfoAs<Stubborn, VariantTypeInfo>();
    // Built directly from a value, which needs no default constructor. Switching an existing
    // variant through its description does need one.
    Stubborn from = NoDefault(3);
    Stubborn to = 1;
    EXPECT_EQ(RuntimeErrorText([&] { stubborn.Set(&from, &to); }), "Failed to set variant type");
    ASSERT_EQ(to.index(), 0u);
    // The switch failed before the old alternative was given up, so the destination still holds
    // its number.
    EXPECT_EQ(std::get<0>(to), 1);
}

TEST(VariantTypeInfoTest, AlternativeCountIsChecked) {
    const char* kTooMany = "This variant has too many inner types. Binary serialization currently assumes the number "
                           "can fit in a single byte.";
    StdVariantTypeInfo<int32_t> variant;
    // The list of inner types is still empty here, and an empty list is refused first.
    EXPECT_EQ(RuntimeErrorText([&] { detail::InitVariantTypeInfo(variant, "std::variant", 8, 4, true); }),
              "The _innerType should be initialized before calling this function.");
    // One byte has 256 values, but the limit is 255 alternatives: 256 are already refused.
    variant._innerTypes.assign(256, GetPrimitiveInfo(CT_uint8));
    EXPECT_EQ(RuntimeErrorText([&] { detail::InitVariantTypeInfo(variant, "std::variant", 8, 4, true); }), kTooMany);
    // 255 alternatives pass the count; their names alone exceed the name limit.
    variant._innerTypes.pop_back();
    // 255 times "uint8" with 254 commas between them comes to 1275 + 254 = 1529 characters, even
    // without the name of the variant. The different message shows that the count itself was
    // accepted.
    EXPECT_EQ(RuntimeErrorText([&] { detail::InitVariantTypeInfo(variant, "std::variant", 8, 4, true); }),
              "Type name is too long");
    variant._innerTypes.assign(2, GetPrimitiveInfo(CT_uint8));
    detail::InitVariantTypeInfo(variant, "tarvo::Either", 2, 1, true);
    EXPECT_STREQ(variant._nameWithNamespace, "tarvo::Either<uint8,uint8>");
    // The short name drops the namespace and keeps the list of alternatives.
    EXPECT_STREQ(variant._name, "Either<uint8,uint8>");
    EXPECT_EQ(variant._coreType, CT_variant);
    EXPECT_TRUE(variant.IsMemCopySafe());
}

} // namespace

namespace {

using namespace RIdidive;

TEST(EngineArrayTypeInfoTest, DynamicArrays) {
    // A dynamic_cast to a reference throws std::bad_cast when the class differs, so the test
    // cannot go on with the wrong description.
    const auto& floats = dynamic_cast<const VectorTypeInfo<tarvo::DynamicArray<float>>&>(
        RIdidiveTypeTraits<tarvo::DynamicArray<float>>::GetTypeInfo());
    EXPECT_STREQ(floats._nameWithNamespace, "tarvo::DynamicArray<float>");
    EXPECT_STREQ(floats._name, "DynamicArray<float>");
    // The type id is computed from the full name. Renaming the type or changing how its name is
    // put together therefore changes the id.
    EXPECT_EQ(floats._typeId, ComputeTypeId("tarvo::DynamicArray<float>"));
    EXPECT_EQ(floats._sizeInBytes, 32u);
    EXPECT_EQ(floats._alignment, 8u);
    EXPECT_TRUE(floats.CanResize());
    EXPECT_FALSE(floats.IsMemCopySafe());
    const TypeInfo& ints = RIdidiveTypeTraits<tarvo::DynamicArray<int>>::GetTypeInfo();
    // The name uses int32 where the code says int, because both are the same type here and share
    // one description.
    EXPECT_STREQ(ints._nameWithNamespace, "tarvo::DynamicArray<int32>");
    EXPECT_STREQ(ints._name, "DynamicArray<int32>");

    // New elements are zero; copies take the source's length.
    auto* array = static_cast<tarvo::DynamicArray<float>*>(floats.New());
    EXPECT_TRUE(floats.SetNumElements(array, 3));
    ASSERT_EQ(array->size(), 3u);
    EXPECT_EQ((*array)[2], 0.0f);
    *static_cast<float*>(floats.GetElement(array, 1)) = 1.5f;
    tarvo::DynamicArray<float> copy;
    copy.push_back(9.0f);
    floats.Set(array, &copy);
    // The copy had one element and takes over all three; its 9 is overwritten.
    ASSERT_EQ(copy.size(), 3u);
    EXPECT_EQ(copy[1], 1.5f);
    EXPECT_EQ(floats.GetNumElements(&copy), 3u);
    auto* clone = static_cast<tarvo::DynamicArray<float>*>(floats.Clone(&copy));
    EXPECT_EQ(clone->size(), 3u);
    // Objects from Clone and New belong to the caller and are given back through the description
    // that made them.
    floats.Delete(clone);
    floats.Delete(array);

    const AttributeList range = {{AttributeTypeId<Attribute_FloatRange>(), KeepAlive(new Attribute_FloatRange(0, 1))}};
    // Holds 0, 1.5 and 0, so the middle element alone breaks the range from 0 to 1.
    EXPECT_FALSE(floats.IsValidInner(&copy, range));
    copy[1] = 0.5f;
    EXPECT_TRUE(floats.IsValidInner(&copy, range));
}

TEST(EngineArrayTypeInfoTest, FixedEngineArrays) {
    const auto& vector3 =
        dynamic_cast<const FixedArrayTypeInfo&>(RIdidiveTypeTraits<tarvo::NdArray<float, 3>>::GetTypeInfo());
    EXPECT_STREQ(vector3._nameWithNamespace, "tarvo::NdArray<float,3>");
    EXPECT_STREQ(vector3._name, "NdArray<float,3>");
    EXPECT_EQ(vector3._sizeInBytes, 12u);
    EXPECT_EQ(vector3._alignment, 4u);
    EXPECT_EQ(vector3._numElements, 3u);
    EXPECT_TRUE(vector3.IsMemCopySafe());
    auto* value = static_cast<tarvo::NdArray<float, 3>*>(vector3.New());
    // New gives a zeroed array, so its elements can be read before anything is assigned.
    EXPECT_EQ((*value)[0], 0.0f);
    EXPECT_EQ((*value)[2], 0.0f);
    tarvo::NdArray<float, 3> source{1.0f, 2.0f, 3.0f};
    vector3.Set(&source, value);
    EXPECT_EQ((*value)[2], 3.0f);
    vector3.Delete(value);

    const auto& block =
        dynamic_cast<const FixedArrayTypeInfo&>(RIdidiveTypeTraits<tarvo::NdArray<double, 6, 6>>::GetTypeInfo());
    EXPECT_STREQ(block._nameWithNamespace, "tarvo::NdArray<double,6,6>");
    // Several dimensions are described as one flat array, 6 * 6 = 36 doubles, and not as an array
    // of arrays.
    EXPECT_EQ(block._numElements, 36u);

    const TypeInfo& points = RIdidiveTypeTraits<tarvo::DynamicArray<tarvo::NdArray<float, 3>>>::GetTypeInfo();
    EXPECT_STREQ(points._nameWithNamespace, "tarvo::DynamicArray<tarvo::NdArray<float,3>>");
    // The namespace is dropped from the element type as well as from the outer name.
    EXPECT_STREQ(points._name, "DynamicArray<NdArray<float,3>>");
}

} // namespace
