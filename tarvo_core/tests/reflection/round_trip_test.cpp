/*
 * Sends one record full of non-default and extreme values through JSON text and through bytes,
 * then compares what comes back. Both tests start from the same FullRecord and mainly compare
 * serialized forms: value to form, form to a fresh value, and that value to the form again. Some
 * fields are also checked directly, because two equal texts alone would not reveal something lost
 * in the first write.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fuzz_targets.h"
#include "reflection/serialization_test_util.h"

namespace {

using reflection_test::Bytes;
using reflection_test::ReadJson;
using reflection_test::WriteJson;
using tarvo_fuzz::Record;

constexpr RIdidive::DeserializeFlags kReportAll =
    RIdidive::DeserializeFlags::ReportMissingFields | RIdidive::DeserializeFlags::ReportUnknownFields;

// A record whose every field holds something other than its default, extremes included.
Record FullRecord() {
    Record r;
    r.b = true;
    r.i8 = INT8_MIN;
    r.u8 = UINT8_MAX;
    r.i16 = INT16_MIN;
    r.u16 = UINT16_MAX;
    r.i32 = INT32_MIN;
    r.u32 = UINT32_MAX;
    r.i64 = INT64_MIN;
    r.u64 = UINT64_MAX;
    r.f = -std::numeric_limits<float>::infinity();
    r.d = std::numeric_limits<double>::denorm_min();
    static const char kText[] = "nul\0byte \"quoted\" a/b \x7f \xc3\xa9";
    // sizeof(kText) - 1 drops only the terminator and keeps the embedded nul. Building the string
    // from the pointer alone would stop after "nul".
    r.text = std::string(kText, sizeof(kText) - 1);
    r.engineText = "engine";
    r.color = static_cast<tarvo_fuzz::Color>(200);
    r.step = tarvo::TimeStep::Previous;
    r.inner = {-1, 0.5f, true};
    r.pod.value = 1.25f;
    r.pod.tag = 9;
    r.inners = {{1, 2, true}, {3, -4, false}};
    r.bits = {true, false, true, true};
    r.fixed = {1e-38f, -0.0f, 3e38f};
    r.ints = {5, -6};
    r.byName = {{"", 1}, {"z", 2}};
    r.byNumber = {{-5, "minus"}, {7, ""}};
    r.byColor = {{tarvo_fuzz::Color::Blue, 0.25f}, {static_cast<tarvo_fuzz::Color>(3), 1.0f}};
    r.maybe = tarvo_fuzz::Inner{7, 7, true};
    r.choice = tarvo_fuzz::Inner{1, 1, false};
    r.pair = {3, "three"};
    // The parser returns its error text, so an empty string means success.
    EXPECT_EQ(RIdidive::detail::ParseJsonText(R"({"a":[1,2.5,"s",null,false,{}],"b":-0.0})", r.any), "");
    r.transform.rotation = {0.0f, 0.70710677f, 0.0f, 0.70710677f};
    r.transform.translation = {1, 2, 3};
    r.rotation = {0.5f, 0.5f, 0.5f, 0.5f};
    r.point = {std::numeric_limits<float>::quiet_NaN(), 1, 2};
    r.handle.value = 0xfedcba9876543210ULL;
    r.tree.value = 1;
    r.tree.children.resize(2);
    r.tree.children[1].children.resize(1);
    r.tree.children[1].children[0].value = 3;
    r.json = R"({"nested":[true]})";
    r.renamed = 11;
    r.hidden = 12;
    return r;
}

TEST(RoundTripTest, JsonToValueToJsonIsExactForEveryKind) {
    const Record record = FullRecord();
    const std::string text = WriteJson(record, true);
    // Starts from defaults, so a field the reader skipped would show up as a difference in the
    // second text.
    Record back;
    const auto result = ReadJson(text, back, kReportAll);
    EXPECT_EQ(result.issues, 0) << result.output;
    EXPECT_EQ(WriteJson(back, true), text);
    EXPECT_EQ(back.text, record.text);
    EXPECT_EQ(back.u64, UINT64_MAX);
    // -0.0 equals 0.0 and a NaN equals nothing, itself included, so neither can be checked with a
    // plain comparison.
    EXPECT_TRUE(std::signbit(back.fixed[1]));
    EXPECT_TRUE(std::isnan(back.point[0]));
    // The record held 12 here. The field does not travel through JSON, and its absence raises no
    // issue either.
    EXPECT_EQ(back.hidden, 0);
}

TEST(RoundTripTest, BytesToValueToBytesIsExactForEveryKind) {
    const Record record = FullRecord();
    const auto& type = RIdidiveTypeTraits<Record>::GetTypeInfo();
    RIdidive::VecStreamWriter first;
    ASSERT_TRUE(RIdidive::detail::ToBytes(&record, type, first));
    Record back;
    RIdidive::SpanStreamReader reader(first.GetBytes());
    ASSERT_TRUE(RIdidive::detail::FromBytes(reader, &back, type));
    // Leftover bytes would mean that the reader consumed less than the writer produced.
    EXPECT_FALSE(reader.HasUnreadBytes());
    RIdidive::VecStreamWriter second;
    ASSERT_TRUE(RIdidive::detail::ToBytes(&back, type, second));
    EXPECT_EQ(Bytes(second.GetBytes()), Bytes(first.GetBytes()));
    // The values themselves, seen through their JSON text.
    EXPECT_EQ(WriteJson(back), WriteJson(record));
}

} // namespace
