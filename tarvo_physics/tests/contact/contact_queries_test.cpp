// What contact did in a step, read back through the actor handle: world-space contact records,
// per-partner forces and torques, node forces and the signed distances of the contacting samples.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "tarvo_core/geometry/grid_sdf.h"

#include "utils/assert_recorder.h"
#include "utils/box_pile_poses.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact_queries.h"
#include "actor/tarvo_query.h"
#include "scene/tarvo_scene_impl.h"
#include "system/tarvo_simulation.h"
#include "testing/context_fixtures.h"
#include "testing/rigid_fixtures.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;

constexpr float kCube = 0.1f;
constexpr float kMass = 1.0f;
constexpr float kGravity = 9.81f;

// The Euclidean length. The tests use it where a bound applies to the whole vector, and in the
// pile test to scale the tolerance.
float Norm(const Vec3& v) {
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

Vec3 Sum(const Vec3& a, const Vec3& b) {
    return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}

// Cubes of 0.1 m and 1 kg stacked exactly touching on a static ground plane z = 0, each with the
// contact queries registered, stepped with BackwardEuler at h = 0.002.
class ContactQueries : public ::testing::Test {
protected:
    // Sets up a whole new world for a test and may be called again within one test, as the loops
    // over cases do. Each call replaces the context, the scene and the actors, so pointers taken
    // from an earlier call must not be used afterwards. With registerQueries false no cube holds a
    // query, and the test can add one later.
    void Build(int cubes, ActorBoundaryElementType samples = ActorBoundaryElementType::P1Q3, int32_t workers = 0,
               bool registerQueries = true) {
        // The list holds plain pointers to actors of the old context, so it is emptied before that
        // context is replaced.
        _cubes.clear();
        _context.reset(CreateContext(workers));
        _scene = testing::SceneOnGround(_context.get(), "queries", &_ground);
        Error error;
        const ShapeHandle box = testing::BoxSurfaceShape(_context.get(), {-0.5f * kCube, -0.5f * kCube, -0.5f * kCube},
                                                         {kCube, kCube, kCube}, error);
        for (int i = 0; i < cubes; ++i) {
            RigidActorParams cube;
            cube.name = "cube" + std::to_string(i);
            cube.shape = box;
            cube.mass = kMass;
            cube.contact.coulombFrictionCoefficient = 1.0f;
            cube.boundaryElementType = samples;
            // Cube i has its centre at 0.1 * (i + 0.5), that is 0.05, 0.15, 0.25, so its bottom
            // face lies at exactly i * 0.1: on the plane for the first cube, on the top face of
            // the one below for the others. The stack starts without a gap to fall through.
            cube.worldFromLocal.translation = {0.0f, 0.0f, kCube * (float(i) + 0.5f)};
            Actor* actor = _scene->CreateRigidActor(cube, error);
            for (QueryType type : {QueryType::ContactPoints, QueryType::TotalContactForce, QueryType::NodeContactForces,
                                   QueryType::SdfDistances}) {
                if (registerQueries) {
                    actor->RegisterQuery(type, error);
                }
            }
            _cubes.push_back(actor);
        }
        // One Error is passed through the whole setup and read once here. A fatal assertion
        // returns from the function that contains it, which is why Build returns void; it does not
        // end the calling test.
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    }

    void Run(float seconds) {
        // The quotient of two floats can land just below a whole number, and plain truncation
        // would then lose a step. Rounding gives 250 steps for 0.5 s, 50 for 0.1 s, 5 for 0.01 s
        // and one for 0.002 s.
        for (int s = 0; s < int(std::lround(seconds / 0.002f)); ++s) {
            _scene->Step(0.002);
        }
    }

    // Reaches behind the public interface, so that tests can edit components and call update
    // functions directly. The cast is unchecked and relies on the scene being a SceneImpl.
    entt::basic_registry<entt::entity>& Reg() { return static_cast<SceneImpl*>(_scene)->GetRegistry(); }
    entt::entity EntityOf(Actor* actor) { return static_cast<entt::entity>(actor->GetHandle().GetEntityValue()); }

    // Holds the context through which the scene, the ground and the cubes below are made. Those
    // are plain pointers that Build sets anew together with it.
    testing::ContextPtr _context;
    Scene* _scene = nullptr;
    Actor* _ground = nullptr;
    std::vector<Actor*> _cubes;
};

// Runs 250 steps so that the cube settles, then checks the queries against each other as well as
// against the known weight: the records, the per-partner force and the node forces must each add
// up to the same total.
TEST_F(ContactQueries, ABoxAtRestOnAPlaneTouchesWithItsBottomFaceAndCarriesItsWeight) {
    Build(1);
    Run(0.5f);
    Actor* cube = _cubes[0];
    Error error;
    const Span<const QueryContactPoint> contacts = cube->GetContactPoints(error);
    const Vec3 total = cube->GetContactForceWorld(error);
    const Vec3 torque = cube->GetContactTorqueWorld(error);
    const Vec3 fromGround = cube->GetContactForceFromActorWorld(_ground, error);
    const Span<const NodeContactForce> nodes = cube->GetNodeContactForces(error);
    const SdfDistancesResult distances = cube->GetSdfDistances(error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_GT(contacts.size(), 4u);

    // The bottom face, in world space: the cube's centre is at z = 0.05 above the origin.
    Vec3 summed{};
    // Collects one distance per sample index. The map keeps its keys in ascending order, which is
    // the order the signed-distance query is later compared in.
    std::map<int32_t, float> sampleDistances;
    for (const QueryContactPoint& c : contacts) {
        EXPECT_EQ(c.actorA.value, cube->GetHandle().value);
        EXPECT_EQ(c.actorB.value, _ground->GetHandle().value);
        EXPECT_LE(std::fabs(c.posA[0]), 0.5f * kCube + 1e-4f);
        EXPECT_LE(std::fabs(c.posA[1]), 0.5f * kCube + 1e-4f);
        // A penalty contact carries load by sinking in slightly, hence the 3 mm allowance. With
        // the normal along +z, posB is posA less the signed distance: a sample at z = -0.001 has
        // distance -0.001, and its posB lies at -0.001 + 0.001 = 0, on the plane.
        EXPECT_NEAR(c.posA[2], 0.0f, 3e-3f);
        EXPECT_NEAR(c.posA[2] - c.distance, c.posB[2], 1e-6f) << "posB is posA moved onto the plane";
        EXPECT_NEAR(c.posB[2], 0.0f, 1e-5f);
        EXPECT_NEAR(c.normal[2], 1.0f, 1e-5f);
        EXPECT_LT(Norm(c.pointVelocityA), 0.05f) << "the cube is at rest";
        EXPECT_GT(c.intWeight, 0.0f);
        // The force is added as it stands, without intWeight. The comparison with the total below
        // therefore holds only if a record stores a force already integrated over its share of the
        // surface.
        summed = Sum(summed, c.force);
        // emplace leaves an existing entry alone, so a sample that occurs in several records
        // counts once, with the distance of its first record.
        sampleDistances.emplace(c.sampleIndex, c.distance);
    }
    // 9.81 N. The 1 % tolerances below are thus about 0.098 N, and the 1e-4 ones for sums of the
    // same forces about 0.001 N.
    const float weight = kMass * kGravity;
    EXPECT_NEAR(total[2], weight, 0.01f * weight);
    EXPECT_NEAR(total[0], 0.0f, 0.01f * weight);
    EXPECT_NEAR(total[1], 0.0f, 0.01f * weight);
    EXPECT_LT(Norm(torque), 1e-3f) << "about the centre of mass";
    // Compared exactly, since with a single partner the total has nothing else to add to that
    // partner's entry.
    EXPECT_EQ(fromGround, total) << "the ground is the only partner";
    for (int a = 0; a < 3; ++a) {
        EXPECT_NEAR(summed[a], total[a], 1e-4f * weight) << "the records carry the same forces";
    }

    // Node forces split each contact over its face's nodes: they add up to the same force.
    Vec3 nodeSum{};
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (i > 0) {
            // Strictly ascending also means that a node occurs once, so the shares it receives
            // from several contacts must have been merged into one entry.
            EXPECT_LT(nodes[i - 1].node, nodes[i].node) << "sorted by node";
        }
        nodeSum = Sum(nodeSum, nodes[i].force);
    }
    ASSERT_FALSE(nodes.empty());
    for (int a = 0; a < 3; ++a) {
        EXPECT_NEAR(nodeSum[a], total[a], 1e-4f * weight);
    }

    // One reading per contacting sample, the arrays aligned.
    ASSERT_EQ(distances.sampleIndices.size(), sampleDistances.size());
    ASSERT_EQ(distances.distances.size(), sampleDistances.size());
    ASSERT_EQ(distances.worldPositions.size(), sampleDistances.size());
    ASSERT_EQ(distances.distanceGrads.size(), sampleDistances.size());
    size_t i = 0;
    // Walking the map in key order requires the query's sample indices to be ascending and free of
    // duplicates, and position i in each array to belong to the same sample.
    for (const auto& [sample, distance] : sampleDistances) {
        EXPECT_EQ(distances.sampleIndices[i], sample);
        // Exact equality: both queries must report the very same distance for a sample, not one
        // measured again at a slightly different position.
        EXPECT_EQ(distances.distances[i], distance);
        EXPECT_NEAR(distances.worldPositions[i][2], distance, 1e-5f) << "the plane is z = 0";
        EXPECT_NEAR(distances.distanceGrads[i][2], 1.0f, 1e-5f);
        ++i;
    }
    EXPECT_EQ(distances.maxSdfFarDistanceEvaluation, 0.0f);
}

// Three samples per triangle on one thread, and sixteen on two workers: the lower cube then has
// more contacts than it reads on its own thread, and its updates run as tasks.
TEST_F(ContactQueries, TwoStackedBoxesReportEachOtherWithEqualAndOppositeForces) {
    const struct {
        ActorBoundaryElementType samples;
        int32_t workers;
    } cases[] = {{ActorBoundaryElementType::P1Q3, 0}, {ActorBoundaryElementType::ExperimentalP1Q16, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.samples));
        // The second case starts from a fresh context with its own worker count, so nothing
        // settles over from the first. The actor pointers are fetched after this call for the same
        // reason.
        Build(2, c.samples, c.workers);
        Run(0.5f);
        Actor* lower = _cubes[0];
        Actor* upper = _cubes[1];
        Error error;
        const Vec3 onUpper = upper->GetContactForceFromActorWorld(lower, error);
        const Vec3 onLower = lower->GetContactForceFromActorWorld(upper, error);
        const Vec3 groundOnLower = lower->GetContactForceFromActorWorld(_ground, error);
        const Vec3 upperTotal = upper->GetContactForceWorld(error);
        const Vec3 lowerTotal = lower->GetContactForceWorld(error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        const float weight = kMass * kGravity;
        for (int a = 0; a < 3; ++a) {
            EXPECT_NEAR(onUpper[a], -onLower[a], 1e-4f * weight) << a;
            // The lower cube's total is the sum over its two partners. At rest the ground pushes
            // up with 19.62 N and the upper cube down with 9.81 N, which leaves 9.81 N, the lower
            // cube's own weight.
            EXPECT_NEAR(lowerTotal[a], groundOnLower[a] + onLower[a], 1e-4f * weight) << a;
        }
        EXPECT_NEAR(onUpper[2], weight, 0.01f * weight);
        EXPECT_EQ(upperTotal, onUpper) << "the lower cube is the upper one's only partner";
        // The ground carries both cubes, 19.62 N. The tolerance of 0.02 * 9.81 = 0.196 N is again
        // 1 % of that.
        EXPECT_NEAR(groundOnLower[2], 2.0f * weight, 0.02f * weight);

        // Each lists the contacts between the two, whichever owns the samples.
        for (auto [self, other] : {std::pair{lower, upper}, std::pair{upper, lower}}) {
            const Span<const QueryContactPoint> contacts = self->GetContactPoints(error);
            // Reduces the records to the distinct ordered pairs of handles. A contact may be
            // stored as (self, other) or (other, self), depending on whose sample it is, so the
            // check below accepts either order.
            std::set<std::pair<uint64_t, uint64_t>> pairs;
            for (const QueryContactPoint& point : contacts) {
                pairs.emplace(point.actorA.value, point.actorB.value);
            }
            EXPECT_TRUE(pairs.count({self->GetHandle().value, other->GetHandle().value}) +
                            pairs.count({other->GetHandle().value, self->GetHandle().value}) >
                        0);
        }
        if (c.workers > 0) {
            // Makes sure that the case with workers really has a large contact list. If the
            // sampling became coarser, the case could otherwise pass without exercising the path
            // it is meant for.
            EXPECT_GT(lower->GetContactPoints(error).size(), 64u);
        }
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    }
}

TEST_F(ContactQueries, AfterADivergedStepTheGettersRefuseUntilAStepConvergesAgain) {
    Build(1);
    Run(0.1f);
    Actor* cube = _cubes[0];
    const entt::entity e = EntityOf(cube);
    // The NaN is written straight into the component. As a load on degree of freedom 2 it enters
    // the solve of the next step, which then cannot converge; the status check after the step
    // confirms that before the getters are tried.
    auto& forces = Reg().get<CExternalForces>(e);
    forces.dofs = {2};
    forces.forces = {std::numeric_limits<float>::quiet_NaN()};
    _scene->Step(0.002);
    ASSERT_EQ(cube->GetConvergenceStatus(), ConvergenceStatus::Diverged);
    // Compared character by character below, so a change to the wording of this message has to be
    // made here too.
    const char* diverged = "The last simulation step diverged. The results should be available again after the next "
                           "converged simulation step.";
    // Each call returns true when its getter gave back nothing: an empty list or a zero vector.
    // The same table serves both halves of the test. After the diverged step the calls must return
    // true and set the error; after the converged one they must return false and leave the error
    // clear.
    const struct {
        const char* name;
        std::function<bool(Error&)> call;
    } getters[] = {
        {"GetContactPoints", [&](Error& e) { return cube->GetContactPoints(e).empty(); }},
        {"GetNodeContactForces", [&](Error& e) { return cube->GetNodeContactForces(e).empty(); }},
        {"GetContactForceWorld", [&](Error& e) { return cube->GetContactForceWorld(e) == Vec3{}; }},
        {"GetContactTorqueWorld", [&](Error& e) { return cube->GetContactTorqueWorld(e) == Vec3{}; }},
        {"GetContactForceFromActorWorld",
         [&](Error& e) { return cube->GetContactForceFromActorWorld(_ground, e) == Vec3{}; }},
        {"GetSdfDistances", [&](Error& e) { return cube->GetSdfDistances(e).distances.empty(); }},
    };
    for (const auto& getter : getters) {
        Error result;
        EXPECT_TRUE(getter.call(result)) << getter.name;
        EXPECT_STREQ(result.GetMessage(), diverged) << getter.name;
    }

    // Takes the NaN load away before the next step. That this step converges also shows that the
    // failed one left no NaN in the cube's state.
    cube->ClearExternalForces();
    _scene->Step(0.002);
    ASSERT_EQ(cube->GetConvergenceStatus(), ConvergenceStatus::Converged);
    for (const auto& getter : getters) {
        Error result;
        EXPECT_FALSE(getter.call(result)) << getter.name << ": the resting cube answers with data again";
        EXPECT_TRUE(result.IsOK()) << getter.name << ": " << result.GetMessage();
    }
}

// The step before the registration kept no per-contact forces (nothing was queried), so a
// zero-length step, which only refreshes the queries, has none to report: the contact getters wait
// for the next step that simulates, as before any step, instead of reading forces that are not there;
// the samples' distances, which need no forces, come at once.
TEST_F(ContactQueries, AQueryRegisteredBetweenStepsAnswersAfterTheNextStepThatSimulates) {
    // The final false keeps Build from registering queries, so the 50 steps that follow run
    // without any.
    Build(2, ActorBoundaryElementType::P1Q3, 0, false);
    Run(0.1f);
    Actor* lower = _cubes[0];
    Error error;
    lower->RegisterQuery(QueryType::ContactPoints, error);
    lower->RegisterQuery(QueryType::TotalContactForce, error);
    lower->RegisterQuery(QueryType::NodeContactForces, error);
    lower->RegisterQuery(QueryType::SdfDistances, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // From here on internal assertions are recorded instead of handled as usual, so the test can
    // check that the getters and the zero-length step raised none.
    std::vector<testing::RecordedAssertion>& assertions = testing::RecordAssertions();
    // Puts the default handler back when the test scope ends, including when a fatal assertion
    // leaves it early. Otherwise later tests in the process would run with the recorder still
    // installed.
    struct RestoreHandler {
        ~RestoreHandler() { assert_impl::SetOnAssertFn({}); }
    } restore;
    _scene->Step(0.0);
    const char* later = "If you registered the query, then the results should be available after the next "
                        "simulation step.";
    // Each getter has its own Error, so that a message can be traced to the call that set it.
    Error points;
    EXPECT_TRUE(lower->GetContactPoints(points).empty());
    EXPECT_STREQ(points.GetMessage(), later);
    Error force;
    EXPECT_EQ(lower->GetContactForceWorld(force), Vec3{});
    EXPECT_STREQ(force.GetMessage(), later);
    Error nodes;
    EXPECT_TRUE(lower->GetNodeContactForces(nodes).empty());
    EXPECT_STREQ(nodes.GetMessage(), later);
    Error distances;
    const SdfDistancesResult d = lower->GetSdfDistances(distances);
    EXPECT_TRUE(distances.IsOK()) << "the distances need no assembly: the zero-length step fills them";
    EXPECT_FALSE(d.distances.empty());
    EXPECT_TRUE(assertions.empty()) << assertions.front().message;

    _scene->Step(0.002);
    Error after;
    size_t fromAbove = 0;
    for (const QueryContactPoint& c : lower->GetContactPoints(after)) {
        // actorA owns the sample of a record. Counting the records whose actorA is the upper cube
        // therefore finds those that belong to the upper cube's samples, although only the lower
        // cube has registered queries.
        fromAbove += c.actorA == _cubes[1]->GetHandle() ? 1 : 0;
    }
    const Vec3 total = lower->GetContactForceWorld(after);
    ASSERT_TRUE(after.IsOK()) << after.GetMessage();
    EXPECT_GT(fromAbove, 0u) << "the upper cube's samples against the lower one are reported too";
    EXPECT_NEAR(total[2], kMass * kGravity, 0.02f * kMass * kGravity) << "the ground's push less the upper cube's";
    EXPECT_TRUE(assertions.empty());
}

// A pair without contacts still names its partner; a partner met again, through another record
// or as the owner of samples touching this actor, shares its entry.
TEST_F(ContactQueries, EveryPartnerHasOneEntryAndOneWithoutContactsAZeroOne) {
    Build(3);
    // The third cube far off: it touches nothing.
    Error error;
    // Moved 5 m along x, clear of both other cubes. The quaternion is the identity, and the centre
    // height of 0.05 puts the bottom face at z = 0.
    _cubes[2]->SetRootTransform(TransformRT{{0.0f, 0.0f, 0.0f, 1.0f}, {5.0f, 0.0f, 0.05f}}, error);
    Run(0.1f);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const entt::entity lower = EntityOf(_cubes[0]);
    const entt::entity upper = EntityOf(_cubes[1]);
    const entt::entity far = EntityOf(_cubes[2]);
    // The lower cube's own collision records, taken by reference: what is appended below is what
    // the update function will read.
    auto& records = Reg().get<CActiveCollisions<ContactType::Async, TimeStep::Current>>(lower).value;
    // Taken before the records are edited, as the reference for the check that the added pairs
    // leave the total unchanged.
    const Vec3 before = _cubes[0]->GetContactForceWorld(error);
    // Adds records that name a collider but hold no contacts. The upper cube can then reach the
    // entries by two routes, this record and its own samples touching the lower cube, and must
    // still get one entry; the far cube has the empty record alone and must get a zero entry.
    for (const entt::entity partner : {upper, far}) {
        ActiveCollision& empty = records.emplace_back();
        empty.collider = partner;
    }
    // Runs the force update directly on the edited records, without a simulation step in between.
    // ASSERT_TRUE stops the test if the update was not invoked, because the entries read next
    // would then be those of the last step.
    ASSERT_TRUE(
        ecs::TryInvokeOnEntity<ecs::policy::AllowFullRegistryAccess>(Reg(), lower, &UpdateQueryActorContactForces));
    const auto& forces = Reg().get<CQueryActorContactForces>(lower).forces;
    std::vector<uint32_t> partners;
    for (const ActorContactForce& entry : forces) {
        partners.push_back(entry.other);
    }
    const uint32_t ground = uint32_t(EntityOf(_ground));
    // The ground's record comes first, then the two added ones; the upper cube's own contacts
    // with the lower one join its entry.
    EXPECT_EQ(partners, (std::vector<uint32_t>{ground, uint32_t(upper), uint32_t(far)}))
        << "each partner once, in the order first met";
    // An entry with zero force is a valid answer, not a failure: the error, checked at the end,
    // must stay clear.
    EXPECT_EQ(_cubes[0]->GetContactForceFromActorWorld(_cubes[2], error), Vec3{});
    EXPECT_EQ(_cubes[0]->GetContactForceWorld(error), before) << "empty pairs add nothing";
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
}

// A falling pile of rotated cubes, read on two workers: every pair's force appears in both cubes'
// entries with opposite signs, so the forces between cubes cancel and what remains is the
// ground's.
// A step skips the query updates of a scene in which no actor holds a query output; an output
// that is the scene's only one is still filled.
TEST_F(ContactQueries, AStepFillsAnOutputThatIsTheScenesOnlyOne) {
    for (const bool samples : {true, false}) {
        SCOPED_TRACE(samples ? "contact samples" : "signed distances");
        // No query is registered here, so the component added to the cube further down is the only
        // query output in the scene.
        Build(1, ActorBoundaryElementType::P1Q3, 0, false);
        Run(0.01f);
        const entt::entity e = EntityOf(_cubes[0]);
        // Counts the samples of the whole cube, touching or not. The contact-sample output is
        // expected to cover them all, while the signed distances cover contacting samples and are
        // only required not to be empty.
        const size_t numSamples = Reg().get<CContactSamples<TimeStep::Current>>(e).positions.size();
        ASSERT_GT(numSamples, 0u);
        if (samples) {
            Reg().emplace<CQueryContactSamples>(e);
        } else {
            Reg().emplace<CQuerySdfDistances>(e);
        }
        // Exactly one step, the one that has to fill the new output.
        Run(0.002f);
        if (samples) {
            // Positions are stored as a flat array x, y, z, x, y, z, so n samples give 3n floats.
            EXPECT_EQ(Reg().get<CQueryContactSamples>(e).positions.size(), 3 * numSamples);
        } else {
            const CQuerySdfDistances& distances = Reg().get<CQuerySdfDistances>(e);
            EXPECT_TRUE(distances.isValid);
            EXPECT_FALSE(distances.distances.empty()) << "the resting cube's bottom samples touch the ground";
        }
    }
}

// Builds its own scene, because the cubes start from the rotated poses of a pile instead of a
// straight stack. It checks that forces between cubes are equal and opposite, and that summed over
// the pile they vanish.
TEST(ContactQueriesPile, ForcesBetweenCubesCancelPairByPair) {
    testing::ContextPtr context(CreateContext(2));
    Scene* scene = context->CreateScene("pile");
    scene->SetGravity({0.0f, 0.0f, -kGravity});
    Error error;
    SolverParams solver = scene->GetSolverParams();
    solver.integrationMethod = IntegrationMethod::BackwardEuler;
    scene->SetSolverParams(solver, error);
    RigidActorParams floor;
    floor.isStatic = true;
    floor.shape = context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
    Actor* ground = scene->CreateRigidActor(floor, error);
    const ShapeHandle box = testing::BoxSurfaceShape(context.get(), {-0.5f * kCube, -0.5f * kCube, -0.5f * kCube},
                                                     {kCube, kCube, kCube}, error);
    std::vector<Actor*> cubes;
    for (const BoxPilePose& pose : BoxPilePoses(2)) {
        RigidActorParams cube;
        cube.shape = box;
        cube.mass = kMass;
        cube.contact.coulombFrictionCoefficient = 1.0f;
        cube.worldFromLocal.rotation = {float(pose.rotation[0]), float(pose.rotation[1]), float(pose.rotation[2]),
                                        float(pose.rotation[3])};
        cube.worldFromLocal.translation = {float(pose.position[0]), float(pose.position[1]), float(pose.position[2])};
        Actor* actor = scene->CreateRigidActor(cube, error);
        actor->RegisterQuery(QueryType::ContactPoints, error);
        actor->RegisterQuery(QueryType::TotalContactForce, error);
        cubes.push_back(actor);
    }
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    int cubePairs = 0;
    for (int s = 0; s < 300; ++s) {
        scene->Step(0.002);
        // Checks after steps 50, 100, and so on up to 300, six times in 0.6 s of simulated time,
        // so contacts are seen at different stages of the fall.
        if (s % 50 != 49) {
            continue;
        }
        Vec3 total{};
        Vec3 fromGround{};
        for (Actor* a : cubes) {
            total = Sum(total, a->GetContactForceWorld(error));
            fromGround = Sum(fromGround, a->GetContactForceFromActorWorld(ground, error));
            for (Actor* b : cubes) {
                if (a == b) {
                    continue;
                }
                const Vec3 ab = a->GetContactForceFromActorWorld(b, error);
                const Vec3 ba = b->GetContactForceFromActorWorld(a, error);
                // Counts ordered pairs that push on each other, so one touching pair adds 2 at
                // each check. The test needs the count to be above zero at the end: without
                // contacts between cubes, the comparisons would only match zeros.
                cubePairs += Norm(ab) > 0.0f ? 1 : 0;
                for (int c = 0; c < 3; ++c) {
                    // The 1 in the scale gives an absolute floor of 0.001 N for pairs that do not
                    // touch; a force of 9.81 N is allowed an error of about 0.011 N.
                    EXPECT_NEAR(ab[c], -ba[c], 1e-3f * (1.0f + Norm(ab))) << "step " << s;
                }
            }
            for (const QueryContactPoint& c : a->GetContactPoints(error)) {
                EXPECT_TRUE(c.actorA.value == a->GetHandle().value || c.actorB.value == a->GetHandle().value);
            }
        }
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        for (int c = 0; c < 3; ++c) {
            // Summed over the cubes, each force between two of them meets its opposite. For a cube
            // resting on another, the totals are 9.81 and 19.62 - 9.81, together 19.62 N, which is
            // the ground's force alone.
            EXPECT_NEAR(total[c], fromGround[c], 1e-3f * (1.0f + Norm(total))) << "step " << s;
        }
    }
    EXPECT_GT(cubePairs, 0) << "the cubes have come down onto each other";
}

TEST(ContactSampleQuery, OnlyARecentredSoftActorThatMovedReExpressesItsSamples) {
    CContactSamples<TimeStep::Current> samples(2);
    samples.positions = {{0.1f, 0.0f, 0.0f}, {0.0f, 0.2f, -0.3f}};
    // Turned a quarter about z and moved: the previous frame seen from the current one.
    CRootTransform moved;
    moved.worldFromLocalPrev = TransformRT{{0.0f, 0.0f, 0.0f, 1.0f}, {1.0f, 0.0f, 0.0f}};
    moved.worldFromLocal = TransformRT{{0.0f, 0.0f, std::sqrt(0.5f), std::sqrt(0.5f)}, {0.0f, 2.0f, 0.0f}};
    CRootTransform still;
    RecenteringParams on;
    RecenteringParams off;
    off.useRecentering = false;
    // The first case meets the conditions together: a soft actor, recentring settings present and
    // switched on, and a root that moved. The others each break one of them and must return the
    // positions unchanged. A null recentering stands for an actor that has no such settings.
    const struct {
        const char* name;
        const CRootTransform* root;
        const RecenteringParams* recentering;
        bool soft;
        bool transformed;
    } cases[] = {
        {"recentred soft actor that moved", &moved, &on, true, true},
        {"soft actor without recentring", &moved, &off, true, false},
        {"soft actor without settings", &moved, nullptr, true, false},
        {"soft actor that did not move", &still, &on, true, false},
        {"rigid actor", &moved, &on, false, false},
    };
    for (const auto& c : cases) {
        CQueryContactSamples output;
        UpdateQueryContactSamples(samples, *c.root, c.recentering, ecs::OptionalTag<TagSoftActor>(c.soft), output);
        ASSERT_EQ(output.positions.size(), 6u) << c.name;
        for (size_t i = 0; i < 2; ++i) {
            Vec3 expected = samples.positions[i];
            if (c.transformed) {
                // Out to the world with the previous pose, back in with the current one. Sample
                // (0.1, 0, 0) goes to (1.1, 0, 0); less the new translation that is (1.1, -2, 0),
                // and undoing the quarter turn gives (-2, -1.1, 0).
                expected = c.root->worldFromLocal.Inverse().TransformPoint(
                    c.root->worldFromLocalPrev.TransformPoint(samples.positions[i]));
            }
            for (size_t a = 0; a < 3; ++a) {
                EXPECT_NEAR(output.positions[3 * i + a], expected[a], 1e-6f) << c.name << " sample " << i;
            }
        }
    }
    // The moved case really moves the points.
    CQueryContactSamples output;
    UpdateQueryContactSamples(samples, moved, &on, ecs::OptionalTag<TagSoftActor>(true), output);
    // By the same calculation x goes from 0.1 to -2, a shift of 2.1. Were it near zero, the table
    // above could not tell a transformed sample from an untouched one.
    EXPECT_GT(std::fabs(output.positions[0] - samples.positions[0][0]), 0.5f);
}

TEST(SdfSurfaceQuery, ProjectedPointsLieOnTheZeroLevelWithUnitNormals) {
    Error error;
    GridSdfParams params;
    params.resolutionMode = GridSdfResolutionMode::Explicit;
    // A spacing of 0.01 puts 20 cells along each 0.2 edge of the box. The tolerances below are
    // fractions of it: a tenth of a cell for the distance, half a cell for the position on a face.
    params.resolutionDelta = {0.01f, 0.01f, 0.01f};
    auto grid = std::make_shared<GridSdf>(testing::BoxMesh({0.2f, 0.2f, 0.2f}), params, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    CSdfCollider collider{grid};
    CBoundingVolume<TimeStep::Current> volume(grid->GetBoundingVolume());
    CQuerySdfSurface output;
    UpdateQuerySdfSurface(collider, volume, output);
    ASSERT_GT(output.points.size(), 3u * 100u);
    ASSERT_EQ(output.points.size(), output.normals.size());
    // Views the flat floats as points, which relies on Vec3 being three packed floats. The view is
    // valid until output is filled again at the end of the test.
    const Span<const Vec3> points(reinterpret_cast<const Vec3*>(output.points.data()), output.points.size() / 3);
    DynamicArray<int> indices;
    DynamicArray<Vec3> found;
    SdfInfo info;
    bool unit = false;
    // Measures the points again through the contact search. The infinite distance limit keeps
    // points from being dropped for lying too far away, so the result has one record per point and
    // info.distances can be read with the index of points.
    FindPointContactsT<GridSdf>(points, grid.get(),
                                ContactDetectionParams{std::numeric_limits<float>::infinity(), true}, TransformRT{},
                                indices, found, info, unit);
    ASSERT_EQ(indices.size(), points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        EXPECT_LE(std::fabs(info.distances[i]), 0.001f) << i;
        const Vec3 n{output.normals[3 * i], output.normals[3 * i + 1], output.normals[3 * i + 2]};
        EXPECT_NEAR(Norm(n), 1.0f, 1e-5f) << i;
        // The box has its centre at 0.1 on each axis and a half width of 0.1, so the largest
        // offset from the centre is 0.1 exactly on the surface. The point (0.2, 0.05, 0.13) gives
        // max(0.1, 0.05, 0.03) = 0.1; a point inside gives less.
        const Vec3& p = points[i];
        // The box [0, 0.2]: on one of its faces.
        EXPECT_NEAR(std::max({std::fabs(p[0] - 0.1f), std::fabs(p[1] - 0.1f), std::fabs(p[2] - 0.1f)}), 0.1f, 0.005f)
            << i;
    }

    // Without a grid there is nothing to sample.
    CSdfCollider pending;
    // output still holds the points of the first call, so this also checks that the update clears
    // old results when the collider has no grid.
    UpdateQuerySdfSurface(pending, volume, output);
    EXPECT_TRUE(output.points.empty() && output.normals.empty());
}

} // namespace
} // namespace tarvo
