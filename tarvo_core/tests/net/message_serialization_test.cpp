/*
 * Checks the byte form of messages and the hash a server computes from its registered types. The
 * payload tests take bytes from Encode or build them by hand with LittleEndian and Cat, pass them
 * to the deserializer, and compare the message or the error text that comes back. A payload starts
 * with an eight-byte type id that selects the class, so most refusals are produced by damaging
 * either that id or the length of what follows. The version test compares hashes between servers
 * and needs no connection.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "net/net_test_util.h"
#include "net_fuzz_targets.h"
#include "reflection/reflection_test_util.h"
#include "tarvo_core/net/message_serialization.h"
#include "tarvo_core/net/message_server.h"

namespace tarvo_fuzz::net {
// Two versions of one message class under one registered name, as two builds of a viewer would
// describe it: the second has a field more.
struct VersionedNoteA : tarvo::net::Message {
    TARVO_NET_MESSAGE_OVERRIDES()
    int32_t level = 0;
};
struct VersionedNoteB : tarvo::net::Message {
    TARVO_NET_MESSAGE_OVERRIDES()
    int32_t level = 0;
    // The only difference in content from VersionedNoteA. Both classes get the same id from their
    // shared name, so this field is what has to change the protocol hash.
    float weight = 0.0f;
};
} // namespace tarvo_fuzz::net

SR_DeclareTypeInfo(, tarvo_fuzz::net::VersionedNoteA)
SR_DeclareTypeInfo(, tarvo_fuzz::net::VersionedNoteB)

TARVO_NET_DEFINE_MESSAGE(tarvo_fuzz::net::VersionedNoteA)
TARVO_NET_DEFINE_MESSAGE(tarvo_fuzz::net::VersionedNoteB)

SR_BeginStructNamed("tarvo_fuzz::net::VersionedNote", tarvo_fuzz::net::VersionedNoteA)
    SR_BaseClass(tarvo::net::Message)
    SR_Field(level)
SR_EndStruct()

SR_BeginStructNamed("tarvo_fuzz::net::VersionedNote", tarvo_fuzz::net::VersionedNoteB)
    SR_BaseClass(tarvo::net::Message)
    SR_Field(level)
    SR_Field(weight)
SR_EndStruct()

namespace {

using namespace tarvo_fuzz::net;
using tarvo::DynamicArray;
using tarvo::testing::Encode;

// Takes an untyped pointer so that a null buffer and the data of any container can be passed
// alike. On refusal the result is null and error holds the reason.
MessagePtr Decode(const void* data, size_t size, tarvo::Error& error) {
    return DecodeTestMessage(static_cast<const uint8_t*>(data), size, error);
}

// Reads the id from the reflection record. It is the same number a message carries in the first
// eight bytes of its payload.
template <typename T> RIdidive::TypeId IdOf() {
    return RIdidiveTypeTraits<T>::GetTypeInfo()._typeId;
}

// Builds the bytes by shifting, so the expected form does not depend on the byte order of the
// machine running the test. 42 gives 2a followed by seven zero bytes.
std::vector<uint8_t> LittleEndian(uint64_t value) {
    std::vector<uint8_t> bytes(8);
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    }
    return bytes;
}

// The first argument is taken by value, so the append works on a copy. The case table relies on
// this: note stays eight bytes long after it has been used as a prefix.
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Fills the report so that a lost or swapped field shows up: two differing samples, a present
// highlight, negative numbers, and a grid whose middle row is empty and must survive as an empty
// row.
Report FullReport() {
    Report report;
    report.title = "pile of boxes";
    report.samples = {{1.0f, 2.0f, true, "first"}, {-3.5f, 0.25f, false, "second sample"}};
    report.highlight = Sample{7.0f, 8.0f, true, "hot"};
    report.ids = {4u, 8u, 15u, 16u};
    report.comment = "settled";
    report.origin = {0.5f, -0.5f, true, "origin"};
    report.grid = {{1, 2, 3}, {}, {-7}};
    return report;
}

TEST(MessagePayloadTest, DecodesOrRefusesEachPayloadWithItsReason) {
    const std::vector<uint8_t> note = LittleEndian(IdOf<Note>());
    PingRequest ping;
    ping.requestId = 9;
    ping.text = "hello there";
    const std::vector<uint8_t> pingBytes = Encode(ping);
    const std::vector<uint8_t> reportBytes = Encode(FullReport());
    // The report's first array count sits behind its title (u64 length and 13 characters).
    const size_t samplesCount = 8 + 8 + 13;
    // Offset 29 is 8 bytes of type id, 8 of title length and 13 of title. Setting bytes 29 to 36
    // to 0xff turns the count of 2 into the largest 64-bit number, which has to be refused as
    // malformed instead of being used as a size to allocate.
    std::vector<uint8_t> hugeCount = reportBytes;
    std::memset(hugeCount.data() + samplesCount, 0xff, 8);
    // Sample has a reflection record but is no message. The 32 bytes behind the id leave a body to
    // read, so the refusal has to come from the type.
    const std::vector<uint8_t> sampleType = Cat(LittleEndian(IdOf<Sample>()), std::vector<uint8_t>(32, 0));

    // One payload and its expected outcome. An empty error means the payload must decode to
    // decodedType; otherwise no message may come back and decodedType is not looked at.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        // Passes a null pointer while the size still comes from bytes, which separates the check
        // of the pointer from the check of the length.
        bool nullData;
        std::string error;
        RIdidive::TypeId decodedType;
    };
    // Each refusal sits close to a limit. Seven bytes are one short of a type id. The ping loses 3
    // of the 11 characters of its text, its last field, while the stored length still says 11. The
    // report is cut 20 bytes after the start of the sample count, which leaves the 8 count bytes
    // and 12 bytes of the first sample.
    const std::vector<Case> cases = {
        {"type id of a class without fields, nothing else", note, false, "", IdOf<Note>()},
        {"one byte after a complete body", Cat(note, {0}), false, "Trailing bytes in message payload", 0},
        {"null buffer with size 3", std::vector<uint8_t>(3), true, "Null message buffer", 0},
        {"seven bytes", std::vector<uint8_t>(7, 1), false, "Insufficient message size", 0},
        {"empty", {}, false, "Insufficient message size", 0},
        {"unknown type id", Cat(LittleEndian(0x1234567890abcdefull), pingBytes), false, "Unknown message type", 0},
        {"a reflected record that is not a message", sampleType, false, "Unknown message type", 0},
        {"a request", pingBytes, false, "", IdOf<PingRequest>()},
        {"body cut inside a string", std::vector<uint8_t>(pingBytes.begin(), pingBytes.end() - 3), false,
         "Malformed message payload", 0},
        {"body cut inside an array", std::vector<uint8_t>(reportBytes.begin(), reportBytes.begin() + samplesCount + 20),
         false, "Malformed message payload", 0},
        {"array count beyond the bytes left", hugeCount, false, "Malformed message payload", 0},
        {"a report with every kind of field", reportBytes, false, "", IdOf<Report>()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tarvo::Error error;
        // data() of an empty vector may be null, and the empty case would then end in the null
        // buffer error. A real address with size 0 makes it reach the size check.
        static const uint8_t kNoBytes = 0;
        const void* data = c.nullData ? nullptr : c.bytes.empty() ? &kNoBytes : c.bytes.data();
        const MessagePtr message = Decode(data, c.bytes.size(), error);
        EXPECT_EQ(error.GetMessage(), c.error);
        if (c.error.empty()) {
            // ASSERT leaves the test here on null, before the next line dereferences the message.
            ASSERT_NE(message, nullptr);
            EXPECT_EQ(message->GetTypeId(), c.decodedType);
        } else {
            EXPECT_EQ(message, nullptr);
        }
    }
}

TEST(MessagePayloadTest, UnknownTypeIsRefusedBeforeTheBodyIsLookedAt) {
    // The body would not read as any type; only the lookup of the id happens.
    const std::vector<uint8_t> bytes = Cat(LittleEndian(42), std::vector<uint8_t>(5, 0xee));
    // Records each id the deserializer asks for, so the test can tell how often the lookup ran and
    // with what.
    std::vector<RIdidive::TypeId> lookedUp;
    tarvo::Error error;
    tarvo::net::Message* message = tarvo::net::DeserializeMessage(
        bytes.data(), bytes.size(),
        [&](RIdidive::TypeId typeId) -> const RIdidive::TypeInfo* {
            lookedUp.push_back(typeId);
            // A null record is how the lookup says that it does not know the id.
            return nullptr;
        },
        error);
    EXPECT_EQ(message, nullptr);
    EXPECT_STREQ(error.GetMessage(), "Unknown message type");
    // Exactly one lookup, with the id decoded from the first eight bytes.
    EXPECT_EQ(lookedUp, std::vector<RIdidive::TypeId>{42});
}

TEST(MessagePayloadTest, PayloadIsTheTypeIdThenTheFieldsInTheirByteForm) {
    PingRequest ping;
    ping.requestId = 0x0102030405060708ull;
    ping.sendTimeNs = -2;
    ping.text = "ab";
    std::vector<uint8_t> expected = LittleEndian(IdOf<PingRequest>());
    expected = Cat(expected, LittleEndian(0x0102030405060708ull));
    // The signed time is written in two's complement: -2 becomes fe followed by seven ff bytes.
    expected = Cat(expected, LittleEndian(static_cast<uint64_t>(-2)));
    // A string is its length as eight bytes and then its characters, with no terminator. The whole
    // payload is 4 * 8 + 2 = 34 bytes.
    expected = Cat(expected, LittleEndian(2));
    expected.push_back('a');
    expected.push_back('b');
    EXPECT_EQ(Encode(ping), expected);
}

TEST(MessagePayloadTest, SerializingReplacesWhatTheArrayHeldAndKeepsItsBuffer) {
    const Report report = FullReport();
    const std::vector<uint8_t> fresh = Encode(report);
    DynamicArray<uint8_t> out;
    // Far more than the encoded report needs, and filled with a recognizable value. Leftover bytes
    // or a size that was not reduced would make the comparison with fresh fail.
    out.Resize(4096, 0xab);
    const uint8_t* buffer = out.data();
    ASSERT_TRUE(tarvo::net::SerializeMessage(report, out));
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), fresh);
    // The same address means that the array was refilled in place and no new buffer was allocated.
    EXPECT_EQ(out.data(), buffer);

    // And what was written reads back field for field.
    tarvo::Error error;
    const MessagePtr decoded = Decode(out.data(), out.size(), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // The bytes were written from a Report and decoded without error, so the cast names the class
    // that was encoded.
    const auto& back = static_cast<const Report&>(*decoded);
    EXPECT_EQ(back.title, report.title);
    ASSERT_EQ(back.samples.size(), 2u);
    EXPECT_EQ(back.samples[1].name, "second sample");
    EXPECT_EQ(back.samples[1].x, -3.5f);
    ASSERT_TRUE(back.highlight.has_value());
    EXPECT_EQ(back.highlight->name, "hot");
    EXPECT_EQ(std::vector<uint32_t>(back.ids.begin(), back.ids.end()), (std::vector<uint32_t>{4, 8, 15, 16}));
    EXPECT_EQ(back.comment, report.comment);
    EXPECT_EQ(back.origin.name, "origin");
    EXPECT_EQ(back.grid, report.grid);
}

TEST(ProtocolVersionTest, SameTypesInAnyOrderGiveOneVersionAndAnAddedFieldAnother) {
    tarvo::net::MessageServer first;
    first.Register<Note>();
    // The handler is given on one server only, here and for Report below, so the equal hashes also
    // show that handlers do not count.
    first.Register<PingRequest>([](unsigned int, PingRequest&&) {});
    first.Register<PingReply>();
    first.Register<Report>();
    tarvo::net::MessageServer second;
    second.Register<Report>([](unsigned int, Report&&) {});
    second.Register<PingReply>();
    second.Register<Note>();
    second.Register<PingRequest>();
    EXPECT_EQ(first.CalcProtocolVersionHash(), second.CalcProtocolVersionHash());
    EXPECT_EQ(first.CalcProtocolVersionHash(), TestProtocolVersion());

    // Leaving out Report alone must change the hash.
    tarvo::net::MessageServer fewer;
    fewer.Register<Note>();
    fewer.Register<PingRequest>();
    fewer.Register<PingReply>();
    EXPECT_NE(fewer.CalcProtocolVersionHash(), first.CalcProtocolVersionHash());

    // The second description claims the first one's name (and id): the library says so on the
    // console and goes on.
    reflection_test::CapturedStdout([] {
        (void)RIdidiveTypeTraits<VersionedNoteA>::GetTypeInfo();
        (void)RIdidiveTypeTraits<VersionedNoteB>::GetTypeInfo();
    });
    // The two servers also register in opposite order. The order has been shown above not to
    // matter, so a difference can only come from the added field.
    tarvo::net::MessageServer older;
    older.Register<Note>();
    older.Register<VersionedNoteA>();
    tarvo::net::MessageServer newer;
    newer.Register<VersionedNoteB>();
    newer.Register<Note>();
    // Equal ids make the next check meaningful: a hash over the ids alone would be the same for
    // both servers.
    EXPECT_EQ(IdOf<VersionedNoteA>(), IdOf<VersionedNoteB>());
    EXPECT_NE(older.CalcProtocolVersionHash(), newer.CalcProtocolVersionHash());

    // With nothing registered the hash must still be a stable value, equal for separate servers.
    tarvo::net::MessageServer none;
    tarvo::net::MessageServer alsoNone;
    EXPECT_EQ(none.CalcProtocolVersionHash(), alsoNone.CalcProtocolVersionHash());
}

} // namespace
