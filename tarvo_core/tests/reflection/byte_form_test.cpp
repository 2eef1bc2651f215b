/*
 * Fixes the byte form of each kind of type by comparing written values with literal bytes, and
 * checks how readers treat damaged input. Expected forms are put together with Join and U64, since
 * counts are 64-bit numbers ahead of their elements. Structures that are safe to copy as memory
 * travel as their raw bytes, padding included, and have their bools and variant indexes checked on
 * reading; others travel field by field. The tests on bad input look at the result and also at
 * what the destination holds afterwards. OpaqueReader repeats some of them on a stream that cannot
 * tell how much it still holds.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "reflection/reflection_test_types.h"
#include "reflection/serialization_test_util.h"
#include "tarvo_core/reflection/reflection.h"

using namespace RIdidive;
using reflection_test::Bytes;
using reflection_test::CapturedStdout;
using reflection_test::MakeMatrix;
using reflection_test::MatrixType;
using reflection_test::ReadBytes;
using reflection_test::WriteBytes;

namespace byte_structs {

// The same two fields, once copyable as memory and once not.
struct RawPair {
    // Sits at offset 0 with three padding bytes behind it, so the raw form is 8 bytes long where
    // FieldPair's form has 5.
    uint8_t small = 0;
    uint32_t large = 0;
};
struct FieldPair {
    FieldPair() = default;
    // A copy constructor written by hand makes the type not trivially copyable, even though it
    // copies the same members. That alone moves FieldPair from the raw form to the form written
    // field by field.
    FieldPair(const FieldPair& other) : small(other.small), large(other.large) {}
    FieldPair& operator=(const FieldPair&) = default;
    uint8_t small = 0;
    uint32_t large = 0;
};

struct RawFlags {
    bool on = false;
    int32_t count = 0;
};

struct RawChoice {
    // Both alternatives are trivially copyable, so the variant can be copied as memory. Its index
    // then comes straight from the input and has to be checked.
    std::variant<int32_t, float> value;
};

// Bools nested in structures and arrays of a raw copy, and a raw copy that also holds a variant.
struct RawNested {
    int32_t first = 0;
    std::array<RawFlags, 2> flags{};
    bool last = false;
};

struct RawMixed {
    RawFlags flags;
    RawChoice choice;
};

struct Empty {};

struct Tree {
    int32_t value = 0;
    // A vector may be declared with the still incomplete Tree as its element, which gives a type
    // whose nesting is set by the data alone.
    std::vector<Tree> children;
};

// Every field is left out of the forms: its byte form is empty.
struct Unsaved {
    // Both defaults are distinctive, so a value that was read can be told from one that was merely
    // zeroed.
    int32_t count = 7;
    std::string note = "kept";
    bool operator==(const Unsaved&) const = default;
};

} // namespace byte_structs

SR_DeclareTypeInfo(, byte_structs::RawPair)
SR_DeclareTypeInfo(, byte_structs::FieldPair)
SR_DeclareTypeInfo(, byte_structs::RawFlags)
SR_DeclareTypeInfo(, byte_structs::RawChoice)
SR_DeclareTypeInfo(, byte_structs::RawNested)
SR_DeclareTypeInfo(, byte_structs::RawMixed)
SR_DeclareTypeInfo(, byte_structs::Empty)
SR_DeclareTypeInfo(, byte_structs::Tree)
SR_DeclareTypeInfo(, byte_structs::Unsaved)

SR_BeginStruct(byte_structs::RawPair)
    SR_Field(small)
    SR_Field(large)
SR_EndStruct()

SR_BeginStruct(byte_structs::FieldPair)
    SR_Field(small)
    SR_Field(large)
SR_EndStruct()

SR_BeginStruct(byte_structs::RawFlags)
    SR_Field(on)
    SR_Field(count)
SR_EndStruct()

SR_BeginStruct(byte_structs::RawChoice)
    SR_Field(value)
SR_EndStruct()

SR_BeginStruct(byte_structs::RawNested)
    SR_Field(first)
    SR_Field(flags)
    SR_Field(last)
SR_EndStruct()

SR_BeginStruct(byte_structs::RawMixed)
    SR_Field(flags)
    SR_Field(choice)
SR_EndStruct()

SR_BeginStruct(byte_structs::Empty)
SR_EndStruct()

SR_BeginStruct(byte_structs::Tree)
    SR_Field(value)
    SR_Field(children)
SR_EndStruct()

SR_BeginStruct(byte_structs::Unsaved)
    SR_Field(count)
    SR_Attribute(RIdidive::Attribute_DoNotSerialize())
    SR_Field(note)
    SR_Attribute(RIdidive::Attribute_DoNotSerialize())
SR_EndStruct()

namespace {

using namespace byte_structs;
using ByteVector = std::vector<unsigned char>;

// Copies the number in the machine's own byte order. On a little-endian machine U64(3) is 03
// followed by seven zero bytes.
ByteVector U64(uint64_t value) {
    ByteVector bytes(8);
    std::memcpy(bytes.data(), &value, 8);
    return bytes;
}

// Each braced part becomes its own ByteVector, and braces list elements: {0, 0} is two zero bytes,
// not a length and a fill value.
ByteVector Join(std::initializer_list<ByteVector> parts) {
    ByteVector bytes;
    for (const ByteVector& part : parts) {
        bytes.insert(bytes.end(), part.begin(), part.end());
    }
    return bytes;
}

// A reader that cannot tell how many bytes it still holds, as streams of other subsystems may be.
class OpaqueReader final : public StreamReader {
public:
    explicit OpaqueReader(const ByteVector& bytes) : _inner(Span<const unsigned char>(bytes.data(), bytes.size())) {}
    bool Read(void* data, size_t size) override { return _inner.Read(data, size); }

private:
    SpanStreamReader _inner;
};

TEST(ByteFormTest, ScalarsStringsOptionalsAndVariants) {
    EXPECT_EQ(WriteBytes(int32_t{-2}), (ByteVector{0xfe, 0xff, 0xff, 0xff}));
    // 258 is 0x0102, so the low byte 02 comes first.
    EXPECT_EQ(WriteBytes(uint16_t{258}), (ByteVector{0x02, 0x01}));
    EXPECT_EQ(WriteBytes(std::string("abc")), Join({U64(3), {'a', 'b', 'c'}}));
    EXPECT_EQ(WriteBytes(std::string()), U64(0));
    EXPECT_EQ(WriteBytes(std::optional<int32_t>()), (ByteVector{0x00}));
    EXPECT_EQ(WriteBytes(std::optional<int32_t>(5)), (ByteVector{0x01, 0x05, 0x00, 0x00, 0x00}));
    using V = std::variant<int32_t, std::string>;
    // A variant is one byte for the index of the alternative, then that alternative's own form:
    // here 01, the length 1 in eight bytes, and the character.
    EXPECT_EQ(WriteBytes(V(std::string("x"))), Join({{0x01}, U64(1), {'x'}}));

    V variant = 3;
    // The variant has the alternatives 0 and 1, so index 2 is the first impossible one. The reader
    // reports it on standard output and returns false.
    std::string output = CapturedStdout([&] { EXPECT_FALSE(ReadBytes(ByteVector{0x02, 0, 0, 0, 0}, variant)); });
    EXPECT_EQ(output, "[Zedeve Zeziduziri] Failed to deserialize variant. Invalid type index.\n");
    EXPECT_TRUE(ReadBytes(Join({{0x01}, U64(2), {'h', 'i'}}), variant));
    EXPECT_EQ(std::get<std::string>(variant), "hi");
}

TEST(ByteFormTest, MemcopySafeStructuresAreTheirRawBytes) {
    ASSERT_TRUE(RIdidiveTypeTraits<RawPair>::GetTypeInfo().IsMemCopySafe());
    ASSERT_FALSE(RIdidiveTypeTraits<FieldPair>::GetTypeInfo().IsMemCopySafe());
    RawPair raw;
    // Fills the padding too. Assigning the members afterwards leaves those three bytes at 0xee,
    // which makes them visible in the written form.
    std::memset(&raw, 0xee, sizeof(raw));
    raw.small = 1;
    raw.large = 2;
    EXPECT_EQ(WriteBytes(raw), (ByteVector{0x01, 0xee, 0xee, 0xee, 0x02, 0x00, 0x00, 0x00}));
    FieldPair fields;
    fields.small = 1;
    fields.large = 2;
    EXPECT_EQ(WriteBytes(fields), (ByteVector{0x01, 0x02, 0x00, 0x00, 0x00}));
}

TEST(ByteFormTest, BoolBytesAreNormalisedAlsoInsideRawCopies) {
    bool flag = false;
    EXPECT_TRUE(ReadBytes(ByteVector{0x05}, flag));
    EXPECT_EQ(WriteBytes(flag), ByteVector{0x01});

    RawFlags flags;
    // The first four bytes are `on` and its padding, the last four are `count`. The bool byte 07
    // has to become 01, while the count next to it keeps its value 3.
    EXPECT_TRUE(ReadBytes(ByteVector{0x07, 0, 0, 0, 0x03, 0, 0, 0}, flags));
    EXPECT_EQ(WriteBytes(flags)[0], 0x01);
    EXPECT_EQ(flags.count, 3);

    // The bit vector reads 1 as true and anything else as false.
    std::vector<bool> bits;
    EXPECT_EQ(WriteBytes(std::vector<bool>{true, false}), Join({U64(2), {0x01, 0x00}}));
    // The middle byte 02 is read as false here, whereas a plain bool turns any nonzero byte into
    // true.
    EXPECT_TRUE(ReadBytes(Join({U64(3), {0x01, 0x02, 0x01}}), bits));
    EXPECT_EQ(bits, (std::vector<bool>{true, false, true}));
}

TEST(ByteFormTest, NestedBoolBytesAreNormalisedInValuesAndInArraysOfThem) {
    const auto& nested = static_cast<const StructTypeInfo&>(RIdidiveTypeTraits<RawNested>::GetTypeInfo());
    ASSERT_TRUE(nested.IsMemCopySafe());
    // Set when bools are all that a raw copy has to check. RawMixed, which also holds a variant,
    // has it cleared.
    EXPECT_TRUE(nested._rawChecksAreBools);
    // With `first` in bytes 0 to 3 and two RawFlags of 8 bytes each behind it, the bools lie at 4,
    // 12 and 20.
    const size_t bools[] = {offsetof(RawNested, flags) + offsetof(RawFlags, on),
                            offsetof(RawNested, flags) + sizeof(RawFlags) + offsetof(RawFlags, on),
                            offsetof(RawNested, last)};
    RawNested value;
    value.first = 11;
    // A value beside the bools, used to show that correcting a bool byte leaves its neighbours
    // alone.
    value.flags[1].count = 4;
    ByteVector one = WriteBytes(value);
    // The offsets above index into this form, which is valid only while the form is the
    // structure's raw memory.
    ASSERT_EQ(one.size(), sizeof(RawNested));
    for (const size_t at : bools) {
        one[at] = 0x06;
    }
    // The same bytes alone and as each element of a resizable array.
    ByteVector three = U64(3);
    for (int i = 0; i < 3; ++i) {
        three.insert(three.end(), one.begin(), one.end());
    }
    RawNested read;
    ASSERT_TRUE(ReadBytes(one, read));
    std::vector<RawNested> many;
    ASSERT_TRUE(ReadBytes(three, many));
    ASSERT_EQ(many.size(), 3u);
    // Puts the value that was read alone in front of the three from the array, so one loop checks
    // both ways of reading.
    many.insert(many.begin(), read);
    for (const RawNested& v : many) {
        EXPECT_EQ(v.first, 11);
        EXPECT_EQ(v.flags[1].count, 4);
        const ByteVector back = WriteBytes(v);
        for (const size_t at : bools) {
            EXPECT_EQ(back[at], 0x01) << "bool byte at " << at;
        }
    }
}

TEST(ByteFormTest, RawCopiesHoldingAVariantBesideBoolsAreStillChecked) {
    EXPECT_FALSE(static_cast<const StructTypeInfo&>(RIdidiveTypeTraits<RawMixed>::GetTypeInfo())._rawChecksAreBools);
    RawMixed mixed;
    mixed.choice.value = 2.5f;
    const ByteVector good = WriteBytes(mixed);
    ASSERT_EQ(good.size(), sizeof(RawMixed));
    ByteVector bad = good;
    // Only the bool is damaged at first. The read succeeds and corrects it, which shows that a bad
    // bool is never a reason to refuse.
    bad[offsetof(RawMixed, flags) + offsetof(RawFlags, on)] = 0x03;
    ASSERT_TRUE(ReadBytes(bad, mixed));
    EXPECT_EQ(WriteBytes(mixed)[offsetof(RawMixed, flags) + offsetof(RawFlags, on)], 0x01);
    // The choice starts at offset 8 and its index byte follows four bytes of storage, at offset
    // 12. There are two alternatives, so 9 names none.
    bad[offsetof(RawMixed, choice) + sizeof(float)] = 9;
    // Makes the integer alternative active, so a copy made before the index was checked would
    // replace the 7.
    mixed.choice.value = 7;
    EXPECT_FALSE(ReadBytes(bad, mixed));
    EXPECT_EQ(std::get<int32_t>(mixed.choice.value), 7);
}

TEST(ByteFormTest, RawCopiesWithAnImpossibleVariantIndexAreRefused) {
    RawChoice choice;
    choice.value = 2.5f;
    const ByteVector good = WriteBytes(choice);
    ASSERT_EQ(good.size(), sizeof(RawChoice));
    ByteVector bad = good;
    // The index byte lies behind the storage of the alternatives.
    bad[sizeof(float)] = 9;
    choice.value = 7;
    // The whole value is refused before the destination changes. A raw copy with index 9 would
    // leave a variant whose active alternative does not exist.
    EXPECT_FALSE(ReadBytes(bad, choice));
    EXPECT_EQ(std::get<int32_t>(choice.value), 7);
    EXPECT_TRUE(ReadBytes(good, choice));
    EXPECT_EQ(std::get<float>(choice.value), 2.5f);
}

TEST(ByteFormTest, SpanStreamsFailWithoutMovingOrChanging) {
    // One byte fewer than an int32_t needs.
    const ByteVector three = {1, 2, 3};
    SpanStreamReader reader(Span<const unsigned char>(three.data(), three.size()));
    int32_t value = 42;
    EXPECT_FALSE(RIdidiveTypeTraits<int32_t>::GetTypeInfo().DeserializeFromBytes(reader, &value));
    EXPECT_EQ(value, 42);
    EXPECT_EQ(reader.GetNumBytesRead(), 0u);
    EXPECT_TRUE(reader.HasUnreadBytes());

    // The complete map would take 8 + 2 * (4 + 4) = 24 bytes, so the stream fills up halfway. What
    // was written before the failure stays in the buffer and is counted.
    unsigned char buffer[12];
    SpanStreamWriter writer(Span<unsigned char>(buffer, sizeof(buffer)));
    const std::map<int32_t, int32_t> map = {{1, 2}, {3, 4}};
    using IntMap = std::map<int32_t, int32_t>;
    EXPECT_FALSE(RIdidiveTypeTraits<IntMap>::GetTypeInfo().SerializeToBytes(&map, writer));
    // The count and the first key fit; the first value does not.
    EXPECT_EQ(writer.GetNumBytesWritten(), 12u);
}

TEST(ByteFormTest, MapsKeepTheEntriesReadBeforeAFailure) {
    const std::map<int32_t, std::string> map = {{1, "one"}, {2, "two"}};
    ByteVector bytes = WriteBytes(map);
    // Shortens the text of the second entry by one character: its key and length still arrive, its
    // value does not.
    bytes.pop_back();
    std::map<int32_t, std::string> back = {{9, "nine"}};
    EXPECT_FALSE(ReadBytes(bytes, back));
    // The old entry 9 is gone because reading replaces the content of the map. Entry 1 was
    // complete and stays; entry 2 is not inserted, because its value failed.
    EXPECT_EQ(back, (std::map<int32_t, std::string>{{1, "one"}}));

    // Every entry starts from default values.
    std::map<int32_t, std::vector<int32_t>> lists;
    // Two entries: key 1 with the list {7}, then key 2 with a list of count 0. The 7 must not
    // carry over into the second list.
    EXPECT_TRUE(ReadBytes(Join({U64(2), {1, 0, 0, 0}, U64(1), {7, 0, 0, 0}, {2, 0, 0, 0}, U64(0)}), lists));
    EXPECT_EQ(lists[2].size(), 0u);
}

TEST(ByteFormTest, CountsBeyondTheRemainingBytesAreRefusedBeforeAllocating) {
    // A count of 2^62 times four bytes per int32_t is 2^64, which wraps to 0 in 64 bits. A check
    // that multiplied without care for overflow would let it pass, so the count has to be compared
    // with the bytes left in a way that cannot wrap.
    const ByteVector absurd = Join({U64(uint64_t(1) << 62), {1, 2, 3, 4}});
    std::string text = "kept";
    EXPECT_FALSE(ReadBytes(absurd, text));
    EXPECT_EQ(text, "kept");
    std::vector<int32_t> numbers = {5};
    EXPECT_FALSE(ReadBytes(absurd, numbers));
    EXPECT_EQ(numbers, std::vector<int32_t>{5});
    std::map<std::string, int32_t> map;
    EXPECT_FALSE(ReadBytes(absurd, map));
    std::vector<bool> bits;
    EXPECT_FALSE(ReadBytes(absurd, bits));
    // An empty structure copied as memory takes its one byte: the count is bounded by the bytes.
    std::vector<Empty> empties;
    // Five elements need five bytes and two are there; the next read asks for two and succeeds.
    EXPECT_FALSE(ReadBytes(Join({U64(5), {0, 0}}), empties));
    EXPECT_TRUE(ReadBytes(Join({U64(2), {0, 0}}), empties));
    EXPECT_EQ(empties.size(), 2u);
    // One byte short of the count's need.
    EXPECT_FALSE(ReadBytes(Join({U64(2), {1, 0, 0, 0, 2, 0, 0}}), numbers));

    // A dimension given as 0 is dynamic and has its count stored in the form. A fixed one, here
    // the single column, is not stored.
    const auto& column = MatrixType(false, 0, 1, "test::Column");
    reflection_test::FloatMatrix matrix = MakeMatrix(0, 1, {});
    SpanStreamReader reader(Span<const unsigned char>(absurd.data(), absurd.size()));
    EXPECT_FALSE(column.DeserializeFromBytes(reader, &matrix));
    EXPECT_EQ(matrix.rows, 0u);
}

TEST(ByteFormTest, ValuesWhoseFormIsEmptyRoundTripAndTheirCountIsBoundedByMemory) {
    // None of these contents is written, so reading gives back the defaults and not 1 and "x".
    const std::vector<Unsaved> three(3, Unsaved{1, "x"});
    const ByteVector bytes = WriteBytes(three);
    EXPECT_EQ(bytes, U64(3)) << "the count alone";
    std::vector<Unsaved> back;
    ASSERT_TRUE(ReadBytes(bytes, back));
    EXPECT_EQ(back, std::vector<Unsaved>(3)) << "three values, each left at its defaults";
    // The form is three counts, 2, 0 and 2, which take 24 bytes. The values are left at their
    // defaults so that the result can equal the source.
    const std::vector<std::vector<Unsaved>> nested = {{}, {Unsaved{}, Unsaved{}}};
    std::vector<std::vector<Unsaved>> nestedBack;
    ASSERT_TRUE(ReadBytes(WriteBytes(nested), nestedBack));
    EXPECT_EQ(nestedBack, nested);
    std::map<int32_t, Unsaved> map = {{4, Unsaved{}}, {9, Unsaved{}}};
    std::map<int32_t, Unsaved> mapBack;
    ASSERT_TRUE(ReadBytes(WriteBytes(map), mapBack));
    EXPECT_EQ(mapBack, map);

    // Nothing in the stream bounds such a count; the memory its values would take does, before
    // anything is allocated, whether or not the stream can tell what it holds.
    const ByteVector absurd = U64(uint64_t(1) << 40);
    // Starts with one element, so a resize made before the refusal would show in the size.
    std::vector<Unsaved> untouched(1);
    EXPECT_FALSE(ReadBytes(absurd, untouched));
    EXPECT_EQ(untouched.size(), 1u);
    OpaqueReader opaque(absurd);
    EXPECT_FALSE(RIdidiveTypeTraits<std::vector<Unsaved>>::GetTypeInfo().DeserializeFromBytes(opaque, &untouched));
    EXPECT_EQ(untouched.size(), 1u);
}

TEST(ByteFormTest, StreamsOfUnknownSizeGrowStorageOnlyWithTheBytesThatArrive) {
    const ByteVector absurd = Join({U64(uint64_t(1) << 40), {1, 2, 3, 4}});
    std::vector<int32_t> numbers;
    OpaqueReader forged(absurd);
    EXPECT_FALSE(RIdidiveTypeTraits<std::vector<int32_t>>::GetTypeInfo().DeserializeFromBytes(forged, &numbers));
    // The count asks for 2^40 elements while four bytes follow. The bound leaves room for storage
    // to grow in steps, but holds it below 1048576 elements, or 4 MiB.
    EXPECT_LT(numbers.size(), size_t(1) << 20);
    std::string text;
    OpaqueReader forgedText(absurd);
    EXPECT_FALSE(RIdidiveTypeTraits<std::string>::GetTypeInfo().DeserializeFromBytes(forgedText, &text));

    // Takes 1200000 bytes behind the count. This shows that the guard against forged counts does
    // not refuse a long array whose bytes do arrive.
    std::vector<int32_t> large(300000);
    for (size_t i = 0; i < large.size(); ++i) {
        // Every element has a different value, so a piece stored at the wrong position would be
        // noticed. The largest, 299999 * 7, fits in an int32_t.
        large[i] = static_cast<int32_t>(i * 7);
    }
    const ByteVector bytes = WriteBytes(large);
    OpaqueReader honest(bytes);
    std::vector<int32_t> back;
    EXPECT_TRUE(RIdidiveTypeTraits<std::vector<int32_t>>::GetTypeInfo().DeserializeFromBytes(honest, &back));
    EXPECT_EQ(back, large);
}

TEST(ByteFormTest, NestingIsBounded) {
    // Each level: value, then a count of one child.
    ByteVector deep;
    // Gives 5000 levels of 12 bytes each. A count of one child looks harmless next to the bytes
    // that remain, so checking counts does not limit the depth; the reader calls itself for each
    // level and needs a limit on that as well.
    for (int32_t level = 0; level < 5000; ++level) {
        const ByteVector part = Join({{1, 0, 0, 0}, U64(1)});
        deep.insert(deep.end(), part.begin(), part.end());
    }
    Tree tree;
    EXPECT_FALSE(ReadBytes(deep, tree));

    Tree shallow;
    // Ordinary nesting has to stay well within the limit: the value 6 lies two levels below the
    // root.
    shallow.children.resize(2);
    shallow.children[1].children.resize(1);
    shallow.children[1].children[0].value = 6;
    Tree back;
    EXPECT_TRUE(ReadBytes(WriteBytes(shallow), back));
    EXPECT_EQ(back.children[1].children[0].value, 6);
}

TEST(ByteFormTest, StringsChangeOnlyWhenEveryCharacterArrived) {
    const ByteVector cut = Join({U64(5), {'a', 'b'}});
    std::string text = "old";
    EXPECT_FALSE(ReadBytes(cut, text));
    EXPECT_EQ(text, "old");
    std::string copy;
    SpanStreamReader reader(Span<const unsigned char>(cut.data(), cut.size()));
    // The string overload of serde::bytes::Deserialize is called directly as well, without going
    // through a type description.
    EXPECT_FALSE(serde::bytes::Deserialize(reader, copy));
}

TEST(ByteFormTest, Matrices) {
    const auto& rowMajor = MatrixType(true, 0, 0, "test::RowMajor");
    const reflection_test::FloatMatrix matrix = MakeMatrix(2, 3, {1, 2, 3, 4, 5, 6});
    VecStreamWriter writer;
    ASSERT_TRUE(rowMajor.SerializeToBytes(&matrix, writer));
    // Both dimensions are dynamic, so both counts are stored: 16 bytes, followed by six floats in
    // 24 bytes.
    ByteVector expected = Join({U64(2), U64(3)});
    for (const float value : matrix.storage) {
        const auto* raw = reinterpret_cast<const unsigned char*>(&value);
        expected.insert(expected.end(), raw, raw + 4);
    }
    EXPECT_EQ(Bytes(writer.GetBytes()), expected);

    // A strided matrix writes its lines without the gaps.
    const reflection_test::FloatMatrix strided = MakeMatrix(2, 3, {1, 2, 3, -1, 4, 5, 6, -1}, 4);
    VecStreamWriter stridedWriter;
    ASSERT_TRUE(rowMajor.SerializeToBytes(&strided, stridedWriter));
    EXPECT_EQ(Bytes(stridedWriter.GetBytes()), expected);

    reflection_test::FloatMatrix back;
    SpanStreamReader reader(Span<const unsigned char>(expected.data(), expected.size()));
    EXPECT_TRUE(rowMajor.DeserializeFromBytes(reader, &back));
    EXPECT_EQ(back.storage, matrix.storage);

    // A column with a dynamic row count: the count, then the rows.
    const auto& column = MatrixType(false, 0, 1, "test::Column");
    const reflection_test::FloatMatrix three = MakeMatrix(3, 1, {1, 2, 3});
    VecStreamWriter columnWriter;
    ASSERT_TRUE(column.SerializeToBytes(&three, columnWriter));
    // Only the row count is stored, in 8 bytes, followed by three floats.
    EXPECT_EQ(columnWriter.GetNumBytesWritten(), 8u + 12u);

    // Even an empty matrix fails to write its counts into a full stream.
    unsigned char none[1];
    SpanStreamWriter full(Span<unsigned char>(none, 0));
    const reflection_test::FloatMatrix empty;
    EXPECT_FALSE(rowMajor.SerializeToBytes(&empty, full));

    // A matrix that cannot take the stored dimensions says so and stays as it was.
    const auto& threeColumns = MatrixType(true, 0, 3, "test::ThreeColumns");
    reflection_test::FloatMatrix target = MakeMatrix(3, 3, std::vector<float>(9, 1.0f));
    // Has the matrix refuse any change of its dimensions, so the stored two rows cannot replace
    // its three.
    target.resizable = false;
    // Two rows of three floats are 24 bytes, so the stream itself is complete and the dimensions
    // alone cause the failure. The parentheses matter: this is 24 zero bytes, not the two elements
    // 24 and 0.
    const ByteVector twoRows = Join({U64(2), ByteVector(24, 0)});
    const std::string output = CapturedStdout([&] {
        SpanStreamReader twoReader(Span<const unsigned char>(twoRows.data(), twoRows.size()));
        EXPECT_FALSE(threeColumns.DeserializeFromBytes(twoReader, &target));
    });
    EXPECT_EQ(output, "[Zedeve Zeziduziri] Incompatible matrix dimensions. Expected (3 x 3) but got (2 x 3).\n");
    EXPECT_EQ(target.storage, std::vector<float>(9, 1.0f));
}

TEST(ByteFormTest, FailuresRaisedInsideNeverLeaveToBytesOrFromBytes) {
    const auto& rowMajor = MatrixType(true, 0, 0, "test::RowMajor");
    // A distance of 1 between rows of 3 columns is impossible, and asking for the layout raises an
    // error.
    const reflection_test::FloatMatrix broken = MakeMatrix(2, 3, std::vector<float>(6), 1);
    VecStreamWriter writer;
    // ToBytes catches that error, prints its text and returns false, so callers have a single way
    // to see a failure.
    std::string output = CapturedStdout([&] { EXPECT_FALSE(detail::ToBytes(&broken, rowMajor, writer)); });
    EXPECT_NE(output.find("Invalid leading dimension"), std::string::npos);

    // Describes a well-formed matrix of one element. The failure comes from the target, whose
    // layout is as impossible as that of `broken`.
    const ByteVector bytes = Join({U64(1), U64(1), {0, 0, 0, 0}});
    reflection_test::FloatMatrix target = broken;
    SpanStreamReader reader(Span<const unsigned char>(bytes.data(), bytes.size()));
    output = CapturedStdout([&] { EXPECT_FALSE(detail::FromBytes(reader, &target, rowMajor)); });
    EXPECT_NE(output.find("Failure while deserializing type 'test::RowMajor' from bytes"), std::string::npos);
}

TEST(ByteFormTest, DynamicJsonValuesTravelAsTheirText) {
    picojson::value value;
    // An empty result means that the text was parsed without an error.
    ASSERT_EQ(detail::ParseJsonText(R"({"a":[1,"x/y"]})", value), "");
    const ByteVector bytes = WriteBytes(value);
    // The text has 15 characters and travels as a string with its count. The slash is stored as it
    // is, without a backslash.
    EXPECT_EQ(bytes,
              Join({U64(15), ByteVector{'{', '"', 'a', '"', ':', '[', '1', ',', '"', 'x', '/', 'y', '"', ']', '}'}}));
    picojson::value back;
    EXPECT_TRUE(ReadBytes(bytes, back));
    EXPECT_EQ(detail::WriteJsonText(back, false), R"({"a":[1,"x/y"]})");
    // The string arrives complete with both its characters; it is the parsing of its text that
    // fails.
    const std::string output = CapturedStdout([&] { EXPECT_FALSE(ReadBytes(Join({U64(2), {'[', '1'}}), back)); });
    EXPECT_NE(output.find("Attempting to parse malformed JSON.\n  error: "), std::string::npos);
}

} // namespace

TEST(ByteFormTest, ArraysOfRawArraysReadBackWhatWasWritten) {
    // The inner arrays are written back to back without counts; the reader's size check must
    // expect only their bytes.
    tarvo::NdArray<tarvo::NdArray<float, 4>, 3> rows{};
    rows[1][2] = 5.0f;
    rows[2][3] = -1.0f;
    const std::vector<unsigned char> bytes = WriteBytes(rows);
    // The outer count takes 8 bytes and the 12 floats take 48, 56 in all. A size check that
    // expected a count for each inner array as well would ask for 8 + 3 * (8 + 16) = 80 bytes and
    // refuse this form.
    EXPECT_EQ(bytes.size(), sizeof(uint64_t) + sizeof(rows));
    tarvo::NdArray<tarvo::NdArray<float, 4>, 3> read{};
    ASSERT_TRUE(ReadBytes(bytes, read));
    EXPECT_EQ(read[1][2], 5.0f);
    EXPECT_EQ(read[2][3], -1.0f);
    // One byte short is still refused.
    EXPECT_FALSE(ReadBytes(std::vector<unsigned char>(bytes.begin(), bytes.end() - 1), read));
}
