/*
 * Requests type descriptions from many threads, and from a second library, and checks that each
 * type has a single description object. Getter functions for a family of Probe types are gathered
 * in an array, so that no description is requested before the threads start. The threads record
 * the addresses they receive, and after joining these are compared with each other and with a
 * later request. Captured output serves as a second check, because a duplicate registration would
 * print a message.
 */
#include <gtest/gtest.h>

#include <array>
#include <latch>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "reflection/fixtures/reflection_peer.h"
#include "reflection/reflection_test_util.h"
#include "tarvo_core/reflection/reflection.h"

using reflection_test::CapturedStdout;

namespace reflection_test {

// A family of fresh structures, each holding a vector of itself, for first requests from many
// threads at once.
template <int I> struct Probe {
    int32_t value = I;
    // Makes the descriptions circular: Probe needs the vector's description, which in turn needs
    // Probe's. Building them must cope with this even when two threads enter the circle at
    // different points.
    std::vector<Probe> children;
    std::optional<std::string> label;
};

} // namespace reflection_test

SR_BeginStructTemplate((int I), (reflection_test::Probe<I>), "reflection_test::Probe", SR_ValueArg(I))
    SR_Field(value)
    SR_Field(children)
    SR_Field(label)
    SR_Attribute(RIdidive::Attribute_DisplayName("Label"))
SR_EndStructTemplate()

