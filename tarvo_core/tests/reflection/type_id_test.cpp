/*
 * Checks how reflected types get their 64-bit ids and core kinds, and how the default allocator
 * guards its blocks. Names go through ComputeTypeId, which is held to pinned values and to
 * Abseil's CityHash64 over many lengths and alignments. Two structs registered under one name then
 * show what the id registry does on a clash: it reports the newcomer and keeps the first claim, so
 * the order in which the two descriptions are first requested matters. The allocator tests write
 * to and damage the bytes behind a block to show when a release is accepted and when it throws.
 */
#include <gtest/gtest.h>

#include <absl/hash/internal/city.h>

#include <cstring>
#include <memory_resource>
#include <random>
#include <string>
#include <vector>

#include "reflection/reflection_test_util.h"
#include "tarvo_core/reflection/reflection.h"

using reflection_test::CapturedStdout;
using reflection_test::RuntimeErrorText;

namespace {

// Type ids travel in files and protocol payloads: these pin the hash of names of every length
// class (0-16, 17-32, 33-64 and over 64 bytes).
struct KnownHash {
    const char* text;
    uint64_t hash;
};

// The texts are 0, 1, 4, 5, 11, 18, 30, 54 and 94 bytes long, so five fall in the first length
// class, two in the second and one in each of the others. Since stored ids depend on these
// numbers, a mismatch means that existing data no longer resolves; the table is not to be
// refreshed to suit a changed hash.
constexpr KnownHash kKnownHashes[] = {
    {"", 0x9ae16a3b2f90404fULL},
    {"a", 0xb3454265b6df75e3ULL},
    {"bool", 0x98ff99d42cd63b73ULL},
    {"int32", 0x55296aa0d24736b7ULL},
    {"std::string", 0xb25f718f9bd4cd39ULL},
    {"tarvo::TransformRT", 0xbb1f92c71b52d6dbULL},
    {"RIdidive::Attribute_FloatRange", 0x913c3c4699893e74ULL},
    {"std::vector<std::pair<std::string,tarvo::TransformRT>>", 0x42747fee4f45550fULL},
    {"tarvo::Matrix<float,-1,1,tarvo::krylov::Direction::ColMajor,tarvo::krylov::Ownership::Owner,0>",
     0x52b2814a802af1e4ULL},
};

TEST(CityHash64Test, KnownValuesOfEveryLengthClass) {
    for (const KnownHash& known : kKnownHashes) {
        SCOPED_TRACE(known.text);
        // The id is taken from a terminated string here and from an explicit length below. Both
        // must give the pinned value, so the terminator is not part of the hashed bytes.
        EXPECT_EQ(RIdidive::ComputeTypeId(known.text), known.hash);
        EXPECT_EQ(RIdidive::detail::CityHash64(known.text, std::strlen(known.text)), known.hash);
    }
}

TEST(CityHash64Test, MatchesReferenceForEveryLengthAndAlignment) {
    // The fixed seed gives the same bytes on each run, so a failing length and offset can be
    // reproduced.
    std::mt19937_64 random(12345);
    // The eight spare bytes leave room for the shifted starts: the longest read begins at offset 6
    // and ends at byte 5006 of 5008.
    std::vector<char> bytes(5000 + 8);
    for (char& byte : bytes) {
        byte = static_cast<char>(random());
    }
    std::vector<size_t> lengths;
    for (size_t length = 0; length <= 300; ++length) {
        lengths.push_back(length);
    }
    // Beyond 300 the lengths sit just below, at and just above multiples of 64 (384 = 6 x 64, 512
    // = 8 x 64, 4096 = 64 x 64), where an error in handling the last partial block would show.
    for (size_t length : {383u, 384u, 385u, 511u, 512u, 513u, 1000u, 4096u, 4097u, 5000u}) {
        lengths.push_back(length);
    }
    for (size_t length : lengths) {
        // The starts are offsets 0, 3 and 6, so the same lengths are also read from addresses that
        // are not multiples of eight.
        for (size_t offset = 0; offset < 8; offset += 3) {
            const char* data = bytes.data() + offset;
            // ASSERT ends the test at the first mismatch; a broken hash would otherwise print up
            // to 933 failures (311 lengths at 3 offsets).
            ASSERT_EQ(RIdidive::detail::CityHash64(data, length), absl::hash_internal::CityHash64(data, length))
                << "length " << length << ", offset " << offset;
        }
    }
}

TEST(CityHash64Test, CalcHash64HashesBytesAndRefusesNone) {
    EXPECT_EQ(RIdidive::ComputeTypeId("bool"), RIdidive::CalcHash64("bool", 4));
    // Zero bytes count as data. A hash that stopped at a terminator would treat this input as the
    // empty name.
    const unsigned char zeros[3] = {0, 0, 0};
    EXPECT_EQ(RIdidive::CalcHash64(zeros, 3), absl::hash_internal::CityHash64(reinterpret_cast<const char*>(zeros), 3));
    EXPECT_EQ(RuntimeErrorText([] { RIdidive::CalcHash64("x", 0); }), "Requires at least one byte");
    // The empty name is a valid id, although no bytes cannot be hashed through CalcHash64.
    EXPECT_EQ(RIdidive::ComputeTypeId(""), 0x9ae16a3b2f90404fULL);
}

TEST(CoreTypeTest, TextsOfEveryValue) {
    // The position in the table is the numeric value of the kind, so a new CoreType item needs its
    // text at the same index, and the loop bound of 22 has to grow with it.
    const char* const expected[] = {"Invalid", "string", "bool",  "uint8",    "int8",    "uint16", "int16", "uint32",
                                    "int32",   "uint64", "int64", "float",    "double",  "enum",   "array", "matrix",
                                    "struct",  "field",  "map",   "optional", "variant", "other"};
    for (int32_t value = 0; value < 22; ++value) {
        EXPECT_STREQ(RIdidive::CoreTypeToString(static_cast<RIdidive::CoreType>(value)), expected[value]);
    }
    // X_Count is 22, one past the last text, and -1 lies below the first. Testing both ends
    // catches a range check that looks at the upper bound alone.
    EXPECT_EQ(RuntimeErrorText([] { RIdidive::CoreTypeToString(RIdidive::X_Count); }),
              "Invalid CoreType for CoreTypeToString");
    EXPECT_EQ(RuntimeErrorText([] { RIdidive::CoreTypeToString(static_cast<RIdidive::CoreType>(-1)); }),
              "Invalid CoreType for CoreTypeToString");
}

TEST(CoreTypeTest, IsReflectedAsAnEnumerationOfAllItems) {
    const RIdidive::TypeInfo& info = RIdidiveTypeTraits<RIdidive::CoreType>::GetTypeInfo();
    ASSERT_EQ(info._coreType, RIdidive::CT_enum);
    // The cast is valid because the ASSERT above has established that the description is an
    // enumeration.
    const auto& enumeration = static_cast<const RIdidive::EnumTypeInfo&>(info);
    EXPECT_STREQ(enumeration._nameWithNamespace, "RIdidive::CoreType");
    EXPECT_STREQ(enumeration._name, "CoreType");
    EXPECT_EQ(enumeration._innerType, RIdidive::GetPrimitiveInfo(RIdidive::CT_int32));
    // 23 items are the 22 kinds with a text plus X_Count, which is reflected although
    // CoreTypeToString refuses it.
    ASSERT_EQ(enumeration._items.size(), 23u);
    EXPECT_STREQ(enumeration._items[0]._name, "X_Invalid");
    EXPECT_STREQ(enumeration._items[17]._name, "CT_field");
    EXPECT_STREQ(enumeration._items[22]._name, "X_Count");
    // Each item's value equals its index, so the enumeration has no gaps and no reordered items.
    for (uint64_t value = 0; value < 23; ++value) {
        EXPECT_EQ(enumeration._items[value]._value, value);
    }
    // New hands out an object that reads as X_Invalid, whose value is 0, so it is initialised and
    // not raw memory. It has to go back through Delete of the same description.
    void* object = enumeration.New();
    EXPECT_EQ(*static_cast<RIdidive::CoreType*>(object), RIdidive::X_Invalid);
    enumeration.Delete(object);
}

} // namespace

