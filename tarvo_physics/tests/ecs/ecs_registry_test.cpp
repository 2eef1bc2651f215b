/*
 * Tests the table of component types that an entt registry keeps in its context. Most tests build
 * it in the same order: InitializeComponentRegistryOnce creates the table, RegisterComponent adds
 * types and makes their storages, and FinalizeComponentRegistration sorts by name, builds the two
 * indexes and reports duplicates and unregistered storages. Small local types with and without
 * descriptions go through that path, then the lookups, enumerations and type-erased callbacks are
 * compared with what the registry returns directly. Misuse is checked through recorded assertions,
 * captured log messages or death tests. The later tests run the full module initialisation, where
 * the order of the storages is itself checked, and the last one covers group membership.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/storage_ids.h"
#include "tarvo_core/reflection/attributes.h"
#include "tarvo_core/reflection/reflection.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

#include "actor/tarvo_group.h"
#include "actor/tarvo_compound.h"
#include "system/tarvo_constraint.h"
#include "articulated/tarvo_pose_controller.h"
#include "contact/tarvo_contact.h"
#include "contact/tarvo_contact_filter.h"
#include "contact/tarvo_point_cloud_contact.h"
#include "shape/tarvo_shape.h"
#include "debug/tarvo_debug_draw_systems.h"
#include "actor/tarvo_discretization.h"
#include "system/tarvo_diff_components.h"
#include "ecs/tarvo_ecs_registry.h"
#include "rigid/tarvo_rigid.h"
#include "rigid/tarvo_rigid_impacts.h"
#include "rod/tarvo_rod.h"
#include "rod/tarvo_rod_actor.h"
#include "rom/tarvo_soft_rom_components.h"
#include "rom/tarvo_soft_rom_jacobian.h"
#include "scene/tarvo_ecs_init.h"
#include "actor/tarvo_query.h"
#include "system/tarvo_scene_recorder.h"
#include "shell/tarvo_shell.h"
#include "shell/tarvo_shell_assembly.h"
#include "skinning/tarvo_soft_skinned.h"
#include "soft/tarvo_soft.h"
#include "soft/tarvo_soft_assembly.h"
#include "step/tarvo_island.h"
#include "system/tarvo_simulation.h"
#include "system/tarvo_snle.h"

namespace ecs_test {

// Described from outside, with two attributes, and registered with its description.
struct CDescribed {
    using ReflectedComponent = CDescribed;
    float value = 0.0f;
};
// Described, without a default constructor.
struct CNoDefault {
    using ReflectedComponent = CNoDefault;
    // Declaring this constructor suppresses the implicit default one, so the description has
    // nothing to construct the type in place with. RegistrationRefusals relies on that.
    explicit CNoDefault(int v) : value(v) {}
    int value;
};
// Not described.
struct CPlain {
    // The paging test stores the creation index here, so a value read back through a raw page
    // tells which component it is.
    int32_t count = 0;
};
// An empty type. entt keeps no instances of such types, so its record has a storage and a context
// callback but none that return a component or its pages.
struct TagPlain {};
// A static member lending another type's description, without declaring a description of its own.
struct CStaticDescription {
    // Returns the description of CDescribed. If registration went by the presence of this
    // function, the type would be entered under that other name.
    static const RIdidive::TypeInfo& GetTypeInfo();
};
// Derived from a component registered with its description; it declares none of its own.
struct CDerivedFromDescribed : CDescribed {
    // Makes the type differ from its base. The inherited ReflectedComponent still names
    // CDescribed, which is how the declaration is told apart from one of its own.
    int extra = 0;
};
// Declares one, but has no description of its own.
struct CDeclaredWithoutDescription {
    using ReflectedComponent = CDeclaredWithoutDescription;
};

// These three templates exist for their names: an enum argument, integer arguments and a template
// nested in another each have their own spelling once demangled.
template <tarvo::GradTarget G> struct CTemplated { float value = 0.0f; };
template <int A, int B> struct Element {};
template <typename E> struct Discretization { int order = 0; };

} // namespace ecs_test

// The descriptions are given at global scope under qualified names. A type needs both this and a
// ReflectedComponent alias naming itself: CDeclaredWithoutDescription has the alias alone and does
// not count as described.
SR_DeclareTypeInfo(, ecs_test::CDescribed)
SR_DeclareTypeInfo(, ecs_test::CNoDefault)

SR_BeginStruct(ecs_test::CDescribed)
    SR_Attribute(RIdidive::Attribute_DisplayName("Described"))
    SR_Attribute(RIdidive::Attribute_DoNotSerialize())
    SR_Field(value)
SR_EndStruct()

SR_BeginStruct(ecs_test::CNoDefault)
    SR_Attribute(RIdidive::Attribute_DisplayName("No default"))
    SR_Field(value)
SR_EndStruct()

const RIdidive::TypeInfo& ecs_test::CStaticDescription::GetTypeInfo() {
    // Hands out the very object that CDescribed registers with, so attaching it would give two
    // records one name and one reflection id.
    return RIdidiveTypeTraits<ecs_test::CDescribed>::GetTypeInfo();
}

namespace tarvo {
namespace {

using ecs_test::CDescribed;
using ecs_test::CPlain;
using ecs_test::TagPlain;
using Registry = entt::basic_registry<entt::entity>;

// The path as log messages and assertion records give it, without a file extension. Both kinds of
// report are compared with this one string.
constexpr const char* kRegistryFile = "tarvo_physics/src/ecs/tarvo_ecs_registry";

// Adds assertion recording to the log capture of the base class. A test that expects assertions
// calls RecordAssertions() first and then reads Reports(), which lists them in the order they were
// raised.
class ComponentRegistryTest : public testing::LogCaptureTest {
protected:
    // Lets execution continue after an assertion and records it.
    void RecordAssertions() { _reports = &testing::RecordAssertions(); }
    // Needs an earlier RecordAssertions() in the same test, since the pointer is null until then.
    const std::vector<testing::RecordedAssertion>& Reports() const { return *_reports; }

    // Goes between initialisation and finalisation. The order here, CPlain, TagPlain, CDescribed,
    // is not the order by name, so a table that starts with CDescribed shows that finalisation
    // sorted it.
    void RegisterTestTypes(Registry& registry) {
        ecs::RegisterComponent<CPlain>(registry);
        ecs::RegisterComponent<TagPlain>(registry);
        ecs::RegisterComponent<CDescribed>(registry);
    }

private:
    // Points at the recorder's own list and does not own it. Assertions raised after the pointer
    // was taken appear through it too.
    const std::vector<testing::RecordedAssertion>* _reports = nullptr;
};

// Copies the names in table order without sorting them, so that comparing the result also checks
// the order.
std::vector<std::string> Names(const Registry& registry) {
    std::vector<std::string> names;
    for (const ecs::ComponentTypeInfo& record : ecs::GetAllComponentTypes(registry)) {
        names.push_back(record.name);
    }
    return names;
}

TEST_F(ComponentRegistryTest, FinalisedTableIsSortedByNameWithItsCallbacks) {
    Registry registry;
    ecs::InitializeComponentRegistryOnce(registry);
    RegisterTestTypes(registry);
    // Registration makes the storages.
    EXPECT_EQ(registry.storage().size(), 3u);
    ecs::FinalizeComponentRegistration(registry);

    EXPECT_EQ(Names(registry),
              (std::vector<std::string>{"ecs_test::CDescribed", "ecs_test::CPlain", "ecs_test::TagPlain"}));
    const auto records = ecs::GetAllComponentTypes(registry);
    const ecs::ComponentTypeInfo& described = records[0];
    // Compares addresses: the record refers to the type's one description and does not hold a
    // copy.
    EXPECT_EQ(described.reflectionInfo, &RIdidiveTypeTraits<CDescribed>::GetTypeInfo());
    EXPECT_EQ(described.enttId, entt::type_id<CDescribed>().hash());
    EXPECT_EQ(records[1].reflectionInfo, nullptr);
    const ecs::ComponentTypeInfo& tag = records[2];
    EXPECT_TRUE(tag.getStorage && tag.tryCtx);
    // There is no TagPlain object to point at, so these two callbacks stay empty. Code that walks
    // the records has to test them before calling.
    EXPECT_FALSE(tag.getComponent);
    EXPECT_FALSE(tag.getComponentPages);

    const auto* table = registry.ctx().find<ecs::CComponentMetadata>();
    ASSERT_NE(table, nullptr);
    EXPECT_TRUE(table->isFinal);
    EXPECT_EQ(table->indexByEnttId.size(), 3u);
    // One entry against three in the other index, because a reflection id exists just for a
    // described type, here CDescribed.
    EXPECT_EQ(table->indexByTypeId.size(), 1u);
}

TEST_F(ComponentRegistryTest, CallbacksReachStoragesComponentsPagesAndContext) {
    Registry registry;
    ecs::InitializeComponentRegistryOnce(registry);
    RegisterTestTypes(registry);
    ecs::FinalizeComponentRegistration(registry);
    std::vector<entt::entity> e;
    // 1500 components are more than one entt page of 1024 holds, so the page callback has a second
    // page to show.
    for (int i = 0; i < 1500; ++i) {
        e.push_back(registry.create());
        registry.emplace<CPlain>(e.back(), i);
    }
    const ecs::ComponentTypeInfo* plain = ecs::TryGetComponentTypeInfo(registry, entt::type_id<CPlain>().hash());
    ASSERT_NE(plain, nullptr);
    entt::basic_sparse_set& storage = plain->getStorage(registry);
    // The callback returns the registry's own storage under its untyped base, so the addresses
    // must agree.
    EXPECT_EQ(&storage, &registry.storage<CPlain>());
    EXPECT_EQ(plain->getComponent(storage, e[700]), &registry.get<CPlain>(e[700]));
    auto* pages = static_cast<CPlain**>(plain->getComponentPages(storage));
    // Components lie in the order they were added, 1024 to a page: page 1, slot 475 is index 1024
    // + 475 = 1499, the last one. Another page size would move it.
    EXPECT_EQ(pages[1][475].count, 1499);
    EXPECT_EQ(&pages[0][5], &registry.get<CPlain>(e[5]));

    // The context is separate from the storages: 1500 entities have a CPlain by now, yet there is
    // no global one until the next line makes it.
    EXPECT_EQ(plain->tryCtx(registry), nullptr);
    CPlain& global = registry.ctx().emplace<CPlain>();
    EXPECT_EQ(plain->tryCtx(registry), &global);
}

TEST_F(ComponentRegistryTest, LookupsAndEnumerations) {
    Registry registry;
    ecs::InitializeComponentRegistryOnce(registry);
    RegisterTestTypes(registry);
    ecs::FinalizeComponentRegistration(registry);

    // Lookups take either of two ids, the reflection id from the description or entt's hash of the
    // type. They are distinct C++ types, which selects the overload and the index searched.
    const RIdidive::TypeId describedId = RIdidiveTypeTraits<CDescribed>::GetTypeInfo()._typeId;
    const ecs::ComponentTypeInfo* described = ecs::TryGetComponentTypeInfo(registry, describedId);
    ASSERT_NE(described, nullptr);
    EXPECT_EQ(described->name, "ecs_test::CDescribed");
    // A type without a description is found by its registry id only.
    EXPECT_NE(ecs::TryGetComponentTypeInfo(registry, entt::type_id<CPlain>().hash()), nullptr);
    // The same number as in the line above, but passed as a reflection id. CPlain has no entry in
    // that index, so the result is null and does not fall back to the other one.
    EXPECT_EQ(ecs::TryGetComponentTypeInfo(registry, RIdidive::TypeId(entt::type_id<CPlain>().hash())), nullptr);
    // A described type that was not registered here is not found: the description alone puts
    // nothing in the table.
    EXPECT_EQ(ecs::TryGetComponentTypeInfo(registry, entt::type_id<ecs_test::CNoDefault>().hash()), nullptr);

    std::vector<std::string> seen;
    // Appends to seen and does not reset it, so seen must be empty before each enumeration that
    // uses it.
    const ecs::ComponentTypeFn collect = [&](const ecs::ComponentTypeInfo& record) { seen.push_back(record.name); };
    ecs::EnumerateComponentsWithAttribute(registry, RIdidive::AttributeTypeId<RIdidive::Attribute_DoNotSerialize>(),
                                          collect);
    EXPECT_EQ(seen, std::vector<std::string>{"ecs_test::CDescribed"});
    seen.clear();
    // None of the registered types has this attribute, so the callback is not called at all.
    ecs::EnumerateComponentsWithAttribute(registry, RIdidive::AttributeTypeId<RIdidive::Attribute_Units>(), collect);
    EXPECT_TRUE(seen.empty());

    const entt::entity e = registry.create();
    // The tag is added before CPlain, but the enumeration below reports CPlain first: the order is
    // that of the names, not of insertion.
    registry.emplace<TagPlain>(e);
    registry.emplace<CPlain>(e);
    ecs::EnumerateComponentTypesForEntity(registry, e, collect);
    EXPECT_EQ(seen, (std::vector<std::string>{"ecs_test::CPlain", "ecs_test::TagPlain"}));
    seen.clear();
    ecs::EnumerateComponentTypesForEntity(registry, registry.create(), collect);
    EXPECT_TRUE(seen.empty());

    registry.ctx().emplace<TagPlain>();
    registry.ctx().emplace<CDescribed>();
    // CPlain is missing from the result although an entity has one, since this looks at context
    // values alone. seen is still empty from the check just above.
    ecs::EnumerateGlobalCtxComponentTypes(registry, collect);
    EXPECT_EQ(seen, (std::vector<std::string>{"ecs_test::CDescribed", "ecs_test::TagPlain"}));
    ecs::DetectUnregisteredComponents(registry);
}

// Without a description the name comes from the demangler and is compared character by character.
// Enum arguments appear as a cast of their number, so CurrentState gives (tarvo::GradTarget)0, and
// nested templates close with a space between the brackets. Renumbering GradTarget would change
// these names.
TEST_F(ComponentRegistryTest, UndescribedTypesAreNamedByTheirDemangledTypeName) {
    Registry registry;
    ecs::InitializeComponentRegistryOnce(registry);
    ecs::RegisterComponent<ecs_test::CTemplated<GradTarget::CurrentState>>(registry);
    ecs::RegisterComponent<ecs_test::CTemplated<GradTarget::PreviousState>>(registry);
    ecs::RegisterComponent<ecs_test::Discretization<ecs_test::Element<1, 4>>>(registry);
    ecs::FinalizeComponentRegistration(registry);
    EXPECT_EQ(Names(registry), (std::vector<std::string>{"ecs_test::CTemplated<(tarvo::GradTarget)0>",
                                                         "ecs_test::CTemplated<(tarvo::GradTarget)1>",
                                                         "ecs_test::Discretization<ecs_test::Element<1, 4> >"}));
}

// Whether a component registers with a description is its own declaration: neither a static
// GetTypeInfo() nor a description inherited from a base attaches one, so no component takes
// another type's name (and its captured state) by accident.
TEST_F(ComponentRegistryTest, OnlyAComponentsOwnDeclaredDescriptionIsAttached) {
    // The difference between the two is the ReflectedComponent alias; both can produce a type
    // description.
    static_assert(ecs::HasOwnComponentDescription<CDescribed>);
    static_assert(!ecs::HasOwnComponentDescription<ecs_test::CStaticDescription>);
    // These two would not compile as components: RegisterComponent's static assertions refuse
    // an inherited declaration and a declaration without a description.
    static_assert(ecs::DeclaresReflectedComponent<ecs_test::CDerivedFromDescribed> &&
                  !ecs::HasOwnComponentDescription<ecs_test::CDerivedFromDescribed>);
    static_assert(ecs::DeclaresReflectedComponent<ecs_test::CDeclaredWithoutDescription> &&
                  !ecs::HasOwnComponentDescription<ecs_test::CDeclaredWithoutDescription>);

    Registry registry;
    ecs::InitializeComponentRegistryOnce(registry);
    ecs::RegisterComponent<ecs_test::CStaticDescription>(registry);
    ecs::RegisterComponent<CDescribed>(registry);
    ecs::FinalizeComponentRegistration(registry);
    // Had the lent description been attached, both records would carry the name and reflection id
    // of CDescribed and clash at finalisation.
    ASSERT_EQ(ecs::GetAllComponentTypes(registry).size(), 2u);
    // Searched by entt's hash, which belongs to the type itself and finds the record whatever name
    // it was given.
    const ecs::ComponentTypeInfo* lent =
        ecs::TryGetComponentTypeInfo(registry, entt::type_id<ecs_test::CStaticDescription>().hash());
    ASSERT_NE(lent, nullptr);
    EXPECT_EQ(lent->reflectionInfo, nullptr);
    EXPECT_EQ(lent->name, "ecs_test::CStaticDescription");
    const ecs::ComponentTypeInfo* own = ecs::TryGetComponentTypeInfo(registry, entt::type_id<CDescribed>().hash());
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->reflectionInfo, &RIdidiveTypeTraits<CDescribed>::GetTypeInfo());
    EXPECT_EQ(own->name, "ecs_test::CDescribed");
}

// The callbacks take an untyped storage and cast it, so they must notice a storage of another
// component. Each call is a death test, run in a child process that is expected to end with
// SIGTRAP.
TEST_F(ComponentRegistryTest, ComponentCallbacksCheckTheStorageType) {
    Registry registry;
    ecs::InitializeComponentRegistryOnce(registry);
    RegisterTestTypes(registry);
    ecs::FinalizeComponentRegistration(registry);
    const entt::entity e = registry.create();
    // The entity really is in the CDescribed storage passed below, so the type of the storage is
    // the one thing wrong with the call.
    registry.emplace<CDescribed>(e);
    const ecs::ComponentTypeInfo* plain = ecs::TryGetComponentTypeInfo(registry, entt::type_id<CPlain>().hash());
    ASSERT_NE(plain, nullptr);
    // EXPECT_EXIT matches its pattern against what the child writes to stderr, so the assertion
    // text has to go there.
    testing::InstallStderrAssertHandler();
    EXPECT_EXIT(plain->getComponent(registry.storage<CDescribed>(), e), ::testing::KilledBySignal(SIGTRAP),
                "Invalid cast");
    EXPECT_EXIT(plain->getComponentPages(registry.storage<CDescribed>()), ::testing::KilledBySignal(SIGTRAP),
                "Invalid cast");
}

TEST_F(ComponentRegistryTest, UnregisteredStoragesAreCountedAtFinalisation) {
    Registry registry;
    ecs::InitializeComponentRegistryOnce(registry);
    ecs::RegisterComponent<CPlain>(registry);
    // emplace makes the storage by itself, without a record in the table. That CDescribed has a
    // description does not help; what counts is the missing registration.
    registry.emplace<CDescribed>(registry.create());
    ecs::FinalizeComponentRegistration(registry);
    // Storages made after finalisation are counted by nothing.
    registry.storage<TagPlain>();
    const auto messages = Messages();
    // Exactly one message, about one type: CPlain is registered, CDescribed is not, and TagPlain
    // came after the count was taken.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].channel, LogChannel::Warning);
    EXPECT_EQ(messages[0].file, kRegistryFile);
    EXPECT_EQ(messages[0].message,
              "There are 1 ECS components that have been used with the entt::registry but not explicitly registered "
              "via tarvo::ecs::RegisterComponent. Unfortunately, we don't know what they are called. Please find them "
              "and register them.\n");
}

TEST_F(ComponentRegistryTest, TheUnregisteredWarningNeedsTheWarningChannel) {
    log_impl::EnableLogChannel(LogChannel::Warning, false);
    Registry registry;
    ecs::InitializeComponentRegistryOnce(registry);
    // Makes a storage that has no record, as in the test before, but this time with the channel
    // switched off.
    registry.storage<CPlain>();
    ecs::FinalizeComponentRegistration(registry);
    EXPECT_TRUE(Messages().empty());
}

// Recording lets execution go on after a failed check, so one registry can go through all the
// wrong calls in turn. The five expected entries belong, in order, to the first registration, the
// second initialisation, the early read of the table, the second finalisation and the last
// registration.
TEST_F(ComponentRegistryTest, CallOrderAssertions) {
    RecordAssertions();
    Registry registry;
    ecs::RegisterComponent<CPlain>(registry);
    ecs::InitializeComponentRegistryOnce(registry);
    ecs::InitializeComponentRegistryOnce(registry);
    // Reading the table before it is final raises an assertion and yields an empty list.
    EXPECT_EQ(ecs::GetAllComponentTypes(registry).size(), 0u);
    ecs::FinalizeComponentRegistration(registry);
    ecs::FinalizeComponentRegistration(registry);
    ecs::RegisterComponent<CPlain>(registry);

    const std::vector<std::pair<std::string, std::string>> expected{
        {"metadata != nullptr", "Please call InitializeComponentRegistryOnce first."},
        {"!reg.try_ctx<CComponentMetadata>()", "Redundant call to InitializeComponentRegistryOnce"},
        {"metadata->isFinal || !finalOnly", "You must call FinalizeComponentRegistration first."},
        {"!metadata.isFinal", "FinalizeComponentRegistration has already been called."},
        {"!metadata.isFinal", "It is illegal to register components after calling FinalizeComponentRegistration."},
    };
    // Must be fatal, since the loop indexes both lists with the same counter.
    ASSERT_EQ(Reports().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(Reports()[i].expression, expected[i].first);
        EXPECT_EQ(Reports()[i].message, expected[i].second);
        EXPECT_EQ(Reports()[i].file, kRegistryFile);
    }
    // The registration before the table existed still made its storage; the late one changed nothing.
    EXPECT_EQ(ecs::GetAllComponentTypes(registry).size(), 0u);
    // The const overload returns a pointer, null when there is no such storage. The non-const one
    // would create the storage and so prove nothing.
    EXPECT_NE(std::as_const(registry).storage<CPlain>(), nullptr);
}

TEST_F(ComponentRegistryTest, DuplicatesAreReportedAtFinalisation) {
    RecordAssertions();
    Registry registry;
    ecs::InitializeComponentRegistryOnce(registry);
    ecs::RegisterComponent<CPlain>(registry);
    ecs::RegisterComponent<CDescribed>(registry);
    ecs::RegisterComponent<CPlain>(registry);
    ecs::RegisterComponent<CDescribed>(registry);
    // Registering a type twice raises nothing at that moment; the clash shows when finalisation
    // builds the indexes.
    EXPECT_TRUE(Reports().empty());
    ecs::FinalizeComponentRegistration(registry);
    // The reports follow the sorted names, not the registration order, so CDescribed comes first.
    // It clashes in both indexes and gives two reports; CPlain has no reflection id and gives one,
    // 2 + 1 = 3.
    ASSERT_EQ(Reports().size(), 3u);
    EXPECT_EQ(Reports()[0].expression, "wasAdded");
    EXPECT_EQ(Reports()[0].message, "The ECS component ecs_test::CDescribed has already been registered.");
    EXPECT_EQ(Reports()[1].message,
              "The RIdidive::TypeId for ECS component ecs_test::CDescribed has already been registered. This should "
              "not be possible unless the entt::id_type has also been registered. See assert above.");
    EXPECT_EQ(Reports()[2].message, "The ECS component ecs_test::CPlain has already been registered.");
}

TEST_F(ComponentRegistryTest, RegistrationRefusals) {
    RecordAssertions();
    Registry registry;
    ecs::InitializeComponentRegistryOnce(registry);
    ecs::RegisterComponent<ecs_test::CNoDefault>(registry);
    // Calls the untemplated function directly, because RegisterComponent fills in the callbacks
    // itself. The last four arguments are the storage, component, pages and context callbacks;
    // here the storage one is empty, and in the next call the context one.
    ecs::detail::RegisterComponentImpl(registry, nullptr, entt::type_id<int>(), typeid(int), {}, {}, {},
                                       [](Registry&) -> void* { return nullptr; });
    ecs::detail::RegisterComponentImpl(registry, nullptr, entt::type_id<long>(), typeid(long),
                                       [](Registry& r) -> entt::basic_sparse_set& { return r.storage<long>(); }, {}, {},
                                       {});
    // Three reports for three calls. The empty component and pages callbacks raise none, as tags
    // have to leave them out.
    ASSERT_EQ(Reports().size(), 3u);
    EXPECT_EQ(Reports()[0].expression,
              "!reflectionInfo || (reflectionInfo->_constructInPlace && reflectionInfo->_destructInPlace)");
    EXPECT_EQ(Reports()[0].message, "Please add a default constructor to ecs_test::CNoDefault for maximum "
                                    "compatibility with generic reflection-based features.");
    EXPECT_EQ(Reports()[1].expression, "!!getStorage");
    EXPECT_EQ(Reports()[1].message, "All components must implement this function.");
    EXPECT_EQ(Reports()[2].expression, "!!tryCtx");
}

// ---- module initialisation and groups

// What a scene constructor does with its new registry.
void SetUpLikeAScene(Registry& registry) {
    // The order matters: the modules need the table to register into, and nothing can be added
    // once it is final.
    ecs::InitializeComponentRegistryOnce(registry);
    ecs::InitializeOnce(registry);
    ecs::FinalizeComponentRegistration(registry);
}

TEST_F(ComponentRegistryTest, ModuleInitialisationRegistersEachTypeOnce) {
    Registry registry;
    SetUpLikeAScene(registry);
    // Finalisation logs a warning when a storage has no record, so silence means that the modules
    // registered whatever storages they made.
    EXPECT_TRUE(Messages().empty());
    const size_t numTypes = ecs::GetAllComponentTypes(registry).size();
    // The actor module's user data, the articulated components, the blended module's three, the
    // capture callbacks and restored records and the common set come first (their own tests check
    // them).
    constexpr size_t kCommon = 1 + 32 + 3 + 2 + 55;
    // The ids come in the order the storages were made, unlike the table, which is sorted by name.
    // The position checks below depend on this.
    const std::vector<entt::id_type> ids = testing::StorageIds(registry);
    // As many storages as records: no type is registered without a storage or has a storage
    // without a record.
    ASSERT_EQ(ids.size(), numTypes);
    // The next line advances an iterator by kCommon = 93, which must stay inside the list.
    ASSERT_GT(ids.size(), kCommon);
    const std::set<entt::id_type> common(ids.begin(), ids.begin() + kCommon);
    for (const ecs::ComponentTypeInfo& record : ecs::GetAllComponentTypes(registry)) {
        if (common.count(record.enttId) != 0) {
            continue;
        }
        // Only the constraint targets, the rigid, simulation and soft modules' captured components,
        // the seeded gradients and the recording switches (also a registry-context value), are
        // described so far.
        static const std::set<std::string> described = {
            "tarvo::CConstraintTarget<float,tarvo::TimeStep::Current>",
            "tarvo::CConstraintTarget<float,tarvo::TimeStep::StageStart>",
            "tarvo::CConstraintTarget<tarvo::NdArray<float,3>,tarvo::TimeStep::Current>",
            "tarvo::CConstraintTarget<tarvo::NdArray<float,3>,tarvo::TimeStep::StageStart>",
            "tarvo::CConstraintTarget<tarvo::Quaternion,tarvo::TimeStep::Current>",
            "tarvo::CConstraintTarget<tarvo::Quaternion,tarvo::TimeStep::StageStart>",
            "tarvo::CConstraintTarget<tarvo::TransformRT,tarvo::TimeStep::Current>",
            "tarvo::CConstraintTarget<tarvo::TransformRT,tarvo::TimeStep::StageStart>",
            "tarvo::CActorConvergenceWeights",
            "tarvo::CControllerTarget<tarvo::TimeStep::Current>",
            "tarvo::CControllerTarget<tarvo::TimeStep::Previous>",
            "tarvo::CControllerTargetVelocity",
            "tarvo::CTargetOwners",
            "tarvo::CExternalForces",
            "tarvo::CIntegrationRigidVels",
            "tarvo::CContactImpacts",
            "tarvo::CPrevRigidVelocity",
            "tarvo::CContactCarriedLoad",
            "tarvo::CContactRestingLoad",
            "tarvo::CContactBandState",
            "tarvo::CLinkPairHolds",
            "tarvo::CRigidTransformEval",
            "tarvo::CRigidVel<tarvo::TimeStep::Current>",
            "tarvo::CRigidVel<tarvo::TimeStep::Previous>",
            "tarvo::CRigidVel<tarvo::TimeStep::StageStart>",
            "tarvo::RecordingParams",
            "tarvo::CIntegrationRodPoses",
            "tarvo::CRodPose<tarvo::TimeStep::Current>",
            "tarvo::CRodPose<tarvo::TimeStep::Previous>",
            "tarvo::CRodPose<tarvo::TimeStep::StageStart>",
            "tarvo::CDiffStateGrad",
            "tarvo::CDiffDerivedStepGrad",
            "tarvo::CDiffTargetPoseGrad",
        };
        // The names in the set are spelled as the descriptions give them, without a space after a
        // comma, unlike demangled names. A type outside the common block that gains a description
        // has to be added to the set, or the other branch fails.
        if (described.count(record.name) != 0) {
            EXPECT_NE(record.reflectionInfo, nullptr);
        } else {
            EXPECT_EQ(record.reflectionInfo, nullptr) << record.name;
        }
    }
    // The module order is the storage order: actor (1 type), articulated (32), blended (3), capture (2), common
    // components (55), compound (3), constraint (27), contact (32), contact_filter (3),
    // controller (8), debug_draw_systems (2), differentiable (23), discretization (35), group (2), island (12), the soft
    // and shell material parameters (2), query (19), rigid (7), rom::hyper (1), rom (15),
    // rom::jacobian (3), scene_recorder (2), shape (2), simulation (17), skinned (7), snle (6), soft (6),
    // shell (0), point_cloud_contact (5),
    // rod (14).
    EXPECT_EQ(ids[kCommon], entt::type_id<compound::TagAutoCompound>().hash());
    EXPECT_EQ(ids[kCommon + 1], entt::type_id<compound::TagAutoCompoundChanged>().hash());
    EXPECT_EQ(ids[kCommon + 2], entt::type_id<TagEnsureEntityInCompound>().hash());
    // From here each base is the previous one plus the sizes of the modules between, so a type
    // added to a module shifts what follows. With kCommon = 93, t is 96, the first constraint
    // type.
    const size_t t = kCommon + 3;
    EXPECT_EQ(ids[t], entt::type_id<CConstraintGlobalSparsityCache>().hash());
    EXPECT_EQ(ids[t + 2], entt::type_id<CConstraintInfo>().hash());
    EXPECT_EQ(ids[t + 4], entt::type_id<CConstraintData<ConstraintType::RigidSphericalJoint>>().hash());
    EXPECT_EQ(ids[t + 18], entt::type_id<CConstraintData<ConstraintType::Articulated3dRotationRange>>().hash());
    // The last eight of the 27 constraint types, t + 19 to t + 26, are the targets: four value
    // types, each for two time steps.
    EXPECT_EQ(ids[t + 19], (entt::type_id<CConstraintTarget<float, TimeStep::Current>>().hash()));
    EXPECT_EQ(ids[t + 26], (entt::type_id<CConstraintTarget<TransformRT, TimeStep::StageStart>>().hash()));
    // k = 96 + 27 = 123. The 32 contact types fill k to k + 31, the three filter types end at k +
    // 34 and the eight controller types at k + 42.
    const size_t k = t + 27;
    EXPECT_EQ(ids[k], (entt::type_id<CActiveCollisions<ContactType::Async, TimeStep::Current>>().hash()));
    EXPECT_EQ(ids[k + 32], entt::type_id<CContactFilterTable>().hash());
    EXPECT_EQ(ids[k + 33], entt::type_id<CContactLayer>().hash());
    EXPECT_EQ(ids[k + 35], entt::type_id<CPoseSliceController<LinkPosConstraint>>().hash());
    EXPECT_EQ(ids[k + 42], entt::type_id<CTargetOwners>().hash());
    // An offset inside the contact types, not the start of a module: d + 29 is k + 43, the first
    // of the two debug drawing types, right after the controllers.
    const size_t d = k + 14;
    EXPECT_EQ(ids[d + 29], entt::type_id<mesh_deformation_local::CInitialPivotTransform>().hash());
    EXPECT_EQ(ids[d + 30], entt::type_id<mesh_surface_local::CInitialRootTransform>().hash());
    // d + 31 = k + 45 = 168, where the 23 differentiable types begin. The discretization types
    // follow at f + 23.
    const size_t f = d + 31;
    EXPECT_EQ(ids[f], entt::type_id<TagDifferentiableScene>().hash());
    EXPECT_EQ(ids[f + 22], entt::type_id<CIslandBackPropSolverStats>().hash());
    EXPECT_EQ(ids[f + 23], entt::type_id<CMeshPivot>().hash());
    // Skips the 23 differentiable and 35 discretization types: 168 + 58 = 226, the first group
    // type. The two group and twelve island types then end at c + 13.
    const size_t c = f + 23 + 35;
    const size_t m = c + 14;
    const size_t q = m + 2;
    const size_t r = q + 19;
    EXPECT_EQ(ids[c + 0], entt::type_id<CGroupMembers>().hash());
    EXPECT_EQ(ids[c + 1], entt::type_id<CGroupMemberInfo>().hash());
    EXPECT_EQ(ids[c + 3], entt::type_id<CIslandDescendants>().hash());
    EXPECT_EQ(ids[c + 13], entt::type_id<TagForceSingleIsland>().hash());
    EXPECT_EQ(ids[m], entt::type_id<CSoftMaterialParams>().hash());
    EXPECT_EQ(ids[m + 1], entt::type_id<CShellMaterialParams>().hash());
    EXPECT_EQ(ids[q + 0], entt::type_id<CActiveQuerySet>().hash());
    EXPECT_EQ(ids[q + 18], entt::type_id<CQueryConstraintForce>().hash());
    EXPECT_EQ(ids[r + 0], entt::type_id<CRigidBodyInertia>().hash());
    EXPECT_EQ(ids[r + 5], entt::type_id<CContactImpacts>().hash());
    EXPECT_EQ(ids[r + 6], entt::type_id<CRigidExportParams>().hash());
    // The seven rigid types end at 267, so o is 268. One rom::hyper type, 15 rom types, three
    // Jacobian types and two recorder types follow, which puts s at o + 21 = 289.
    const size_t o = r + 7;
    EXPECT_EQ(ids[o + 0], entt::type_id<rom::hyper::CDynamicSampleMeshBshManager>().hash());
    EXPECT_EQ(ids[o + 1], entt::type_id<CNeuralNetCromDecoderData>().hash());
    EXPECT_EQ(ids[o + 15], entt::type_id<TagRomActorFixRigidTransformInSolve>().hash());
    EXPECT_EQ(ids[o + 16], entt::type_id<rom::CIntermediateRomJacobian>().hash());
    EXPECT_EQ(ids[o + 18], entt::type_id<rom::CRomJacobianTypes>().hash());
    EXPECT_EQ(ids[o + 19], entt::type_id<CRecordingData>().hash());
    EXPECT_EQ(ids[o + 20], entt::type_id<RecordingParams>().hash());
    const size_t s = o + 21;
    EXPECT_EQ(ids[s + 0], entt::type_id<CShape>().hash());
    EXPECT_EQ(ids[s + 1], entt::type_id<CArticulatedBodyShape>().hash());
    EXPECT_EQ(ids[s + 2], entt::type_id<CActorConvergenceWeights>().hash());
    EXPECT_EQ(ids[s + 2 + 17], entt::type_id<CSkinnedComposition>().hash());
    EXPECT_EQ(ids[s + 2 + 17 + 6], entt::type_id<skinned::CSkinnedHessianTurn>().hash());
    EXPECT_EQ(ids[s + 2 + 17 + 7], entt::type_id<CActorSnle>().hash());
    // After s come 2 shape, 17 simulation, 7 skinned and 6 snle types, so the soft types begin at
    // 289 + 32 = 321. The check at soft - 1 pins the end of the block before.
    const size_t soft = s + 2 + 17 + 7 + 6;
    EXPECT_EQ(ids[soft - 1], entt::type_id<CSoftSkinnedUnposedSnle>().hash());
    EXPECT_EQ(ids[soft + 0], entt::type_id<CActorAsyncContactSemaphore>().hash());
    EXPECT_EQ(ids[soft + 1], entt::type_id<CRigidTransformEval>().hash());
    EXPECT_EQ(ids[soft + 2], entt::type_id<soft::EvalPoint>().hash());
    EXPECT_EQ(ids[soft + 3], entt::type_id<CSkinnedEnergy>().hash());
    EXPECT_EQ(ids[soft + 4], entt::type_id<CStressDisplacementRef>().hash());
    EXPECT_EQ(ids[soft + 5], entt::type_id<CSoftExportParams>().hash());
    const size_t p = soft + 6;
    // p is 327. Behind the five point cloud types come 17 more, the 14 rod types and three result
    // types, for a total of 327 + 22 = 349. A type added at the very end is caught here.
    ASSERT_EQ(ids.size(), p + 5 + 17);
    EXPECT_EQ(ids[p + 0], entt::type_id<CPointCloudColliderParams>().hash());
    EXPECT_EQ(ids[p + 1], entt::type_id<SpatialHashTable>().hash());
    EXPECT_EQ(ids[p + 2], entt::type_id<CNodalWeights>().hash());
    EXPECT_EQ(ids[p + 3], entt::type_id<CColliderPointCloudDiscretization>().hash());
    EXPECT_EQ(ids[p + 4], entt::type_id<TagUsePointCloudContact>().hash());
    EXPECT_EQ(ids[p + 5], entt::type_id<CPolylineMesh>().hash());
    EXPECT_EQ(ids[p + 12], entt::type_id<CRodPose<TimeStep::Current>>().hash());
    // Counted from the end this is p + 18, the last of the 14 rod types. The three result types
    // checked next are registered after all the modules listed above.
    EXPECT_EQ(ids[ids.size() - 4], entt::type_id<TagUseVisualMeshContact>().hash());
    EXPECT_EQ(ids[ids.size() - 3], entt::type_id<rod::CRodStencilResults>().hash());
    EXPECT_EQ(ids[ids.size() - 2], entt::type_id<soft::CSoftElementResults>().hash());
    EXPECT_EQ(ids.back(), entt::type_id<shell::CShellElementResults>().hash());

    RecordAssertions();
    // Runs the modules again on a final table. Each registration is refused with an assertion, and
    // the unchanged size below shows that none got through.
    ecs::InitializeOnce(registry);
    ASSERT_FALSE(Reports().empty());
    EXPECT_EQ(Reports()[0].message,
              "It is illegal to register components after calling FinalizeComponentRegistration.");
    EXPECT_EQ(ecs::GetAllComponentTypes(registry).size(), numTypes);
}

TEST_F(ComponentRegistryTest, ScenesOnSeveralThreadsGetTheSameTable) {
    // Sized before the threads start, so the elements do not move while the threads hold
    // references to them.
    std::vector<std::vector<std::pair<std::string, uint32_t>>> tables(4);
    std::vector<std::thread> threads;
    for (auto& table : tables) {
        // The capture refers to the vector element, not to the loop variable, so each thread fills
        // its own table in a registry of its own and no lock is needed.
        threads.emplace_back([&table] {
            Registry registry;
            SetUpLikeAScene(registry);
            for (const ecs::ComponentTypeInfo& record : ecs::GetAllComponentTypes(registry)) {
                table.emplace_back(record.name, record.enttId);
            }
        });
    }
    // The tables may be read only after the threads have finished writing them.
    for (auto& thread : threads) {
        thread.join();
    }
    // The same table as one made on this thread.
    Registry reference;
    SetUpLikeAScene(reference);
    std::vector<std::pair<std::string, uint32_t>> expected;
    for (const ecs::ComponentTypeInfo& record : ecs::GetAllComponentTypes(reference)) {
        expected.emplace_back(record.name, record.enttId);
    }
    // Without this, empty tables on all sides would compare equal and the test would pass without
    // checking anything.
    ASSERT_FALSE(expected.empty());
    for (const auto& table : tables) {
        EXPECT_EQ(table, expected);
    }
}

TEST(ActorGroups, MembershipComponents) {
    // A copy would leave two lists claiming the same members, so the component can be moved but
    // not copied.
    static_assert(!std::is_copy_constructible_v<CGroupMembers> && std::is_move_constructible_v<CGroupMembers>);
    static_assert(!std::is_copy_constructible_v<CGroupMemberInfo>);
    Registry registry;
    SetUpLikeAScene(registry);
    const entt::entity articulated = registry.create();
    auto& members = registry.emplace<CGroupMembers>(articulated);
    EXPECT_TRUE(members.actors.empty() && members.constraints.empty());
    for (int i = 0; i < 3; ++i) {
        const entt::entity link = registry.create();
        registry.get<CGroupMembers>(articulated).actors.push_back(link);
        // Sets the link back from the member to its group. Both directions are stored separately,
        // so the code that adds a member has to write both, as this loop does.
        registry.emplace<CGroupMemberInfo>(link, articulated);
    }
    const auto& links = registry.get<CGroupMembers>(articulated).actors;
    ASSERT_EQ(links.size(), 3u);
    for (const entt::entity link : links) {
        EXPECT_EQ(registry.get<CGroupMemberInfo const>(link).group, articulated);
    }
    // A default record belongs to no group, which is told by entt::null and not by entity 0, a
    // valid entity.
    EXPECT_TRUE(CGroupMemberInfo().group == entt::null);
}

} // namespace
} // namespace tarvo