namespace {

using namespace RIdidive;
using reflection_test::Probe;

constexpr int kNumProbes = 12;
// Must equal the number of slots AddProbeTypes fills. A larger value would leave null getters that
// the test then calls; a smaller one would make neighbouring probes overwrite each other's slots.
constexpr int kTypesPerProbe = 7;
constexpr int kNumTypes = kNumProbes * kTypesPerProbe;

// Fills the seven slots that start at I * 7, so Probe<2> owns 14 to 20. The lambdas capture
// nothing, which lets them convert to plain function pointers; storing them does not yet request a
// description.
template <int I> void AddProbeTypes(std::array<const TypeInfo* (*)(), kNumTypes>& getters) {
    getters[I * kTypesPerProbe + 0] = [] { return &RIdidiveTypeTraits<Probe<I>>::GetTypeInfo(); };
    getters[I * kTypesPerProbe + 1] = [] { return &RIdidiveTypeTraits<std::vector<Probe<I>>>::GetTypeInfo(); };
    getters[I * kTypesPerProbe + 2] = [] { return &RIdidiveTypeTraits<std::optional<Probe<I>>>::GetTypeInfo(); };
    getters[I * kTypesPerProbe + 3] = [] {
        return &RIdidiveTypeTraits<std::map<std::string, Probe<I>>>::GetTypeInfo();
    };
    getters[I * kTypesPerProbe + 4] = [] { return &RIdidiveTypeTraits<std::pair<int32_t, Probe<I>>>::GetTypeInfo(); };
    getters[I * kTypesPerProbe + 5] = [] {
        return &RIdidiveTypeTraits<std::variant<Probe<I>, std::vector<Probe<I>>>>::GetTypeInfo();
    };
    getters[I * kTypesPerProbe + 6] = [] { return &RIdidiveTypeTraits<Probe<I>[2]>::GetTypeInfo(); };
}

template <int... I> std::array<const TypeInfo* (*)(), kNumTypes> ProbeTypes(std::integer_sequence<int, I...>) {
    std::array<const TypeInfo* (*)(), kNumTypes> getters{};
    (AddProbeTypes<I>(getters), ...);
    return getters;
}

TEST(OneDescriptionPerTypeTest, ConcurrentFirstRequestsBuildEachTypeOnce) {
    const auto getters = ProbeTypes(std::make_integer_sequence<int, kNumProbes>{});
    constexpr int kNumThreads = 16;
    // Each thread writes only its own row, so no lock is needed, and the rows are read after all
    // threads have been joined.
    std::vector<std::array<const TypeInfo*, kNumTypes>> seen(kNumThreads);
    // Holds every thread until all 16 have arrived. Without it, the first thread could build most
    // types before the others had started.
    std::latch start(kNumThreads);
    const std::string output = CapturedStdout([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kNumThreads; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                // Each thread walks the types from another starting point and direction, so
                // containers and their elements are requested first by different threads.
                for (int k = 0; k < kNumTypes; ++k) {
                    // Even threads walk upwards from t * 5, odd ones downwards: thread 2 starts at
                    // 10, thread 3 at (83 + 3) % 84 = 2 and goes on to 1. Each still visits all 84
                    // types once, so no entry of its row stays null.
                    const int index = (t % 2 == 0) ? (k + t * 5) % kNumTypes : (kNumTypes - 1 - k + t) % kNumTypes;
                    const TypeInfo* info = getters[index]();
                    // Reading a description right away: it must be complete.
                    if (info->_coreType == CT_struct) {
                        EXPECT_EQ(static_cast<const StructTypeInfo*>(info)->_fields.size(), 3u);
                    }
                    seen[t][index] = info;
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    });
    // A second description of one type would have reported its id as taken.
    EXPECT_EQ(output, "");
    // Compares addresses rather than contents, since two equal descriptions of one type would
    // still be a failure.
    for (int index = 0; index < kNumTypes; ++index) {
        const TypeInfo* first = getters[index]();
        for (int t = 0; t < kNumThreads; ++t) {
            ASSERT_EQ(seen[t][index], first) << first->_nameWithNamespace;
        }
    }
    // Follows the circle by pointer: the children field leads to the vector's description and that
    // one back to this same Probe. The attribute is looked for on the third field because it was
    // declared right after label.
    const auto& probe = static_cast<const StructTypeInfo&>(*getters[0]());
    EXPECT_STREQ(probe._nameWithNamespace, "reflection_test::Probe<0>");
    EXPECT_EQ(probe._fields[1]->_innerType, getters[1]());
    EXPECT_EQ(static_cast<const ArrayTypeInfo*>(getters[1]())->_innerType, &probe);
    EXPECT_TRUE(probe._fields[2]->HasAttribute(AttributeTypeId<Attribute_DisplayName>()));
    EXPECT_STREQ(getters[5]()->_nameWithNamespace,
                 "std::variant<reflection_test::Probe<0>,std::vector<reflection_test::Probe<0>>>");
}

TEST(OneDescriptionPerTypeTest, ConcurrentRegistryChecks) {
    constexpr int kNumThreads = 8;
    // Lines the threads up again, so that the same id is likely to be registered by several of
    // them at once.
    std::latch start(kNumThreads);
    const std::string output = CapturedStdout([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kNumThreads; ++t) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                for (int i = 0; i < 200; ++i) {
                    // Every thread registers the same 200 ids for the same native type.
                    StructTypeInfo probe(typeid(Probe<0>));
                    // The id comes from the numbered text, giving 200 different ids, while the
                    // native type stays the same. Registering an id again for the same type must
                    // stay silent, so any output is a failure.
                    probe._typeId = ComputeTypeId(("reflection_test::RegistryProbe" + std::to_string(i)).c_str());
                    probe._nameWithNamespace = "reflection_test::RegistryProbe";
                    VerifyTypeIdIsUnique(probe, typeid(Probe<0>));
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    });
    EXPECT_EQ(output, "");
}

TEST(OneDescriptionPerTypeTest, AnotherLibraryGetsTheSameDescriptions) {
    // The peer functions return addresses, and equality means that both sides use the same object,
    // not two equal copies. Code that compares descriptions by pointer depends on this.
    EXPECT_EQ(reflection_test::peer::PeerVectorOfInt32(), &RIdidiveTypeTraits<std::vector<int32_t>>::GetTypeInfo());
    const TypeInfo* flags = &RIdidiveTypeTraits<std::unordered_map<std::string, bool>>::GetTypeInfo();
    EXPECT_EQ(reflection_test::peer::PeerMapOfStringToBool(), flags);
    EXPECT_EQ(reflection_test::peer::PeerString(), &RIdidiveTypeTraits<std::string>::GetTypeInfo());
    const TypeInfo& record = RIdidiveTypeTraits<reflection_test::peer::PeerRecord>::GetTypeInfo();
    EXPECT_STREQ(record._nameWithNamespace, "reflection_test::peer::PeerRecord");
    const auto& structure = static_cast<const StructTypeInfo&>(record);
    // Guards the index below, which would read past the end if the record had fewer than two
    // fields.
    ASSERT_EQ(structure._fields.size(), 2u);
    EXPECT_EQ(structure._fields[1]->_innerType, &RIdidiveTypeTraits<std::vector<float>>::GetTypeInfo());
}

} // namespace
