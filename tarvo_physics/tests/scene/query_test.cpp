/*
 * Drives the registration, validation and cancellation of queries directly on an entt registry,
 * without a scene or a step. A registration either refuses with an Error or records its handle in
 * the entity's CActiveQuerySet and raises the reference counts of the output components it needs;
 * a cancellation lowers them, and a component goes when its count reaches zero. The tests read
 * that state back from the registry and from captured log messages. Fill routines put in the
 * registry's table show when an output is computed at registration, and a derived fixture adds a
 * pose controller whose query spreads its references over other entities.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact.h"
#include "ecs/tarvo_ecs_registry.h"
#include "ecs/tarvo_scene_components.h"
#include "scene/tarvo_ecs_init.h"
#include "actor/tarvo_query.h"
#include "step/tarvo_query_inputs.h"
#include "tarvo_core/utils/mesh_embedding.h"

namespace tarvo {
namespace {

// Any embedding will do: the support rules only ask whether a visual mesh has one.
std::shared_ptr<const MeshEmbedding> AnEmbedding() {
    return std::make_shared<LinearMeshEmbedding>(1, Span<const int>{}, Span<const float>{});
}

using Registry = entt::basic_registry<entt::entity>;

// The registry's CSceneHandle and the constraint handles built by HandleOf both carry this value,
// so a controller's records name constraints of this same scene.
constexpr uint64_t kScene = 5;

// Builds the expected handle: the type in the upper 32 bits, the serial in the lower 32. Type 6
// with serial 1 gives 6 * 2^32 + 1 = 25769803777.
QueryHandle Handle(QueryType type, uint32_t serial) {
    QueryHandle handle;
    handle.value = (static_cast<uint64_t>(type) << 32) | serial;
    return handle;
}

// White-box entities on a registry set up as a scene's is: entity 0 reserved, the query module
// registered, the scene's handle in the context.
class QueryTest : public testing::LogCaptureTest {
protected:
    // The base fixture starts first, so that log capture is already running. The component
    // registration is opened, filled by the query module and then finalized, in that order, before
    // a test creates entities.
    void SetUp() override {
        testing::LogCaptureTest::SetUp();
        ecs::InitializeComponentRegistryOnce(registry);
        ecs::InitializeOnce(registry);
        ecs::FinalizeComponentRegistration(registry);
        registry.create();
        registry.ctx().emplace<CSceneHandle>(kScene);
    }

    // Emplaces each listed component default-constructed, through a fold over the pack; an empty
    // list gives a bare entity.
    template <typename... Tags> entt::entity Entity() {
        const entt::entity e = registry.create();
        (registry.emplace<Tags>(e), ...);
        return e;
    }

    // For registrations that must succeed. The check does not stop the test, so a refusal shows
    // here and again in the counts that follow; tests of refusals call RegisterQuery themselves.
    QueryHandle Register(entt::entity e, QueryType type, bool computeImmediately = false) {
        Error error;
        const QueryHandle handle = RegisterQuery(registry, e, type, computeImmediately, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return handle;
    }

    // Gives 0 both for a missing component and for one whose count is 0. Where the removal itself
    // matters, the tests ask all_of or any_of instead.
    template <typename T> int32_t Count(entt::entity e) {
        const T* component = registry.try_get<T>(e);
        return component != nullptr ? component->referenceCount : 0;
    }

    // gtest constructs the fixture anew for each test, so reference counts and registered queries
    // do not carry over from one test to the next.
    Registry registry;
};

TEST_F(QueryTest, HandlesCarryTheTypeAndOneSerialCounterThatRefusalsAlsoConsume) {
    const entt::entity rigid = Entity<TagRigidActor>();
    // The expected value is spelled out in bits rather than through Handle, so that the layout is
    // pinned independently of the helper the other expectations use.
    EXPECT_EQ(registry.ctx().get<CQueryHandleAllocator>().NewHandleThreadSafe(QueryType::ContactPoints).value,
              (uint64_t{6} << 32) | 1);

    // A refused registration still spends its serial and returns 0.
    Error refused;
    EXPECT_EQ(RegisterQuery(registry, rigid, QueryType::NodePositions, false, refused).value, 0u);
    EXPECT_STREQ(refused.GetMessage(), "QueryType::NodePositions is only supported for soft and shell actors.");
    EXPECT_FALSE(registry.all_of<CActiveQuerySet>(rigid));

    // An error held on entry draws nothing.
    Error held;
    TARVO_SET_ERROR(held, "earlier failure");
    EXPECT_EQ(RegisterQuery(registry, rigid, QueryType::SdfDistances, false, held).value, 0u);
    EXPECT_STREQ(held.GetMessage(), "earlier failure");

    // Serial 3 accounts for the calls above: the direct draw took 1, the refused node positions
    // took 2, and the call with an error already held took none.
    EXPECT_EQ(Register(rigid, QueryType::SdfDistances), Handle(QueryType::SdfDistances, 3));
    // Drawing directly and registering share the counter, and so do the types: another type
    // continues at 4 instead of starting at 1.
    EXPECT_EQ(registry.ctx().get<CQueryHandleAllocator>().NewHandleThreadSafe(QueryType::NodePositions),
              Handle(QueryType::NodePositions, 4));

    // This overload takes a ready handle instead of drawing one. Value 0 must fail as a handle:
    // read as a type it would be type 0, node positions, which a rigid actor is refused with a
    // different message.
    Error zero;
    RegisterQuery(registry, rigid, QueryHandle{}, false, zero);
    EXPECT_STREQ(zero.GetMessage(), "Invalid QueryHandle");
}

// The counter holds the last serial given out, so from 0xFFFFFFFF the next one is 0. The expected
// handle also shows that the overflow does not carry into the type bits above it.
TEST_F(QueryTest, TheSerialCounterWraps) {
    *registry.ctx().get<CQueryHandleAllocator>().counter = 0xFFFFFFFFu;
    EXPECT_EQ(registry.ctx().get<CQueryHandleAllocator>().NewHandleThreadSafe(QueryType::ElasticEnergy),
              Handle(QueryType::ElasticEnergy, 0));
}

// Every case hands a ready handle to RegisterQuery, which must take the type from it. Where an
// entity fails several requirements, the expected message fixes which one is checked first.
TEST_F(QueryTest, SupportTableReportsTheFirstUnmetRequirement) {
    using Setup = std::function<void(entt::entity)>;
    // The arguments serve only to deduce the pack; the returned setup names their types again
    // through decltype and emplaces new components, so one setup can be applied to any entity.
    auto tags = [this](auto... tag) -> Setup {
        // Only the component types matter: each is default-constructed on the entity.
        return [this](entt::entity e) { (registry.emplace<decltype(tag)>(e), ...); };
    };
    // Like tags, and adds a visual mesh whose embedding stays null unless asked for; that null is
    // what the refused soft actor case depends on.
    auto visual = [this](bool embedded, auto... tag) -> Setup {
        return [this, embedded](entt::entity e) {
            (registry.emplace<decltype(tag)>(e), ...);
            CVisualMesh& mesh = registry.emplace<CVisualMesh>(e);
            if (embedded) {
                mesh.embedding = AnEmbedding();
            }
        };
    };
    const char* kSoftOnly = "Query only supported for soft actors.";
    const char* kFar = "Contact queries are not supported for actors with far SDF evaluation enabled.";
    const char* kSamples = "Contact queries are only supported for actors with contact sample points.";
    const char* kVisual = "Visual node queries are only supported for actors with a visual mesh. Deformable actors "
                          "also require a visual mesh embedding.";
    using Samples = CContactSamples<TimeStep::Current>;
    // The type is a plain integer so that a case can name values outside the enumeration, such as
    // 13 and -1, and so that the table pins the number of each query type.
    struct Case {
        const char* name;
        Setup setup;
        int32_t type;
        const char* message; // "" when supported
    };
    // Cases with two failures settle the order. A ROM actor that is not soft gets the ROM message,
    // not the soft-only one; far evaluation is reported before missing samples; and for node
    // forces the rod message comes before both.
    const std::vector<Case> cases{
        {"type 13", tags(TagSoftActor{}), 13, "Unsupported query type."},
        {"negative type", tags(TagSoftActor{}), -1, "Unsupported query type."},
        {"nodes on rigid", tags(TagRigidActor{}), 0,
         "QueryType::NodePositions is only supported for soft and shell actors."},
        {"nodes on shell", tags(TagShellActor{}), 0, ""},
        {"gradients on ROM soft", tags(TagSoftActor{}, TagRomActor{}), 1,
         "QueryType::ElementsDeformationGradient is not supported for ROM actors."},
        {"gradients on ROM without soft", tags(TagRomActor{}), 1,
         "QueryType::ElementsDeformationGradient is not supported for ROM actors."},
        {"gradients on rigid", tags(TagRigidActor{}), 1, kSoftOnly},
        {"gradients on soft", tags(TagSoftActor{}), 1, ""},
        {"surface without mesh", tags(TagSoftActor{}), 2,
         "Surface node queries are only supported for actors with a surface mesh."},
        {"surface normals with mesh", tags(CSurfaceMesh{}), 3, ""},
        {"visual without mesh", tags(TagRigidActor{}), 4, kVisual},
        {"visual on soft without embedding", visual(false, TagSoftActor{}), 5, kVisual},
        {"visual on soft with embedding", visual(true, TagSoftActor{}), 5, ""},
        {"visual on rigid", visual(false, TagRigidActor{}), 4, ""},
        {"visual on rod", visual(false, TagRodActor{}, CRodVisualMeshEmbedding{}), 4, ""},
        {"contacts far and without samples", tags(TagSoftActor{}, CRequiresFarSdfEvaluation{}), 6, kFar},
        {"contacts without samples", tags(TagRigidActor{}), 6, kSamples},
        {"contacts with samples", tags(TagRigidActor{}, Samples{}), 6, ""},
        {"total force without samples", tags(TagRigidActor{}), 12, kSamples},
        {"energy on rigid", tags(TagRigidActor{}), 7, kSoftOnly},
        {"node forces on rod, far and without samples", tags(TagRodActor{}, CRequiresFarSdfEvaluation{}), 8,
         "QueryType::NodeContactForces is not supported for rod actors."},
        {"node forces far with samples", tags(TagSoftActor{}, CRequiresFarSdfEvaluation{}, Samples{}), 8, kFar},
        {"constraint force on actor", tags(TagRigidActor{}), 9,
         "QueryType::ConstraintForce is only supported for constraints."},
        {"constraint force on constraint", tags(CConstraintInfo{}), 9, ""},
        {"controller force without controller", tags(TagRigidActor{}), 10,
         "QueryType::ArticulatedControllerForce is only supported for articulated actors with a pose "
         "controller."},
        {"distances on anything", tags(), 11, ""},
    };
    for (const Case& c : cases) {
        // Each case has an entity of its own, so neither the components nor the query set of an
        // earlier case can decide its outcome.
        const entt::entity e = registry.create();
        c.setup(e);
        Error error;
        // Serial 100 has no meaning here: this overload does not draw from the allocator, and the
        // type is the part that decides.
        const QueryHandle handle = Handle(static_cast<QueryType>(c.type), 100);
        RegisterQuery(registry, e, handle, false, error);
        // An Error that is OK has an empty message, so this one comparison covers the accepted
        // cases as well as the refused ones.
        EXPECT_STREQ(error.GetMessage(), c.message) << c.name;
        // A refusal changes nothing on the entity.
        EXPECT_EQ(registry.all_of<CActiveQuerySet>(e), *c.message == '\0') << c.name;
    }
}

TEST_F(QueryTest, SharedOutputsAreCountedPerHolderAndCancellationIsSilentForWhatItDoesNotHold) {
    using Samples = CContactSamples<TimeStep::Current>;
    // Both actors carry contact samples, without which their contact queries would be refused.
    const entt::entity actor = Entity<TagRigidActor, Samples>();
    const entt::entity other = Entity<TagRigidActor, Samples>();
    const QueryHandle first = Register(actor, QueryType::ContactPoints);
    const QueryHandle second = Register(actor, QueryType::ContactPoints);
    const QueryHandle othersQuery = Register(other, QueryType::ContactPoints);
    // Two queries of one type on one actor share one output component: each adds a reference to it
    // and one to TagQueryActiveContacts, giving 2 and 2. The query on the other actor does not
    // count here.
    EXPECT_EQ(Count<TagQueryActiveContacts>(actor), 2);
    EXPECT_EQ(Count<CQueryContactPoints>(actor), 2);

    // Handle 0, another entity's handle and an unknown handle do nothing.
    CancelQuery(registry, actor, QueryHandle{});
    CancelQuery(registry, actor, othersQuery);
    CancelQuery(registry, actor, Handle(QueryType::ContactPoints, 999));
    EXPECT_EQ(Count<CQueryContactPoints>(actor), 2);

    CancelQuery(registry, actor, first);
    EXPECT_EQ(Count<TagQueryActiveContacts>(actor), 1);
    EXPECT_EQ(Count<CQueryContactPoints>(actor), 1);
    CancelQuery(registry, actor, second);
    // The last holder's cancellation removes the components rather than leaving them at a count of
    // 0, which Count could not tell apart.
    EXPECT_FALSE((registry.any_of<TagQueryActiveContacts, CQueryContactPoints>(actor)));
    // Cancelling the same handles again must not lower a count twice. The handle set itself stays
    // on the entity, empty, after its last query has gone.
    CancelQuery(registry, actor, first);
    CancelQuery(registry, actor, second);
    EXPECT_TRUE(registry.all_of<CActiveQuerySet>(actor));
    EXPECT_TRUE(registry.get<CActiveQuerySet>(actor).handles.empty());

    // One type that needs another's output holds it too.
    const entt::entity mesh = Entity<TagRigidActor, CSurfaceMesh>();
    // The normals query takes a reference on the positions as well as on its own output, so the
    // positions query that follows brings the positions to 2. Cancelling the normals returns one
    // and leaves the other query's output in place.
    const QueryHandle normals = Register(mesh, QueryType::SurfaceNodeNormals);
    Register(mesh, QueryType::SurfaceNodePositions);
    EXPECT_EQ(Count<CQuerySurfaceNodePositions>(mesh), 2);
    CancelQuery(registry, mesh, normals);
    EXPECT_EQ(Count<CQuerySurfaceNodePositions>(mesh), 1);
    EXPECT_FALSE(registry.all_of<CQuerySurfaceNodeNormals>(mesh));

    // Visual outputs of a deformable actor hold its node positions; a rigid actor's do not.
    const entt::entity soft = Entity<TagSoftActor>();
    // The embedding is needed for the registration to be accepted: a soft actor with a visual mesh
    // but no embedding is refused.
    registry.emplace<CVisualMesh>(soft).embedding = AnEmbedding();
    const entt::entity rigid = Entity<TagRigidActor, CVisualMesh>();
    Register(soft, QueryType::VisualNodeNormals);
    Register(rigid, QueryType::VisualNodePositions);
    EXPECT_EQ(Count<CQueryNodePositions>(soft), 1);
    EXPECT_EQ(Count<CQueryVisualNodeNormals>(soft), 1);
    EXPECT_FALSE(registry.all_of<CQueryNodePositions>(rigid));
    EXPECT_EQ(Count<CQueryVisualNodePositions>(rigid), 1);

    // An entity that is gone takes its queries with it; cancelling afterwards is silent.
    registry.destroy(other);
    // The entity identifier is stale by now, so the cancellation has to cope with an entity that
    // no longer exists. The check for errors after it covers every cancellation in this test,
    // since the log is captured from the start.
    CancelQuery(registry, other, othersQuery);
    EXPECT_TRUE(Texts(LogChannel::Error).empty());
}

TEST_F(QueryTest, ValidateQueryHandleAcceptsOnlyTheEntitysRegisteredHandles) {
    const entt::entity actor = Entity<TagRigidActor>();
    const QueryHandle handle = Register(actor, QueryType::SdfDistances);
    Error ok;
    ValidateQueryHandle(registry, actor, handle, ok);
    EXPECT_TRUE(ok.IsOK());
    const entt::entity plain = Entity<TagRigidActor>();
    // Registers a second query and cancels it at once. The first took serial 1 and this one serial
    // 2, so the handle with serial 2 in the list below was valid once and must be refused now.
    CancelQuery(registry, actor, Register(actor, QueryType::SdfDistances));
    // Three ways to be refused: the zero handle, a cancelled handle, and a live handle presented
    // with an entity that has not registered it and has no query set at all.
    const std::vector<std::pair<entt::entity, QueryHandle>> refused{
        {actor, QueryHandle{}},
        {actor, Handle(QueryType::SdfDistances, 2)},
        {plain, handle},
    };
    for (const auto& [entity, candidate] : refused) {
        Error error;
        ValidateQueryHandle(registry, entity, candidate, error);
        EXPECT_STREQ(error.GetMessage(), "Invalid QueryHandle") << candidate.value;
    }
}

TEST_F(QueryTest, ComputeImmediatelyIsIgnoredWithOneWarningForOutputsOfASolve) {
    using Samples = CContactSamples<TimeStep::Current>;
    struct Case {
        QueryType type;
        const char* warning;
    };
    const std::vector<Case> cases{
        {QueryType::ContactPoints,
         "QueryType::ContactPoints does not support the 'computeImmediately' option. Ignoring."},
        {QueryType::NodeContactForces,
         "QueryType::NodeContactForces does not support the 'computeImmediately' option. Ignoring."},
        {QueryType::ConstraintForce,
         "QueryType::ConstraintForce does not support the 'computeImmediately' option. Ignoring."},
        {QueryType::SdfDistances,
         "QueryType::SdfDistances does not support the 'computeImmediately' option. Ignoring."},
        {QueryType::TotalContactForce,
         "QueryType::TotalContactForce does not support the 'computeImmediately' option. Ignoring."},
    };
    for (const Case& c : cases) {
        // One combination of components that meets the requirements of all five types, so that the
        // option is ignored on an accepted registration and not hidden by a refusal.
        const entt::entity e = Entity<TagSoftActor, Samples, CConstraintInfo>();
        // The log grows over the whole loop; remembering its length lets each round compare only
        // the messages its own registration added. Comparing the whole list also proves that there
        // is exactly one warning.
        const size_t before = Messages().size();
        Register(e, c.type, true);
        const std::vector<testing::LoggedMessage> all = Messages();
        const std::vector<testing::LoggedMessage> added(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        EXPECT_EQ(testing::TextsOn(added, LogChannel::Warning), std::vector<std::string>{c.warning});
    }

    // Unknown types are refused by the reference layer itself and leave the entity alone.
    const entt::entity e = Entity<TagSoftActor>();
    // Called directly, below RegisterQuery, which would have refused type 13 with its own message.
    // This function takes no Error, so its refusal goes to the log's error channel.
    AddRemoveOrRefComponentsForQuery(registry, e, static_cast<QueryType>(13), true, false);
    EXPECT_EQ(Texts(LogChannel::Error),
              std::vector<std::string>{"Unsupported QueryType called in AddRemoveOrRefComponentsForQuery. Ignoring."});
    EXPECT_FALSE(registry.all_of<CActiveQuerySet>(e));
}

// Fill routines standing in for the modules that own the data: each records its call and writes
// one value, so that a later registration sees a filled output.
std::vector<std::string>& FillCalls() {
    // The routines are plain function pointers and cannot capture a fixture, so the record is a
    // static that outlives each test. A test that uses it has to clear it first.
    static std::vector<std::string> calls;
    return calls;
}

void FillSurfacePositions(Registry& registry, entt::entity e) {
    // The component is fetched with get, which requires it to exist: a registration has to add its
    // output before it runs the routine. The value pushed is what makes the positions count as
    // filled.
    FillCalls().push_back("surface positions");
    registry.get<CQuerySurfaceNodePositions>(e).positions.push_back(1.0f);
}

void FillSurfaceNormals(Registry& registry, entt::entity e) {
    FillCalls().push_back("surface normals");
    registry.get<CQuerySurfaceNodeNormals>(e).normals.push_back(1.0f);
}

void FillEnergy(Registry& registry, entt::entity e) {
    FillCalls().push_back("energy");
    // The energy is marked as filled by a flag, where the surface outputs are marked by their
    // contents.
    registry.get<CQueryElasticEnergy>(e).isValid = true;
}

// Covers what triggers a computation at registration (a static actor, or the computeImmediately
// argument) and what prevents one (an output that is already filled).
TEST_F(QueryTest, StaticActorsComputeAtRegistrationAndFilledOutputsAreNotComputedAgain) {
    FillCalls().clear();
    QueryFillRoutines& fills = GetQueryFillRoutines(registry);
    fills.routines[QueryFillRoutines::SurfaceNodePositions] = &FillSurfacePositions;
    fills.routines[QueryFillRoutines::SurfaceNodeNormals] = &FillSurfaceNormals;
    fills.routines[QueryFillRoutines::ElasticEnergy] = &FillEnergy;

    const entt::entity dynamic = Entity<TagRigidActor, CSurfaceMesh>();
    // Neither static nor asked to compute immediately, so the output is only referenced and no
    // routine runs.
    Register(dynamic, QueryType::SurfaceNodePositions);
    EXPECT_TRUE(FillCalls().empty());

    const entt::entity fixed = Entity<TagStaticActor, CSurfaceMesh>();
    Register(fixed, QueryType::SurfaceNodePositions);
    EXPECT_EQ(FillCalls(), std::vector<std::string>{"surface positions"});
    // The positions are filled: only the normals are computed.
    Register(fixed, QueryType::SurfaceNodeNormals);
    // The normals need the positions too, so a second "surface positions" entry would appear here
    // if a filled output were computed again.
    EXPECT_EQ(FillCalls(), (std::vector<std::string>{"surface positions", "surface normals"}));

    // The energy is recomputed at every request, filled or not.
    FillCalls().clear();
    const entt::entity soft = Entity<TagSoftActor>();
    Register(soft, QueryType::ElasticEnergy, true);
    Register(soft, QueryType::ElasticEnergy, true);
    EXPECT_EQ(FillCalls(), (std::vector<std::string>{"energy", "energy"}));
}

// A pose controller's three constraints, as the controller leaves them on the scene.
class ControllerForceTest : public QueryTest {
protected:
    // Leaves an articulated actor whose controller has three records, each naming a bare
    // constraint entity by handle. Records and constraints have one entry each per constraint and
    // stay of equal length.
    void SetUp() override {
        QueryTest::SetUp();
        actor = Entity<TagArticulatedActor>();
        CControllerConstraints& controller = registry.emplace<CControllerConstraints>(actor);
        for (int i = 0; i < 3; ++i) {
            constraints.push_back(Entity<CConstraintInfo>());
            controller.records.push_back(Record(constraints.back()));
            // The query reads the records only.
            controller.constraints.push_back(nullptr);
        }
    }

    static ConstraintHandle HandleOf(entt::entity e) {
        // to_integral keeps the entity's version along with its index, so the handle of a
        // destroyed constraint differs from that of an entity later created in the same slot.
        return ConstraintHandle::FromParts(kScene, entt::to_integral(e));
    }
    static PoseConstraintRecord Record(entt::entity e) {
        PoseConstraintRecord record;
        record.handle = HandleOf(e);
        return record;
    }

    entt::entity actor = entt::null;
    std::vector<entt::entity> constraints;
};

// The controller query takes one reference on each of the three constraints and one on the actor's
// own output. The middle constraint also has a query of its own, so it stands at 2 and must keep
// its output when the controller query goes.
TEST_F(ControllerForceTest, ReferencesEveryControllerConstraintAndSharesThemWithConstraintQueries) {
    const QueryHandle controllerQuery = Register(actor, QueryType::ArticulatedControllerForce, true);
    EXPECT_EQ(Texts(LogChannel::Warning),
              std::vector<std::string>{"QueryType::ArticulatedControllerForce does not support the "
                                       "'computeImmediately' option. Ignoring."});
    const QueryHandle constraintQuery = Register(constraints[1], QueryType::ConstraintForce);
    EXPECT_EQ(Count<CQueryConstraintForce>(constraints[0]), 1);
    EXPECT_EQ(Count<CQueryConstraintForce>(constraints[1]), 2);
    EXPECT_EQ(Count<CQueryArticulatedControllerForce>(actor), 1);

    CancelQuery(registry, actor, controllerQuery);
    EXPECT_FALSE(registry.all_of<CQueryConstraintForce>(constraints[0]));
    EXPECT_EQ(Count<CQueryConstraintForce>(constraints[1]), 1);
    EXPECT_FALSE(registry.all_of<CQueryArticulatedControllerForce>(actor));
    CancelQuery(registry, constraints[1], constraintQuery);
    EXPECT_FALSE(registry.all_of<CQueryConstraintForce>(constraints[1]));
}

// The controller is replaced (one constraint destroyed, one new) or removed between the
// registration and the cancellation: the cancellation drops exactly what the registration took.
TEST_F(ControllerForceTest, CancellationAfterTheControllerChangedDropsExactlyWhatWasTaken) {
    // The recorder is shared and may hold assertions from elsewhere, so it is emptied before the
    // rounds that expect none.
    auto& recorder = testing::RecordAssertions();
    recorder.clear();
    // Replacing has to come first: the other round removes the controller, after which the actor
    // could not register this query again.
    for (const bool replace : {true, false}) {
        const QueryHandle query = Register(actor, QueryType::ArticulatedControllerForce);
        entt::entity added = entt::null;
        // Destroyed while the query still holds a reference on it, so the cancellation meets a
        // constraint that is gone and has to pass over it.
        registry.destroy(constraints[0]);
        if (replace) {
            // entt reuses the slot just freed under a new version, so the new constraint has the
            // index of the destroyed one and must still not be taken for it.
            added = Entity<CConstraintInfo>();
            registry.get<CControllerConstraints>(actor).records = {Record(added), Record(constraints[1]),
                                                                   Record(constraints[2])};
        } else {
            // With the controller gone its records cannot be read, so the cancellation can succeed
            // only from what the registration noted down about the constraints it referenced.
            registry.remove<CControllerConstraints>(actor);
        }
        CancelQuery(registry, actor, query);
        EXPECT_TRUE(recorder.empty()) << replace;
        EXPECT_FALSE(registry.all_of<CQueryConstraintForce>(constraints[1])) << replace;
        EXPECT_FALSE(registry.all_of<CQueryConstraintForce>(constraints[2])) << replace;
        EXPECT_FALSE(registry.all_of<CQueryArticulatedControllerForce>(actor)) << replace;
        if (replace) {
            // The new constraint joined the records after the registration, so no reference was
            // taken on it and the cancellation has none to drop.
            EXPECT_FALSE(registry.all_of<CQueryConstraintForce>(added));
            // Back to three live constraints under a new first one for the second round.
            constraints[0] = added;
        }
    }
}

} // namespace
} // namespace tarvo
