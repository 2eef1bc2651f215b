/*
 * Tests which contacts are allowed: a table holds ordered layer pairs and ordered entity pairs,
 * and a contact counts as enabled until an entry switches it off. The first fixture works on a
 * bare table or registry. The second goes through the scene and its actors, so names, handles and
 * error objects turn into table entries that are then read back. The last one calls InitRigidActor
 * on a fresh entity to see what a refused or partly usable collider leaves behind. Layers named by
 * actors and by scene calls land in one table in the registry context, so the expected ids and
 * counts depend on the calls made before them.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "utils/assert_recorder.h"

#include "contact/tarvo_contact.h"
#include "contact/tarvo_contact_filter.h"
#include "ecs/tarvo_ecs_registry.h"
#include "rigid/tarvo_rigid_creation.h"
#include "testing/rigid_fixtures.h"
#include "testing/storage_ids.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;
using Vec3 = NdArray<float, 3>;

class ContactFilterTableTest : public testing::LogCaptureTest {};

TEST_F(ContactFilterTableTest, TheContactModulePlacesAnEmptyTableAndTheFilterRegistersItsComponents) {
    Registry registry;
    ecs::InitializeComponentRegistryOnce(registry);
    contact::InitializeOnce(registry);
    const auto* table = registry.ctx().find<CContactFilterTable>();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->GetNumLayers(), 0u);
    contact_filter::InitializeOnce(registry);
    const std::vector<entt::id_type> ids = testing::StorageIds(registry);
    // Positions are counted from the end, so storages registered earlier do not matter. With fewer
    // than three ids the unsigned size() - 3 would wrap around, hence the fatal check before the
    // indexing.
    ASSERT_GE(ids.size(), 3u);
    EXPECT_EQ(ids[ids.size() - 3], entt::type_id<CContactFilterTable>().hash());
    EXPECT_EQ(ids[ids.size() - 2], entt::type_id<CContactLayer>().hash());
    EXPECT_EQ(ids.back(), entt::type_id<CLinkPairHolds>().hash());
}

TEST_F(ContactFilterTableTest, PairsAreOrderedAndLayersAreTestedBeforeEntities) {
    CContactFilterTable table;
    EXPECT_EQ(GetContactLayerId(table, "a"), ContactLayerId::None);
    EXPECT_EQ(table.GetNumLayers(), 0u) << "a lookup adds nothing";
    // The empty name is no layer even for the adding function, and it uses up no id: "a" still
    // gets 1 below.
    EXPECT_EQ(GetOrAddContactLayerId(table, ""), ContactLayerId::None);
    const ContactLayerId a = GetOrAddContactLayerId(table, "a");
    const ContactLayerId b = GetOrAddContactLayerId(table, "b");
    EXPECT_EQ(a, ContactLayerId{1});
    EXPECT_EQ(b, ContactLayerId{2});
    // Asking again for a known name returns its old id, so the count stays at 2.
    EXPECT_EQ(GetOrAddContactLayerId(table, "a"), a);
    EXPECT_EQ(GetContactLayerId(table, "b"), b);
    EXPECT_EQ(table.GetNumLayers(), 2u);

    // The table needs no registry: it treats an entity as a plain key, so identifiers made from
    // integers are enough here.
    const auto e1 = static_cast<entt::entity>(1);
    const auto e2 = static_cast<entt::entity>(2);
    // Everything collides by default, also an actor without a layer and a self pair.
    EXPECT_TRUE(IsContactEnabled(table, e1, e2, a, b));
    EXPECT_TRUE(IsContactEnabled(table, e1, e1, ContactLayerId::None, ContactLayerId::None));

    // The first argument is the colliding side and the second the collider side, as the asserted
    // expressions at the end of the test show. Only a against b is switched off here.
    table.EnableLayerContact(a, b, false);
    EXPECT_FALSE(IsContactEnabled(table, e1, e2, a, b));
    EXPECT_TRUE(IsContactEnabled(table, e2, e1, b, a)) << "only the one direction";
    EXPECT_TRUE(IsContactEnabled(table, e1, e2, ContactLayerId::None, b)) << "no layer, no layer entry";
    // Two disables followed by a single enable must leave the pair enabled, so an entry is either
    // there or not; disables are not counted.
    table.EnableLayerContact(a, b, false); // twice changes nothing
    table.EnableLayerContact(a, b, true);
    EXPECT_TRUE(IsContactEnabled(table, e1, e2, a, b));
    table.EnableLayerContact(a, b, true); // enabling an enabled pair changes nothing

    table.EnableLayerContact(a, a, false);
    EXPECT_FALSE(IsContactEnabled(table, e1, e1, a, a)) << "self contact on a disabled layer";

    // Entity pairs: ordered, and no entity entry re-enables a disabled layer pair.
    table.EnableEntityContact(e1, e2, false);
    // Layer b has no entry against itself, so a false result can only come from the entity pair.
    // The checks after RemoveEntity use (b, b) for the same reason.
    EXPECT_FALSE(IsContactEnabled(table, e1, e2, b, b));
    EXPECT_TRUE(IsContactEnabled(table, e2, e1, b, b));
    // The pair (a, a) is still disabled from above. Enabling the entities explicitly must not
    // override it: a contact needs both the layer test and the entity test to pass.
    table.EnableEntityContact(e2, e1, true);
    EXPECT_FALSE(IsContactEnabled(table, e2, e1, a, a));
    // The packed key keeps the two halves apart: (1, 2) is not (2, 1), and (3, 1) and (1, 3) stay.
    const auto e3 = static_cast<entt::entity>(3);
    table.EnableEntityContact(e3, e1, false);
    table.EnableEntityContact(e2, e3, false);
    // Entity 1 is the first half of (1, 2) and the second half of (3, 1), so removal has to look
    // at both halves of the key. Only (2, 3) is left afterwards.
    table.RemoveEntity(e1);
    EXPECT_TRUE(IsContactEnabled(table, e1, e2, b, b));
    EXPECT_TRUE(IsContactEnabled(table, e3, e1, b, b));
    EXPECT_FALSE(IsContactEnabled(table, e2, e3, b, b)) << "pairs without the entity stay";

    // From here on failed assertions are collected. Each of the four calls passes one invalid
    // argument, and the reports are expected in call order, one side per call.
    std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    table.EnableLayerContact(ContactLayerId::None, a, false);
    table.EnableLayerContact(a, ContactLayerId::None, false);
    table.EnableEntityContact(entt::null, e1, false);
    table.EnableEntityContact(e1, entt::null, false);
    // Fatal, because the lines below index the first four reports.
    ASSERT_GE(reports.size(), 4u);
    EXPECT_EQ(reports[0].expression, "collidingLayer != ContactLayerId::None");
    EXPECT_EQ(reports[1].expression, "colliderLayer != ContactLayerId::None");
    EXPECT_EQ(reports[2].expression, "collidingEntity != entt::null");
    EXPECT_EQ(reports[3].expression, "colliderEntity != entt::null");
}

// Runs the filter through a real scene. Ids are read from the actors' CContactLayer component and
// pairs from the table in the registry context, so both the public answers and the stored state
// can be checked.
class ContactLayerSceneTest : public testing::RigidSceneTest {
protected:
    // Creates a static sphere of radius 0.5 on the given layer, where the empty string means no
    // layer. A failure is reported with a non-fatal check, since gtest's fatal ones cannot be used
    // in a function that returns a value; callers therefore assert on the pointers before using
    // them.
    Actor* Ball(const std::string& layer, Vec3 centre = {0, 0, 0}) {
        Error error;
        const ShapeHandle shape = _context->CreateSphereShape(centre, 0.5f, error);
        RigidActorParams params;
        params.shape = shape;
        params.isStatic = true;
        params.layer = layer;
        Actor* actor = _scene->CreateRigidActor(params, error);
        EXPECT_NE(actor, nullptr) << error.GetMessage();
        return actor;
    }
    // Turns the handle's entity value back into the registry's entity type. It reads through the
    // actor, so the entity has to be fetched before the actor is destroyed.
    static entt::entity EntityOf(Actor* actor) {
        return static_cast<entt::entity>(actor->GetHandle().GetEntityValue());
    }
    const CContactFilterTable& Table() { return Reg().ctx().get<CContactFilterTable>(); }
    // Copies each name, as a string_view need not outlive the callback. The set hides order and
    // duplicates, which is why the tests compare GetNumContactLayers separately.
    std::set<std::string> Names() {
        std::set<std::string> names;
        _scene->EnumerateContactLayerNames([&](std::string_view n) { names.emplace(n); });
        return names;
    }
};

TEST_F(ContactLayerSceneTest, ActorsGetLayerIdsInOrderOfFirstUse) {
    EXPECT_EQ(_scene->GetNumContactLayers(), 0u);
    EXPECT_TRUE(Names().empty());
    Actor* a1 = Ball("A");
    Actor* b = Ball("B");
    Actor* a2 = Ball("A");
    Actor* none = Ball("");
    ASSERT_TRUE(a1 && b && a2 && none);
    // Ids follow first use: "A" takes 1, "B" takes 2, the second "A" finds 1 again, and the empty
    // name adds no layer, which leaves a count of 2.
    EXPECT_EQ(Reg().get<CContactLayer>(EntityOf(a1))._layerId, ContactLayerId{1});
    EXPECT_EQ(Reg().get<CContactLayer>(EntityOf(b))._layerId, ContactLayerId{2});
    EXPECT_EQ(Reg().get<CContactLayer>(EntityOf(a2))._layerId, ContactLayerId{1});
    // An actor without a layer still carries the component, holding None; otherwise get would have
    // nothing to return.
    EXPECT_EQ(Reg().get<CContactLayer>(EntityOf(none))._layerId, ContactLayerId::None);
    EXPECT_EQ(_scene->GetNumContactLayers(), 2u);
    EXPECT_EQ(Names(), (std::set<std::string>{"A", "B"}));
    EXPECT_EQ(a1->GetContactLayer(), "A");
    EXPECT_EQ(none->GetContactLayer(), "");

    // Setting a layer by name: a new name is added, a second actor on it shares the id, the empty
    // name gives None, and each change goes through the component's update signal.
    int updates = 0;
    // entt keeps a reference to the connected instance, so the listener has to outlive the
    // connection. It is disconnected below, before the counter goes out of scope.
    struct Counter {
        int* count;
        void OnUpdate(Registry&, entt::entity) { ++*count; }
    } counter{&updates};
    Reg().on_update<CContactLayer>().connect<&Counter::OnUpdate>(counter);
    a1->SetContactLayer("C");
    b->SetContactLayer("C");
    EXPECT_EQ(Reg().get<CContactLayer>(EntityOf(a1))._layerId, ContactLayerId{3});
    EXPECT_EQ(Reg().get<CContactLayer>(EntityOf(b))._layerId, ContactLayerId{3});
    EXPECT_EQ(b->GetContactLayer(), "C");
    a2->SetContactLayer("");
    EXPECT_EQ(Reg().get<CContactLayer>(EntityOf(a2))._layerId, ContactLayerId::None);
    EXPECT_EQ(a2->GetContactLayer(), "");
    // Three SetContactLayer calls give three signals: "C" on a1, "C" on b and the empty name on
    // a2. The change to None counts like the others.
    EXPECT_EQ(updates, 3);
    Reg().on_update<CContactLayer>().disconnect<&Counter::OnUpdate>(counter);
    // By now no actor is on "A" or "B", yet the count is 3: a layer stays in the table after its
    // last actor has left it, and so keeps its id.
    EXPECT_EQ(_scene->GetNumContactLayers(), 3u);

    // Re-emplacing replaces the component.
    EmplaceContactLayer(Reg(), EntityOf(none), "B");
    // "B" is found again under its old id 2, although no actor was using it.
    EXPECT_EQ(Reg().get<CContactLayer>(EntityOf(none))._layerId, ContactLayerId{2});
}

TEST_F(ContactLayerSceneTest, LayerPairsFromTheScene) {
    Error error;
    // No actor exists in this test. Naming two unknown layers in an enable call is enough to add
    // both.
    _scene->EnableLayerContactAsymmetric("a", "b", false, error);
    ASSERT_TRUE(error.IsOK());
    EXPECT_EQ(_scene->GetNumContactLayers(), 2u);
    EXPECT_FALSE(_scene->IsLayerContactEnabled("a", "b"));
    EXPECT_TRUE(_scene->IsLayerContactEnabled("b", "a"));
    // The same Error passes through the calls up to the assertion further down. A call leaves an
    // earlier error in place and does nothing, so one check at the end covers them.
    _scene->EnableLayerContactAsymmetric("a", "b", true, error);
    EXPECT_TRUE(_scene->IsLayerContactEnabled("a", "b"));

    // Symmetric off, then one direction on: the other stays off.
    _scene->EnableLayerContactSymmetric("a", "b", false, error);
    _scene->EnableLayerContactAsymmetric("a", "b", true, error);
    EXPECT_TRUE(_scene->IsLayerContactEnabled("a", "b"));
    EXPECT_FALSE(_scene->IsLayerContactEnabled("b", "a"));

    // (c, c) symmetric: one new layer, disabled with itself.
    _scene->EnableLayerContactSymmetric("c", "c", false, error);
    // The name is passed twice but added once: the count goes from 2 to 3.
    EXPECT_EQ(_scene->GetNumContactLayers(), 3u);
    EXPECT_FALSE(_scene->IsLayerContactEnabled("c", "c"));

    // Unknown names are enabled and not added.
    EXPECT_TRUE(_scene->IsLayerContactEnabled("x", "y"));
    EXPECT_EQ(_scene->GetNumContactLayers(), 3u);
    ASSERT_TRUE(error.IsOK());

    // An empty name: refused, and the other name is not added either.
    for (const bool symmetric : {false, true}) {
        // A fresh Error for each round; one left over from the first round would stop the second
        // call before it looked at the names. The empty name comes second in the symmetric call
        // and first in the asymmetric one, so both positions are covered.
        Error empty;
        if (symmetric) {
            _scene->EnableLayerContactSymmetric("new", "", false, empty);
        } else {
            _scene->EnableLayerContactAsymmetric("", "new", false, empty);
        }
        EXPECT_STREQ(empty.GetMessage(), "Layer names cannot be empty");
        // An unchanged count means that both names are checked before either is added, even when
        // the valid one comes first.
        EXPECT_EQ(_scene->GetNumContactLayers(), 3u);
    }
    // A failure from before the call stops it too.
    Error earlier;
    TARVO_SET_ERROR(earlier, "earlier");
    _scene->EnableLayerContactAsymmetric("d", "e", false, earlier);
    // Neither "d" nor "e" was added, so the incoming error is looked at before the table is
    // touched.
    EXPECT_EQ(_scene->GetNumContactLayers(), 3u);
}

TEST_F(ContactLayerSceneTest, ActorPairsFromTheSceneAndActorDestruction) {
    Actor* a = Ball("");
    Actor* b = Ball("", {2, 0, 0});
    ASSERT_TRUE(a && b);
    const ActorHandle ha = a->GetHandle();
    const ActorHandle hb = b->GetHandle();
    Error error;
    EXPECT_TRUE(_scene->IsActorContactEnabled(ha, hb, error));
    // Disables a against b only; the opposite direction is switched off by the symmetric call
    // further down.
    _scene->EnableActorContactAsymmetric(ha, hb, false, IncludeNestedActors::No, error);
    EXPECT_FALSE(_scene->IsActorContactEnabled(ha, hb, error));
    EXPECT_TRUE(_scene->IsActorContactEnabled(hb, ha, error));
    // Yes acts as No for an actor that owns no nested actors.
    _scene->EnableActorContactSymmetric(ha, hb, false, IncludeNestedActors::Yes, error);
    EXPECT_FALSE(_scene->IsActorContactEnabled(hb, ha, error));
    // An actor paired with itself is an ordinary entry, with both halves the same entity.
    _scene->EnableActorContactSymmetric(ha, ha, false, IncludeNestedActors::No, error);
    EXPECT_FALSE(_scene->IsActorContactEnabled(ha, ha, error));
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // Asks the table directly with no layers involved, so the false can come only from the entity
    // pair that the scene call stored.
    EXPECT_FALSE(IsContactEnabled(Table(), EntityOf(a), EntityOf(b), ContactLayerId::None, ContactLayerId::None));

    Error nested;
    // The cast makes a value outside the accepted ones. The call asks to enable a pair that is
    // disabled, so a change made before the argument check would show as true in the query below.
    _scene->EnableActorContactSymmetric(ha, hb, true, static_cast<IncludeNestedActors>(2), nested);
    EXPECT_STREQ(nested.GetMessage(), "Invalid IncludeNestedActors.");
    EXPECT_FALSE(_scene->IsActorContactEnabled(ha, hb, error)) << "nothing changed";

    Error invalid;
    _scene->EnableActorContactAsymmetric(ha, ActorHandle{}, true, IncludeNestedActors::No, invalid);
    EXPECT_STREQ(invalid.GetMessage(), "Invalid ActorHandle.");
    Error invalidQuery;
    // An invalid handle also yields false, so false alone does not mean a disabled pair: the
    // caller has to look at the error as well.
    EXPECT_FALSE(_scene->IsActorContactEnabled(ActorHandle{}, hb, invalidQuery));
    EXPECT_STREQ(invalidQuery.GetMessage(), "Invalid ActorHandle.");

    // Destroying b drops its pairs; a's self pair stays.
    const entt::entity eb = EntityOf(b);
    // The entity is saved above because b must not be used after this call. The pairs are then
    // queried on the table by entity, without going through the destroyed actor's handle.
    _scene->DestroyActor(hb);
    EXPECT_TRUE(IsContactEnabled(Table(), EntityOf(a), eb, ContactLayerId::None, ContactLayerId::None));
    EXPECT_TRUE(IsContactEnabled(Table(), eb, EntityOf(a), ContactLayerId::None, ContactLayerId::None));
    EXPECT_FALSE(_scene->IsActorContactEnabled(ha, ha, error));
}

// Calls InitRigidActor on entities created by hand, so the components and the table can be
// inspected even when the creation is refused.
class ContactColliderCreationTest : public testing::RigidSceneTest {};

TEST_F(ContactColliderCreationTest, APlaneWithoutADirectionIsRefused) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The three cases are a zero normal with a finite distance, a normal with one NaN component,
    // and a valid normal with a NaN distance. Each round uses a new entity.
    for (const Plane& plane : {Plane{{0, 0, 0}, 1}, Plane{{nan, 0, 1}, 0}, Plane{{0, 1, 0}, nan}}) {
        RigidActorParams params;
        params.isStatic = true;
        params.layer = "ground";
        const entt::entity e = Reg().create();
        Error error;
        InitRigidActor(Reg(), e, params, true, std::make_shared<ImplicitRigidShape>(AnyShape(plane)), error);
        EXPECT_STREQ(error.GetMessage(),
                     "ColliderType::Plane requires a plane with a finite, non-zero normal and a finite distance.");
        EXPECT_FALSE(Reg().all_of<CPlaneCollider>(e));
        // The params do name a layer, "ground", so a count of 0 shows that the plane is checked
        // before the layer is added.
        EXPECT_EQ(Reg().ctx().get<CContactFilterTable>().GetNumLayers(), 0u) << "no layer named";
    }
}

TEST_F(ContactColliderCreationTest, AZeroAreaTriangleIsLeftOutOfTheMeshColliderWithOneWarning) {
    // The unit box with an extra node in the middle of edge 0-1 and a flat triangle over it.
    const auto box = testing::BoxMesh({1, 1, 1});
    // A copy, so that a node can be added without changing the box mesh.
    std::vector<Vec3> nodes = box->GetCoordinates();
    nodes.push_back({0.5f, 0.0f, 0.0f});
    std::vector<NdArray<int, 3>> triangles;
    const std::vector<int>& c = box->GetElementConnectivity();
    // The connectivity is a flat list with three node indices per triangle, hence the step of 3.
    for (size_t t = 0; t < c.size(); t += 3) {
        triangles.push_back({c[t], c[t + 1], c[t + 2]});
    }
    // The box has nodes 0 to 7, so the one just added is 8. It lies on the line between nodes 0
    // and 1, which gives the triangle no area.
    triangles.push_back({0, 8, 1});
    const auto mesh = std::make_shared<const TriangularMesh>(Span<const Vec3>(nodes.data(), nodes.size()),
                                                             Span<const NdArray<int, 3>>(triangles.data(), triangles.size()));
    RigidActorParams params;
    params.isStatic = true;
    params.name = "crate";
    params.colliderType = ColliderType::Mesh;
    const entt::entity e = Reg().create();
    std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    // Marks the log position, so that only warnings written by the creation below are counted.
    const size_t before = Messages().size();
    Error error;
    InitRigidActor(Reg(), e, params, true, testing::MeshShape(mesh), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const std::vector<std::string> warnings = Warnings(before);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("Actor 'crate': 1 zero-area triangle(s)"), std::string::npos) << warnings[0];

    const MeshColliderBvh<Aabb>& collider = *Reg().get<CMeshCollider>(e).collider;
    EXPECT_EQ(collider.GetNumDroppedTriangles(), 1);
    // In order: the added node itself, a point outside the box diagonally off that edge, the
    // centre of the box, and another point on the edge. Three of them lie on or beside the edge
    // where the flat triangle was.
    std::vector<Vec3> points = {{0.5f, 0.0f, 0.0f}, {0.5f, -0.1f, -0.1f}, {0.5f, 0.5f, 0.5f}, {0.25f, 0.0f, 0.0f}};
    DynamicArray<int> indices;
    DynamicArray<Vec3> positions;
    SdfInfo info;
    bool unit = false;
    FindPointContactsT(Span<const Vec3>(points), &collider,
                       ContactDetectionParams{std::numeric_limits<float>::infinity(), true}, TransformRT{}, indices,
                       positions, info, unit);
    // Neither building the collider nor the query may trip an assertion because of the flat
    // triangle.
    EXPECT_TRUE(reports.empty());
    ASSERT_EQ(indices.size(), points.size());
    // Inside distances are negative: the centre of a unit box is 0.5 from its faces, so -0.5. The
    // added node lies on the surface and must give 0 from the triangles that were kept.
    EXPECT_NEAR(info.distances[2], -0.5f, 1e-5f);
    EXPECT_NEAR(info.distances[0], 0.0f, 1e-6f);
}

} // namespace
} // namespace tarvo
