/*
 * Exercises actor handles on a dynamic cube and a static floor, comparing refusals by their exact
 * error text. Make builds the bodies, and EntityOf leads from a handle to the registry, where
 * several tests write query components by hand in place of a step's fill. An Error keeps its first
 * failure, so a check that expects a new message starts with a fresh one. Some tests also require
 * the captured log to stay empty, which shows that a refusal or a no-op was silent.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "testing/context_fixtures.h"
#include "testing/rigid_fixtures.h"
#include "utils/log_capture.h"
#include "utils/assert_recorder.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact.h"
#include "scene/tarvo_actor.h"
#include "actor/tarvo_query.h"
#include "scene/tarvo_scene_impl.h"
#include "system/tarvo_simulation.h"

// The actor handle's meshes, shape, external forces, query operations and user data on rigid and
// static actors made through the scene's rigid creation.

namespace tarvo {
namespace {

using testing::BoxMesh;
using testing::MeshShape;
using Vec3 = NdArray<float, 3>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// The contact getters give this text both for a query that was never registered and for one still
// waiting for its data, so it does not tell the two apart. The surface node getters use other
// wording, checked in their own test.
constexpr const char* kNotYet =
    "If you registered the query, then the results should be available after the next simulation step.";

// Copied into a vector so that EXPECT_EQ compares element by element and prints the values on a
// mismatch.
std::vector<float> Coordinates(const MeshDataView& view) {
    return {view.coordinates.begin(), view.coordinates.end()};
}
std::vector<int> Connectivity(const MeshDataView& view) {
    return {view.connectivity.begin(), view.connectivity.end()};
}

class ActorOutputsTest : public testing::RigidSceneTest {
protected:
    // A null scene means the fixture's own scene, and a null shape makes an actor without one.
    Actor* Make(bool isStatic, std::shared_ptr<const Shape> shape, Scene* scene = nullptr) {
        RigidActorParams params;
        params.name = isStatic ? "floor" : "cube";
        params.isStatic = isStatic;
        Error error;
        SceneImpl* target = scene != nullptr ? static_cast<SceneImpl*>(scene) : _scene;
        // Read before the call: the argument list below moves shape away, and the order in which
        // arguments are evaluated is unspecified, so a test made there could see an emptied
        // pointer.
        const bool hasShape = shape != nullptr;
        Actor* actor = target->CreateRigidActorImpl(params, false, hasShape, std::move(shape), error);
        EXPECT_NE(actor, nullptr) << error.GetMessage();
        return actor;
    }
    Actor* Cube(bool isStatic = false) { return Make(isStatic, MeshShape(BoxMesh({1.0f, 1.0f, 1.0f}))); }

    static entt::entity EntityOf(Actor* actor) {
        return static_cast<entt::entity>(actor->GetHandle().GetEntityValue());
    }

    // Reads the forces back as one value per DOF: six for the cube, none for the floor. The buffer
    // starts at -1, so an entry that GetExternalForces leaves unwritten shows up instead of
    // passing for a zero force.
    std::vector<float> ExternalForces(Actor* actor) {
        std::vector<float> out(static_cast<size_t>(actor->GetNumDofs()), -1.0f);
        Error error;
        actor->GetExternalForces(Span<float>(out.data(), out.size()), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return out;
    }
};

// ---- external forces

TEST_F(ActorOutputsTest, ExternalForcesAreCheckedWholeBeforeAnythingIsWritten) {
    Actor* cube = Cube();
    Actor* floor = Cube(true);
    {
        const int dofs[] = {3};
        const float forces[] = {1.5f};
        Error error;
        cube->SetExternalForcesOnDofs(dofs, forces, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    }
    // The sparse pair of DOF 3 and 1.5 reads back dense, with zeros on the other five DOFs. The
    // refused calls below must leave exactly this state.
    const std::vector<float> stored = {0.0f, 0.0f, 0.0f, 1.5f, 0.0f, 0.0f};
    EXPECT_EQ(ExternalForces(cube), stored);

    // Rows with two faults fix the order of the checks. A NaN aimed at the floor is reported as
    // not finite, so the values are checked before the actor's support for forces.
    const struct {
        Actor* actor;
        std::vector<int> dofs;
        std::vector<float> forces;
        const char* message;
    } refused[] = {
        {cube, {}, {1.0f}, "Sizes do not match."},
        // Both checks run; the first failure is kept.
        {cube, {0, 1}, {kNaN}, "Sizes do not match."},
        {cube, {0}, {kInf}, "External forces must be finite."},
        {floor, {0}, {kNaN}, "External forces must be finite."},
        {floor, {0}, {1.0f}, "This actor does not support external forces."},
        {cube, {-1}, {1.0f}, "External force DoFs out of range."},
        {cube, {6}, {1.0f}, "External force DoFs out of range."},
        {cube, {2, 5, 2}, {1.0f, 1.0f, 1.0f}, "External force DoF indices must be unique."},
    };
    // The indices -1 and 6 lie just outside the cube's range of 0 to 5. The repeated 2 in {2, 5,
    // 2} is not next to its twin, so comparing neighbours in the given order would miss it.
    for (const auto& row : refused) {
        Error error;
        row.actor->SetExternalForcesOnDofs(Span<const int>(row.dofs.data(), row.dofs.size()),
                                           Span<const float>(row.forces.data(), row.forces.size()), error);
        EXPECT_STREQ(error.GetMessage(), row.message);
        // A call that wrote part of its list before refusing would show here: {2, 5, 2} must not
        // leave 1.0 on DOF 2.
        EXPECT_EQ(ExternalForces(cube), stored) << row.message;
    }
    // An earlier failure is kept and nothing changes.
    {
        const int dofs[] = {0};
        const float forces[] = {2.0f};
        Error earlier;
        TARVO_SET_ERROR(earlier, "earlier failure");
        // The arguments are valid for the cube, so the failure already held is what stops the
        // write.
        cube->SetExternalForcesOnDofs(dofs, forces, earlier);
        EXPECT_STREQ(earlier.GetMessage(), "earlier failure");
        EXPECT_EQ(ExternalForces(cube), stored);
    }
    // A new set replaces the old one wholly.
    {
        // The indices need not be sorted: DOF 5 gets -2 and DOF 0 gets 4. DOF 3, which held 1.5
        // and is not named here, falls back to zero.
        const int dofs[] = {5, 0};
        const float forces[] = {-2.0f, 4.0f};
        Error error;
        cube->SetExternalForcesOnDofs(dofs, forces, error);
        EXPECT_TRUE(error.IsOK());
        EXPECT_EQ(ExternalForces(cube), (std::vector<float>{4.0f, 0.0f, 0.0f, 0.0f, 0.0f, -2.0f}));
    }
    // Empty lists clear.
    {
        Error error;
        cube->SetExternalForcesOnDofs({}, {}, error);
        EXPECT_TRUE(error.IsOK());
        EXPECT_EQ(ExternalForces(cube), std::vector<float>(6, 0.0f));
    }
}

TEST_F(ActorOutputsTest, ReadingExternalForcesNeedsOneValuePerDof) {
    Actor* cube = Cube();
    Actor* floor = Cube(true);
    // Five slots, one short of the cube's six DOFs. The 7 still found in the first slot shows that
    // the refused read did not start writing.
    float out[5] = {7.0f, 7.0f, 7.0f, 7.0f, 7.0f};
    Error error;
    cube->GetExternalForces(out, error);
    EXPECT_STREQ(error.GetMessage(), "outForces size must equal number of DOFs.");
    EXPECT_EQ(out[0], 7.0f);
    // A static actor has no DOFs and no forces: the empty span is the right length.
    Error none;
    floor->GetExternalForces({}, none);
    EXPECT_TRUE(none.IsOK());
    Error wrong;
    // One slot is too many for an actor with no DOFs, so a longer buffer is refused just as a
    // shorter one is.
    floor->GetExternalForces(Span<float>(out, 1), wrong);
    EXPECT_STREQ(wrong.GetMessage(), "outForces size must equal number of DOFs.");
    // Clearing where there is nothing to clear is silent.
    floor->ClearExternalForces();
    EXPECT_TRUE(Messages().empty());
}

// Robot control sets efforts in a pre-step callback; they stay until replaced or cleared, through
// solved steps.
TEST_F(ActorOutputsTest, ForcesSetInAPreStepCallbackAreReadBack) {
    Actor* cube = Cube();
    int calls = 0;
    _scene->RegisterPreStepCallback(
        "efforts",
        [&](const StepInfo&) {
            ++calls;
            const int dofs[] = {1, 4};
            // The force on DOF 1 is the call number. After two steps it reads 2, so the second
            // call replaced the first; adding them up would give 3.
            const float forces[] = {static_cast<float>(calls), -0.5f};
            Error error;
            cube->SetExternalForcesOnDofs(dofs, forces, error);
            EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        },
        0);
    _scene->Step(0.01);
    _scene->Step(0.01);
    ASSERT_EQ(calls, 2);
    // Read after both steps have been solved, so the values must also survive the solve that
    // follows the callback.
    EXPECT_EQ(ExternalForces(cube), (std::vector<float>{0.0f, 2.0f, 0.0f, 0.0f, -0.5f, 0.0f}));
    cube->ClearExternalForces();
    EXPECT_EQ(ExternalForces(cube), std::vector<float>(6, 0.0f));
    // Clearing leaves the component on the entity with both lists empty; get requires that it is
    // still there.
    const auto& stored = Reg().get<CExternalForces>(EntityOf(cube));
    EXPECT_TRUE(stored.dofs.empty());
    EXPECT_TRUE(stored.forces.empty());
}

// ---- queries

TEST_F(ActorOutputsTest, SupportFollowsTheActorsComponents) {
    Actor* cube = Cube();
    Actor* floor = Cube(true);
    // Expected answers for the cube and the floor, one row per type. The surface and SDF types
    // hold for both bodies, while the contact types hold for the cube alone. The casts of 13 and
    // -1 check that a value outside the supported types gives false.
    const struct {
        QueryType type;
        bool dynamic;
        bool isStatic;
    } table[] = {
        {QueryType::NodePositions, false, false},
        {QueryType::ElementsDeformationGradient, false, false},
        {QueryType::SurfaceNodePositions, true, true},
        {QueryType::SurfaceNodeNormals, true, true},
        // No visual mesh on these shapes.
        {QueryType::VisualNodePositions, false, false},
        // Only the dynamic body has contact samples.
        {QueryType::ContactPoints, true, false},
        {QueryType::ElasticEnergy, false, false},
        {QueryType::NodeContactForces, true, false},
        {QueryType::ConstraintForce, false, false},
        {QueryType::ArticulatedControllerForce, false, false},
        {QueryType::SdfDistances, true, true},
        {QueryType::TotalContactForce, true, false},
        {static_cast<QueryType>(13), false, false},
        {static_cast<QueryType>(-1), false, false},
    };
    for (const auto& row : table) {
        EXPECT_EQ(cube->SupportsQuery(row.type), row.dynamic) << static_cast<int>(row.type);
        EXPECT_EQ(floor->SupportsQuery(row.type), row.isStatic) << static_cast<int>(row.type);
    }
    // The message is discarded.
    EXPECT_TRUE(Messages().empty());

    // RegisterQuery reports the reason that SupportsQuery drops, and returns a handle whose value
    // is 0.
    Error error;
    EXPECT_EQ(cube->RegisterQuery(QueryType::NodePositions, error).value, 0u);
    EXPECT_STREQ(error.GetMessage(), "QueryType::NodePositions is only supported for soft and shell actors.");
    Error unknown;
    EXPECT_EQ(floor->RegisterQuery(static_cast<QueryType>(13), unknown).value, 0u);
    EXPECT_STREQ(unknown.GetMessage(), "Unsupported query type.");
}

TEST_F(ActorOutputsTest, ARegisteredQueryOwnsItsOutputUntilCancelled) {
    Actor* cube = Cube();
    const entt::entity e = EntityOf(cube);
    Error error;
    const QueryHandle sdf = cube->RegisterQuery(QueryType::SdfDistances, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // The handle packs two numbers: 11 in the upper 32 bits and 1 in the lower 32.
    EXPECT_EQ(sdf.value >> 32, 11u);
    EXPECT_EQ(sdf.value & 0xffffffffu, 1u);
    // Fatal, because the test goes on to fetch this component by reference, which requires that it
    // exists.
    ASSERT_TRUE(Reg().all_of<CQuerySdfDistances>(e));

    // The SDF readings exist as soon as the component does; before a fill they are empty.
    const SdfDistancesResult empty = cube->GetSdfDistances(error);
    EXPECT_TRUE(error.IsOK());
    EXPECT_TRUE(empty.sampleIndices.empty() && empty.worldPositions.empty() && empty.distances.empty() &&
                empty.distanceGrads.empty());
    // Holds one sample, written by hand. Index and distance take one entry each, but position and
    // gradient take three floats each, because those arrays are flat.
    auto& output = Reg().get<CQuerySdfDistances>(e);
    output.sampleIndices.push_back(4);
    output.distances.push_back(-0.25f);
    for (float v : {1.0f, 2.0f, 3.0f}) {
        output.worldPositions.push_back(v);
        output.distanceGrads.push_back(-v);
    }
    output.maxSdfFarDistanceEvaluation = 0.5f;
    const SdfDistancesResult filled = cube->GetSdfDistances(error);
    // Three flat floats come back as a single Vec3, so the size is 1 and not 3.
    ASSERT_EQ(filled.worldPositions.size(), 1u);
    EXPECT_EQ(filled.sampleIndices[0], 4);
    EXPECT_EQ(filled.distances[0], -0.25f);
    EXPECT_EQ(filled.worldPositions[0], (Vec3{1.0f, 2.0f, 3.0f}));
    EXPECT_EQ(filled.distanceGrads[0], (Vec3{-1.0f, -2.0f, -3.0f}));
    EXPECT_EQ(filled.maxSdfFarDistanceEvaluation, 0.5f);

    // Handles the actor does not hold change nothing; its own removes the output.
    cube->CancelQuery(QueryHandle{});
    // Adding one changes the lower half alone, giving 11 and 2. The type part still matches the
    // registered query, so this shows that the whole handle has to match before anything is
    // removed.
    cube->CancelQuery(QueryHandle{sdf.value + 1});
    EXPECT_TRUE(Reg().all_of<CQuerySdfDistances>(e));
    cube->CancelQuery(sdf);
    EXPECT_FALSE(Reg().all_of<CQuerySdfDistances>(e));
    // Cancelling took the component away, so the getter now fails, whereas the registered but
    // unfilled query gave empty lists without an error.
    Error gone;
    cube->GetSdfDistances(gone);
    EXPECT_STREQ(gone.GetMessage(), kNotYet);
    // A second cancel is ignored.
    cube->CancelQuery(sdf);
    EXPECT_TRUE(Messages().empty());
}

// Contact results differ from SDF distances here: after registration but before a fill they are
// refused, so a caller can tell missing data from a body that touches nothing.
TEST_F(ActorOutputsTest, ContactResultsAreRefusedUntilAStepFilledThem) {
    Actor* cube = Cube();
    Actor* other = Cube();
    Error error;
    for (QueryType type : {QueryType::ContactPoints, QueryType::NodeContactForces, QueryType::TotalContactForce}) {
        cube->RegisterQuery(type, error);
    }
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // The getters return different types, so each lambda reduces its result to one bool, true when
    // the refused getter handed back an empty list or a zero vector.
    const struct {
        const char* name;
        std::function<bool(Error&)> call;
    } getters[] = {
        {"GetContactPoints", [&](Error& e) { return cube->GetContactPoints(e).empty(); }},
        {"GetNodeContactForces", [&](Error& e) { return cube->GetNodeContactForces(e).empty(); }},
        {"GetContactForceWorld", [&](Error& e) { return cube->GetContactForceWorld(e) == Vec3{}; }},
        {"GetContactTorqueWorld", [&](Error& e) { return cube->GetContactTorqueWorld(e) == Vec3{}; }},
        {"GetContactForceFromActorWorld",
         [&](Error& e) { return cube->GetContactForceFromActorWorld(other, e) == Vec3{}; }},
    };
    for (const auto& getter : getters) {
        // A fresh error for each getter; a shared one would keep the first failure and hide what
        // the later getters report.
        Error result;
        EXPECT_TRUE(getter.call(result)) << getter.name;
        EXPECT_STREQ(result.GetMessage(), kNotYet) << getter.name;
    }
    // Without a registration the message is the same.
    Error unregistered;
    other->GetContactPoints(unregistered);
    EXPECT_STREQ(unregistered.GetMessage(), kNotYet);
}

// The contact pipelines fill these outputs; here the records are written as a step's query update
// leaves them: one record per other actor, forces and torques summed.
TEST_F(ActorOutputsTest, FilledContactForcesAreSummedAndFoundPerOtherActor) {
    Actor* cube = Cube();
    Actor* other = Cube();
    Actor* third = Cube();
    Error error;
    cube->RegisterQuery(QueryType::TotalContactForce, error);
    cube->RegisterQuery(QueryType::ContactPoints, error);
    ASSERT_TRUE(error.IsOK());
    auto& forces = Reg().get<CQueryActorContactForces>(EntityOf(cube));
    forces.forces.push_back({static_cast<uint32_t>(EntityOf(other)), {1.0f, 2.0f, 3.0f}, {0.5f, 0.0f, 0.0f}});
    // This record belongs to none of the actors looked up below, yet it counts in the totals. The
    // forces add up to (1 + 0, 2 - 4, 3 + 1) = (1, -2, 4) and the torques to (0.5, 0.25, 0).
    forces.forces.push_back({0xfffffu, {0.0f, -4.0f, 1.0f}, {0.0f, 0.25f, 0.0f}});
    forces.isValid = true;
    auto& points = Reg().get<CQueryContactPoints>(EntityOf(cube));
    QueryContactPoint point;
    point.distance = -0.01f;
    points.contacts.push_back(point);
    points.isValid = true;

    EXPECT_EQ(cube->GetContactForceWorld(error), (Vec3{1.0f, -2.0f, 4.0f}));
    EXPECT_EQ(cube->GetContactTorqueWorld(error), (Vec3{0.5f, 0.25f, 0.0f}));
    // Only the record stored under the other actor's entity value is returned, not the total.
    EXPECT_EQ(cube->GetContactForceFromActorWorld(other, error), (Vec3{1.0f, 2.0f, 3.0f}));
    // An actor of the scene that touches nothing: zero, and no failure.
    EXPECT_EQ(cube->GetContactForceFromActorWorld(third, error), Vec3{});
    ASSERT_EQ(cube->GetContactPoints(error).size(), 1u);
    EXPECT_EQ(cube->GetContactPoints(error)[0].distance, -0.01f);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();

    // Zero alone does not mean success. The third actor gave it as a true result, while a null
    // actor and one from another scene give it together with an error, so callers have to look at
    // the error.
    Error null;
    EXPECT_EQ(cube->GetContactForceFromActorWorld(nullptr, null), Vec3{});
    EXPECT_STREQ(null.GetMessage(), "Invalid actor");
    Scene* elsewhere = _context->CreateScene("elsewhere");
    Actor* foreign = Make(false, MeshShape(BoxMesh({1.0f, 1.0f, 1.0f})), elsewhere);
    Error foreignError;
    EXPECT_EQ(cube->GetContactForceFromActorWorld(foreign, foreignError), Vec3{});
    EXPECT_STREQ(foreignError.GetMessage(), "Invalid ActorHandle.");
    _context->DestroyScene(elsewhere);
}

// No query is registered on either actor. The floor is refused for its type and the cube for its
// missing data, which shows that the type is checked first.
TEST_F(ActorOutputsTest, TorqueIsRefusedForNonRigidActorsBeforeTheQueryIsChecked) {
    Actor* floor = Cube(true);
    Actor* cube = Cube();
    Error error;
    EXPECT_EQ(floor->GetContactTorqueWorld(error), Vec3{});
    EXPECT_STREQ(error.GetMessage(), "GetContactTorqueWorld only supported for rigid actors.");
    Error rigid;
    cube->GetContactTorqueWorld(rigid);
    EXPECT_STREQ(rigid.GetMessage(), kNotYet);
    Error earlier;
    TARVO_SET_ERROR(earlier, "earlier failure");
    // The floor would earn its own message here, but the failure already held stays.
    floor->GetContactTorqueWorld(earlier);
    EXPECT_STREQ(earlier.GetMessage(), "earlier failure");
}

// ---- meshes, shape, contact layer

TEST_F(ActorOutputsTest, MeshViewsMatchTheActorsShape) {
    MeshShapeAttachments attachments;
    // The visual box differs in size from the surface box, so a view that returned the wrong mesh
    // would fail the comparisons below.
    attachments.visualMesh = BoxMesh({2.0f, 1.0f, 0.5f});
    const auto shape = std::make_shared<TriangularMeshShape>(BoxMesh({1.0f, 1.0f, 1.0f}), attachments, nullptr);
    for (bool isStatic : {false, true}) {
        Actor* actor = Make(isStatic, shape);
        Error error;
        // Kept in a variable, because the registration ends with its last handle and the context
        // finds both meshes through it.
        const ShapeHandle handle = actor->GetShape(error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        const MeshDataView surface = _context->GetShapeSurfaceMesh(handle, error);
        const MeshDataView visual = _context->GetShapeVisualMesh(handle, error);
        ASSERT_TRUE(error.IsOK());

        const MeshDataView mesh = actor->GetMesh();
        EXPECT_EQ(mesh.nodesPerElement, 3);
        EXPECT_EQ(Coordinates(mesh), Coordinates(surface));
        EXPECT_EQ(Connectivity(mesh), Connectivity(surface));
        // Compares addresses, not values: for these bodies GetMesh and GetSurfaceMesh view the
        // same buffer.
        EXPECT_EQ(mesh.coordinates.data(), actor->GetSurfaceMesh().coordinates.data());
        EXPECT_FALSE(mesh.skinning.has_value());

        const MeshDataView actorVisual = actor->GetVisualMesh();
        EXPECT_EQ(actorVisual.nodesPerElement, 3);
        EXPECT_EQ(Coordinates(actorVisual), Coordinates(visual));
        EXPECT_EQ(Connectivity(actorVisual), Connectivity(visual));
        // With three floats per node, index 21 is the x of node 7. It equals the 2.0 given for the
        // visual box; the surface box reaches no further than 1.
        EXPECT_EQ(Coordinates(actorVisual)[7 * 3], 2.0f);
        EXPECT_FALSE(actorVisual.skinning.has_value());
    }
}

TEST_F(ActorOutputsTest, EachGetShapeIsARegistrationThatEndsWithItsLastHandle) {
    Actor* cube = Cube();
    const int32_t before = _context->GetNumShapes();
    {
        // The handles live in this inner scope, and leaving it is what ends their registrations
        // before the count is taken again.
        Error error;
        const ShapeHandle first = cube->GetShape(error);
        const ShapeHandle second = cube->GetShape(error);
        ASSERT_TRUE(error.IsOK());
        EXPECT_NE(first.value, second.value);
        // Both handles refer to the shape of the same cube, yet each call adds a registration of
        // its own, so the count rises by 2 and not by 1.
        EXPECT_EQ(_context->GetNumShapes(), before + 2);
        EXPECT_EQ(_context->GetShapeAabb(first, error).max[0], 1.0f);
    }
    EXPECT_EQ(_context->GetNumShapes(), before);

    // Without a shape, GetShape fails with a zero handle and GetMesh gives an empty view without
    // needing an error argument. The last count shows that the failed call registered nothing.
    Actor* shapeless = Make(false, nullptr);
    Error error;
    EXPECT_EQ(shapeless->GetShape(error).value, 0u);
    EXPECT_STREQ(error.GetMessage(), "Actor has no shape.");
    EXPECT_EQ(shapeless->GetMesh().coordinates.size(), 0u);
    EXPECT_EQ(_context->GetNumShapes(), before);
}

// The two refusals have different texts. Without a registration the message names the absent
// component; with one that is still empty it says that the data is not available.
TEST_F(ActorOutputsTest, SurfaceNodeResultsWaitForTheirFill) {
    Actor* cube = Cube();
    Error missing;
    EXPECT_TRUE(cube->GetSurfaceNodeNormals(missing).empty());
    EXPECT_STREQ(missing.GetMessage(), "CQuerySurfaceNodeNormals component not found");
    Error error;
    cube->RegisterQuery(QueryType::SurfaceNodePositions, error);
    ASSERT_TRUE(error.IsOK());
    EXPECT_TRUE(cube->GetSurfaceNodePositions(error).empty());
    EXPECT_STREQ(error.GetMessage(), "The data is not available. If you registered the query, then the results "
                                     "should be available after the next simulation step.");
    // Adding values is enough for the getter to accept the output. No isValid flag is set here,
    // unlike for the contact outputs above.
    auto& positions = Reg().get<CQuerySurfaceNodePositions>(EntityOf(cube));
    for (int i = 0; i < 24; ++i) {
        positions.positions.push_back(static_cast<float>(i));
    }
    Error filled;
    const Span<const float> result = cube->GetSurfaceNodePositions(filled);
    EXPECT_TRUE(filled.IsOK());
    // The result stays a flat list of floats, so 24 values are 24 entries and are not grouped into
    // vectors as the SDF positions are.
    ASSERT_EQ(result.size(), 24u);
    EXPECT_EQ(result[23], 23.0f);
}

// ---- user data

TEST_F(ActorOutputsTest, UserDataIsOnePointerPerActor) {
    Actor* cube = Cube();
    Actor* floor = Cube(true);
    EXPECT_EQ(cube->GetUserData(), nullptr);
    int p = 0;
    int q = 0;
    int constructed = 0;
    int updated = 0;
    // Listener that counts registry signals. The count is held by pointer so that the const call
    // operator can still raise it.
    struct Counter {
        int* count;
        void operator()(entt::basic_registry<entt::entity>&, entt::entity) const { ++*count; }
    };
    Counter onConstruct{&constructed};
    Counter onUpdate{&updated};
    // The registry keeps the addresses of the two listeners and not copies, so they have to stay
    // alive for as long as they are connected.
    Reg().on_construct<CUserData>().connect<&Counter::operator()>(onConstruct);
    Reg().on_update<CUserData>().connect<&Counter::operator()>(onUpdate);
    cube->SetUserData(&p);
    EXPECT_EQ(cube->GetUserData(), &p);
    cube->SetUserData(&q);
    EXPECT_EQ(cube->GetUserData(), &q);
    EXPECT_EQ(floor->GetUserData(), nullptr);
    // The first SetUserData constructs the component and the second updates it in place. Removing
    // and adding it again would give two constructions and no update.
    EXPECT_EQ(constructed, 1);
    EXPECT_EQ(updated, 1);
    // The registry outlives these locals, so both listeners are disconnected before they go out of
    // scope.
    Reg().on_construct<CUserData>().disconnect(&onConstruct);
    Reg().on_update<CUserData>().disconnect(&onUpdate);
}

} // namespace
} // namespace tarvo
