/*
 * Checks that a ByteFormPlan made from a type's description reads byte forms with the same result
 * as the general reader, detail::FromBytes. Structures described with the SR_ macros are written
 * with WriteBytes and read back along both paths, each giving a ReadOutcome. Two outcomes are
 * compared through the bytes of the value read, so the structures need no equality operator.
 * Further tests cover fields left out of the form, types for which Make returns null, and a stream
 * that cannot tell its size.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "reflection/reflection_test_types.h"
#include "reflection/serialization_test_util.h"
#include "tarvo_core/reflection/byte_form_plan.h"
#include "tarvo_core/reflection/reflection.h"
#include "tarvo_core/utils/dynamic_array.h"

using namespace RIdidive;
using reflection_test::WriteBytes;

namespace plan_structs {

struct Flags {
    // Three padding bytes follow, because `count` needs an address divisible by four: 5 bytes of
    // fields take 8 bytes of memory.
    bool on = false;
    int32_t count = 0;
};

struct Inner {
    float x = 0.0f;
    std::vector<int32_t> ids;
    bool valid = false;
};

// Every kind a plan unfolds or hands to the kind's own reader, beside a field left out.
struct Record {
    double first = 0.0;
    reflection_test::Phase phase = reflection_test::Phase::Current;
    std::string name;
    std::array<float, 3> fixed{};
    std::vector<Flags> flags;
    tarvo::DynamicArray<Inner> inners;
    std::pair<int32_t, std::vector<float>> pair;
    std::vector<reflection_test::Point> points;
    std::vector<bool> bits;
    // Marked DoNotSerialize in the description below, where an attribute applies to the field
    // named just before it. In the byte form `on` therefore comes directly after `bits`.
    int32_t unsaved = 5;
    bool on = false;
    uint16_t last = 0;
};

struct WithOptional {
    std::optional<int32_t> value;
};

struct WithMap {
    std::map<int32_t, float> values;
};

struct WithVariant {
    // A plain field ahead of the variant: one field that the plan cannot take is enough for the
    // whole structure to get no plan.
    float before = 0.0f;
    std::variant<int32_t, std::string> value;
};

struct Node {
    int32_t value = 0;
    std::vector<Node> children;
};

} // namespace plan_structs

SR_DeclareTypeInfo(, plan_structs::Flags)
SR_DeclareTypeInfo(, plan_structs::Inner)
SR_DeclareTypeInfo(, plan_structs::Record)
SR_DeclareTypeInfo(, plan_structs::WithOptional)
SR_DeclareTypeInfo(, plan_structs::WithMap)
SR_DeclareTypeInfo(, plan_structs::WithVariant)
SR_DeclareTypeInfo(, plan_structs::Node)

SR_BeginStruct(plan_structs::Flags)
    SR_Field(on)
    SR_Field(count)
SR_EndStruct()

SR_BeginStruct(plan_structs::Inner)
    SR_Field(x)
    SR_Field(ids)
    SR_Field(valid)
SR_EndStruct()

SR_BeginStruct(plan_structs::Record)
    SR_Field(first)
    SR_Field(phase)
    SR_Field(name)
    SR_Field(fixed)
    SR_Field(flags)
    SR_Field(inners)
    SR_Field(pair)
    SR_Field(points)
    SR_Field(bits)
    SR_Field(unsaved)
    SR_Attribute(RIdidive::Attribute_DoNotSerialize())
    SR_Field(on)
    SR_Field(last)
SR_EndStruct()

SR_BeginStruct(plan_structs::WithOptional)
    SR_Field(value)
SR_EndStruct()

SR_BeginStruct(plan_structs::WithMap)
    SR_Field(values)
SR_EndStruct()

SR_BeginStruct(plan_structs::WithVariant)
    SR_Field(before)
    SR_Field(value)
SR_EndStruct()

SR_BeginStruct(plan_structs::Node)
    SR_Field(value)
    SR_Field(children)
SR_EndStruct()

namespace {

using namespace plan_structs;
using ByteVector = std::vector<unsigned char>;

// The result of one read. `value` stays empty after a failure, so a half-filled object is never
// compared.
struct ReadOutcome {
    bool ok = false;
    size_t consumed = 0;
    // The value read, written back (the comparison of two values of any reflected type).
    ByteVector value;
};

template <typename T> ReadOutcome ReadGeneral(const ByteVector& bytes) {
    SpanStreamReader reader(Span<const unsigned char>(bytes.data(), bytes.size()));
    // Starts from the defaults, as in ReadPlanned, so a field that the form does not set is equal
    // on both sides.
    T value{};
    ReadOutcome outcome;
    outcome.ok = detail::FromBytes(reader, &value, RIdidiveTypeTraits<T>::GetTypeInfo());
    outcome.consumed = reader.GetNumBytesRead();
    if (outcome.ok) {
        outcome.value = WriteBytes(value);
    }
    return outcome;
}

template <typename T> ReadOutcome ReadPlanned(const ByteFormPlan& plan, const ByteVector& bytes) {
    SpanStreamReader reader(Span<const unsigned char>(bytes.data(), bytes.size()));
    T value{};
    ReadOutcome outcome;
    // The plan gets a bare address and cannot check it: T must be the type whose description the
    // plan was made from.
    outcome.ok = plan.Read(reader, &value);
    outcome.consumed = reader.GetNumBytesRead();
    if (outcome.ok) {
        outcome.value = WriteBytes(value);
    }
    return outcome;
}

// When both reads fail, the bytes consumed and the partly read values are left uncompared. The two
// readers have to agree on refusing a form, not on where they stop.
void ExpectSameOutcome(const ReadOutcome& planned, const ReadOutcome& general, const char* what, size_t at) {
    EXPECT_EQ(planned.ok, general.ok) << what << " at byte " << at;
    if (planned.ok && general.ok) {
        EXPECT_EQ(planned.consumed, general.consumed) << what << " at byte " << at;
        EXPECT_EQ(planned.value, general.value) << what << " at byte " << at;
    }
}

// The plan reads the value's form, every shorter form and every form with one byte changed as the
// general reader does.
template <typename T> void ExpectPlanReadsAsTheGeneralReader(const T& value) {
    const std::unique_ptr<ByteFormPlan> plan = ByteFormPlan::Make(RIdidiveTypeTraits<T>::GetTypeInfo());
    // A failed ASSERT leaves this helper but not the test that called it. It has to come before
    // the plan is dereferenced.
    ASSERT_NE(plan, nullptr);
    const ByteVector bytes = WriteBytes(value);
    const ReadOutcome whole = ReadPlanned<T>(*plan, bytes);
    ASSERT_TRUE(whole.ok);
    EXPECT_EQ(whole.consumed, bytes.size());
    // Compares with the writer's own bytes, so the plan is held to the written form and not just
    // to the general reader.
    EXPECT_EQ(whole.value, bytes);
    // A form of n bytes gives n pairs of reads here and 3n in the loop after it, so 8 bytes give 8
    // + 24 pairs. Each read may walk the whole form, so time grows with the square of its size:
    // keep the sample values small.
    for (size_t length = 0; length < bytes.size(); ++length) {
        const ByteVector shorter(bytes.begin(), bytes.begin() + std::ptrdiff_t(length));
        ExpectSameOutcome(ReadPlanned<T>(*plan, shorter), ReadGeneral<T>(shorter), "shortened", length);
    }
    for (size_t at = 0; at < bytes.size(); ++at) {
        // 0x00 clears a bool or empties a small count, 0x02 is a bool byte that is neither 0 nor
        // 1, and 0xff in the top byte of a 64-bit count asks for far more than the stream holds.
        for (const unsigned char replacement : {0x00, 0x02, 0xff}) {
            ByteVector changed = bytes;
            changed[at] = replacement;
            ExpectSameOutcome(ReadPlanned<T>(*plan, changed), ReadGeneral<T>(changed), "changed", at);
        }
    }
}

// Gives every field a value other than its default, so a field that a reader skips shows up when
// the value is written back.
Record MakeRecord() {
    Record record;
    record.first = -2.5;
    record.phase = reflection_test::Phase::Previous;
    record.name = "arm";
    record.fixed = {1.0f, 2.0f, 3.0f};
    record.flags = {{true, 4}, {false, -1}};
    record.inners.resize(2);
    // The first element has a filled `ids` and the second an empty one, so the fields after a
    // nested array are read at two different distances from the start of their element.
    record.inners[0].x = 0.5f;
    record.inners[0].ids = {7, 8, 9};
    record.inners[1].valid = true;
    record.pair = {3, {0.25f, 0.75f}};
    record.points = {{1.0f, 2.0f}};
    record.bits = {true, false, true};
    record.unsaved = 11;
    record.on = true;
    // 513 is 0x0201, two different nonzero bytes. As the last field it comes out right only if
    // everything before it took the right number of bytes.
    record.last = 513;
    return record;
}

TEST(ByteFormPlanTest, ReadsEveryFormAsTheGeneralReaderDoes) {
    ExpectPlanReadsAsTheGeneralReader(MakeRecord());
    ExpectPlanReadsAsTheGeneralReader(Record{});
    ExpectPlanReadsAsTheGeneralReader(Flags{true, 3});
    ExpectPlanReadsAsTheGeneralReader(std::vector<Inner>(3));
    ExpectPlanReadsAsTheGeneralReader(std::array<Flags, 2>{Flags{true, 1}, Flags{false, 2}});
}

TEST(ByteFormPlanTest, LeavesTheFieldsOutsideTheFormAsTheyWere) {
    const std::unique_ptr<ByteFormPlan> plan = ByteFormPlan::Make(RIdidiveTypeTraits<Record>::GetTypeInfo());
    ASSERT_NE(plan, nullptr);
    const ByteVector bytes = WriteBytes(MakeRecord());
    SpanStreamReader reader(Span<const unsigned char>(bytes.data(), bytes.size()));
    Record read;
    // Neither the default 5 nor the 11 held by the written record, so both a reset and an
    // overwrite of the field would show.
    read.unsaved = -3;
    ASSERT_TRUE(plan->Read(reader, &read));
    EXPECT_EQ(read.unsaved, -3);
    EXPECT_EQ(read.inners[0].ids, (std::vector<int32_t>{7, 8, 9}));
    EXPECT_EQ(read.bits, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(read.last, 513);
}

TEST(ByteFormPlanTest, TypesThatReadNestedValuesThroughTheirOwnWalkHaveNone) {
    EXPECT_EQ(ByteFormPlan::Make(RIdidiveTypeTraits<WithOptional>::GetTypeInfo()), nullptr);
    EXPECT_EQ(ByteFormPlan::Make(RIdidiveTypeTraits<WithMap>::GetTypeInfo()), nullptr);
    EXPECT_EQ(ByteFormPlan::Make(RIdidiveTypeTraits<WithVariant>::GetTypeInfo()), nullptr);
    // A type that holds itself nests without a bound the plan could unfold.
    EXPECT_EQ(ByteFormPlan::Make(RIdidiveTypeTraits<Node>::GetTypeInfo()), nullptr);
}

// A reader of unknown size, as streams of other subsystems may be.
class OpaqueReader final : public StreamReader {
public:
    // The reader keeps a view of the bytes: they must outlive it, so a temporary is not taken.
    explicit OpaqueReader(const ByteVector& bytes) : _inner(Span<const unsigned char>(bytes.data(), bytes.size())) {}
    explicit OpaqueReader(ByteVector&&) = delete;
    bool Read(void* data, size_t size) override { return _inner.Read(data, size); }

private:
    // Holds the read position. The wrapper passes on reads but not the number of bytes left.
    SpanStreamReader _inner;
};

TEST(ByteFormPlanTest, AStreamOfUnknownSizeIsReadAsTheGeneralReaderReadsIt) {
    const std::unique_ptr<ByteFormPlan> plan = ByteFormPlan::Make(RIdidiveTypeTraits<Record>::GetTypeInfo());
    ASSERT_NE(plan, nullptr);
    const ByteVector bytes = WriteBytes(MakeRecord());
    OpaqueReader whole(bytes);
    Record read;
    ASSERT_TRUE(plan->Read(whole, &read));
    EXPECT_EQ(WriteBytes(read), bytes);
    // Cuts the form in the middle of `last`, so every earlier field still arrives and just the
    // final read comes up short.
    const ByteVector truncated(bytes.begin(), bytes.end() - 1);
    OpaqueReader shorter(truncated);
    EXPECT_FALSE(plan->Read(shorter, &read));
}

} // namespace