// Two native types that claim one full name, hence one id.
namespace reflection_test::duplicate_id {
// The two structs hold different field types, so a description mixed up between them would copy or
// report the wrong kind of value.
struct FirstClaim {
    int32_t value = 0;
};
struct SecondClaim {
    float value = 0.0f;
};
} // namespace reflection_test::duplicate_id

SR_DeclareTypeInfo(, reflection_test::duplicate_id::FirstClaim)
SR_DeclareTypeInfo(, reflection_test::duplicate_id::SecondClaim)

SR_BeginStructNamed("reflection_test::Claimed", reflection_test::duplicate_id::FirstClaim)
    SR_Field(value)
SR_EndStruct()

SR_BeginStructNamed("reflection_test::Claimed", reflection_test::duplicate_id::SecondClaim)
    SR_Field(value)
SR_EndStruct()

namespace {

TEST(TypeIdRegistryTest, SecondNativeTypeUnderOneIdIsReportedOnceAndStillUsable) {
    using reflection_test::duplicate_id::FirstClaim;
    using reflection_test::duplicate_id::SecondClaim;
    // FirstClaim has to be requested first, because the first request makes it the holder of the
    // id. With the two captures swapped, the expected message would name the other type as the
    // holder.
    const std::string firstOutput = CapturedStdout([] {
        RIdidiveTypeTraits<FirstClaim>::GetTypeInfo();
        // Verifying the same native type again says nothing.
        RIdidive::VerifyTypeIdIsUnique(RIdidiveTypeTraits<FirstClaim>::GetTypeInfo(), typeid(FirstClaim));
    });
    EXPECT_EQ(firstOutput, "");

    const RIdidive::TypeInfo* second = nullptr;
    // The second request for SecondClaim sits inside the same capture. The output must equal
    // exactly one message, which proves that repeated lookups do not report again.
    const std::string secondOutput = CapturedStdout([&] {
        second = &RIdidiveTypeTraits<SecondClaim>::GetTypeInfo();
        RIdidiveTypeTraits<SecondClaim>::GetTypeInfo();
    });
    const uint64_t id = RIdidive::ComputeTypeId("reflection_test::Claimed");
    // The newcomer is named by its reflected name and the holder by typeid(...).name(). That text
    // differs between compilers, so it is computed here and not written out.
    EXPECT_EQ(secondOutput, "[Zedeve Zeziduziri] Attempting to declare type \"reflection_test::Claimed\" with TypeId " +
                                std::to_string(id) + ", but type \"" + typeid(FirstClaim).name() +
                                "\" is already declared with the same TypeId. If either of these names are in an "
                                "anonymous namespace, then please give the namespace a name in order to "
                                "disambiguate.\n");

    // The second description is complete and works like any other.
    ASSERT_NE(second, &RIdidiveTypeTraits<FirstClaim>::GetTypeInfo());
    // The clash changes neither the id nor the description: two separate TypeInfo objects now
    // carry one id, and an id alone cannot tell them apart.
    EXPECT_EQ(second->_typeId, id);
    SecondClaim from{2.5f};
    SecondClaim to;
    second->Set(&from, &to);
    EXPECT_EQ(to.value, 2.5f);
    // The registry kept the first claim: the second type is refused again, the first is not.
    EXPECT_NE(CapturedStdout([&] { RIdidive::VerifyTypeIdIsUnique(*second, typeid(SecondClaim)); }), "");
}

TEST(DefaultAllocatorTest, OverAlignedBlocksCarryAFooter) {
    std::pmr::memory_resource* allocator = RIdidive::GetDefaultAllocator();
    EXPECT_EQ(allocator, RIdidive::GetDefaultAllocator());
    for (size_t alignment : {16u, 32u, 64u, 4096u}) {
        void* block = allocator->allocate(24, alignment);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignment, 0u);
        // The footer starts directly behind the 24 requested bytes. Eight characters are compared,
        // without the literal's terminator.
        EXPECT_EQ(std::memcmp(static_cast<char*>(block) + 24, "EndAlloc", 8), 0);
        // All 24 requested bytes may be written. One byte more would land in the footer and make
        // the release below throw.
        std::memset(block, 0xab, 24);
        allocator->deallocate(block, 24, alignment);
    }
    // Small alignments come straight from the system allocator.
    void* small = allocator->allocate(10, 8);
    std::memset(small, 0, 10);
    allocator->deallocate(small, 10, 8);
}

