/*
 * Feeds outside input to the reflection loaders and checks that a record's written form is stable:
 * the input is loaded into a first record, that record is written, the result is loaded into a
 * second record, and the second is written again. The two written forms must match, while the
 * input itself is not compared with anything. The JSON and byte paths share the type information
 * of Record, which comes from the reflection tables at the end.
 */
#include "fuzz_targets.h"

#include <cstring>
#include <string>

namespace tarvo_fuzz {
namespace {

const RIdidive::TypeInfo& RecordType() {
    return RIdidiveTypeTraits<Record>::GetTypeInfo();
}

// Used for both JSON reads. The first read's issue count is ignored, since arbitrary input may
// lack fields or hold unknown ones; the second read's count must be zero.
constexpr RIdidive::DeserializeFlags kReportAll =
    RIdidive::DeserializeFlags::ReportMissingFields | RIdidive::DeserializeFlags::ReportUnknownFields;

} // namespace

bool LoadJsonAndCheck(const uint8_t* data, size_t size) {
    // The length is passed explicitly, so zero bytes inside the input stay in the text instead of
    // ending it.
    const std::string text(reinterpret_cast<const char*>(data), size);
    Record first;
    int issues = 0;
    RIdidive::detail::LoadFromJsonString(&first, RecordType(), text, kReportAll, issues);
    // The baseline is the record's own text, not the input: the input may differ in spacing, field
    // order or missing fields and still load.
    const std::string firstText = RIdidive::detail::SaveToJsonString(&first, RecordType(), false);

    // What a record writes, a record reads back whole, without a single issue.
    Record second;
    int secondIssues = 0;
    RIdidive::detail::LoadFromJsonString(&second, RecordType(), firstText, kReportAll, secondIssues);
    const std::string secondText = RIdidive::detail::SaveToJsonString(&second, RecordType(), false);
    return secondIssues == 0 && firstText == secondText;
}

bool LoadBytesAndCheck(const uint8_t* data, size_t size) {
    Record first;
    RIdidive::SpanStreamReader reader(RIdidive::Span<const unsigned char>(data, size));
    if (!RIdidive::detail::FromBytes(reader, &first, RecordType())) {
        // Input the reader refuses is a pass. From here on a failure counts, because the bytes
        // come from the record itself.
        return true;
    }
    RIdidive::VecStreamWriter firstBytes;
    if (!RIdidive::detail::ToBytes(&first, RecordType(), firstBytes)) {
        return false;
    }
    Record second;
    RIdidive::SpanStreamReader secondReader(firstBytes.GetBytes());
    // Unread bytes also fail the check: they mean that the writer produced more than the reader
    // takes for the same record.
    if (!RIdidive::detail::FromBytes(secondReader, &second, RecordType()) || secondReader.HasUnreadBytes()) {
        return false;
    }
    RIdidive::VecStreamWriter secondBytes;
    if (!RIdidive::detail::ToBytes(&second, RecordType(), secondBytes)) {
        return false;
    }
    const auto a = firstBytes.GetBytes();
    const auto b = secondBytes.GetBytes();
    // Sizes are compared first so that memcmp stays within both buffers, and an empty result skips
    // memcmp, whose pointers must be valid even for a length of zero. Comparing bytes instead of
    // floats lets a NaN match itself when its bits are unchanged.
    return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

} // namespace tarvo_fuzz

SR_BeginEnum(tarvo_fuzz::Color)
    SR_EnumItem(Red)
    SR_EnumItem(Green)
    SR_EnumItem(Blue)
SR_EndEnum()

SR_BeginStruct(tarvo_fuzz::Inner)
    SR_Field(a)
    SR_Field(b)
    SR_Field(flag)
SR_EndStruct()

SR_BeginStruct(tarvo_fuzz::PodWithVariant)
    SR_Field(value)
    SR_Field(tag)
SR_EndStruct()

SR_BeginStruct(tarvo_fuzz::Node)
    SR_Field(value)
    SR_Field(children)
SR_EndStruct()

SR_BeginStruct(tarvo_fuzz::Record)
    SR_Field(b)
    SR_Field(i8)
    SR_Field(u8)
    SR_Field(i16)
    SR_Field(u16)
    SR_Field(i32)
    SR_Field(u32)
    SR_Field(i64)
    SR_Field(u64)
    SR_Field(f)
    SR_Field(d)
    SR_Field(text)
    SR_Field(engineText)
    SR_Field(color)
    SR_Field(step)
    SR_Field(inner)
    SR_Field(pod)
    SR_Field(inners)
    SR_Field(bits)
    SR_Field(fixed)
    SR_Field(ints)
    SR_Field(byName)
    SR_Field(byNumber)
    SR_Field(byColor)
    SR_Field(maybe)
    SR_Field(choice)
    SR_Field(pair)
    SR_Field(any)
    SR_Field(transform)
    SR_Field(rotation)
    SR_Field(point)
    SR_Field(handle)
    SR_Field(tree)
    SR_Field(json)
    SR_Attribute(RIdidive::Attribute_JsonString())
    SR_Field(renamed)
    SR_Attribute(RIdidive::Attribute_PreviouslyKnownAs({"oldName"}))
    SR_Field(hidden)
    SR_Attribute(RIdidive::Attribute_DoNotSerialize())
    SR_Field(column)
SR_EndStruct()