TEST(DefaultAllocatorTest, DamagedFooterIsRefusedWithoutFreeing) {
    std::pmr::memory_resource* allocator = RIdidive::GetDefaultAllocator();
    char* block = static_cast<char*>(allocator->allocate(24, 32));
    // Byte 27 is the fourth footer character, the 'A' of "EndAlloc". Changing a single character
    // is enough for the release to be refused.
    block[24 + 3] = 'x';
    EXPECT_EQ(RuntimeErrorText([&] { allocator->deallocate(block, 24, 32); }),
              "Address is invalid or allocation footer was overwritten");
    // Nothing was released: with the footer mended the block is released exactly once (a double
    // release would be caught by the address sanitizer).
    block[24 + 3] = 'A';
    allocator->deallocate(block, 24, 32);
}

TEST(DefaultAllocatorTest, RefusesBadRequests) {
    std::pmr::memory_resource* allocator = RIdidive::GetDefaultAllocator();
    // Zero and three are the two ways of not being a power of two. Zero deserves its own case
    // because the usual bit test, a & (a - 1), also gives zero for it.
    EXPECT_EQ(RuntimeErrorText([&] { (void)allocator->allocate(8, 0); }), "Alignment must be a power of two");
    EXPECT_EQ(RuntimeErrorText([&] { (void)allocator->allocate(8, 3); }), "Alignment must be a power of two");
    // A request for no bytes is refused with bad_alloc at a small alignment and at a large one, so
    // no caller receives a pointer to an empty block.
    EXPECT_THROW((void)allocator->allocate(0, 8), std::bad_alloc);
    EXPECT_THROW((void)allocator->allocate(0, 64), std::bad_alloc);
    // Adding the eight footer bytes gives exactly SIZE_MAX, and adding room for the 64-byte
    // alignment as well would wrap round to a small size. The request must fail instead of
    // returning a short block.
    EXPECT_THROW((void)allocator->allocate(SIZE_MAX - 8, 64), std::bad_alloc);
    // The standard interface declares its address non-null; the resource itself tolerates null.
    struct ExposedAllocator : RIdidive::detail::DefaultAllocator {
        using DefaultAllocator::do_deallocate;
    } exposed;
    // Null is passed once with an alignment that uses the footer and once with one that does not,
    // since the footer check would read through the pointer.
    exposed.do_deallocate(nullptr, 16, 64);
    exposed.do_deallocate(nullptr, 16, 8);
}

TEST(DefaultAllocatorTest, EqualToEveryDefaultAllocatorOnly) {
    RIdidive::detail::DefaultAllocator other;
    // Equality is asked in both directions, as it has to be symmetric. It permits releasing a
    // block through another instance, which the end of this test does; blocks of
    // new_delete_resource carry no such footer, so that resource must compare unequal.
    EXPECT_TRUE(RIdidive::GetDefaultAllocator()->is_equal(other));
    EXPECT_TRUE(other.is_equal(*RIdidive::GetDefaultAllocator()));
    EXPECT_FALSE(RIdidive::GetDefaultAllocator()->is_equal(*std::pmr::new_delete_resource()));
    // A block from one instance may go back through another.
    void* block = other.allocate(40, 64);
    RIdidive::GetDefaultAllocator()->deallocate(block, 40, 64);
}

} // namespace
